"""Second-order and generalized power cones of dimension 5 or more enter the
KKT system expanded (diagonal plus rank-one columns); at tight tolerances they
must solve as reliably as the smaller cones that enter it densely. Planted
problems: two cones of one shape, as slack cones or as direct-x cones, with
complementary s and z chosen first."""
import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc

TOL = 1e-10
BATCH = 3


def split(d):
    return d // 2, d - d // 2


def unit(rng, k):
    e = rng.standard_normal(k)
    return e / np.linalg.norm(e)


def soc_pair(rng, d, kind):
    """A primal point and its dual: both on the boundary, or one inside and
    the other zero."""
    e = unit(rng, d - 1)
    a, c = rng.uniform(0.5, 2.0, 2)
    if kind == 0:
        return a * np.r_[1.0, e], c * np.r_[1.0, -e]
    inner = a * np.r_[1.0 + rng.uniform(0.1, 1.0), rng.uniform(0.0, 1.0) * e]
    return (np.zeros(d), inner) if kind == 1 else (inner, np.zeros(d))


def genpow_pair(rng, alphas, d2, kind):
    u = rng.uniform(0.5, 2.0, alphas.size)
    e = unit(rng, d2)
    r = np.prod(u ** alphas)
    if kind == 0:
        c = rng.uniform(0.5, 2.0)
        return np.r_[u, r * e], c * np.r_[alphas * r / u, -e]
    zu = alphas * rng.uniform(0.5, 2.0, alphas.size)
    inner_s = np.r_[u, 0.5 * r * e]
    inner_z = np.r_[zu, 0.5 * np.prod((zu / alphas) ** alphas) * e]
    zero = np.zeros(alphas.size + d2)
    return (zero, inner_z) if kind == 1 else (inner_s, zero)


