"""Cases that once worked and were lost outside the tables a change was
measured on: warm starts from a solution, from near it, from small points,
with direct-x cones, and on a neighbour with costs 1e3 times larger; problems
infeasible by a relative delta of 1e-5 to 1e-8 over each cone kind in three
units, beside feasible twins; feasible problems without interior; empty and
zero rows; two small problems reported alone (a convex QP that cycled and
an unbounded LP); and solutions far out through rows with b = 0: chains
x_1 >= b0, x_{i+1} >= c x_i, each link a nonnegative or zero row or a cone
of 2 or 3 rows of each kind (the exponential cone's first row empty),
minimizing x_last or without cost, that put x* 1e4 to 1e12 times |b| out,
maxima of x_last down the mirrored chains of -1e6 to -1e12, in random bases
or with x >= 0 as a cone on x, and their infeasible and unbounded twins,
beside solutions far out through one cone (t >= e^20 and e^25, a PSD entry
of 1e6 and 1e8, x y >= 1 with y <= 1e-6 and 1e-8) and their capped twins;
plainly infeasible and unbounded problems beside variables their
certificate does not involve: random LPs of 2 to 5 variables with a
contradictory pair of rows or a ray beside boxes, and an infeasible or
unbounded core over each cone kind beside one or two variables that are
x >= 0 at no, positive or negative cost, boxed, free in rows the origin
meets, or priced by a point of the dual cones, in three units of q and b;
and QPs written in units W of x, W from 1e-4 to 1e10: x = W x' turns b
into W b, q into q / W and P into P / W^2, the same problem, its solution
W x* and its objective unchanged. They are a long-only Markowitz batch as
users write it (sum x = W, 0 <= x <= 0.3 W, P = 2 gamma Sigma / W, q = -mu:
the objective W times that of W = 1), planted QPs over every slack cone
kind, and a strongly convex QP inside a box that does not bind, each with
its planted optimum and x*; beside them QPs whose b or q is zero, whose one
unit is x's: a lasso split as x = u - v (b = 0), a regulator driven to rest
and a point of least energy in a box (q = 0), and the unit table's QP
families with b or with q set to 0, each against its objective in units 1.
Every problem is solved at default settings in this process, against
whatever module is on PYTHONPATH, and judged here on the returned point:

- Solved and AlmostSolved: |Ax + s - b|, |Px + q + A'z - z_x| and the gap,
  each against its own terms (inf-norms; |A||x| and |A'||z| for the
  products, as they round), s, z, x and z_x in their cones relative to
  each vector's inf-norm (1 at least for z and z_x), all within 10 times
  the tolerances of the status (1e-8; 1e-4 feasibility and 5e-5 gap for
  AlmostSolved), and the objective (and x, relative to |x*|) against a
  reference where one is known;
- PrimalInfeasible: b'z < 0 beyond rounding, -b'z / sum |b_i z_i| >= 1e-11;
  |A'z - z_x| <= 1e-6 (1e-3 Almost) times the inf-norm of |A|'|z| + |z_x|,
  the terms it combines (a row without entries counted with the least
  absolute row sum of the others); z and z_x in the dual cones to 1e-9 relative; and
  the reach -b'z / |A'z - z_x|_1, the inf-norm of x below which z rules
  every point out (b'z >= -|x|inf |A'z - z_x|_1 for every feasible x), at
  least 100 (10 Almost) times |b|inf / |A|inf, the least |x| that balances
  b: a feasible problem's iterates gone astray reach 1 to 3 times it, and
  can pass every other test. Where the certificate is known in closed form,
  z / |z|inf within 1e-3 of it;
- DualInfeasible: the same of the ray x, with q'x, |Ax + s| against
  |A||x| + |s|, |Px| against |P||x|, s and x in their cones, and its reach
  against |q|inf / |A'|inf.

Far out, the duals of a feasible problem's optimum pass as its certificate
(they do rule out every point within |x*|), the unbounded twin's ray as one
of the infeasible twin, which has none, and a point short of x_1 >= b0 by
half as a solution of the chain's infeasible twin: only the expected
outcome tells those verdicts wrong.

Small points x = 0, s = z = t e take for e: 1 on nonnegative rows, 0 on zero
rows (s and z), (1, 0, ..) for a second-order cone, svec(I) for PSD, the
central point (-1.051383945, 0.556409619, 1.258967885) of the exponential
cone, (sqrt(1 + a), sqrt(2 - a), 0) for a power cone of exponent a and
(sqrt(1 + a_i), 0) for a generalized power cone.

    PYTHONPATH=build ZERBAL_HOST_WORKERS=2 .venv/bin/python bench/regression_corpus.py \\
        [--kinds warm_solution,near_infeasible] [--json out.json]
"""
import argparse
import itertools
import json
import math
import sys
import time
import zlib
from collections import Counter
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.optimize import linprog

