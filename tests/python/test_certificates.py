"""What a certificate of infeasibility proves. For z in the dual cone and any
feasible x, b'z = x'A'z + s'z >= -|x| |A'z|: z rules out exactly the points
closer than -b'z / |A'z|. The solver reports one only where that reaches far
beyond the distance of the rows that carry b; until kappa/tau is large, it
also waits for z to rule out the iterate's own point, but never drops a
certificate for that alone. Here each verdict is checked on the returned
point: b'z < 0, z in the dual cone and |A'z| small against |A| |z| (for a
ray x, q'x < 0, Ax + s and P x small against |A| |x|)."""
import numpy as np
import pytest

import _zerbal_cuda as zc
from conftest import DenseBatch
from test_units import svec

CERTIFICATES = {zc.PrimalInfeasible.value, zc.AlmostPrimalInfeasible.value,
                zc.DualInfeasible.value, zc.AlmostDualInfeasible.value}


def smat(v, k):
    """The symmetric matrix of order k whose svec is v."""
    M = np.zeros((k, k))
    i, j = np.triu_indices(k)
    order = np.lexsort((i, j))
    i, j = i[order], j[order]
    M[i, j] = M[j, i] = np.where(i == j, 1.0, 1.0 / np.sqrt(2.0)) * v
    return M


def solve(A, q, b, cones, P=None):
    """A batch of problems, dense A of shape (batch, m, n); P 0 unless given."""
    A = np.asarray(A, dtype=float)
    P = np.zeros((A.shape[0], A.shape[2], A.shape[2])) if P is None else P
    return DenseBatch(P, A, q, b, cones).solve()


def cones_of(zero=0, nonneg=0, soc=(), psd=()):
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = zero, nonneg
    cones.soc_cone_dims, cones.psd_cone_dims = list(soc), list(psd)
    return cones


def assert_primal_certificate(A, b, z, dual_cone_gap):
    """b'z < 0, z within 1e-9 of the dual cone and |A'z| <= 1e-7 |A| |z|."""
    assert b @ z < 0
    assert dual_cone_gap(z) <= 1e-9 * np.abs(z).max()
    assert np.abs(A.T @ z).max() <= 1e-7 * np.abs(A).sum(axis=1).max() * np.abs(z).max()


def assert_ray(A, q, x, s, nonneg_from=0):
    """q'x < 0, s within 1e-9 of the nonnegative rows from nonneg_from on and
    |Ax + s| <= 1e-7 |A| |x|."""
    assert q @ x < 0
    assert s[nonneg_from:].min() >= -1e-9 * np.abs(s).max()
    assert np.abs(A @ x + s).max() <= 1e-7 * np.abs(A).sum(axis=1).max() * np.abs(x).max()


def nonneg_gap(z):
    return max(-z.min(), 0.0)


# ---- plainly infeasible and unbounded problems --------------------------------------


# x_1 >= 1 and x_1 <= 0 beside x_2 >= 0, which the certificate z = (1, 1, 0)
# does not involve: x_2 runs out as its z shrinks, and a test that asked z to
# rule out x/tau held them apart for ever, until tau underflowed
# (NumericalError after 78 iterations). With q = (1, 0) the dual is feasible
# and no ray exists; with x_1 <= 1 - 1e-4 the problem is infeasible by 1e-4.
# minimize -x_1 over x_1 >= 0 beside two boxed variables is unbounded.
PAIR = [[-1.0, 0.0], [1.0, 0.0], [0.0, -1.0]]
PLAIN = {
    "no cost": (PAIR, [0.0, 0.0], [-1.0, 0.0, 0.0], zc.PrimalInfeasible),
    "cost (1, 10)": (PAIR, [1.0, 10.0], [-1.0, 0.0, 0.0], zc.PrimalInfeasible),
    "cost (1, 0), the dual feasible": (PAIR, [1.0, 0.0], [-1.0, 0.0, 0.0], zc.PrimalInfeasible),
    "infeasible by 1e-4": (PAIR, [1.0, 1.0], [-1.0, 1.0 - 1e-4, 0.0], zc.PrimalInfeasible),
    "a ray beside two boxes": ([[-1.0, 0, 0], [0, -1, 0], [0, 1, 0], [0, 0, -1], [0, 0, 1]],
                               [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0, 1.0], zc.DualInfeasible),
}


