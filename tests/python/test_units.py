"""Problems whose q or b come in other units, and QPs written in other units
of x. Without a quadratic cost the equilibration brings both q and b to
typical entries of 1, so a problem with q or b multiplied by k solves as the
problem itself does: Solved, in about as many iterations, at k times its
objective. A QP in units W of x (b times W, q divided by W, P by W^2) is
brought to the unit its rows and its cost agree on, and solves as its copy
in units 1 does, at W times its solution. Every point is checked here
against the planted optimum and the residuals of its own data."""
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _zerbal_cuda as zc
from conftest import DenseBatch, every_slack_cone_qp_data, quiet_settings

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


# ---- QPs in other units of x ---------------------------------------------------------


def portfolio(rng, batch=64, assets=10, factors=3, cap=0.3):
    """A long-only Markowitz batch in fractions of the book: min y'Sy - mu'y
    s.t. sum y = 1, 0 <= y <= cap, S = F F' + diag. y* is planted with two
    weights at the cap, three at 0 and the rest inside, against multipliers
    on exactly the bounds that hold: mu := 2 S y* + nu - lambda_lo + lambda_hi."""
    A = np.vstack([np.ones(assets), -np.eye(assets), np.eye(assets)])
    b = np.r_[1.0, np.zeros(assets), cap * np.ones(assets)]
    problems, weights = [], []
    for _ in range(batch):
        F = 0.2 * rng.standard_normal((assets, factors))
        S = F @ F.T + np.diag(rng.uniform(0.01, 0.05, assets))
        order = rng.permutation(assets)
        y = np.zeros(assets)
        y[order[:2]] = cap
        inside = rng.uniform(0.5, 1.5, assets - 5)
        y[order[5:]] = (1.0 - 2 * cap) * inside / inside.sum()
        lam = np.zeros(assets)
        lam[order[:2]], lam[order[2:5]] = rng.uniform(0.01, 0.05, 2), -rng.uniform(0.01, 0.05, 3)
        problems.append((2 * S, A, -(2 * S @ y + rng.uniform(-0.05, 0.05) + lam), b))
        weights.append(y)
    return problems, np.array(weights)


def in_units(problems, W):
    """The problems with x in units 1 / W: P / W, q, b W; a portfolio of a
    book of W dollars, its cost in dollars as well."""
    P, A, q, b = (np.array(v) for v in zip(*problems))
    return P / W, A, q, W * b


# A book of 1e9 dollars ended InsufficientProgress in 56 of 64 problems, and
# one of 1e10 in all 64, after 15 to 65 iterations.
def test_a_portfolio_solves_alike_in_any_units_of_x():
    problems, weights = portfolio(np.random.default_rng(7))
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = 1, 20
    iterations = {}
    for W in (1.0, 1e2, 1e6, 1e10):
        result = DenseBatch(*in_units(problems, W), cones).solve()
        assert (result["status"] == zc.Solved.value).all(), W
        assert np.abs(result["x"] / W - weights).max() <= 1e-5, W
        iterations[W] = result["iterations"].sum()
    assert max(iterations.values()) <= 1.3 * iterations[1.0], iterations


def solve_in_units_of_x(P, A, q, b, cones, W):
    """The batch solved with x = W x' (P / W^2, q / W, b W), and its x back
    in units 1."""
    result = DenseBatch(P / (W * W), A, q / W, W * b, cones).solve()
    return result, result["x"] / W


def box_qp(rng, batch=6, n=8):
    """min 1/2 (x - c)'P(x - c) less its constant, P > 0, inside the box
    |x_i| <= 10 |c|inf, which does not bind: the cost alone sets where x lies.
    The problems and their solutions c."""
    A = np.vstack([np.eye(n), -np.eye(n)])
    problems, centres = [], []
    for _ in range(batch):
        G = rng.standard_normal((n, n))
        P, c = G @ G.T / n + 0.1 * np.eye(n), rng.standard_normal(n)
        problems.append((P, A, -P @ c, 10 * np.abs(c).max() * np.ones(2 * n)))
        centres.append(c)
    return problems, np.array(centres)


def planted_qps(name):
    """P, A, q, b, the cones, the optima and x* (None where not kept)."""
    if name == "every slack cone kind":
        return *every_slack_cone_qp_data(), None
    problems, centres = box_qp(np.random.default_rng(11))
    P, A, q, b = (np.array(v) for v in zip(*problems))
    cones = zc.Cones()
    cones.num_nonneg_cones = A.shape[1]
    return P, A, q, b, cones, -0.5 * np.einsum("pi,pij,pj->p", centres, P, centres), centres


