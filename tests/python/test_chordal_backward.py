"""Gradients of a Solver whose sparse PSD cone is split into cliques: they
equal those of the same problem solved with the whole cone and central
differences of decomposed solves, on host arrays and device addresses. The
completed entries of z have no gradient, so a loss that touches them is
refused."""
from unittest import mock

import numpy as np
import pytest

import _zerbal_cuda as zc
import test_chordal_solver
from test_chordal_solver import K, BandedSdp, address, svec_index

FILL_IN_MESSAGE = "adjoint_complete_z: loss depends on PSD-completion fill-in entries"
KEYS = ("dP_values", "dq", "dA_values", "db")

# Besides a band and an arrow (separators of one vertex), a band of width two:
# its cliques share two vertices with their parents, so the entries of one
# pair are tied through chains of consensus variables.
PATTERNS = dict(test_chordal_solver.PATTERNS,
                band2=[(i, i) for i in range(K)] + [(i, i + 1) for i in range(K - 1)]
                + [(i, i + 2) for i in range(K - 2)])


def sdp(pattern, **kwargs):
    with mock.patch.dict(test_chordal_solver.PATTERNS, PATTERNS):
        return BandedSdp(pattern, **kwargs)


def fill_in_rows(pattern):
    """Slack rows of the pairs that lie in no clique of the pattern's chordal
    split (for the band and the arrow, the pairs off the pattern)."""
    on = set(PATTERNS[pattern])
    return [1 + svec_index(i, j) for j in range(K) for i in range(j) if (i, j) not in on]


def carried_rows(problem):
    return [0] + problem.on_pattern


def upstream(problem, on, seed):
    """Random upstream gradients on the parts of the solution named in on
    ("x", "z", "s"); those of z and s only in rows that a clique carries."""
    rng = np.random.default_rng(seed)
    B, n, m = problem.batch, problem.n, problem.m
    up = {"x": np.zeros((B, n)), "z": np.zeros((B, m)), "s": np.zeros((B, m))}
    if "x" in on:
        up["x"] = rng.normal(size=(B, n))
    for key in ("z", "s"):
        if key in on:
            up[key][:, carried_rows(problem)] = rng.normal(size=(B, len(carried_rows(problem))))
    return up


def solved(problem, decompose=True):
    solver = problem.solver(decompose=decompose, enable_grad=True)
    result = solver.solve(*problem.values())
    assert np.all(result["status"] == zc.SolverStatus.Solved.value)
    return solver, result


def backward(solver, up):
    return solver.backward(up["x"], up["z"], up["s"])


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
@pytest.mark.parametrize("on", ["x", "s", "z", "xsz"])
def test_gradients_equal_those_of_the_whole_cone(pattern, on):
    problem = sdp(pattern)
    split, _ = solved(problem)
    whole, _ = solved(problem, decompose=False)
    up = upstream(problem, on, seed=len(on))
    got, expected = backward(split, up), backward(whole, up)
    assert list(got) == list(KEYS)
    assert got["dq"].shape == (problem.batch, problem.n)
    assert got["dA_values"].shape == (problem.batch, problem.A.nnz)
    rows = carried_rows(problem)
    for key in ("dP_values", "dq", "dA_values"):
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-5, atol=1e-5, err_msg=key)
    np.testing.assert_allclose(got["db"][:, rows], expected["db"][:, rows], rtol=1e-5, atol=1e-5)
    # b must stay zero in the rows no clique carries: no gradient there.
    np.testing.assert_array_equal(got["db"][:, fill_in_rows(pattern)], 0.0)


def loss_of(result, up):
    return sum(np.sum(up[key] * result[key], axis=1) for key in ("x", "z", "s"))


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
def test_gradients_match_central_differences_of_decomposed_solves(pattern):
    problem = sdp(pattern, seed=7)
    solver, _ = solved(problem)
    up = upstream(problem, "xsz", seed=11)
    grads = backward(solver, up)
    values = problem.values()
    rng = np.random.default_rng(5)
    B = problem.batch
    directions = {"dP_values": rng.normal(size=values[0].shape),  # P is diagonal
                  "dA_values": rng.normal(size=values[1].shape),
                  "dq": rng.normal(size=values[2].shape),
                  "db": np.zeros((B, problem.m))}
    directions["db"][:, 0] = rng.normal(size=B)  # the only row b may use
    # Points Solved at 1e-11 of these SDPs still lie up to 1e-6 apart (their
    # solutions are that ill-determined), which a step of 1e-4 would turn
    # into 1e-3 of a slope.
    h = 1e-3
    for key, index in (("dP_values", 0), ("dA_values", 1), ("dq", 2), ("db", 3)):
        slope = 0.0
        for k in (-2, -1, 1, 2):
            moved = [v.copy() for v in values]
            moved[index] += k * h * directions[key]
            slope = slope + k * loss_of(solver.solve(*moved), up) / (10 * h)
        analytic = np.sum(grads[key] * directions[key], axis=1)
        np.testing.assert_allclose(analytic, slope, rtol=1e-3, atol=1e-4, err_msg=key)


