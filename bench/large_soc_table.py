"""Large second-order cones: how many problems end Solved at tolerances of
1e-10 (tol_feas, tol_gap_abs, tol_gap_rel) for the box-constrained LPs and
the planted problems of the expanded-cone tests, with two cones of dimension
d on the slacks or directly on x, 12 seeds of 3 problems each per cell; and
the statuses of primal-infeasible LPs over one large second-order cone
(planted certificate strictly inside the cone) at default settings.

    PYTHONPATH=build ZERBAL_HOST_WORKERS=2 .venv/bin/python bench/large_soc_table.py \\
        [--json out.json]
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
from test_expanded_cones import Box, Planted  # noqa: E402
from test_status_scales import Family, planted_infeasible  # noqa: E402

SEEDS = range(12)
DIMS = [5, 10, 20, 50, 100, 200]
FAMILIES = {
    "box slack": lambda d, seed: Box(False, d, seed),
    "box direct": lambda d, seed: Box(True, d, seed),
    "planted slack": lambda d, seed: Planted("soc", False, d, seed),
    "planted direct": lambda d, seed: Planted("soc", True, d, seed),
}
# (cone dimension, variables): 12 problems in one batch
INFEASIBLE = [(50, 30), (20, 12)]


def status_name(status):
    return zc.SolverStatus(int(status)).name


def problem_records(result, **key):
    return [{**key, "problem": k, "status": status_name(status), "iterations": int(iterations)}
            for k, (status, iterations) in enumerate(zip(result["status"], result["iterations"]))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the status and iterations of every problem here")
    args = parser.parse_args()
    print(zc.get_device_name())
    records = []
    start = time.perf_counter()
    print("Solved of 36 at tolerances 1e-10 (mean iterations)")
    print(f"{'family':<16}" + "".join(f"{'d=' + str(d):>13}" for d in DIMS))
    others = []
    for name, make in FAMILIES.items():
        cells = []
        for d in DIMS:
            results = [make(d, seed).solve() for seed in SEEDS]
            for seed, result in zip(SEEDS, results):
                records += problem_records(result, part="tolerances 1e-10", family=name, d=d,
                                           seed=seed)
            statuses = Counter(status_name(s) for r in results for s in r["status"])
            iterations = np.concatenate([r["iterations"] for r in results])
            cells.append(f"{statuses['Solved']} ({iterations.mean():.1f})")
            del statuses["Solved"]
            if statuses:
                others.append(f"{name} d={d}: " + ", ".join(f"{s} {c}" for s, c in statuses.items()))
        print(f"{name:<16}" + "".join(f"{c:>13}" for c in cells))
    for line in others:
        print("  not Solved: " + line)
    middle = time.perf_counter()

    print("\nPrimal-infeasible LPs over one second-order cone, default settings")
    for dim, n in INFEASIBLE:
        rng = np.random.default_rng(dim)
        family = Family([planted_infeasible(rng, n, dim, soc=dim) for _ in range(12)], soc=dim)
        result = family.solve()
        records += problem_records(result, part="infeasible", dim=dim, n=n)
        statuses = Counter(status_name(s) for s in result["status"])
        print(f"dim {dim}, n {n}: PrimalInfeasible {statuses.pop('PrimalInfeasible', 0)}, "
              f"AlmostPrimalInfeasible {statuses.pop('AlmostPrimalInfeasible', 0)}, other "
              f"{sum(statuses.values())}" + (f" ({dict(statuses)})" if statuses else "")
              + f"; mean iterations {np.mean(result['iterations']):.1f}")
    end = time.perf_counter()
    print(f"\ntight-tolerance table {middle - start:.1f} s, infeasible LPs {end - middle:.1f} s")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(records, out, indent=1)


if __name__ == "__main__":
    main()
