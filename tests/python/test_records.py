import gc
import math

import pytest

import _zerbal_cuda as zc

XCONE_PROPERTIES = [
    ("kind", zc.XConeKind.Nonneg, "Cone kind (Nonneg, SOC, PSD, Exp, Power, or GenPower)"),
    ("indices", [], "Indices into x constrained by this cone (distinct; non-negative)"),
    ("psd_k", 0, "PSD matrix dimension (only used when kind == PSD)"),
    ("power_alpha", 0.0, "Power cone exponent alpha in (0,1) (only used when kind == Power)"),
    ("gen_power_alphas", [],
     "GenPower alpha weights (positive, sum to 1.0; only when kind == GenPower)"),
    ("gen_power_dim2", 0, "GenPower tail dimension >= 1 (only used when kind == GenPower)"),
]

CONES_PROPERTIES = [
    ("num_zero_cones", 0, "Number of zero cone constraints (equality constraints)"),
    ("num_nonneg_cones", 0, "Number of nonnegative cone constraints (>= 0)"),
    ("num_exp_cones", 0, "Number of exponential cones (3 constraints per cone)"),
    ("num_so_cones", 0, "Number of second-order cones (read-only, derived from soc_cone_dims)"),
    ("soc_cone_dims", [], "Dimensions of each second-order cone (each >= 2)"),
    ("num_power_cones", 0, "Number of power cones (3 constraints per cone)"),
    ("power_alphas", [], "Alpha parameters for power cones (one per cone)"),
    ("num_psd_cones", 0, "Number of PSD cones (read-only, derived from psd_cone_dims)"),
    ("psd_cone_dims", [], "Matrix dimensions of each PSD cone (each >= 1)"),
    ("num_gen_power_cones", 0, "Number of generalized power cones"),
    ("gen_power_alphas", [], "Flattened alpha parameters for generalized power cones"),
    ("gen_power_dim1s", [], "dim1 (number of alphas) for each generalized power cone"),
    ("gen_power_dim2s", [], "dim2 for each generalized power cone"),
    ("dir_cones", [], "Direct-x cones: each entry constrains a subvector of x directly, rather "
                      "than through a slack variable."),
]

IPM_PROPERTIES = [
    ("max_step_fraction", 0.99, "Maximum interior point step length (default: 0.99)"),
    ("tol_gap_abs", 1e-8, "Absolute duality gap tolerance (default: 1e-8)"),
    ("tol_gap_rel", 1e-8, "Relative duality gap tolerance (default: 1e-8)"),
    ("tol_feas", 1e-8, "Feasibility check tolerance (default: 1e-8)"),
    ("tol_infeas_abs", 1e-8, "Not read by the solver: a certificate's b'z (a ray's q'x) must beat "
                             "its own rounding, whatever its size (default: 1e-8)"),
    ("tol_infeas_rel", 1e-8, "Relative infeasibility tolerance (default: 1e-8)"),
    ("tol_ktratio", 1e-6, "Kappa/tau tolerance (default: 1e-6)"),
    ("reduced_tol_gap_abs", 5e-5, "Reduced absolute duality gap tolerance (default: 5e-5)"),
    ("reduced_tol_gap_rel", 5e-5, "Reduced relative duality gap tolerance (default: 5e-5)"),
    ("reduced_tol_feas", 1e-4, "Reduced feasibility tolerance (default: 1e-4)"),
    ("reduced_tol_infeas_abs", 5e-12, "Not read by the solver, as tol_infeas_abs (default: 5e-12)"),
    ("reduced_tol_infeas_rel", 5e-5, "Reduced relative infeasibility tolerance (default: 5e-5)"),
    ("reduced_tol_ktratio", 1e-4, "Reduced kappa/tau tolerance (default: 1e-4)"),
    ("equilibration_enable", True, "Enable equilibration (default: true)"),
    ("linesearch_backtrack_step", 0.8, "Line search backtracking step (default: 0.8)"),
    ("min_switch_step_length", 0.1, "Minimum step size for asymmetric cones (default: 1e-1)"),
    ("min_terminate_step_length", 1e-4, "Minimum step size for termination (default: 1e-4)"),
    ("static_regularization_enable", True, "Enable static regularization (default: true)"),
    ("static_regularization_constant", 1e-8, "Static regularization constant (default: 1e-8)"),
    ("static_regularization_proportional", 2.0**-104,
     "Static regularization proportional term (default: eps^2)"),
    ("dynamic_regularization_enable", True, "Enable dynamic regularization (default: true)"),
    ("dynamic_regularization_eps", 1e-13, "Dynamic regularization threshold (default: 1e-13)"),
    ("dynamic_regularization_delta", 2e-7, "Dynamic regularization shift (default: 2e-7)"),
    ("kkt_solver_type", zc.KKTSolverType.Auto, "KKT linear system solver type (default: Auto)"),
    ("diff_method", zc.DiffMethod.Auto,
     "Differentiation method for backward pass (default: Auto)"),
    ("diff_smoothing_mu", 1e-4,
     "Smoothing parameter mu for smoothed differentiation (default: 1e-4)"),
    ("diff_smoothing_step_factor", 30.0, "Step factor for central-path refinement (default: 30)"),
    ("max_lu_nnz", -1, "cuDSS max LU fill-in limit. -1 = cuDSS default (100*nnz). Set lower to "
                       "prevent OOM for dense SDP problems."),
    ("cudss_ir_steps", 2, "cuDSS iterative refinement steps (default: 2)"),
    ("cudss_pivot_enable", False,
     "Enable cuDSS pivoting for numerically challenging problems (default: false)"),
    ("chordal_decomposition_enable", True, "Enable chordal decomposition of sparse PSD cones"),
    ("chordal_decomposition_merge_method", "clique_graph",
     "Chordal merge strategy for sparse PSD: 'clique_graph' (default, matches CPU), "
     "'parent_child', or 'none'."),
]