class Planted:
    """minimize 1/2 x'Px + q'x s.t. Ax + s = b with two cones of dimension d
    on s (slack) or on x (direct, with equality rows for s)."""

    def __init__(self, family, direct, d, seed):
        rng = np.random.default_rng(seed)
        self.family, self.direct, self.d = family, direct, d
        d1, self.d2 = split(d)
        self.alphas = [rng.dirichlet(np.ones(d1)) for _ in range(2)]
        self.n = 2 * d + 2 if direct else d + 1
        self.m = self.n // 2 if direct else 2 * d
        B = rng.standard_normal((self.n, self.n // 2))
        self.P = sp.csr_matrix(0.1 * B @ B.T)
        self.A = sp.csr_matrix(rng.standard_normal((self.m, self.n)))
        self.A_values, self.q, self.b = [], [], []
        for _ in range(BATCH):
            A = self.A.toarray() * (1 + 0.1 * rng.standard_normal((self.m, self.n)))
            pairs = [soc_pair(rng, d, rng.integers(3)) if family == "soc"
                     else genpow_pair(rng, self.alphas[c], self.d2, rng.integers(3))
                     for c in range(2)]
            primal = np.concatenate([p[0] for p in pairs])
            dual = np.concatenate([p[1] for p in pairs])
            if direct:
                x = np.r_[primal, rng.standard_normal(2)]
                z = rng.standard_normal(self.m)
                s = np.zeros(self.m)
                q = -self.P @ x - A.T @ z + np.r_[dual, 0.0, 0.0]
            else:
                x, s, z = rng.standard_normal(self.n), primal, dual
                q = -self.P @ x - A.T @ z
            self.A_values.append(A[self.A.nonzero()])
            self.q.append(q)
            self.b.append(A @ x + s)

    def cones(self):
        cones = zc.Cones()
        if self.direct:
            cones.num_zero_cones = self.m
            entries = []
            for c in range(2):
                idx = list(range(c * self.d, (c + 1) * self.d))
                if self.family == "soc":
                    entries.append(zc.SupportedXConeT(zc.SOC, idx))
                else:
                    cone = zc.SupportedXConeT(zc.GenPower, idx)
                    cone.gen_power_alphas = list(self.alphas[c])
                    cone.gen_power_dim2 = self.d2
                    entries.append(cone)
            cones.dir_cones = entries
        elif self.family == "soc":
            cones.soc_cone_dims = [self.d, self.d]
        else:
            cones.num_gen_power_cones = 2
            cones.gen_power_dim1s = [self.alphas[0].size] * 2
            cones.gen_power_dim2s = [self.d2] * 2
            cones.gen_power_alphas = list(np.concatenate(self.alphas))
        return cones

    def solve(self):
        settings = zc.Settings()
        settings.verbose = False
        settings.ipm.tol_feas = settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = TOL
        solver = zc.Solver(self.n, self.m, batch_size=BATCH,
                           P_row_offsets=self.P.indptr.astype(np.int64),
                           P_col_indices=self.P.indices.astype(np.int64),
                           A_row_offsets=self.A.indptr.astype(np.int64),
                           A_col_indices=self.A.indices.astype(np.int64),
                           cones=self.cones(), settings=settings)
        return solver.solve(np.tile(self.P.data, (BATCH, 1)), np.array(self.A_values),
                            np.array(self.q), np.array(self.b))

    def slack(self, cone, v):
        """Cone c's entries of the slack or of x."""
        return v[cone * self.d:(cone + 1) * self.d]

    def in_cone(self, cone, v, dual, tol):
        if self.family == "soc":
            return v[0] - np.linalg.norm(v[1:]) >= -tol
        a = self.alphas[cone]
        u, w = v[:a.size], v[a.size:]
        if np.any(u < -tol):
            return False
        u = np.maximum(u, 0.0)
        head = np.prod((u / a) ** a) if dual else np.prod(u ** a)
        return head - np.linalg.norm(w) >= -tol


# (family, on x, dimension, seed). For dimensions 5 and more the seeds are
# batches of which some problem ended AlmostSolved while the expansion was
# solved more precisely than the scaling it came from.
CASES = [("soc", False, 4, 1), ("soc", False, 5, 1), ("soc", False, 6, 0), ("soc", False, 8, 0),
         ("soc", True, 4, 1), ("soc", True, 5, 1), ("soc", True, 6, 1), ("soc", True, 8, 1),
         ("genpow", False, 4, 1), ("genpow", False, 5, 1), ("genpow", False, 6, 1),
         ("genpow", False, 8, 1), ("genpow", True, 4, 1), ("genpow", True, 5, 2),
         ("genpow", True, 6, 2), ("genpow", True, 8, 1)]


@pytest.mark.parametrize("family,direct,d,seed", CASES)
def test_planted_problems_solve_at_tight_tolerances(family, direct, d, seed):
    problem = Planted(family, direct, d, seed)
    result = problem.solve()
    assert result["status"].tolist() == [zc.Solved.value] * BATCH
    P = problem.P.toarray()
    for k in range(BATCH):
        A = np.zeros((problem.m, problem.n))
        A[problem.A.nonzero()] = problem.A_values[k]
        x, s, z = result["x"][k], result["s"][k], result["z"][k]
        q, b = problem.q[k], problem.b[k]
        scale = 1 + max(np.abs(q).max(), np.abs(b).max())
        dual = P @ x + q + A.T @ z
        if direct:
            zx = result["z_x"][k]
            dual[:2 * d] -= zx
            primal_pts, dual_pts = x, zx
        else:
            primal_pts, dual_pts = s, z
        assert np.abs(A @ x + s - b).max() <= 1e-8 * scale
        assert np.abs(dual).max() <= 1e-8 * scale
        gap = abs(primal_pts[:2 * d] @ dual_pts[:2 * d])
        assert gap <= 1e-8 * scale
        for c in range(2):
            assert problem.in_cone(c, problem.slack(c, primal_pts), False, 1e-9)
            assert problem.in_cone(c, problem.slack(c, dual_pts), True, 1e-9)
