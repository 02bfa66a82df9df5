"""Problems whose q or b come in other units. Without a quadratic cost the
equilibration brings both to typical entries of 1, so a problem with q or b
multiplied by k solves as the problem itself does: Solved, in about as many
iterations, at k times its objective. Every point is checked here against
the planted optimum and the residuals of its own data."""
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import quiet_settings

BATCH = 6


def svec(M):
    """The packed upper triangle column by column, off-diagonal entries times sqrt(2)."""
    i, j = np.triu_indices(len(M))
    order = np.lexsort((i, j))
    i, j = i[order], j[order]
    return np.where(i == j, 1.0, np.sqrt(2.0)) * M[i, j]


class Linear:
    """A batch of problems minimize q'x s.t. Ax + s = b, s in the cones,
    with a planted optimum per problem."""

    def __init__(self, cones, problems):
        self.cones = cones
        self.A, self.q, self.b, self.optimum = (np.array(v) for v in zip(*problems))
        self.pattern = sp.csr_matrix(np.any(self.A != 0, axis=0))
        self.rows = np.repeat(np.arange(self.A.shape[1]), np.diff(self.pattern.indptr))

    def solver(self):
        m, n = self.A.shape[1:]
        return zc.Solver(n, m, batch_size=len(self.A),
                         P_row_offsets=np.zeros(n + 1, dtype=np.int64),
                         P_col_indices=np.zeros(0, dtype=np.int64),
                         A_row_offsets=self.pattern.indptr.astype(np.int64),
                         A_col_indices=self.pattern.indices.astype(np.int64),
                         cones=self.cones, settings=quiet_settings())

    def values(self):
        """P_values and A_values as the solver takes them."""
        return (np.zeros((len(self.A), 0)),
                np.ascontiguousarray(self.A[:, self.rows, self.pattern.indices]))

    def solve(self, q_unit=1.0, b_unit=1.0):
        return self.solver().solve(*self.values(), q_unit * self.q, b_unit * self.b)


def standard_sdp(rng, k=5, p=6):
    """min <C, X> s.t. trace X and p - 1 other <A_i, X> fixed, X PSD: X* of
    rank 2 against a dual slack Z* of rank k - 2 in one eigenbasis."""
    size = k * (k + 1) // 2
    cones = zc.Cones()
    cones.num_zero_cones, cones.psd_cone_dims = p, [k]
    problems = []
    for _ in range(BATCH):
        Q, _ = np.linalg.qr(rng.standard_normal((k, k)))
        eig = rng.uniform(0.5, 1.5, k)
        X = Q[:, :2] @ np.diag(eig[:2]) @ Q[:, :2].T
        Z = Q[:, 2:] @ np.diag(eig[2:]) @ Q[:, 2:].T
        E = np.vstack([svec(np.eye(k))] + [svec(G + G.T) for G in rng.standard_normal((p - 1, k, k))])
        C = -E.T @ rng.standard_normal(p) + svec(Z)
        problems.append((np.vstack([E, -np.eye(size)]), C, np.r_[E @ svec(X), np.zeros(size)],
                         C @ svec(X)))
    return Linear(cones, problems)


def entropy(rng, d=8, p=2):
    """min c'x - sum_i t_i s.t. sum x = 1, Fx = F x0, (t_i, x_i, 1) in the
    exponential cone: its optimum maximises entropy with a linear term."""
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_exp_cones = 1 + p, d
    problems = []
    for _ in range(BATCH):
        F = rng.standard_normal((p, d))
        x0 = rng.dirichlet(np.full(d, 5.0))
        A = np.zeros((1 + p + 3 * d, 2 * d))
        A[0, :d], A[1:1 + p, :d] = 1.0, F
        rows = 1 + p + 3 * np.arange(d)
        A[rows, d + np.arange(d)] = A[rows + 1, np.arange(d)] = -1.0
        b = np.zeros(len(A))
        b[0], b[1:1 + p], b[rows + 2] = 1.0, F @ x0, 1.0
        problems.append((A, np.r_[rng.uniform(-1.0, 1.0, d), -np.ones(d)], b, None))
    return Linear(cones, problems)


def socp(rng, n=6, dims=(3, 4, 5, 4)):
    """b - Ax in second-order cones, planted with s*, z* on the boundary and
    complementary in the first cones, s* inside and z* = 0 in the last."""
    cones = zc.Cones()
    cones.soc_cone_dims = list(dims)
    problems = []
    for _ in range(BATCH):
        s, z = [], []
        for c, dim in enumerate(dims):
            e = rng.standard_normal(dim - 1)
            e /= np.linalg.norm(e)
            a, w = rng.uniform(0.5, 1.5, 2)
            active = c < len(dims) - 1
            s.append(a * np.r_[1.0, e] if active else np.r_[a + 1.0, a * e])
            z.append(w * np.r_[1.0, -e] if active else np.zeros(dim))
        s, z = np.concatenate(s), np.concatenate(z)
        A = rng.standard_normal((len(s), n))
        x = rng.standard_normal(n)
        problems.append((A, -A.T @ z, A @ x + s, -z @ A @ x))
    return Linear(cones, problems)


