// Storage of one backward pass for the dual-cone projections and their
// derivatives, the PSD eigen-decompositions and the direct-x cone blocks.
// Absent kinds keep a one-row placeholder; everything starts at zero.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/device_memory.h"
#include "diff/direct_x_tables.h"
#include "platform/cuda.h"

namespace zerbal {

// A derivative D = diag(dd) + u1 w1' + u2 w2' + sigma u3 u3' per generalized
// power cone: six per-entry arrays and one per-cone array.
// Counts of 0 give one-row placeholders.
struct GenpowDerivativeArrays {
  GenpowDerivativeArrays(std::int64_t entries, std::int64_t cones, std::int64_t batch);
  BatchedVector dd, u1, w1, u2, w2, u3, sigma;
};

// The scratch of the generalized power projection: v (per entry) and the
// seven head work arrays (7 x sum of dim1, array j of problem b at
// (7b + j) x sum of dim1).
struct GenpowScratch {
  GenpowScratch(std::int64_t entries, std::int64_t dim1Total, std::int64_t batch);
  BatchedVector v, work;
};

// D = diag(diag) + alpha a a' + beta b b' per second-order cone.
struct SocRankTwoArrays {
  SocRankTwoArrays(std::int64_t entries, std::int64_t cones, std::int64_t batch);
  BatchedVector diag, a, b, alpha, beta;
  std::int64_t total;  // entries per problem
  std::int64_t count;  // cones
};

class ConeDerivWorkspace {
 public:
  // Throws the BatchedVector errors, std::bad_alloc for the device tables and
  // std::overflow_error for per-problem lengths past 2^31 - 1.
  ConeDerivWorkspace(const Cones& cones, std::int64_t batch, cudaStream_t stream);
  ConeDerivWorkspace(const ConeDerivWorkspace&) = delete;
  ConeDerivWorkspace& operator=(const ConeDerivWorkspace&) = delete;

  std::int64_t batch;
  BatchedVector nonneg_D;
  std::int64_t soc_small_total;
  std::int64_t soc_large_total;
  BatchedVector soc_D;
  // Large second-order cones (d >= 5) at the cones' large-entry offsets.
  SocRankTwoArrays soc_large;
  // Start of each cone's packed block in soc_D (large cones add 0), + total.
  DevicePtr<std::int64_t> soc_D_offsets;
  BatchedVector exp_D;
  BatchedVector power_D;
  BatchedVector psd_jacobian;
  BatchedVector psd_eigenvalues;
  BatchedVector psd_eigenvectors;
  BatchedVector psd_scratch_a;
  BatchedVector psd_scratch_b;
  BatchedVector psd_scratch_c;
  BatchedVector psd_svec_column;
  DevicePtr<double> syevd_work;
  int syevd_lwork = 0;
  DevicePtr<int> syevd_info;
  std::int64_t xcone_nonneg_total, xcone_soc_total, xcone_psd_total;
  std::int64_t xcone_exp_total, xcone_power_total;
  BatchedVector xcone_nonneg_H;
  BatchedVector xcone_soc_H;
  BatchedVector xcone_psd_H;
  BatchedVector xcone_exp_H;
  BatchedVector xcone_power_H;
  std::int64_t genpow_total;
  GenpowDerivativeArrays genpow_D;
  GenpowScratch genpow_scratch;
  // Generalized power direct-x cones: derivative and scratch.
  GenpowDerivativeArrays xcone_genpow_D;
  GenpowScratch xcone_genpow_scratch;
  // Second-order direct-x cones of more than 4 indices.
  SocRankTwoArrays xcone_soc_rank2;

 private:
  ConeDerivWorkspace(const Cones& cones, std::int64_t batch,
                     const std::vector<std::int64_t>& socStarts, const DirectXTables& direct,
                     cudaStream_t stream);
  void uploadSocStarts(const std::vector<std::int64_t>& starts, cudaStream_t stream);
  void buildPsdEigenArea(const Cones& cones, cudaStream_t stream);
};

}  // namespace zerbal
