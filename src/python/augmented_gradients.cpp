#include "python/augmented_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace zerbal::python {
namespace {

std::size_t elements(std::int64_t perProblem, std::int64_t batch) {
  return static_cast<std::size_t>(perProblem) * static_cast<std::size_t>(batch);
}

// out row k = map(in row k) for every problem of the batch.
template <class Map>
std::vector<double> eachProblem(const double* in, std::int64_t inLength, std::int64_t outLength,
                                std::int64_t batch, Map&& map) {
  std::vector<double> out(elements(outLength, batch));
  if (in == nullptr || outLength == 0) return out;
  for (std::int64_t k = 0; k < batch; ++k) map(in + k * inLength, out.data() + k * outLength);
  return out;
}

// Throws before any row is lifted, so a refused call computes nothing.
void refuseFillInGradients(const ChordalDecomposition& d, std::int64_t batch, const double* dz) {
  std::vector<double> row(static_cast<std::size_t>(d.m));
  for (std::int64_t k = 0; k < batch; ++k) {
    std::copy(dz + k * d.m, dz + (k + 1) * d.m, row.begin());
    adjoint_complete_z(d, row.data(), d.psdOffset());
  }
}

// One clique's share of a decomposed cone's slack matrix, dense over the
// clique's vertices (ascending vertex numbers).
struct CliqueShare {
  IndexList vertices;
  std::vector<double> values;
};

// Clique matrices, each positive semidefinite, that add up to the cone's
// slack matrix. A Cholesky factorisation in the clique tree's vertex order
// makes no fill outside the cliques, so every rank-one term d l l' lies in
// the clique whose residual holds its pivot vertex. A pivot that is not
// positive beyond rounding (the slack is singular at a solution) adds
// nothing.
std::vector<CliqueShare> cliqueShares(const DecomposedPsdCone& cone, const double* packed) {
  const auto k = static_cast<std::int64_t>(cone.perm.size());
  std::vector<double> M(static_cast<std::size_t>(k * k));
  for (std::int64_t a = 0; a < k; ++a)
    for (std::int64_t b = 0; b < k; ++b)
      M[a * k + b] = packedEntry(packed, cone.perm[a], cone.perm[b]);
  std::vector<CliqueShare> shares(cone.residual.size());
  IndexList owner(static_cast<std::size_t>(k), kNoIndex);
  for (std::int64_t p = 0; p < cone.clique_count; ++p) {
    const std::int64_t c = cone.order[p];
    CliqueShare& share = shares[c];
    share.vertices = cone.residual[c];
    share.vertices.insert(share.vertices.end(), cone.separator[c].begin(), cone.separator[c].end());
    std::sort(share.vertices.begin(), share.vertices.end());
    share.values.assign(share.vertices.size() * share.vertices.size(), 0.0);
    for (const std::int64_t v : cone.residual[c]) owner[v] = c;
  }
  // A pivot at rounding level would turn its column's rounding errors into
  // large terms; its column is as small (the matrix is semidefinite).
  double largest = 0.0;
  for (std::int64_t v = 0; v < k; ++v) largest = std::max(largest, std::abs(M[v * k + v]));
  const double negligible = 1e-14 * largest;
  for (std::int64_t v = 0; v < k; ++v) {
    const double pivot = M[v * k + v];
    if (owner[v] == kNoIndex || !(pivot > negligible)) continue;
    CliqueShare& share = shares[owner[v]];
    const auto size = static_cast<std::int64_t>(share.vertices.size());
    const auto first =
        std::lower_bound(share.vertices.begin(), share.vertices.end(), v) - share.vertices.begin();
    for (std::int64_t i = first; i < size; ++i) {
      for (std::int64_t j = first; j < size; ++j) {
        const std::int64_t a = share.vertices[i], b = share.vertices[j];
        const double term = M[a * k + v] * M[b * k + v] / pivot;
        share.values[i * size + j] += term;
        if (a != v && b != v) M[a * k + b] -= term;
      }
    }
  }
  return shares;
}

// s_aug: the one-to-one parts of s, and in every clique block the clique's
// share of its cone's slack, so that recoverSlack gives s back.
void splitSlack(const ChordalDecomposition& d, const double* s, double* s_aug) {
  d.liftDual(s, s_aug);
  std::vector<std::vector<CliqueShare>> shares;
  for (const DecomposedPsdCone& cone : d.decomposed_cones) {
    std::int64_t start = d.psdOffset();
    for (std::int64_t t = 0; t < cone.psd_index; ++t)
      start += d.psd_dims[t] * (d.psd_dims[t] + 1) / 2;
    shares.push_back(cliqueShares(cone, s + start));
  }
  std::int64_t row = d.psdOffset();
  for (std::size_t b = 0; b < d.augmented_blocks.size(); ++b) {
    const AugmentedPsdBlock& block = d.augmented_blocks[b];
    const std::int64_t order = d.psd_dims_aug[b];
    if (block.decomposed_index >= 0) {
      const DecomposedPsdCone& cone = d.decomposed_cones[block.decomposed_index];
      const CliqueShare& share = shares[block.decomposed_index][cone.order[block.order_position]];
      // Block entries follow the matrix indices of the clique's vertices.
      IndexList local(share.vertices.size());
      std::iota(local.begin(), local.end(), 0);
      std::sort(local.begin(), local.end(), [&](std::int64_t p, std::int64_t q) {
        return cone.perm[share.vertices[p]] < cone.perm[share.vertices[q]];
      });
      for (std::int64_t j = 0; j < order; ++j) {
        for (std::int64_t i = 0; i <= j; ++i) {
          const double v = share.values[local[i] * order + local[j]];
          s_aug[row + svecIndex(i, j)] = i == j ? v : v * std::sqrt(2.0);
        }
      }
    }
    row += order * (order + 1) / 2;
  }
}

// The consensus variables that make Ax + s = b hold in every consensus row:
// x_t = (the consensus variables tied into its row) - s_aug there. Variable
// t has +1 in a child's block and -1 in its parent's, which comes first, so
// the variables of a child's children (numbered later) are set before it.
void setConsensus(const ChordalDecomposition& d, const double* s_aug, double* x_aug) {
  std::vector<double> tied(static_cast<std::size_t>(d.m_aug), 0.0);
  for (std::int64_t col = d.n_aug - 1; col >= d.n; --col) {
    const std::int64_t parentRow = d.A_rowidx[d.A_colptr[col]];
    const std::int64_t childRow = d.A_rowidx[d.A_colptr[col] + 1];
    x_aug[col] = tied[childRow] - s_aug[childRow];
    tied[parentRow] += x_aug[col];
  }
}

}  // namespace

