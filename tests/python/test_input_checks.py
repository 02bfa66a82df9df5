"""Inputs the Solver refuses before they reach the solver: a P that is not
symmetric, options outside their ranges, index arrays that are not 1-D integer
arrays, scalings that are not positive; and failures that name the caller's
argument instead of the solver's internals."""
import math
import re

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, address, check_optimality, fixture_lp, quiet_settings

inf, nan = math.inf, math.nan


def simplex_qp(batch=1):
    """minimize 1/2 x'Px + q'x over the simplex; P couples x0 and x1, so its
    entries 1 (row 0, column 1) and 2 (row 1, column 0) are mirrors."""
    P = np.array([[1.0, 0.5, 0.0], [0.5, 1.0, 0.0], [0.0, 0.0, 1.0]])
    A = np.vstack([np.ones(3), -np.eye(3)])
    q = np.tile([-1.0, -1.0, 0.0], (batch, 1)) + 0.1 * np.arange(batch)[:, None]
    return Problem(P, A, q, np.tile([1.0, 0.0, 0.0, 0.0], (batch, 1)), zero=1, nonneg=3)


# ---- P symmetry ------------------------------------------------------------

@pytest.mark.parametrize("triangle, message", [
    (sp.triu, r"entry 1 \(row 0, column 1\) has no mirror entry \(row 1, column 0\)"),
    (sp.tril, r"entry 1 \(row 1, column 0\) has no mirror entry \(row 0, column 1\)"),
])
def test_p_pattern_with_one_triangle_is_refused(triangle, message):
    problem = simplex_qp()
    problem.P = sp.csr_matrix(triangle(problem.P))
    with pytest.raises(ValueError, match="P must hold both triangles of a symmetric matrix") as info:
        problem.solver()
    assert info.match(message)


def asymmetric_batch():
    """Three problems; problem 1 has P_01 = 0.75 but P_10 = 0.5."""
    problem = simplex_qp(batch=3)
    P, A, q, b = problem.values()
    bad = P.copy()
    bad[1, 1] = 0.75
    return problem, bad, (P, A, q, b)


def host_and_device_solves(solver, P, A, q, b):
    """Every method that takes P values, each called with P."""
    B, n, m = q.shape[0], q.shape[1], b.shape[1]
    x, z, s = np.zeros((B, n)), np.zeros((B, m)), np.ones((B, m))
    status, obj = np.zeros(B, dtype=np.int32), np.zeros(B)
    out = (address(x), address(z), address(s), address(status), address(obj))
    problem_addresses = (address(P), address(A), address(q), address(b))
    return {
        "solve": lambda: solver.solve(P, A, q, b),
        "solve_warm_start": lambda: solver.solve_warm_start(P, A, q, b, x, z, s),
        "solve_from_device_pointers": lambda: solver.solve_from_device_pointers(
            *problem_addresses),
        "solve_to_device_pointers": lambda: solver.solve_to_device_pointers(
            *problem_addresses, *out),
        "solve_warm_start_to_device_pointers": lambda: solver.solve_warm_start_to_device_pointers(
            *problem_addresses, address(x), address(z), address(s), *out),
        "load_data_for_backward_from_device_pointers":
            lambda: solver.load_data_for_backward_from_device_pointers(*problem_addresses),
    }


@pytest.mark.parametrize("method", ["solve", "solve_warm_start", "solve_from_device_pointers",
                                    "solve_to_device_pointers",
                                    "solve_warm_start_to_device_pointers",
                                    "load_data_for_backward_from_device_pointers"])
def test_asymmetric_p_values_are_refused_and_change_nothing(method):
    problem, bad, (P, A, q, b) = asymmetric_batch()
    solver = problem.solver()
    expected = solver.solve(P, A, q, b)
    name = "P_values" if method in ("solve", "solve_warm_start") else "P_ptr"
    with pytest.raises(ValueError) as info:
        host_and_device_solves(solver, bad, A, q, b)[method]()
    assert str(info.value) == (
        f"{name} of problem 1 is not symmetric: entry 1 (row 0, column 1) is 0.75 but its "
        "mirror entry 2 (row 1, column 0) is 0.5; P must hold both triangles of a symmetric "
        "matrix")
    again = solver.solve(P, A, q, b)
    for key in ("x", "s", "z", "status"):
        np.testing.assert_array_equal(again[key], expected[key])