SETTINGS_PROPERTIES = [
    ("device_id", -1, "CUDA device ID, -1 for current device (default: -1)"),
    ("solver", zc.SolverType.IPM, "Solver algorithm type (default: SolverType.IPM)"),
    ("max_iter", 200, "Maximum number of iterations (default: 200)"),
    ("time_limit", math.inf, "Maximum solve time in seconds (default: infinity)"),
    ("verbose", True, "Enable verbose output (default: true)"),
    ("enable_grad", False, "Not read by the Solver: its constructor's enable_grad argument "
                           "decides whether backward can be used (default: false)"),
    ("yolo", False, "YOLO mode: fixed iterations, zero GPU sync (default: false)"),
    ("yolo_num_iters", 15, "Number of iterations in YOLO mode (default: 15)"),
]

CLASSES = [(zc.SupportedXConeT, XCONE_PROPERTIES), (zc.Cones, CONES_PROPERTIES),
           (zc.IPMSettings, IPM_PROPERTIES), (zc.Settings, SETTINGS_PROPERTIES)]


@pytest.mark.parametrize("cls, table", CLASSES, ids=lambda c: getattr(c, "__name__", ""))
def test_defaults_and_docstrings(cls, table):
    obj = cls()
    for name, default, doc in table:
        value = getattr(obj, name)
        assert value == default and type(value) is type(default), name
        assert getattr(cls, name).__doc__ == doc, name


def test_properties_registered_in_table_order():
    for cls, table in CLASSES:
        names = [name for name, value in vars(cls).items() if isinstance(value, property)]
        assert names[:len(table)] == [name for name, _, _ in table]
    assert [n for n, v in vars(zc.Settings).items() if isinstance(v, property)][-1] == "ipm"


def test_settings_ipm_defaults():
    ipm = zc.Settings().ipm
    assert isinstance(ipm, zc.IPMSettings)
    assert zc.Settings.ipm.__doc__ == "IPM-specific settings (IPMSettings object)"
    for name, default, _ in IPM_PROPERTIES:
        assert getattr(ipm, name) == default


@pytest.mark.parametrize("target, name, value", [
    (zc.Settings, "verbose", 1),
    (zc.Settings, "verbose", None),
    (zc.Settings, "max_iter", 2.0),
    (zc.Settings, "yolo_num_iters", "15"),
    (zc.Settings, "device_id", 2**31),
    (zc.Settings, "device_id", 1.0),
    (zc.Settings, "solver", 1),
    (zc.Settings, "ipm", zc.Settings()),
    (zc.IPMSettings, "kkt_solver_type", 7),
    (zc.IPMSettings, "diff_method", zc.KKTSolverType.CuDSS),
    (zc.IPMSettings, "chordal_decomposition_merge_method", b"none"),
    (zc.IPMSettings, "max_lu_nnz", 2.5),
    (zc.IPMSettings, "tol_feas", "1e-8"),
    (zc.SupportedXConeT, "indices", "012"),
    (zc.SupportedXConeT, "indices", [0, 1.5]),
    (zc.SupportedXConeT, "gen_power_alphas", 0.5),
    (zc.Cones, "soc_cone_dims", [3, 4.0]),
    (zc.Cones, "power_alphas", b"\x01"),
    (zc.Cones, "dir_cones", [zc.Settings()]),
])
def test_values_that_do_not_convert(target, name, value):
    obj = target()
    before = getattr(obj, name)
    with pytest.raises(TypeError):
        setattr(obj, name, value)
    after = getattr(obj, name)
    assert after == before or name == "ipm"


