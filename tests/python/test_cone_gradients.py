"""Gradients through the exponential and power-type cones: a solution held at
the exponential cone's corner, and generalized power cones of two heads and
one tail entry, which are power cones under another name."""
import numpy as np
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