def test_symmetric_p_is_solved_and_rounding_differences_pass():
    problem = simplex_qp(batch=2)
    P, A, q, b = problem.values()
    P[1, 1] *= 1 + 2.0**-52            # P_01 and P_10 differ in the last bit
    result = problem.solver().solve(P, A, q, b)
    assert result["status"].tolist() == [zc.Solved.value] * 2
    np.testing.assert_allclose(result["x"][0], [0.5, 0.5, 0.0], atol=1e-6)
    check_optimality(problem, result, 1)


# P = [[2, 1], [1, 4]] on the 2-variable simplex (optimum x = (0.75, 0.25)),
# stored with repeated entries, whose copies the solver sums.
REPEATED_P = {
    "lower entry twice": ([0, 2, 5], [0, 1, 1, 0, 0], [2.0, 1.0, 4.0, 0.25, 0.75]),
    "both triangles twice, split differently": ([0, 3, 6], [0, 1, 1, 0, 1, 0],
                                                [2.0, 0.5, 0.5, 0.9, 4.0, 0.1]),
}


def simplex_2(offsets, columns):
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = 1, 2
    A = sp.csr_matrix(np.vstack([np.ones(2), -np.eye(2)]))
    solver = zc.Solver(2, 3, P_row_offsets=np.array(offsets), P_col_indices=np.array(columns),
                       A_row_offsets=A.indptr.astype(np.int64),
                       A_col_indices=A.indices.astype(np.int64), cones=cones,
                       settings=quiet_settings())
    return solver, Problem([[2.0, 1.0], [1.0, 4.0]], A.toarray(), [[0.0, 0.0]],
                           [[1.0, 0.0, 0.0]], zero=1, nonneg=2)


@pytest.mark.parametrize("layout", REPEATED_P)
def test_p_with_repeated_entries_is_checked_and_solved_as_their_sum(layout):
    offsets, columns, values = REPEATED_P[layout]
    solver, summed = simplex_2(offsets, columns)
    _, A, q, b = summed.values()
    P = np.array([values])
    for result in (solver.solve(P, A, q, b), solver.solve_from_device_pointers(
            address(P), address(A), address(q), address(b))):
        assert result["status"][0] == zc.Solved.value
        np.testing.assert_allclose(result["x"][0], [0.75, 0.25], atol=1e-6)
        check_optimality(summed, result, 0)


def test_p_with_repeated_entries_whose_sums_differ_is_refused():
    solver, summed = simplex_2([0, 3, 4], [0, 1, 1, 0])
    _, A, q, b = summed.values()
    P = np.array([[2.0, 0.5, 0.25, 1.0]])
    with pytest.raises(ValueError) as info:
        solver.solve(P, A, q, b)
    assert str(info.value) == (
        "P_values of problem 0 is not symmetric: entries 1, 2 (row 0, column 1) sum to 0.75 but "
        "its mirror entry 3 (row 1, column 0) is 1; P must hold both triangles of a symmetric "
        "matrix")


# ---- settings ranges ---------------------------------------------------------

TOLERANCES = ["tol_feas", "tol_infeas_abs", "tol_infeas_rel", "tol_ktratio", "reduced_tol_feas",
              "reduced_tol_infeas_abs", "reduced_tol_infeas_rel", "reduced_tol_ktratio"]
GAP_TOLERANCES = ["tol_gap_abs", "tol_gap_rel", "reduced_tol_gap_abs", "reduced_tol_gap_rel"]
NON_NEGATIVE = ["static_regularization_constant", "static_regularization_proportional",
                "dynamic_regularization_eps", "dynamic_regularization_delta"]

# (setting, values refused, values at the edge of the range that are accepted)
SETTING_BOUNDS = [
    ("device_id", [-2, zc.device_count(), 2**31 - 1], [-1, zc.device_count() - 1]),
    ("max_iter", [], [0]),
    ("time_limit", [-1.0, nan], [0.0, inf]),
    ("yolo_num_iters", [], [0]),
    ("ipm.max_step_fraction", [0.0, 1.0, 1.5, nan], [0.999, 1e-3]),
    *[(f"ipm.{name}", [0.0, -1e-8, inf, nan], [1e-300, 1e300]) for name in TOLERANCES],
    *[(f"ipm.{name}", [-1e-8, inf, nan], [0.0]) for name in GAP_TOLERANCES],
    ("ipm.linesearch_backtrack_step", [0.0, 1.0, nan], [1e-3, 0.999]),
    ("ipm.min_switch_step_length", [-0.1, 1.0, nan], [0.0, 0.999]),
    ("ipm.min_terminate_step_length", [-0.1, 1.0, nan], [0.0, 0.999]),
    *[(f"ipm.{name}", [-1e-30, inf, nan], [0.0, 1.0]) for name in NON_NEGATIVE],
    ("ipm.diff_smoothing_mu", [0.0, -1.0, 1.5, 1e300, nan], [1e-300, 1.0]),
    ("ipm.diff_smoothing_step_factor", [1.0, 0.5, inf, nan], [1.001]),
    ("ipm.max_lu_nnz", [0, -2], [-1, 1]),
    ("ipm.cudss_ir_steps", [-1, 101, 2**31 - 1], [0, 100]),
    ("ipm.chordal_decomposition_merge_method", ["bogus", "", "Clique_Graph"],
     ["clique_graph", "parent_child", "none"]),
]


