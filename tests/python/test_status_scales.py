"""Statuses a user can trust whatever the units of the data: b, q, the rows of
A with b, or P multiplied by large and small factors, and whatever entries
of the data take no part in the verdict. Every verdict is checked on the
returned point: a solution by the residual and gap tests of its status,
recomputed here in the user's frame with each equation against its own
terms (and an LP's objective against an independent LP solver); a
certificate of infeasibility by a measure free of the units of b and q,
|A'z|inf <= eps |A|inf |z|inf with b'z < 0 and z in the dual cone (and its
analogue for x)."""
import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

import _zerbal_cuda as zc
from conftest import quiet_settings

SOLVED, PRIMAL_INF, DUAL_INF, ALMOST = (zc.Solved.value, zc.PrimalInfeasible.value,
                                        zc.DualInfeasible.value, zc.AlmostSolved.value)
ALMOST_PRIMAL_INF, ALMOST_DUAL_INF = zc.AlmostPrimalInfeasible.value, zc.AlmostDualInfeasible.value


class Family:
    """A batch of problems minimize 1/2 x'Px + q'x s.t. Ax + s = b, s in
    (zero rows, nonnegative rows, one second-order cone of dimension soc),
    dense matrices on one pattern."""

    def __init__(self, problems, zero=0, soc=0):
        self.P, self.A, self.q, self.b = (np.array(v) for v in zip(*problems))
        self.batch, self.m, self.n = self.A.shape
        self.zero, self.soc = zero, soc
        self.nonneg = self.m - zero - soc

    def scaled(self, kind, factor):
        out = Family(zip(self.P, self.A, self.q, self.b), self.zero, self.soc)
        if kind == "b":
            out.b = out.b * factor
        elif kind == "q":
            out.q = out.q * factor
        elif kind == "P":
            out.P = out.P * factor
        elif kind == "rows":  # every other row, the cone's rows all together
            rows = np.ones(self.m)
            rows[:self.m - self.soc:2] = factor
            rows[self.m - self.soc:] = factor
            out.A = out.A * rows[:, None]
            out.b = out.b * rows
        return out

    def solve(self, settings=None):
        P_pattern = sp.csr_matrix(np.any(self.P != 0, axis=0) | np.any(self.P != 0, axis=0).T)
        A_pattern = sp.csr_matrix(np.any(self.A != 0, axis=0))
        P_rows = np.repeat(np.arange(self.n), np.diff(P_pattern.indptr))
        A_rows = np.repeat(np.arange(self.m), np.diff(A_pattern.indptr))
        cones = zc.Cones()
        cones.num_zero_cones, cones.num_nonneg_cones = self.zero, self.nonneg
        if self.soc:
            cones.soc_cone_dims = [self.soc]
        solver = zc.Solver(self.n, self.m, batch_size=self.batch,
                           P_row_offsets=P_pattern.indptr.astype(np.int64),
                           P_col_indices=P_pattern.indices.astype(np.int64),
                           A_row_offsets=A_pattern.indptr.astype(np.int64),
                           A_col_indices=A_pattern.indices.astype(np.int64),
                           cones=cones, settings=settings or quiet_settings())
        return solver.solve(np.ascontiguousarray(self.P[:, P_rows, P_pattern.indices]),
                            np.ascontiguousarray(self.A[:, A_rows, A_pattern.indices]),
                            self.q.copy(), self.b.copy())

    def outside_cone(self, v, dual):
        """How far v lies outside the cone (dual: its dual cone), relative to |v|."""
        zero, soc = v[:self.zero], v[self.m - self.soc:]
        worst = -v[self.zero:self.m - self.soc].min(initial=0)
        if not dual:
            worst = max(worst, np.abs(zero).max(initial=0))
        if self.soc:
            worst = max(worst, np.linalg.norm(soc[1:]) - soc[0])
        return worst / max(np.abs(v).max(), 1e-300)


def status_test_misses(family, k, x, s, z, full):
    """The solver's residual and gap metrics of the point in the user's frame,
    each equation against its own terms, in units of the tolerances of Solved
    (full) or AlmostSolved: <= 1 passes."""
    P, A, q, b = family.P[k], family.A[k], family.q[k], family.b[k]
    norm = np.linalg.norm
    Ax, Px, Atz = A @ x, P @ x, A.T @ z
    res_primal = norm(Ax + s - b) / max(1.0, np.abs(b).max() + norm(Ax) + norm(s))
    res_dual = norm(Px + q + Atz) / max(1.0, np.abs(q).max() + norm(Px) + norm(Atz))
    primal, dual = 0.5 * x @ P @ x + q @ x, -0.5 * x @ P @ x - b @ z
    gap_abs = abs(primal - dual)
    gap_rel = gap_abs / max(1.0, min(abs(primal), abs(dual)))
    feas, gap = (1e-8, 1e-8) if full else (1e-4, 5e-5)
    return max(res_primal / feas, res_dual / feas, min(gap_abs, gap_rel) / gap)