@pytest.mark.parametrize("case", PLAIN)
def test_a_plain_certificate_is_found_beside_variables_it_does_not_involve(case):
    A, q, b, expected = (np.array(v, dtype=float) if i < 3 else v
                         for i, v in enumerate(PLAIN[case]))
    result = solve(A[None], q[None], b[None], cones_of(nonneg=len(b)))
    assert result["status"][0] == expected.value
    assert np.ravel(result["iterations"])[0] <= 15
    if expected == zc.PrimalInfeasible:
        assert_primal_certificate(A, b, result["z"][0], nonneg_gap)
    else:
        assert_ray(A, q, result["x"][0], result["s"][0])


def random_plain_lps(rng, size):
    """Two batches of random LPs in 5 variables. Infeasible: a'x <= -1 and
    a'x >= 1 over x_1, x_2, two rows the origin meets, and x_3..x_5 >= 0 at
    a cost >= 0, so that no ray exists. Unbounded: minimize -x_1 over
    x_1 >= 0, x_2 and x_3 in [0, 1] at random costs, x_4, x_5 >= 0 at
    positive ones, and two rows the origin meets and the ray e_1 keeps."""
    pairs, rays = [], []
    for _ in range(size):
        a = np.r_[rng.standard_normal(2), np.zeros(3)]
        A = np.vstack([a, -a, rng.standard_normal((2, 5)), -np.eye(5)[2:]])
        b = np.r_[-1.0, -1.0, rng.uniform(0.5, 1.5, 2), np.zeros(3)]
        q = np.r_[0.0, 0.0, rng.uniform(0.0, 1.0, 3)]
        pairs.append((A, q, b))
        G = rng.standard_normal((2, 5))
        G[:, 0] = -np.abs(G[:, 0])
        e = np.eye(5)
        A = np.vstack([-e[0], -e[1], e[1], -e[2], e[2], -e[3], -e[4], G])
        b = np.r_[0.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, rng.uniform(0.5, 1.5, 2)]
        q = np.r_[-1.0, rng.standard_normal(2), rng.uniform(0.5, 1.5, 2)]
        rays.append((A, q, b))
    return [tuple(np.array(v) for v in zip(*batch)) for batch in (pairs, rays)]


def test_a_batch_of_random_lps_is_certified_with_the_right_kind():
    """The variables the certificate does not involve, at no cost, a
    positive cost or in boxes, once kept certificates of either kind from
    standing at all."""
    pairs, rays = random_plain_lps(np.random.default_rng(5), 32)
    for (A, q, b), expected in ((pairs, zc.PrimalInfeasible), (rays, zc.DualInfeasible)):
        result = solve(A, q, b, cones_of(nonneg=b.shape[1]))
        assert (result["status"] == expected.value).all()
        for k in range(len(A)):
            if expected == zc.PrimalInfeasible:
                assert_primal_certificate(A[k], b[k], result["z"][k], nonneg_gap)
            else:
                assert_ray(A[k], q[k], result["x"][k], result["s"][k])


# ---- near-infeasible problems ------------------------------------------------------


def near_infeasible_sdp(rng, delta, k=4):
    """X in S^k PSD, tr X = 1 and <C, X> >= (1 + delta) lambda_max(C), C
    shifted to lambda_max(C) = 1: infeasible by delta, certified by
    z = (1, 1, svec(I - C)). The cost is a random symmetric matrix."""
    G = rng.standard_normal((k, k))
    C = (G + G.T) / 2
    C -= (np.linalg.eigvalsh(C)[-1] - 1.0) * np.eye(k)
    size = k * (k + 1) // 2
    A = np.vstack([svec(np.eye(k)), -svec(C), -np.eye(size)])
    G = rng.standard_normal((k, k))
    return A, svec(G + G.T), np.r_[1.0, -(1.0 + delta), np.zeros(size)]


