"""Status, iterations, objective and time of every Maros-Meszaros problem, each
solved alone with the default settings, as the tests load them.

    PYTHONPATH=build python bench/maros_meszaros.py [--jobs 2] [--time-limit S] [--json out.json]

Every problem runs in a process of its own (--jobs of them at once), so one
that crashes is reported as such and the others still run.
"""
import argparse
import json
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))


def solve(name, time_limit):
    import _zerbal_cuda as zc
    from test_maros_meszaros import load_conic

    problem = load_conic(name)
    settings = zc.Settings()
    settings.verbose = False
    if time_limit is not None:
        settings.time_limit = time_limit
    result = problem.solver(settings).solve(*problem.values())
    return {"name": name, "n": problem.n, "m": problem.m,
            "status": zc.SolverStatus(int(result["status"][0])).name,
            "iterations": result["iterations"], "objective": result["obj_val"],
            "solve_time": result["solve_time"]}


def run_alone(name, time_limit):
    command = [sys.executable, __file__, "--problem", name]
    if time_limit is not None:
        command += ["--time-limit", str(time_limit)]
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [""])[-1]
        return {"name": name, "status": f"Crashed({done.returncode})", "iterations": 0,
                "objective": None, "solve_time": None, "wall_time": wall, "error": last}
    return {**json.loads(done.stdout.splitlines()[-1]), "wall_time": wall}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=2, help="problems solved at once")
    parser.add_argument("--time-limit", type=float, help="settings.time_limit per problem, s")
    parser.add_argument("--json", help="write the per-problem list here")
    parser.add_argument("--problem", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.problem:
        print(json.dumps(solve(args.problem, args.time_limit)))
        return

    from test_maros_meszaros import data_dir
    files = sorted(data_dir().glob("*.mat"), key=lambda f: f.stat().st_size, reverse=True)
    start = time.perf_counter()
    with ThreadPoolExecutor(args.jobs) as pool:  # the largest first, for balance
        rows = list(pool.map(lambda f: run_alone(f.stem, args.time_limit), files))
    wall = time.perf_counter() - start
    rows.sort(key=lambda row: row["name"])

    print(f"{'problem':<12}{'n':>7}{'m':>7}  {'status':<16}{'iter':>5}{'objective':>17}"
          f"{'solve s':>9}")
    for row in rows:
        objective = "" if row["objective"] is None else f"{row['objective']:.9e}"
        solve_time = "" if row["solve_time"] is None else f"{row['solve_time']:.2f}"
        print(f"{row['name']:<12}{row.get('n', ''):>7}{row.get('m', ''):>7}  "
              f"{row['status']:<16}{row['iterations']:>5}{objective:>17}{solve_time:>9}")
    print()
    counts = Counter(row["status"] for row in rows)
    print(", ".join(f"{status} {count}" for status, count in counts.most_common()))
    print(f"{len(rows)} problems, {sum(row['iterations'] for row in rows)} iterations, "
          f"solve time {sum(row['solve_time'] or 0 for row in rows):.1f} s, "
          f"wall time {wall:.1f} s with {args.jobs} jobs"
          + ("" if args.time_limit is None else f", time limit {args.time_limit:g} s"))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1)


if __name__ == "__main__":
    main()