HERE = Path(__file__).resolve().parent
for folder in (HERE, HERE.parent / "tests" / "python"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import _zerbal_cuda as zc  # noqa: E402
import test_units as tu  # noqa: E402
import unit_families as uf  # noqa: E402
import warm_cold_iterations as wc  # noqa: E402
from compare_builds import RANK, outcome  # noqa: E402
from unit_table import direct_duals, inf  # noqa: E402
from verdict_sweep import svec  # noqa: E402

S = zc.SolverStatus
NAME = {member.value: name for name, member in S.__members__.items()}
PRIMAL = ("PrimalInfeasible", "AlmostPrimalInfeasible")
DUAL = ("DualInfeasible", "AlmostDualInfeasible")
CANCELLATION, CLOSED_FORM, CONE_TOL = 1e-11, 1e-3, 1e-9
EXP_CENTRE = np.array([-1.051383945322714, 0.556409619469370, 1.258967884768947])


def rng_of(*names):
    return np.random.default_rng(zlib.crc32(" ".join(map(str, names)).encode()))


# ---- cones: unit_families' layout with generalized power cones -------------------


class Layout(uf.Layout):
    """The slack cones of unit_families.Layout, then generalized power cones
    given as (exponents, dim2)."""

    def __init__(self, *args, genpow=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.genpow = [(tuple(alphas), dim2) for alphas, dim2 in genpow]
        self.blocks += [("genpow", len(alphas) + dim2, (alphas, dim2))
                        for alphas, dim2 in self.genpow]
        self.m += sum(len(alphas) + dim2 for alphas, dim2 in self.genpow)

    def cones(self):
        cones = super().cones()
        if self.genpow:
            cones.num_gen_power_cones = len(self.genpow)
            cones.gen_power_alphas = [a for alphas, _ in self.genpow for a in alphas]
            cones.gen_power_dim1s = [len(alphas) for alphas, _ in self.genpow]
            cones.gen_power_dim2s = [dim2 for _, dim2 in self.genpow]
        return cones

    def outside_slack(self, v, dual):
        worst = max(0.0, -v[self.zero:self.zero + self.nonneg].min(initial=0.0))
        if not dual:
            worst = max(worst, np.abs(v[:self.zero]).max(initial=0.0))
        for kind, param, w in self.slack_blocks(v):
            worst = max(worst, genpow_outside(param, w, dual) if kind == "genpow"
                        else uf.outside(kind, param, w, dual))
        return worst / max(np.abs(v).max(initial=0.0), 1e-300)


def genpow_outside(param, w, dual):
    """An upper bound on the distance of w = (u, v) from prod u_i^a_i >= |v|,
    u >= 0 (dual: prod (u_i / a_i)^a_i >= |v|)."""
    alphas = np.array(param[0])
    u, v = w[:len(alphas)], w[len(alphas):]
    head = np.prod(np.maximum(u / alphas if dual else u, 0.0) ** alphas)
    return max(-u.min(), 0.0) + max(np.linalg.norm(v) - head, 0.0)


def genpow_pair(rng, alphas, dim2):
    """s on the boundary of the generalized power cone and z on the boundary
    of its dual with s'z = 0."""
    alphas = np.array(alphas)
    u = rng.uniform(0.5, 1.5, len(alphas))
    e = uf.unit(rng, dim2)
    head = np.prod(u ** alphas)
    return np.r_[u, head * e], rng.uniform(0.5, 1.5) * np.r_[alphas * head / u, -e]


def identity(kind, size, param):
    """e of one cone, as the module docstring says."""
    if kind == "nonneg":
        return np.ones(size)
    if kind == "soc":
        return np.eye(size)[0]
    if kind == "psd":
        return svec(np.eye(param))
    if kind == "exp":
        return EXP_CENTRE
    if kind == "power":
        return np.array([math.sqrt(1 + param), math.sqrt(2 - param), 0.0])
    return np.r_[np.sqrt(1 + np.array(param[0])), np.zeros(param[1])]


def central(layout, t):
    """t e on the slack rows of the layout."""
    blocks = [identity(kind, size, param) for kind, size, param in layout.blocks]
    return t * np.concatenate([np.zeros(layout.zero), np.ones(layout.nonneg)] + blocks)


def central_direct(layout, n, t):
    """x = t e on the direct-x entries (0 on the free ones), and z_x = t e."""
    x, zx = np.zeros(n), []
    for kind, idx, param in layout.direct:
        x[idx] = t * identity(kind, len(idx), param)
        zx.append(x[idx])
    return x, np.concatenate(zx)


# ---- the independent check of a returned point -----------------------------------


def solution_measures(batch, j, x, s, z, zx, q, b):
    P, A, layout = batch.P[j], batch.A[j], batch.layout
    Ax, Px, Atz, zx_full = A @ x, P @ x, A.T @ z, direct_duals(batch, zx)
    primal, dual = 0.5 * x @ Px + q @ x, -0.5 * x @ Px - b @ z
    # Ax and A'z round as |A||x| and |A'||z| do: x of 1e12 on rows of 1e4
    # that cancel to Ax = b of 1, or duals of 1e12 cancelling to A'z = -q
    # of 1, miss them by 1e-5 to 1 at the exact point
    Ax_terms, Atz_terms = np.abs(A) @ np.abs(x), np.abs(A).T @ np.abs(z)
    measures = {
        "primal residual": inf(Ax + s - b) / max(1.0, inf(Ax_terms) + inf(s) + inf(b)),
        "dual residual": inf(Px + q + Atz - zx_full)
        / max(1.0, inf(Px) + inf(Atz_terms) + inf(zx_full) + inf(q)),
        "gap": abs(primal - dual) / max(1.0, min(abs(primal), abs(dual))),
        "s cone": layout.outside_slack(s, dual=False),
        "z cone": dual_scale(layout.outside_slack(z, dual=True), z),
    }
    if layout.direct:
        measures["x cone"], zx_cone = layout.outside_direct(x, zx)
        measures["z_x cone"] = dual_scale(zx_cone, zx)
    return measures, primal


def dual_scale(outside, v):
    """A cone measure relative to |v|inf made relative to max(1, |v|inf), as
    the residuals are: duals of 0 (a problem without cost) come back as
    noise of 1e-9 whose direction means nothing."""
    return outside * inf(v) / max(1.0, inf(v))


def judge_solution(batch, j, status, x, s, z, zx, q, b, reference, x_reference):
    feas, gap = (1e-8, 1e-8) if status == "Solved" else (1e-4, 5e-5)
    measures, primal = solution_measures(batch, j, x, s, z, zx, q, b)
    limits = {name: 10 * (gap if name == "gap" else feas) for name in measures}
    if reference is not None and np.isfinite(reference):
        measures["objective"] = abs(primal - reference) / max(1.0, abs(reference))
        limits["objective"] = 1e-6 if status == "Solved" else 5e-4
    if x_reference is not None:
        # against x* itself, not 1 at least: in units of 1e-4 an x* of 1e-4
        # is known as exactly as one of 1
        measures["x"] = inf(x - x_reference) / max(inf(x_reference), 1e-300)
        limits["x"] = 1e-6 if status == "Solved" else 1e-3
    return measures, [f"{name} {measures[name]:.3g}" for name in measures
                      if not measures[name] <= limits[name]]


def judge_certificate(batch, j, status, x, s, z, zx, q, b, closed_form):
    P, A, layout = batch.P[j], batch.A[j], batch.layout
    almost = status.startswith("Almost")
    fails = []
    if status in PRIMAL:
        zx_full = direct_duals(batch, zx)
        residual, terms = A.T @ z - zx_full, np.abs(A).T @ np.abs(z) + np.abs(zx_full)
        # a row without entries holds z at no cost to A'z: counted as the
        # weakest row with entries, it takes part in the terms
        rows = np.abs(A).sum(axis=1)
        if np.any(rows == 0) and np.any(rows > 0):
            terms = terms + rows[rows > 0].min() * np.abs(z[rows == 0]).sum()
        value, products, scale = float(b @ z), np.abs(b * z), inf(b) / row_norm(A)
        measures = {"b'z": value, "z cone": layout.outside_slack(z, dual=True)}
        if layout.direct:
            measures["z_x cone"] = layout.outside_direct(x, zx)[1]
        if closed_form is not None:
            measures["closed form"] = inf(z / inf(z) - closed_form / inf(closed_form))
    else:
        residual, terms = A @ x + s, np.abs(A) @ np.abs(x) + np.abs(s)
        value, products, scale = float(q @ x), np.abs(q * x), inf(q) / row_norm(A.T)
        measures = {"q'x": value, "s cone": layout.outside_slack(s, dual=False)}
        if np.any(P):
            measures["P ray"] = inf(P @ x) / max(inf(np.abs(P) @ np.abs(x)), 1e-300)
        if layout.direct:
            measures["x cone"] = layout.outside_direct(x, zx)[0]
    measures["cancellation"] = -value / max(float(products.sum()), 1e-300)
    measures["combination"] = inf(residual) / max(inf(terms), 1e-300)
    measures["reach"] = -value / max(float(np.abs(residual).sum()), 1e-300) / max(scale, 1e-300)
    tol = 1e-3 if almost else 1e-6
    limits = {"cancellation": (CANCELLATION, None), "combination": (None, tol),
              "P ray": (None, tol), "reach": (10.0 if almost else 100.0, None),
              "closed form": (None, CLOSED_FORM)}
    limits.update({name: (None, CONE_TOL) for name in ("z cone", "z_x cone", "s cone", "x cone")})
    sign = "b'z" if status in PRIMAL else "q'x"
    if not measures[sign] < 0:
        fails.append(f"{sign} {measures[sign]:.3g}")
    for name, (low, high) in limits.items():
        if name in measures and not ((low is None or measures[name] >= low)
                                     and (high is None or measures[name] <= high)):
            fails.append(f"{name} {measures[name]:.3g}")
    return measures, fails


def row_norm(M):
    """The inf-norm of a matrix, its largest absolute row sum."""
    return max(float(np.abs(M).sum(axis=1).max(initial=0.0)), 1e-300)


def judge(batch, j, status, result, q, b, reference=None, x_reference=None, closed_form=None):
    """(valid, measures, why not) of problem j's returned point; valid is
    None for statuses that claim nothing."""
    x, s, z = result["x"][j], result["s"][j], result["z"][j]
    zx = result["z_x"][j] if batch.layout.direct else np.zeros(0)
    if status not in ("Solved", "AlmostSolved") + PRIMAL + DUAL:
        return None, {}, []
    if not all(np.all(np.isfinite(v)) for v in (x, s, z, zx)):
        return False, {}, ["non-finite point"]
    if status in ("Solved", "AlmostSolved"):
        measures, fails = judge_solution(batch, j, status, x, s, z, zx, q, b, reference,
                                         x_reference)
    else:
        measures, fails = judge_certificate(batch, j, status, x, s, z, zx, q, b, closed_form)
    return not fails, measures, fails


# ---- running cases ----------------------------------------------------------------


class Corpus:
    def __init__(self):
        self.records = []

    def solve(self, kind, case, batch, expected, q=None, b=None, warm=None, first=0,
              reference=None, x_reference=None, closed_form=None):
        """Solves a batch (warm: (x, s, z, z_x) or None), records each problem;
        returns the result. case and expected: one for the batch, or one per
        problem (a problem's index counts from first within its case);
        reference, x_reference and closed_form hold one entry per problem
        (or None)."""
        q = batch.q if q is None else q
        b = batch.b if b is None else b
        P_values, A_values = batch.values()
        solver = batch.solver()
        q, b = np.ascontiguousarray(q), np.ascontiguousarray(b)
        if warm is None:
            result = solver.solve(P_values, A_values, q, b)
        else:
            x, s, z, zx = (None if v is None else np.ascontiguousarray(v) for v in warm)
            result = solver.solve_warm_start(P_values, A_values, q, b, x, z, s, zx)
        cases = [case] * batch.size if isinstance(case, str) else case
        for j in range(batch.size):
            status = NAME[int(np.ravel(result["status"])[j])]
            pick = lambda v: None if v is None else v[j]  # noqa: E731
            valid, measures, why = judge(batch, j, status, result, q[j], b[j], pick(reference),
                                         pick(x_reference), pick(closed_form))
            self.records.append({
                "kind": kind, "case": cases[j], "problem": first + cases[:j].count(cases[j]),
                "expected": expected if isinstance(expected, str) else expected[j],
                "status": status, "iterations": int(np.ravel(result["iterations"])[j]),
                "valid": valid, "measures": measures, "why": why})
        return result


def solution_of(result, batch):
    zx = result["z_x"] if batch.layout.direct else None
    return result["x"], result["s"], result["z"], zx


def noisy(point, eps, rng):
    return tuple(None if v is None else v * (1 + eps * rng.standard_normal(v.shape)) for v in point)


NOISE = (1e-8, 1e-6, 1e-4)


def cold_objective(batch, result):
    """The objective of each problem Solved cold, NaN for the others."""
    return np.array([0.5 * x @ P @ x + q @ x if NAME[int(status)] == "Solved" else np.nan
                     for P, q, x, status in zip(batch.P, batch.q, result["x"], result["status"])])


def warm_from_solution(corpus, kind, name, batch, first=0, reference=None):
    """Cold, then warm from the cold solution and from it times (1 + noise)."""
    cold = corpus.solve(kind, f"{name} / cold", batch, "Solved", first=first, reference=reference)
    start = solution_of(cold, batch)
    objective = cold_objective(batch, cold) if reference is None else reference
    corpus.solve(kind, f"{name} / from solution", batch, "Solved", warm=start, first=first,
                 reference=objective)
    rng = rng_of(name, first)
    for eps in NOISE:
        corpus.solve(kind, f"{name} / solution x (1 + {eps:g} noise)", batch, "Solved",
                     warm=noisy(start, eps, rng), first=first, reference=objective)


EVERY_SLACK_CONE = Layout(zero=2, nonneg=4, soc=[4, 2, 5], psd=[3, 2], exp=2, power=[0.3, 0.7])


def every_slack_cone_qp(rng, size=3, n=8):
    """P > 0 over every slack cone kind, planted, with a strictly feasible point."""
    count = len(uf.slack_cones(EVERY_SLACK_CONE))
    return uf.planted_batch(rng, EVERY_SLACK_CONE, n, size, uf.positive_definite(n),
                            lambda r: r.choice(3, count, p=[0.6, 0.2, 0.2]))


def pnorm_regression(rng, size=3, n=4, rows=8, p=3.0, ridge=0.1):
    """min |Fx - g|_p + ridge/2 |x|^2 over (x, t, u): |r_i| <= u_i^(1/p)
    t^(1 - 1/p) as the power cone (u_i, t, r_i), sum u = t."""
    layout = Layout(zero=1, power=[1 / p] * rows)
    dim = n + 1 + rows
    t_at, u_at = n, n + 1 + np.arange(rows)
    problems = []
    for _ in range(size):
        F, g = rng.standard_normal((rows, n)), rng.standard_normal(rows)
        A, b = np.zeros((1 + 3 * rows, dim)), np.zeros(1 + 3 * rows)
        A[0, u_at], A[0, t_at] = 1.0, -1.0
        cone = 1 + 3 * np.arange(rows)
        A[cone, u_at] = A[cone + 1, t_at] = -1.0
        A[cone + 2, :n], b[cone + 2] = -F, -g
        P = np.zeros((dim, dim))
        P[:n, :n] = ridge * np.eye(n)
        problems.append((P, A, np.eye(dim)[t_at], b))
    return uf.Batch.from_problems(problems, layout)


def warm_neighbour(corpus, kind, name, batch):
    """Cold at q x k, then warm from that solution on the neighbour with q
    and b changed by about 1e-2 relative, for k = 1 and 1e3."""
    rng = rng_of(name, "neighbour")
    q = batch.q * (1 + 1e-2 * rng.standard_normal(batch.q.shape))
    b = batch.b * (1 + 1e-2 * rng.standard_normal(batch.b.shape))
    for k in (1.0, 1e3):
        cold = corpus.solve(kind, f"{name} / cold, q x {k:g}", batch, "Solved", q=k * batch.q)
        corpus.solve(kind, f"{name} / neighbour from solution, q x {k:g}", batch, "Solved",
                     q=k * q, b=b, warm=solution_of(cold, batch))


WARM_FAMILIES = ["LP", "SDP 5x5", "SOCP", "entropy", "random QP", "all-cones QP", "SOC on x LP",
                 "PSD on x LP", "power LP", "entropy on x"]
NEIGHBOUR_FAMILIES = ["LP", "SDP 5x5", "SOCP", "entropy"]


def warm_solution(corpus):
    kind = "warm_solution"
    batch = every_slack_cone_qp(rng_of("every slack cone QP"))
    warm_from_solution(corpus, kind, "every slack cone QP", batch, reference=batch.optimum)
    warm_from_solution(corpus, kind, "p-norm regression", pnorm_regression(rng_of("p-norm")))
    for name in WARM_FAMILIES:
        first = 0
        for batch in uf.batches(name):
            warm_from_solution(corpus, kind, name, batch, first, batch.optimum)
            first += batch.size
    for name in NEIGHBOUR_FAMILIES:
        warm_neighbour(corpus, kind, name, uf.batches(name)[0])


def sdp_batch(rng, size=5, k=5, p=6):
    """Standard-form SDPs, X* of rank 2 (warm_cold_iterations.sdp, 5 problems)."""
    with uf.module_batch(wc, size):
        return uf.from_bench(wc.sdp(rng, k, p))


def entropy_batch(rng, size=5):
    with uf.module_batch(wc, size):
        return uf.from_bench(wc.entropy(rng))


def warm_small(corpus):
    kind = "warm_small"
    for name, batch in (("standard-form SDP", sdp_batch(rng_of("small SDP"))),
                        ("entropy", entropy_batch(rng_of("small entropy")))):
        corpus.solve(kind, f"{name} / cold", batch, "Solved")
        for t in (1e-6, 1e-4):
            sz = np.tile(central(batch.layout, t), (batch.size, 1))
            corpus.solve(kind, f"{name} / x = 0, s = z = {t:g} e", batch, "Solved",
                         warm=(np.zeros((batch.size, batch.n)), sz, sz, None))


def nonneg_x_lp(rng, size=4, n=8, zero=3, nonneg=5, active=2):
    """min q'x s.t. Ex = f, Gx <= h, x >= 0 as one direct-x nonnegative cone,
    planted at a vertex: `active` rows of G and n - zero - active entries of
    x active, strictly complementary, with a strictly feasible point."""
    layout = uf.Layout(zero=zero, nonneg=nonneg, direct=[("nonneg", range(n), None)])
    at_bound = n - zero - active
    problems, optimum = [], []
    for _ in range(size):
        x_star = np.r_[np.zeros(at_bound), rng.uniform(0.5, 1.5, n - at_bound)]
        zx = np.r_[rng.uniform(0.5, 1.5, at_bound), np.zeros(n - at_bound)]
        s_star = np.r_[np.zeros(zero + active), rng.uniform(0.5, 1.5, nonneg - active)]
        z_star = np.r_[rng.standard_normal(zero), rng.uniform(0.5, 1.5, active),
                       np.zeros(nonneg - active)]
        x0 = rng.uniform(0.5, 1.5, n)
        s0 = np.r_[np.zeros(zero), rng.uniform(0.5, 1.5, nonneg)]
        A = wc.through(rng.standard_normal((zero + nonneg, n)), x_star - x0, s0 - s_star)
        q = -A.T @ z_star + zx
        problems.append((np.zeros((n, n)), A, q, A @ x_star + s_star))
        optimum.append(q @ x_star)
    return uf.Batch.from_problems(problems, layout, optimum)


DIRECT_GRID = (1e-4, 1e-2, 1.0)


def warm_direct(corpus):
    kind = "warm_direct"
    # the LP's point x = z_x = 1 e, s = z = 1e-4 e is the one reported lost
    families = [("LP x >= 0 on x", nonneg_x_lp(rng_of("x >= 0 LP"))),
                ("SOC on x LP", uf.direct_soc_lp(rng_of("grid SOC on x"), size=4)),
                ("PSD on x LP", uf.direct_psd_lp(rng_of("grid PSD on x"), size=4)),
                ("entropy on x", uf.entropy_direct(rng_of("grid entropy on x"), size=4))]
    for name, batch in families:
        corpus.solve(kind, f"{name} / cold", batch, "Solved", reference=batch.optimum)
        for a in DIRECT_GRID:
            x, zx = (np.tile(v, (batch.size, 1)) for v in central_direct(batch.layout, batch.n, a))
            for d in DIRECT_GRID:
                sz = np.tile(central(batch.layout, d), (batch.size, 1))
                corpus.solve(kind, f"{name} / grid x = z_x = {a:g} e, s = z = {d:g} e", batch,
                             "Solved", warm=(x, sz, sz, zx), reference=batch.optimum)


# ---- near-infeasible problems ------------------------------------------------------


NEAR_CONES = {
    "nonnegative": Layout(zero=1, nonneg=1 + 6),
    "SOC": Layout(zero=1, nonneg=1, soc=[5]),
    "PSD": Layout(zero=1, nonneg=1, psd=[4]),
    "exponential": Layout(zero=1, nonneg=1, exp=2),
    "power": Layout(zero=1, nonneg=1, power=[0.3, 0.7]),
    "generalized power": Layout(zero=1, nonneg=1, genpow=[((0.2, 0.3, 0.5), 2)]),
}
DELTAS = (1e-5, 1e-6, 1e-7, 1e-8)
TWINS = (-1e-5, -1e-7)
UNITS = ((1.0, 1.0), (1.0, 1e4), (1e3, 1.0))


def slice_data(rng, cone, layout):
    """a inside the dual cone and c with max c'v = 1 over {v in the cone,
    a'v = 1}; w = a - c on the dual cone's boundary is the certificate's
    cone part. The nonnegative, second-order and PSD ones have a = 1, (1, 0..)
    and svec(I); the others place a boundary pair (v*, w) and draw a."""
    if cone == "nonnegative":
        g = rng.standard_normal(layout.nonneg - 1)
        a, c = np.ones(len(g)), g - g.max() + 1.0
    elif cone == "SOC":
        dim = layout.soc[0]
        a, c = np.eye(dim)[0], np.r_[0.0, uf.unit(rng, dim - 1)]
    elif cone == "PSD":
        k = layout.psd[0]
        G = rng.standard_normal((k, k))
        C = (G + G.T) / 2
        C -= (np.linalg.eigvalsh(C)[-1] - 1.0) * np.eye(k)
        a, c = svec(np.eye(k)), svec(C)
    else:
        a, w = [], []
        for kind, _, param in layout.blocks:
            if kind == "genpow":
                w.append(genpow_pair(rng, *param)[1])
                alphas = np.array(param[0])
                a.append(np.r_[alphas * rng.uniform(0.5, 1.5, len(alphas)), np.zeros(param[1])])
            else:
                w.append(uf.pair(rng, kind, param, 0)[1])
                a.append(uf.interior(rng, kind, param, dual=True))
        a, w = np.concatenate(a), np.concatenate(w)
        c = a - w
    return a, c


def near_infeasible_batch(cone, delta, size=8):
    """v in the cone, a'v = 1 and c'v >= 1 + delta, a random linear cost; for
    delta > 0 infeasible with the certificate z = (1, 1, a - c) up to
    z_0 / z_1 in [1, 1 + delta)."""
    layout = NEAR_CONES[cone]
    n = layout.m - 2
    rng = rng_of("near", cone)  # the same draws for every delta
    problems, certificates = [], []
    for _ in range(size):
        a, c = slice_data(rng, cone, layout)
        A = np.vstack([a, -c, -np.eye(n)])
        if cone == "PSD":
            G = rng.standard_normal((layout.psd[0],) * 2)
            q = svec((G + G.T) / 2)
        else:
            q = rng.standard_normal(n)
        problems.append((np.zeros((n, n)), A, q, np.r_[1.0, -(1.0 + delta), np.zeros(n)]))
        certificates.append(np.r_[1.0, 1.0, a - c])
    return uf.Batch.from_problems(problems, layout), np.array(certificates)


def near_infeasible(corpus):
    kind = "near_infeasible"
    for cone in NEAR_CONES:
        for delta in DELTAS + TWINS:
            batch, certificates = near_infeasible_batch(cone, delta)
            expected = "PrimalInfeasible" if delta > 0 else "Solved"
            label = f"delta {delta:g}" if delta > 0 else f"feasible twin, delta {delta:g}"
            for q_unit, b_unit in UNITS:
                corpus.solve(kind, f"{cone} / {label} / q x {q_unit:g}, b x {b_unit:g}", batch,
                             expected, q=q_unit * batch.q, b=b_unit * batch.b,
                             closed_form=certificates if delta > 0 else None)


# ---- feasible problems without interior --------------------------------------------


GENPOW_QP = Layout(zero=3, nonneg=1, genpow=[((0.2, 0.3, 0.5), 2)])


def genpow_qp():
    """x = (u, w), u = 1, w_1 >= 1, (u, w) in the generalized power cone of
    exponents (0.2, 0.3, 0.5): w = (1, 0) the only feasible w; diagonal P,
    three q's."""
    rng = rng_of("genpow QP")
    A = np.zeros((GENPOW_QP.m, 5))
    A[:3, :3] = np.eye(3)
    A[3, 3] = -1.0
    A[4:] = -np.eye(5)
    b = np.r_[1.0, 1.0, 1.0, -1.0, np.zeros(5)]
    problems = [(np.diag(rng.uniform(0.5, 2.0, 5)), A, rng.standard_normal(5), b) for _ in range(3)]
    return uf.Batch.from_problems(problems, GENPOW_QP), np.r_[1.0, 1.0, 1.0, 1.0, 0.0]


def no_interior(corpus):
    kind = "no_interior"
    batch, x_star = genpow_qp()
    for k in (1.0, 1e6, 1e8):
        xk = k * x_star
        optimum = np.array([0.5 * xk @ P @ xk + q @ xk for P, q in zip(batch.P, batch.q)])
        # x itself is known to the square root of the tolerances only
        corpus.solve(kind, f"genpow QP / b x {k:g}", batch, "Solved", b=k * batch.b,
                     reference=optimum)
    data = np.load(HERE.parent / "tests" / "python" / "data" / "astray_all_cones_qp.npz")
    fixture = uf.Batch(data["P"][None], data["A"][None], data["q"][None], data["b"][None],
                       uf.ALL_CONES)
    for b_unit in (1.0, 1e6, 1e8):
        for q_unit in (1.0, 1e3, 1e6):
            corpus.solve(kind, f"astray fixture / b x {b_unit:g}, q x {q_unit:g}", fixture,
                         "Solved", q=q_unit * fixture.q, b=b_unit * fixture.b)
    first = 0
    for batch in uf.batches("all-cones QP thin"):
        for k in (1.0, 1e6, 1e8):
            corpus.solve(kind, f"all-cones QP thin / b x {k:g}", batch, "Solved", b=k * batch.b,
                         first=first, reference=batch.optimum if k == 1.0 else None)
        first += batch.size


# ---- empty and zero rows -----------------------------------------------------------


# minimize x subject to s = b - Ax in the cones with row `row` of A empty:
# 0 x <= -1 beside -x <= 0; (-1, x) in a second-order cone; a 2 x 2 PSD
# cone of rows (-1, x, 1), its first diagonal entry -1. name: (cones, row,
# A, b, twins): each twin gives the row a value of A and of b and has the
# optimum beside it.
EMPTY_ROWS = {
    "LP": (Layout(nonneg=2), 0, [[0.0], [-1.0]], [-1.0, 0.0],
           [((-1.0, -1.0), 1.0), ((-2.0, -3.0), 1.5)]),
    "SOC head": (Layout(soc=[2]), 0, [[0.0], [-1.0]], [-1.0, 0.0],
                 [((-2.0, -1.0), 1.0), ((-3.0, -1.0), 0.5)]),
    "PSD diagonal": (Layout(psd=[2]), 0, [[0.0], [-1.0], [0.0]], [-1.0, 0.0, 1.0],
                     [((-1.0, 1.0), 1.0 - math.sqrt(3.0)), ((-2.0, 1.0), 2.0 - math.sqrt(6.0))]),
}


def empty_rows(corpus):
    kind = "empty_rows"
    for name, (layout, row, A, b, twins) in EMPTY_ROWS.items():
        A, b = np.array(A), np.array(b)
        one = uf.Batch(np.zeros((1, 1, 1)), A[None], np.ones((1, 1)), b[None], layout)
        corpus.solve(kind, f"{name} / row empty in the pattern", one, "PrimalInfeasible")
        one.A_pattern = sp.csr_matrix(np.ones((layout.m, 1)))
        corpus.solve(kind, f"{name} / row of explicit zeros", one, "PrimalInfeasible")
        # the infeasible problem between two feasible twins, whose values of
        # the row put it in the batch's pattern
        As, bs = np.tile(A, (3, 1, 1)), np.tile(b, (3, 1))
        for j, ((a_value, b_value), _) in zip((0, 2), twins):
            As[j, row, 0], bs[j, row] = a_value, b_value
        corpus.solve(kind, f"{name} / in a batch of 3", uf.Batch(np.zeros((3, 1, 1)), As,
                                                                 np.ones((3, 1)), bs, layout),
                     ["Solved", "PrimalInfeasible", "Solved"],
                     reference=[twins[0][1], None, twins[1][1]])


# ---- two problems reported alone ---------------------------------------------------


def cycling_qp():
    """A convex QP whose gap once cycled: x_1 = -3, Ax <= b."""
    P = np.array([[27.0, 11, 2], [11, 39, -7], [2, -7, 3]])
    A = np.array([[1.0, 0, 0], [4, 1, 0], [0, -6, -1], [1, -3, 0], [-6, 0, -2], [-1, 0, -3]])
    b = np.array([-3.0, -9, -9, -8, 26, 15])
    return uf.Batch(P[None], A[None], np.array([[21.0, 22, -11]]), b[None],
                    Layout(zero=1, nonneg=5))


def unbounded_lp():
    """min -13x1 - 13x2 - 9x3, 5x2 = 0, x >= 0, Gx <= h: x0 = (2, 0, 1)
    feasible, (1, 0, 1.5) a ray of q'ray = -26.5."""
    G = np.array([[6.0, -4, -5], [-4, 0, -3], [-2, -1, -3], [-3, -4, 1], [-2, 6, 0], [-4, -1, 0]])
    A = np.vstack([[0.0, 5, 0], -np.eye(3), G])
    b = np.r_[0.0, np.zeros(3), [7.0, -10, -4, -3, -2, -6]]
    return uf.Batch(np.zeros((1, 3, 3)), A[None], np.array([[-13.0, -13, -9]]), b[None],
                    Layout(zero=1, nonneg=9))


def known_cases(corpus):
    kind = "known_cases"
    corpus.solve(kind, "cycling QP", cycling_qp(), "Solved", reference=[-46.294117647058826],
                 x_reference=[np.array([-3.0, 38 / 17, 185 / 17])])
    corpus.solve(kind, "unbounded LP", unbounded_lp(), "DualInfeasible")


# ---- solutions far out through rows with b = 0 -------------------------------------


# c^steps of the chains: 1e4 to 1e12, the maxima's 1e6 to 1e12
FAR_CHAINS = ((2, 100.0), (2, 1e3), (2, 1e4), (3, 100.0), (3, 1e4), (4, 10.0), (4, 1e3),
              (5, 100.0), (6, 10.0), (6, 100.0))
FAR_LINKS = ("nonneg", "zero", "soc", "psd", "exp", "power", "genpow")
FAR_POWER = 0.4
FAR_BASES = ("orthogonal", "gaussian")


def far_link(kind, u, v):
    """The rows of A (b = 0) whose s = -Ax in the cone of `kind` holds u'x >= v'x."""
    if kind in ("nonneg", "zero"):
        return [v - u]
    if kind == "soc":  # (u, v)
        return [-u, -v]
    if kind == "psd":  # [[u, v], [v, u]] in svec order
        return [-u, -math.sqrt(2.0) * v, -u]
    if kind == "exp":  # (0, v, u): v e^0 <= u; the first row is empty
        return [0.0 * u, -v, -u]
    return [-u, -u, -v]  # power (u, u, v), exponent FAR_POWER; generalized ((u, u), v)


def far_layout(kind, steps, nonneg, n, on_x):
    """The cones of `nonneg` nonnegative rows and `steps` links of `kind`
    (a zero link's rows first, in the module's row order), with x >= 0 as a
    cone on x where on_x."""
    links = {"nonneg": {"nonneg": nonneg + steps}, "zero": {"zero": steps},
             "soc": {"soc": [2] * steps}, "psd": {"psd": [2] * steps}, "exp": {"exp": steps},
             "power": {"power": [FAR_POWER] * steps},
             "genpow": {"genpow": [((0.5, 0.5), 1)] * steps}}
    direct = [("nonneg", range(n), None)] if on_x else []
    return Layout(**{"nonneg": nonneg, **links[kind]}, direct=direct)


def far_rows(kind, rows, links):
    """A, b and z of nonnegative rows (a, b_i, z_i) and links (u, v, w) of
    `kind` in the row order of far_layout, z with the multiplier w of each
    link. Only links of rows make that z the chain's one certificate: a
    cone's other dual blocks add other combinations (a second-order cone's
    (a, b), a >= |b|, adds -a u - b v), as x >= 0 adds multiples of -u."""
    blocks = [far_link(kind, u, v) for u, v, _ in links]
    chain = ([row for block in blocks for row in block], [0.0] * sum(map(len, blocks)),
             [w for _, _, w in links] if kind in ("nonneg", "zero") else [])
    rows = ([a for a, _, _ in rows], [b for _, b, _ in rows], [z for _, _, z in rows])
    parts = (chain, rows) if kind == "zero" else (rows, chain)
    return tuple(np.array(a + b) for a, b in zip(*parts))


def far_chain(steps, c, b0, twin=None):
    """min q'x s.t. x_1 >= b0 and x_{i+1} >= c x_i (q = e_last: x* = b0 (1,
    c, .., c^steps)); the infeasible twin adds x_last <= b0 c^steps / 2. The
    nonnegative rows and links of far_rows, with multipliers c^steps on
    x_1 >= b0, 1 on the twin's row and c^(steps - i) on the i-th link: A'z =
    -e_last, the duals of x*, or A'z = 0 with b'z = -b0 c^steps / 2, the
    twin's certificate, unique up to its scale where the links are rows."""
    e, top = np.eye(steps + 1), c ** steps
    rows = [(-e[0], -b0, top)] + ([(e[-1], top * b0 / 2, 1.0)] if twin == "infeasible" else [])
    return rows, [(e[i + 1], c * e[i], c ** (steps - 1 - i)) for i in range(steps)]


def far_max_chain(steps, c, b0, on_x, twin=None):
    """min -x_last s.t. x_1 <= b0, c x_i >= x_{i+1} (the links mirrored) and
    x >= 0, as rows or as the cone on x (on_x): optimum -b0 c^steps. The
    unbounded twin drops x_1 <= b0 (the ray (1, c, .., c^steps)), the
    infeasible twin adds x_last >= 2 b0 c^steps. The multipliers are the
    duals of the optimum, c^steps on x_1 <= b0 and c^(steps - i) on the i-th
    link, and 1 on the infeasible twin's row: one certificate among many,
    as x >= 0 takes a share of any."""
    e, top = np.eye(steps + 1), c ** steps
    rows = [] if twin == "unbounded" else [(e[0], b0, top)]
    rows += [(-e[-1], -2 * top * b0, 1.0)] if twin == "infeasible" else []
    rows += [] if on_x else [(-e[j], 0.0, 0.0) for j in range(steps + 1)]
    return rows, [(c * e[i], e[i + 1], c ** (steps - 1 - i)) for i in range(steps)]


def far_basis(rng, n, basis):
    """B of x = B y: the identity (basis None), a random orthogonal or a Gaussian matrix."""
    if basis is None:
        return np.eye(n)
    G = rng.standard_normal((n, n))
    return np.linalg.qr(G)[0] if basis == "orthogonal" else G


def far_variants(family, link, steps, on_x):
    """(c, basis, cost) of the problems of one batch: each c of the steps
    (the maxima's with c^steps >= 1e6), by turns with the chain's place in
    FAR_CHAINS and the link's in FAR_LINKS. The chains with a cost in one
    random basis and without it in the other, or with the cone on x, with a
    cost or without; the maxima in a random basis or with the cone on x."""
    for c in [c for s, c in FAR_CHAINS if s == steps and (family == "chain" or c ** s >= 1e6)]:
        turn = FAR_CHAINS.index((steps, c)) + FAR_LINKS.index(link)
        if family == "chain" and on_x:
            yield c, None, turn % 2 == 0
        elif family == "chain":
            yield from ((c, FAR_BASES[turn % 2], True), (c, FAR_BASES[1 - turn % 2], False))
        elif on_x == (turn % 2 == 1):
            yield c, None if on_x else FAR_BASES[turn // 2 % 2], True


# expected outcome of each twin (None: the problem itself)
FAR_TWINS = {"chain": {None: "Solved", "infeasible": "PrimalInfeasible"},
             "max chain": {None: "Solved", "unbounded": "DualInfeasible",
                           "infeasible": "PrimalInfeasible"}}


def far_batch(family, link, steps, on_x, twin, variants):
    """The batch of a family's problems over one link kind and number of
    steps (one structure) and their twins of one kind, with case names,
    references (b0 c^steps, 0 without cost, -b0 c^steps for the maxima) and,
    where unique, certificates. A twin holds the b0 and B of its problem."""
    rng = rng_of("far out", family, link, steps, on_x)
    n = steps + 1
    problems, cases, references, certificates = [], [], [], []
    for c, basis, cost in variants:
        b0, B = rng.uniform(0.5, 2.0), far_basis(rng, n, basis)
        if family == "chain":
            rows, links = far_chain(steps, c, b0, twin)
            q = np.eye(n)[-1] * float(cost)
        else:
            rows, links = far_max_chain(steps, c, b0, on_x, twin)
            q = -np.eye(n)[-1]
        A, b, z = far_rows(link, rows, links)
        problems.append((np.zeros((n, n)), A @ B, B.T @ q, b))
        where = "x >= 0 on x" if on_x else f"{basis} basis"
        objective = ("min x_last" if cost else "q = 0") if family == "chain" else "max x_last"
        cases.append(f"{family} / {link} / {steps} links, c {c:g} / {where} / {objective} / "
                     + (f"{twin} twin" if twin else "feasible"))
        references.append(None if twin else q @ (b0 * c ** np.arange(n)))
        # x >= 0 and the cones leave the infeasible twins' certificates room
        # beside the chain's
        unique = family == "chain" and twin == "infeasible" and link in ("nonneg", "zero")
        certificates.append(z if unique else None)
    layout = far_layout(link, steps, len(rows), n, on_x)
    return uf.Batch.from_problems(problems, layout), cases, references, certificates


def far_structures():
    """(family, link, steps, on_x, variants) of each structure that has problems."""
    for family, link in itertools.product(FAR_TWINS, FAR_LINKS):
        # the chains' rows take no cone on x
        on_xs = (False,) if family == "chain" and link in ("nonneg", "zero") else (False, True)
        for steps, on_x in itertools.product(sorted({s for s, _ in FAR_CHAINS}), on_xs):
            variants = list(far_variants(family, link, steps, on_x))
            if variants:
                yield family, link, steps, on_x, variants


def far_out(corpus):
    kind = "far_out"
    for family, link, steps, on_x, variants in far_structures():
        for twin, expected in FAR_TWINS[family].items():
            batch, cases, references, certificates = far_batch(family, link, steps, on_x, twin,
                                                               variants)
            corpus.solve(kind, cases, batch, expected, reference=references,
                         closed_form=certificates)
    far_cones(corpus, kind)


# Solutions far out through one cone, not a chain: (x, 1, t) in the
# exponential cone beside x >= k puts t at e^k; [[t, 1], [1, y]] PSD and
# x y >= 1, as (x + y, x - y, 2) in a second-order cone or (x, y, 1) in a
# power cone of exponent 1/2, beside y <= h put t, x at 1 / h. Each with its
# first variable as the cost or without cost; the capped twin adds t <= half
# the optimum.
def exp_far_rows(k):
    return [[-1.0, 0.0]], [-k], "exp", [[-1.0, 0.0], [0.0, 0.0], [0.0, -1.0]], [0.0, 1.0, 0.0]


def psd_far_rows(h):
    return [[0.0, 1.0]], [h], "psd", [[-1.0, 0.0], [0.0, 0.0], [0.0, -1.0]], [0.0, math.sqrt(2.0),
                                                                           0.0]


def soc_far_rows(h):
    return [[0.0, 1.0]], [h], "soc", [[-1.0, -1.0], [-1.0, 1.0], [0.0, 0.0]], [0.0, 0.0, 2.0]


def power_far_rows(h):
    return [[0.0, 1.0]], [h], "power", [[-1.0, 0.0], [0.0, -1.0], [0.0, 0.0]], [0.0, 0.0, 1.0]


# name: (rows of one scale, its scales, the optimum at a scale); the cost is
# on the second variable for the exponential cone, on the first otherwise.
FAR_CONES = {"exponential, t >= e^k": (exp_far_rows, (20.0, 25.0), math.exp),
             "PSD entry t >= 1 / h": (psd_far_rows, (1e-6, 1e-8), lambda h: 1.0 / h),
             "second-order x y >= 1, y <= h": (soc_far_rows, (1e-6, 1e-8), lambda h: 1.0 / h),
             "power x y >= 1, y <= h": (power_far_rows, (1e-6, 1e-8), lambda h: 1.0 / h)}
FAR_CONE_LAYOUTS = {"exp": {"exp": 1}, "psd": {"psd": [2]}, "soc": {"soc": [3]},
                    "power": {"power": [0.5]}}


def far_cones(corpus, kind):
    for name, (rows_of, scales, optimum) in FAR_CONES.items():
        at = 1 if name.startswith("exponential") else 0
        for capped in (False, True):
            problems, cases, references = [], [], []
            for scale, cost in itertools.product(scales, (True,) if capped else (True, False)):
                rows, limits, cone, cone_rows, cone_b = rows_of(scale)
                if capped:
                    rows, limits = rows + [np.eye(2)[at].tolist()], limits + [optimum(scale) / 2]
                A, b = np.array(rows + cone_rows), np.array(limits + cone_b)
                q = np.eye(2)[at] * float(cost)
                problems.append((np.zeros((2, 2)), A, q, b))
                cases.append(f"cone / {name} / scale {scale:g} / "
                             + ("capped twin" if capped else "min" if cost else "q = 0"))
                references.append(None if capped else optimum(scale) if cost else 0.0)
            layout = Layout(nonneg=len(rows), **FAR_CONE_LAYOUTS[cone])
            corpus.solve(kind, cases, uf.Batch.from_problems(problems, layout),
                         "PrimalInfeasible" if capped else "Solved", reference=references)


# ---- plainly infeasible and unbounded problems ------------------------------------


# The cone of each core: its parameter and size.
PLAIN_CONES = {"zero": (None, 2), "nonneg": (None, 3), "soc": (3, 3), "psd": (2, 3),
               "exp": (None, 3), "power": (0.3, 3), "genpow": (((0.2, 0.3, 0.5), 2), 5)}
EITHER = "PrimalInfeasible|DualInfeasible"


def cone_interior(rng, kind, dual):
    """A point inside a core's cone (dual: inside its dual; any point for
    the dual of zero rows)."""
    param, size = PLAIN_CONES[kind]
    if kind == "zero":
        return rng.standard_normal(size)
    if kind == "nonneg":
        return rng.uniform(0.5, 1.5, size)
    if kind != "genpow":
        return uf.interior(rng, kind, param, dual)
    alphas, dim2 = np.array(param[0]), param[1]
    u = rng.uniform(0.5, 1.5, len(alphas)) * (alphas if dual else 1.0)
    head = np.prod((u / alphas if dual else u) ** alphas)
    return np.r_[u, head * rng.uniform(0.1, 0.9) * uf.unit(rng, dim2)]


class Rows:
    """Rows of A and b gathered by cone, put in the module's row order."""
    ORDER = ("zero", "nonneg", "soc", "psd", "exp", "power", "genpow")

    def __init__(self, n):
        self.n, self.blocks = n, {kind: [] for kind in self.ORDER}

    def add(self, kind, A, b):
        self.blocks[kind].append((np.atleast_2d(A), np.atleast_1d(np.asarray(b, dtype=float))))

    def problem(self):
        parts = [part for kind in self.ORDER for part in self.blocks[kind]]
        return np.vstack([A for A, _ in parts]), np.concatenate([b for _, b in parts])

    def dual_point(self, rng):
        """A point of the rows' dual cones: >= 0 on nonnegative rows (about
        half of them 0), inside the dual of each cone."""
        parts = []
        for kind in self.ORDER:
            for A, _ in self.blocks[kind]:
                if kind == "nonneg":
                    parts.append(rng.uniform(0.0, 1.0, len(A)) * rng.integers(0, 2, len(A)))
                else:
                    parts.append(cone_interior(rng, kind, dual=True))
        return np.concatenate(parts)

    def layout(self):
        def cones(kind):
            return [PLAIN_CONES[kind][0]] * len(self.blocks[kind])
        rows = {kind: sum(len(b) for _, b in self.blocks[kind]) for kind in ("zero", "nonneg")}
        return Layout(zero=rows["zero"], nonneg=rows["nonneg"], soc=cones("soc"),
                      psd=cones("psd"), exp=len(self.blocks["exp"]), power=cones("power"),
                      genpow=cones("genpow"))


def conditioned(rng, k):
    """A random k x k matrix of condition number 4 at most."""
    Q1, Q2 = (np.linalg.qr(rng.standard_normal((k, k)))[0] for _ in range(2))
    return Q1 @ np.diag(rng.uniform(0.5, 2.0, k)) @ Q2


def infeasible_core(rng, rows, kind):
    """Rows over the first variables that no x meets: M x in the cone (M x =
    f on zero rows) and w'(M x - f) <= -g for w inside the dual cone. z = w
    on the cone and 1 / g on that row is the certificate: A'z = 0, b'z = -1."""
    size = PLAIN_CONES[kind][1]
    M = np.zeros((size, rows.n))
    M[:, :size] = conditioned(rng, size)
    w, g = cone_interior(rng, kind, dual=True), rng.uniform(0.5, 2.0)
    if kind == "zero":
        f = rng.standard_normal(size)
        rows.add("zero", M, f)
        rows.add("nonneg", -g * (w @ M), -g * (w @ f + 1.0))
    else:
        rows.add(kind, -M, np.zeros(size))
        rows.add("nonneg", g * (w @ M), -g)


def unbounded_core(rng, rows, kind):
    """Rows over the first variables that keep a ray d, and a cost q with
    q'd < 0 and q'x <= 0 on them: M x in the cone and q = -M'w for w inside
    the dual cone (d = M^-1 v, v inside the cone); for zero rows G x = 0
    beside d'x >= 0, d spanning G's null space, and q = -d. Returns (q, d)
    over the core's variables."""
    size = PLAIN_CONES[kind][1]
    if kind == "zero":
        G = rng.standard_normal((size, size + 1))
        d = np.linalg.svd(G)[2][-1]
        rows.add("zero", np.c_[G, np.zeros((size, rows.n - size - 1))], np.zeros(size))
        rows.add("nonneg", -np.r_[d, np.zeros(rows.n - size - 1)], 0.0)
        return -rng.uniform(0.5, 2.0) * d, d
    M = conditioned(rng, size)
    rows.add(kind, -np.c_[M, np.zeros((size, rows.n - size))], np.zeros(size))
    return -M.T @ cone_interior(rng, kind, dual=True), np.linalg.solve(M, cone_interior(
        rng, kind, dual=False))


def core_width(kind, unbounded):
    return PLAIN_CONES[kind][1] + (kind == "zero" and unbounded)


def meeting_rows(rng, rows, count, ray=None):
    """count rows g'x <= h, h > 0, that the origin meets and, where given,
    the ray keeps (g'ray < 0)."""
    for _ in range(count):
        g = rng.standard_normal(rows.n)
        if ray is not None and g @ ray > 0:
            g -= 1.5 * (g @ ray) / (ray @ ray) * ray
        rows.add("nonneg", g, rng.uniform(0.5, 1.5))


# Beside an infeasible core, the extra variables x_e and the verdicts that
# are right: x_e >= 0 at no cost, at a positive or a negative cost (a ray
# then proves the dual infeasible too), boxed at a negative cost, free at no
# cost in rows the origin meets, and a cost -A'z for z in the dual cones,
# whose dual is then feasible.
INFEASIBLE_EXTRAS = {"x_e >= 0, no cost": "PrimalInfeasible",
                     "x_e >= 0, cost > 0": "PrimalInfeasible",
                     "x_e >= 0, cost < 0": EITHER,
                     "x_e in [0, 1], cost < 0": "PrimalInfeasible",
                     "x_e free, no cost, rows the origin meets": "PrimalInfeasible",
                     "x_e >= 0, dual feasible": "PrimalInfeasible"}
# Beside an unbounded core: boxes at no cost or a random one, x_e >= 0 at a
# positive cost, and rows the ray keeps.
RAY_EXTRAS = ("x_e in [0, 1], no cost", "x_e in [0, 1], random cost", "x_e >= 0, cost > 0",
              "x_e >= 0, rows the ray keeps")


def plain_problem(rng, kind, mode, extras, unbounded):
    """A, q, b and the layout of one problem: the core of its kind beside
    `extras` variables as the mode says."""
    width = core_width(kind, unbounded)
    rows = Rows(width + extras)
    q, ray = np.zeros(rows.n), None
    if unbounded:
        q[:width], core_ray = unbounded_core(rng, rows, kind)
        ray = np.r_[core_ray, np.zeros(extras)]
    else:
        infeasible_core(rng, rows, kind)
    for j in range(width, rows.n):
        if "free" not in mode:
            rows.add("nonneg", -np.eye(rows.n)[j], 0.0)
        if "[0, 1]" in mode:
            rows.add("nonneg", np.eye(rows.n)[j], 1.0)
    cost = rng.uniform(0.5, 1.5, extras)
    q[width:] = {"cost > 0": cost, "cost < 0": -cost,
                 "random cost": rng.standard_normal(extras)}.get(mode.split(", ")[-1], 0.0)
    if "rows the" in mode:
        meeting_rows(rng, rows, 2, ray)
    A, b = rows.problem()
    if "dual feasible" in mode:
        q = -A.T @ rows.dual_point(rng)
    return A, q, b, rows.layout()


PLAIN_SIZE = 8
# (q unit, b unit, extra variables) of each core and mode
PLAIN_BATCHES = ((1.0, 1.0, 1), (1.0, 1.0, 2), (1.0, 1e4, 1), (1e3, 1.0, 1))


def plain_batch(kind, mode, unbounded, q_unit, b_unit, extras):
    """PLAIN_SIZE problems of one core kind and mode, the second half in a
    Gaussian basis x = B y."""
    rng = rng_of("plain", kind, mode, unbounded, q_unit, b_unit, extras)
    problems = []
    for j in range(PLAIN_SIZE):
        A, q, b, layout = plain_problem(rng, kind, mode, extras, unbounded)
        if j >= PLAIN_SIZE // 2:
            B = rng.standard_normal((A.shape[1], A.shape[1]))
            A, q = A @ B, B.T @ q
        problems.append((np.zeros((A.shape[1], A.shape[1])), A, q_unit * q, b_unit * b))
    return uf.Batch.from_problems(problems, layout)


def plain_cores(corpus, kind_name):
    for kind in PLAIN_CONES:
        modes = [(mode, False, expected) for mode, expected in INFEASIBLE_EXTRAS.items()]
        modes += [(mode, True, "DualInfeasible") for mode in RAY_EXTRAS]
        for (mode, unbounded, expected), (q_unit, b_unit, extras) in itertools.product(
                modes, PLAIN_BATCHES):
            core = "unbounded" if unbounded else "infeasible"
            case = (f"{core} {kind} core / {mode} / {extras} extra / q x {q_unit:g}, "
                    f"b x {b_unit:g}")
            corpus.solve(kind_name, case, plain_batch(kind, mode, unbounded, q_unit, b_unit,
                                                      extras), expected)


def contradictory_lp(rng, n, count, cost):
    """a'x <= -1 and a'x >= 1 beside `count` rows the origin meets, with a
    random cost or none; the verdict that is right (both where a ray x,
    a'x = 0 and G x <= 0 with q'x < 0, exists too)."""
    a = rng.standard_normal(n)
    rows = Rows(n)
    rows.add("nonneg", np.vstack([a, -a]), [-1.0, -1.0])
    meeting_rows(rng, rows, count)
    A, b = rows.problem()
    q = rng.standard_normal(n) if cost else np.zeros(n)
    return A, q, b, rows.layout(), EITHER if cost and has_ray(A[2:], a, q) else "PrimalInfeasible"


def has_ray(G, a, q):
    """Whether min q'x over a'x = 0, G x <= 0, |x| <= 1 is negative."""
    found = linprog(q, A_ub=G, b_ub=np.zeros(len(G)), A_eq=a[None], b_eq=[0.0],
                    bounds=[(-1.0, 1.0)] * len(q), method="highs")
    return found.status == 0 and found.fun < -1e-9


def boxed_ray_lp(rng, n, count, cost):
    """minimize -x_1 (a random cost on the others, or none) over x_1 >= 0,
    the others in [0, 1], and `count` rows the origin meets and the ray e_1
    keeps."""
    rows = Rows(n)
    ray = np.eye(n)[0]
    rows.add("nonneg", -ray, 0.0)
    for j in range(1, n):
        rows.add("nonneg", np.vstack([-np.eye(n)[j], np.eye(n)[j]]), [0.0, 1.0])
    meeting_rows(rng, rows, count, ray)
    A, b = rows.problem()
    q = np.r_[-1.0, rng.standard_normal(n - 1) if cost else np.zeros(n - 1)]
    return A, q, b, rows.layout(), "DualInfeasible"


def plain_lps(corpus, kind_name):
    """Random small LPs, 2, 3 or 5 variables, beside 1 to 4 rows."""
    for (name, make), n, count, cost in itertools.product(
            (("contradictory pair", contradictory_lp), ("ray e_1 beside boxes", boxed_ray_lp)),
            (2, 3, 5), (1, 2, 3, 4), (False, True)):
        rng = rng_of("plain LP", name, n, count, cost)
        made = [make(rng, n, count, cost) for _ in range(PLAIN_SIZE)]
        batch = uf.Batch.from_problems([(np.zeros((n, n)), A, q, b) for A, q, b, _, _ in made],
                                       made[0][3])
        corpus.solve(kind_name, f"LP {name} / {n} variables, {count} rows / "
                     + ("random cost" if cost else "no cost"), batch, [e for *_, e in made])


def plain_verdicts(corpus):
    plain_lps(corpus, "plain_verdicts")
    plain_cores(corpus, "plain_verdicts")


# ---- QPs in other units of x ------------------------------------------------------


UNITS_OF_X = (1e-4, 1.0, 1e2, 1e4, 1e6, 1e8, 1e9, 1e10)


def planted(generate, layout):
    """A Batch of test_units' planted problems (with optima from their
    solutions) keeping those solutions as planted_x."""
    problems, solutions = generate
    optimum = [0.5 * x @ P @ x + q @ x for (P, _, q, _), x in zip(problems, solutions)]
    batch = uf.Batch.from_problems(problems, layout, optimum)
    batch.planted_x = solutions
    return batch


def in_units(batch, W, cost=1.0):
    """The batch written in units W of x (x = W x'), its objective times
    cost: b W, q cost / W, P cost / W^2; its x* times W and optima times
    cost where it has them."""
    optimum = None if batch.optimum is None else cost * batch.optimum
    scaled = uf.Batch(batch.P * (cost / W) / W, batch.A, batch.q * (cost / W), W * batch.b,
                      batch.layout, optimum)
    scaled.planted_x = None if batch.planted_x is None else W * batch.planted_x
    return scaled


def qp_units(corpus):
    kind = "qp_units"
    # the Markowitz budget W is the users' unit of money: the objective
    # counts in it too. The slack cone QP is warm_solution's: in units 1 its
    # iterations match that kind's cold solves
    families = [("long-only Markowitz",
                 planted(tu.portfolio(rng_of("Markowitz")), Layout(zero=1, nonneg=20)), True),
                ("every slack cone QP",
                 every_slack_cone_qp(rng_of("every slack cone QP")), False),
                ("all-cones QP", uf.all_cones_qp(rng_of("all-cones QP")), False),
                ("box far off",
                 planted(tu.box_qp(rng_of("box far off QP"), batch=8), Layout(nonneg=16)), False)]
    for name, batch, budget in families:
        for W in UNITS_OF_X:
            scaled = in_units(batch, W, cost=W if budget else 1.0)
            # P > 0 in every family: x* is unique
            corpus.solve(kind, f"{name} / units {W:g}", scaled, "Solved",
                         reference=scaled.optimum, x_reference=scaled.planted_x)
    one_unit_qps(corpus, kind)


# QPs whose b or q is zero have one unit, x's: the tests' lasso split as
# x = u - v with u, v >= 0 (b = 0) and regulator that drives two masses on
# springs to rest (q = 0), and a point of least energy on an affine set
# inside a box (q = 0), beside the unit table's QP families with b or with q
# set to 0 (P > 0 in each: x* stays unique and bounded). Each is judged
# against its own objective in units 1.
def least_energy(rng, size=16, n=12, rows=4):
    """min 1/2 |x|^2 s.t. E x = f and |x_i| <= c_i."""
    problems = []
    for _ in range(size):
        E, c = rng.standard_normal((rows, n)), rng.uniform(0.6, 1.5, n)
        f = E @ rng.uniform(-0.5, 0.5, n)
        problems.append((np.eye(n), np.vstack([E, np.eye(n), -np.eye(n)]), np.zeros(n),
                         np.r_[f, c, c]))
    return uf.Batch.from_problems(problems, Layout(zero=rows, nonneg=2 * n))


ONE_UNIT_FAMILIES = ("random QP", "MPC QP", "small QP", "all-cones QP")


def from_test(P, A, q, b, cones):
    return uf.Batch(P, A, q, b, uf.Layout.of(cones))


def one_unit_batches():
    yield "lasso, b = 0", from_test(*tu.lasso(rng_of("lasso"), batch=16))
    yield "regulator, q = 0", from_test(*tu.regulator(rng_of("regulator"), batch=16))
    yield "least energy in a box, q = 0", least_energy(rng_of("least energy"))
    for name in ONE_UNIT_FAMILIES:
        batch = uf.batches(name)[0]
        yield f"{name}, b = 0", uf.Batch(batch.P, batch.A, batch.q, 0.0 * batch.b, batch.layout)
        yield f"{name}, q = 0", uf.Batch(batch.P, batch.A, 0.0 * batch.q, batch.b, batch.layout)


def one_unit_qps(corpus, kind):
    for name, batch in one_unit_batches():
        optimum = None
        # units 1 first: its objectives are the others' reference
        for W in sorted(UNITS_OF_X, key=lambda W: W != 1.0):
            scaled = in_units(batch, W)
            result = corpus.solve(kind, f"{name} / units {W:g}", scaled, "Solved",
                                  reference=optimum)
            if W == 1.0:
                optimum = cold_objective(scaled, result)


KINDS = {"warm_solution": warm_solution, "warm_small": warm_small, "warm_direct": warm_direct,
         "near_infeasible": near_infeasible, "no_interior": no_interior,
         "empty_rows": empty_rows, "known_cases": known_cases, "far_out": far_out,
         "qp_units": qp_units, "plain_verdicts": plain_verdicts}


# ---- report ------------------------------------------------------------------------


def case_line(rows):
    statuses = Counter(r["status"] for r in rows)
    iterations = [r["iterations"] for r in rows]
    its = ",".join(map(str, iterations)) if len(rows) <= 8 else f"total {sum(iterations)}"
    invalid = sum(r["valid"] is False for r in rows)
    return (", ".join(f"{s} {c}" for s, c in statuses.most_common())
            + (f", {invalid} fail the check" if invalid else "") + f"; iterations {its}")


def report(records, kinds, times):
    print(f"{'kind':<17}{'problems':>9}" + "".join(f"{o:>7}" for o in RANK)
          + f"{'iters':>8}{'time s':>8}")
    for kind in kinds:
        rows = [r for r in records if r["kind"] == kind]
        counts = Counter(outcome(r) for r in rows)
        print(f"{kind:<17}{len(rows):>9}" + "".join(f"{counts[o]:>7}" for o in RANK)
              + f"{sum(r['iterations'] for r in rows):>8}{times[kind]:>8.1f}")
    for kind in kinds:
        print(f"\n{kind}")
        cases = list(dict.fromkeys(r["case"] for r in records if r["kind"] == kind))
        width = max(len(c) for c in cases) + 2
        for case in cases:
            rows = [r for r in records if r["kind"] == kind and r["case"] == case]
            expected = "/".join(sorted({r["expected"] for r in rows}))
            print(f"  {case:<{width}}[{expected}] {case_line(rows)}")
    wrong = [r for r in records if outcome(r) == "wrong"]
    print(f"\nwrong verdicts or points failing their check: {len(wrong)}")
    for r in wrong:
        print(f"  {r['kind']} / {r['case']} / problem {r['problem']}: {r['status']} after "
              f"{r['iterations']} iterations (expected {r['expected']})"
              + (": " + "; ".join(r["why"]) if r["why"] else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the per-problem records here")
    parser.add_argument("--kinds",
                        help="comma-separated kinds (default: all of %s)" % ",".join(KINDS))
    args = parser.parse_args()
    kinds = list(KINDS) if not args.kinds else [k.strip() for k in args.kinds.split(",")]
    unknown = [k for k in kinds if k not in KINDS]
    if unknown:
        parser.error(f"unknown kinds {unknown}; known: {', '.join(KINDS)}")
    print(f"{zc.__file__}  ({zc.get_device_name()})")
    corpus, times = Corpus(), {}
    for kind in kinds:
        start = time.perf_counter()
        KINDS[kind](corpus)
        times[kind] = time.perf_counter() - start
    report(corpus.records, kinds, times)
    print(f"\n{len(corpus.records)} problems in {sum(times.values()):.1f} s")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"module": zc.__file__, "times": times, "records": corpus.records}, out,
                      indent=1)


if __name__ == "__main__":
    main()
