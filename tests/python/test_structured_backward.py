"""Gradients through the structured adjoint solves behind the Woodbury and
Riccati KKT solvers: equal to those of the same problems solved with cuDSS,
and unaffected by data installed for the backward pass after other solves."""
import numpy as np
import pytest

import _zerbal_cuda as zc
from conftest import Problem, address, quiet_settings


def settings_for(kind):
    settings = quiet_settings()
    settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = settings.ipm.tol_feas = 1e-10
    settings.ipm.kkt_solver_type = kind
    return settings


def bounded_qp(batch, seed):
    """Diagonal P, a budget row, a dense inequality, bounds x >= 0, x0 <= 2 and
    a free row: the Woodbury solver's structure."""
    rng = np.random.default_rng(seed)
    n = 6
    A = np.vstack([np.ones((1, n)), rng.normal(size=(1, n)), -np.eye(n),
                   np.eye(1, n), np.zeros((1, n))])
    b = np.concatenate([[1.0, 1.0], np.zeros(n), [2.0, 1.0]])
    problem = Problem(np.diag(rng.uniform(0.5, 1.5, n)), A, rng.normal(size=(batch, n)),
                      np.tile(b, (batch, 1)), zero=1, nonneg=A.shape[0] - 1)
    return problem


def control_qp(batch, seed):
    """Four stages of two variables with dynamics rows between stages and
    bounds: the Riccati solver's structure."""
    rng = np.random.default_rng(seed)
    n = 8
    P = np.zeros((n, n))
    for s in range(4):
        block = rng.normal(size=(2, 2))
        P[2 * s:2 * s + 2, 2 * s:2 * s + 2] = block @ block.T + np.eye(2)
    rows = [np.eye(1, n, 0)[0] + np.eye(1, n, 1)[0]]
    for s in range(3):
        row = np.zeros(n)
        row[2 * s:2 * s + 3] = rng.normal(size=3)
        rows.append(row)
    rows += [-np.eye(1, n, i)[0] for i in range(n)]
    A = np.array(rows)
    b = np.concatenate([[1.0], np.zeros(3), np.full(n, 2.0)])
    return Problem(P, A, rng.normal(size=(batch, n)), np.tile(b, (batch, 1)), zero=4, nonneg=n)


def solve_and_differentiate(problem, kind, values=None):
    solver = problem.solver(settings_for(kind), enable_grad=True)
    result = solver.solve(*(values or problem.values()))
    assert np.all(result["status"] == zc.SolverStatus.Solved.value)
    rng = np.random.default_rng(11)
    up = [rng.normal(size=result[key].shape) for key in ("x", "z", "s")]
    return solver, result, up, solver.backward(*up)


@pytest.mark.parametrize("make, kind", [(bounded_qp, zc.KKTSolverType.Woodbury),
                                        (control_qp, zc.KKTSolverType.Riccati)])
def test_gradients_equal_the_cudss_path(make, kind):
    problem = make(batch=3, seed=2)
    _, _, _, structured = solve_and_differentiate(problem, kind)
    _, _, _, general = solve_and_differentiate(problem, zc.KKTSolverType.CuDSS)
    for key in general:
        scale = max(1.0, np.abs(general[key]).max())
        np.testing.assert_allclose(structured[key], general[key], rtol=0, atol=1e-6 * scale,
                                   err_msg=key)


def test_woodbury_gradients_of_installed_data_after_another_solve():
    problem = bounded_qp(batch=2, seed=4)
    _, result, up, expected = solve_and_differentiate(problem, zc.KKTSolverType.Woodbury)
    # A solver whose last solve had other values: the installed data, not the
    # values of that solve, must be differentiated.
    other = bounded_qp(batch=2, seed=9)
    solver, _, _, _ = solve_and_differentiate(problem, zc.KKTSolverType.Woodbury,
                                              values=(other.values()[0] * 2.0,) +
                                              other.values()[1:])
    P, A, q, b = (np.ascontiguousarray(v) for v in problem.values())
    x, z, s = (np.ascontiguousarray(result[k]) for k in ("x", "z", "s"))
    solver.load_backward_state_from_device_pointers(address(P), address(A), address(q),
                                                    address(b), address(x), address(z),
                                                    address(s))
    grads = solver.backward(*up)
    for key in expected:
        np.testing.assert_allclose(grads[key], expected[key], rtol=1e-6, atol=1e-8, err_msg=key)
