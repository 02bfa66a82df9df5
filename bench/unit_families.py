"""Feasible, bounded problem families for bench/unit_table.py, each a batch of
problems of one structure with dense per-problem data, their cone layout
(slack cones and direct-x cones) and, where the optimum is planted, its
objective value. The families of the other benchmarks and of the status
tests are reused as they are; the planted ones below choose x*, s*, z* (and
z_x*) complementary in the cones first, then b = Ax* + s* and
q = -Px* - A'z* + z_x*, and place a strictly feasible point x0 (slacks and
direct-x entries inside their cones) beside them.
"""
import math
import sys
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import scipy.sparse as sp

HERE = Path(__file__).resolve().parent
for folder in (HERE, HERE.parent / "tests" / "python"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import _zerbal_cuda as zc  # noqa: E402
import scale_table as st  # noqa: E402
import test_expanded_cones as tec  # noqa: E402
import test_status_scales as tss  # noqa: E402
import warm_cold_iterations as wc  # noqa: E402
from verdict_sweep import Layout as SlackLayout  # noqa: E402
from verdict_sweep import exp_gap, power_gap, smat, svec  # noqa: E402

DIRECT_KINDS = {"soc": zc.SOC, "psd": zc.PSD, "exp": zc.Exp, "power": zc.Power, "nonneg": zc.Nonneg}


def psd_size(k):
    return k * (k + 1) // 2


class Layout:
    """Slack cones in the module's row order, and direct-x cones as
    (kind, indices, parameter) with parameter the order of a PSD cone or
    the exponent of a power cone. z_x holds the direct-x duals cone after
    cone, in the order of the list."""

    def __init__(self, zero=0, nonneg=0, soc=(), psd=(), exp=0, power=(), direct=()):
        self.zero, self.nonneg, self.soc, self.psd = zero, nonneg, list(soc), list(psd)
        self.exp, self.power = exp, list(power)
        self.direct = [(kind, np.asarray(idx, dtype=np.int64), param) for kind, idx, param in direct]
        self.blocks = ([("soc", d, d) for d in self.soc] + [("psd", psd_size(k), k) for k in self.psd]
                       + [("exp", 3, None)] * exp + [("power", 3, a) for a in self.power])
        self.m = zero + nonneg + sum(size for _, size, _ in self.blocks)

    @classmethod
    def of(cls, cones):
        """The layout of a zc.Cones built without direct-x cones."""
        return cls(cones.num_zero_cones, cones.num_nonneg_cones, cones.soc_cone_dims,
                   cones.psd_cone_dims, cones.num_exp_cones, cones.power_alphas)

    def cones(self):
        cones = SlackLayout(self.zero, self.nonneg, self.soc, self.psd, self.exp,
                            self.power).cones()
        entries = []
        for kind, idx, param in self.direct:
            if kind == "psd":
                entries.append(zc.SupportedXConeT(zc.PSD, idx.tolist(), psd_k=param))
            elif kind == "power":
                entries.append(zc.SupportedXConeT(zc.Power, idx.tolist(), power_alpha=param))
            else:
                entries.append(zc.SupportedXConeT(DIRECT_KINDS[kind], idx.tolist()))
        if entries:
            cones.dir_cones = entries
        return cones

    def describe(self):
        parts = []
        for label, count in (("zero", self.zero), ("nonneg", self.nonneg)):
            if count:
                parts.append(f"{label} {count}")
        if self.soc:
            parts.append("SOC " + "+".join(map(str, self.soc)))
        if self.psd:
            parts.append("PSD " + "+".join(map(str, self.psd)))
        if self.exp:
            parts.append(f"exp {self.exp}")
        if self.power:
            parts.append(f"power {len(self.power)}")
        if self.direct:
            kinds = {}
            for kind, idx, param in self.direct:
                kinds.setdefault(kind, []).append(str(param if kind == "psd" else len(idx)))
            parts.append("on x: " + ", ".join(f"{k} {'+'.join(v)}" for k, v in kinds.items()))
        return ", ".join(parts)

    @property
    def total_xn(self):
        return sum(len(idx) for _, idx, _ in self.direct)

    def slack_blocks(self, v):
        at = self.zero + self.nonneg
        for kind, size, param in self.blocks:
            yield kind, param, v[at:at + size]
            at += size

    def direct_blocks(self, x, zx):
        at = 0
        for kind, idx, param in self.direct:
            yield kind, param, x[idx], zx[at:at + len(idx)]
            at += len(idx)

    def outside_slack(self, v, dual):
        """How far v lies outside the slack cones (dual: their duals), relative to |v|inf."""
        worst = max(0.0, -v[self.zero:self.zero + self.nonneg].min(initial=0.0))
        if not dual:
            worst = max(worst, np.abs(v[:self.zero]).max(initial=0.0))
        for kind, param, w in self.slack_blocks(v):
            worst = max(worst, outside(kind, param, w, dual))
        return worst / max(np.abs(v).max(initial=0.0), 1e-300)

    def outside_direct(self, x, zx):
        """How far the direct-x entries of x (and z_x) lie outside their cones
        (the duals), each relative to its own vector's inf-norm."""
        worst_x = worst_z = 0.0
        for kind, param, xc, zc_ in self.direct_blocks(x, zx):
            worst_x = max(worst_x, outside(kind, param, xc, False))
            worst_z = max(worst_z, outside(kind, param, zc_, True))
        cones_x = np.concatenate([x[idx] for _, idx, _ in self.direct])
        return (worst_x / max(np.abs(cones_x).max(initial=0.0), 1e-300),
                worst_z / max(np.abs(zx).max(initial=0.0), 1e-300))


def outside(kind, param, w, dual):
    """An upper bound on the distance of w from the cone (dual: its dual)."""
    if kind == "nonneg":
        return -w.min(initial=0.0)
    if kind == "soc":
        return max(np.linalg.norm(w[1:]) - w[0], 0.0)
    if kind == "psd":
        return max(-np.linalg.eigvalsh(smat(w, param))[0], 0.0)
    if kind == "exp":
        return exp_gap(w[0] - w[1], -w[0], w[2]) if dual else exp_gap(*w)
    if dual:
        return power_gap(w[0] / param, w[1] / (1 - param), w[2], param)
    return power_gap(*w, param)


class Batch:
    """minimize 1/2 x'Px + q'x s.t. Ax + s = b, s in the slack cones, x on
    the direct-x cones; per-problem dense P, A, q, b, stored on the union of
    the batch's patterns. optimum: the planted objective per problem, or None;
    planted_x likewise the planted x*."""

    def __init__(self, P, A, q, b, layout, optimum=None):
        self.P, self.A, self.q, self.b = (np.asarray(v, dtype=float) for v in (P, A, q, b))
        self.layout, self.optimum = layout, None if optimum is None else np.asarray(optimum)
        self.planted_x = None
        self.size, self.m, self.n = self.A.shape
        assert self.P.shape == (self.size, self.n, self.n) and self.m == layout.m
        # products like B B' can differ from their transpose in the last bit
        self.P = (self.P + self.P.transpose(0, 2, 1)) / 2
        self.P_pattern = sp.csr_matrix(np.any(self.P != 0, axis=0))
        self.A_pattern = sp.csr_matrix(np.any(self.A != 0, axis=0))

    @classmethod
    def from_problems(cls, problems, layout, optimum=None):
        P, A, q, b = (np.array(v) for v in zip(*problems))
        return cls(P, A, q, b, layout, optimum)

    @property
    def linear(self):
        return not np.any(self.P)

    def solver(self):
        settings = zc.Settings()
        settings.verbose = False
        return zc.Solver(self.n, self.m, batch_size=self.size,
                         P_row_offsets=self.P_pattern.indptr.astype(np.int64),
                         P_col_indices=self.P_pattern.indices.astype(np.int64),
                         A_row_offsets=self.A_pattern.indptr.astype(np.int64),
                         A_col_indices=self.A_pattern.indices.astype(np.int64),
                         cones=self.layout.cones(), settings=settings)

    def values(self):
        def gather(M, pattern):
            rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.indptr))
            return np.ascontiguousarray(M[:, rows, pattern.indices])
        return gather(self.P, self.P_pattern), gather(self.A, self.A_pattern)


