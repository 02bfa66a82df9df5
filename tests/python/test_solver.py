import gc
import math

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, check_optimality, fixture_lp, lp_optimum, quiet_settings

FULL_KEYS = ["x", "s", "z", "status", "z_x", "tau", "kappa", "iterations", "obj_val",
             "dual_obj_val", "construction_time", "setup_time", "solve_time"]
REDUCED_KEYS = ["x", "s", "z", "status", "z_x", "obj_val", "iterations", "construction_time",
                "setup_time", "solve_time"]


def test_single_problem_result():
    problem = fixture_lp()
    result = problem.solver().solve(*problem.values())
    assert list(result) == FULL_KEYS
    assert result["x"].shape == (1, 3) and result["x"].dtype == np.float64
    assert result["s"].shape == result["z"].shape == (1, 5)
    assert result["status"].dtype == np.int32 and result["status"].shape == (1,)
    assert result["status"][0] == zc.SolverStatus.Solved.value
    assert result["z_x"].shape == (1, 0)
    assert result["tau"].shape == result["kappa"].shape == (1,)
    assert type(result["iterations"]) is int and result["iterations"] > 0
    assert type(result["obj_val"]) is float and type(result["dual_obj_val"]) is float
    for key in ("construction_time", "setup_time", "solve_time"):
        assert type(result[key]) is float and result[key] >= 0
    primal = check_optimality(problem, result, 0)
    assert primal == pytest.approx(lp_optimum(problem), abs=1e-6)
    assert result["obj_val"] == pytest.approx(primal, abs=1e-6)
    assert result["dual_obj_val"] == pytest.approx(primal, abs=1e-6)
    np.testing.assert_allclose(result["x"][0], [0.7, 0.3, 0.0], atol=1e-6)


def test_batch_result():
    problem = fixture_lp(batch=2)
    result = problem.solver().solve(*problem.values())
    assert result["x"].shape == (2, 3)
    assert isinstance(result["iterations"], np.ndarray)
    assert result["iterations"].dtype == np.int32 and result["iterations"].shape == (2,)
    assert isinstance(result["obj_val"], list) and len(result["obj_val"]) == 2
    assert all(type(v) is float for v in result["obj_val"] + result["dual_obj_val"])
    for k in range(2):
        primal = check_optimality(problem, result, k)
        assert primal == pytest.approx(lp_optimum(problem, k), abs=1e-6)
        assert result["obj_val"][k] == pytest.approx(primal, abs=1e-6)
    np.testing.assert_allclose(result["x"][1], [0.0, 1.0, 0.0], atol=1e-6)


def test_results_are_fresh_copies():
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    first = solver.solve(*problem.values())
    kept = first["x"].copy()
    P, A, q, b = problem.values()
    solver.solve(P, A, q[::-1].copy(), b)
    np.testing.assert_array_equal(first["x"], kept)
    info = solver.get_solve_info()
    assert list(info) == ["iterations", "solve_time", "construction_time", "setup_time"]
    assert info["construction_time"] == first["construction_time"]


def test_quadratic_problem_with_direct_x_cone():
    # minimize 1/2 |x - c|^2 over the simplex; x >= 0 as a direct-x cone.
    c = np.array([[0.9, 0.5, -0.3], [0.2, 0.2, 0.2]])
    problem = Problem(sp.identity(3), np.array([[1.0, 1.0, 1.0]]), -c, [[1.0], [1.0]], 1, 0)
    cones = problem.cones()
    cones.dir_cones = [zc.SupportedXConeT(zc.Nonneg, [0, 1, 2])]
    problem.cones = lambda: cones
    solver = problem.solver()
    result = solver.solve(*problem.values())
    assert result["z_x"].shape == (2, 3)
    expected = [[0.7, 0.3, 0.0], [1 / 3, 1 / 3, 1 / 3]]
    for k in range(2):
        check_optimality(problem, result, k, zx_positions=[0, 1, 2])
        np.testing.assert_allclose(result["x"][k], expected[k], atol=1e-6)
    assert result["z_x"][0, 2] > 0.1   # the active bound carries a dual
    warm = solver.solve_warm_start(*problem.values(), result["x"], result["z"], result["s"],
                                   warm_z_x=result["z_x"])
    np.testing.assert_allclose(warm["x"], result["x"], atol=1e-6)
    np.testing.assert_allclose(warm["z_x"], result["z_x"], atol=1e-6)
    with pytest.raises(ValueError, match=r"warm_z_x must have shape \(2, 3\)"):
        solver.solve_warm_start(*problem.values(), result["x"], result["z"], result["s"],
                                warm_z_x=result["z_x"][:, :2])


