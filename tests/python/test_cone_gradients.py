"""Gradients through the exponential and power-type cones: a solution held at
the exponential cone's corner, and generalized power cones of two heads and
one tail entry, which are power cones under another name."""
import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import quiet_settings

SOLVED = (zc.SolverStatus.Solved.value, zc.SolverStatus.AlmostSolved.value)


def tight_settings():
    settings = quiet_settings()
    settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = settings.ipm.tol_feas = 1e-10
    return settings


class NearestPoint:
    """minimize 1/2 |x|^2 + q'x  s.t.  A x + s = b, s in the given cones: one
    problem per row of q."""

    def __init__(self, A, b, cones, q):
        self.q = np.atleast_2d(np.asarray(q, dtype=float))
        self.A = sp.csr_matrix(A)
        self.b = np.tile(b, (self.q.shape[0], 1))
        n = self.A.shape[1]
        P = sp.identity(n, format="csr")
        self.P_values = np.tile(P.data, (self.q.shape[0], 1))
        self.A_values = np.tile(self.A.data, (self.q.shape[0], 1))
        self.solver = zc.Solver(n, self.A.shape[0], batch_size=self.q.shape[0],
                                P_row_offsets=P.indptr.astype(np.int64),
                                P_col_indices=P.indices.astype(np.int64),
                                A_row_offsets=self.A.indptr.astype(np.int64),
                                A_col_indices=self.A.indices.astype(np.int64),
                                cones=cones, settings=tight_settings(), enable_grad=True)

    def solve(self, q=None):
        q = self.q if q is None else q
        result = self.solver.solve(self.P_values.copy(), self.A_values.copy(), q.copy(),
                                   self.b.copy())
        assert np.all(np.isin(result["status"], SOLVED))
        return result

    def dq(self, result, dx=None, dz=None):
        zeros = {key: np.zeros_like(result[key]) for key in ("x", "z", "s", "z_x")}
        dx = zeros["x"] if dx is None else dx
        dz = zeros["z"] if dz is None else dz
        return self.solver.backward(dx, dz, zeros["s"], zeros["z_x"])["dq"]


def test_solution_at_the_exponential_corner_does_not_move():
    # s = (x1, x2, 1) in the exponential cone; for these q the solution sits
    # at the corner s = (0, 0, 1) and stays there when q moves a little, so
    # x has no gradient and z1 = x1 + q1 moves with q1 alone.
    cones = zc.Cones()
    cones.num_exp_cones = 1
    A = [[-1.0, 0.0], [0.0, -1.0], [0.0, 0.0]]
    problem = NearestPoint(A, [0.0, 0.0, 1.0], cones, [[-0.02, 0.5], [-0.05, 0.8]])
    result = problem.solve()
    np.testing.assert_allclose(result["s"], [[0, 0, 1], [0, 0, 1]], atol=1e-5)

    dx_sum = problem.dq(result, dx=np.ones_like(result["x"]))
    dz1 = problem.dq(result, dz=np.eye(3)[[0, 0]])
    np.testing.assert_allclose(dx_sum, 0.0, atol=1e-5)
    np.testing.assert_allclose(dz1, [[1, 0], [1, 0]], atol=1e-5)

    # The same from re-solves (a wide step: x is only as exact as the solve).
    h = 1e-2
    for j in range(2):
        step = np.zeros_like(problem.q)
        step[:, j] = h
        up, down = problem.solve(problem.q + step), problem.solve(problem.q - step)
        central_x = (up["x"].sum(axis=1) - down["x"].sum(axis=1)) / (2 * h)
        central_z1 = (up["z"][:, 0] - down["z"][:, 0]) / (2 * h)
        np.testing.assert_allclose(dx_sum[:, j], central_x, atol=1e-3)
        np.testing.assert_allclose(dz1[:, j], central_z1, atol=1e-3)


def power_type_cones(kind, alpha, direct):
    cones = zc.Cones()
    if direct:
        cones.num_nonneg_cones = 1
        if kind == "power":
            cones.dir_cones = [zc.SupportedXConeT(zc.Power, [0, 1, 2], power_alpha=alpha)]
        else:
            cones.dir_cones = [zc.SupportedXConeT(zc.GenPower, [0, 1, 2],
                                                  gen_power_alphas=[alpha, 1 - alpha],
                                                  gen_power_dim2=1)]
    elif kind == "power":
        cones.num_power_cones = 1
        cones.power_alphas = [alpha]
    else:
        cones.num_gen_power_cones = 1
        cones.gen_power_alphas = [alpha, 1 - alpha]
        cones.gen_power_dim1s = [2]
        cones.gen_power_dim2s = [1]
    return cones


def power_type_problem(kind, alpha, direct, q):
    if direct:  # x itself in the cone, beside one slack row 0 <= 1
        return NearestPoint(np.zeros((1, 3)), [1.0], power_type_cones(kind, alpha, True), q)
    return NearestPoint(-np.eye(3), np.zeros(3), power_type_cones(kind, alpha, False), q)


@pytest.mark.parametrize("direct", [False, True], ids=["slack", "direct-x"])
@pytest.mark.parametrize("q, alpha", [((1.6952, -2.0905, 0.8569), 0.1281),
                                      ((-1.5403, 0.2064, 0.5), 0.8143),
                                      ((0.3, -0.8, 1.2), 0.5)])
def test_generalized_power_cone_of_two_heads_is_the_power_cone(q, alpha, direct):
    results, gradients = [], []
    for kind in ("power", "genpow"):
        problem = power_type_problem(kind, alpha, direct, [q])
        result = problem.solve()
        dx = np.zeros_like(result["x"])
        dx[0, 0] = 1.0
        results.append(result)
        gradients.append(problem.dq(result, dx=dx))
    np.testing.assert_allclose(results[1]["x"], results[0]["x"], atol=1e-5)
    np.testing.assert_allclose(gradients[1], gradients[0], atol=1e-5)