# ---- adapters for the families of the other benchmarks and of the tests ----------


def from_bench(family):
    """A warm_cold_iterations.Family as a Batch."""
    size = len(family.q)
    P = np.zeros((size,) + family.P_mask.shape)
    A = np.zeros((size,) + family.A_mask.shape)
    P[:, family.P_mask] = family.P_values
    A[:, family.A_mask] = family.A_values
    return Batch(P, A, family.q, family.b, Layout.of(family.cones))


@contextmanager
def module_batch(module, size):
    """The module-global batch size of another file's generators, set for a while."""
    saved = module.BATCH
    module.BATCH = size
    try:
        yield
    finally:
        module.BATCH = saved


def bench_family(generate, size=12):
    def make(rng):
        with module_batch(wc, size):
            return from_bench(generate(rng))
    return make


def status_family(generate, zero=0, soc=0, size=8):
    """Problems (P, A, q, b) of the status tests: zero rows, nonnegative rows,
    then at most one second-order cone."""
    def make(rng):
        problems = [generate(rng) for _ in range(size)]
        m = problems[0][1].shape[0]
        return Batch.from_problems(problems, Layout(zero, m - zero - soc, [soc] if soc else []))
    return make


def expanded_family(cls, *args, size=8):
    """A Box or Planted problem set of the expanded-cone tests as a Batch."""
    def make(rng):
        seed = int(rng.integers(1 << 30))
        with module_batch(tec, size):
            problem = cls(*args, seed=seed)
        n, m, d = problem.n, problem.m, problem.d
        A = np.zeros((size, m, n))
        rows, cols = problem.A.nonzero()
        for k, values in enumerate(problem.A_values):
            A[k, rows, cols] = values
        P = np.tile(problem.P.toarray(), (size, 1, 1))
        if problem.direct:
            layout = Layout(zero=problem.zero, nonneg=problem.m - problem.zero,
                            direct=[("soc", range(c * d, (c + 1) * d), d) for c in range(2)])
        else:
            layout = Layout(zero=problem.zero, nonneg=problem.m - problem.zero - 2 * d, soc=[d, d])
            assert problem.first == problem.zero + layout.nonneg
        return Batch(P, A, problem.q, problem.b, layout)
    return make


