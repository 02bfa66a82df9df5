"""Verdicts and iterations of feasible, bounded problems whatever the units of
q, b and x: each family of bench/unit_families.py (batches of 8 or 12
problems of one structure, several seeds) is solved at default settings with
q x k, separately b x k, and x in units 1/k: b x k, q / k and P / k^2, the
same problem with x* times k (to k = 1e10 on that side).

Per family, side (q or b) and k: the problems not Solved (of them
AlmostSolved), the total iterations, and every other status; an infeasibility
certificate (exact or Almost) on these feasible problems is the worst fault
and is flagged with "!!!".

Every Solved or AlmostSolved point is judged here on the returned x, s, z
(and z_x) against the scaled data, inf-norms, with 10x slack on the
tolerances of its status (1e-8 Solved; 1e-4 feasibility and 5e-5 gap
AlmostSolved):
  |Ax + s - b| <= tol max(1, |Ax| + |s| + |b|),
  |Px + q + A'z - z_x| <= tol max(1, |Px| + |A'z| + |z_x| + |q|),
  |primal - dual| <= tol max(1, min(|primal|, |dual|)),
  s, z (and x, z_x on the direct-x cones) in their cones (duals) to tol
  relative to each vector's inf-norm;
and for P = 0 and q x k the objective q'x equal to k times the optimum at
k = 1 to 1e-6 relative (5e-4 for AlmostSolved), and for x x k the
objective of every family equal to the optimum, the optimum being the
planted one where the family plants it and otherwise the objective of the
problem Solved at k = 1. The optimum scales with k for b x k too (the
cones are cones), but there Solved's absolute gap tolerance allows more
than 1e-6 relative once b is small, so that objective is reported beside
the oracle, not in it.

The iterations of the linear-cost families at q x k are compared with
q x 1 in total, and over the problems Solved at both scales (a problem that
stalls after a few iterations lowers the plain total).

    PYTHONPATH=build ZERBAL_HOST_WORKERS=4 .venv/bin/python bench/unit_table.py \\
        [--json out.json] [--families name,...] [--scales 1e-4,1,1e4] [--sides q,b,x]
"""
import argparse
import json
import os
import time
from collections import Counter, defaultdict

import numpy as np

import _zerbal_cuda as zc
from unit_families import FAMILIES, batches

SCALES = [1e-4, 1e-2, 1.0, 1e2, 1e3, 1e4, 1e6, 1e8]
# x x k goes one step further: a portfolio of 1e10 dollars
X_SCALES = [1e10]
SIDES = ("q", "b", "x")
# Total iterations of the linear-cost families at q x k against q x 1.
ITERATION_BANDS = {1e-4: 0.10, 1e-2: 0.05, 1e2: 0.05, 1e3: 0.05, 1e4: 0.05, 1e6: 0.10}
SLACK = 10.0

S = zc.SolverStatus
NAME = {member.value: name for name, member in S.__members__.items()}
SOLVED, ALMOST = S.Solved.value, S.AlmostSolved.value
CERTIFICATES = {S.PrimalInfeasible.value, S.DualInfeasible.value,
                S.AlmostPrimalInfeasible.value, S.AlmostDualInfeasible.value}
NO_VERDICT = {S.InsufficientProgress.value, S.MaxIterations.value, S.NumericalError.value}


def inf(v):
    return float(np.abs(v).max(initial=0.0))


def oracle(batch, j, status, x, s, z, zx, P, q, b):
    """Why the returned point fails the tests of its status, or []."""
    if not all(np.all(np.isfinite(v)) for v in (x, s, z, zx)):
        return ["non-finite point"]
    A, layout = batch.A[j], batch.layout
    feas, gap_tol = (1e-8, 1e-8) if status == SOLVED else (1e-4, 5e-5)
    Ax, Px, Atz = A @ x, P @ x, A.T @ z
    zx_full = direct_duals(batch, zx)
    primal, dual = 0.5 * x @ Px + q @ x, -0.5 * x @ Px - b @ z
    tests = {
        "primal residual": inf(Ax + s - b) / (feas * max(1.0, inf(Ax) + inf(s) + inf(b))),
        "dual residual": inf(Px + q + Atz - zx_full)
        / (feas * max(1.0, inf(Px) + inf(Atz) + inf(zx_full) + inf(q))),
        "gap": abs(primal - dual) / (gap_tol * max(1.0, min(abs(primal), abs(dual)))),
        "s cone": layout.outside_slack(s, dual=False) / feas,
        "z cone": layout.outside_slack(z, dual=True) / feas,
    }
    if layout.direct:
        tests["x cone"], tests["z_x cone"] = (v / feas for v in layout.outside_direct(x, zx))
    return [f"{name} {value:.3g}x tol" for name, value in tests.items() if not value <= SLACK]


