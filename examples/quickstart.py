"""A batch of 1024 long-only portfolio problems solved at once.

Each problem chooses weights x of n assets under a factor risk model
(covariance F F' + diag(d)) and its own expected returns mu:

    minimize    x' diag(d) x + y'y - mu'x
    subject to  y = F'x,  sum(x) = 1,  x >= 0

All problems share n, m and the sparsity patterns; only the values differ.
"""
import time

import numpy as np

import _zerbal_cuda as zc


def csr(dense):
    """Row offsets, column indices and values of the nonzero entries, row by row."""
    rows, cols = np.nonzero(dense)
    offsets = np.zeros(dense.shape[0] + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=dense.shape[0]), out=offsets[1:])
    return offsets, cols.astype(np.int64), dense[rows, cols]


rng = np.random.default_rng(0)
assets, factors, batch = 40, 4, 1024
n = assets + factors                    # variables [x; y]
F = rng.normal(scale=0.3, size=(assets, factors))
d = rng.uniform(0.05, 0.2, size=assets)

# 1/2 v'Pv with P = 2 diag(d, 1): both triangles of the pattern are stored.
P_offsets, P_columns, P_values = csr(np.diag(np.concatenate([2 * d, 2 * np.ones(factors)])))
# Rows: factors zero rows (F'x - y = 0), one zero row (sum x = 1), then
# assets nonnegative rows (-x <= 0).
A_offsets, A_columns, A_values = csr(np.block([
    [F.T, -np.identity(factors)],
    [np.ones((1, assets)), np.zeros((1, factors))],
    [-np.identity(assets), np.zeros((assets, factors))],
]))
m = len(A_offsets) - 1

cones = zc.Cones()
cones.num_zero_cones = factors + 1
cones.num_nonneg_cones = assets

settings = zc.Settings()
settings.verbose = False
# Diagonal P and few dense rows: the Woodbury KKT solver fits this structure.
settings.ipm.kkt_solver_type = zc.KKTSolverType.Woodbury

solver = zc.Solver(n, m, batch_size=batch,
                   P_row_offsets=P_offsets, P_col_indices=P_columns,
                   A_row_offsets=A_offsets, A_col_indices=A_columns,
                   cones=cones, settings=settings)

mu = rng.normal(0.05, 0.1, size=(batch, assets))
q = np.hstack([-mu, np.zeros((batch, factors))])
b = np.zeros((batch, m))
b[:, factors] = 1.0

start = time.perf_counter()
result = solver.solve(np.tile(P_values, (batch, 1)), np.tile(A_values, (batch, 1)), q, b)
elapsed = time.perf_counter() - start

statuses = [zc.SolverStatus(int(s)).name for s in result["status"]]
names, counts = np.unique(statuses, return_counts=True)
print(f"device: {zc.get_device_name(zc.get_device())}")
print(f"{batch} problems, {n} variables and {m} constraints each")
print("statuses:", ", ".join(f"{name} {count}" for name, count in zip(names, counts)))
print(f"objective range: [{min(result['obj_val']):.6f}, {max(result['obj_val']):.6f}]")
print(f"iterations: {result['iterations'].min()} to {result['iterations'].max()}")
print(f"solve time: {result['solve_time']:.3f} s (call: {elapsed:.3f} s)")
print(f"largest weight of problem 0: {result['x'][0, :assets].max():.4f}")