# ---- planted families -------------------------------------------------------------


def unit(rng, k):
    e = rng.standard_normal(k)
    return e / np.linalg.norm(e)


def pair(rng, kind, param, mode):
    """A primal point s and a dual point z of one cone with s'z = 0: both on
    the boundary (mode 0, strictly complementary), s inside and z = 0
    (mode 1), or s = 0 and z inside (mode 2)."""
    mode = int(mode)
    a, c = rng.uniform(0.5, 1.5, 2)
    if kind == "zero":
        return np.zeros(1), rng.standard_normal(1)
    if kind == "nonneg":
        return [(np.zeros(1), np.r_[c]), (np.r_[a], np.zeros(1)), (np.zeros(1), np.r_[c])][mode]
    size = {"soc": param, "psd": psd_size(param) if param else 0, "exp": 3, "power": 3}[kind]
    if mode in (1, 2):
        inner = interior(rng, kind, param, dual=mode == 2)
        return (inner, np.zeros(size)) if mode == 1 else (np.zeros(size), inner)
    if kind == "soc":
        e = unit(rng, param - 1)
        return a * np.r_[1.0, e], c * np.r_[1.0, -e]
    if kind == "psd":
        Q, _ = np.linalg.qr(rng.standard_normal((param, param)))
        rank = int(rng.integers(1, param))
        eig = rng.uniform(0.5, 1.5, param)
        S = Q[:, :rank] @ np.diag(eig[:rank]) @ Q[:, :rank].T
        Z = Q[:, rank:] @ np.diag(eig[rank:]) @ Q[:, rank:].T
        return svec(S), svec(Z)
    if kind == "exp":
        # the outward normal of y e^(x/y) = z at the point, turned inward
        r = rng.uniform(-1.0, 1.0)
        return a * np.r_[r, 1.0, math.exp(r)], c * np.r_[-math.exp(r), math.exp(r) * (r - 1.0), 1.0]
    x, y = rng.uniform(0.5, 1.5, 2)
    sign = rng.choice([-1.0, 1.0])
    p = x ** param * y ** (1 - param)
    return np.r_[x, y, sign * p], c * np.r_[param * p / x, (1 - param) * p / y, -sign]


