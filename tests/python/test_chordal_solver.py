"""Sparse PSD cones split into cliques: the Solver solves an augmented problem
while every method but those that load state keeps the user's layout. Each
test compares against the same problem solved with the whole cone, or checks
optimality directly."""
import ctypes
import mmap

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import address, quiet_settings

K = 6                 # order of the PSD cone
SVEC = K * (K + 1) // 2
R2 = np.sqrt(2.0)


def svec_index(i, j):
    i, j = min(i, j), max(i, j)
    return j * (j + 1) // 2 + i


def smat(v):
    """Symmetric matrix of an svec vector (off-diagonals carry sqrt 2)."""
    M = np.zeros((K, K))
    for j in range(K):
        for i in range(j + 1):
            M[i, j] = M[j, i] = v[svec_index(i, j)] / (1.0 if i == j else R2)
    return M


PATTERNS = {
    "band": [(i, i) for i in range(K)] + [(i, i + 1) for i in range(K - 1)],
    "arrow": [(i, i) for i in range(K)] + [(i, K - 1) for i in range(K - 1)],
}


class BandedSdp:
    """minimize 1/2 w x'x + q'x over the entries x of a symmetric X with a
    fixed sparsity pattern (zero elsewhere): trace X = 1, X PSD.
    Slack rows: one zero row, then svec(X)."""

    def __init__(self, pattern, batch=2, weight=0.1, seed=3, dir_cones=()):
        self.entries = PATTERNS[pattern]
        self.dir_cones = list(dir_cones)
        self.n, self.m, self.batch = len(self.entries), 1 + SVEC, batch
        A = np.zeros((self.m, self.n))
        for k, (i, j) in enumerate(self.entries):
            if i == j:
                A[0, k] = 1.0
                A[1 + svec_index(i, j), k] = -1.0
            else:
                A[1 + svec_index(i, j), k] = -R2
        self.A = sp.csr_matrix(A)
        self.P = sp.csr_matrix(weight * np.eye(self.n)) if weight else sp.csr_matrix((self.n,) * 2)
        rng = np.random.default_rng(seed)
        self.q = rng.normal(size=(batch, self.n))
        self.q[:, [k for k, (i, j) in enumerate(self.entries) if i != j]] *= 4.0
        self.b = np.zeros((batch, self.m))
        self.b[:, 0] = 1.0
        # b is nonzero only in the trace row.
        self.b_pattern = [True] + [False] * SVEC
        self.on_pattern = [1 + svec_index(i, j) for i, j in self.entries]

    def cones(self):
        cones = zc.Cones()
        cones.num_zero_cones = 1
        cones.psd_cone_dims = [K]
        cones.dir_cones = self.dir_cones
        return cones

    def solver(self, decompose=True, b_sparsity_pattern="default", **kwargs):
        settings = quiet_settings()
        settings.ipm.chordal_decomposition_enable = decompose
        # Tight enough that the two formulations' answers can be compared.
        settings.ipm.tol_gap_abs = settings.ipm.tol_gap_rel = settings.ipm.tol_feas = 1e-11
        if b_sparsity_pattern == "default":
            b_sparsity_pattern = self.b_pattern
        return zc.Solver(self.n, self.m, batch_size=self.batch,
                         P_row_offsets=self.P.indptr.astype(np.int64),
                         P_col_indices=self.P.indices.astype(np.int64),
                         A_row_offsets=self.A.indptr.astype(np.int64),
                         A_col_indices=self.A.indices.astype(np.int64),
                         cones=self.cones(), settings=settings,
                         b_sparsity_pattern=b_sparsity_pattern, **kwargs)

    def values(self):
        B = self.batch
        return (np.tile(self.P.data, (B, 1)), np.tile(self.A.data, (B, 1)),
                self.q.copy(), self.b.copy())