BatchPoint lift_upstream_gradients(const ChordalDecomposition& d, std::int64_t batch,
                                   const double* dx, const double* dz, const double* ds) {
  refuseFillInGradients(d, batch, dz);
  BatchPoint out;
  out.x = eachProblem(dx, d.n, d.n_aug, batch,
                      [&](const double* in, double* to) { d.expandQ(in, to); });
  out.z = eachProblem(dz, d.m, d.m_aug, batch,
                      [&](const double* in, double* to) { d.liftDual(in, to); });
  out.s = eachProblem(ds, d.m, d.m_aug, batch,
                      [&](const double* in, double* to) { d.liftSlack(in, to); });
  return out;
}

DataGradients reduce_data_gradients(const ChordalDecomposition& d, std::int64_t batch,
                                    const double* dP, const double* dq, const double* dA,
                                    const double* db) {
  const auto nnzAaug = static_cast<std::int64_t>(d.A_values_template.size());
  DataGradients out;
  out.dP = eachProblem(dP, d.nnzP, d.nnzP, batch,
                       [&](const double* in, double* to) { d.gatherPValues(in, to); });
  out.dq = eachProblem(dq, d.n_aug, d.n, batch,
                       [&](const double* in, double* to) { std::copy(in, in + d.n, to); });
  out.dA = eachProblem(dA, nnzAaug, d.nnzA, batch,
                       [&](const double* in, double* to) { d.gatherAValues(in, to); });
  out.db = eachProblem(db, d.m_aug, d.m, batch,
                       [&](const double* in, double* to) { d.reduceB(in, to); });
  return out;
}

BatchPoint expand_installed_solution(const ChordalDecomposition& d, std::int64_t batch,
                                     const double* x, const double* z, const double* s) {
  BatchPoint out;
  out.z = eachProblem(z, d.m, d.m_aug, batch,
                      [&](const double* in, double* to) { d.liftSlack(in, to); });
  out.s = eachProblem(s, d.m, d.m_aug, batch,
                      [&](const double* in, double* to) { splitSlack(d, in, to); });
  out.x =
      eachProblem(x, d.n, d.n_aug, batch, [&](const double* in, double* to) { d.expandQ(in, to); });
  for (std::int64_t k = 0; k < batch; ++k) {
    setConsensus(d, out.s.data() + k * d.m_aug, out.x.data() + k * d.n_aug);
  }
  return out;
}

}  // namespace zerbal::python