def interior(rng, kind, param, dual=False):
    if kind == "nonneg":
        return rng.uniform(0.5, 1.5, 1)
    if kind == "soc":
        u = rng.standard_normal(param - 1)
        return np.r_[np.linalg.norm(u) + rng.uniform(0.5, 1.5), u]
    if kind == "psd":
        G = rng.standard_normal((param, param))
        return svec(G @ G.T / param + 0.5 * np.eye(param))
    if kind == "exp" and dual:
        u, v = -rng.uniform(0.5, 1.5), rng.uniform(-1.0, 1.0)
        return np.r_[u, v, -u * math.exp(v / u - 1) + rng.uniform(0.5, 1.5)]
    if kind == "exp":
        x, y = rng.uniform(-1.0, 1.0), rng.uniform(0.5, 1.5)
        return np.r_[x, y, y * math.exp(x / y) + rng.uniform(0.5, 1.5)]
    x, y = rng.uniform(0.5, 1.5, 2)
    if dual:
        head = (x / param) ** param * (y / (1 - param)) ** (1 - param)
    else:
        head = x ** param * y ** (1 - param)
    return np.r_[x, y, head * rng.uniform(-0.9, 0.9)]


def slack_cones(layout):
    """(kind, parameter) per cone of the slack rows, one per zero or nonnegative row."""
    return ([("zero", None)] * layout.zero + [("nonneg", None)] * layout.nonneg
            + [(kind, param) for kind, _, param in layout.blocks])


def plant(rng, layout, n, P, R, modes, interior_point=True):
    """A, q, b, the optimum and x* of a problem with the planted solution.

    modes: the pair mode of each slack cone, then of each direct-x cone.
    R: random rows, moved by a rank-one term so that the strictly feasible
    point x0 (direct-x entries inside their cones, slack b - Ax0 inside the
    slack cones) and the planted x* give the same b; without interior_point
    A = R, and the feasible set may then have no interior at all."""
    cones = slack_cones(layout)
    pairs = [pair(rng, kind, param, mode) for (kind, param), mode in zip(cones, modes)]
    s_star = np.concatenate([p[0] for p in pairs])
    z_star = np.concatenate([p[1] for p in pairs])
    s0 = np.concatenate([np.zeros(1) if kind == "zero" else interior(rng, kind, param)
                         for kind, param in cones])
    x_star = rng.standard_normal(n)
    x0 = np.zeros(n)
    zx = np.zeros(n)
    for (kind, idx, param), mode in zip(layout.direct, modes[len(cones):]):
        primal, dual = pair(rng, kind, param, mode)
        x_star[idx], zx[idx] = primal, dual
        x0[idx] = interior(rng, kind, param)
    A = wc.through(R, x_star - x0, s0 - s_star) if interior_point else R
    b = A @ x_star + s_star
    q = -P @ x_star - A.T @ z_star + zx
    return A, q, b, 0.5 * x_star @ P @ x_star + q @ x_star, x_star


def planted_batch(rng, layout, n, size, P_of, modes_of, interior_point=True):
    """A batch of planted problems; its planted_x holds their x*."""
    problems, optimum, points = [], [], []
    for _ in range(size):
        P = P_of(rng)
        R = rng.standard_normal((layout.m, n))
        A, q, b, opt, x_star = plant(rng, layout, n, P, R, modes_of(rng), interior_point)
        problems.append((P, A, q, b))
        optimum.append(opt)
        points.append(x_star)
    batch = Batch.from_problems(problems, layout, optimum)
    batch.planted_x = np.array(points)
    return batch


def positive_definite(n):
    def make(rng):
        B = rng.standard_normal((n, n))
        return B @ B.T / n + 0.1 * np.eye(n)
    return make


def low_rank_sdp(k, p, size=8):
    """min <C, X> s.t. trace X and p - 1 other <A_i, X> fixed, X PSD (the
    slack rows svec(X)): X* of rank 1 to 3 against Z* of the complementary
    rank in one eigenbasis, the other rows orthogonal to X* - (trace X*/k) I
    so that a multiple of the identity is feasible, and Z* + t I dual
    feasible for every t."""
    entries = psd_size(k)
    layout = Layout(zero=p, psd=[k])

    def make(rng):
        problems, optimum = [], []
        for _ in range(size):
            Q, _ = np.linalg.qr(rng.standard_normal((k, k)))
            rank = int(rng.integers(1, min(3, k - 1) + 1))
            A, c, b, x = wc.standard_form_sdp(rng, Q, rng.uniform(0.5, 1.5, k), rank, p)
            problems.append((np.zeros((entries, entries)), A, c, b))
            optimum.append(c @ x)
        return Batch.from_problems(problems, layout, optimum)
    return make