class Outputs:
    """Result buffers for the device-address methods (host memory stands in
    for the GPU on the host build), filled with junk beforehand."""
    KEYS = ("x", "z", "s", "status", "obj_val")

    def __init__(self, problem):
        B, n, m = problem.batch, problem.n, problem.m
        self.arrays = {"x": np.full((B, n), 9.0), "z": np.full((B, m), 9.0),
                       "s": np.full((B, m), 9.0), "status": np.full(B, -1, dtype=np.int32),
                       "obj_val": np.full(B, 9.0)}

    def addresses(self):
        return [address(self.arrays[key]) for key in self.KEYS]

    def assert_equal(self, result):
        for key in self.KEYS:
            np.testing.assert_array_equal(self.arrays[key], result[key])


def check_optimal(problem, result, k, tol=1e-6, zx_positions=()):
    """Residuals, cone membership of s, of the completed z and of the
    direct-x duals (nonnegative on zx_positions), and the gap."""
    P, A = problem.P.toarray(), problem.A.toarray()
    x, s, z = result["x"][k], result["s"][k], result["z"][k]
    dual = P @ x + problem.q[k] + A.T @ z
    zx = result["z_x"][k]
    dual[list(zx_positions)] -= zx
    np.testing.assert_allclose(A @ x + s, problem.b[k], atol=tol)
    np.testing.assert_allclose(dual, 0.0, atol=tol)
    assert abs(s[0]) < tol
    assert np.linalg.eigvalsh(smat(s[1:])).min() > -tol
    assert np.linalg.eigvalsh(smat(z[1:])).min() > -tol
    assert zx.min(initial=0) > -tol and x[list(zx_positions)].min(initial=0) > -tol
    assert abs(s @ z + x[list(zx_positions)] @ zx) < 10 * tol


@pytest.mark.parametrize("pattern", sorted(PATTERNS))
@pytest.mark.parametrize("weight", [0.1, 0.0], ids=["qp", "lp"])
def test_decomposed_solve_matches_the_whole_cone(pattern, weight):
    problem = BandedSdp(pattern, weight=weight)
    split, whole = problem.solver(), problem.solver(decompose=False)
    assert (split.n, split.m) == (whole.n, whole.m) == (problem.n, problem.m)
    assert split.n_solver > problem.n and whole.n_solver == problem.n
    assert split.nnzA_solver > problem.A.nnz and split.nnzP_solver == problem.P.nnz
    assert split.get_dimensions() == {"n": split.n_solver, "m": split.m_solver, "batch_size": 2,
                                      "nnzP": problem.P.nnz, "nnzA": split.nnzA_solver}
    got, expected = split.solve(*problem.values()), whole.solve(*problem.values())
    assert got["x"].shape == (problem.batch, problem.n)
    assert got["z"].shape == got["s"].shape == (problem.batch, problem.m)
    np.testing.assert_array_equal(got["status"], [zc.Solved.value] * problem.batch)
    # A gap of 1e-11 leaves x within about its square root of the optimum.
    np.testing.assert_allclose(got["x"], expected["x"], atol=1e-5)
    np.testing.assert_allclose(got["s"], expected["s"], atol=1e-5)
    np.testing.assert_allclose(got["obj_val"], expected["obj_val"], rtol=1e-9)
    # Off the pattern the dual is free; the decomposition completes it.
    rows = [0] + problem.on_pattern
    np.testing.assert_allclose(got["z"][:, rows], expected["z"][:, rows], atol=1e-4)
    for k in range(problem.batch):
        check_optimal(problem, got, k)