def primal_certificate_measure(family, k, z):
    A, b = family.A[k], family.b[k]
    assert b @ z < 0 and family.outside_cone(z, dual=True) <= 1e-9
    return np.abs(A.T @ z).max() / (np.abs(A).sum(axis=1).max() * np.abs(z).max())


def dual_certificate_measure(family, k, x, s):
    P, A, q = family.P[k], family.A[k], family.q[k]
    assert q @ x < 0 and family.outside_cone(s, dual=False) <= 1e-9
    measure = np.abs(A @ x + s).max() / (np.abs(A).sum(axis=1).max() * np.abs(x).max())
    if np.any(P):
        measure = max(measure, np.abs(P @ x).max() / (np.abs(P).sum(axis=1).max() * np.abs(x).max()))
    return measure


def lp_optimum(family, k):
    A, z = family.A[k], family.zero
    socfree = family.m - family.soc
    result = linprog(family.q[k], A_ub=A[z:socfree], b_ub=family.b[k, z:socfree], A_eq=A[:z],
                     b_eq=family.b[k, :z], bounds=[(None, None)] * family.n, method="highs")
    assert result.status == 0
    return result.fun


def check_verdicts(family, result, expected):
    """Each problem's status is one of those expected, and its returned point
    is what that status says it is."""
    for k in range(family.batch):
        status = int(result["status"][k])
        x, s, z = result["x"][k], result["s"][k], result["z"][k]
        assert status in expected, f"problem {k}: status {status}"
        if status in (SOLVED, ALMOST):
            assert status_test_misses(family, k, x, s, z, full=status == SOLVED) <= 10.0, k
            if family.soc == 0 and not np.any(family.P[k]):
                optimum = lp_optimum(family, k)
                assert np.ravel(result["obj_val"])[k] == pytest.approx(optimum, rel=1e-6, abs=1e-8)
        elif status in (PRIMAL_INF, ALMOST_PRIMAL_INF):
            eps = 1e-7 if status == PRIMAL_INF else 1e-3
            assert primal_certificate_measure(family, k, z) <= eps, k
        elif status in (DUAL_INF, ALMOST_DUAL_INF):
            eps = 1e-7 if status == DUAL_INF else 1e-3
            assert dual_certificate_measure(family, k, x, s) <= eps, k


# ---- families with known truth ---------------------------------------------------


def chain_qp(rng, stages=25):
    """States and inputs of a scalar chain, 50 variables: block-tridiagonal,
    solved by the Riccati solver; inputs bounded, always feasible."""
    n, zero = 2 * stages, stages
    P = np.diag(2.0 + rng.uniform(size=n))
    off = -0.5 * rng.uniform(0.2, 1.0, size=n - 1)
    P += np.diag(off, 1) + np.diag(off, -1)
    A = np.zeros((zero + n, n))
    b = np.zeros(zero + n)
    A[0, 0], b[0] = 1.0, rng.uniform(-1, 1)
    for k in range(stages - 1):
        A[1 + k, [2 * k + 2, 2 * k, 2 * k + 1]] = 1.0, -rng.uniform(0.8, 1.0), -rng.uniform(0.3, 0.7)
    for k in range(stages):
        A[zero + 2 * k, 2 * k + 1], A[zero + 2 * k + 1, 2 * k + 1] = 1.0, -1.0
    b[zero:] = 1.0
    return P, A, 2.0 * rng.normal(size=n), b


def standard_lp(rng, n=10, rows=4):
    """min q'x, Ax = b, x >= 0 with a strictly feasible x and q = A'y + r, r > 0."""
    A = rng.normal(size=(rows, n))
    q = A.T @ rng.normal(size=rows) + rng.uniform(0.1, 1.0, size=n)
    return (np.zeros((n, n)), np.vstack([A, -np.eye(n)]), q,
            np.r_[A @ rng.uniform(0.5, 1.5, size=n), np.zeros(n)])


def random_qp(rng, n=8, m=12):
    M, A = rng.normal(size=(n, n)), rng.normal(size=(m, n))
    b = A @ rng.normal(size=n) + rng.uniform(0.1, 1.0, size=m)
    return M.T @ M / n + 0.1 * np.eye(n), A, rng.normal(size=n), b


def bounded_lp(rng, n=6, m=5):
    A = np.vstack([rng.normal(size=(m, n)), np.eye(n), -np.eye(n)])
    b = np.concatenate([A[:m] @ rng.uniform(-0.5, 0.5, size=n) + rng.uniform(0.1, 1, size=m),
                        np.ones(2 * n)])
    return np.zeros((n, n)), A, rng.normal(size=n), b