ALL_CONES = Layout(zero=2, nonneg=6, soc=[3, 4, 5], psd=[3, 3], exp=2, power=[0.3, 0.6])


def all_cones_qp(rng, size=8, n=10):
    """P > 0 over zero, nonnegative, three second-order, two PSD, two
    exponential and two power cones, each cone's pair drawn at random among
    the three modes (most on the boundary), with a strictly feasible point."""
    count = len(slack_cones(ALL_CONES))
    return planted_batch(rng, ALL_CONES, n, size, positive_definite(n),
                         lambda r: r.choice(3, count, p=[0.6, 0.2, 0.2]))


def all_cones_qp_thin(rng, size=8, n=10):
    """The same cones, planted with A random and b = Ax* + s*, the
    exponential and power cones' s* inside (z* = 0): feasible and bounded
    (P > 0), but with nothing placed inside, so many draws may have a
    feasible set without interior, within rounding of infeasible."""
    symmetric = len(slack_cones(ALL_CONES)) - ALL_CONES.exp - len(ALL_CONES.power)
    return planted_batch(rng, ALL_CONES, n, size, positive_definite(n),
                         lambda r: np.r_[r.choice(3, symmetric, p=[0.6, 0.2, 0.2]),
                                         np.ones(ALL_CONES.exp + len(ALL_CONES.power), dtype=int)],
                         interior_point=False)


def direct_soc_lp(rng, size=12, dims=(4, 5, 6), free=3, zero=5, nonneg=10):
    """Linear cost, second-order cones on x[...] and free entries, equality
    and inequality rows; direct-x cones on the boundary, complementary."""
    starts = np.cumsum((0,) + dims[:-1])
    direct = [("soc", range(s, s + d), d) for s, d in zip(starts, dims)]
    layout = Layout(zero=zero, nonneg=nonneg, direct=direct)
    n = sum(dims) + free
    rows = zero + nonneg
    return planted_batch(rng, layout, n, size, lambda r: np.zeros((n, n)),
                         lambda r: np.r_[r.choice(3, rows, p=[0.4, 0.6, 0.0]), np.zeros(len(dims))])


def direct_psd_lp(rng, size=8, orders=(5, 3), others=5):
    """A standard-form SDP on x: X1, X2 PSD (direct-x), trace of each and
    `others` further <A_i, (X1, X2)> fixed; X* of rank 1 to k - 1 against
    Z* of the complementary rank, and (t1 I, t2 I) strictly feasible."""
    sizes = [psd_size(k) for k in orders]
    starts = np.cumsum([0] + sizes[:-1])
    direct = [("psd", range(s, s + e), k) for s, e, k in zip(starts, sizes, orders)]
    p = len(orders) + others
    layout = Layout(zero=p, direct=direct)
    n = sum(sizes)
    problems, optimum = [], []
    for _ in range(size):
        R = np.zeros((p, n))
        for c, (s, e, k) in enumerate(zip(starts, sizes, orders)):
            R[c, s:s + e] = svec(np.eye(k))
        for i in range(len(orders), p):
            R[i] = np.concatenate([svec((G + G.T) / 2) for G in
                                   (rng.standard_normal((k, k)) for k in orders)])
        x_star, x0, zx = np.zeros(n), np.zeros(n), np.zeros(n)
        for kind, idx, k in layout.direct:
            primal, dual = pair(rng, kind, k, 0)
            x_star[idx], zx[idx] = primal, dual
            # the same trace as X*, so the trace rows hold at x0 as they are
            x0[idx] = svec(np.trace(smat(primal, k)) / k * np.eye(k))
        A = wc.through(R, x_star - x0, np.zeros(p))
        q = -A.T @ rng.standard_normal(p) + zx
        problems.append((np.zeros((n, n)), A, q, A @ x_star))
        optimum.append(q @ x_star)
    return Batch.from_problems(problems, layout, optimum)


def power_lp(rng, size=12, n=6, alphas=(0.3, 0.5, 0.7, 0.2, 0.6, 0.4), nonneg=4):
    """Linear cost over power cones and a few nonnegative rows, most pairs
    on the cones' boundaries."""
    layout = Layout(nonneg=nonneg, power=alphas)
    count = len(slack_cones(layout))
    return planted_batch(rng, layout, n, size, lambda r: np.zeros((n, n)),
                         lambda r: np.r_[r.choice(3, nonneg, p=[0.5, 0.5, 0.0]),
                                         r.choice(3, len(alphas), p=[0.7, 0.3, 0.0])])


