"""The zero-copy methods take raw device addresses; on the host build device
memory is host memory, so NumPy buffers stand in for GPU tensors."""
import subprocess
import sys

import numpy as np
import pytest

import _zerbal_cuda as zc
from conftest import address, check_optimality, fixture_lp


def problem_with_infinite_b():
    problem = fixture_lp(batch=3)
    P, A, q, b = problem.values()
    b[1, 4] = -np.inf
    return problem, (P, A, q, b)


def test_solve_from_device_pointers_matches_solve():
    problem, values = problem_with_infinite_b()
    solver = problem.solver()
    expected = solver.solve(*values)
    _, A, q, b = values
    result = solver.solve_from_device_pointers(0, address(A), address(q), address(b))
    assert list(result) == ["x", "s", "z", "status", "z_x", "obj_val", "iterations",
                            "construction_time", "setup_time", "solve_time"]
    for key in ("x", "s", "z", "status", "iterations"):
        np.testing.assert_array_equal(result[key], expected[key])
    np.testing.assert_array_equal(result["obj_val"], expected["obj_val"])
    assert result["status"][1] == zc.PrimalInfeasible.value


def test_solve_to_device_pointers_writes_what_solve_returns():
    problem, values = problem_with_infinite_b()
    solver = problem.solver()
    expected = solver.solve(*values)
    _, A, q, b = values
    x, z, s = np.full((3, 3), 9.0), np.full((3, 5), 9.0), np.full((3, 5), 9.0)
    status, obj = np.full(3, -1, dtype=np.int32), np.zeros(3)
    solver.solve_to_device_pointers(0, address(A), address(q), address(b), address(x),
                                    address(z), address(s), address(status), address(obj))
    np.testing.assert_array_equal(x, expected["x"])
    np.testing.assert_array_equal(z, expected["z"])
    np.testing.assert_array_equal(s, expected["s"])
    np.testing.assert_array_equal(status, expected["status"])
    assert status[1] == zc.PrimalInfeasible.value
    np.testing.assert_array_equal(obj, expected["obj_val"])   # NaN where infeasible
    assert np.isnan(obj[1]) and not np.isnan(obj[0])


def test_warm_start_to_device_pointers():
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    P, A, q, b = problem.values()
    cold = solver.solve(P, A, q, b)
    warm_x, warm_z, warm_s = (np.ascontiguousarray(cold[k]) for k in ("x", "z", "s"))
    x, z, s = np.zeros((2, 3)), np.zeros((2, 5)), np.zeros((2, 5))
    status, obj = np.zeros(2, dtype=np.int32), np.zeros(2)
    solver.solve_warm_start_to_device_pointers(
        0, address(A), address(q), address(b), address(warm_x), address(warm_z),
        address(warm_s), address(x), address(z), address(s), address(status), address(obj))
    assert status.tolist() == [zc.Solved.value] * 2
    for k in range(2):
        check_optimality(problem, {"x": x, "s": s, "z": z}, k)
    np.testing.assert_allclose(obj, cold["obj_val"], atol=1e-6)


def test_direct_duals_to_device_pointer():
    problem = fixture_lp(batch=2)
    cones = problem.cones()
    cones.num_nonneg_cones = 1
    cones.dir_cones = [zc.SupportedXConeT(zc.Nonneg, [2, 0, 1])]
    rows = [0, 4]           # keep sum x = 1 and x0 <= 0.7; x >= 0 moves onto x
    problem.A = problem.A[rows]
    problem.b = problem.b[:, rows]
    problem.m, problem.nonneg = 2, 1
    problem.cones = lambda: cones
    solver = problem.solver()
    P, A, q, b = problem.values()
    expected = solver.solve(P, A, q, b)
    x, z, s = np.zeros((2, 3)), np.zeros((2, 2)), np.zeros((2, 2))
    status, obj, z_x = np.zeros(2, dtype=np.int32), np.zeros(2), np.full((2, 3), 5.0)
    outputs = [address(v) for v in (x, z, s, status, obj)]
    solver.solve_to_device_pointers(0, address(A), address(q), address(b), *outputs)
    np.testing.assert_array_equal(z_x, 5.0)          # no address: nothing written
    solver.solve_to_device_pointers(0, address(A), address(q), address(b), *outputs,
                                    z_x_out_ptr=address(z_x))
    np.testing.assert_array_equal(z_x, expected["z_x"])
    for k in range(2):
        check_optimality(problem, expected, k, zx_positions=[2, 0, 1])
    # A warm start from that solution, its duals on x included, stays there.
    warm = [np.ascontiguousarray(expected[key]) for key in ("x", "z", "s", "z_x")]
    z_x[:] = 5.0
    solver.solve_warm_start_to_device_pointers(
        0, address(A), address(q), address(b), *[address(v) for v in warm[:3]], *outputs,
        warm_z_x_ptr=address(warm[3]), z_x_out_ptr=address(z_x))
    np.testing.assert_allclose(x, expected["x"], atol=1e-6)
    np.testing.assert_allclose(z_x, expected["z_x"], atol=1e-6)