FAMILIES = {"standard-form SDP": standard_sdp, "entropy": entropy, "SOCP": socp}
CASES = [(name, unit) for name in FAMILIES for unit in ("q x 1e3", "q x 1e6", "b x 1e-4", "b x 1e3")]


def residuals(family, result, q_unit, b_unit):
    """|Ax + s - b| and |A'z + q| of every problem, against their own terms."""
    A, q, b = family.A, q_unit * family.q, b_unit * family.b
    x, s, z = result["x"], result["s"], result["z"]
    Ax, Atz = np.einsum("pij,pj->pi", A, x), np.einsum("pij,pi->pj", A, z)
    primal = np.abs(Ax + s - b).max(axis=1) / np.maximum(
        1, np.abs(Ax).max(axis=1) + np.abs(s).max(axis=1) + np.abs(b).max(axis=1))
    dual = np.abs(Atz + q).max(axis=1) / np.maximum(
        1, np.abs(Atz).max(axis=1) + np.abs(q).max(axis=1))
    return primal, dual


@pytest.mark.parametrize("name, unit", CASES, ids=[f"{n}, {u}" for n, u in CASES])
def test_linear_problems_solve_alike_in_any_units(name, unit):
    family = FAMILIES[name](np.random.default_rng(23))
    side, k = unit.split(" x ")[0], float(unit.split(" x ")[1])
    q_unit, b_unit = (k, 1.0) if side == "q" else (1.0, k)
    reference, result = family.solve(), family.solve(q_unit, b_unit)
    assert (reference["status"] == zc.Solved.value).all()
    assert (result["status"] == zc.Solved.value).all(), [
        zc.SolverStatus(int(s)).name for s in result["status"]]
    # No more iterations; fewer where small units meet the floors of the
    # tolerances, which do not scale.
    assert result["iterations"].sum() <= 1.1 * reference["iterations"].sum()
    primal, dual = residuals(family, result, q_unit, b_unit)
    assert primal.max() < 1e-7 and dual.max() < 1e-7
    # The optimum scales with q and with b alike.
    objective = np.array(result["obj_val"]) / k
    np.testing.assert_allclose(objective, reference["obj_val"], rtol=1e-6, atol=1e-7)
    if family.optimum[0] is not None:
        np.testing.assert_allclose(objective, family.optimum.astype(float), rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("name", FAMILIES)
def test_warm_starts_take_as_many_iterations_in_any_units(name):
    """From the solution of a problem, a warm start on its neighbour (q and b
    changed by about 1e-2) in costs 1e3 times larger takes no more
    iterations than in the original units."""
    family = FAMILIES[name](np.random.default_rng(23))
    rng = np.random.default_rng(5)
    q = family.q * (1 + 1e-2 * rng.standard_normal(family.q.shape))
    b = family.b * (1 + 1e-2 * rng.standard_normal(family.b.shape))
    iterations = []
    for k in (1.0, 1e3):
        solver = family.solver()
        start = solver.solve(*family.values(), k * family.q, family.b)
        warm = solver.solve_warm_start(*family.values(), k * q, b, start["x"], start["z"],
                                       start["s"])
        assert (warm["status"] == zc.Solved.value).all()
        iterations.append(warm["iterations"].sum())
    assert iterations[1] <= 1.1 * iterations[0]


def test_iterates_gone_astray_on_a_feasible_problem_are_no_certificate():
    """A planted QP over every cone kind whose feasible set has no interior:
    with b multiplied by 1e6 and 1e8 its iterates end far from a solution, at
    a z that only a few times the distance of its rows separates from b."""
    data = np.load(Path(__file__).parent / "data" / "astray_all_cones_qp.npz")
    P, A = sp.csr_matrix(data["P"]), sp.csr_matrix(data["A"])
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = 2, 6
    cones.soc_cone_dims, cones.psd_cone_dims = [3, 4, 5], [3, 3]
    cones.num_exp_cones, cones.num_power_cones, cones.power_alphas = 2, 2, [0.3, 0.6]
    solver = zc.Solver(A.shape[1], A.shape[0], P_row_offsets=P.indptr.astype(np.int64),
                       P_col_indices=P.indices.astype(np.int64),
                       A_row_offsets=A.indptr.astype(np.int64),
                       A_col_indices=A.indices.astype(np.int64), cones=cones,
                       settings=quiet_settings())
    certificates = {zc.PrimalInfeasible.value, zc.AlmostPrimalInfeasible.value,
                    zc.DualInfeasible.value, zc.AlmostDualInfeasible.value}
    for k in (1.0, 1e6, 1e8):
        result = solver.solve(P.data[None], A.data[None], data["q"][None], k * data["b"][None])
        assert int(result["status"][0]) not in certificates, k
        if k == 1.0:
            assert result["status"][0] == zc.Solved.value