@pytest.mark.parametrize("name", ["max_iter", "yolo_num_iters"])
@pytest.mark.parametrize("value", [-5, -1, 2**32, 2**70])
def test_iteration_counts_out_of_range_name_the_setting_and_its_range(name, value):
    settings = zc.Settings()
    before = getattr(settings, name)
    with pytest.raises(ValueError) as info:
        setattr(settings, name, value)
    assert str(info.value) == f"Settings: {name} must lie in [0, 4294967295]"
    assert getattr(settings, name) == before


@pytest.mark.parametrize("target, name, value, stored", [
    (zc.Settings, "max_iter", 4294967295, 4294967295),
    (zc.Settings, "yolo_num_iters", 0, 0),
    (zc.Settings, "time_limit", 5, 5.0),
    (zc.Settings, "device_id", -2**31, -2**31),
    (zc.IPMSettings, "kkt_solver_type", 1, zc.KKTSolverType.CuDSS),
    (zc.IPMSettings, "kkt_solver_type", 2, zc.KKTSolverType.Riccati),
    (zc.IPMSettings, "diff_method", zc.DiffMethod.Smoothed, zc.DiffMethod.Smoothed),
    (zc.IPMSettings, "chordal_decomposition_merge_method", "any text", "any text"),
    (zc.Cones, "power_alphas", (1, 0.5), [1.0, 0.5]),
    (zc.Cones, "gen_power_dim1s", range(3), [0, 1, 2]),
    (zc.SupportedXConeT, "indices", (4, 2), [4, 2]),
])
def test_values_that_convert(target, name, value, stored):
    obj = target()
    setattr(obj, name, value)
    assert getattr(obj, name) == stored
    assert type(getattr(obj, name)) is type(stored)


@pytest.mark.parametrize("name, value, message", [
    ("psd_cone_dims", [3, 0, 2], "psd_cone_dims[1] = 0, must be >= 1"),
    ("soc_cone_dims", [3, -4], "soc_cone_dims[1] = -4, must be >= 2"),
    ("soc_cone_dims", [1], "soc_cone_dims[0] = 1, must be >= 2"),
])
def test_validating_setters_reject_and_keep_the_old_list(name, value, message):
    cones = zc.Cones()
    setattr(cones, name, [5, 6])
    with pytest.raises(ValueError) as info:
        setattr(cones, name, value)
    assert str(info.value) == message
    assert getattr(cones, name) == [5, 6]
    assert cones.num_so_cones + cones.num_psd_cones == 2


def test_validating_setters_derive_the_counts():
    cones = zc.Cones()
    cones.soc_cone_dims = (3, 4)
    cones.psd_cone_dims = [1, 2, 3]
    assert (cones.soc_cone_dims, cones.num_so_cones) == ([3, 4], 2)
    assert cones.num_psd_cones == 3
    cones.soc_cone_dims = []
    assert cones.num_so_cones == 0
    for name in ("num_so_cones", "num_psd_cones"):
        with pytest.raises(AttributeError):
            setattr(cones, name, 1)


def test_list_getters_return_copies():
    cones = zc.Cones()
    cones.soc_cone_dims = [3]
    cones.soc_cone_dims.append(4)
    cones.power_alphas = [0.5]
    cones.power_alphas[0] = 0.25
    assert cones.soc_cone_dims == [3] and cones.power_alphas == [0.5]
    cone = zc.SupportedXConeT(zc.Nonneg, [0, 1])
    cone.indices.append(2)
    assert cone.indices == [0, 1]


def test_dir_cones_store_copies_and_hand_out_views():
    cones = zc.Cones()
    given = zc.SupportedXConeT(zc.PSD, [0, 1, 2], psd_k=2)
    cones.dir_cones = [given]
    given.psd_k = 5
    assert cones.dir_cones[0].psd_k == 2
    item = cones.dir_cones[0]
    item.psd_k = 3
    item.indices = [4, 5, 6]
    assert (cones.dir_cones[0].psd_k, cones.dir_cones[0].indices) == (3, [4, 5, 6])


def test_dir_cones_item_outlives_its_cones_and_the_list_it_came_from():
    cones = zc.Cones()
    cones.dir_cones = [zc.SupportedXConeT(zc.SOC, list(range(50)))]
    item = cones.dir_cones[0]
    cones.dir_cones = [zc.SupportedXConeT(zc.Exp, [0, 1, 2]) for _ in range(100)]
    gc.collect()
    # The old item still reads the entry it came from; writing it no longer
    # reaches the Cones object.
    assert (item.kind, item.indices) == (zc.SOC, list(range(50)))
    item.psd_k = 7
    assert {cone.psd_k for cone in cones.dir_cones} == {0}
    del cones
    gc.collect()
    assert item.numel() == 50