# Convex QPs whose iterates jumped from one constraint to another and back,
# the residuals going to 0 while the gap stayed, until MaxIterations. Each
# comes with the rows that hold with equality at its optimum.
BOUNCING_QPS = [
    ("no inequality active",
     [[27, 11, 2], [11, 39, -7], [2, -7, 3]], [21, 22, -11],
     [[1, 0, 0], [4, 1, 0], [0, -6, -1], [1, -3, 0], [-6, 0, -2], [-1, 0, -3]],
     [-3, -9, -9, -8, 26, 15], [0]),
    ("one inequality active",
     [[12, 4, 0], [4, 7, -10], [0, -10, 23]], [18, 10, -17],
     [[0, 1, 0], [-6, -4, 2], [2, 0, 2], [-3, 0, 6], [0, 1, -3], [-3, 3, 5]],
     [-2, -10, 6, 26, 4, 5], [0, 1]),
]


@pytest.mark.parametrize("P, q, A, b, tight", [c[1:] for c in BOUNCING_QPS],
                         ids=[c[0] for c in BOUNCING_QPS])
def test_qps_that_bounced_between_constraints_are_solved(P, q, A, b, tight):
    P, q, A, b = (np.array(v, dtype=float) for v in (P, q, A, b))
    # The optimum: stationary with the tight rows as equalities, the other
    # rows slack and the multipliers of the tight inequalities positive.
    E = A[tight]
    kkt = np.block([[P, E.T], [E, np.zeros((len(tight), len(tight)))]])
    solution = np.linalg.solve(kkt, np.concatenate([-q, b[tight]]))
    x, multipliers = solution[:3], solution[3:]
    assert np.all(np.delete(A @ x - b, tight) < 0) and np.all(multipliers[1:] > 0)
    problem = Problem(P, A, q, b, zero=1, nonneg=5)
    result = problem.solver().solve(*problem.values())
    assert result["status"][0] == zc.SolverStatus.Solved.value
    np.testing.assert_allclose(result["x"][0], x, atol=1e-6)
    assert result["obj_val"] == pytest.approx(0.5 * x @ P @ x + q @ x, abs=1e-6)
    check_optimality(problem, result, 0)


def test_warm_start_from_a_solution():
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    cold = solver.solve(*problem.values())
    warm = solver.solve_warm_start(*problem.values(), cold["x"], cold["z"], cold["s"])
    assert list(warm) == FULL_KEYS
    for k in range(2):
        check_optimality(problem, warm, k)
    np.testing.assert_allclose(warm["x"], cold["x"], atol=1e-6)
    empty = np.zeros((2, 0))
    again = solver.solve_warm_start(*problem.values(), cold["x"], cold["z"], cold["s"],
                                    warm_z_x=empty)
    np.testing.assert_allclose(again["x"], cold["x"], atol=1e-6)


def test_infinite_b_entries():
    problem = fixture_lp(batch=3)
    P, A, q, b = problem.values()
    b[0, 4] = np.inf      # x0 <= inf: the row drops out, the problem solves
    b[1, 4] = -np.inf     # x0 <= -inf: infeasible
    b[2, 0] = np.inf      # equality with an infinite right-hand side: infeasible
    result = problem.solver().solve(P, A, q, b)
    assert result["status"].tolist() == [zc.Solved.value, zc.PrimalInfeasible.value,
                                         zc.PrimalInfeasible.value]
    np.testing.assert_allclose(result["x"][0], [1.0, 0.0, 0.0], atol=1e-6)


