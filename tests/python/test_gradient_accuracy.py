"""Gradients as accurate as the solution they differentiate: on a strictly
complementary problem solved tightly, backward agrees with the exact
gradient of its active set on every KKT solver."""
import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, quiet_settings

STAGES = 6


def control_qp():
    """A double integrator over six stages: states x_t (two entries) and
    inputs u_t, ordered x_0, u_0, x_1, u_1, ..., x_6 (20 variables), the
    initial state and the dynamics as zero rows, |u_t| <= 1 as nonnegative
    rows. Diagonal costs, so the Woodbury solver takes it as well; the start
    drives five inputs onto their bounds, some lower, some upper."""
    n = 3 * STAGES + 2
    P = np.zeros((n, n))
    q = np.zeros(n)
    for t in range(STAGES + 1):
        P[3 * t, 3 * t], P[3 * t + 1, 3 * t + 1] = 2.0, 1.0
        q[3 * t] = -0.3 * (t % 3)
    for t in range(STAGES):
        P[3 * t + 2, 3 * t + 2] = 0.1
    dynamics = np.array([[1.0, 0.1, 0.005], [0.0, 1.0, 0.1]])
    rows, b = [np.eye(1, n, 0)[0], np.eye(1, n, 1)[0]], [6.0, -2.0]
    for t in range(STAGES):
        for i in range(2):
            row = np.zeros(n)
            row[3 * t:3 * t + 3] = dynamics[i]
            row[3 * t + 3 + i] = -1.0
            rows.append(row)
            b.append(0.0)
    zero = len(rows)
    for t in range(STAGES):
        for sign in (1.0, -1.0):
            rows.append(sign * np.eye(1, n, 3 * t + 2)[0])
            b.append(1.0)
    A = np.array(rows)
    return Problem(P, A, q, np.array(b), zero=zero, nonneg=len(rows) - zero)


def random_qp():
    """30 variables with a dense-ish cost P = BB' + I, five equality rows,
    ten general inequalities and x >= 0, around a planted feasible point
    x0 > 0 at which the general inequalities hold with a margin of 1. Its
    solution has fourteen inequalities active, the closest inactive one
    within 0.0073 of switching: a cost no block structure fits, so only the
    general differentiation system takes it."""
    zero, n, general = 5, 30, 10
    B = sp.random(n, n, density=0.15, random_state=2)
    A = sp.vstack([sp.random(zero, n, density=0.4, random_state=3),
                   sp.random(general, n, density=0.3, random_state=4), -sp.identity(n)])
    rng = np.random.default_rng(1)
    x0 = np.abs(rng.normal(size=n))
    b = np.concatenate([A.tocsr()[:zero + general] @ x0 + np.r_[np.zeros(zero), np.ones(general)],
                        np.zeros(n)])
    return Problem(B @ B.T + sp.identity(n), A, rng.normal(size=n), b, zero=zero,
                   nonneg=general + n)


def exact_gradient(problem, s, dx, dz, ds):
    """dq and db of dx'x + dz'z + ds's from one KKT solve on the active set:
    [P A_a'; A_a 0] [x; z_a] = [-q; b_a], s = b - Ax, z = 0 off the set."""
    P, A = problem.P.toarray(), problem.A.toarray()
    active = (np.arange(problem.m) < problem.zero) | (s < 1e-6)
    Aa = A[active]
    K = np.block([[P, Aa.T], [Aa, np.zeros((len(Aa), len(Aa)))]])
    w = np.linalg.solve(K, np.concatenate([dx - A.T @ ds, dz[active]]))
    db = ds.copy()
    db[active] += w[problem.n:]
    return -w[:problem.n], db


# The problem, the KKT solvers that take it, the margin of strict
# complementarity and the number of active inequalities.
CASES = [(control_qp, kind, 0.03, 5)
         for kind in (zc.KKTSolverType.CuDSS, zc.KKTSolverType.Auto, zc.KKTSolverType.Woodbury)]
CASES += [(random_qp, kind, 0.005, 14) for kind in (zc.KKTSolverType.CuDSS, zc.KKTSolverType.Auto)]


@pytest.mark.parametrize("make_problem, kind, margin, active", CASES)
def test_gradients_match_the_exact_active_set_gradient(make_problem, kind, margin, active):
    problem = make_problem()
    settings = quiet_settings()
    settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = settings.ipm.tol_feas = 1e-11
    settings.ipm.kkt_solver_type = kind
    solver = problem.solver(settings, enable_grad=True)
    result = solver.solve(*problem.values())
    assert result["status"][0] == zc.SolverStatus.Solved.value
    s, z = result["s"][0], result["z"][0]
    inequality = slice(problem.zero, problem.m)
    # Strictly complementary: every inequality has its s or its z well away
    # from 0, and the expected ones are active.
    assert np.min(s[inequality] + z[inequality]) > margin
    assert np.sum(s[inequality] < 1e-6) == active

    rng = np.random.default_rng(3)
    up = [rng.normal(size=(1, k)) for k in (problem.n, problem.m, problem.m)]
    grads = solver.backward(*up)
    dq, db = exact_gradient(problem, s, up[0][0], up[1][0], up[2][0])
    for got, want in ((grads["dq"][0], dq), (grads["db"][0], db)):
        assert np.linalg.norm(got - want) <= 1e-8 * np.linalg.norm(want)