def test_settings_ipm_is_a_view_and_assignment_copies():
    settings = zc.Settings()
    view = settings.ipm
    view.tol_feas = 1e-3
    assert settings.ipm.tol_feas == 1e-3
    own = zc.IPMSettings()
    own.tol_gap_abs = 1e-5
    settings.ipm = own
    own.tol_gap_abs = 1e-2
    assert settings.ipm.tol_gap_abs == 1e-5
    assert view.tol_gap_abs == 1e-5   # the view follows the embedded record
    del settings
    gc.collect()
    assert view.tol_feas == 1e-8


def test_xcone_constructor():
    assert zc.SupportedXConeT.__init__.__doc__.endswith(
        "Create a direct-x cone descriptor.\n"
        "  psd_k          required for PSD kind\n"
        "  power_alpha    required for Power kind (alpha in (0,1))\n"
        "  gen_power_alphas / gen_power_dim2  required for GenPower kind")
    cone = zc.SupportedXConeT(kind=zc.GenPower, indices=[3, 1, 2], gen_power_alphas=[0.3, 0.7],
                              gen_power_dim2=1, psd_k=-4, power_alpha=2.0)
    assert (cone.kind, cone.indices, cone.psd_k, cone.power_alpha, cone.gen_power_alphas,
            cone.gen_power_dim2) == (zc.GenPower, [3, 1, 2], -4, 2.0, [0.3, 0.7], 1)
    with pytest.raises(TypeError):
        zc.SupportedXConeT(zc.Nonneg)


@pytest.mark.parametrize("cone, numel, degree", [
    (zc.SupportedXConeT(), 0, 0),
    (zc.SupportedXConeT(zc.Nonneg, [0, 1, 2, 3]), 4, 4),
    (zc.SupportedXConeT(zc.SOC, [0, 1, 2, 3]), 4, 1),
    (zc.SupportedXConeT(zc.PSD, [0, 1, 2], psd_k=2), 3, 2),
    (zc.SupportedXConeT(zc.Exp, [0, 1, 2]), 3, 3),
    (zc.SupportedXConeT(zc.Power, [0, 1, 2], power_alpha=0.3), 3, 3),
    (zc.SupportedXConeT(zc.GenPower, [0, 1, 2, 3, 4], gen_power_alphas=[0.5, 0.5],
                        gen_power_dim2=3), 5, 5),
])
def test_xcone_counts(cone, numel, degree):
    assert (cone.numel(), cone.degree()) == (numel, degree)


def make_cones(**fields):
    cones = zc.Cones()
    for name, value in fields.items():
        setattr(cones, name, value)
    return cones


@pytest.mark.parametrize("fields, rows, degree", [
    ({}, 0, 0),
    ({"psd_cone_dims": [2, 3], "num_zero_cones": 1, "num_exp_cones": 1}, 13, 8),
    ({"num_gen_power_cones": 1, "gen_power_dim1s": [3], "gen_power_dim2s": [2]}, 5, 4),
    ({"num_nonneg_cones": 4, "soc_cone_dims": [3, 5], "num_power_cones": 2}, 18, 12),
    # A count beyond the lists counts only the cones both lists describe.
    ({"num_gen_power_cones": 3, "gen_power_dim1s": [2], "gen_power_dim2s": [1, 1]}, 3, 3),
    ({"num_gen_power_cones": 10**6}, 0, 0),
    # Direct-x cones add degree but no rows; GenPower counts its alphas + 1.
    ({"num_nonneg_cones": 2,
      "dir_cones": [zc.SupportedXConeT(zc.GenPower, [0, 1, 2, 3, 4],
                                       gen_power_alphas=[0.5, 0.5], gen_power_dim2=3),
                    zc.SupportedXConeT(zc.PSD, [5, 6, 7], psd_k=2)]}, 2, 7),
])
def test_cones_counts(fields, rows, degree):
    cones = make_cones(**fields)
    assert (cones.total_constraints(), cones.degree()) == (rows, degree)
    assert cones.total_constraints.__doc__.strip().endswith(
        "Get total number of constraints across all cones")
    assert cones.degree.__doc__.strip().endswith(
        "Get total cone degree for complementarity measure")


def test_objects_are_independent():
    first, second = zc.Settings(), zc.Settings()
    first.ipm.tol_feas = 1.0
    first.verbose = False
    assert second.ipm.tol_feas == 1e-8 and second.verbose
