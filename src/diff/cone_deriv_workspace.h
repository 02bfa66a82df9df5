// Storage of one backward pass for the dual-cone projections and their
// derivatives, the PSD eigen-decompositions and the direct-x cone blocks.
// Absent kinds keep a one-row placeholder; everything starts at zero.
#pragma once

#include <cstdint>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/device_memory.h"
#include "platform/cuda.h"

namespace zerbal {

// A derivative D = diag(dd) + u1 w1' + u2 w2' + sigma u3 u3' per generalized
// power cone: six per-entry arrays and one per-cone array.
struct GenpowDerivativeArrays {
  BatchedVector dd{1, 1}, u1{1, 1}, w1{1, 1}, u2{1, 1}, w2{1, 1}, u3{1, 1}, sigma{1, 1};
  void allocate(std::int64_t entries, std::int64_t cones, std::int64_t batch);
};

// The scratch of the generalized power projection: v (per entry) and the
// seven head work arrays (7 x sum of dim1, array j of problem b at
// (7b + j) x sum of dim1).
struct GenpowScratch {
  BatchedVector v{1, 1}, work{1, 1};
  void allocate(std::int64_t entries, std::int64_t dim1Total, std::int64_t batch);
};

// D = diag(diag) + alpha a a' + beta b b' per second-order cone.
struct SocRankTwoArrays {
  BatchedVector diag{1, 1}, a{1, 1}, b{1, 1}, alpha{1, 1}, beta{1, 1};
  std::int64_t total = 0;  // entries per problem
  std::int64_t count = 0;  // cones
  void allocate(std::int64_t entries, std::int64_t cones, std::int64_t batch);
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
  BatchedVector soc_D{1, 1};
  // Large second-order cones (d >= 5) at the cones' large-entry offsets.
  SocRankTwoArrays soc_large;
  std::int64_t soc_small_total = 0;
  std::int64_t soc_large_total = 0;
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
  BatchedVector xcone_nonneg_H{1, 1};
  BatchedVector xcone_soc_H{1, 1};
  BatchedVector xcone_psd_H{1, 1};
  BatchedVector xcone_exp_H{1, 1};
  BatchedVector xcone_power_H{1, 1};
  std::int64_t xcone_nonneg_total = 0, xcone_soc_total = 0, xcone_psd_total = 0;
  std::int64_t xcone_exp_total = 0, xcone_power_total = 0;
  GenpowDerivativeArrays genpow_D;
  std::int64_t genpow_total = 0;
  GenpowScratch genpow_scratch;
  // Generalized power direct-x cones: derivative and scratch.
  GenpowDerivativeArrays xcone_genpow_D;
  GenpowScratch xcone_genpow_scratch;
  // Second-order direct-x cones of more than 4 indices.
  SocRankTwoArrays xcone_soc_rank2;

 private:
  void buildSoc(const Cones& cones, cudaStream_t stream);
  void buildPsdEigenArea(const Cones& cones, cudaStream_t stream);
};

}  // namespace zerbal
