"""Solvers and Python threads: the solver's work runs without the interpreter
lock, two Solvers may solve at once, and one Solver serves its callers one
at a time."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import Problem, address, check_optimality, fixture_lp, quiet_settings


def lp_batch(batch, seed):
    """The fixture LP with random costs, batch problems of it."""
    base = fixture_lp()
    costs = np.random.default_rng(seed).uniform(0.5, 3.0, (batch, 3))
    return Problem(base.P, base.A, costs, np.tile(base.b[0], (batch, 1)), zero=1, nonneg=4)


def qp_batch(batch, seed):
    """A strictly convex QP on the same constraints."""
    problem = lp_batch(batch, seed)
    problem.P = sp.csr_matrix(np.diag([2.0, 1.0, 0.5]))
    return problem


def run_in_threads(*calls):
    """Runs the calls at once, one thread each; their results in order."""
    start = threading.Barrier(len(calls))
    results = [None] * len(calls)
    errors = []

    def run(i, call):
        start.wait()
        try:
            results[i] = call()
        except Exception as error:  # reported on the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i, call)) for i, call in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors, errors
    assert not any(t.is_alive() for t in threads)
    return results


def assert_same_solution(result, expected):
    for key in ("x", "s", "z", "status", "obj_val"):
        np.testing.assert_array_equal(result[key], expected[key], err_msg=key)


@pytest.fixture(scope="module")
def solved_lp():
    problem = lp_batch(512, seed=1)
    settings = quiet_settings()
    settings.ipm.diff_method = zc.DiffMethod.Smoothed
    solver = problem.solver(settings, enable_grad=True)
    values = problem.values()
    return problem, solver, values, solver.solve(*values)


def solve(problem, solver, values, solution):
    return lambda: solver.solve(*values)


def solve_warm_start(problem, solver, values, solution):
    warm = [solution[key] for key in ("x", "z", "s")]
    return lambda: solver.solve_warm_start(*values, *warm)


def solve_from_device_pointers(problem, solver, values, solution):
    _, A, q, b = values
    return lambda: solver.solve_from_device_pointers(0, address(A), address(q), address(b))


def upstream(solution):
    return [np.ones_like(solution["x"]), np.zeros_like(solution["z"]),
            np.zeros_like(solution["s"])]


def backward(problem, solver, values, solution):
    up = upstream(solution)
    return lambda: solver.backward(*up)


def backward_to_device_pointers(problem, solver, values, solution):
    up = upstream(solution)
    out = [np.zeros((problem.batch, k)) for k in (problem.n, problem.A.nnz, problem.m)]
    return lambda: solver.backward_to_device_pointers(*(address(a) for a in up), 0,
                                                      *(address(a) for a in out))


def refine_smoothing_iterate(problem, solver, values, solution):
    return solver.refine_smoothing_iterate


# Short methods are called several times, so that the other thread has a
# fair chance to be scheduled even on a busy machine.
@pytest.mark.parametrize("method, calls", [
    (solve, 1), (solve_warm_start, 2), (solve_from_device_pointers, 1), (backward, 16),
    (backward_to_device_pointers, 16), (refine_smoothing_iterate, 3)])
def test_another_thread_runs_while_the_solver_works(solved_lp, method, calls):
    one = method(*solved_lp)
    wakeups, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            wakeups.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    begin = time.perf_counter()
    for _ in range(calls):
        one()
    end = time.perf_counter()
    stop.set()
    thread.join()
    during = sum(begin < t < end for t in wakeups)
    # Holding the lock, each call would let the other thread in once at most,
    # between calls.
    assert during >= 3 * calls + 3, (during, end - begin)


def test_two_solvers_in_two_threads_match_serial_solves():
    problems = [lp_batch(300, seed=2), qp_batch(40, seed=3)]
    solvers = [p.solver() for p in problems]
    values = [p.values() for p in problems]
    serial = [s.solve(*v) for s, v in zip(solvers, values)]
    for k in range(2):
        check_optimality(problems[1], serial[1], k)
    for _ in range(3):
        results = run_in_threads(*[lambda s=s, v=v: s.solve(*v) for s, v in zip(solvers, values)])
        for result, expected in zip(results, serial):
            assert_same_solution(result, expected)


def test_one_solver_shared_by_two_threads_serves_each_caller_its_own_problem():
    problems = [lp_batch(64, seed=4), lp_batch(64, seed=5)]
    solver = problems[0].solver()
    values = [p.values() for p in problems]
    expected = [solver.solve(*v) for v in values]
    assert not np.array_equal(expected[0]["x"], expected[1]["x"])

    def repeatedly(v):
        return lambda: [solver.solve(*v) for _ in range(4)]

    for results, own in zip(run_in_threads(*[repeatedly(v) for v in values]), expected):
        for result in results:
            assert_same_solution(result, own)


def device_name_with(workers):
    """The device name of a new process whose ZERBAL_HOST_WORKERS is workers (None: unset)."""
    env = {key: value for key, value in os.environ.items() if key != "ZERBAL_HOST_WORKERS"}
    if workers is not None:
        env["ZERBAL_HOST_WORKERS"] = workers
    run = subprocess.run([sys.executable, "-c",
                          "import _zerbal_cuda as zc; print(zc.get_device_name())"],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip(), run.stderr


@pytest.mark.skipif("host emulation" not in zc.get_device_name(), reason="host backend only")
def test_host_workers_variable_caps_the_worker_pool():
    default = device_name_with(None)[0]    # this process may run under a cap of its own
    assert device_name_with("1")[0].endswith("(CPU, 1 workers)")
    assert device_name_with("100000")[0] == default    # a cap, never more than the machine
    for invalid in ("0", "-3", "two", "2.5"):
        name, warning = device_name_with(invalid)
        assert name == default
        assert f'ZERBAL_HOST_WORKERS="{invalid}" is not an integer >= 1' in warning


def test_threads_that_come_and_go_leave_no_memory_behind():
    problem = lp_batch(4, seed=6)
    solver = problem.solver()
    values = problem.values()
    solver.solve(*values)

    def resident_kib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    before = resident_kib()
    for _ in range(20):
        thread = threading.Thread(target=solver.solve, args=values)
        thread.start()
        thread.join()
    # Each thread that runs kernels gets its own executor state (about
    # 1.4 MiB of it once touched); it must go with the thread.
    assert resident_kib() - before < 8 * 1024
