// The one place that chooses a solver's KKT solver: the block-tridiagonal
// Riccati solver, the Woodbury solver or the cuDSS system, by the
// kkt_solver_type setting and the problem's structure.
#pragma once

#include <cstdint>
#include <memory>

#include "core/cones.h"
#include "core/settings.h"
#include "kkt/kkt_solver.h"
#include "platform/cuda.h"

namespace zerbal {

// Auto takes the Riccati solver when the problem is block-tridiagonal within
// the current device's shared-memory bound and its index tables fit 32 bits,
// and the cuDSS system otherwise; Riccati and Woodbury insist and throw
// std::runtime_error when the problem does not suit them; CuDSS and every
// other value take the cuDSS system. Only settings.ipm is read. The patterns
// are validated host CSR arrays with 64-bit offsets and columns; cones has
// been set up. The caller hands over its cuBLAS handle afterwards.
std::unique_ptr<KKTSolver> make_kkt_solver(std::int64_t n, std::int64_t m, std::int64_t batch,
                                           const std::int64_t* Prowptr, const std::int64_t* Pcol,
                                           std::int64_t nnzP, const std::int64_t* Arowptr,
                                           const std::int64_t* Acol, std::int64_t nnzA,
                                           const Cones& cones, const Settings& settings,
                                           cudaStream_t stream);

}  // namespace zerbal
