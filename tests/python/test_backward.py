"""Gradients of solutions with respect to P, q, A and b: against central
differences of whole solves, on the smoothed path, through device addresses
and from an installed state, and the errors of the gradient methods."""
import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, address, fixture_lp, quiet_settings


def grad_settings(tol=1e-10, method=None):
    settings = quiet_settings()
    settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = settings.ipm.tol_feas = tol
    if method is not None:
        settings.ipm.diff_method = method
    return settings


class SocProblem(Problem):
    """A portfolio-like QP with one zero row, nonnegative rows and a second-order
    cone, different data per problem, and x[0] >= 0 as a direct-x cone."""

    def __init__(self, batch=2, seed=3, direct=True):
        self.direct = direct
        rng = np.random.default_rng(seed)
        n = 4
        M = rng.normal(size=(n, n))
        P = M.T @ M / n + 0.2 * np.eye(n)
        A = np.vstack([np.ones((1, n)), -np.eye(n)[1:], np.zeros((1, n)), -np.eye(n)[:3]])
        A[4, 3] = 0.0
        super().__init__(P, A, rng.normal(size=(batch, n)), np.zeros((batch, A.shape[0])), 1, 3)
        self.b[:, 0] = 1.0
        self.b[:, 4] = 0.9
        self.A_values = np.tile(self.A.data, (batch, 1)) * (1.0 + 0.1 * rng.normal(size=(batch, 1)))
        self.P_values = np.tile(self.P.data, (batch, 1))

    def cones(self):
        cones = super().cones()
        cones.soc_cone_dims = [4]
        if self.direct:
            cones.dir_cones = [zc.SupportedXConeT(zc.Nonneg, [0])]
        return cones

    def values(self):
        return self.P_values.copy(), self.A_values.copy(), self.q.copy(), self.b.copy()


def loss_of(result, up):
    return sum(np.sum(up[key] * result[key], axis=1) for key in ("x", "z", "s", "z_x"))


def upstream(problem, result, seed=0):
    rng = np.random.default_rng(seed)
    return {key: rng.normal(size=result[key].shape) for key in ("x", "z", "s", "z_x")}


def symmetric_direction(problem, rng):
    """A direction in P's stored values that keeps P symmetric."""
    B, n = problem.batch, problem.n
    dense = rng.normal(size=(B, n, n))
    dense = dense + dense.transpose(0, 2, 1)
    rows, cols = problem.P.nonzero()
    order = np.lexsort((cols, rows))
    return dense[:, rows[order], cols[order]]


@pytest.mark.parametrize("batch", [1, 3])
def test_gradients_match_central_differences(batch):
    problem = SocProblem(batch=batch)
    solver = problem.solver(grad_settings(), enable_grad=True)
    P, A, q, b = problem.values()
    result = solver.solve(P, A, q, b)
    assert np.all(result["status"] == zc.SolverStatus.Solved.value)
    up = upstream(problem, result)
    grads = solver.backward(up["x"], up["z"], up["s"], up["z_x"])
    assert list(grads) == ["dP_values", "dq", "dA_values", "db"]
    assert grads["dP_values"].shape == P.shape and grads["db"].shape == b.shape
    rng = np.random.default_rng(1)
    directions = {"dq": rng.normal(size=q.shape), "db": rng.normal(size=b.shape),
                  "dA_values": rng.normal(size=A.shape),
                  "dP_values": symmetric_direction(problem, rng)}
    h = 2e-4
    for key, direction in directions.items():
        slope = 0.0
        for k in (-2, -1, 1, 2):
            moved = [v.copy() for v in (P, A, q, b)]
            index = {"dP_values": 0, "dA_values": 1, "dq": 2, "db": 3}[key]
            moved[index] += k * h * direction
            slope = slope + k * loss_of(solver.solve(*moved), up) / (10 * h)
        analytic = np.sum(grads[key] * direction, axis=1)
        np.testing.assert_allclose(analytic, slope, rtol=1e-3, atol=1e-4, err_msg=key)


def test_gradient_through_device_addresses_equals_host_arrays():
    problem = SocProblem(batch=3)
    solver = problem.solver(grad_settings(), enable_grad=True)
    result = solver.solve(*problem.values())
    up = upstream(problem, result, seed=5)
    expected = solver.backward(up["x"], up["z"], up["s"], up["z_x"])
    out = {key: np.full_like(expected[key], np.nan) for key in expected}
    dx, dz, ds, dzx = (np.ascontiguousarray(up[k]) for k in ("x", "z", "s", "z_x"))
    solver.backward_to_device_pointers(address(dx), address(dz), address(ds),
                                       address(out["dP_values"]), address(out["dq"]),
                                       address(out["dA_values"]), address(out["db"]),
                                       dz_x_ptr=address(dzx))
    for key in expected:
        np.testing.assert_array_equal(out[key], expected[key])
    with pytest.raises(ValueError, match="dx_ptr must be a device address, not 0"):
        solver.backward_to_device_pointers(0, address(dz), address(ds), address(out["dP_values"]),
                                           address(out["dq"]), address(out["dA_values"]),
                                           address(out["db"]))


