"""The zero-copy methods take raw device addresses; on the host build device
memory is host memory, so NumPy buffers stand in for GPU tensors."""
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
