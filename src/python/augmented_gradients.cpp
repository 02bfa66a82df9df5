#include "python/augmented_gradients.h"

#include <algorithm>
#include <cstddef>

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
  out.x =
      eachProblem(x, d.n, d.n_aug, batch, [&](const double* in, double* to) { d.expandQ(in, to); });
  out.z =
      eachProblem(z, d.m, d.m_aug, batch, [&](const double* in, double* to) { d.expandB(in, to); });
  out.s =
      eachProblem(s, d.m, d.m_aug, batch, [&](const double* in, double* to) { d.expandB(in, to); });
  return out;
}

}  // namespace zerbal::python
