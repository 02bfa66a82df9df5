#include <limits>

#include "core/batch_grid.h"
#include "kkt/riccati/riccati_layout.h"
#include "kkt/riccati/riccati_refinement.h"

namespace zerbal {

SymmetricUpperPattern build_symmetric_upper_pattern(std::int64_t n, const std::int64_t* Prowptr,
                                                    const std::int64_t* Pcol) {
  SymmetricUpperPattern out;
  std::vector<std::int64_t> count(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = Prowptr[i]; k < Prowptr[i + 1]; ++k) {
      const std::int64_t j = Pcol[k];
      if (j < i) continue;
      ++count[static_cast<std::size_t>(i) + 1];
      if (j > i) ++count[static_cast<std::size_t>(j) + 1];
    }
  }
  for (std::int64_t i = 0; i < n; ++i) count[i + 1] += count[i];
  if (count[n] > std::numeric_limits<std::int32_t>::max()) {
    throw RiccatiIndexLimit("Riccati solver: the symmetric pattern of P exceeds 32-bit indices");
  }
  out.rowPtr.assign(count.begin(), count.end());
  out.cols.resize(static_cast<std::size_t>(count[n]));
  out.entries.resize(out.cols.size());
  auto place = [&](std::int64_t row, std::int64_t col, std::int64_t entry) {
    const auto at = static_cast<std::size_t>(count[static_cast<std::size_t>(row)]++);
    out.cols[at] = static_cast<std::int32_t>(col);
    out.entries[at] = static_cast<std::int32_t>(entry);
  };
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = Prowptr[i]; k < Prowptr[i + 1]; ++k) {
      const std::int64_t j = Pcol[k];
      if (j < i) continue;
      place(i, j, k);
      if (j > i) place(j, i, k);
    }
  }
  return out;
}

__global__ void riccati_kkt_residual_impl(RiccatiResidualView v, double* res, const double* rhs,
                                          const double* sol, std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t len = v.n + v.m;
  const std::int64_t copy = t / len, i = t % len, b = copy % v.batch;
  const double* x = sol + copy * len;
  const double* z = x + v.n;
  const double* P = v.Pvalues + b * v.nnzP;
  const double* A = v.Avalues + b * v.nnzA;
  auto variable = [&](std::int64_t position) {
    return v.perm != nullptr ? v.perm[position] : position;
  };
  if (i < v.n) {
    // Thread i handles position i, and with it the x row of its variable.
    const std::int64_t row = variable(i);
    double value = rhs[copy * len + row];
    for (std::int32_t k = v.pRowPtr[row]; k < v.pRowPtr[row + 1]; ++k)
      value -= P[v.pEntries[k]] * x[v.pCols[k]];
    for (std::int64_t k = v.colPtr[i]; k < v.colPtr[i + 1]; ++k)
      value -= A[v.colEntries[k]] * z[v.colRows[k]];
    res[copy * len + row] = value;
    return;
  }
  const std::int64_t row = i - v.n;
  double value = rhs[t];
  for (std::int32_t k = v.rowOffsets[row]; k < v.rowOffsets[row + 1]; ++k)
    value -= A[k] * x[variable(v.colPositions[k])];
  // Rows weighted 1/eps carry no scaling in the unregularised system; the
  // comparison is exact because the weight was written as this quotient.
  const double h = v.h[b * v.m + row];
  if (h != 1.0 / v.eps) value += z[row] / h;
  res[t] = value;
}

void riccati_kkt_residual(const RiccatiResidualView& v, double* res, const double* rhs,
                          const double* sol, std::int64_t copies, cudaStream_t stream) {
  const std::int64_t total = (v.n + v.m) * v.batch * copies;
  launchFlat<riccati_kkt_residual_impl>(total, stream, v, res, rhs, sol, total);
}

__global__ void add_in_place_impl(double* y, const double* x, std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t < total) y[t] += x[t];
}

void add_in_place(double* y, const double* x, std::int64_t count, cudaStream_t stream) {
  launchFlat<add_in_place_impl>(count, stream, y, x, count);
}

__global__ void pack_solution_impl(double* packed, const double* x, const double* z, std::int64_t n,
                                   std::int64_t m, std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t p = t / (n + m), i = t % (n + m);
  packed[t] = i < n ? x[p * n + i] : z[p * m + (i - n)];
}

__global__ void unpack_solution_impl(double* x, double* z, const double* packed, std::int64_t n,
                                     std::int64_t m, std::int64_t total) {
  const std::int64_t t = elementIndex();
  if (t >= total) return;
  const std::int64_t p = t / (n + m), i = t % (n + m);
  if (i < n) {
    x[p * n + i] = packed[t];
  } else {
    z[p * m + (i - n)] = packed[t];
  }
}

void pack_solution(double* packed, const double* x, const double* z, std::int64_t n, std::int64_t m,
                   std::int64_t batch, cudaStream_t stream) {
  const std::int64_t total = (n + m) * batch;
  launchFlat<pack_solution_impl>(total, stream, packed, x, z, n, m, total);
}

void unpack_solution(double* x, double* z, const double* packed, std::int64_t n, std::int64_t m,
                     std::int64_t batch, cudaStream_t stream) {
  const std::int64_t total = (n + m) * batch;
  launchFlat<unpack_solution_impl>(total, stream, x, z, packed, n, m, total);
}

}  // namespace zerbal
