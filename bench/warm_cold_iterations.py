"""Interior-point iterations of cold solves and of warm starts, per problem family.

Each family is a batch of 12 well-scaled problems (data of order 1) that are
feasible and bounded. The batch is solved cold, then its data q and b are
perturbed by about 1e-2 relative and solved again from the cold solution.
The linear-cost families are the measurement; the QP families are controls.

    PYTHONPATH=build python bench/warm_cold_iterations.py [--json out.json]
"""
import argparse
import json
import time

import numpy as np

import _zerbal_cuda as zc

BATCH = 12
PERTURBATION = 1e-2


def svec(M):
    """The packed upper triangle column by column, off-diagonal entries times sqrt(2)."""
    i, j = np.triu_indices(len(M))
    order = np.lexsort((i, j))
    i, j = i[order], j[order]
    return np.where(i == j, 1.0, np.sqrt(2.0)) * M[i, j]


def csr_pattern(mask):
    rows, cols = np.nonzero(mask)
    offsets = np.zeros(mask.shape[0] + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=mask.shape[0]), out=offsets[1:])
    return offsets, cols.astype(np.int64)


class Family:
    """A batch of problems of one structure: dense P and A per problem, stored
    on the union of their patterns, so every problem keeps its own values."""

    def __init__(self, cones, Ps, As, qs, bs):
        self.cones = cones
        self.P_mask = np.any([P != 0 for P in Ps], axis=0)
        self.A_mask = np.any([A != 0 for A in As], axis=0)
        self.P_values = np.array([P[self.P_mask] for P in Ps]).reshape(BATCH, -1)
        self.A_values = np.array([A[self.A_mask] for A in As])
        self.q, self.b = np.array(qs), np.array(bs)

    def solver(self):
        settings = zc.Settings()
        settings.verbose = False
        n, m = self.A_mask.shape[1], self.A_mask.shape[0]
        P_offsets, P_columns = csr_pattern(self.P_mask)
        A_offsets, A_columns = csr_pattern(self.A_mask)
        return zc.Solver(n, m, batch_size=BATCH, P_row_offsets=P_offsets,
                         P_col_indices=P_columns, A_row_offsets=A_offsets,
                         A_col_indices=A_columns, cones=self.cones, settings=settings)


def make_cones(zero=0, nonneg=0, soc=(), psd=(), exp=0):
    cones = zc.Cones()
    cones.num_zero_cones, cones.num_nonneg_cones = zero, nonneg
    cones.soc_cone_dims, cones.psd_cone_dims = list(soc), list(psd)
    cones.num_exp_cones = exp
    return cones


def linear(cones, problems):
    """A family with P = 0 from (A, q, b) triples."""
    As, qs, bs = zip(*problems)
    n = As[0].shape[1]
    return Family(cones, [np.zeros((n, n))] * BATCH, As, qs, bs)


# Linear families: the LP, SOCP and SDP ones are planted at a strictly
# complementary, nondegenerate solution (b = Ax* + s*, q = -A'z*) and have a
# strictly feasible point with room to spare, so changes of q and b of 1e-2
# keep them feasible and bounded.

def through(R, x, target):
    """R moved by a rank-one term so that R x = target."""
    return R + np.outer(target - R @ x, x) / (x @ x)


def lp(rng, n=20, m=50):
    """Ax <= b with n of the m rows active at the planted vertex, b >= 1."""
    def one():
        active = np.arange(m) < n
        s = np.where(active, 0.0, rng.uniform(0.5, 1.5, m))
        z = np.where(active, rng.uniform(0.5, 1.5, m), 0.0)
        x, b = rng.standard_normal(n), rng.uniform(1.0, 2.0, m) + s
        A = through(rng.standard_normal((m, n)), x, b - s)
        return A, -A.T @ z, b
    return linear(make_cones(nonneg=m), [one() for _ in range(BATCH)])


def lp_equality(rng, n=30, p=10):
    """Standard form Ex = f, x >= 0, with p basic variables."""
    def one():
        E = rng.standard_normal((p, n))
        basic = np.arange(n) < p
        x = np.where(basic, rng.uniform(0.5, 1.5, n), 0.0)
        reduced = np.where(basic, 0.0, rng.uniform(0.5, 1.5, n))
        A = np.vstack([E, -np.eye(n)])
        return A, -E.T @ rng.standard_normal(p) + reduced, np.r_[E @ x, np.zeros(n)]
    return linear(make_cones(zero=p, nonneg=n), [one() for _ in range(BATCH)])


