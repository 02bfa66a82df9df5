"""Every problem of the bench tables whose outcome got worse from one build to
another.

Each table (unit_table, verdict_sweep, warm_cold_iterations, scale_table,
large_soc_table, maros_meszaros where its data are present, and
regression_corpus) runs in a process of its own with PYTHONPATH set to the
build and writes its records with --json; the records of a build are kept in
the cache directory, keyed by the build directory, the size and time of its
module file and the table's script, so an unchanged baseline is not run
again. Problems are matched across the two builds by the keys of their
table, and each outcome ranks, best first:

  right    the status expected (Solved on a feasible problem, the
           certificate of its kind on an infeasible or unbounded one),
  almost   the Almost status of the expected one,
  none     no verdict (InsufficientProgress, MaxIterations, NumericalError,
           a crash),
  wrong    another verdict (a certificate on a feasible problem or of the
           wrong kind, Solved on a problem without a solution), or a verdict
           whose point fails the table's own check.

A problem got worse where its rank fell (Solved to anything else, a verdict
lost, a wrong verdict) or, at the same rank, its iterations rose by more
than 25% and by 2 at least; better the other way round.

    .venv/bin/python bench/compare_builds.py BUILD_A BUILD_B [--tables t1,t2] \\
        [--cache DIR] [--force [t1,t2]] [--workers 2] [--jobs 2] [--cases]
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import time
from collections import Counter, defaultdict
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_CACHE = (Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache"))
                 / "zerbal-compare-builds")
RANK = {"right": 3, "almost": 2, "none": 1, "wrong": 0}
VERDICTS = {"Solved", "AlmostSolved", "PrimalInfeasible", "AlmostPrimalInfeasible",
            "DualInfeasible", "AlmostDualInfeasible"}
ITERATION_RISE, ITERATION_STEP = 1.25, 2


def maros_meszaros_data():
    """Where tests/python/test_maros_meszaros.py finds the problems, or None."""
    for parent in (HERE.parent / "tests" / "python").parents:
        if (parent / "shared" / "data" / "maros_meszaros").is_dir():
            return parent / "shared" / "data" / "maros_meszaros"
    return None


# ---- the records of each table, as (key, expected, status, iterations, valid, why) --


def problem(key, expected, status, iterations, valid=None, why=""):
    return {"key": key, "expected": expected, "status": status, "iterations": int(iterations),
            "valid": valid, "why": why}


def unit_table_problems(data, names):
    for r in data["records"]:
        key = (f"{r['family']} / seed {r['seed']} / {r['side']} x {r['scale']:g} / "
               f"problem {r['problem']}")
        checked = r["status"] in ("Solved", "AlmostSolved")
        yield problem(key, "Solved", r["status"], r["iterations"],
                      not r["oracle"] if checked else None,
                      "; ".join(map(str, r["oracle"])) if checked else r["certificate"] or "")


VERDICT_KINDS = {"primal": "PrimalInfeasible", "dual": "DualInfeasible"}


def verdict_sweep_problems(data, names):
    for r in data:
        expected = VERDICT_KINDS[r["kind"]]
        key = (f"{r['family']} / {r['kind']} / entry {r['entry']} / scale {r['scale']:g} / "
               f"problem {r['problem']}")
        claims = r["status_name"] in (expected, "Almost" + expected)
        yield problem(key, expected, r["status_name"], r["iterations"],
                      r["certificate_check"] if claims else None,
                      "" if r["certificate_check"] or not claims else "fails the certificate check")


def warm_cold_problems(data, names):
    for group, rows in data.items():
        for row in rows:
            for phase in ("cold", "warm"):
                for k, (status, iterations) in enumerate(zip(row[f"{phase}_status"],
                                                             row[f"{phase}_iterations"])):
                    yield problem(f"{group} / {row['family']} / {phase} / problem {k}", "Solved",
                                  status, iterations)


def scale_truth(family):
    if family.startswith("infeasible"):
        return "PrimalInfeasible"
    return "DualInfeasible" if family.startswith("unbounded") else "Solved"


def scale_table_problems(data, names):
    for r in data:
        flags = {name: why for name, why in r["flags"].items() if name != "missed certificate"}
        status = names[r["status"]]
        yield problem(f"{r['family']} / {r['scaling']} / problem {r['index']}",
                      scale_truth(r["family"]), status, r["iterations"],
                      not flags if status in VERDICTS else None,
                      "; ".join(f"{name}: {why}" for name, why in flags.items()))


def large_soc_problems(data, names):
    for r in data:
        if r["part"] == "infeasible":
            yield problem(f"infeasible / dim {r['dim']} n {r['n']} / problem {r['problem']}",
                          "PrimalInfeasible", r["status"], r["iterations"])
        else:
            yield problem(f"{r['family']} / d {r['d']} / seed {r['seed']} / problem {r['problem']}",
                          "Solved", r["status"], r["iterations"])


def maros_meszaros_problems(data, names):
    for r in data:
        yield problem(r["name"], "Solved", r["status"], r["iterations"], None, r.get("error", ""))


def corpus_problems(data, names):
    for r in data["records"]:
        yield problem(f"{r['kind']} / {r['case']} / problem {r['problem']}", r["expected"],
                      r["status"], r["iterations"], r["valid"], "; ".join(r["why"]))


# ---- the headline figures of each table ---------------------------------------------


def unit_table_headline(data, names):
    rows = data["records"]
    statuses = Counter(r["status"] for r in rows)
    none = sum(statuses[s] for s in ("InsufficientProgress", "MaxIterations", "NumericalError"))
    certificates = sum(v for s, v in statuses.items() if "Infeasible" in s)
    return (f"not Solved {len(rows) - statuses['Solved']} (Almost {statuses['AlmostSolved']}), "
            f"no verdict {none}, certificates {certificates}, fail oracle "
            f"{sum(bool(r['oracle']) for r in rows)}, iterations "
            f"{sum(r['iterations'] for r in rows)}")


def verdict_sweep_headline(data, names):
    exact = sum(r["status_name"] == VERDICT_KINDS[r["kind"]] for r in data)
    almost = sum(r["status_name"] == "Almost" + VERDICT_KINDS[r["kind"]] for r in data)
    mean = sum(r["iterations"] for r in data) / max(len(data), 1)
    return (f"exact {exact} of {len(data)}, with Almost {exact + almost}, check passes "
            f"{sum(r['certificate_check'] for r in data)}, mean iterations {mean:.1f}")


def warm_cold_headline(data, names):
    parts = []
    for group, rows in data.items():
        totals = [sum(sum(row[f"{phase}_iterations"]) for row in rows)
                  for phase in ("cold", "warm")]
        unsolved = sum(s != "Solved" for row in rows for phase in ("cold", "warm")
                       for s in row[f"{phase}_status"])
        parts.append(f"{group} cold/warm {totals[0]}/{totals[1]}, not Solved {unsolved}")
    return "; ".join(parts)


def scale_table_headline(data, names):
    counts = [sum(flag in r["flags"] for r in data)
              for flag in ("false certificate", "missed certificate", "Solved without a solution")]
    return (f"false / missed / Solved without a solution {counts[0]} / {counts[1]} / {counts[2]} "
            f"of {len(data)}, iterations {sum(r['iterations'] for r in data)}")


def large_soc_headline(data, names):
    cells = defaultdict(Counter)
    for r in data:
        cell = (f"infeasible dim {r['dim']}" if r["part"] == "infeasible"
                else f"{r['family']} d={r['d']}")
        cells[cell][r["status"]] += 1
    right = {cell: c["PrimalInfeasible" if cell.startswith("infeasible") else "Solved"]
             for cell, c in cells.items()}
    short = [f"{cell} {right[cell]}/{sum(c.values())}" for cell, c in cells.items()
             if right[cell] < sum(c.values())]
    total = sum(sum(c.values()) for c in cells.values())
    return (f"Solved (PrimalInfeasible where infeasible) {sum(right.values())} of {total} in "
            f"{len(cells)} cells; short: " + (", ".join(short) or "none"))


def maros_meszaros_headline(data, names):
    statuses = Counter(r["status"] for r in data)
    other = len(data) - statuses["Solved"] - statuses["AlmostSolved"]
    return (f"Solved {statuses['Solved']}, AlmostSolved {statuses['AlmostSolved']}, other {other} "
            f"of {len(data)}, iterations {sum(r['iterations'] for r in data)}")


def corpus_headline(data, names):
    by_kind = defaultdict(list)
    for p in corpus_problems(data, names):
        by_kind[p["key"].split(" / ", 1)[0]].append(p)
    parts = []
    for kind, rows in by_kind.items():
        outcomes = Counter(map(outcome, rows))
        parts.append(f"{kind}: {len(rows)}, " + ", ".join(f"{o} {outcomes[o]}" for o in RANK)
                     + f", iterations {sum(p['iterations'] for p in rows)}")
    return "\n      ".join(parts)


# name: (script, extra arguments, problems, headline)
TABLES = {
    "unit_table": ("unit_table.py", [], unit_table_problems, unit_table_headline),
    "verdict_sweep": ("verdict_sweep.py", [], verdict_sweep_problems, verdict_sweep_headline),
    "warm_cold_iterations": ("warm_cold_iterations.py", [], warm_cold_problems, warm_cold_headline),
    "scale_table": ("scale_table.py", [], scale_table_problems, scale_table_headline),
    "large_soc_table": ("large_soc_table.py", [], large_soc_problems, large_soc_headline),
    # one problem at a time, the jobs of this script running beside it
    "maros_meszaros": ("maros_meszaros.py", ["--jobs", "1"], maros_meszaros_problems,
                       maros_meszaros_headline),
    "regression_corpus": ("regression_corpus.py", [], corpus_problems, corpus_headline),
}


# ---- running the tables, with a cache --------------------------------------------------


def module_file(build):
    found = sorted(build.glob("_zerbal_cuda*.so"))
    if not found:
        sys.exit(f"{build}: no _zerbal_cuda module found")
    return found[0]


def cache_entry(cache, build, table):
    """The cache files of a table's records for a build: the key holds the
    build directory, its module file's size and time and the table's script."""
    module = module_file(build).stat()
    script = (HERE / TABLES[table][0]).read_bytes()
    key = hashlib.sha256(f"{build}\0{module.st_size}\0{module.st_mtime_ns}\0".encode()
                         + script).hexdigest()[:16]
    stem = f"{build.name}-{key}"
    return cache / table / f"{stem}.json", cache / table / f"{stem}.meta.json"


def run_table(build, table, cache, workers, python):
    records, meta = cache_entry(cache, build, table)
    records.parent.mkdir(parents=True, exist_ok=True)
    script, extra, _, _ = TABLES[table]
    env = {**os.environ, "PYTHONPATH": str(build), "ZERBAL_HOST_WORKERS": str(workers)}
    partial = records.with_name(records.name + ".partial")
    start = time.perf_counter()
    done = subprocess.run([python, str(HERE / script), "--json", str(partial)] + extra, env=env,
                          cwd=HERE, capture_output=True, text=True)
    wall = time.perf_counter() - start
    records.with_name(records.name[:-len(".json")] + ".txt").write_text(done.stdout + done.stderr)
    if done.returncode != 0 or not partial.exists():
        return f"{table} on {build.name} failed ({done.returncode}): " + \
            ((done.stderr.strip().splitlines() or [""])[-1])
    partial.replace(records)
    meta.write_text(json.dumps({"build": str(build), "module": str(module_file(build)),
                                "table": table, "wall_s": wall, "workers": workers,
                                "finished": time.strftime("%Y-%m-%d %H:%M:%S")}))
    print(f"  ran {table} on {build.name}: {wall:.0f} s", flush=True)
    return None


def status_names(build, python):
    code = ("import json, _zerbal_cuda as zc; print(json.dumps({m.value: n for n, m in "
            "zc.SolverStatus.__members__.items()}))")
    done = subprocess.run([python, "-c", code], env={**os.environ, "PYTHONPATH": str(build)},
                          capture_output=True, text=True, check=True)
    return {int(v): n for v, n in json.loads(done.stdout).items()}


# ---- comparing ---------------------------------------------------------------------


def outcome(p):
    """right, almost, none or wrong, as the module docstring says; an
    expected outcome "A|B" takes either."""
    expected = p["expected"].split("|")
    if p["valid"] is False:
        return "wrong"
    if p["status"] in expected:
        return "right"
    if p["status"] in ["Almost" + e for e in expected]:
        return "almost"
    return "wrong" if p["status"] in VERDICTS else "none"


def change(a, b):
    """('worse' | 'better' | 'same', why) from a to b of one problem."""
    ra, rb = RANK[outcome(a)], RANK[outcome(b)]
    if rb < ra:
        if outcome(b) == "wrong":
            return "worse", "wrong verdict" + (f" ({b['why']})" if b["why"] else "")
        if a["status"] == "Solved":
            return "worse", "Solved to " + b["status"]
        if outcome(b) == "none":
            return "worse", "verdict lost"
        return "worse", "exact verdict to Almost"
    if rb > ra:
        return "better", "from " + outcome(a)
    ia, ib = a["iterations"], b["iterations"]
    if ib > ITERATION_RISE * ia and ib - ia >= ITERATION_STEP:
        return "worse", "iterations"
    if ia > ITERATION_RISE * ib and ia - ib >= ITERATION_STEP:
        return "better", "iterations"
    return "same", ""


def keyed(problems):
    by_key = {}
    for p in problems:
        if p["key"] in by_key:
            sys.exit(f"two problems of one key: {p['key']}")
        by_key[p["key"]] = p
    return by_key


def compare(table, data_a, data_b, names_a, names_b, show_cases):
    _, _, problems, headline = TABLES[table]
    a, b = (keyed(problems(data, names)) for data, names in ((data_a, names_a), (data_b, names_b)))
    common = [key for key in a if key in b]
    verdicts = {key: change(a[key], b[key]) for key in common}
    counts = Counter(kind for kind, _ in verdicts.values())
    print(f"\n== {table}: {len(common)} problems, worse {counts['worse']} / better "
          f"{counts['better']} / same {counts['same']}"
          + (f"; only in A {len(a) - len(common)}, only in B {len(b) - len(common)}"
             if len(common) != len(a) or len(common) != len(b) else ""))
    print_worse(a, b, [key for key in common if verdicts[key][0] == "worse"], verdicts)
    better = Counter(why for kind, why in verdicts.values() if kind == "better")
    if better:
        print("  better: " + ", ".join(f"{why} {n}" for why, n in better.most_common()))
    if table == "regression_corpus":
        print_cases(a, b, verdicts, show_cases)
    return counts, headline(data_a, names_a), headline(data_b, names_b)


def print_worse(a, b, keys, verdicts):
    """One line per cell of the table (the key without its problem index)
    and kind of loss, each problem there with its status and iterations in
    A and B, and why a verdict is wrong."""
    cells = defaultdict(list)
    for key in keys:
        cell, _, index = key.rpartition(" / problem ")
        reason, _, detail = verdicts[key][1].partition(" (")
        cells[(cell or key, reason)].append((index, key, detail[:-1]))
    for (cell, reason), problems in cells.items():
        items = [(f"#{index} " if index else "") + f"{a[key]['status']} {a[key]['iterations']} -> "
                 f"{b[key]['status']} {b[key]['iterations']}" + (f" ({detail})" if detail else "")
                 for index, key, detail in problems]
        print(f"  worse, {reason}: {cell}: " + ", ".join(items))


def print_cases(a, b, verdicts, every):
    """Per case of the corpus, statuses and iterations of both builds: the
    cases with a problem worse or better, or every case."""
    cases = defaultdict(list)
    for key in verdicts:
        cases[key.rsplit(" / problem ", 1)[0]].append(key)
    print("  cases" + ("" if every else " that changed") + " (A | B):")
    for case, keys in cases.items():
        changed = Counter(verdicts[key][0] for key in keys)
        if not every and not (changed["worse"] or changed["better"]):
            continue
        sides = []
        for side in (a, b):
            statuses = Counter(side[key]["status"] for key in keys)
            iterations = [side[key]["iterations"] for key in keys]
            its = ",".join(map(str, iterations)) if len(keys) <= 8 else f"total {sum(iterations)}"
            wrong = sum(outcome(side[key]) == "wrong" for key in keys)
            sides.append(", ".join(f"{s} {n}" for s, n in statuses.most_common())
                         + (f" ({wrong} wrong)" if wrong else "") + f"; {its}")
        mark = ", ".join(f"{kind} {changed[kind]}" for kind in ("worse", "better") if changed[kind])
        print(f"    {case}  [{mark or 'same'}]\n      A: {sides[0]}\n      B: {sides[1]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_a", type=Path, help="the baseline build directory")
    parser.add_argument("build_b", type=Path, help="the build compared with it")
    parser.add_argument("--tables", help="comma-separated tables (default: all of %s)"
                        % ",".join(TABLES))
    parser.add_argument("--cache", type=Path, default=DEFAULT_CACHE,
                        help=f"where the records of each build are kept (default {DEFAULT_CACHE})")
    parser.add_argument("--force", nargs="?", const="all", default="",
                        help="run these tables (default all) again even where cached")
    parser.add_argument("--workers", type=int, default=2, help="ZERBAL_HOST_WORKERS of each run")
    parser.add_argument("--jobs", type=int, default=2, help="tables run at once")
    parser.add_argument("--cases", action="store_true",
                        help="print every case of the corpus, not only those that changed")
    parser.add_argument("--python", default=sys.executable, help="the interpreter of the tables")
    args = parser.parse_args()
    builds = [args.build_a.resolve(), args.build_b.resolve()]
    tables = list(TABLES) if not args.tables else [t.strip() for t in args.tables.split(",")]
    unknown = [t for t in tables if t not in TABLES]
    if unknown:
        parser.error(f"unknown tables {unknown}; known: {', '.join(TABLES)}")
    if "maros_meszaros" in tables and maros_meszaros_data() is None:
        print("maros_meszaros: no data set found, left out")
        tables.remove("maros_meszaros")
    forced = set(tables) if args.force == "all" else {t for t in args.force.split(",") if t}
    cache = args.cache.resolve()

    jobs = [(build, table) for table in tables for build in builds
            if table in forced or not cache_entry(cache, build, table)[0].exists()]
    if jobs:
        print(f"running {len(jobs)} table(s), {args.jobs} at once, ZERBAL_HOST_WORKERS="
              f"{args.workers}:", flush=True)
        with ThreadPoolExecutor(args.jobs) as pool:
            failures = [f for f in pool.map(lambda job: run_table(*job, cache, args.workers,
                                                                  args.python), jobs) if f]
        for failure in failures:
            print(failure)
    names = [status_names(build, args.python) for build in builds]

    print(f"\nA: {builds[0]}\nB: {builds[1]}")
    summary = []
    for table in tables:
        entries = [cache_entry(cache, build, table) for build in builds]
        if not all(records.exists() for records, _ in entries):
            summary.append((table, None, None, None, None))
            continue
        data = [json.loads(records.read_text()) for records, _ in entries]
        walls = [json.loads(meta.read_text())["wall_s"] if meta.exists() else None
                 for _, meta in entries]
        counts, head_a, head_b = compare(table, *data, *names, args.cases)
        summary.append((table, counts, head_a, head_b, walls))

    print("\n== totals (worse / better / same; wall time of the table for A and B)")
    for table, counts, head_a, head_b, walls in summary:
        if counts is None:
            print(f"{table}: no records for both builds")
            continue
        times = " / ".join("?" if w is None else f"{w:.0f} s" for w in walls)
        print(f"{table}: {sum(counts.values())} problems, worse {counts['worse']} / better "
              f"{counts['better']} / same {counts['same']}; {times}\n"
              f"    A: {head_a}\n    B: {head_b}")


if __name__ == "__main__":
    main()