def soc_interior(rng, dim):
    u = rng.normal(size=dim - 1)
    return np.concatenate([[np.linalg.norm(u) + 0.5 + rng.uniform()], u])


def planted_infeasible(rng, n, m, soc=0, quadratic=False):
    """z* in the dual cone with A'z* = 0 and b'z* = -1. With a linear cost,
    q = -A'y for a y inside the dual cone: the dual is strictly feasible, so
    no ray exists and only the primal certificate is true."""
    z = rng.uniform(0.5, 1.5, size=m)
    z[rng.choice(m - soc, (m - soc) // 3, replace=False)] = 0.0
    if soc:
        z[m - soc:] = soc_interior(rng, soc)
    A = rng.normal(size=(m, n))
    A -= np.outer(z, z @ A) / (z @ z)
    b = rng.normal(size=m)
    b -= z * (b @ z + 1.0) / (z @ z)
    if quadratic:
        M = rng.normal(size=(n, n))
        return M.T @ M / n + 0.1 * np.eye(n), A, rng.normal(size=n), b
    y = rng.uniform(0.5, 1.5, size=m)
    if soc:
        y[m - soc:] = soc_interior(rng, soc)
    return np.zeros((n, n)), A, -A.T @ y, b


def planted_unbounded(rng, n, m, quadratic=False):
    """A ray d: A d <= 0, P d = 0, q'd = -1, with a strictly feasible point."""
    d = rng.normal(size=n)
    d /= np.linalg.norm(d)
    A = rng.normal(size=(m, n))
    slope = -rng.uniform(0.1, 1.0, size=m)
    slope[rng.choice(m, m // 3, replace=False)] = 0.0
    A -= np.outer(A @ d - slope, d)
    b = A @ rng.normal(size=n) + rng.uniform(0.1, 1.0, size=m)
    q = rng.normal(size=n)
    q -= d * (q @ d + 1.0)
    P = np.zeros((n, n))
    if quadratic:
        M = rng.normal(size=(n, n)) @ (np.eye(n) - np.outer(d, d))
        P = M.T @ M / n
    return P, A, q, b


# A draw whose LPs at q x 1e8 end InsufficientProgress when a linear cost is
# left unscaled.
SEEDS = {"unbounded LP": 1}


def family(name, batch=4):
    rng = np.random.default_rng(SEEDS.get(name, sum(map(ord, name))))
    make = {
        "chain QP": lambda: Family([chain_qp(rng) for _ in range(batch)], zero=25),
        "random QP": lambda: Family([random_qp(rng) for _ in range(batch)]),
        "bounded LP": lambda: Family([bounded_lp(rng) for _ in range(batch)]),
        "standard-form LP": lambda: Family([standard_lp(rng) for _ in range(batch)], zero=4),
        "infeasible LP": lambda: Family([planted_infeasible(rng, 6, 12) for _ in range(batch)]),
        "infeasible QP": lambda: Family(
            [planted_infeasible(rng, 6, 12, quadratic=True) for _ in range(batch)]),
        "infeasible SOCP": lambda: Family(
            [planted_infeasible(rng, 5, 9, soc=5) for _ in range(batch)], soc=5),
        "infeasible SOCP, one cone of 50": lambda: Family(
            [planted_infeasible(rng, 30, 50, soc=50) for _ in range(batch)], soc=50),
        "unbounded LP": lambda: Family([planted_unbounded(rng, 6, 8) for _ in range(batch)]),
        "unbounded QP": lambda: Family(
            [planted_unbounded(rng, 6, 8, quadratic=True) for _ in range(batch)]),
    }
    return make[name]()


SOLVED_OR_NO_VERDICT = {SOLVED, zc.InsufficientProgress.value, zc.MaxIterations.value}

# (family, what is scaled, factor, statuses allowed)
CASES = [
    # Feasible problems whose iterates passed for certificates with b or q in
    # large units.
    ("chain QP", "b", 1e8, {SOLVED}),
    ("random QP", "b", 1e8, {SOLVED}),
    ("random QP", "q", 1e8, {SOLVED}),
    ("bounded LP", "q", 1e8, {SOLVED}),
    ("random QP", "rows", 1e8, {SOLVED}),
    # Certificates that were too weak to certify anything, or stale points
    # saved long before the verdict.
    ("infeasible LP", "b", 1e-6, {PRIMAL_INF}),
    ("infeasible LP", "b", 1e8, {PRIMAL_INF}),
    ("infeasible QP", "b", 1e6, {PRIMAL_INF}),
    ("infeasible SOCP", "q", 1e8, {PRIMAL_INF}),
    ("infeasible LP", "rows", 1e-6, {PRIMAL_INF}),
    ("unbounded LP", "q", 1e-6, {DUAL_INF}),
    ("unbounded LP", "q", 1e8, {DUAL_INF}),
    ("unbounded QP", "q", 1e6, {DUAL_INF}),
    # Unbounded QPs whose tau and kappa both vanish on the way along the ray:
    # the returned point is a ray all the same.
    *[("unbounded QP", kind, factor, {DUAL_INF}) for kind, factor in [("q", 1e-6), ("P", 1e3)]],
    # Solutions of norm 1e10, whose dual residual, divided by |x|, passed
    # while the objective was percents off.
    ("standard-form LP", "b", 1e10, SOLVED_OR_NO_VERDICT),
    # Certificates of a large second-order cone, which steps taken from the
    # linearised equations kept short of the full tolerances.
    ("infeasible SOCP, one cone of 50", "b", 1.0, {PRIMAL_INF}),
    # Every infeasible and unbounded family, still found at ordinary scales.
    *[(name, kind, factor, {truth})
      for name, truth in [("infeasible LP", PRIMAL_INF), ("infeasible QP", PRIMAL_INF),
                          ("infeasible SOCP", PRIMAL_INF), ("unbounded LP", DUAL_INF),
                          ("unbounded QP", DUAL_INF)]
      for kind, factor in [("b", 1.0), ("b", 1e3), ("q", 1e3)]],
]


@pytest.mark.parametrize("name, kind, factor, expected", CASES,
                         ids=[f"{c[0]}-{c[1]}x{c[2]:g}" for c in CASES])
def test_verdicts_hold_for_the_returned_point(name, kind, factor, expected):
    scaled = family(name).scaled(kind, factor)
    check_verdicts(scaled, scaled.solve(), expected)


def single(P, A, q, b):
    return Family([tuple(np.array(v, dtype=float) for v in (P, A, q, b))])


# Certificates beside an entry of b or q far larger than those that take part
# in them, which once weighed against the certificate.
LARGE_ENTRY_CASES = [
    *[(f"QP ray beside a cost of {cost:g}",
       single(np.diag([1.0, 0.0, 0.0]), -np.eye(3), [0.0, -1.0, cost], np.zeros(3)), DUAL_INF)
      for cost in (1e4, 1e6)],
    ("LP ray with costs 1e8 below another",
     single(np.zeros((3, 3)), np.vstack([-np.eye(3), [1.0, -1.0, 0.0]]), [-1e-4, 5e-5, 1e4],
            [0.0, 0.0, 0.0, 1.0]), DUAL_INF),
    ("infeasible LP beside a bound of 1e8",
     single(np.zeros((2, 2)), [[-1.0, 0.0], [1.0, 0.0], [0.0, 1.0], [0.0, -1.0]], [1.0, 1.0],
            [-1.0, 0.0, 1e8, 1.0]), PRIMAL_INF),
]


@pytest.mark.parametrize("problem, expected", [c[1:] for c in LARGE_ENTRY_CASES],
                         ids=[c[0] for c in LARGE_ENTRY_CASES])
def test_certificates_beside_a_large_unrelated_entry(problem, expected):
    check_verdicts(problem, problem.solve(), {expected})


# Draws whose iterates, with b in small units, pass through a small gap on
# their way to the certificate: a rule for a gap that grows after having
# been small ended them InsufficientProgress, or AlmostSolved at that point.
@pytest.mark.parametrize("seed, factor", [(24, 1e-3), (27, 1e-6)])
def test_infeasible_lps_in_small_units_are_certified(seed, factor):
    rng = np.random.default_rng(seed)
    problems = Family([planted_infeasible(rng, 6, 12) for _ in range(4)]).scaled("b", factor)
    check_verdicts(problems, problems.solve(), {PRIMAL_INF})


def test_a_full_step_to_the_boundary_is_refused_and_the_longest_steps_solve():
    settings = quiet_settings()
    settings.ipm.max_step_fraction = 1.0
    chain = family("chain QP", batch=3)
    with pytest.raises(ValueError, match=r"Settings: max_step_fraction must lie in \(0, 1\)"):
        chain.solve(settings)
    # A QP over a 10-dimensional second-order cone, and the Riccati chain.
    rng = np.random.default_rng(10)
    n = 9
    soc_qp = []
    for _ in range(3):
        M = rng.normal(size=(n, n))
        A = np.vstack([rng.normal(size=(1, n)) * 0.05, -np.eye(n)])
        b = np.concatenate([[2.0], -0.3 * rng.normal(size=n)])
        soc_qp.append((M.T @ M / n + 0.1 * np.eye(n), A, rng.normal(size=n), b))
    settings.ipm.max_step_fraction = 0.999
    for problems in (Family(soc_qp, soc=n + 1), chain):
        check_verdicts(problems, problems.solve(settings), {SOLVED})
