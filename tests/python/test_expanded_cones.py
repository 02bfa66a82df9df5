"""Second-order and generalized power cones of dimension 5 or more enter the
KKT system expanded (diagonal plus rank-one columns); at tight tolerances they
must solve as reliably as the smaller cones that enter it densely. Two
families, each with two cones of one shape as slack cones or as direct-x
cones: planted problems with complementary s and z chosen first, and linear
objectives over a box cut by two second-order cones, whose optima sit on both
cones' boundaries."""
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


class TwoCones:
    """Two cones of dimension d on the slacks from row `first`, or on x[:2d]."""
    first = 0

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
        start = (0 if self.direct else self.first) + cone * self.d
        return v[start:start + self.d]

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


class Planted(TwoCones):
    """minimize 1/2 x'Px + q'x s.t. Ax + s = b with two cones of dimension d
    on s (slack) or on x (direct, with equality rows for s)."""

    def __init__(self, family, direct, d, seed):
        rng = np.random.default_rng(seed)
        self.family, self.direct, self.d = family, direct, d
        d1, self.d2 = split(d)
        self.alphas = [rng.dirichlet(np.ones(d1)) for _ in range(2)]
        self.n = 2 * d + 2 if direct else d + 1
        self.m = self.n // 2 if direct else 2 * d
        self.zero = self.m if direct else 0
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


class Box(TwoCones):
    """minimize q'x s.t. |x_i| <= 10 and two second-order cones of dimension d
    (P = 0): on the slacks b - A x of 2d random rows (slack), or on the
    entries of x with two random equality rows (direct). b puts a random
    point strictly inside."""
    family = "soc"

    def __init__(self, direct, d, seed):
        rng = np.random.default_rng(1000 + seed)
        self.direct, self.d = direct, d
        self.n = 2 * d if direct else d
        box = np.vstack([np.eye(self.n), -np.eye(self.n)])
        rows = rng.standard_normal((2 if direct else 2 * d, self.n))
        self.zero = 2 if direct else 0
        self.first = 2 * self.n
        A = np.vstack([rows, box]) if direct else np.vstack([box, rows])
        self.m = A.shape[0]
        self.A = sp.csr_matrix(A)
        self.P = sp.csr_matrix((self.n, self.n))
        self.A_values = [self.A.data] * BATCH
        self.q, self.b = [], []
        for _ in range(BATCH):
            inside = [self.interior(rng, d) for _ in range(2)]
            bounds = 10.0 * np.ones(2 * self.n)
            if direct:
                x = np.concatenate(inside)
                x *= 5.0 / np.abs(x).max()
                self.b.append(np.r_[rows @ x, bounds])
            else:
                x = rng.uniform(-5.0, 5.0, self.n)
                self.b.append(np.r_[bounds, rows @ x + np.concatenate(inside)])
            self.q.append(rng.standard_normal(self.n))

    @staticmethod
    def interior(rng, d):
        v = rng.standard_normal(d)
        v[0] = np.linalg.norm(v[1:]) + rng.uniform(0.5, 2.0)
        return v

    def cones(self):
        cones = zc.Cones()
        cones.num_zero_cones = self.zero
        cones.num_nonneg_cones = 2 * self.n
        if self.direct:
            cones.dir_cones = [zc.SupportedXConeT(zc.SOC, list(range(c * self.d, (c + 1) * self.d)))
                               for c in range(2)]
        else:
            cones.soc_cone_dims = [self.d, self.d]
        return cones


def assert_optimal(problem, result):
    """Residuals, complementarity and cone membership of every problem of the
    batch, computed here from x, s, z and z_x."""
    assert result["status"].tolist() == [zc.Solved.value] * BATCH
    P, d = problem.P.toarray(), problem.d
    zero = problem.zero
    for k in range(BATCH):
        A = np.zeros((problem.m, problem.n))
        A[problem.A.nonzero()] = problem.A_values[k]
        x, s, z = result["x"][k], result["s"][k], result["z"][k]
        q, b = problem.q[k], problem.b[k]
        scale = 1 + max(np.abs(q).max(), np.abs(b).max())
        dual = P @ x + q + A.T @ z
        gap = s @ z
        if problem.direct:
            zx = result["z_x"][k]
            dual[:2 * d] -= zx
            gap += x[:2 * d] @ zx
            primal_pts, dual_pts = x, zx
        else:
            primal_pts, dual_pts = s, z
        assert np.abs(A @ x + s - b).max() <= 1e-8 * scale
        assert np.abs(dual).max() <= 1e-8 * scale
        assert abs(gap) <= 1e-8 * scale
        linear = np.ones(problem.m, bool)
        if not problem.direct:
            linear[problem.first:problem.first + 2 * d] = False
        assert np.abs(s[:zero]).max(initial=0.0) <= 1e-9 * scale
        assert np.all(s[linear][zero:] >= -1e-9) and np.all(z[linear][zero:] >= -1e-9)
        for c in range(2):
            assert problem.in_cone(c, problem.slack(c, primal_pts), False, 1e-9)
            assert problem.in_cone(c, problem.slack(c, dual_pts), True, 1e-9)


# (family, on x, dimension, seed). For dimensions 5 and more the seeds are
# batches of which some problem once ended AlmostSolved.
CASES = [("soc", False, 4, 1), ("soc", False, 5, 1), ("soc", False, 6, 0), ("soc", False, 8, 0),
         ("soc", True, 4, 1), ("soc", True, 5, 1), ("soc", True, 6, 1), ("soc", True, 8, 1),
         ("genpow", False, 4, 1), ("genpow", False, 5, 1), ("genpow", False, 6, 1),
         ("genpow", False, 8, 1), ("genpow", True, 4, 1), ("genpow", True, 5, 2),
         ("genpow", True, 6, 2), ("genpow", True, 8, 1)]


@pytest.mark.parametrize("family,direct,d,seed", CASES)
def test_planted_problems_solve_at_tight_tolerances(family, direct, d, seed):
    problem = Planted(family, direct, d, seed)
    assert_optimal(problem, problem.solve())


# (on x, dimension, seed): batches of which some problem ended AlmostSolved
# while the steps of the expanded cones came from their scaling products: the
# primal (dual) residual grew near the boundary while the gap still fell.
BOX_CASES = [(False, 10, 0), (False, 50, 0), (True, 10, 3), (True, 50, 0)]


@pytest.mark.parametrize("direct,d,seed", BOX_CASES)
def test_optima_on_both_cone_boundaries_solve_at_tight_tolerances(direct, d, seed):
    problem = Box(direct, d, seed)
    assert_optimal(problem, problem.solve())