def entropy_direct(rng, size=12, d=10, p=3):
    """min c'x - sum_i t_i s.t. sum x = 1, Fx = g, u = 1 and (t_i, x_i, u_i)
    in the exponential cone as direct-x cones; g = F x0 for x0 inside the
    simplex. Variables stand in triples (t_i, x_i, u_i)."""
    n = 3 * d
    t_at, x_at, u_at = 3 * np.arange(d), 3 * np.arange(d) + 1, 3 * np.arange(d) + 2
    layout = Layout(zero=1 + p + d, direct=[("exp", range(3 * i, 3 * i + 3), None) for i in range(d)])
    problems = []
    for _ in range(size):
        F = rng.standard_normal((p, d))
        x0 = rng.dirichlet(np.ones(d) * 5.0)
        A = np.zeros((1 + p + d, n))
        A[0, x_at] = 1.0
        A[1:1 + p, x_at] = F
        A[1 + p + np.arange(d), u_at] = 1.0
        b = np.r_[1.0, F @ x0, np.ones(d)]
        q = np.zeros(n)
        q[x_at], q[t_at] = rng.uniform(-1.0, 1.0, d), -1.0
        problems.append((np.zeros((n, n)), A, q, b))
    return Batch.from_problems(problems, layout)


# name: (generator of one batch from a Generator, seeds, where it comes from)
FAMILIES = {
    "LP": (bench_family(wc.lp), 3, "bench lp(): 50 rows x 20, planted vertex"),
    "LP equality": (bench_family(wc.lp_equality), 3, "bench lp_equality(): Ex = f, x >= 0"),
    "SDP 5x5": (bench_family(wc.sdp), 3, "bench sdp(): 6 rows, X* rank 2"),
    "SOCP": (bench_family(wc.socp), 3, "bench socp(): 10 cones of 3-5"),
    "entropy": (bench_family(wc.entropy), 3, "bench entropy(): 10 exp cones"),
    "random QP": (bench_family(wc.random_qp), 2, "bench random_qp()"),
    "MPC QP": (bench_family(wc.mpc_qp), 2, "bench mpc_qp()"),
    "bounded LP": (status_family(tss.bounded_lp), 4, "status tests bounded_lp()"),
    "standard-form LP": (status_family(tss.standard_lp, zero=4), 4, "status tests standard_lp()"),
    "small SOCP": (status_family(st.feasible_socp, soc=5), 4, "scale table feasible_socp()"),
    "chain QP": (status_family(tss.chain_qp, zero=25), 2, "status tests chain_qp()"),
    "small QP": (status_family(tss.random_qp), 4, "status tests random_qp()"),
    "MPC QP 2": (status_family(st.mpc_qp, zero=30), 2, "scale table mpc_qp()"),
    "box SOC": (expanded_family(tec.Box, False, 10), 4, "expanded-cone Box, slack, d 10"),
    "box SOC on x": (expanded_family(tec.Box, True, 10), 4, "expanded-cone Box, direct, d 10"),
    "planted SOC QP": (expanded_family(tec.Planted, "soc", False, 6), 4,
                       "expanded-cone Planted, slack, d 6"),
    "planted SOC QP on x": (expanded_family(tec.Planted, "soc", True, 6), 4,
                            "expanded-cone Planted, direct, d 6"),
    "SDP 6x6": (low_rank_sdp(6, 8), 4, "planted, 8 rows, X* rank 1-3"),
    "SDP 7x7": (low_rank_sdp(7, 10), 4, "planted, 10 rows, X* rank 1-3"),
    "all-cones QP": (all_cones_qp, 4, "planted, P > 0"),
    "all-cones QP thin": (all_cones_qp_thin, 4, "planted, P > 0, no interior point placed"),
    "SOC on x LP": (direct_soc_lp, 3, "planted"),
    "PSD on x LP": (direct_psd_lp, 4, "planted, X* rank 1..k-1"),
    "power LP": (power_lp, 3, "planted"),
    "entropy on x": (entropy_direct, 3, "exp cones on (t_i, x_i, u_i)"),
}


def batches(name):
    """The batches of a family, one per seed, each from its own generator."""
    make, seeds, _ = FAMILIES[name]
    base = sum(map(ord, name))
    return [make(np.random.default_rng([base, seed])) for seed in range(seeds)]
