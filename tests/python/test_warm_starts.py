"""Warm starts from a solution, from near one, from small points and with
cones on x: each ends Solved in few iterations, and its point is checked here
on its own terms (residuals against their terms and the planted optimum)."""
import numpy as np
import pytest

import _zerbal_cuda as zc
import test_expanded_cones
import test_units
from conftest import DenseBatch, every_slack_cone_qp_data

SOLVED = zc.Solved.value


class Batch(DenseBatch):
    """A dense batch with its planted optimum per problem, where known."""

    def __init__(self, P, A, q, b, cones, optimum=None):
        super().__init__(P, A, q, b, cones)
        self.optimum = optimum

    def check(self, result, zx_positions=()):
        """Residuals against their own terms below 1e-7, and the planted optimum
        to 1e-6 (1e-3 and 1e-4 where AlmostSolved)."""
        for k in range(self.size):
            almost = result["status"][k] == zc.AlmostSolved.value
            tol, rel = (1e-3, 1e-4) if almost else (1e-7, 1e-6)
            x, s, z = result["x"][k], result["s"][k], result["z"][k]
            Ax, Px, Atz = self.A[k] @ x, self.P[k] @ x, self.A[k].T @ z
            dual = Px + self.q[k] + Atz
            if len(zx_positions):
                dual[zx_positions] -= result["z_x"][k]
            assert np.abs(Ax + s - self.b[k]).max() <= tol * max(
                1.0, np.abs(Ax).max() + np.abs(s).max() + np.abs(self.b[k]).max())
            assert np.abs(dual).max() <= tol * max(
                1.0, np.abs(Px).max() + np.abs(Atz).max() + np.abs(self.q[k]).max())
            if self.optimum is not None:
                assert 0.5 * x @ Px + self.q[k] @ x == pytest.approx(self.optimum[k], rel=rel)


def every_slack_cone_qp():
    return Batch(*every_slack_cone_qp_data())


def pnorm_regression(rows=8, n=4, p=3.0, ridge=0.1):
    """min |Fx - g|_p + ridge/2 |x|^2 over (x, t, u): (u_i, t, r_i) in the
    power cone of exponent 1/p, r = Fx - g and sum u = t."""
    rng = np.random.default_rng(4)
    dim, t_at, u_at = n + 1 + rows, n, n + 1 + np.arange(rows)
    cone_rows = 1 + 3 * np.arange(rows)
    problems = []
    for _ in range(3):
        F, g = rng.standard_normal((rows, n)), rng.standard_normal(rows)
        A, b = np.zeros((1 + 3 * rows, dim)), np.zeros(1 + 3 * rows)
        A[0, u_at], A[0, t_at] = 1.0, -1.0
        A[cone_rows, u_at] = A[cone_rows + 1, t_at] = -1.0
        A[cone_rows + 2, :n], b[cone_rows + 2] = -F, -g
        P = np.zeros((dim, dim))
        P[:n, :n] = ridge * np.eye(n)
        problems.append((P, A, np.eye(dim)[t_at], b))
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_power_cones = 1, rows
    cones.power_alphas = [1 / p] * rows
    return Batch(*(np.array(v) for v in zip(*problems)), cones)


def noisy(result, eps, seed=1):
    """x, z, s (and z_x) of a result times (1 + eps noise), entry by entry."""
    rng = np.random.default_rng(seed)
    keys = ["x", "z", "s"] + (["z_x"] if result["z_x"].size else [])
    return [result[key] * (1 + eps * rng.standard_normal(result[key].shape)) for key in keys]


# A warm start from a solution, or within 1e-6 of it, once ended
# InsufficientProgress after one iteration: the barrier parameter fell below
# 1e-6, where the smoothed projection of the exponential and power cones came
# out near their central points instead of near the point. After a first
# full step the steps these cones allow can shorten, so that a problem may
# end AlmostSolved.
@pytest.mark.parametrize("make", [every_slack_cone_qp, pnorm_regression],
                         ids=["every slack cone QP", "p-norm regression"])
@pytest.mark.parametrize("eps", [0.0, 1e-8, 1e-6])
def test_a_warm_start_from_a_solution_solves_in_a_few_iterations(make, eps):
    batch = make()
    solver = batch.solver()
    cold = solver.solve(*batch.values())
    warm = solver.solve_warm_start(*batch.values(), *noisy(cold, eps))
    assert set(warm["status"].tolist()) <= {SOLVED, zc.AlmostSolved.value}
    assert (warm["status"] == SOLVED).sum() >= 2
    assert warm["iterations"].max() <= 6
    batch.check(warm)


