// The scaling of a batch before the iterations: Ruiz-type passes on infinity
// norms with clamped factors, a cost scaling per pass, the rectification
// that makes the row factors constant over every cone but the zero and
// nonnegative rows and the column factors constant over every direct-x cone
// but the nonnegative ones, and, for problems without a quadratic cost, the
// balance of b and q. The record keeps the factors for unscaling.
#pragma once

#include <cstdint>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "core/settings.h"
#include "platform/cuda.h"

namespace zerbal {

class Equilibration {
 public:
  BatchedVector d;      // n: cumulative column scaling D
  BatchedVector d_inv;  // n: 1 / d
  BatchedVector e;      // m: cumulative row scaling E
  BatchedVector e_inv;  // m: 1 / e
  BatchedVector c;      // 1: cumulative cost scaling
  BatchedVector dwork;  // n: column norms, then steps, of the current pass
  BatchedVector ework;  // m: row norms, then steps, of the current pass
  BatchedVector pnorm;  // 1: mean row infinity norm of the scaled P
  BatchedVector t1;     // 1: work (mean row norm of P)
  BatchedVector t2;     // 1: work (infinity norm of q in a pass)

  // Every factor starts at 1.
  Equilibration(std::int64_t n, std::int64_t m, std::int64_t batchSize);

  // Sets the eight scaling vectors to 1.
  void reset(cudaStream_t stream);

  // Computes the scaling from scratch and rescales in place: P := c D P D,
  // q := c D q, A := E A D, b := E b. Reads the equilibration group of the
  // settings and the set-up cones. Queued on the stream, never waits.
  void equilibrate(CSR& P, const std::int64_t* PRowIndex, CSR& A, const std::int64_t* ARowIndex,
                   BatchedVector& q, BatchedVector& b, const IPMSettings& settings,
                   const Cones& cones, cudaStream_t stream);

  // Applies the stored scaling to new q and b (q := c d .* q, b := e .* b),
  // so the problem matches the scaled P and A that equilibrate left; P, its
  // row index and the settings are those equilibrate received. P, c and pnorm
  // are left as they are.
  void applyToVectors(const CSR& P, const std::int64_t* PRowIndex, BatchedVector& q,
                      BatchedVector& b, const IPMSettings& settings, cudaStream_t stream);

 private:
  void runPass(CSR& P, const std::int64_t* PRowIndex, CSR& A, const std::int64_t* ARowIndex,
               BatchedVector& q, BatchedVector& b, const IPMSettings& settings,
               cudaStream_t stream);
  void rectifyConeRows(CSR& P, const std::int64_t* PRowIndex, CSR& A, const std::int64_t* ARowIndex,
                       BatchedVector& q, BatchedVector& b, const Cones& cones, cudaStream_t stream);
  void rectifyDirectConeColumns(CSR& P, const std::int64_t* PRowIndex, CSR& A,
                                const std::int64_t* ARowIndex, BatchedVector& q, BatchedVector& b,
                                const Cones& cones, cudaStream_t stream);
  // out := the mean over rows of the row infinity norms of P, 0 without
  // entries (dwork holds the row norms afterwards).
  void meanRowNormOfP(CSR& P, const std::int64_t* PRowIndex, BatchedVector& out,
                      cudaStream_t stream);
  // Brings b, q and x of every problem to their units, through e, d, c and
  // P (balance_units); t1 holds the mean row norm of P after.
  void balanceUnits(CSR& P, const std::int64_t* PRowIndex, BatchedVector& q, BatchedVector& b,
                    cudaStream_t stream);
};

}  // namespace zerbal