def unconstrained_qp():
    """minimize 1/2 |x|^2 + q'x without constraints: A has no rows and no entries."""
    return Problem(sp.identity(2), sp.csr_matrix((0, 2)), [[1.0, -2.0], [-3.0, 0.5]],
                   np.zeros((2, 0)), 0, 0)


def test_problem_without_A_entries_is_solved():
    problem = unconstrained_qp()
    P, A, q, b = problem.values()
    assert A.shape == (2, 0)
    result = problem.solver().solve(P, A, q, b)
    np.testing.assert_allclose(result["x"], -q, atol=1e-8)


@pytest.mark.parametrize("bad, message", [
    ({"q": np.zeros((2, 2))}, "q must have shape (2, 3), got (2, 2)"),
    ({"q": np.zeros(6)}, "q must have shape (2, 3), got (6,)"),
    # The fixture's P has no entries: its values are (2, 0) all the same.
    ({"P_values": np.zeros((1, 5))}, "P_values must have shape (2, 0), got (1, 5)"),
    ({"P_values": np.zeros(3)}, "P_values must have shape (2, 0), got (3,)"),
    ({"P_values": np.zeros((0, 0))}, "P_values must have shape (2, 0), got (0, 0)"),
    ({"b": np.zeros((1, 5))}, "b must have shape (2, 5), got (1, 5)"),
    ({"A_values": np.zeros((2, 8))}, "A_values must have shape (2, 7), got (2, 8)"),
    ({"A_values": np.zeros((2, 7, 1))}, "A_values must have shape (2, 7), got (2, 7, 1)"),
    ({"q": np.zeros((3, 3)), "b": np.zeros((1, 5))}, "q must have shape (2, 3), got (3, 3)"),
])
def test_shape_errors(bad, message):
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    args = dict(zip(["P_values", "A_values", "q", "b"], problem.values()))
    args.update(bad)
    with pytest.raises(ValueError) as info:
        solver.solve(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("bad, message", [
    ({"warm_x": np.zeros((2, 2))}, "warm_x must have shape (2, 3), got (2, 2)"),
    ({"warm_z": np.zeros((2, 4))}, "warm_z must have shape (2, 5), got (2, 4)"),
    ({"warm_s": np.zeros(10)}, "warm_s must have shape (2, 5), got (10,)"),
    ({"warm_z_x": np.zeros((2, 1))}, "warm_z_x must have shape (2, 0), got (2, 1)"),
    ({"P_values": np.zeros(0)}, "P_values must have shape (2, 0), got (0,)"),
])
def test_warm_start_shape_errors(bad, message):
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    args = dict(zip(["P_values", "A_values", "q", "b"], problem.values()))
    args.update(warm_x=np.zeros((2, 3)), warm_z=np.ones((2, 5)), warm_s=np.ones((2, 5)))
    args.update(bad)
    with pytest.raises(ValueError) as info:
        solver.solve_warm_start(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("A_values, got", [(np.zeros((2, 1)), "(2, 1)"), (np.zeros(0), "(0,)"),
                                            (np.zeros((0, 0)), "(0, 0)")])
def test_values_of_an_A_without_entries_are_checked(A_values, got):
    problem = unconstrained_qp()
    solver = problem.solver()
    P, _, q, b = problem.values()
    empty = np.zeros((2, 0))
    with pytest.raises(ValueError) as cold:
        solver.solve(P, A_values, q, b)
    with pytest.raises(ValueError) as warm:
        solver.solve_warm_start(P, A_values, q, b, np.zeros((2, 2)), empty, empty)
    assert str(cold.value) == str(warm.value) == "A_values must have shape (2, 0), got " + got


def test_value_arrays_of_other_types_are_converted():
    problem = fixture_lp()
    P, A, q, b = problem.values()
    solver = problem.solver()
    expected = solver.solve(P, A, q, b)["x"]
    fortran = np.asfortranarray(np.vstack([b, b]))[:1]
    result = solver.solve(P, A.astype(np.float32), q.astype(np.int64), fortran)
    np.testing.assert_allclose(result["x"], expected, atol=1e-6)
    with pytest.raises(TypeError):
        solver.solve(P, A, None, b)


def test_properties_and_dimensions():
    problem = fixture_lp(batch=2)
    settings = quiet_settings()
    settings.enable_grad = True
    solver = problem.solver(settings=settings)
    assert (solver.n, solver.m, solver.batch_size, solver.nnzP, solver.nnzA) == (3, 5, 2, 0, 7)
    assert (solver.n_solver, solver.m_solver, solver.nnzP_solver, solver.nnzA_solver) == \
        (3, 5, 0, 7)
    assert solver.enable_grad is False     # the argument decides, not the settings
    assert solver.device_id == -1
    assert solver.get_dimensions() == {"n": 3, "m": 5, "batch_size": 2, "nnzP": 0, "nnzA": 7}
    assert list(solver.get_dimensions()) == ["n", "m", "batch_size", "nnzP", "nnzA"]
    assert solver.memory_usage() > 8 * (2 * 7 + 2 * 3)
    with pytest.raises(AttributeError):
        solver.n = 4
    info = solver.get_solve_info()
    assert info["iterations"].tolist() == [0, 0]
    assert info["solve_time"] == 0.0 == info["setup_time"]
    assert info["construction_time"] > 0
    single = fixture_lp().solver(settings=None)
    assert single.device_id == -1 and single.get_solve_info()["iterations"] == 0
    settings.device_id = 0
    on_device = problem.solver(settings=settings, enable_grad=True)
    assert (on_device.device_id, on_device.enable_grad) == (0, True)
    assert on_device.solve(*problem.values())["status"].tolist() == [zc.Solved.value] * 2


def test_settings_are_copied_at_construction():
    problem = fixture_lp()
    settings = quiet_settings()
    settings.max_iter = 1
    solver = problem.solver(settings=settings)
    settings.max_iter = 200
    result = solver.solve(*problem.values())
    assert result["iterations"] == 1
    assert result["status"][0] == zc.MaxIterations.value


@pytest.mark.parametrize("iterations", [0, 15])
def test_yolo_reports_the_objectives_of_the_point_it_returns(iterations):
    problem = fixture_lp(batch=3)
    settings = quiet_settings()
    settings.yolo, settings.yolo_num_iters = True, iterations
    result = problem.solver(settings=settings).solve(*problem.values())
    assert result["status"].tolist() == [zc.MaxIterations.value] * 3
    primal = np.sum(problem.q * result["x"], axis=1)         # P = 0
    dual = -np.sum(problem.b * result["z"], axis=1)
    np.testing.assert_allclose(result["obj_val"], primal, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result["dual_obj_val"], dual, rtol=1e-9, atol=1e-12)


def construct(n=3, m=5, batch_size=1, P=(0, 0, 0, 0), Pc=(), A=None, Ac=None, cones=None,
              **kwargs):
    problem = fixture_lp()
    A = problem.A.indptr if A is None else A
    Ac = problem.A.indices if Ac is None else Ac
    return zc.Solver(n, m, batch_size=batch_size, P_row_offsets=np.asarray(P, dtype=np.int64),
                     P_col_indices=np.asarray(Pc, dtype=np.int64),
                     A_row_offsets=np.asarray(A, dtype=np.int64),
                     A_col_indices=np.asarray(Ac, dtype=np.int64),
                     cones=problem.cones() if cones is None else cones, **kwargs)


def with_cone(cone):
    cones = fixture_lp().cones()
    cones.dir_cones = [cone]
    return cones


def with_gen_power(count, dim1s, dim2s):
    cones = fixture_lp().cones()
    cones.num_gen_power_cones = count
    cones.gen_power_dim1s, cones.gen_power_dim2s = dim1s, dim2s
    cones.gen_power_alphas = [1.0 / dim1s[0]] * dim1s[0]
    return cones


@pytest.mark.parametrize("kwargs, message", [
    ({"n": -1, "P": ()}, "n must lie in [0, 2147483647], got -1"),
    ({"m": 2**31}, "m must lie in [0, 2147483647], got 2147483648"),
    ({"batch_size": 0}, "Batch size must be at least 1"),
    ({"batch_size": 65537}, "Batch size must be less than or equal to 65536"),
    ({"P": (0, 0, 0)}, "P_row_offsets must have size n+1"),
    ({"A": (0, 1, 2)}, "A_row_offsets must have size m+1"),
    ({"m": 4, "A": (0, 3, 4, 5, 6)}, "m (4) must equal the number of rows the cones describe (5)"),
    ({"A": (0, 3, 4, 5, 6, 8)}, "row offsets must start at 0 and end at nnz"),
    ({"A": (0, 3, 2, 5, 6, 7)}, "row offsets decrease at row 1"),
    ({"Ac": (0, 1, 2, 0, 1, 3, 0)}, "column index 3 at entry 5 is outside [0, 3)"),
    ({"P": (0, 1, 1, 1), "Pc": (-1,)}, "column index -1 at entry 0 is outside [0, 3)"),
    ({"cones": with_cone(zc.SupportedXConeT(zc.Nonneg, [0, 3]))},
     "dir_cones[0] index 3 out of range [0, 3)"),
    ({"cones": with_cone(zc.SupportedXConeT(zc.Exp, [0, 1]))},
     "ExponentialXCone must have exactly 3 indices"),
    ({"cones": with_cone(zc.SupportedXConeT(zc.Power, [0, 1, 2], power_alpha=1.5))},
     "PowerXCone alpha must lie in (0, 1)"),
    ({"cones": with_cone(zc.SupportedXConeT(zc.GenPower, [0, 1, 2], gen_power_alphas=[0.5, 0.6],
                                            gen_power_dim2=1))},
     "GenPowerXCone: alphas must sum to 1"),
    ({"cones": with_cone(zc.SupportedXConeT(zc.GenPower, [0, 1], gen_power_alphas=[1.0]))},
     "GenPowerXCone requires dim1 >= 1 and dim2 >= 1"),
    ({"n": 0, "m": 0, "P": (0,), "A": (0,), "Ac": (), "cones": zc.Cones()},
     "n and m must not both be 0"),
    ({"cones": with_gen_power(0, [2], [1])},
     "num_gen_power_cones (0) must equal the lengths of gen_power_dim1s (1) and "
     "gen_power_dim2s (1): each list has one entry per generalized power cone"),
    ({"cones": with_gen_power(2, [2], [1])},
     "num_gen_power_cones (2) must equal the lengths of gen_power_dim1s (1) and "
     "gen_power_dim2s (1)"),
    ({"cones": with_gen_power(1, [2], [1, 1])},
     "num_gen_power_cones (1) must equal the lengths of gen_power_dim1s (1) and "
     "gen_power_dim2s (2)"),
])
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        construct(settings=quiet_settings(), **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize("kwargs", [
    {"enable_grad": 1},
    {"cones": None},
    {"b_sparsity_pattern": [1, 0, 1, 1, 1]},
    {"settings": zc.IPMSettings()},
    {"P": "0000"},
])
def test_arguments_that_do_not_convert(kwargs):
    problem = fixture_lp()
    args = dict(n=3, m=5, batch_size=1, P_row_offsets=np.zeros(4, dtype=np.int64),
                P_col_indices=np.zeros(0, dtype=np.int64),
                A_row_offsets=problem.A.indptr.astype(np.int64),
                A_col_indices=problem.A.indices.astype(np.int64), cones=problem.cones())
    if "P" in kwargs:
        args["P_row_offsets"] = kwargs.pop("P")
    args.update(kwargs)
    with pytest.raises(TypeError):
        zc.Solver(**args)


def test_a_solver_too_large_for_memory_says_what_ran_out():
    n, batch = 2_000_000, 65536             # 1 TB for each vector of x
    with pytest.raises(MemoryError, match=r"^Out of memory while building the Solver: "
                                          r"n = 2000000, m = 0, batch_size = 65536, nnzP = 0, "
                                          r"nnzA = 0$"):
        construct(n=n, m=0, batch_size=batch, P=np.zeros(n + 1), A=(0,), Ac=(),
                  cones=zc.Cones(), settings=quiet_settings())


def test_sparsity_pattern_without_psd_cones_is_accepted():
    solver = construct(settings=quiet_settings(), b_sparsity_pattern=[True] * 5)
    assert solver.m_solver == 5


def test_docstrings():
    text_a = zc.Solver.__init__.__doc__
    assert text_a.endswith(
        "\n                Create a Zerbal solver for conic optimization problems.\n\n"
        "                Solves problems of the form:\n"
        "                    minimize    (1/2)x'Px + q'x\n"
        "                    subject to  Ax + s = b\n"
        "                                x in K1,  s in K2\n\n"
        "                K2 constrains the slack s; K1 constrains x directly (direct-x\n"
        "                cones). Each is a product of cones.\n\n"
        "                Parameters:\n"
        "                    n: Number of primal variables\n"
        "                    m: Number of constraints\n"
        "                    batch_size: Number of problems to solve in parallel (default: 1)\n"
        "                    P_row_offsets: CSR row offsets for P matrix (size n+1)\n"
        "                    P_col_indices: CSR column indices for P matrix\n"
        "                    A_row_offsets: CSR row offsets for A matrix (size m+1)\n"
        "                    A_col_indices: CSR column indices for A matrix\n"
        "                    cones: Cone structure specification\n"
        "                    settings: Solver settings (optional). Use settings.device_id for "
        "multi-GPU.\n"
        "                    enable_grad: Enable gradient computation (optional, default: False)\n"
        "                    b_sparsity_pattern: Optional sequence of m bools, True where b may\n"
        "                                        be nonzero. Lets chordal decomposition split "
        "sparse\n"
        "                                        PSD cones; without it no cone is split.\n"
        "            ")
    assert "batch_size: int = 1, P_row_offsets" in text_a
    returned = [line.split(":")[0].strip("- ") for line in zc.Solver.solve.__doc__.splitlines()
                if line.startswith(24 * " " + "- ")]
    result = fixture_lp().solver().solve(*fixture_lp().values())
    assert sorted(returned) == sorted(result)
    assert ("- status: Solver status per problem, int32 array of SolverStatus values\n"
            in zc.Solver.solve.__doc__)
    assert ("- obj_val: Primal objective value, float for single problem, list of floats for "
            "batch\n" in zc.Solver.solve.__doc__)
    warm_doc = zc.Solver.solve_warm_start.__doc__
    assert ("When None or omitted,\n"
            "                              the direct-x duals start as in solve(), and the\n"
            in warm_doc)
    described = warm_doc[warm_doc.index("Parameters:"):]    # in the order of the signature
    assert described.index("warm_z: ") < described.index("warm_s: ") < described.index("warm_z_x: ")
    assert all(status.__doc__ for status in zc.SolverStatus)
    assert zc.Solver.n_solver.__doc__ == "Solver-internal n (augmented if chordal is active)"
    assert zc.Solver.__doc__ is None


def test_many_solvers_keep_memory_flat():
    problem = fixture_lp(batch=2)
    values = problem.values()

    def cycle(count):
        for _ in range(count):
            solver = problem.solver()
            solver.solve(*values)
            del solver

    def resident_kib():
        gc.collect()
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4

    cycle(100)
    before = resident_kib()
    cycle(1000)
    assert resident_kib() - before < 4096
