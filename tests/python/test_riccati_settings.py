"""Every accepted static regularisation setting gives the same answer whichever
KKT solver runs: Auto sends the chain QP below to the block-tridiagonal
solver, which must agree with cuDSS. Each solve runs in a child process
under a time limit, since a factorisation that never ends would hang the
suite."""
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, check_optimality, quiet_settings

HERE = os.path.dirname(os.path.abspath(__file__))
SOLVERS = ("Auto", "Riccati", "CuDSS")


def chain_qp(n=12, batch=2):
    """Neighbouring variables pulled together, pairs summing to 1 (zero
    rows), every variable in [-1, 1]: block-tridiagonal with zero rows."""
    P = sp.diags([np.full(n, 2.1), np.full(n - 1, -1.0), np.full(n - 1, -1.0)], [0, 1, -1])
    P = P.tolil()
    P[0, 0] = P[n - 1, n - 1] = 1.1
    pairs = n // 3
    A = sp.lil_matrix((pairs + 2 * n, n))
    for k in range(pairs):
        A[k, 3 * k] = A[k, 3 * k + 1] = 1.0
    for i in range(n):
        A[pairs + 2 * i, i], A[pairs + 2 * i + 1, i] = 1.0, -1.0
    q = np.random.default_rng(3).normal(size=(batch, n))
    b = np.tile(np.ones(pairs + 2 * n), (batch, 1))
    return Problem(P, A, q, b, zero=pairs, nonneg=2 * n)


def regularisation(setting):
    settings = quiet_settings()
    ipm = settings.ipm
    if setting == "off":
        ipm.static_regularization_enable = False
    elif setting != "default":
        ipm.static_regularization_constant = float(setting)
    settings.ipm = ipm
    return settings


def solve_with(setting, out):
    """Child process: solves the chain QP with every KKT solver and saves
    the results beside `out`."""
    problem = chain_qp()
    for solver in SOLVERS:
        settings = regularisation(setting)
        ipm = settings.ipm
        ipm.kkt_solver_type = getattr(zc.KKTSolverType, solver)
        settings.ipm = ipm
        result = problem.solver(settings).solve(*problem.values())
        np.savez(f"{out}-{solver}.npz", **{key: result[key] for key in ("status", "x", "s", "z")})


def solve_in_child(setting, tmp_path, seconds=60):
    out = str(tmp_path / "result")
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_riccati_settings as t; "
            f"t.solve_with({setting!r}, {out!r})")
    try:
        subprocess.run([sys.executable, "-c", code], check=True, timeout=seconds)
    except subprocess.TimeoutExpired:
        pytest.fail(f"static regularisation {setting}: no return within {seconds} s")
    return {solver: dict(np.load(f"{out}-{solver}.npz")) for solver in SOLVERS}


@pytest.mark.parametrize("setting", ["default", "0", "off"])
def test_every_kkt_solver_gives_the_cudss_answer(setting, tmp_path):
    problem = chain_qp()
    results = solve_in_child(setting, tmp_path)
    for solver, result in results.items():
        assert result["status"].tolist() == [zc.Solved.value] * problem.batch, solver
        for k in range(problem.batch):
            check_optimality(problem, result, k)
        np.testing.assert_allclose(result["x"], results["CuDSS"]["x"], atol=1e-6)