# The units of q and b in which the certificates of these problems were lost
# once b and q were brought to typical entries of 1: kappa/tau stayed below
# 1e9 until the iterates had lost the digits of their certificate.
@pytest.mark.parametrize("q_unit, b_unit", [(1.0, 1.0), (1.0, 1e4), (1e3, 1.0)])
def test_problems_infeasible_by_1e_7_are_certified(q_unit, b_unit):
    rng = np.random.default_rng(3)
    A, q, b = (np.array(v) for v in zip(*[near_infeasible_sdp(rng, 1e-7) for _ in range(4)]))
    result = solve(A, q_unit * q, b_unit * b, cones_of(zero=1, nonneg=1, psd=[4]))
    for k in range(len(A)):
        assert result["status"][k] == zc.PrimalInfeasible.value
        assert result["iterations"][k] <= 30
        assert_primal_certificate(A[k], b_unit * b[k], result["z"][k],
                                  lambda z: max(-z[1], -np.linalg.eigvalsh(smat(z[2:], 4))[0], 0))


# ---- feasible problems that only look infeasible ------------------------------------


def test_a_feasible_qp_without_interior_gets_no_certificate_in_any_units_of_b():
    """x = (u, w): u = 1, w_1 >= 1 and (u, w) in the generalized power cone
    of exponents (0.2, 0.3, 0.5), so w = (1, 0) is the only feasible w. With
    b in large units its iterates stray, and their z rules out only a few
    times the distance of its rows."""
    rng = np.random.default_rng(0)
    A = np.zeros((9, 5))
    A[:3, :3] = np.eye(3)
    A[3, 3] = -1.0
    A[4:] = -np.eye(5)
    b = np.r_[1.0, 1.0, 1.0, -1.0, np.zeros(5)]
    P = np.array([np.diag(rng.uniform(0.5, 2.0, 5)) for _ in range(3)])
    q = rng.standard_normal((3, 5))
    cones = cones_of(zero=3, nonneg=1)
    cones.num_gen_power_cones, cones.gen_power_alphas = 1, [0.2, 0.3, 0.5]
    cones.gen_power_dim1s, cones.gen_power_dim2s = [3], [2]
    for unit in (1.0, 1e6, 1e8):
        result = solve(np.tile(A, (3, 1, 1)), q, np.tile(unit * b, (3, 1)), cones, P)
        assert not set(result["status"].tolist()) & CERTIFICATES, unit
        if unit == 1.0:
            assert set(result["status"].tolist()) <= {zc.Solved.value, zc.AlmostSolved.value}


def test_an_unbounded_lp_is_certified_by_its_ray():
    """minimize -13 x1 - 13 x2 - 9 x3 s.t. 5 x2 = 0, x >= 0, G x <= h: x0 =
    (2, 0, 1) is feasible and (1, 0, 1.5) a ray. The z of its iterates
    combines 5 x2 = 0 with x2 >= 0, with b'z from rows it holds at 1e-9: it
    rules out only |x| < 0.84."""
    G = np.array([[6, -4, -5], [-4, 0, -3], [-2, -1, -3], [-3, -4, 1], [-2, 6, 0], [-4, -1, 0]])
    h = np.array([7, -10, -4, -3, -2, -6])
    A = np.vstack([[0, 5, 0], -np.eye(3), G])
    q = np.array([-13.0, -13.0, -9.0])
    result = solve(A[None], q[None], np.r_[0, 0, 0, 0, h][None], cones_of(zero=1, nonneg=9))
    assert result["status"][0] == zc.DualInfeasible.value
    x, s = result["x"][0], result["s"][0]
    assert q @ x < 0 and s[1:].min() >= -1e-9 * np.abs(s).max()
    assert np.abs(A @ x + s).max() <= 1e-7 * np.abs(A).sum(axis=1).max() * np.abs(x).max()


# ---- solutions far out --------------------------------------------------------------


