"""Statuses at extreme scales: 14 families of 8 problems each (feasible,
primal infeasible with a planted certificate, unbounded with a planted ray),
solved at default settings with b, q, the rows of A with b, or P multiplied
by factors from 1e-6 to 1e10. Every verdict is judged here on the returned
x, s, z:

- false certificate: an infeasibility status on a feasible problem or of the
  wrong kind, or a point that fails the certificate measure
  |A'z|inf <= eps |A|inf |z|inf with b'z < 0 and z in the dual cone (for a
  ray: |Ax + s|inf and |Px|inf against |A|inf |x|inf and |P|inf |x|inf,
  q'x < 0, s in the cone), eps 1e-6, or 1e-3 for the Almost statuses;
- missed certificate: an infeasible or unbounded problem that does not end
  with a status of its own kind (exact or Almost);
- Solved without a solution: Solved or AlmostSolved on a problem without a
  solution, or a point that fails, with 10x slack, the residual and gap tests
  of its status measured against their own terms (inf-norms):
  |Ax + s - b| <= tol max(1, |Ax| + |s| + |b|),
  |Px + q + A'z| <= tol max(1, |Px| + |A'z| + |q|),
  |primal - dual| <= tol max(1, min(|primal|, |dual|)), s and z in their
  cones; for the LPs also an objective off by more than 1e-6 relative (and
  1e-8, Solved's absolute gap, absolute) from HiGHS's optimum of the unscaled
  problem times the factor (the optimum scales exactly with b and q, and
  HiGHS's absolute tolerances do not).

    PYTHONPATH=build ZERBAL_HOST_WORKERS=2 .venv/bin/python bench/scale_table.py [--json out.json]
"""
import argparse
import json
import sys
import time
from collections import Counter
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

import _zerbal_cuda as zc  # noqa: E402
from test_status_scales import (SEEDS, Family, bounded_lp, chain_qp, lp_optimum, standard_lp,  # noqa: E402
                                planted_infeasible, planted_unbounded, random_qp, soc_interior)

BATCH = 8
PRIMAL_STATUSES = {zc.PrimalInfeasible.value, zc.AlmostPrimalInfeasible.value}
DUAL_STATUSES = {zc.DualInfeasible.value, zc.AlmostDualInfeasible.value}
ALMOST_STATUSES = {zc.AlmostPrimalInfeasible.value, zc.AlmostDualInfeasible.value}
SOLVED, ALMOST_SOLVED = zc.Solved.value, zc.AlmostSolved.value


def mpc_qp(rng, states=3, inputs=2, horizon=10):
    """Stages [u_t, x_t+1] of x_t+1 = F x_t + G u_t from x_0 of norm 4, F a
    contraction, costs x'Qx + u'Ru plus a linear term on the states,
    |u| <= 0.5 and |x| <= 5 (u = 0 stays strictly inside)."""
    stage = states + inputs
    n, zero = horizon * stage, horizon * states
    F = 0.98 * np.linalg.qr(rng.normal(size=(states, states)))[0]
    G = rng.normal(size=(states, inputs))
    x0 = rng.normal(size=states)
    x0 *= 4.0 / np.linalg.norm(x0)
    weights = np.tile(np.r_[rng.uniform(0.1, 0.5, inputs), rng.uniform(1.0, 2.0, states)], horizon)
    q = np.tile(np.r_[np.zeros(inputs), np.ones(states)], horizon) * rng.normal(scale=0.5, size=n)
    dynamics = np.zeros((zero, n))
    for t in range(horizon):
        rows, o = slice(t * states, (t + 1) * states), t * stage
        dynamics[rows, o:o + inputs] = -G
        dynamics[rows, o + inputs:o + stage] = np.eye(states)
        if t:
            dynamics[rows, o - states:o] = -F
    bounds = np.tile(np.r_[0.5 * np.ones(inputs), 5.0 * np.ones(states)], 2 * horizon)
    A = np.vstack([dynamics, np.eye(n), -np.eye(n)])
    b = np.r_[F @ x0, np.zeros(zero - states), bounds]
    return np.diag(2.0 * weights), A, q, b