def standard_form_sdp(rng, Q, eig, rank, p):
    """A, C, b and svec(X*) of min <C, X> s.t. trace X and p - 1 other
    <A_i, X> fixed, X PSD: X* of the given rank against Z* of the rest in the
    eigenbasis Q, the other rows orthogonal to X* - (trace X*/k) I so that a
    multiple of the identity is feasible too."""
    k = len(Q)
    size = k * (k + 1) // 2
    X = Q[:, :rank] @ np.diag(eig[:rank]) @ Q[:, :rank].T
    Z = Q[:, rank:] @ np.diag(eig[rank:]) @ Q[:, rank:].T
    away = svec(X - np.trace(X) / k * np.eye(k))
    others = np.array([svec((G + G.T) / 2) for G in rng.standard_normal((p - 1, k, k))])
    others -= np.outer(others @ away, away) / (away @ away)
    E = np.vstack([svec(np.eye(k)), others])
    A = np.vstack([E, -np.eye(size)])
    C = -E.T @ rng.standard_normal(p) + svec(Z)
    return A, C, np.r_[E @ svec(X), np.zeros(size)], svec(X)


def sdp(rng, k=5, p=6, rank=2):
    """Standard-form SDPs with X* of rank 2 against Z* of rank 3."""
    def one():
        Q, _ = np.linalg.qr(rng.standard_normal((k, k)))
        return standard_form_sdp(rng, Q, rng.uniform(0.5, 1.5, k), rank, p)[:3]
    return linear(make_cones(zero=p, psd=[k]), [one() for _ in range(BATCH)])


def socp(rng, n=8, dims=(3, 4, 5, 3, 4, 5, 3, 4, 4, 4)):
    """b - Ax in second-order cones: the first n cones hold s and z on the
    boundary, complementary; the others hold s inside and z = 0. b lies
    inside every cone by a margin of 1 at least."""
    def pair(d, active):
        e = rng.standard_normal(d - 1)
        e /= np.linalg.norm(e)
        a, c = rng.uniform(0.5, 1.5, 2)
        if not active:
            return np.r_[a + 1.0, a * e], np.zeros(d)
        return a * np.r_[1.0, e], c * np.r_[1.0, -e]

    def one():
        s, z = (np.concatenate(parts) for parts in
                zip(*(pair(d, i < n) for i, d in enumerate(dims))))
        x, b = rng.standard_normal(n), np.zeros(len(s))
        b[np.cumsum((0,) + dims[:-1])] = rng.uniform(1.0, 2.0, len(dims))
        A = through(rng.standard_normal((len(s), n)), x, b)
        return A, -A.T @ z, b + s
    return linear(make_cones(soc=dims), [one() for _ in range(BATCH)])


def entropy(rng, d=10, p=3):
    """min c'x - sum_i t_i s.t. t_i <= -x_i log x_i, sum x = 1, Fx = g, with
    g = F x0 for an x0 inside the simplex; (t_i, x_i, 1) in the exponential cone."""
    def one():
        F = rng.standard_normal((p, d))
        x0 = rng.dirichlet(np.ones(d) * 5.0)
        # variables (x, t); rows: equalities, then (t_i, x_i, 1) per cone
        A = np.zeros((1 + p + 3 * d, 2 * d))
        A[0, :d] = 1.0
        A[1:1 + p, :d] = F
        cone_rows = 1 + p + 3 * np.arange(d)
        A[cone_rows, d + np.arange(d)] = -1.0
        A[cone_rows + 1, np.arange(d)] = -1.0
        b = np.zeros(len(A))
        b[0], b[1:1 + p], b[cone_rows + 2] = 1.0, F @ x0, 1.0
        return A, np.r_[rng.uniform(-1.0, 1.0, d), -np.ones(d)], b
    return linear(make_cones(zero=1 + p, exp=d), [one() for _ in range(BATCH)])


# Controls with P positive definite.

def random_qp(rng, n=20, p=5, m=40):
    """Random P > 0, p equality rows and m inequality rows with a strictly
    feasible point."""
    Ps, As, qs, bs = [], [], [], []
    for _ in range(BATCH):
        B = rng.standard_normal((n, n))
        Ps.append(B @ B.T / n + 0.1 * np.eye(n))
        A = rng.standard_normal((p + m, n))
        As.append(A)
        qs.append(rng.standard_normal(n))
        bs.append(A @ rng.standard_normal(n) + np.r_[np.zeros(p), rng.uniform(0.5, 1.5, m)])
    return Family(make_cones(zero=p, nonneg=m), Ps, As, qs, bs)