def chain(c, steps, link, cap=None):
    """minimize x_last s.t. x_1 >= 1 and x_{i+1} >= c x_i, each link the rows
    link(x_{i+1}, c x_i) of its cone: feasible only from (1, c, c^2, ...) on,
    so the optimum c^steps lies that far out while every row with b != 0
    has entries of 1. With cap, x_last <= cap as well: below c^steps, the
    problem is infeasible. The rows of x_1 >= 1 (and the cap) come first,
    after the links where those are zero rows."""
    n = steps + 1
    e = np.eye(n)
    bounds = [-e[0]] + ([e[-1]] if cap is not None else [])
    limits = [-1.0] + ([cap] if cap is not None else [])
    links = [row for i in range(steps) for row in link(e[i + 1], c * e[i])]
    zero_links = link is equal_link
    A = np.array(links + bounds if zero_links else bounds + links)
    b = np.r_[np.zeros(len(links)), limits] if zero_links else np.r_[limits, np.zeros(len(links))]
    return A, e[-1], b


def equal_link(high, low):  # c x_i - x_{i+1} = 0, a zero row
    return [low - high]


def soc_link(high, low):  # (x_{i+1}, c x_i) in a second-order cone
    return [-high, -low]


def psd_link(high, low):  # [[x_{i+1}, c x_i], [c x_i, x_{i+1}]] PSD, in svec order
    return [-high, -np.sqrt(2.0) * low, -high]


def maximum_chain(c, steps):
    """maximize x_last s.t. x_1 <= 1, x_{i+1} <= c x_i and x >= 0: the
    optimum -c^steps as minimised."""
    n = steps + 1
    e = np.eye(n)
    A = np.vstack([e[0]] + [e[i + 1] - c * e[i] for i in range(steps)] + [-e])
    return A, -e[-1], np.r_[1.0, np.zeros(steps + n)]


def exponential_cones(nonneg, exp):
    cones = cones_of(nonneg=nonneg)
    cones.num_exp_cones = exp
    return cones


# The three reported: the chain of zero rows was PrimalInfeasible in 3
# iterations, the maxima DualInfeasible in 7, from the duals of the optima.
# The exponential cone's z ruled out every point within 6e7 at iteration 13,
# its optimum beyond: PrimalInfeasible there.
FAR_OPTIMA = {
    "x_{i+1} = 100 x_i, optimum 1e8": (*chain(100.0, 4, equal_link), cones_of(zero=4, nonneg=1),
                                       1e8),
    "maximum of x_{i+1} <= 1000 x_i, optimum -1e9": (*maximum_chain(1000.0, 3),
                                                    cones_of(nonneg=8), -1e9),
    "maximum of x_{i+1} <= 100 x_i, optimum -1e10": (*maximum_chain(100.0, 5),
                                                    cones_of(nonneg=12), -1e10),
    "t over (x, 1, t) in the exponential cone beside x >= 20, optimum e^20": (
        np.array([[-1.0, 0.0], [-1.0, 0.0], [0.0, 0.0], [0.0, -1.0]]), np.array([0.0, 1.0]),
        np.array([-20.0, 0.0, 1.0, 0.0]), exponential_cones(nonneg=1, exp=1), np.exp(20.0)),
}


@pytest.mark.parametrize("case", FAR_OPTIMA)
def test_optima_far_out_are_found_not_certified(case):
    A, q, b, cones, optimum = FAR_OPTIMA[case]
    result = solve(A[None], q[None], b[None], cones)
    assert result["status"][0] in (zc.Solved.value, zc.AlmostSolved.value)
    x, s = result["x"][0], result["s"][0]
    assert abs(q @ x - optimum) <= 1e-6 * abs(optimum)
    assert np.abs(A @ x + s - b).max() <= 1e-6 * np.abs(A).sum(axis=1).max() * np.abs(x).max()


def link_cone_gap(block):
    """How far the z of a chain lies outside the dual cones: two
    nonnegative rows, then blocks of the given size (2: a second-order cone
    (z0, z1); 3: a 2 x 2 PSD block in svec order)."""
    def gap(z):
        worst = max(-z[:2].min(), 0.0)
        for w in z[2:].reshape(-1, block):
            cone = np.linalg.eigvalsh(smat(w, 2))[0] if block == 3 else w[0] - abs(w[1])
            worst = max(worst, -cone)
        return worst
    return gap