def test_installed_state_gives_the_gradients_of_the_solve():
    problem = SocProblem(batch=2)
    solver = problem.solver(grad_settings(), enable_grad=True)
    P, A, q, b = problem.values()
    result = solver.solve(P, A, q, b)
    up = upstream(problem, result, seed=2)
    expected = solver.backward(up["x"], up["z"], up["s"], up["z_x"])

    other = problem.solver(grad_settings(), enable_grad=True)
    x, z, s, zx = (np.ascontiguousarray(result[k]) for k in ("x", "z", "s", "z_x"))
    other.load_backward_state_from_device_pointers(address(P), address(A), address(q), address(b),
                                                   address(x), address(z), address(s),
                                                   z_x_ptr=address(zx))
    grads = other.backward(up["x"], up["z"], up["s"], up["z_x"])
    for key in expected:
        np.testing.assert_allclose(grads[key], expected[key], rtol=1e-6, atol=1e-8, err_msg=key)


def test_solution_and_scaling_installed_separately():
    # No direct-x cone: set_solution installs x, z and s only.
    problem = SocProblem(batch=2, direct=False)
    solver = problem.solver(grad_settings(), enable_grad=True)
    P, A, q, b = problem.values()
    result = solver.solve(P, A, q, b)
    up = upstream(problem, result, seed=4)
    expected = solver.backward(up["x"], up["z"], up["s"])
    x, z, s = (np.ascontiguousarray(result[k]) for k in ("x", "z", "s"))
    d, e, c = np.zeros((2, problem.n)), np.zeros((2, problem.m)), np.zeros(2)
    solver.get_equilibration_to_device_pointers(address(d), address(e), address(c))
    third = problem.solver(grad_settings(), enable_grad=True)
    third.load_data_for_backward_from_device_pointers(address(P), address(A), address(q),
                                                      address(b))
    third.set_equilibration_from_device_pointers(address(d), address(e), address(c))
    third.set_solution_from_device_pointers(address(x), address(z), address(s))
    grads = third.backward(up["x"], up["z"], up["s"])
    for key in expected:
        np.testing.assert_allclose(grads[key], expected[key], rtol=1e-6, atol=1e-8, err_msg=key)


def test_members_without_a_solution_get_nan_gradients():
    # min q'x  s.t.  x0 >= 0, x0 <= b1, x0 - x1 <= b2: problem 1 asks for
    # x0 <= -1 (no feasible point), problem 2 lets x1 grow without bound.
    A = [[-1.0, 0.0], [1.0, 0.0], [1.0, -1.0]]
    q = [[1.0, 1.0], [1.0, 1.0], [0.0, -1.0]]
    b = [[0.0, 1.0, 1.0], [0.0, -1.0, 1.0], [0.0, 1.0, 1.0]]
    problem = Problem(np.zeros((2, 2)), A, q, b, zero=0, nonneg=3)
    solver = problem.solver(grad_settings(), enable_grad=True)
    result = solver.solve(*problem.values())
    assert result["status"].tolist() == [zc.Solved.value, zc.PrimalInfeasible.value,
                                         zc.DualInfeasible.value]
    up = upstream(problem, result, seed=5)
    grads = solver.backward(up["x"], up["z"], up["s"])
    for key in grads:
        assert np.all(np.isfinite(grads[key][0])), key
        assert np.all(np.isnan(grads[key][1:])), key

    # The same points installed carry no status: every member is differentiated,
    # and the solved member's gradients are those of the solve.
    x, z, s = (np.ascontiguousarray(result[k]) for k in ("x", "z", "s"))
    solver.set_solution_from_device_pointers(address(x), address(z), address(s))
    installed = solver.backward(up["x"], up["z"], up["s"])
    for key in grads:
        assert np.all(np.isfinite(installed[key])), key
        np.testing.assert_allclose(installed[key][0], grads[key][0], rtol=1e-12, err_msg=key)


def test_smoothed_path_only_after_a_refinement():
    problem = fixture_lp(batch=2)
    exact = problem.solver(grad_settings(1e-9, zc.DiffMethod.Exact), enable_grad=True)
    smooth = problem.solver(grad_settings(1e-9, zc.DiffMethod.Smoothed), enable_grad=True)
    rx = exact.solve(*problem.values())
    smooth.solve(*problem.values())
    up = upstream(problem, rx, seed=7)
    args = (up["x"], up["z"], up["s"])
    reference = exact.backward(*args)
    unrefined = smooth.backward(*args)
    for key in reference:
        np.testing.assert_array_equal(unrefined[key], reference[key])
    smooth.refine_smoothing_iterate()
    refined = smooth.backward(*args)
    assert not np.allclose(refined["dq"], reference["dq"], rtol=1e-12, atol=0)
    assert np.all(np.isfinite(refined["dq"]))


