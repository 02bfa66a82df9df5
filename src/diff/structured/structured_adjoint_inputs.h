// The per-problem vectors that a structured adjoint solve reads from the
// backward pass (equilibrated frame).
#pragma once

namespace zerbal {

// q-bar (n), b-bar (m), the embedding coefficients w_x (n), w_z (m), w_tau (1)
// and the nonnegative rows' projection derivatives (num_nonneg).
struct StructuredAdjointInputs {
  const double* q = nullptr;
  const double* b = nullptr;
  const double* w_x = nullptr;
  const double* w_z = nullptr;
  const double* w_tau = nullptr;
  const double* nonneg_D = nullptr;
};

}  // namespace zerbal