def feasible_socp(rng, n=5, nonneg=6, soc=5):
    """Linear cost over nonnegative rows and one second-order cone, strictly
    feasible on both sides, so bounded with an optimum."""
    A = rng.normal(size=(nonneg + soc, n))
    b = A @ rng.normal(size=n) + np.r_[rng.uniform(0.1, 1.0, size=nonneg), soc_interior(rng, soc)]
    y = np.r_[rng.uniform(0.5, 1.5, size=nonneg), soc_interior(rng, soc)]
    return np.zeros((n, n)), A, -A.T @ y, b


def portfolio_qp(rng, assets=20, factors=3):
    """min 1/2 x'Sx - mu'x, sum x = 1, x >= 0 with a factor covariance S."""
    F = rng.normal(scale=0.3, size=(assets, factors))
    sigma = F @ F.T + np.diag(rng.uniform(0.05, 0.2, size=assets))
    A = np.vstack([np.ones((1, assets)), -np.eye(assets)])
    return sigma, A, -rng.normal(0.05, 0.1, size=assets), np.r_[1.0, np.zeros(assets)]


def infeasible_qp_with_equalities(rng, n=6, m=12, zero=4):
    """The planted QP with its first rows made equalities, each with a random
    sign: z* then changes sign there, as only a free dual entry may."""
    P, A, q, b = planted_infeasible(rng, n, m, quadratic=True)
    signs = np.r_[rng.choice([-1.0, 1.0], size=zero), np.ones(m - zero)]
    return P, A * signs[:, None], q, b * signs