def direct_duals(batch, zx):
    """z_x spread onto the entries of x its cones sit on."""
    full = np.zeros(batch.n)
    at = 0
    for _, idx, _ in batch.layout.direct:
        full[idx] += zx[at:at + len(idx)]
        at += len(idx)
    return full


def certificate_measures(batch, j, status, x, s, z, zx, P, q, b):
    """How good a certificate the returned point is, free of the units of b
    and q: for z, b'z < 0 and |A'z - z_x| against |A| |z|; for a ray x,
    q'x < 0 and |Ax + s|, |Px| against |A| |x|, |P| |x|."""
    A, layout = batch.A[j], batch.layout
    norm_A = np.abs(A).sum(axis=1).max()
    if status in (S.PrimalInfeasible.value, S.AlmostPrimalInfeasible.value):
        measure = inf(A.T @ z - direct_duals(batch, zx)) / max(norm_A * inf(z), 1e-300)
        return (f"b'z {b @ z:.3g}, |A'z - z_x|/(|A||z|) {measure:.2g}, "
                f"z outside dual cone {layout.outside_slack(z, dual=True):.2g}")
    measure = inf(A @ x + s) / max(norm_A * inf(x), 1e-300)
    norm_P = np.abs(P).sum(axis=1).max()
    ray = inf(P @ x) / max(norm_P * inf(x), 1e-300) if norm_P else 0.0
    return (f"q'x {q @ x:.3g}, |Ax + s|/(|A||x|) {measure:.2g}, |Px|/(|P||x|) {ray:.2g}, "
            f"s outside cone {layout.outside_slack(s, dual=False):.2g}")


def objective_off(status, objective, expected):
    """The relative error of q'x against k times the optimum at k = 1, and
    why it fails, or None when it passes."""
    off = abs(objective - expected) / max(abs(expected), 1e-300)
    if off <= (1e-6 if status == SOLVED else 5e-4):
        return off, None
    return off, f"objective {objective:.10g} vs {expected:.10g} (rel {off:.2g})"


def fmt(k):
    return f"{k:g}"


def side_scales(side, scales):
    """The scales of one side: x takes X_SCALES beyond the largest."""
    extra = [k for k in X_SCALES if side == "x" and scales and k > max(scales)]
    return list(scales) + extra


def unit_factors(side, k):
    """The factors of P, q and b with one side in units k."""
    return {"q": (1.0, k, 1.0), "b": (1.0, 1.0, k), "x": (1.0 / (k * k), 1.0 / k, k)}[side]


def objective_of(P, q, x):
    return 0.5 * x @ P @ x + q @ x


