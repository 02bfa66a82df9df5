"""How a build judges infeasible and unbounded problems that sit beside one
large unrelated entry of the data.

Every problem has a planted certificate: a z* in the dual cone with A'z* = 0
and b'z* = -1 (primal infeasible), or a ray d with A d in -K, P d = 0 and
q'd = -1 beside a strictly feasible point (dual infeasible). Beside it stands
one entry that has nothing to do with the certificate: a bound x_j <= U whose
z* entry is 0, or an extra variable x_k >= 0 with d_k = 0 and cost C, with U
or C 1, 1e4 or 1e8 times the typical size of b or q (so every cell has the
same n and m). The whole b (or q) is then scaled by 1e-4, 1 and 1e4.

Each returned point is judged here by a measure free of the units of b and q:
b'z < 0, z in the dual cone and |A'z|inf <= 1e-6 |A|inf |z|inf for z; q'x < 0,
s in the cone, |Ax + s|inf <= 1e-6 |A|inf |x|inf and |Px|inf <= 1e-6 |P|inf
|x|inf for x.

    cd /tmp && PYTHONPATH=<build> ZERBAL_HOST_WORKERS=2 python verdict_sweep.py [--json out.json]
"""
import argparse
import json
import math
import time
import zlib

import numpy as np
import scipy.sparse as sp

import _zerbal_cuda as zc

S = zc.SolverStatus
NAMES = {member.value: name for name, member in S.__members__.items()}
TRUTH = {"primal": (S.PrimalInfeasible.value, S.AlmostPrimalInfeasible.value),
         "dual": (S.DualInfeasible.value, S.AlmostDualInfeasible.value)}
ENTRIES = [("none", 1.0), ("1e4", 1e4), ("1e8", 1e8)]
SCALES = [1e-4, 1.0, 1e4]
BATCH = 16
CONE_TOL, RESIDUAL_TOL = 1e-9, 1e-6


def svec(X):
    i, j = np.triu_indices(len(X))
    order = np.lexsort((i, j))
    i, j = i[order], j[order]
    return np.where(i == j, 1.0, math.sqrt(2.0)) * X[i, j]


def smat(v, k):
    i, j = np.triu_indices(k)
    order = np.lexsort((i, j))
    i, j = i[order], j[order]
    X = np.zeros((k, k))
    X[i, j] = np.where(i == j, 1.0, 1 / math.sqrt(2.0)) * v
    X[j, i] = X[i, j]
    return X


def exp_gap(x, y, z):
    """An upper bound on the distance of (x, y, z) from the closure of
    {y > 0, y e^(x/y) <= z}: the cheapest of raising z, lowering x, or moving
    y to 0 (where x <= 0 and z >= 0 are needed)."""
    shift, y = max(-y, 0.0), max(y, 0.0)
    corner = max(x, 0.0) + max(-z, 0.0) + y
    if y == 0.0:
        return shift + corner
    moves = [corner, max(y * math.exp(min(x / y, 700.0)) - z, 0.0)]
    if z > 0:
        moves.append(max(x - y * math.log(z / y), 0.0))
    return shift + min(moves)


def power_gap(x, y, z, a):
    """An upper bound on the distance of (x, y, z) from x^a y^(1-a) >= |z|, x, y >= 0."""
    return max(-x, 0.0) + max(-y, 0.0) + max(abs(z) - max(x, 0.0) ** a * max(y, 0.0) ** (1 - a), 0.0)