def unbounded_socp(rng, n=5, nonneg=6, soc=5):
    """A ray d with -Ad in the cone (nonnegative rows, some zero, and a
    second-order cone) and q'd = -1, with a strictly feasible point."""
    d = rng.normal(size=n)
    d /= np.linalg.norm(d)
    ray_slack = np.r_[rng.uniform(0.1, 1.0, size=nonneg), soc_interior(rng, soc)]
    ray_slack[rng.choice(nonneg, nonneg // 3, replace=False)] = 0.0
    A = rng.normal(size=(nonneg + soc, n))
    A -= np.outer(A @ d + ray_slack, d)
    b = A @ rng.normal(size=n) + np.r_[rng.uniform(0.1, 1.0, size=nonneg), soc_interior(rng, soc)]
    q = rng.normal(size=n)
    q -= d * (q @ d + 1.0)
    return np.zeros((n, n)), A, q, b


# name: (truth, generator, zero rows, second-order cone dimension)
FAMILIES = {
    "chain QP": ("feasible", chain_qp, 25, 0),
    "MPC QP": ("feasible", mpc_qp, 30, 0),
    "random QP": ("feasible", random_qp, 0, 0),
    "bounded LP": ("feasible", bounded_lp, 0, 0),
    "standard-form LP": ("feasible", standard_lp, 4, 0),
    "SOCP": ("feasible", feasible_socp, 0, 5),
    "portfolio QP": ("feasible", portfolio_qp, 1, 0),
    "infeasible LP": ("primal", lambda rng: planted_infeasible(rng, 6, 12), 0, 0),
    "infeasible QP": ("primal", lambda rng: planted_infeasible(rng, 6, 12, quadratic=True), 0, 0),
    "infeasible QP eq": ("primal", infeasible_qp_with_equalities, 4, 0),
    "infeasible SOCP": ("primal", lambda rng: planted_infeasible(rng, 5, 9, soc=5), 0, 5),
    "unbounded LP": ("dual", lambda rng: planted_unbounded(rng, 6, 8), 0, 0),
    "unbounded QP": ("dual", lambda rng: planted_unbounded(rng, 6, 8, quadratic=True), 0, 0),
    "unbounded SOCP": ("dual", unbounded_socp, 0, 5),
}

FACTORS = [1e-6, 1e-3, 1e3, 1e6, 1e8]
SCALINGS = ([("none", 1.0)] + [(kind, f) for kind in ("b", "q", "rows", "P") for f in FACTORS]
            + [("b", 1e10), ("q", 1e10)])


def make_family(name):
    _, generate, zero, soc = FAMILIES[name]
    rng = np.random.default_rng(SEEDS.get(name, sum(map(ord, name))))
    return Family([generate(rng) for _ in range(BATCH)], zero=zero, soc=soc)


def inf(v):
    return np.abs(v).max(initial=0.0)


def certificate_failure(family, k, status, x, s, z):
    """Why the returned point is no certificate of its status, or None."""
    P, A, q, b = family.P[k], family.A[k], family.q[k], family.b[k]
    eps = 1e-3 if status in ALMOST_STATUSES else 1e-6
    norm_A = np.abs(A).sum(axis=1).max()
    if status in PRIMAL_STATUSES:
        if not b @ z < 0:
            return f"b'z = {b @ z:.3g}"
        if family.outside_cone(z, dual=True) > 1e-9:
            return "z outside the dual cone"
        measure = inf(A.T @ z) / (norm_A * inf(z))
    else:
        if not q @ x < 0:
            return f"q'x = {q @ x:.3g}"
        if family.outside_cone(s, dual=False) > 1e-9:
            return "s outside the cone"
        measure = inf(A @ x + s) / (norm_A * inf(x))
        if np.any(P):
            measure = max(measure, inf(P @ x) / (np.abs(P).sum(axis=1).max() * inf(x)))
    return None if measure <= eps else f"certificate measure {measure:.3g}"


def solution_failure(family, k, status, x, s, z):
    """Why the returned point fails the tests of Solved or AlmostSolved, or None."""
    P, A, q, b = family.P[k], family.A[k], family.q[k], family.b[k]
    feas, gap_tol = (1e-8, 1e-8) if status == SOLVED else (1e-4, 5e-5)
    Ax, Px, Atz = A @ x, P @ x, A.T @ z
    primal, dual = 0.5 * x @ Px + q @ x, -0.5 * x @ Px - b @ z
    tests = {
        "primal residual": inf(Ax + s - b) / (feas * max(1.0, inf(Ax) + inf(s) + inf(b))),
        "dual residual": inf(Px + q + Atz) / (feas * max(1.0, inf(Px) + inf(Atz) + inf(q))),
        "gap": abs(primal - dual) / (gap_tol * max(1.0, min(abs(primal), abs(dual)))),
        "s cone": family.outside_cone(s, dual=False) / feas,
        "z cone": family.outside_cone(z, dual=True) / feas,
    }
    failed = [f"{name} {value:.3g}x tol" for name, value in tests.items() if not value <= 10.0]
    return ", ".join(failed) or None


def lp_objective_failure(family, base, factor, kind, k, result):
    optimum = lp_optimum(base, k) * (factor if kind in ("b", "q") else 1.0)
    returned = np.ravel(result["obj_val"])[k]
    primal = family.q[k] @ result["x"][k]
    off = max(abs(returned - optimum), abs(primal - optimum))
    return None if off <= max(1e-6 * abs(optimum), 1e-8) else (f"objective {returned:.10g} (q'x {primal:.10g}) "
                                     f"vs HiGHS {optimum:.10g}")


def judge(name, base, family, kind, factor, result, k):
    """The flags of problem k and why each was raised."""
    truth = FAMILIES[name][0]
    status = int(result["status"][k])
    x, s, z = result["x"][k], result["s"][k], result["z"][k]
    right = {"primal": PRIMAL_STATUSES, "dual": DUAL_STATUSES}.get(truth, set())
    flags = {}
    if status in PRIMAL_STATUSES | DUAL_STATUSES:
        if truth == "feasible":
            flags["false certificate"] = "certificate on a feasible problem"
        elif status not in right:
            flags["false certificate"] = flags["missed certificate"] = "certificate of the wrong kind"
        elif (why := certificate_failure(family, k, status, x, s, z)):
            flags["false certificate"] = why
    elif truth != "feasible":
        flags["missed certificate"] = zc.SolverStatus(status).name
        if status in (SOLVED, ALMOST_SOLVED):
            flags["Solved without a solution"] = "no solution exists"
    if status in (SOLVED, ALMOST_SOLVED) and truth == "feasible":
        why = solution_failure(family, k, status, x, s, z)
        if why is None and family.soc == 0 and not np.any(family.P[k]):
            why = lp_objective_failure(family, base, factor, kind, k, result)
        if why:
            flags["Solved without a solution"] = why
    return status, flags


COLUMNS = ["false certificate", "missed certificate", "Solved without a solution"]


def label(kind, factor):
    return "none" if kind == "none" else f"{kind} x {factor:g}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the per-problem records to this file")
    args = parser.parse_args()
    print(zc.get_device_name())
    start = time.perf_counter()
    records = []
    for name in FAMILIES:
        base = make_family(name)
        for kind, factor in SCALINGS:
            if kind == "P" and not np.any(base.P):
                continue
            family = base.scaled(kind, factor) if kind != "none" else base
            result = family.solve()
            for k in range(BATCH):
                status, flags = judge(name, base, family, kind, factor, result, k)
                records.append({"family": name, "scaling": label(kind, factor), "index": k,
                                "status": status, "iterations": int(result["iterations"][k]),
                                "flags": flags})
    elapsed = time.perf_counter() - start

    def counts(rows):
        return [len(rows)] + [sum(c in r["flags"] for r in rows) for c in COLUMNS]

    header = f"{'scaling':<12}{'problems':>9}{'false cert':>12}{'missed cert':>13}{'Solved w/o sol':>16}"
    print(header)
    for kind, factor in SCALINGS:
        row = counts([r for r in records if r["scaling"] == label(kind, factor)])
        print(f"{label(kind, factor):<12}" + "".join(f"{v:>{w}}" for v, w in zip(row, (9, 12, 13, 16))))
    print(f"{'all':<12}" + "".join(f"{v:>{w}}" for v, w in zip(counts(records), (9, 12, 13, 16))))

    print(f"\n{'family':<18}{'scaling':<12}{'false':>6}{'missed':>7}{'w/o sol':>8}  statuses")
    for name in FAMILIES:
        for kind, factor in SCALINGS:
            cell = [r for r in records if r["family"] == name and r["scaling"] == label(kind, factor)]
            _, *flagged = counts(cell)
            if any(flagged):
                statuses = Counter(zc.SolverStatus(r["status"]).name for r in cell)
                print(f"{name:<18}{label(kind, factor):<12}{flagged[0]:>6}{flagged[1]:>7}"
                      f"{flagged[2]:>8}  " + ", ".join(f"{s} {c}" for s, c in statuses.most_common()))
    unsolved = {}
    for r in records:
        if FAMILIES[r["family"]][0] == "feasible" and r["status"] not in (SOLVED, ALMOST_SOLVED):
            unsolved.setdefault((r["family"], r["scaling"]), Counter())[
                zc.SolverStatus(r["status"]).name] += 1
    if unsolved:
        print("\nfeasible problems ending without a solution status:")
        for (name, scaling), statuses in unsolved.items():
            print(f"  {name:<18}{scaling:<13}" + ", ".join(f"{s} {c}" for s, c in statuses.items()))
    print(f"\n{len(records)} problems in {elapsed:.1f} s")
    if args.json:
        Path(args.json).write_text(json.dumps(records, indent=1))


if __name__ == "__main__":
    main()