def run_family(name, scales, sides, records):
    for seed, batch in enumerate(batches(name)):
        P_values, A_values = batch.values()
        reference = batch.optimum
        # the optima the sides can be held to: a linear cost's on every side,
        # a QP's where x alone changes units
        checked = [side for side in sides if batch.linear or side == "x"]
        cells = [(side, k) for side in sides for k in side_scales(side, scales) if k != 1.0]
        # k = 1 first: the reference objective of families without a planted one
        if 1.0 in scales or (reference is None and checked):
            cells.insert(0, ("q", 1.0))
        for side, k in cells:
            p_factor, q_factor, b_factor = unit_factors(side, k)
            P, q, b = p_factor * batch.P, q_factor * batch.q, b_factor * batch.b
            # a Solver of its own per solve, so that no build can carry state
            # from one scale to the next
            result = batch.solver().solve(p_factor * P_values, A_values,
                                          np.ascontiguousarray(q), np.ascontiguousarray(b))
            if k == 1.0 and reference is None and checked:
                reference = np.array([objective_of(P[j], q[j], result["x"][j])
                                      if int(result["status"][j]) == SOLVED else np.nan
                                      for j in range(batch.size)])
            iterations = np.ravel(result["iterations"])
            zx = result["z_x"] if batch.layout.direct else np.zeros((batch.size, 0))
            # the optimum scales with q and b, not with the units of x
            optimum = 1.0 if side == "x" else k
            for j in range(batch.size):
                status = int(result["status"][j])
                fails, objective, off, certificate = [], None, None, None
                if status in CERTIFICATES:
                    certificate = certificate_measures(batch, j, status, result["x"][j],
                                                       result["s"][j], result["z"][j], zx[j],
                                                       P[j], q[j], b[j])
                if status in (SOLVED, ALMOST):
                    fails = oracle(batch, j, status, result["x"][j], result["s"][j],
                                   result["z"][j], zx[j], P[j], q[j], b[j])
                    if side in checked and np.isfinite(reference[j]):
                        off, objective = objective_off(status,
                                                       objective_of(P[j], q[j], result["x"][j]),
                                                       optimum * reference[j])
                for record_side in ([side] if k != 1.0 else sides):
                    if k == 1.0 and 1.0 not in scales:
                        continue
                    # the objective belongs to the oracle for q and x; for b
                    # it is reported beside it, Solved's absolute gap
                    # tolerance allowing more than 1e-6 relative once b is small
                    records.append({
                        "family": name, "linear": batch.linear, "seed": seed, "problem": j,
                        "side": record_side, "scale": k, "status": NAME[status],
                        "iterations": int(iterations[j]),
                        "tau": float(np.ravel(result["tau"])[j]),
                        "kappa": float(np.ravel(result["kappa"])[j]),
                        "obj_val": float(np.ravel(result["obj_val"])[j]),
                        "checks": fails, "objective": objective, "objective_rel": off,
                        "certificate": certificate,
                        "oracle": fails + ([objective] if objective and record_side != "b"
                                           else [])})


def cell_stats(rows):
    statuses = Counter(r["status"] for r in rows)
    return {
        "problems": len(rows),
        "not_solved": len(rows) - statuses["Solved"],
        "almost": statuses["AlmostSolved"],
        "iterations": sum(r["iterations"] for r in rows),
        "no_verdict": sum(statuses[NAME[s]] for s in NO_VERDICT),
        "certificates": sum(statuses[NAME[s]] for s in CERTIFICATES),
        "oracle": sum(bool(r["oracle"]) for r in rows),
        "objective": sum(bool(r["objective"]) for r in rows),
        "statuses": statuses,
    }


def print_family_tables(records, names, scales, sides):
    index = defaultdict(list)
    for r in records:
        index[(r["family"], r["side"], r["scale"])].append(r)
    width = max(len(n) for n in names) + 2
    for side in sides:
        for title, key in (("not Solved (of them AlmostSolved); ! certificate, * fails oracle",
                            "not_solved"), ("total iterations", "iterations")):
            print(f"\n{side} x k: {title}")
            print(f"{'family':<{width}}{'kind':<6}{'#':>4}"
                  + "".join(f"{fmt(k):>10}" for k in side_scales(side, scales)))
            for name in names:
                rows = [index[(name, side, k)] for k in side_scales(side, scales)]
                kind = "lin" if rows[0] and rows[0][0]["linear"] else "QP"
                line = f"{name:<{width}}{kind:<6}{len(rows[0]):>4}"
                for cell in rows:
                    c = cell_stats(cell)
                    if key == "iterations":
                        text = str(c["iterations"])
                    else:
                        text = str(c["not_solved"]) + (f"({c['almost']})" if c["almost"] else "")
                        text += ("!" if c["certificates"] else "") + ("*" if c["oracle"] else "")
                    line += f"{text:>10}"
                print(line)