class Layout:
    """The slack rows' cones, in the module's row order."""

    def __init__(self, zero=0, nonneg=0, soc=(), psd=(), exp=0, power=()):
        self.zero, self.nonneg, self.soc, self.psd = zero, nonneg, list(soc), list(psd)
        self.exp, self.power = exp, list(power)
        self.blocks = ([("soc", d, d) for d in self.soc] + [("psd", k * (k + 1) // 2, k) for k in self.psd]
                       + [("exp", 3, None)] * exp + [("power", 3, a) for a in self.power])
        self.m = zero + nonneg + sum(size for _, size, _ in self.blocks)

    def widened(self):
        """The same cones with one more nonnegative row, the last of its kind."""
        return Layout(self.zero, self.nonneg + 1, self.soc, self.psd, self.exp, self.power)

    def cones(self):
        cones = zc.Cones()
        cones.num_zero_cones, cones.num_nonneg_cones = self.zero, self.nonneg
        cones.soc_cone_dims, cones.psd_cone_dims = self.soc, self.psd
        cones.num_exp_cones = self.exp
        cones.num_power_cones, cones.power_alphas = len(self.power), self.power
        return cones

    def conic(self, v):
        at = self.zero + self.nonneg
        for kind, size, param in self.blocks:
            yield kind, param, v[at:at + size]
            at += size

    def interior(self, rng, dual, sparse=False):
        """A point inside the cone (dual: the dual cone); sparse: a third of
        the nonnegative entries 0."""
        nonneg = rng.uniform(0.5, 1.5, size=self.nonneg)
        if sparse:
            nonneg[rng.choice(self.nonneg, self.nonneg // 3, replace=False)] = 0.0
        parts = [rng.normal(size=self.zero) if dual else np.zeros(self.zero), nonneg]
        for kind, _, param in self.blocks:
            if kind == "soc":
                u = rng.normal(size=param - 1)
                parts.append(np.r_[np.linalg.norm(u) + rng.uniform(0.5, 1.5), u])
            elif kind == "psd":
                G = rng.normal(size=(param, param))
                parts.append(svec(G @ G.T / param + 0.5 * np.eye(param)))
            elif kind == "exp" and dual:
                u, v = -rng.uniform(0.5, 1.5), rng.uniform(-1, 1)
                parts.append([u, v, -u * math.exp(v / u - 1) + rng.uniform(0.5, 1.5)])
            elif kind == "exp":
                x, y = rng.uniform(-1, 1), rng.uniform(0.5, 1.5)
                parts.append([x, y, y * math.exp(x / y) + rng.uniform(0.5, 1.5)])
            else:
                x, y = rng.uniform(0.5, 1.5, size=2)
                head = (x / param) ** param * (y / (1 - param)) ** (1 - param) if dual else \
                    x ** param * y ** (1 - param)
                parts.append([x, y, head * rng.uniform(-0.9, 0.9)])
        return np.concatenate(parts)

    def outside(self, v, dual):
        """How far v lies outside the cone (dual: the dual cone), relative to |v|inf."""
        worst = max(-v[self.zero:self.zero + self.nonneg].min(initial=0.0),
                    0.0 if dual else np.abs(v[:self.zero]).max(initial=0.0))
        for kind, param, w in self.conic(v):
            if kind == "soc":
                gap = np.linalg.norm(w[1:]) - w[0]
            elif kind == "psd":
                gap = -np.linalg.eigvalsh(smat(w, param))[0]
            elif kind == "exp":
                gap = exp_gap(w[0] - w[1], -w[0], w[2]) if dual else exp_gap(*w)
            else:
                gap = power_gap(w[0] / param, w[1] / (1 - param), w[2], param) if dual else \
                    power_gap(*w, param)
            worst = max(worst, gap)
        return worst / max(np.abs(v).max(), 1e-300)


# name: (cones of the planted rows, n, quadratic)
FAMILIES = {
    "LP": (Layout(nonneg=12), 6, False),
    "LP+eq": (Layout(zero=3, nonneg=10), 7, False),
    "QP": (Layout(nonneg=12), 6, True),
    "SOCP": (Layout(nonneg=8, soc=[5]), 5, False),
    "SOCP 6+9": (Layout(nonneg=8, soc=[6, 9]), 8, False),
    "SDP": (Layout(nonneg=8, psd=[4]), 6, False),
    "exp": (Layout(nonneg=8, exp=3), 6, False),
    "power": (Layout(nonneg=8, power=[0.3, 0.5, 0.7]), 6, False),
}


def insert_row(layout, A, b, row, value):
    at = layout.zero + layout.nonneg
    return np.insert(A, at, row, axis=0), np.insert(b, at, value), at


def planted_infeasible(rng, layout, n, quadratic):
    """z* in the dual cone with A'z* = 0, b'z* = -1, and the bound x_0 <= U
    (z* entry 0) as the last nonnegative row; returns P, A, q, b and the
    index of U in b. A linear cost is -A'y for y inside the dual cone, so
    the dual is strictly feasible and has no ray."""
    z = layout.interior(rng, dual=True, sparse=True)
    A = rng.normal(size=(layout.m, n))
    A -= np.outer(z, z @ A) / (z @ z)
    b = rng.normal(size=layout.m)
    b -= z * (b @ z + 1.0) / (z @ z)
    typical = np.sqrt(np.mean(b ** 2))
    A, b, at = insert_row(layout, A, b, np.eye(n)[0], typical)
    if quadratic:
        M = rng.normal(size=(n, n))
        return M.T @ M / n + 0.1 * np.eye(n), A, rng.normal(size=n), b, at
    y = layout.widened().interior(rng, dual=True)
    return np.zeros((n, n)), A, -A.T @ y, b, at


def planted_unbounded(rng, layout, n, quadratic):
    """A ray d: A d = -sigma with sigma in the cone, P d = 0, q'd = -1, a
    strictly feasible point, and an extra variable x_n >= 0 (its own last
    nonnegative row, d_n = 0) of cost C; returns P, A, q, b and the index
    of C in q."""
    d = rng.normal(size=n)
    d /= np.linalg.norm(d)
    sigma = layout.interior(rng, dual=False, sparse=True)
    A = rng.normal(size=(layout.m, n))
    A -= np.outer(A @ d + sigma, d)
    b = A @ rng.normal(size=n) + layout.interior(rng, dual=False)
    q = rng.normal(size=n)
    q -= d * (q @ d + 1.0)
    P = np.zeros((n + 1, n + 1))
    if quadratic:
        M = rng.normal(size=(n, n)) @ (np.eye(n) - np.outer(d, d))
        P[:n, :n] = M.T @ M / n
    A = np.hstack([A, np.zeros((layout.m, 1))])
    A, b, _ = insert_row(layout, A, b, -np.eye(n + 1)[n], 0.0)
    return P, A, np.r_[q, np.sqrt(np.mean(q ** 2))], b, n


def solve(layout, P, A, q, b):
    """One batch on the union pattern of its matrices, default settings."""
    batch, m, n = A.shape
    P_pattern = sp.csr_matrix(np.any(P != 0, axis=0))
    A_pattern = sp.csr_matrix(np.any(A != 0, axis=0))
    P_rows = np.repeat(np.arange(n), np.diff(P_pattern.indptr))
    A_rows = np.repeat(np.arange(m), np.diff(A_pattern.indptr))
    settings = zc.Settings()
    settings.verbose = False
    solver = zc.Solver(n, m, batch_size=batch,
                       P_row_offsets=P_pattern.indptr.astype(np.int64),
                       P_col_indices=P_pattern.indices.astype(np.int64),
                       A_row_offsets=A_pattern.indptr.astype(np.int64),
                       A_col_indices=A_pattern.indices.astype(np.int64),
                       cones=layout.cones(), settings=settings)
    return solver.solve(np.ascontiguousarray(P[:, P_rows, P_pattern.indices]),
                        np.ascontiguousarray(A[:, A_rows, A_pattern.indices]),
                        np.ascontiguousarray(q), np.ascontiguousarray(b))


def relative(residual, M, v):
    scale = np.abs(M).sum(axis=1).max() * np.abs(v).max()
    return np.abs(residual).max() / scale if scale > 0 else math.inf


def certificate(kind, layout, P, A, q, b, x, s, z):
    """Whether the point is a certificate of the planted kind, by the measures above."""
    if not (np.all(np.isfinite(x)) and np.all(np.isfinite(s)) and np.all(np.isfinite(z))):
        return False
    if kind == "primal":
        return bool(b @ z < 0 and layout.outside(z, dual=True) <= CONE_TOL
                    and relative(A.T @ z, A, z) <= RESIDUAL_TOL)
    return bool(q @ x < 0 and layout.outside(s, dual=False) <= CONE_TOL
                and relative(A @ x + s, A, x) <= RESIDUAL_TOL
                and (not np.any(P) or relative(P @ x, P, x) <= RESIDUAL_TOL))


def sweep():
    records = []
    for family, (planted, n, quadratic) in FAMILIES.items():
        layout = planted.widened()
        for kind, plant in (("primal", planted_infeasible), ("dual", planted_unbounded)):
            rng = np.random.default_rng(zlib.crc32(f"{family} {kind}".encode()))
            problems = [plant(rng, planted, n, quadratic) for _ in range(BATCH)]
            P, A, q, b = (np.array(v) for v in list(zip(*problems))[:4])
            at = problems[0][4]
            for entry, size in ENTRIES:
                for scale in SCALES:
                    qs, bs = q.copy(), b.copy()
                    if kind == "primal":
                        bs[:, at] *= size
                        bs *= scale
                    else:
                        qs[:, at] *= size
                        qs *= scale
                    result = solve(layout, P, A, qs, bs)
                    for k in range(BATCH):
                        status = int(result["status"][k])
                        records.append({
                            "family": family, "kind": kind, "entry": entry, "scale": scale,
                            "problem": k, "status": status, "status_name": NAMES[status],
                            "iterations": int(np.ravel(result["iterations"])[k]),
                            "certificate_check": certificate(
                                kind, layout, P[k], A[k], qs[k], bs[k],
                                result["x"][k], result["s"][k], result["z"][k])})
    return records


def tally(rows, kind):
    statuses = [r["status"] for r in rows]
    exact, almost = TRUTH[kind]
    counted = {exact, almost, S.Solved.value, S.AlmostSolved.value, S.NumericalError.value}
    by_scale = "/".join(str(sum(r["status"] == exact for r in rows if r["scale"] == scale))
                        for scale in SCALES)
    return [statuses.count(exact), statuses.count(exact) + statuses.count(almost),
            sum(r["certificate_check"] for r in rows), statuses.count(S.Solved.value),
            statuses.count(S.AlmostSolved.value), statuses.count(S.NumericalError.value),
            sum(s not in counted for s in statuses), by_scale,
            f"{np.mean([r['iterations'] for r in rows]):.1f}"]


def report(records):
    header = ["family", "kind", "entry", "exact", "+almost", "check", "Solved", "Almost",
              "NumErr", "other", "exact@b|q x1e-4/1/1e4", "iters"]
    widths = [9, 6, 5, 5, 7, 5, 6, 6, 6, 5, 21, 5]
    line = lambda cells: "  ".join(str(c).rjust(w) if i > 2 else str(c).ljust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(header))
    totals = np.zeros(7, dtype=int)
    for family in FAMILIES:
        for kind in TRUTH:
            for entry, _ in ENTRIES:
                rows = [r for r in records
                        if (r["family"], r["kind"], r["entry"]) == (family, kind, entry)]
                cells = tally(rows, kind)
                totals += cells[:7]
                print(line([family, kind, entry, *cells]))
    iterations = np.mean([r["iterations"] for r in records])
    print(line(["total", "", "", *totals, "", f"{iterations:.1f}"]))
    others = {}
    for r in records:
        if r["status"] not in TRUTH[r["kind"]] + (S.Solved.value, S.AlmostSolved.value,
                                                   S.NumericalError.value):
            key = f"{r['kind']}:{r['status_name']}"
            others[key] = others.get(key, 0) + 1
    print("other statuses:", others or "none")


def single(cones, P, A, q, b):
    layout = Layout(**cones)
    result = solve(layout, np.array([P], float), np.array([A], float),
                   np.array([q], float), np.array([b], float))
    status = int(np.ravel(result["status"])[0])
    return (f"{NAMES[status]:<22} iterations {int(np.ravel(result['iterations'])[0]):3d}  "
            f"objective {float(np.ravel(result['obj_val'])[0]): .6g}  "
            f"|x| {np.linalg.norm(result['x'][0]):.3g}")


def cases():
    print("1. min 1/2 x0^2 - x1 + c x2, x >= 0 (unbounded along x1: DualInfeasible)")
    for c in (1e4, 1e6, 1e2):
        print(f"   c = {c:g}: " + single({"nonneg": 3}, np.diag([1.0, 0, 0]), -np.eye(3),
                                         [0, -1, c], np.zeros(3)))
    print("2. x0 >= 1, x0 <= 0, -1 <= x1 <= U, cost (1, 1) (PrimalInfeasible)")
    for U in (1e6, 1e8):
        print(f"   U = {U:g}: " + single({"nonneg": 4}, np.zeros((2, 2)),
                                         [[-1, 0], [1, 0], [0, 1], [0, -1]], [1, 1],
                                         [-1, 0, U, 1]))
    print("3. min -1e-4 x0 + 5e-5 x1 + 1e4 x2, x >= 0, x0 - x1 <= 1 "
          "(unbounded along (1, 1, 0): DualInfeasible)")
    print("   " + single({"nonneg": 4}, np.zeros((3, 3)), np.vstack([-np.eye(3), [1, -1, 0]]),
                         [-1e-4, 5e-5, 1e4], [0, 0, 0, 1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the per-problem records here")
    args = parser.parse_args()
    print(f"{zc.__file__}  ({zc.get_device_name()})")
    start = time.perf_counter()
    records = sweep()
    elapsed = time.perf_counter() - start
    report(records)
    print(f"{len(records)} problems in {elapsed:.1f} s\n\ncases")
    cases()
    if args.json:
        with open(args.json, "w") as out:
            json.dump(records, out, indent=1)


if __name__ == "__main__":
    main()