def mpc_qp(rng, nx=4, nu=2, horizon=10):
    """Track a reference with x_{t+1} = F x_t + G u_t from a given x_0,
    |u| <= 1 and |x| <= 5; variables (x_0, u_0, x_1, u_1, ..., x_T)."""
    stage = nx + nu
    n = horizon * stage + nx
    cost = np.r_[np.ones(nx), 0.1 * np.ones(nu)]
    P = np.diag(np.r_[np.tile(cost, horizon), np.ones(nx)])
    x_at = [t * stage + np.arange(nx) for t in range(horizon + 1)]
    u_at = [t * stage + nx + np.arange(nu) for t in range(horizon)]
    Ps, As, qs, bs = [], [], [], []
    for _ in range(BATCH):
        F = np.eye(nx) + 0.1 * rng.standard_normal((nx, nx))
        G = rng.standard_normal((nx, nu)) / np.sqrt(nu)
        dynamics = np.zeros(((horizon + 1) * nx, n))
        dynamics[np.arange(nx)[:, None], x_at[0]] = np.eye(nx)
        for t in range(horizon):
            rows = (t + 1) * nx + np.arange(nx)[:, None]
            dynamics[rows, x_at[t + 1]] = np.eye(nx)
            dynamics[rows, x_at[t]] = -F
            dynamics[rows, u_at[t]] = -G
        inputs = np.zeros((horizon * nu, n))
        inputs[np.arange(horizon * nu), np.concatenate(u_at)] = 1.0
        states = np.zeros((horizon * nx, n))
        states[np.arange(horizon * nx), np.concatenate(x_at[1:])] = 1.0
        Ps.append(P)
        As.append(np.vstack([dynamics, inputs, -inputs, states, -states]))
        reference = rng.uniform(-1.0, 1.0, n)
        qs.append(-P @ reference)
        bs.append(np.r_[rng.uniform(-1.0, 1.0, nx), np.zeros(horizon * nx),
                        np.ones(2 * horizon * nu), 5.0 * np.ones(2 * horizon * nx)])
    zero = (horizon + 1) * nx
    return Family(make_cones(zero=zero, nonneg=len(As[0]) - zero), Ps, As, qs, bs)


MEASURED = {"LP": lp, "LP equality": lp_equality, "SDP": sdp, "SOCP": socp,
            "exponential": entropy}
CONTROLS = {"QP random": random_qp, "QP MPC": mpc_qp}


def status_names(result):
    return [zc.SolverStatus(int(code)).name for code in result["status"]]


def run(name, make, seed):
    rng = np.random.default_rng(seed)
    family = make(rng)
    solver = family.solver()
    cold = solver.solve(family.P_values, family.A_values, family.q, family.b)

    def perturb(v):
        return v * (1 + PERTURBATION * rng.standard_normal(v.shape))
    warm = solver.solve_warm_start(family.P_values, family.A_values, perturb(family.q),
                                   perturb(family.b), cold["x"], cold["z"], cold["s"])
    return {"family": name,
            "cold_iterations": cold["iterations"].tolist(), "cold_status": status_names(cold),
            "warm_iterations": warm["iterations"].tolist(), "warm_status": status_names(warm)}


def table(title, rows):
    header = f"{title:<14}{'cold it':>9}{'warm it':>9}{'cold !Solved':>14}{'warm !Solved':>14}"
    print(header)
    totals = np.zeros(4, dtype=int)
    for row in rows:
        counts = np.array([sum(row["cold_iterations"]), sum(row["warm_iterations"]),
                           sum(s != "Solved" for s in row["cold_status"]),
                           sum(s != "Solved" for s in row["warm_status"])])
        totals += counts
        print(f"{row['family']:<14}{counts[0]:>9}{counts[1]:>9}{counts[2]:>14}{counts[3]:>14}")
        others = sorted({s for s in row["cold_status"] + row["warm_status"]} - {"Solved"})
        if others:
            print(f"{'':<14}  not Solved: {', '.join(others)}")
    print(f"{'total':<14}{totals[0]:>9}{totals[1]:>9}{totals[2]:>14}{totals[3]:>14}")
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="write the iterations and statuses per problem here")
    args = parser.parse_args()
    print(f"{zc.get_device_name()}, {BATCH} problems per family, "
          f"q and b perturbed by {PERTURBATION:g} relative for the warm starts\n")
    start = time.perf_counter()
    results = {}
    for title, families in (("linear", MEASURED), ("QP control", CONTROLS)):
        results[title] = [run(name, make, seed) for seed, (name, make)
                          in enumerate(families.items())]
        table(title, results[title])
    print(f"time {time.perf_counter() - start:.1f} s")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