def print_faults(records, names, scales, sides):
    certificates = [r for r in records if S.__members__[r["status"]].value in CERTIFICATES]
    if certificates:
        print("\n!!! INFEASIBILITY CERTIFICATES ON FEASIBLE PROBLEMS !!!")
        for r in certificates:
            print(f"!!! {r['family']} seed {r['seed']} problem {r['problem']} {r['side']} x "
                  f"{fmt(r['scale'])}: {r['status']} after {r['iterations']} iterations, "
                  f"tau {r['tau']:.3g}, kappa {r['kappa']:.3g}; {r['certificate']}")
    print("\nstatuses other than Solved (iterations of each):")
    any_line = False
    for name in names:
        for side in sides:
            for k in side_scales(side, scales):
                cell = [r for r in records if r["family"] == name and r["side"] == side
                        and r["scale"] == k and r["status"] != "Solved"]
                if not cell:
                    continue
                any_line = True
                by_status = defaultdict(list)
                for r in cell:
                    by_status[r["status"]].append(r["iterations"])
                text = "; ".join(f"{s} {len(its)} ({', '.join(map(str, its))})"
                                 for s, its in sorted(by_status.items()))
                print(f"  {name:<22}{side} x {fmt(k):<7}{text}")
    if not any_line:
        print("  none")
    failed = [r for r in records if r["checks"]]
    print(f"\nSolved or AlmostSolved but fails residual, gap or cone tests: {len(failed)}")
    for r in failed:
        print(f"  {r['family']:<22}{r['side']} x {fmt(r['scale']):<7}seed {r['seed']} problem "
              f"{r['problem']:<3}{r['status']}: {'; '.join(r['checks'])}")
    print("\nobjective not the optimum at k = 1 (times k for q and b; count, worst relative "
          "error; q and x: fails the oracle, b: reported only):")
    any_line = False
    for name in names:
        for side in sides:
            for k in side_scales(side, scales):
                cell = [r for r in records if r["family"] == name and r["side"] == side
                        and r["scale"] == k and r["objective"]]
                if cell:
                    any_line = True
                    worst = max(r["objective_rel"] for r in cell)
                    statuses = Counter(r["status"] for r in cell)
                    print(f"  {name:<22}{side} x {fmt(k):<7}{len(cell):>3}  worst {worst:.2g}  "
                          + ", ".join(f"{s} {c}" for s, c in statuses.items()))
    if not any_line:
        print("  none")


def band_mark(side, k, ratio):
    if side != "q" or k not in ITERATION_BANDS:
        return ""
    return " ok" if abs(ratio - 1.0) <= ITERATION_BANDS[k] else f" OVER {ITERATION_BANDS[k]:.0%}"