@pytest.mark.parametrize("weight", [0.1, 0.0], ids=["qp", "lp"])
def test_device_addresses_give_the_host_arrays_gradients(weight):
    problem = sdp("arrow", weight=weight)
    solver, _ = solved(problem)
    up = upstream(problem, "xsz", seed=4)
    expected = backward(solver, up)
    assert expected["dP_values"].shape == (problem.batch, problem.P.nnz)
    out = {key: np.full_like(expected[key], 9.0) for key in KEYS}
    dP_address = address(out["dP_values"]) if problem.P.nnz else 0
    solver.backward_to_device_pointers(address(up["x"]), address(up["z"]), address(up["s"]),
                                       dP_address, address(out["dq"]),
                                       address(out["dA_values"]), address(out["db"]))
    for key in KEYS:
        np.testing.assert_array_equal(out[key], expected[key], err_msg=key)


def test_a_direct_x_cone_gradient_passes_through_unmapped():
    # X[0, 1] >= 0 binds for this data. The duals of the bound and of the PSD
    # entry it shares may trade off, so the gradient of the bound's dual is
    # compared between the two paths rather than with the whole cone.
    problem = sdp("band", dir_cones=[zc.SupportedXConeT(zc.Nonneg, [K])])
    problem.q[:, K] = 5.0
    split, result = solved(problem)
    whole, _ = solved(problem, decompose=False)
    up = upstream(problem, "x", seed=2)
    without, expected = backward(split, up), backward(whole, up)
    for key in KEYS[:3]:
        np.testing.assert_allclose(without[key], expected[key], rtol=1e-5, atol=1e-6)
    dzx = np.random.default_rng(3).normal(size=result["z_x"].shape)
    got = split.backward(up["x"], up["z"], up["s"], dzx)
    assert not np.allclose(got["dq"], without["dq"])
    out = {key: np.full_like(got[key], 9.0) for key in KEYS}
    split.backward_to_device_pointers(address(up["x"]), address(up["z"]), address(up["s"]),
                                      *(address(out[key]) for key in KEYS), dz_x_ptr=address(dzx))
    for key in KEYS:
        np.testing.assert_array_equal(out[key], got[key], err_msg=key)


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
@pytest.mark.parametrize("weight", [0.1, 0.0], ids=["qp", "lp"])
def test_an_installed_solution_gives_the_gradients_of_the_solve(pattern, weight):
    problem = sdp(pattern, weight=weight)
    solver, result = solved(problem)
    up = upstream(problem, "xsz", seed=6)
    expected = backward(solver, up)

    def install(solution):
        x, z, s = (np.ascontiguousarray(solution[key]) for key in "xzs")
        solver.set_solution_from_device_pointers(address(x), address(z), address(s))
        return backward(solver, up)

    _, elsewhere = solved(sdp(pattern, weight=weight, seed=9))
    assert not np.allclose(install(elsewhere)["dq"], expected["dq"])
    got = install(result)
    for key in KEYS:
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-8, atol=1e-9, err_msg=key)


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
def test_a_loss_on_completed_dual_entries_is_refused(pattern):
    problem = sdp(pattern)
    solver, _ = solved(problem)
    up = upstream(problem, "xsz", seed=1)
    row = fill_in_rows(pattern)[0]
    # s is zero at a fill-in pair whatever the data: a gradient there adds nothing.
    with_ds = dict(up, s=up["s"].copy())
    with_ds["s"][:, row] = 1.0
    for key, value in backward(solver, with_ds).items():
        np.testing.assert_array_equal(value, backward(solver, up)[key])

    up["z"][1, row] = 1e-3
    with pytest.raises(RuntimeError, match=FILL_IN_MESSAGE):
        backward(solver, up)
    out = {key: np.full((problem.batch, n), 9.0)
           for key, n in zip(KEYS, (problem.P.nnz, problem.n, problem.A.nnz, problem.m))}
    with pytest.raises(RuntimeError, match=FILL_IN_MESSAGE):
        solver.backward_to_device_pointers(address(up["x"]), address(up["z"]), address(up["s"]),
                                           *(address(out[key]) for key in KEYS))
    for key in KEYS:
        np.testing.assert_array_equal(out[key], 9.0)


def test_upstream_arrays_are_checked_in_the_users_layout():
    problem = sdp("band")
    solver, _ = solved(problem)
    B = problem.batch
    up = upstream(problem, "x", seed=0)
    too_long = np.zeros((B, solver.n_solver))
    with pytest.raises(ValueError, match=rf"^dx must have shape \({B}, {problem.n}\), got "
                                         rf"\({B}, {solver.n_solver}\)$"):
        solver.backward(too_long, up["z"], up["s"])
    with pytest.raises(ValueError, match=rf"^ds must have shape \({B}, {problem.m}\), got "
                                         rf"\({B}, {solver.m_solver}\)$"):
        solver.backward(up["x"], up["z"], np.zeros((B, solver.m_solver)))
    with pytest.raises(ValueError, match=rf"^dz must have shape \({B}, {problem.m}\), got "
                                         rf"\({problem.m}, {B}\)$"):
        solver.backward(up["x"], up["z"].T, up["s"])
    out = np.zeros((B, problem.m))
    with pytest.raises(ValueError, match="dx_ptr must be a device address, not 0"):
        solver.backward_to_device_pointers(0, address(up["z"]), address(up["s"]), address(out),
                                           address(out), address(out), address(out))