# Links through a second-order cone and a 2 x 2 PSD block in a random basis
# y = Q'x, optimum 1e8: both were PrimalInfeasible in 8 iterations. Their
# twins, x_last capped at half the chain's least value, are infeasible, and
# keep their certificates.
@pytest.mark.parametrize("link, block", [(soc_link, 2), (psd_link, 3)])
def test_a_chain_over_a_cone_is_solved_far_out_and_its_capped_twin_certified(link, block):
    Q, _ = np.linalg.qr(np.random.default_rng(4).standard_normal((5, 5)))
    links = {2: {"soc": [2] * 4}, 3: {"psd": [2] * 4}}[block]
    A, q, b = chain(100.0, 4, link)
    result = solve((A @ Q)[None], (Q.T @ q)[None], b[None], cones_of(nonneg=1, **links))
    assert result["status"][0] in (zc.Solved.value, zc.AlmostSolved.value)
    assert abs(q @ Q @ result["x"][0] - 1e8) <= 1e-4 * 1e8
    A, q, b = chain(100.0, 4, link, cap=5e7)
    result = solve((A @ Q)[None], (Q.T @ q)[None], b[None], cones_of(nonneg=2, **links))
    assert result["status"][0] == zc.PrimalInfeasible.value
    assert_primal_certificate(A @ Q, b, result["z"][0], link_cone_gap(block))


# ---- rows without entries -----------------------------------------------------------


# minimize x with an infeasible row that holds no entry: a nonnegative row
# 0 x <= -1 beside -x <= 0; the head of a second-order cone, (-1, x); a
# diagonal entry of a 2 x 2 PSD block, [[-1, x], [x, 1]] (its svec rows).
EMPTY_ROW_CASES = {
    "nonnegative row": ([[0.0], [-1.0]], [-1.0, 0.0], cones_of(nonneg=2), 0),
    "head of a second-order cone": ([[0.0], [-1.0]], [-1.0, 0.0], cones_of(soc=[2]), 0),
    "diagonal of a PSD block": ([[0.0], [-np.sqrt(2.0)], [0.0]], [-1.0, 0.0, 1.0],
                                cones_of(psd=[2]), 0),
}


def dual_cone_gap(cones):
    def gap(z):
        if cones.psd_cone_dims:
            return max(-np.linalg.eigvalsh(smat(z, 2))[0], 0.0)
        if cones.soc_cone_dims:
            return max(np.linalg.norm(z[1:]) - z[0], 0.0)
        return max(-z.min(), 0.0)
    return gap


@pytest.mark.parametrize("case", EMPTY_ROW_CASES)
@pytest.mark.parametrize("batch", [1, 3])
def test_an_infeasible_row_without_entries_is_certified_on_that_row(case, batch):
    """Alone, the row is empty in the pattern; in a batch, the other two
    problems give it an entry and a feasible b (and no cost), so the first
    holds an explicit 0. The row-wise error of z once counted only rows with
    entries: it stayed at 1 while z on the empty row grew to 1e154, and the
    solve ended NumericalError."""
    A, b, cones, row = EMPTY_ROW_CASES[case]
    A, b = np.array(A), np.array(b)
    with_entry, feasible_b = A.copy(), b.copy()
    with_entry[row], feasible_b[row] = 1.0, 1.0
    result = solve(np.array([A] + [with_entry] * (batch - 1)),
                   np.array([[1.0]] + [[0.0]] * (batch - 1)),
                   np.array([b] + [feasible_b] * (batch - 1)), cones)
    assert result["status"][0] == zc.PrimalInfeasible.value
    assert np.ravel(result["iterations"])[0] <= 30
    z = result["z"][0]
    assert np.abs(z[row]) == np.abs(z).max()
    assert_primal_certificate(A, b, z, dual_cone_gap(cones))
    assert (result["status"][1:] == zc.Solved.value).all()