def test_equilibration_to_device_pointers():
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    P, A, q, b = problem.values()
    d, e, c = np.zeros((2, 3)), np.zeros((2, 5)), np.zeros(2)
    solver.get_equilibration_to_device_pointers(address(d), address(e), address(c))
    assert np.all(d == 1) and np.all(e == 1) and np.all(c == 1)   # before any data
    solver.load_data_for_backward_from_device_pointers(0, address(A), address(q), address(b))
    solver.get_equilibration_to_device_pointers(address(d), address(e), address(c))
    loaded = (d.copy(), e.copy(), c.copy())
    assert not np.all(loaded[1] == 1)
    solver.solve(P, A, q, b)
    solver.get_equilibration_to_device_pointers(address(d), address(e), address(c))
    for before, after in zip(loaded, (d, e, c)):
        np.testing.assert_array_equal(before, after)


def outputs(batch=2):
    return [np.zeros((batch, 3)), np.zeros((batch, 5)), np.zeros((batch, 5)),
            np.zeros(batch, dtype=np.int32), np.zeros(batch)]


@pytest.mark.parametrize("method, zero", [
    ("solve_from_device_pointers", "A_ptr"),
    ("solve_from_device_pointers", "q_ptr"),
    ("solve_to_device_pointers", "b_ptr"),
    ("solve_to_device_pointers", "x_out_ptr"),
    ("solve_to_device_pointers", "status_out_ptr"),
    ("solve_to_device_pointers", "obj_out_ptr"),
    ("solve_warm_start_to_device_pointers", "warm_s_ptr"),
    ("solve_warm_start_to_device_pointers", "z_out_ptr"),
    ("load_data_for_backward_from_device_pointers", "b_ptr"),
    ("get_equilibration_to_device_pointers", "c_ptr"),
])
def test_zero_address_for_a_required_array(method, zero):
    problem = fixture_lp(batch=2)
    solver = problem.solver()
    _, A, q, b = problem.values()
    x, z, s, status, obj = outputs()
    arrays = {"P_ptr": 0, "A_ptr": A, "q_ptr": q, "b_ptr": b, "warm_x_ptr": x, "warm_z_ptr": z,
              "warm_s_ptr": s, "x_out_ptr": x, "z_out_ptr": z, "s_out_ptr": s,
              "status_out_ptr": status, "obj_out_ptr": obj, "d_ptr": x, "e_ptr": z, "c_ptr": obj}
    names = {
        "solve_from_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr"],
        "load_data_for_backward_from_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr"],
        "solve_to_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr", "x_out_ptr",
                                     "z_out_ptr", "s_out_ptr", "status_out_ptr", "obj_out_ptr"],
        "solve_warm_start_to_device_pointers": [
            "P_ptr", "A_ptr", "q_ptr", "b_ptr", "warm_x_ptr", "warm_z_ptr", "warm_s_ptr",
            "x_out_ptr", "z_out_ptr", "s_out_ptr", "status_out_ptr", "obj_out_ptr"],
        "get_equilibration_to_device_pointers": ["d_ptr", "e_ptr", "c_ptr"],
    }[method]
    kwargs = {name: 0 if name in ("P_ptr", zero) else address(arrays[name]) for name in names}
    with pytest.raises(ValueError) as info:
        getattr(solver, method)(**kwargs)
    assert str(info.value).startswith(zero + " must be a device address, not 0")


def test_addresses_must_be_unsigned_integers():
    problem = fixture_lp()
    solver = problem.solver()
    with pytest.raises(TypeError):
        solver.solve_from_device_pointers(0, -1, 0, 0)
    with pytest.raises(TypeError):
        solver.solve_from_device_pointers(0, 1.0, 0, 0)