def settings_with(path, value):
    settings = quiet_settings()
    owner = settings.ipm if path.startswith("ipm.") else settings
    setattr(owner, path.split(".")[-1], value)
    return settings


@pytest.mark.parametrize("path, refused, accepted", SETTING_BOUNDS,
                         ids=[bounds[0] for bounds in SETTING_BOUNDS])
def test_every_setting_is_checked_against_its_range(path, refused, accepted):
    problem = fixture_lp()
    name = path.split(".")[-1]
    for value in refused:
        with pytest.raises(ValueError, match=f"^Settings: {name} must "):
            problem.solver(settings_with(path, value))
    for value in accepted:
        problem.solver(settings_with(path, value))


def test_all_infinite_tolerances_are_refused():
    settings = quiet_settings()
    for name in TOLERANCES + GAP_TOLERANCES:
        setattr(settings.ipm, name, inf)
    with pytest.raises(ValueError, match=r"^Settings: tol_gap_abs must be finite and >= 0$"):
        fixture_lp().solver(settings)


@pytest.mark.parametrize("first, second", [("tol_gap_abs", "tol_gap_rel"),
                                           ("reduced_tol_gap_abs", "reduced_tol_gap_rel")])
def test_one_gap_tolerance_of_a_pair_may_be_zero(first, second):
    problem = simplex_qp()
    for zero in (first, second):
        settings = settings_with(f"ipm.{zero}", 0.0)
        result = problem.solver(settings).solve(*problem.values())
        assert result["status"][0] == zc.Solved.value
        check_optimality(problem, result, 0)
    settings = settings_with(f"ipm.{first}", 0.0)
    setattr(settings.ipm, second, 0.0)
    with pytest.raises(ValueError, match=f"^Settings: {first} must be positive when {second} "
                                         "is 0$"):
        problem.solver(settings)


def test_device_id_past_the_devices_names_the_count():
    with pytest.raises(ValueError) as info:
        fixture_lp().solver(settings_with("device_id", zc.device_count()))
    assert str(info.value) == ("Settings: device_id must be -1 (the current device) or a device "
                               f"below device_count() ({zc.device_count()})")


# ---- cone counts ------------------------------------------------------------------

@pytest.mark.parametrize("m, rows", [(3, 6), (6, 3)])
def test_power_cone_count_that_disagrees_with_its_alphas_is_named(m, rows):
    """Two power cones are declared but one alpha is given: the Solver counts
    the declared cones, the solver the alphas; either way the count is named."""
    cones = zc.Cones()
    cones.num_power_cones, cones.power_alphas = 2, [0.3]
    with pytest.raises(ValueError, match=rf"m \({m}\) must equal the number of rows the cones "
                                         rf"describe \({rows}\); num_power_cones is 2 but "
                                         r"power_alphas has length 1: each power cone takes one "
                                         r"alpha"):
        zc.Solver(3, m, P_row_offsets=np.zeros(4, dtype=np.int64),
                  P_col_indices=np.zeros(0, dtype=np.int64),
                  A_row_offsets=np.arange(m + 1, dtype=np.int64),
                  A_col_indices=np.arange(m, dtype=np.int64) % 3, cones=cones,
                  settings=quiet_settings())


def solver_with_cones(cones, m, n=3):
    """A Solver whose m slack rows each constrain one of x0..x(n-1)."""
    return zc.Solver(n, m, P_row_offsets=np.zeros(n + 1, dtype=np.int64),
                     P_col_indices=np.zeros(0, dtype=np.int64),
                     A_row_offsets=np.arange(m + 1, dtype=np.int64),
                     A_col_indices=np.arange(m, dtype=np.int64) % n, cones=cones,
                     settings=quiet_settings())