def test_direct_x_duals_need_no_mapping():
    """Direct-x cones index the user's x, which leads the augmented x."""
    off_diagonal = [k for k, (i, j) in enumerate(PATTERNS["band"]) if i != j]
    problem = BandedSdp("band", dir_cones=[zc.SupportedXConeT(zc.Nonneg, off_diagonal)])
    got = problem.solver().solve(*problem.values())
    expected = problem.solver(decompose=False).solve(*problem.values())
    assert got["z_x"].shape == (problem.batch, len(off_diagonal))
    assert np.abs(got["z_x"]).max() > 0.1           # the bounds bind
    # The duals of a bound and of the PSD entry it shares may trade off, so
    # they are judged by optimality, not by equality.
    np.testing.assert_allclose(got["x"], expected["x"], atol=1e-5)
    for k in range(problem.batch):
        check_optimal(problem, got, k, zx_positions=off_diagonal)
    warm = [np.ascontiguousarray(got[key]) for key in ("x", "z", "s", "z_x")]
    with pytest.raises(RuntimeError, match="warm_z_x with chordal-decomposed PSD slack cones"):
        problem.solver().solve_warm_start(*problem.values(), *warm)


def test_result_dictionary_of_a_decomposed_solve():
    problem = BandedSdp("band", batch=1)
    result = problem.solver().solve(*problem.values())
    assert list(result) == ["x", "z", "s", "z_x", "status", "obj_val", "iterations",
                            "solve_time", "construction_time", "setup_time"]
    assert isinstance(result["obj_val"], float) and isinstance(result["iterations"], int)
    assert result["z_x"].shape == (1, 0)

    problem = BandedSdp("band", batch=2)
    solver = problem.solver()
    result = solver.solve(*problem.values())
    assert isinstance(result["obj_val"], list) and len(result["obj_val"]) == 2
    assert result["iterations"].dtype == np.int32
    P, A, q, b = problem.values()
    from_pointers = solver.solve_from_device_pointers(address(P), address(A), address(q),
                                                      address(b))
    assert list(from_pointers) == ["x", "z", "s", "z_x", "status", "obj_val", "iterations",
                                   "construction_time", "setup_time", "solve_time"]


@pytest.mark.parametrize("pattern, weight", [("arrow", 0.1), ("band", 0.0)])
def test_device_pointer_paths_equal_the_host_ones(pattern, weight):
    problem = BandedSdp(pattern, weight=weight)
    solver = problem.solver()
    P, A, q, b = problem.values()
    host = solver.solve(P, A, q, b)
    P_ptr = address(P) if P.size else 0     # a P without entries needs no address
    from_pointers = solver.solve_from_device_pointers(P_ptr, address(A), address(q), address(b))
    for key in ("x", "z", "s", "status", "iterations", "obj_val"):
        np.testing.assert_array_equal(from_pointers[key], host[key])

    outputs = Outputs(problem)
    solver.solve_to_device_pointers(P_ptr, address(A), address(q), address(b),
                                    *outputs.addresses())
    outputs.assert_equal(host)


def test_warm_starts_build_the_same_point_on_both_paths():
    problem = BandedSdp("band")
    solver = problem.solver()
    P, A, q, b = problem.values()
    cold = solver.solve(P, A, q, b)
    warm = [np.ascontiguousarray(cold[key]) for key in ("x", "z", "s")]
    host = solver.solve_warm_start(P, A, q, b, *warm)
    np.testing.assert_array_equal(host["status"], [zc.Solved.value] * problem.batch)
    np.testing.assert_allclose(host["x"], cold["x"], atol=1e-6)

    outputs = Outputs(problem)
    solver.solve_warm_start_to_device_pointers(
        address(P), address(A), address(q), address(b), *(address(w) for w in warm),
        *outputs.addresses())
    outputs.assert_equal(host)


def test_b_in_a_row_the_decomposition_drops_is_refused():
    problem = BandedSdp("band")
    solver = problem.solver()
    P, A, q, b = problem.values()
    off_pattern = 1 + svec_index(0, 3)
    b[1, off_pattern] = 0.5
    message = (rf"b\[1, {off_pattern}\] = 0.5 is not zero, but b_sparsity_pattern declares "
               rf"row {off_pattern} absent")
    with pytest.raises(ValueError, match=message):
        solver.solve(P, A, q, b)
    with pytest.raises(ValueError, match=message):
        solver.solve_from_device_pointers(address(P), address(A), address(q), address(b))
    # Rows the pattern declares absent but a clique carries are expanded.
    b[1, off_pattern] = 0.0
    b[1, 1 + svec_index(2, 3)] = 0.25
    assert solver.solve(P, A, q, b)["status"][1] == zc.Solved.value