# Over every slack cone kind in units 1e6 of x, two of three ended
# AlmostSolved; in units 1e8, InsufficientProgress or AlmostSolved up to the
# whole optimum away from it. Inside a box that does not bind, in units 1e6
# and above, Solved 1% to 100% away from the solution, the residuals' floors
# taking the place of their terms. In units 1e-4 the floors decide, as they
# do for every problem whose data are far below 1.
@pytest.mark.parametrize("name, W", [("every slack cone kind", 1e6), ("every slack cone kind", 1e8),
                                     ("box that does not bind", 1e6),
                                     ("box that does not bind", 1e9)])
def test_a_planted_qp_solves_alike_in_other_units_of_x(name, W):
    P, A, q, b, cones, optimum, solution = planted_qps(name)
    result, x = solve_in_units_of_x(P, A, q, b, cones, W)
    assert (result["status"] == zc.Solved.value).all()
    objective = 0.5 * np.einsum("pi,pij,pj->p", x, P, x) + np.einsum("pi,pi->p", q, x)
    np.testing.assert_allclose(objective, optimum, rtol=1e-6)
    if solution is not None:
        np.testing.assert_allclose(x, solution, rtol=0, atol=1e-6)


# ---- QPs with one unit ------------------------------------------------------------


def lasso(rng, batch=6, samples=20, features=8, weight=0.1):
    """min 1/2 |F(u - v) - g|^2 + weight 1'(u + v) over u, v >= 0, g from
    coefficients of order 1 and noise of 0.1: b = 0."""
    G_all, q_all = [], []
    for _ in range(batch):
        F = rng.standard_normal((samples, features))
        g = F @ rng.standard_normal(features) + 0.1 * rng.standard_normal(samples)
        G = F.T @ F
        G_all.append(np.block([[G, -G], [-G, G]]))
        q_all.append(np.r_[-F.T @ g, F.T @ g] + weight)
    A = np.tile(-np.eye(2 * features), (batch, 1, 1))
    cones = zc.Cones()
    cones.num_nonneg_cones = 2 * features
    return np.array(G_all), A, np.array(q_all), np.zeros((batch, 2 * features)), cones


def regulator(rng, batch=6, horizon=8):
    """Two masses on springs driven to rest by a force on the first, |u| <=
    1: min sum |x_t|^2 + 0.1 u_t^2 over the states x_1..x_T and the forces,
    the dynamics as zero rows from a random x_0: q = 0."""
    states, dt = 4 * horizon, 0.1
    n = states + horizon
    P_all, A_all, b_all = [], [], []
    for _ in range(batch):
        k1, k2, m1, m2 = rng.uniform(0.5, 1.5, 4)
        K = np.array([[-(k1 + k2) / m1, k2 / m1], [k2 / m2, -k2 / m2]])
        step = np.eye(4) + dt * np.block([[np.zeros((2, 2)), np.eye(2)], [K, np.zeros((2, 2))]])
        force = dt * np.array([0.0, 0.0, 1.0 / m1, 0.0])
        E = np.zeros((states, n))
        for t in range(horizon):
            E[4 * t:4 * t + 4, 4 * t:4 * t + 4] = np.eye(4)
            if t > 0:
                E[4 * t:4 * t + 4, 4 * t - 4:4 * t] = -step
            E[4 * t:4 * t + 4, states + t] = -force
        bounds = np.zeros((2 * horizon, n))
        bounds[:, states:] = np.vstack([np.eye(horizon), -np.eye(horizon)])
        A_all.append(np.vstack([E, bounds]))
        b_all.append(np.r_[step @ rng.uniform(-1.0, 1.0, 4), np.zeros(states - 4),
                           np.ones(2 * horizon)])
        P_all.append(np.diag(np.r_[2.0 * np.ones(states), 0.2 * np.ones(horizon)]))
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = states, 2 * horizon
    return np.array(P_all), np.array(A_all), np.zeros((batch, n)), np.array(b_all), cones


# A lasso (b = 0) in units 1e8 of x ended AlmostSolved 80% off its solution;
# a regulator (q = 0) in units 1e4, InsufficientProgress: with one of b and
# q zero, the problem was left in its units.
@pytest.mark.parametrize("name, make", [("lasso", lasso), ("regulator", regulator)])
def test_a_qp_whose_b_or_q_is_zero_solves_alike_in_other_units_of_x(name, make):
    P, A, q, b, cones = make(np.random.default_rng(3))
    first = DenseBatch(P, A, q, b, cones).solve()
    assert (first["status"] == zc.Solved.value).all()
    largest = np.abs(first["x"]).max(axis=1)
    for W in (1e-4, 1e2, 1e4, 1e8, 1e10):
        result, x = solve_in_units_of_x(P, A, q, b, cones, W)
        assert (result["status"] == zc.Solved.value).all(), W
        assert (np.abs(x - first["x"]).max(axis=1) <= 1e-4 * largest).all(), W
        assert result["iterations"].sum() <= 1.3 * first["iterations"].sum(), W
