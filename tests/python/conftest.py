"""Small problems shared by the Solver tests, and the optimality checks that
judge a returned solution independently of the solver."""
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

import _zerbal_cuda as zc


class Problem:
    """minimize 1/2 x'Px + q'x  s.t.  Ax + s = b, s in (zero rows, nonneg rows)."""

    def __init__(self, P, A, q, b, zero, nonneg):
        self.P = sp.csr_matrix(P)
        self.A = sp.csr_matrix(A)
        self.q = np.atleast_2d(np.asarray(q, dtype=float))
        self.b = np.atleast_2d(np.asarray(b, dtype=float))
        self.zero, self.nonneg = zero, nonneg
        self.n, self.m = self.A.shape[1], self.A.shape[0]
        self.batch = self.q.shape[0]

    def cones(self):
        cones = zc.Cones()
        cones.num_zero_cones = self.zero
        cones.num_nonneg_cones = self.nonneg
        return cones

    def solver(self, settings=None, **kwargs):
        if settings is None:
            settings = quiet_settings()
        return zc.Solver(self.n, self.m, batch_size=self.batch,
                         P_row_offsets=self.P.indptr.astype(np.int64),
                         P_col_indices=self.P.indices.astype(np.int64),
                         A_row_offsets=self.A.indptr.astype(np.int64),
                         A_col_indices=self.A.indices.astype(np.int64),
                         cones=self.cones(), settings=settings, **kwargs)

    def values(self):
        """P_values, A_values, q, b as the solver takes them (same matrices in every row)."""
        return (np.tile(self.P.data, (self.batch, 1)), np.tile(self.A.data, (self.batch, 1)),
                self.q.copy(), self.b.copy())


class DenseBatch:
    """minimize 1/2 x'Px + q'x s.t. Ax + s = b with dense P and A per problem
    (shapes (batch, n, n) and (batch, m, n)), stored on the union of the
    batch's patterns."""

    def __init__(self, P, A, q, b, cones):
        self.P, self.A, self.q, self.b = (np.asarray(v, dtype=float) for v in (P, A, q, b))
        self.cones = cones
        self.size, self.m, self.n = self.A.shape
        self.P_pattern = sp.csr_matrix(np.any(self.P != 0, axis=0))
        self.A_pattern = sp.csr_matrix(np.any(self.A != 0, axis=0))

    def solver(self):
        return zc.Solver(self.n, self.m, batch_size=self.size,
                         P_row_offsets=self.P_pattern.indptr.astype(np.int64),
                         P_col_indices=self.P_pattern.indices.astype(np.int64),
                         A_row_offsets=self.A_pattern.indptr.astype(np.int64),
                         A_col_indices=self.A_pattern.indices.astype(np.int64),
                         cones=self.cones, settings=quiet_settings())

    def values(self):
        """P_values, A_values, q, b as the solver takes them."""
        def gather(M, pattern):
            rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.indptr))
            return np.ascontiguousarray(M[:, rows, pattern.indices])
        return gather(self.P, self.P_pattern), gather(self.A, self.A_pattern), self.q, self.b

    def solve(self):
        return self.solver().solve(*self.values())


def every_slack_cone_qp_data():
    """P > 0 over zero, nonnegative, second-order (4, 2, 5), PSD (3, 2), two
    exponential and two power (0.3, 0.7) cones, planted, three problems:
    dense P, A, q, b, the cones and the planted optima."""
    data = np.load(Path(__file__).parent / "data" / "every_slack_cone_qp.npz")
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = 2, 4
    cones.soc_cone_dims, cones.psd_cone_dims = [4, 2, 5], [3, 2]
    cones.num_exp_cones, cones.num_power_cones, cones.power_alphas = 2, 2, [0.3, 0.7]
    return data["P"], data["A"], data["q"], data["b"], cones, data["optimum"]


def address(array):
    """The address of a host array's data, standing in for a device address."""
    return array.ctypes.data


def quiet_settings():
    settings = zc.Settings()
    settings.verbose = False
    return settings


def fixture_lp(batch=1):
    """Three weights on the simplex, the first at most 0.7; costs per problem."""
    A = np.array([[1.0, 1.0, 1.0],      # zero row: sum x = 1
                  [-1.0, 0.0, 0.0],     # nonneg rows: x >= 0
                  [0.0, -1.0, 0.0],
                  [0.0, 0.0, -1.0],
                  [2.0, 0.0, 0.0]])     # 2 x0 <= 1.4
    b = np.array([1.0, 0.0, 0.0, 0.0, 1.4])
    costs = np.array([[1.0, 2.0, 3.0], [3.0, 1.0, 2.0], [2.0, 3.0, 1.5]])[:batch]
    return Problem(sp.csr_matrix((3, 3)), A, costs, np.tile(b, (batch, 1)), zero=1, nonneg=4)


def lp_optimum(problem, k=0):
    """Objective value of problem k by an independent LP solver."""
    A = problem.A.toarray()
    z = problem.zero
    result = linprog(problem.q[k], A_ub=A[z:], b_ub=problem.b[k, z:], A_eq=A[:z],
                     b_eq=problem.b[k, :z], bounds=[(None, None)] * problem.n, method="highs")
    assert result.status == 0
    return result.fun


def check_optimality(problem, result, k, tol=1e-6, zx_positions=None):
    """Primal and dual feasibility, cone membership and a zero gap for problem k
    of a result dictionary, all computed here from x, s and z."""
    P, A = problem.P.toarray(), problem.A.toarray()
    q, b = problem.q[k], problem.b[k]
    x, s, z = result["x"][k], result["s"][k], result["z"][k]
    dual = P @ x + q + A.T @ z
    if zx_positions is not None:
        zx = result["z_x"][k]
        assert np.all(zx >= -tol)
        assert np.all(x[zx_positions] >= -tol)
        dual[zx_positions] -= zx
    scale = 1 + max(np.abs(q).max(), np.abs(b).max())
    assert np.abs(A @ x + s - b).max() <= tol * scale
    assert np.abs(dual).max() <= tol * scale
    zero = problem.zero
    assert np.abs(s[:zero]).max(initial=0) <= tol * scale
    assert np.all(s[zero:] >= -tol) and np.all(z[zero:] >= -tol)
    primal = 0.5 * x @ P @ x + q @ x
    dual_value = -0.5 * x @ P @ x - b @ z
    assert abs(primal - dual_value) <= tol * scale * (1 + abs(primal))
    return primal


@pytest.fixture
def lp():
    return fixture_lp