def print_summary(records, scales, sides):
    print("\ntotals over the families (oracle: Solved or AlmostSolved failing the oracle; "
          "obj: objective off, counted in oracle for q and x)")
    print(f"{'':<26}{'problems':>9}{'!Solved':>8}{'Almost':>7}"
          f"{'iters':>8}{'InsProg':>8}{'MaxIt':>6}{'NumErr':>7}{'certif':>7}{'oracle':>7}{'obj':>5}")
    for side in sides:
        for k in side_scales(side, scales):
            rows = [r for r in records if r["side"] == side and r["scale"] == k]
            c = cell_stats(rows)
            st = c["statuses"]
            flag = "  !!!" if c["certificates"] else ""
            print(f"  {side} x {fmt(k):<21}{c['problems']:>9}{c['not_solved']:>8}{c['almost']:>7}"
                  f"{c['iterations']:>8}{st['InsufficientProgress']:>8}{st['MaxIterations']:>6}"
                  f"{st['NumericalError']:>7}{c['certificates']:>7}{c['oracle']:>7}"
                  f"{c['objective']:>5}{flag}")

    if 1.0 in scales:
        print("\nlinear-cost (P = 0) families, total iterations against k = 1:")
        for side in sides:
            base = sum(r["iterations"] for r in records
                       if r["linear"] and r["side"] == side and r["scale"] == 1.0)
            parts = []
            for k in scales:
                total = sum(r["iterations"] for r in records
                            if r["linear"] and r["side"] == side and r["scale"] == k)
                ratio = total / base if base else float("nan")
                parts.append(f"{fmt(k)}: {total} ({ratio:.3f}{band_mark(side, k, ratio)})")
            print(f"  {side} x k  " + ", ".join(parts))
        print("the same over the problems Solved both at k and at k = 1:")
        solved_at_one = {(r["family"], r["seed"], r["problem"]) for r in records
                         if r["linear"] and r["side"] == sides[0] and r["scale"] == 1.0
                         and r["status"] == "Solved"}
        at_one = {(r["family"], r["seed"], r["problem"]): r["iterations"] for r in records
                  if r["side"] == sides[0] and r["scale"] == 1.0}
        for side in sides:
            parts = []
            for k in scales:
                pairs = [(r["iterations"], at_one[key]) for r in records
                         if r["side"] == side and r["scale"] == k and r["status"] == "Solved"
                         and (key := (r["family"], r["seed"], r["problem"])) in solved_at_one]
                total, base = (sum(v) for v in zip(*pairs)) if pairs else (0, 0)
                ratio = total / base if base else float("nan")
                parts.append(f"{fmt(k)}: {total}/{base} of {len(pairs)} "
                             f"({ratio:.3f}{band_mark(side, k, ratio)})")
            print(f"  {side} x k  " + ", ".join(parts))
    if 1e8 in scales:
        print("\nlosses at k = 1e8 (not Solved / neither Solved nor AlmostSolved / of problems):")
        for side in sides:
            rows = [r for r in records if r["side"] == side and r["scale"] == 1e8]
            c = cell_stats(rows)
            print(f"  {side} x 1e8: {c['not_solved']} / {c['not_solved'] - c['almost']} / "
                  f"{c['problems']}")
    moderate = [k for k in scales if 1e-4 <= k <= 1e6]
    if moderate:
        print(f"\nk in {fmt(moderate[0])}..{fmt(moderate[-1])}:")
        for side in sides:
            c = cell_stats([r for r in records if r["side"] == side and r["scale"] in moderate])
            print(f"  {side} x k: {c['not_solved']} not Solved of {c['problems']}, AlmostSolved "
                  f"{c['almost']} ({c['almost'] / max(c['problems'], 1):.1%}), InsufficientProgress/"
                  f"MaxIterations/NumericalError {c['no_verdict']}, certificates {c['certificates']}, "
                  f"fails oracle {c['oracle']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the per-problem records here")
    parser.add_argument("--families", help="comma-separated family names (default: all)")
    parser.add_argument("--scales", help="comma-separated factors k (default: %s)"
                        % ",".join(map(fmt, SCALES)))
    parser.add_argument("--sides", default=",".join(SIDES),
                        help="some of q, b and x (default %s)" % ",".join(SIDES))
    parser.add_argument("--list", action="store_true", help="list the families and exit")
    args = parser.parse_args()
    if args.list:
        for name, (_, seeds, origin) in FAMILIES.items():
            batch = batches(name)[0]
            print(f"{name:<22}{'lin' if batch.linear else 'QP':<4}n {batch.n:<4}m {batch.m:<4}"
                  f"{seeds} x {batch.size:<4}{batch.layout.describe()}; {origin}")
        return
    names = list(FAMILIES) if not args.families else [n.strip() for n in args.families.split(",")]
    unknown = [n for n in names if n not in FAMILIES]
    if unknown:
        parser.error(f"unknown families {unknown}; known: {', '.join(FAMILIES)}")
    scales = SCALES if not args.scales else sorted(float(v) for v in args.scales.split(","))
    sides = [s.strip() for s in args.sides.split(",")]
    if not set(sides) <= set(SIDES):
        parser.error("--sides takes some of q, b and x")

    workers = os.environ.get("ZERBAL_HOST_WORKERS", "")
    print(f"device: {zc.get_device_name()}  (ZERBAL_HOST_WORKERS={workers})")
    print(f"module: {zc.__file__}")
    print(f"scales k: {', '.join(map(fmt, scales))} (x also {', '.join(map(fmt, X_SCALES))}); "
          f"sides: {', '.join(sides)}")
    start = time.perf_counter()
    records, times = [], {}
    for name in names:
        begin = time.perf_counter()
        run_family(name, scales, sides, records)
        times[name] = time.perf_counter() - begin
    elapsed = time.perf_counter() - start

    print(f"\n{'family':<22}{'kind':<5}{'problems':>9}{'time s':>8}  cones")
    for name in names:
        batch = batches(name)[0]
        count = len({(r["seed"], r["problem"]) for r in records if r["family"] == name})
        print(f"{name:<22}{'lin' if batch.linear else 'QP':<5}{count:>9}{times[name]:>8.1f}  "
              f"{batch.layout.describe()} (n {batch.n}, m {batch.m})")
    print_family_tables(records, names, scales, sides)
    print_faults(records, names, scales, sides)
    print_summary(records, scales, sides)
    print(f"\n{len(records)} problem solves (k = 1 counted once per side) in {elapsed:.1f} s")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"device": zc.get_device_name(), "module": zc.__file__, "scales": scales,
                       "sides": sides, "elapsed_s": elapsed, "records": records}, out, indent=1)


if __name__ == "__main__":
    main()
