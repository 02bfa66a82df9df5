#include "kkt/kkt_solver.h"

namespace zerbal {

void KKTSolver::solveWithConst(const double* rhs, double* sol, double* /*xConst*/,
                               double* /*zConst*/, cudaStream_t stream) {
  solve(rhs, sol, stream);
}

void KKTSolver::setCublasHandle(cublasHandle_t /*handle*/) {}

void KKTSolver::snapshotXconeSlots(const Cones& /*cones*/, cudaStream_t /*stream*/) {}

void KKTSolver::refreshXconeHs(const Cones& /*cones*/, cudaStream_t /*stream*/) {}

KKTXconeView KKTSolver::xconeView() const {
  return {};
}

}  // namespace zerbal
