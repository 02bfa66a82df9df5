// The differentiation system DiffKKT: M = [[I, J'], [J, -delta I]] over the
// linearised residual map J of the embedding at the cached solution, stored
// as its upper triangle in one batched CSR, factored by cuDSS once per
// backward pass for the whole batch and solved for the adjoint. The shift
// delta only serves the factorisation: every solve is refined against the
// unshifted system [[I, J'], [J, 0]].
#pragma once

#include <cstdint>
#include <memory>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "core/device_memory.h"
#include "diff/adjoint_refinement.h"
#include "diff/system/diff_kkt_pattern.h"
#include "kkt/cudss/cudss_objects.h"
#include "platform/cuda.h"

namespace zerbal {

// One device index array and its length; null when empty.
struct DeviceSlots {
  DevicePtr<std::int64_t> data;
  std::int64_t size = 0;
};

// What a kernel reads of one index array.
struct SlotSpan {
  const std::int64_t* data = nullptr;
  std::int64_t size = 0;
};

// The inputs the values of J are written from (device addresses, problem b
// at b times the per-problem length; null for an empty family).
struct DiffKktInputs {
  const double *P, *A, *q, *b;
  const double *w_x, *w_z, *w_tau;
  const double *nonneg_D, *soc_D, *exp_D, *power_D, *psd_jacobian;
  // Slack SOC of dimension >= 5: D = diag(d) + alpha u u' + beta v v'.
  const double *soc_d, *soc_u, *soc_v, *soc_alpha, *soc_beta;
  // Slack generalized power: D = diag(d) + u1 w1' + u2 w2' + sigma u3 u3'.
  const double *gp_d, *gp_u1, *gp_w1, *gp_u2, *gp_w2, *gp_u3, *gp_sigma;
  // Dense direct-x blocks by kind.
  const double *xnonneg_H, *xsoc_H, *xpsd_H, *xexp_H, *xpow_H;
  // GenPower direct-x cones, expansion form as above.
  const double *xgp_d, *xgp_u1, *xgp_w1, *xgp_u2, *xgp_w2, *xgp_u3, *xgp_sigma;
  // SOC direct-x cones of more than 4 indices, rank-two form as above.
  const double *xsoc_d, *xsoc_u, *xsoc_v, *xsoc_alpha, *xsoc_beta;
  std::int64_t nnzP, nnzA;
};

// Everything the value kernels read of the system, by value.
struct DiffKktView {
  double* values;
  std::int64_t nnz, batch;
  std::int64_t num_zero, num_nonneg;
  DiffKktSizes sizes;
  DiffKktLists<SlotSpan> lists;
};

class DiffKKT {
 public:
  // Builds the pattern on the host from the patterns of P (n + 1 offsets,
  // nnzP columns) and A (m + 1, nnzA), uploads it with its index arrays,
  // sets up cuDSS and runs the symbolic analysis. Throws the CSR and
  // BatchedVector errors, std::bad_alloc, and the set-up texts of cuDSS;
  // everything created is released again when it throws.
  DiffKKT(std::int64_t n, std::int64_t m, std::int64_t batch, const std::int64_t* P_row_offsets,
          const std::int64_t* P_col_indices, std::int64_t nnzP, const std::int64_t* A_row_offsets,
          const std::int64_t* A_col_indices, std::int64_t nnzA, const Cones& cones,
          int fwd_solver_type, cudaStream_t stream);
  ~DiffKKT();
  DiffKKT(const DiffKKT&) = delete;
  DiffKKT& operator=(const DiffKKT&) = delete;

  // Writes every value of M for every problem.
  void populate(const DiffKktInputs& in, const Cones& cones, cudaStream_t stream);
  // Factors M for the whole batch. Throws "cuDSS not initialized" before the
  // set-up has completed, and the factorization texts on a cuDSS failure.
  void factorize(cudaStream_t stream);
  // out = the unknowns x, y, s, z_x, tau of M [u; v] = [0; g] (N = n + 2m +
  // nx + 1 entries per problem in g and out): u solves J u = g.
  void solveAdjoint(const double* g, double* out, cudaStream_t stream);
  // out = the equation half x .. tau of M [u; v] = [h; 0]: v solves J' v = h.
  void solveForward(const double* h, double* out, cudaStream_t stream);
  // r := rhs - M0 x for every problem still refining (order entries each),
  // M0 the stored matrix with 0 in place of its -delta I; the refinement's
  // residual, which leaves the problems that it has stopped as they are.
  void unshiftedResidual(const double* rhs, const double* x, double* r, cudaStream_t stream) const;

  // Creates the cuDSS objects and runs the analysis; nothing when ready.
  void setupCudss(cudaStream_t stream);
  // Synchronises the device and destroys the cuDSS objects; setupCudss can
  // run again afterwards.
  void releaseCudss() noexcept;
  // Device bytes of the work vectors and the matrix.
  std::int64_t memoryUsage() const;

  // The view the value kernels take.
  DiffKktView view() const;

  CSR kkt;
  std::int64_t n, m, dim, order, batch;
  int fwd_solver_type;
  DiffKktSizes sizes;
  DiffKktLists<DeviceSlots> lists;
  std::int64_t num_zero, num_nonneg;
  BatchedVector aug_rhs, aug_sol;
  // The strictly upper entries by column (column offsets, their row and
  // slot): the lower triangle of M for the residual products.
  DeviceSlots lower_offsets, lower_rows, lower_slots;
  std::unique_ptr<AdjointRefinement> refinement;
  CudssHandlePtr cudss_handle;
  CudssConfigPtr cudss_config;
  CudssDataPtr cudss_data;
  CudssMatrixPtr cudss_K, cudss_rhs, cudss_sol;
  bool cudss_ready = false;

 private:
  DiffKKT(DiffKktPattern pattern, std::int64_t batch, const Cones& cones, int fwd_solver_type,
          cudaStream_t stream);
  void uploadPattern(const DiffKktPattern& pattern, cudaStream_t stream);
  // Binds rhs and sol to the dense cuDSS matrices and solves.
  void solvePhase(const char* prefix, const double* rhs, double* sol, cudaStream_t stream);
  // aug_sol := M^-1 aug_rhs, refined against M0 until its used entries
  // settle.
  void solveRefined(const char* prefix, RefinementWindow used, cudaStream_t stream);
};

// Installs a host list as a device array (nothing for an empty list; the
// array the slot held before is released).
void upload_index_array(cudaStream_t stream, const std::vector<std::int64_t>& host,
                        DeviceSlots& field);

}  // namespace zerbal