# (attributes set in order, m, message); every m agrees with the rows the cones
# describe, so the lists themselves are what the solver refuses.
CONE_LIST_ERRORS = {
    "power count without alphas": (
        {"num_power_cones": 1}, 3,
        "Cones: power_alphas size (0) must match num_power_cones (1)"),
    "power alpha outside (0, 1)": (
        {"num_power_cones": 2, "power_alphas": [0.5, 1.0]}, 6,
        "Cones: power_alphas[1] = 1.000000 must be in (0, 1) exclusive"),
    "generalized power alphas that do not fill dim1s": (
        {"num_gen_power_cones": 1, "gen_power_dim1s": [2], "gen_power_dim2s": [1],
         "gen_power_alphas": [0.2, 0.3, 0.5]}, 3,
        "Cones: gen_power_alphas size (3) must equal sum of gen_power_dim1s (2)"),
    "generalized power dim1 of zero": (
        {"num_gen_power_cones": 2, "gen_power_dim1s": [1, 0], "gen_power_dim2s": [1, 2],
         "gen_power_alphas": [1.0]}, 4,
        "Cones: gen_power_dim1s[1] must be >= 1"),
    "generalized power alphas that do not sum to 1": (
        {"num_gen_power_cones": 1, "gen_power_dim1s": [2], "gen_power_dim2s": [1],
         "gen_power_alphas": [0.2, 0.3]}, 3,
        "Cones: gen_power_alphas for cone 0 must sum to 1, got 0.500000"),
}


@pytest.mark.parametrize("case", CONE_LIST_ERRORS)
def test_cone_list_errors_name_the_python_attributes(case):
    attributes, m, message = CONE_LIST_ERRORS[case]
    cones = zc.Cones()
    for name, value in attributes.items():
        setattr(cones, name, value)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        solver_with_cones(cones, m)


@pytest.mark.parametrize("dir_cones, where", [
    ([(zc.Nonneg, [0, 0])], "index 0 appears twice in dir_cones[0]"),
    ([(zc.Nonneg, [1]), (zc.SOC, [2, 0, 2])], "index 2 appears twice in dir_cones[1]"),
    ([(zc.Nonneg, [1]), (zc.Nonneg, [0, 1])], "index 1 appears in both dir_cones[0] and "
                                               "dir_cones[1]"),
])
def test_repeated_direct_x_index_names_one_cone_or_both(dir_cones, where):
    cones = zc.Cones()
    cones.num_nonneg_cones = 3
    cones.dir_cones = [zc.SupportedXConeT(kind, indices) for kind, indices in dir_cones]
    message = (f"CompiledSolver: dir_cones {where}; indices must be disjoint across all "
               "direct-x cones")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        solver_with_cones(cones, 3)


@pytest.mark.parametrize("length", [3, 5])
def test_b_sparsity_pattern_of_another_length_is_refused_without_psd_cones(length):
    """Only PSD cones read the pattern, but its length is checked whatever the cones."""
    problem = simplex_qp()
    with pytest.raises(ValueError, match=rf"^b_sparsity_pattern must have m = 4 entries, "
                                         rf"got {length}$"):
        zc.Solver(problem.n, problem.m, cones=problem.cones(), settings=quiet_settings(),
                  b_sparsity_pattern=[True] * length, **pattern_arrays(problem))


# ---- index arrays --------------------------------------------------------------

@pytest.mark.parametrize("argument, convert, got", [
    ("P_col_indices", lambda a: a.astype(np.float64), "a 1-D array of float64"),
    ("A_col_indices", lambda a: a + 0.7, "a 1-D array of float64"),
    ("A_row_offsets", lambda a: a.reshape(1, -1), "a 2-D array of int64"),
    ("P_row_offsets", lambda a: a.astype(bool), "a 1-D array of bool"),
])
def test_index_arrays_must_be_one_dimensional_integer_arrays(argument, convert, got):
    problem = simplex_qp()
    arrays = pattern_arrays(problem)
    arrays[argument] = convert(arrays[argument])
    with pytest.raises(TypeError, match=f"^{argument} must be a 1-D integer array, got {got}$"):
        zc.Solver(problem.n, problem.m, cones=problem.cones(), settings=quiet_settings(),
                  **arrays)


def pattern_arrays(problem):
    return {"P_row_offsets": problem.P.indptr.astype(np.int64),
            "P_col_indices": problem.P.indices.astype(np.int64),
            "A_row_offsets": problem.A.indptr.astype(np.int64),
            "A_col_indices": problem.A.indices.astype(np.int64)}