# Run in a child process, so that an address that crashes the process fails
# the test instead of the run: one method, one argument spoilt by each bad
# address in turn, then the same call with every argument sound.
BAD_ADDRESS_SCRIPT = r"""
import ctypes, mmap, sys
import numpy as np
import _zerbal_cuda as zc

method, spoilt = sys.argv[1], sys.argv[2]
settings = zc.Settings()
settings.verbose = False
cones = zc.Cones()
cones.num_zero_cones, cones.num_nonneg_cones = 1, 4
solver = zc.Solver(3, 5, batch_size=2, P_row_offsets=np.zeros(4, dtype=np.int64),
                   P_col_indices=np.zeros(0, dtype=np.int64),
                   A_row_offsets=np.array([0, 3, 4, 5, 6, 7], dtype=np.int64),
                   A_col_indices=np.array([0, 1, 2, 0, 1, 2, 0], dtype=np.int64),
                   cones=cones, settings=settings, enable_grad=True)
A = np.tile([1.0, 1, 1, -1, -1, -1, 2], (2, 1))
q = np.array([[1.0, 2, 3], [3, 1, 2]])
b = np.tile([1.0, 0, 0, 0, 1.4], (2, 1))
solved = solver.solve(np.zeros((2, 0)), A, q, b)
n3, n5, n7 = np.zeros((2, 3)), np.zeros((2, 5)), np.zeros((2, 7))
point = {k: np.ascontiguousarray(solved[k]) for k in ("x", "z", "s")}
arrays = {"P_ptr": None, "A_ptr": A, "q_ptr": q, "b_ptr": b, "x_out_ptr": n3.copy(),
          "z_out_ptr": n5.copy(), "s_out_ptr": n5.copy(),
          "status_out_ptr": np.zeros(2, dtype=np.int32), "obj_out_ptr": np.zeros(2),
          "warm_x_ptr": point["x"], "warm_z_ptr": point["z"], "warm_s_ptr": point["s"],
          "x_ptr": point["x"], "z_ptr": point["z"], "s_ptr": point["s"],
          "d_ptr": np.ones((2, 3)), "e_ptr": np.ones((2, 5)), "c_ptr": np.ones(2),
          "dx_ptr": n3.copy(), "dz_ptr": n5.copy(), "ds_ptr": n5.copy(), "dP_out_ptr": None,
          "dq_out_ptr": n3.copy(), "dA_out_ptr": n7.copy(), "db_out_ptr": n5.copy()}
names = {
    "solve_from_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr"],
    "solve_to_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr", "x_out_ptr", "z_out_ptr",
                                 "s_out_ptr", "status_out_ptr", "obj_out_ptr"],
    "solve_warm_start_to_device_pointers": [
        "P_ptr", "A_ptr", "q_ptr", "b_ptr", "warm_x_ptr", "warm_z_ptr", "warm_s_ptr",
        "x_out_ptr", "z_out_ptr", "s_out_ptr", "status_out_ptr", "obj_out_ptr"],
    "load_data_for_backward_from_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr"],
    "get_equilibration_to_device_pointers": ["d_ptr", "e_ptr", "c_ptr"],
    "set_equilibration_from_device_pointers": ["d_ptr", "e_ptr", "c_ptr"],
    "set_solution_from_device_pointers": ["x_ptr", "z_ptr", "s_ptr"],
    "load_backward_state_from_device_pointers": ["P_ptr", "A_ptr", "q_ptr", "b_ptr", "x_ptr",
                                                 "z_ptr", "s_ptr"],
    "backward_to_device_pointers": ["dx_ptr", "dz_ptr", "ds_ptr", "dP_out_ptr", "dq_out_ptr",
                                    "dA_out_ptr", "db_out_ptr"],
}[method]

def address(name):
    array = arrays[name]
    return 0 if array is None else array.ctypes.data

def freed():
    block = mmap.mmap(-1, 1 << 16)
    start = ctypes.addressof(ctypes.c_char.from_buffer(block))
    block.close()
    return start

# One double at the very end of a page whose next page is inaccessible.
page = mmap.PAGESIZE
guarded = mmap.mmap(-1, 2 * page)
guarded_start = ctypes.addressof(ctypes.c_char.from_buffer(guarded))
libc = ctypes.CDLL(None, use_errno=True)
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
assert libc.mprotect(guarded_start + page, page, 0) == 0  # PROT_NONE

method_of = getattr(solver, method)
cases = [("1", 1), ("8", 8), ("4096", 4096), ("2**64-8", 2**64 - 8), ("freed", freed()),
         ("short", guarded_start + page - 8)]
for label, bad in cases:
    kwargs = {name: bad if name == spoilt else address(name) for name in names}
    try:
        method_of(**kwargs)
        print(label, "accepted")
    except ValueError as error:
        print(label, "refused", str(error).replace("\n", " "))
method_of(**{name: address(name) for name in names})
print("sound call accepted")
"""


@pytest.mark.parametrize("method, spoilt, count", [
    ("solve_from_device_pointers", "q_ptr", 6),
    ("solve_to_device_pointers", "b_ptr", 10),
    ("solve_to_device_pointers", "x_out_ptr", 6),
    ("solve_warm_start_to_device_pointers", "warm_z_ptr", 10),
    ("solve_warm_start_to_device_pointers", "obj_out_ptr", 2),
    ("load_data_for_backward_from_device_pointers", "A_ptr", 14),
    ("get_equilibration_to_device_pointers", "e_ptr", 10),
    ("set_equilibration_from_device_pointers", "d_ptr", 6),
    ("set_solution_from_device_pointers", "z_ptr", 10),
    ("load_backward_state_from_device_pointers", "s_ptr", 10),
    ("backward_to_device_pointers", "ds_ptr", 10),
    ("backward_to_device_pointers", "db_out_ptr", 10),
])
def test_bad_addresses_are_refused_before_any_copy(method, spoilt, count):
    run = subprocess.run([sys.executable, "-c", BAD_ADDRESS_SCRIPT, method, spoilt],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert lines[-1] == "sound call accepted"
    outcomes = dict(line.split(" ", 1) for line in lines[:-1])
    assert list(outcomes) == ["1", "8", "4096", "2**64-8", "freed", "short"]
    for label, outcome in outcomes.items():
        assert outcome.startswith(f"refused {spoilt} must point to {count} float64 values"), \
            (label, outcome)
        assert "; found " in outcome
