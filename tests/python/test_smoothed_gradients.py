"""Smoothed gradients against the exact ones as the smoothing mu falls, on
planted problems whose cone pairs are complementary on the boundary (s and z
both on it for the second-order and PSD cones): the smoothed derivative must
converge to the exact one at the solution, whatever kind the cones are."""
import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import address, quiet_settings

BATCH = 2
MUS = (1e-2, 1e-4, 1e-6, 1e-9)


def svec(M):
    k = M.shape[0]
    return np.array([M[i, j] * (1.0 if i == j else np.sqrt(2.0))
                     for j in range(k) for i in range(j + 1)])


def nonneg_pairs(rng, count):
    """Alternately s = 0 < z and z = 0 < s."""
    v = rng.uniform(0.5, 2.0, count)
    active = np.arange(count) % 2 == 0
    return np.where(active, 0.0, v), np.where(active, v, 0.0)


def soc_pair(rng, d):
    e = rng.standard_normal(d - 1)
    e /= np.linalg.norm(e)
    a, c = rng.uniform(0.5, 2.0, 2)
    return a * np.r_[1.0, e], c * np.r_[1.0, -e]


def psd_pair(rng, k):
    """Rank one against rank k - 1 in one eigenbasis."""
    Q, _ = np.linalg.qr(rng.standard_normal((k, k)))
    a = rng.uniform(0.5, 2.0, k)
    return svec(a[0] * np.outer(Q[:, 0], Q[:, 0])), svec(Q[:, 1:] @ np.diag(a[1:]) @ Q[:, 1:].T)


PAIRS = {"nonneg": nonneg_pairs, "soc": soc_pair, "psd": psd_pair}


class Planted:
    """minimize 1/2 x'Px + q'x  s.t.  Ax + s = b, s in the slack cones and the
    first entries of x in the direct-x cones, from a chosen x, s, z, z_x."""

    def __init__(self, slack, direct=(), seed=0):
        rng = np.random.default_rng(seed)
        self.slack, self.direct = slack, direct
        self.m = sum(size * (size + 1) // 2 if kind == "psd" else size for kind, size in slack)
        width = sum(size for _, size in direct)
        self.n = self.m + width + 1
        B = rng.standard_normal((self.n, self.n))
        self.P = sp.csr_matrix(B @ B.T / self.n + 0.1 * np.eye(self.n))
        self.A = sp.csr_matrix(rng.standard_normal((self.m, self.n)))
        self.A_values, self.q, self.b, self.solution = [], [], [], []
        for _ in range(BATCH):
            A = self.A.toarray() * (1 + 0.1 * rng.standard_normal(self.A.shape))
            s, z = (np.concatenate(parts) for parts in
                    zip(*(PAIRS[kind](rng, size) for kind, size in slack)))
            x, z_x = rng.standard_normal(self.n), np.zeros(self.n)
            start = 0
            for kind, size in direct:
                x[start:start + size], z_x[start:start + size] = PAIRS[kind](rng, size)
                start += size
            self.A_values.append(A[self.A.nonzero()])
            self.q.append(-self.P @ x - A.T @ z + z_x)
            self.b.append(A @ x + s)
            self.solution.append((x, s, z))

    def cones(self):
        cones = zc.Cones()
        cones.num_nonneg_cones = sum(size for kind, size in self.slack if kind == "nonneg")
        cones.soc_cone_dims = [size for kind, size in self.slack if kind == "soc"]
        cones.psd_cone_dims = [size for kind, size in self.slack if kind == "psd"]
        entries, start = [], 0
        for kind, size in self.direct:
            entries.append(zc.SupportedXConeT(zc.Nonneg if kind == "nonneg" else zc.SOC,
                                              list(range(start, start + size))))
            start += size
        cones.dir_cones = entries
        return cones

    def solver(self, method, mu=1e-4):
        settings = quiet_settings()
        settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = settings.ipm.tol_feas = 1e-10
        settings.ipm.diff_method = method
        settings.ipm.diff_smoothing_mu = mu
        return zc.Solver(self.n, self.m, batch_size=BATCH,
                         P_row_offsets=self.P.indptr.astype(np.int64),
                         P_col_indices=self.P.indices.astype(np.int64),
                         A_row_offsets=self.A.indptr.astype(np.int64),
                         A_col_indices=self.A.indices.astype(np.int64),
                         cones=self.cones(), settings=settings, enable_grad=True)

    def values(self):
        return (np.tile(self.P.data, (BATCH, 1)), np.array(self.A_values), np.array(self.q),
                np.array(self.b))


CASES = {
    "nonnegative": ([("nonneg", 6)], ()),
    "second-order, dense": ([("soc", 3), ("soc", 4)], ()),
    "second-order, large": ([("soc", 6)], ()),
    "PSD": ([("psd", 3)], ()),
    # Direct-x cones beside the slack ones: their degree is not the slack's.
    "second-order, direct-x nonnegative": ([("soc", 3)], [("nonneg", 3)]),
    "nonnegative, direct-x second-order": ([("nonneg", 2)], [("soc", 3)]),
}


@pytest.mark.parametrize("name", CASES)
def test_smoothed_gradients_converge_to_the_exact_ones(name):
    problem = Planted(*CASES[name])
    exact = problem.solver(zc.DiffMethod.Exact)
    result = exact.solve(*problem.values())
    assert np.all(result["status"] == zc.SolverStatus.Solved.value)
    rng = np.random.default_rng(5)
    up = [rng.standard_normal(result[key].shape) for key in ("x", "z", "s", "z_x")]
    if not problem.direct:
        up[3] = None
    # The exact derivative at the planted point itself: a solve leaves its
    # boundary pairs about sqrt(gap) away from it.
    x, s, z = (np.ascontiguousarray([point[i] for point in problem.solution]) for i in range(3))
    exact.set_solution_from_device_pointers(address(x), address(z), address(s))
    reference = exact.backward(*up)
    scale = np.max([np.abs(g).max(axis=1) for g in reference.values()], axis=0)

    errors = []
    for mu in MUS:
        smooth = problem.solver(zc.DiffMethod.Smoothed, mu)
        smooth.solve(*problem.values())
        smooth.refine_smoothing_iterate()
        got = smooth.backward(*up)
        errors.append(np.max([np.abs(got[k] - reference[k]).max(axis=1) for k in reference],
                             axis=0) / scale)
    errors = np.array(errors)
    assert np.all(errors[1:] < errors[:-1]), errors
    assert np.all(errors[-1] < 1e-5), errors