def test_construction_errors():
    problem = BandedSdp("band")
    for pattern in (problem.b_pattern[:-1], problem.b_pattern + [True]):
        with pytest.raises(ValueError, match=rf"^b_sparsity_pattern must have m = 22 entries, "
                                             rf"got {len(pattern)}$"):
            problem.solver(b_sparsity_pattern=pattern)
    bad = problem.A.indices.astype(np.int64)
    bad[3] = problem.n
    with pytest.raises(ValueError, match=rf"A_col_indices\[3\] = {problem.n} is outside"):
        zc.Solver(problem.n, problem.m, batch_size=2,
                  P_row_offsets=problem.P.indptr.astype(np.int64),
                  P_col_indices=problem.P.indices.astype(np.int64),
                  A_row_offsets=problem.A.indptr.astype(np.int64), A_col_indices=bad,
                  cones=problem.cones(), settings=quiet_settings(),
                  b_sparsity_pattern=problem.b_pattern)


def test_without_a_pattern_or_when_disabled_nothing_is_decomposed():
    problem = BandedSdp("band")
    for solver in (problem.solver(b_sparsity_pattern=None), problem.solver(decompose=False)):
        assert (solver.n_solver, solver.m_solver) == (problem.n, problem.m)


def test_warm_z_x_is_refused_on_the_device_path():
    problem = BandedSdp("band")
    solver = problem.solver()
    P, A, q, b = problem.values()
    warm, outputs, warm_z_x = Outputs(problem), Outputs(problem), np.zeros(1)
    with pytest.raises(RuntimeError, match="warm_z_x with chordal-decomposed PSD slack cones"):
        solver.solve_warm_start_to_device_pointers(
            address(P), address(A), address(q), address(b), *warm.addresses()[:3],
            *outputs.addresses(), warm_z_x_ptr=address(warm_z_x))


def before_a_guard_page(count):
    """count float64 zeros followed by a page the process may not read, so
    that a read past their end faults instead of passing unnoticed."""
    page = mmap.PAGESIZE
    pages = -(-8 * count // page)
    memory = np.frombuffer(mmap.mmap(-1, (pages + 1) * page), dtype=np.uint8)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert libc.mprotect(memory.ctypes.data + pages * page, page, 0) == 0
    return memory[pages * page - 8 * count:pages * page].view(np.float64)


def test_loading_problem_data_reads_the_solvers_own_sizes():
    """The state-loading methods pass their addresses on without a mapping,
    so A, q and b hold the augmented sizes: arrays of the user's sizes are
    refused where the solver reads more, and a b of the solver's size, fewer
    rows than the user's, is read to its end and no further."""
    problem = BandedSdp("band")
    solver = problem.solver(enable_grad=True)
    P, A, q, b = problem.values()
    B = problem.batch
    own = {"A_ptr": solver.nnzA_solver, "q_ptr": solver.n_solver, "b_ptr": solver.m_solver}
    assert own["A_ptr"] > problem.A.nnz and own["q_ptr"] > problem.n
    assert own["b_ptr"] < problem.m

    def load(arrays):
        solver.load_data_for_backward_from_device_pointers(
            address(P), *(address(arrays[name]) for name in ("A_ptr", "q_ptr", "b_ptr")))

    for name, users_size in (("A_ptr", A.size), ("q_ptr", q.size)):
        arrays = {key: np.zeros(B * count) for key, count in own.items()}
        arrays[name] = before_a_guard_page(users_size)
        with pytest.raises(ValueError, match=f"^{name} must point to {B * own[name]} float64 "):
            load(arrays)
    arrays = {key: np.zeros(B * count) for key, count in own.items()}
    arrays["b_ptr"] = before_a_guard_page(B * own["b_ptr"])
    load(arrays)
