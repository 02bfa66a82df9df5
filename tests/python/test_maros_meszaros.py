"""Small Maros-Meszaros QPs (0.5 x'Px + q'x, l <= Ax <= u) solved as conic
problems and judged by optimality conditions computed here."""
from pathlib import Path

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, check_optimality, quiet_settings

# The set stores infinite bounds as +-1e20.
INFINITE_BOUND = 1e19


def data_dir():
    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data" / "maros_meszaros"
        if candidate.is_dir():
            return candidate
    return None


def load_conic(name):
    """The QP as zero rows (l = u) and nonnegative rows (each finite side of
    the others), infinite bounds dropped."""
    directory = data_dir()
    if directory is None:
        pytest.skip("the Maros-Meszaros data set is not available")
    data = scipy.io.loadmat(str(directory / f"{name}.mat"))
    P = sp.csc_matrix(data["P"], dtype=float)
    A = sp.csr_matrix(data["A"], dtype=float)
    q, lower, upper = (np.asarray(data[k], dtype=float).ravel() for k in ("q", "l", "u"))
    lower[lower <= -INFINITE_BOUND] = -np.inf
    upper[upper >= INFINITE_BOUND] = np.inf
    equal = np.isfinite(lower) & (lower == upper)
    below = np.isfinite(upper) & ~equal
    above = np.isfinite(lower) & ~equal
    if (P != P.T).nnz:  # stored as one triangle
        P = P + P.T - sp.diags(P.diagonal())
    rows = sp.vstack([A[equal], A[below], -A[above]]).tocsr()
    rows.sort_indices()
    P = sp.csr_matrix(P)
    P.sort_indices()
    b = np.concatenate([upper[equal], upper[below], -lower[above]])
    return Problem(P, rows, q, b, zero=int(equal.sum()), nonneg=int(below.sum() + above.sum()))


def tight_settings(kkt_solver):
    settings = quiet_settings()
    settings.ipm.kkt_solver_type = kkt_solver
    return settings


# Problems that solve in well under a second on the host: equality-only ones,
# bound-constrained ones, degenerate LP-like ones and ones with hundreds of
# rows; Auto takes the Riccati solver for QAFIRO, CVXQP1_S, QPCBLEND,
# QADLITTL, QSC205 and QSCTAP1.
PROBLEMS = ["HS21", "HS35", "HS51", "HS118", "ZECEVIC2", "LOTSCHD", "QAFIRO", "DUALC1",
            "PRIMALC1", "CVXQP1_S", "QPCBLEND", "QISRAEL", "QADLITTL", "QSC205", "QSCTAP1"]


@pytest.mark.parametrize("name", PROBLEMS)
def test_solution_meets_the_optimality_conditions(name):
    problem = load_conic(name)
    auto = problem.solver(tight_settings(zc.KKTSolverType.Auto)).solve(*problem.values())
    assert auto["status"][0] == zc.Solved.value
    objective = check_optimality(problem, auto, 0, tol=1e-7)
    assert np.ravel(auto["obj_val"])[0] == pytest.approx(objective, rel=1e-6, abs=1e-6)
    # Whichever KKT solver Auto picked, forcing cuDSS reaches the same optimum
    # (the LP-like problems have more than one optimal point).
    cudss = problem.solver(tight_settings(zc.KKTSolverType.CuDSS)).solve(*problem.values())
    assert cudss["status"][0] == zc.Solved.value
    assert check_optimality(problem, cudss, 0, tol=1e-7) == pytest.approx(objective, rel=1e-7,
                                                                          abs=1e-7)


def test_large_iterates_are_not_taken_for_a_certificate_of_infeasibility():
    """POWELL20 (n = m = 10000) is feasible, with |x| ~ 3e5 at the optimum and
    iterates z of size ~2e5 on the way: its residual A'z, small next to |z|
    but not next to |b'z|, is no proof of infeasibility. Checked with sparse
    products, as the dense ones would not fit."""
    problem = load_conic("POWELL20")
    result = problem.solver(tight_settings(zc.KKTSolverType.Auto)).solve(*problem.values())
    assert result["status"][0] == zc.Solved.value
    P, A, q, b = problem.P, problem.A, problem.q[0], problem.b[0]
    x, s, z = result["x"][0], result["s"][0], result["z"][0]
    scale = 1 + np.abs(b).max()
    assert np.abs(A @ x + s - b).max() <= 1e-7 * scale
    assert np.abs(P @ x + q + A.T @ z).max() <= 1e-7 * scale
    assert s.min() >= -1e-7 and z.min() >= -1e-7
    objective = 0.5 * x @ (P @ x) + q @ x
    assert objective == pytest.approx(-0.5 * x @ (P @ x) - b @ z, rel=1e-7)
    assert np.ravel(result["obj_val"])[0] == pytest.approx(objective, rel=1e-7)