def test_caching_again_after_a_refinement_keeps_the_gradients():
    # The refinement works on the solver's iterate, direct-x duals included;
    # caching the same solve again must take them from the solution.
    problem = SocProblem(batch=2)
    solver = problem.solver(grad_settings(1e-9, zc.DiffMethod.Smoothed), enable_grad=True)
    result = solver.solve(*problem.values())
    up = upstream(problem, result, seed=6)
    args = (up["x"], up["z"], up["s"], up["z_x"])
    solver.refine_smoothing_iterate()
    refined = solver.backward(*args)
    solver.cache_solution_for_backward()
    again = solver.backward(*args)
    for key in refined:
        np.testing.assert_allclose(again[key], refined[key], rtol=1e-12, atol=1e-14, err_msg=key)


ENABLE_GRAD_HINT = (r": build the Solver with enable_grad=True \(the constructor's argument "
                    r"decides, whatever Settings.enable_grad says\)$")


def test_errors_of_the_gradient_methods():
    problem = fixture_lp(batch=2)
    settings = quiet_settings()
    settings.enable_grad = True      # not what decides: the constructor's argument does
    plain = problem.solver(settings)
    assert not plain.enable_grad
    with pytest.raises(RuntimeError,
                       match=r"^enable_grad must be True to use backward\(\)" + ENABLE_GRAD_HINT):
        plain.backward(np.zeros((2, 3)), np.zeros((2, 5)), np.zeros((2, 5)))
    with pytest.raises(RuntimeError, match=r"refine_smoothing_iterate\(\)" + ENABLE_GRAD_HINT):
        plain.refine_smoothing_iterate()
    for method, text in (("set_solution_from_device_pointers", "set_solution"),
                         ("set_equilibration_from_device_pointers", "set_equilibration")):
        with pytest.raises(RuntimeError,
                           match=f"^enable_grad must be True to use {text}" + ENABLE_GRAD_HINT):
            getattr(plain, method)(1, 1, 1)

    solver = problem.solver(enable_grad=True)
    with pytest.raises(RuntimeError, match="needs a solution to differentiate"):
        solver.backward(np.zeros((2, 3)), np.zeros((2, 5)), np.zeros((2, 5)))
    solver.solve(*problem.values())
    # Without direct-x cones, an empty dz_x counts as absent; any other is refused.
    with pytest.raises(ValueError, match=r"^dz_x must have shape \(2, 0\), got \(4,\)$"):
        solver.backward(np.zeros((2, 3)), np.zeros((2, 5)), np.zeros((2, 5)), np.zeros(4))
    grads = solver.backward(np.zeros((2, 3)), np.zeros((2, 5)), np.zeros((2, 5)), np.zeros(0))
    assert np.all(grads["dq"] == 0.0)


# SocProblem(batch=2): n = 4, m = 8 and one direct-x entry.
@pytest.mark.parametrize("name, reshape, message", [
    ("x", np.transpose, "dx must have shape (2, 4), got (4, 2)"),
    ("x", np.ravel, "dx must have shape (2, 4), got (8,)"),
    ("x", lambda a: a[None], "dx must have shape (2, 4), got (1, 2, 4)"),
    ("z", np.transpose, "dz must have shape (2, 8), got (8, 2)"),
    ("z", lambda a: a.reshape(4, 4), "dz must have shape (2, 8), got (4, 4)"),
    ("s", np.ravel, "ds must have shape (2, 8), got (16,)"),
    ("s", lambda a: a[:, :7], "ds must have shape (2, 8), got (2, 7)"),
    ("z_x", np.transpose, "dz_x must have shape (2, 1), got (1, 2)"),
    ("z_x", np.ravel, "dz_x must have shape (2, 1), got (2,)"),
    ("z_x", lambda a: np.zeros((2, 2)), "dz_x must have shape (2, 1), got (2, 2)"),
])
def test_upstream_gradients_must_have_their_documented_shape(name, reshape, message):
    # A transposed or flattened array holds as many values: read by count, it
    # would differentiate the loss of other entries.
    problem = SocProblem(batch=2)
    solver = problem.solver(grad_settings(), enable_grad=True)
    result = solver.solve(*problem.values())
    up = upstream(problem, result, seed=8)
    up[name] = reshape(up[name])
    with pytest.raises(ValueError) as info:
        solver.backward(up["x"], up["z"], up["s"], up["z_x"])
    assert str(info.value) == message


def test_one_problem_takes_two_dimensional_gradients_as_solve_takes_q():
    problem = SocProblem(batch=1)
    solver = problem.solver(grad_settings(), enable_grad=True)
    P, A, q, b = problem.values()
    with pytest.raises(ValueError, match=r"^q must have shape \(1, 4\), got \(4,\)$"):
        solver.solve(P, A, q[0], b)
    result = solver.solve(P, A, q, b)
    up = upstream(problem, result, seed=9)
    with pytest.raises(ValueError, match=r"^dx must have shape \(1, 4\), got \(4,\)$"):
        solver.backward(up["x"][0], up["z"], up["s"], up["z_x"])
    with pytest.raises(ValueError, match=r"^dz_x must have shape \(1, 1\), got \(1,\)$"):
        solver.backward(up["x"], up["z"], up["s"], up["z_x"][0])
    grads = solver.backward(up["x"], up["z"], up["s"], up["z_x"])
    assert grads["dq"].shape == (1, 4)
