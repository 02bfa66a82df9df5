#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kkt/block_tridiagonal.h"
#include "kkt/cudss/kkt_data.h"
#include "kkt/kkt_factory.h"
#include "kkt/riccati/riccati_kernels.h"
#include "kkt/riccati/riccati_kkt_data.h"
#include "kkt/woodbury/woodbury_kkt_data.h"

namespace zerbal {

namespace {

// The Riccati solver when the problem has a usable block structure; null when
// Auto should fall back to cuDSS. Riccati requested throws instead.
std::unique_ptr<KKTSolver> tryRiccati(KKTSolverType type, std::int64_t n, std::int64_t m,
                                      std::int64_t batch, const std::int64_t* Prowptr,
                                      const std::int64_t* Pcol, std::int64_t nnzP,
                                      const std::int64_t* Arowptr, const std::int64_t* Acol,
                                      std::int64_t nnzA, const Cones& cones, cudaStream_t stream) {
  const bool required = type == KKTSolverType::Riccati;
  std::vector<std::int32_t> permutation;
  const std::vector<std::int32_t> blocks = detect_block_tridiagonal(
      n, m, Prowptr, Pcol, nnzP, Arowptr, Acol, nnzA, cones, true, &permutation);
  if (blocks.empty()) {
    if (required) {
      throw std::runtime_error("Riccati solver requested but problem is not block-tridiagonal");
    }
    return nullptr;
  }
  const std::int32_t largest = *std::max_element(blocks.begin(), blocks.end());
  const std::int32_t limit = riccati_max_block_size();
  if (largest > limit) {
    if (required) {
      throw std::runtime_error("Riccati solver requested but max block size (" +
                               std::to_string(largest) + ") exceeds device shared memory limit (" +
                               std::to_string(limit) +
                               "). Use device='auto' or kktSolverType='cudss' for this problem.");
    }
    return nullptr;
  }
  try {
    return std::make_unique<RiccatiKKTData>(n, m, batch, Prowptr, Pcol, nnzP, Arowptr, Acol, nnzA,
                                            cones, blocks, permutation, stream);
  } catch (const RiccatiIndexLimit&) {
    if (required) throw;
    return nullptr;
  }
}

}  // namespace

std::unique_ptr<KKTSolver> make_kkt_solver(std::int64_t n, std::int64_t m, std::int64_t batch,
                                           const std::int64_t* Prowptr, const std::int64_t* Pcol,
                                           std::int64_t nnzP, const std::int64_t* Arowptr,
                                           const std::int64_t* Acol, std::int64_t nnzA,
                                           const Cones& cones, const Settings& settings,
                                           cudaStream_t stream) {
  const IPMSettings& ipm = settings.ipm;
  const KKTSolverType type = ipm.kkt_solver_type;
  if (type == KKTSolverType::Auto || type == KKTSolverType::Riccati) {
    if (auto riccati = tryRiccati(type, n, m, batch, Prowptr, Pcol, nnzP, Arowptr, Acol, nnzA,
                                  cones, stream)) {
      return riccati;
    }
  } else if (type == KKTSolverType::Woodbury) {
    if (!woodbury_structure_compatible(n, m, Prowptr, Pcol, nnzP, Arowptr, Acol, nnzA, cones)) {
      throw std::runtime_error(
          "Woodbury solver requested but problem structure is not compatible (requires diagonal "
          "P, zero + nonneg cones only, k_total < n)");
    }
    return std::make_unique<WoodburyKKTData>(n, m, batch, Prowptr, Pcol, Arowptr, Acol, cones,
                                             stream);
  }
  const double pivotEpsilon =
      ipm.dynamic_regularization_enable ? ipm.dynamic_regularization_eps : 0.0;
  return std::make_unique<KKTData>(n, m, batch, Prowptr, Pcol, pivotEpsilon, nnzP, Arowptr, Acol,
                                   nnzA, cones, ipm.cudss_ir_steps, ipm.cudss_pivot_enable, stream,
                                   ipm.max_lu_nnz);
}

}  // namespace zerbal
