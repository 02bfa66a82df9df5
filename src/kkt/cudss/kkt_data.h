// The general KKT solver: the quasi-definite system
//   K = [[P + H_x, A', C_x], [A, -H, C_s], [C_x', C_s', D_e]]
// of every problem of a batch, assembled once as the upper triangle of one
// sparse pattern (values per problem) and factored by cuDSS as a uniform
// batch. Everything that makes a value refresh a plain scatter is decided in
// the constructor: the order of rows and entries and a slot map for every
// quantity written into K.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "core/device_memory.h"
#include "kkt/cudss/cudss_objects.h"
#include "kkt/cudss/kkt_layout.h"
#include "kkt/kkt_solver.h"
#include "platform/cuda.h"

namespace zerbal {

class KKTData final : public KKTSolver {
 public:
  // Pattern arrays are host arrays in the CSR layout (row offsets of n + 1
  // and m + 1 entries); P may hold both triangles, rows ascending by column
  // without repeats. cones has been set up and is only read. Throws
  // std::invalid_argument "KKTData: invalid dimensions" / "KKTData: null P/A
  // inputs" / "CSR: invalid dimensions", std::runtime_error for bad direct-x
  // cones and cuDSS failures; nothing is left allocated after a throw.
  KKTData(std::int64_t n, std::int64_t m, std::int64_t batchSize, const std::int64_t* pRowOffsets,
          const std::int64_t* pColIndices, double pivot_epsilon, std::int64_t nnzP,
          const std::int64_t* aRowOffsets, const std::int64_t* aColIndices, std::int64_t nnzA,
          const Cones& cones, std::int32_t ir_steps, bool pivot_enable, cudaStream_t stream,
          std::int64_t max_lu_nnz);
  // Synchronises the device before destroying the cuDSS objects when the set-up
  // completed; never throws.
  ~KKTData() override;
  KKTData(const KKTData&) = delete;
  KKTData& operator=(const KKTData&) = delete;

  void populate(const CSR& P, const CSR& A, cudaStream_t stream) override;
  void updateHBlocks(Cones& cones, const double* mu, cudaStream_t stream) override;
  bool update(Cones& cones, const BatchedVector& s, const BatchedVector& z, const BatchedVector& mu,
              int mode, double regConstant, double regProportional, bool staticReg,
              const BatchedVector& q, const BatchedVector& b, BatchedVector& aux,
              BatchedVector& rhsWork, BatchedVector& solWork, BatchedVector& xOut,
              BatchedVector& zOut, cudaStream_t stream) override;
  bool updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                       const BatchedVector& mu, int mode, double regConstant,
                       double regProportional, bool staticReg, cudaStream_t stream) override;
  bool updateFactorOnly(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                        const BatchedVector& mu, int mode, double regConstant,
                        double regProportional, bool staticReg, const BatchedVector& q,
                        const BatchedVector& b, BatchedVector& aux, BatchedVector& rhsWork,
                        BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                        cudaStream_t stream) override;
  void solve(const double* rhs, double* sol, cudaStream_t stream) override;
  void solve2(const double* rhs, double* sol, cudaStream_t stream) override;
  bool factor(bool staticReg, cudaStream_t stream, double regConstant,
              double regProportional) override;
  std::size_t memoryUsage() const override;
  int solverType() const override { return 1; }
  void snapshotXconeSlots(const Cones& cones, cudaStream_t stream) override;
  void refreshXconeHs(const Cones& cones, cudaStream_t stream) override;
  KKTXconeView xconeView() const override;

  // Order N = n + m + p of K.
  std::int64_t order() const { return n + m + n_expansion; }

  // ---- the system and its slot maps (device int64, positions in one
  // problem's values; an empty map is null) ----
  CSR kkt;
  DevicePtr<std::int64_t> x_diag_slot;
  DevicePtr<std::int64_t> con_diag_slot;
  DevicePtr<std::int64_t> p_to_k;  // -1: P's lower triangle
  DevicePtr<std::int64_t> a_to_k;  // -1: column outside [0, n)
  DevicePtr<std::int64_t> soc_hess_slot;
  DevicePtr<std::int64_t> exp_hess_slot;
  DevicePtr<std::int64_t> pow_hess_slot;
  DevicePtr<std::int64_t> psd_hess_slot;
  DevicePtr<std::int64_t> genpow_hess_slot;
  DevicePtr<std::int64_t> soc_u_slot;
  DevicePtr<std::int64_t> soc_v_slot;
  DevicePtr<std::int64_t> soc_expansion_diag_slot;
  DevicePtr<std::int64_t> genpow_q_slot;
  DevicePtr<std::int64_t> genpow_r_slot;
  DevicePtr<std::int64_t> genpow_p_slot;
  DevicePtr<std::int64_t> genpow_expansion_diag_slot;
  std::array<DevicePtr<std::int64_t>, 6> genpow_pd_slot;
  DevicePtr<std::int64_t> xcone_slot;
  DevicePtr<std::int64_t> xcone_soc_u_slot;
  DevicePtr<std::int64_t> xcone_soc_v_slot;
  DevicePtr<std::int64_t> xcone_expansion_diag_slot;
  DevicePtr<std::int64_t> xcone_genpow_q_slot;
  DevicePtr<std::int64_t> xcone_genpow_r_slot;
  DevicePtr<std::int64_t> xcone_genpow_p_slot;
  std::array<DevicePtr<std::int64_t>, 6> xcone_genpow_pd_slot;
  // K's values at xcone_slot before H_x is added; absent without slots.
  std::optional<BatchedVector> xcone_snapshot;

  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t n_expansion = 0;
  std::int64_t batch_size = 0;

  std::int64_t max_lu_nnz = -1;  // applied when >= 0
  bool pivot_enable = false;
  std::int32_t ir_steps = 0;
  double pivot_epsilon = 0.0;  // applied when > 0
  bool populated = false;
  bool cudss_ready = false;

  DevicePtr<std::int8_t> diag_sign;        // N: +1 or -1 per row
  DevicePtr<std::int64_t> diag_pos;        // N: position of each row's diagonal
  DevicePtr<double> diag_backup;           // N per problem
  std::optional<BatchedVector> reg_delta;  // (1, batchSize): last shift per problem

  // Declared last so that they are destroyed first, handle last.
  CudssHandlePtr cudss_handle;
  CudssConfigPtr cudss_config;
  CudssDataPtr cudss_data;
  CudssMatrixPtr cudss_kkt;
  CudssMatrixPtr cudss_rhs;
  CudssMatrixPtr cudss_sol;
  CudssMatrixPtr cudss_rhs2;
  CudssMatrixPtr cudss_sol2;

 private:
  KKTData(const KKTLayout& layout, std::int64_t batchSize, double pivot_epsilon,
          std::int32_t ir_steps, bool pivot_enable, cudaStream_t stream, std::int64_t max_lu_nnz);
  void uploadMaps(const KKTLayout& layout, cudaStream_t stream);

  // Binds K to cuDSS, analyses it and, for batches above 1, warms it up.
  void initCudss(cudaStream_t stream, std::int64_t maxLuNnz);
  void warmUpCudss();
  void configureCudss();
  // One cuDSS phase on K with the first right-hand side and solution pair.
  int executePhase(int phase);
  // The constant right-hand side [-q; b; 0] solved into xOut and zOut.
  void solveConstant(const BatchedVector& q, const BatchedVector& b, BatchedVector& rhsWork,
                     BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                     cudaStream_t stream);
};

}  // namespace zerbal