def test_index_arrays_of_any_integer_type_and_stride_are_taken():
    problem = simplex_qp()
    expected = problem.solver().solve(*problem.values())
    arrays = pattern_arrays(problem)
    strided = np.zeros(2 * len(arrays["A_col_indices"]), dtype=np.int64)
    strided[::2] = arrays["A_col_indices"]
    converted = {"P_row_offsets": arrays["P_row_offsets"].astype(np.int32),
                 "P_col_indices": arrays["P_col_indices"].astype(np.uint8),
                 "A_row_offsets": arrays["A_row_offsets"].astype(np.uint64),
                 "A_col_indices": strided[::2]}
    solver = zc.Solver(problem.n, problem.m, cones=problem.cones(), settings=quiet_settings(),
                       **converted)
    np.testing.assert_array_equal(solver.solve(*problem.values())["x"], expected["x"])


# ---- scalings, messages and sizes ------------------------------------------------

def grad_solver(batch=2):
    problem = fixture_lp(batch=batch)
    solver = problem.solver(enable_grad=True)
    solver.solve(*problem.values())
    return problem, solver


@pytest.mark.parametrize("argument, entry, value, shown", [
    ("d_ptr", 4, 0.0, "0 at entry 1 of problem 1"),
    ("e_ptr", 2, nan, "nan at entry 2 of problem 0"),
    ("e_ptr", 7, -1.0, "-1 at entry 2 of problem 1"),
    ("c_ptr", 1, inf, "inf at entry 0 of problem 1"),
])
def test_scalings_that_are_not_positive_are_refused_before_anything_is_set(
        argument, entry, value, shown):
    problem, solver = grad_solver()
    dims = solver.get_dimensions()
    d, e, c = np.zeros(2 * dims["n"]), np.zeros(2 * dims["m"]), np.zeros(2)
    solver.get_equilibration_to_device_pointers(address(d), address(e), address(c))
    upstream = (np.ones((2, problem.n)), np.zeros((2, problem.m)), np.zeros((2, problem.m)))
    before = solver.backward(*upstream)
    scalings = {"d_ptr": d.copy(), "e_ptr": e.copy(), "c_ptr": c.copy()}
    scalings[argument][entry] = value
    with pytest.raises(ValueError, match=f"^{argument} holds {shown}; equilibration scalings "
                                         "must be positive and finite$"):
        solver.set_equilibration_from_device_pointers(
            *(address(scalings[k]) for k in ("d_ptr", "e_ptr", "c_ptr")))
    after = solver.backward(*upstream)
    for key in before:
        np.testing.assert_array_equal(after[key], before[key])


def test_zero_addresses_are_named_by_their_argument():
    problem, solver = grad_solver()
    x, z = np.zeros((2, problem.n)), np.zeros((2, problem.m))
    with pytest.raises(ValueError, match=r"^x_ptr must be a device address, not 0 \(it holds 6 "):
        solver.set_solution_from_device_pointers(0, address(z), address(z))
    with pytest.raises(ValueError, match="^e_ptr must be a device address, not 0"):
        solver.set_equilibration_from_device_pointers(address(x), 0, address(x))
    with pytest.raises(ValueError, match="^dq_out_ptr must be a device address, not 0"):
        solver.backward_to_device_pointers(address(x), address(z), address(z), address(z), 0,
                                           address(z), address(z))


def test_refining_before_any_solve_asks_for_a_solve():
    problem = fixture_lp()
    settings = quiet_settings()
    settings.ipm.diff_method = zc.DiffMethod.Smoothed
    solver = problem.solver(settings, enable_grad=True)
    with pytest.raises(RuntimeError, match=r"^refine_smoothing_iterate\(\) needs a solution to "
                                           r"refine: call solve\(\) first$"):
        solver.refine_smoothing_iterate()
    solver.solve(*problem.values())
    solver.refine_smoothing_iterate()


@pytest.mark.parametrize("chordal", [False, True])
def test_psd_sizes_past_the_row_limit_overflow_with_and_without_decomposition(chordal):
    """Orders 2**32 - 1 and 65536: their packed sizes wrap to a row total of
    32768 in 64 bits."""
    m = 32768
    cones = zc.Cones()
    cones.psd_cone_dims = [2**32 - 1, 65536]
    settings = quiet_settings()
    settings.ipm.chordal_decomposition_enable = chordal
    with pytest.raises(OverflowError, match="psd_dim_total per problem exceeds 2147483647"):
        zc.Solver(1, m, P_row_offsets=np.zeros(2, dtype=np.int64),
                  P_col_indices=np.zeros(0, dtype=np.int64),
                  A_row_offsets=np.zeros(m + 1, dtype=np.int64),
                  A_col_indices=np.zeros(0, dtype=np.int64), cones=cones, settings=settings,
                  b_sparsity_pattern=[False] * m)