# x = 0 and s = z = 1e-6 e once started the iterations at mu 1e-12, with
# the point's residuals near 1: NumericalError, or AlmostSolved after 50 to
# 140 iterations. e is 1 on the nonnegative rows, the identity of each PSD
# block and the central point of each exponential cone.
@pytest.mark.parametrize("name", ["standard-form SDP", "entropy"])
def test_a_warm_start_from_a_small_point_takes_a_cold_starts_iterations(name):
    family = test_units.FAMILIES[name](np.random.default_rng(23))
    batch = Batch(np.zeros((len(family.A),) + (family.A.shape[2],) * 2), family.A, family.q,
                  family.b, family.cones, None if name == "entropy" else family.optimum)
    cones = family.cones
    e = np.zeros(batch.m)
    at = cones.num_zero_cones
    for k in cones.psd_cone_dims:
        e[at:at + k * (k + 1) // 2] = test_units.svec(np.eye(k))
        at += k * (k + 1) // 2
    e[at:at + 3 * cones.num_exp_cones] = np.tile([-1.051383945322714, 0.556409619469370,
                                                  1.258967884768947], cones.num_exp_cones)
    solver = batch.solver()
    cold = solver.solve(*batch.values())
    small = np.tile(1e-6 * e, (batch.size, 1))
    warm = solver.solve_warm_start(*batch.values(), np.zeros((batch.size, batch.n)), small, small)
    assert (warm["status"] == SOLVED).all()
    assert warm["iterations"].sum() <= 1.2 * cold["iterations"].sum()
    batch.check(warm)


def nonneg_on_x_lp(n=8, zero=3, nonneg=5):
    """min q'x s.t. Ex = f, Gx <= h and x >= 0 as one direct-x cone, planted
    at a vertex with a strictly feasible point."""
    rng = np.random.default_rng(6)
    problems, optimum = [], []
    for _ in range(4):
        x_star = np.r_[np.zeros(n - zero - 2), rng.uniform(0.5, 1.5, zero + 2)]
        z_x = np.r_[rng.uniform(0.5, 1.5, n - zero - 2), np.zeros(zero + 2)]
        s_star = np.r_[np.zeros(zero + 2), rng.uniform(0.5, 1.5, nonneg - 2)]
        z_star = np.r_[rng.standard_normal(zero), rng.uniform(0.5, 1.5, 2), np.zeros(nonneg - 2)]
        x0, s0 = rng.uniform(0.5, 1.5, n), np.r_[np.zeros(zero), rng.uniform(0.5, 1.5, nonneg)]
        R = rng.standard_normal((zero + nonneg, n))
        # R moved by a rank-one term so that x0 and x* give the same b
        d = x_star - x0
        A = R + np.outer(s0 - s_star - R @ d, d) / (d @ d)
        q = -A.T @ z_star + z_x
        problems.append((np.zeros((n, n)), A, q, A @ x_star + s_star))
        optimum.append(q @ x_star)
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = zero, nonneg
    cones.dir_cones = [zc.SupportedXConeT(zc.Nonneg, list(range(n)))]
    return Batch(*(np.array(v) for v in zip(*problems)), cones, np.array(optimum))


def test_a_warm_start_inside_the_cones_on_x_solves():
    """From x = z_x = 1 and s = z = 1e-4: the push of the cone on x along its
    unit direction once left this point where it was, and the solve ended
    InsufficientProgress after one iteration."""
    batch = nonneg_on_x_lp()
    solver = batch.solver()
    cold = solver.solve(*batch.values())
    ones = np.ones((batch.size, batch.n))
    small = np.r_[np.zeros(3), np.full(5, 1e-4)] * np.ones((batch.size, 1))
    warm = solver.solve_warm_start(*batch.values(), ones, small, small, ones)
    assert (warm["status"] == SOLVED).all()
    assert warm["iterations"].sum() <= 1.2 * cold["iterations"].sum()
    batch.check(warm, zx_positions=np.arange(batch.n))


def soc_on_x_qp():
    """Two second-order cones of dimension 6 on x, equality rows, planted
    with pairs on the cones' boundaries or inside."""
    planted = test_expanded_cones.Planted("soc", True, 6, 1)
    A = np.zeros((len(planted.A_values), planted.m, planted.n))
    for k, values in enumerate(planted.A_values):
        A[k][planted.A.nonzero()] = values
    P = np.tile(planted.P.toarray(), (len(A), 1, 1))
    return Batch(P, A, planted.q, planted.b, planted.cones())


@pytest.mark.parametrize("eps", [1e-6, 1e-4])
def test_a_warm_start_near_a_solution_on_the_boundary_of_a_cone_on_x_solves(eps):
    """Noise puts x just outside its second-order cone on x; a push by mu
    alone left it there, and the solve ended AlmostSolved or
    InsufficientProgress after one iteration."""
    batch = soc_on_x_qp()
    solver = batch.solver()
    cold = solver.solve(*batch.values())
    warm = solver.solve_warm_start(*batch.values(), *noisy(cold, eps))
    assert (warm["status"] == SOLVED).all()
    assert warm["iterations"].max() <= 3
    batch.check(warm, zx_positions=np.arange(12))
