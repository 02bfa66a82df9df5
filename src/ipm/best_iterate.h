// The saved slots of each problem: the best iterate among those that meet the
// reduced tolerances, the iterate at which a problem terminates (unless it
// holds a best one), the freeze that puts terminated problems back on their
// slots, and the YOLO guard that keeps the last NaN-free iterate.
#pragma once

#include <cstdint>

#include "platform/cuda.h"

namespace zerbal {

class CompiledSolver;

// x (n), s and z (m) and the scalars tau and kappa of every problem.
struct PointRefs {
  double *x, *s, *z, *tau, *kappa;
};

// The saved point with the objective values it had.
struct SavedRefs {
  PointRefs point;
  double *pcost, *dcost;
};

// One value per problem each: the metrics of the solver information.
struct MetricRefs {
  double *costPrimal, *costDual, *resPrimal, *resDual, *gapAbs, *gapRel, *ktratio;
};

struct BestIterateTolerances {
  double tolGapAbs, tolFeas, reducedGapAbs, reducedGapRel, reducedFeas, reducedKtratio;
};

// Per-problem flags of the slots.
struct SaveFlags {
  std::int32_t* toSave;
  std::int32_t* saved;
  std::int32_t* bestSaved;
};

// Per problem: whether the termination test delayed a certificate of the
// current iterate, its kappa/tau, and kappa/tau of the delayed certificate
// the slots hold (0: none).
struct DelayedCertificates {
  const std::int32_t* delayed;
  const double* ktratio;
  double* heldKtratio;
};

__global__ void mark_best_iterate_impl(SaveFlags flags, const std::int32_t* status,
                                       MetricRefs current, MetricRefs best,
                                       BestIterateTolerances tol, std::int64_t batch);
__global__ void copy_best_iterate_impl(PointRefs from, MetricRefs current, SavedRefs to,
                                       MetricRefs best, const std::int32_t* toSave, std::int64_t n,
                                       std::int64_t m, std::int64_t batch);

// Marks the running problems whose iterate meets the reduced tolerances and
// beats their recorded best (the first candidate always does; a tie keeps the
// older one) and copies their point, costs and metrics into the slots.
void copy_best_iterate(SaveFlags flags, const std::int32_t* status, PointRefs iterate,
                       MetricRefs current, SavedRefs slots, MetricRefs best,
                       const BestIterateTolerances& tol, std::int64_t n, std::int64_t m,
                       std::int64_t batch, cudaStream_t stream);

__global__ void mark_batches_to_save_impl(SaveFlags flags, const std::int32_t* status,
                                          DelayedCertificates certificates, std::int64_t batch);
__global__ void copy_terminated_solutions_impl(PointRefs from, const double* costPrimal,
                                               const double* costDual, SavedRefs to,
                                               const std::int32_t* toSave, std::int64_t n,
                                               std::int64_t m, std::int64_t batch);

// Saves, exactly once, each terminated problem that holds nothing saved yet,
// and each that ends Solved, PrimalInfeasible or DualInfeasible holding a
// best iterate: the verdict is about the iterate that reached it, so that
// iterate replaces the best one (whose flag is cleared). A problem that ended
// without a verdict, or AlmostSolved, keeps its best iterate.
// A problem without a best iterate keeps its last delayed certificate in the
// slots: the termination test delays one while it does not rule out the
// iterate's own point, and the problem reports it if it ends without a
// verdict (MaxIterations, MaxTime, NumericalError, InsufficientProgress),
// its final status then judged from that point. Any verdict replaces it, and
// it is dropped where kappa/tau has turned back (info::turnedBack).
void copy_terminated_solutions(SaveFlags flags, const std::int32_t* status,
                               DelayedCertificates certificates, PointRefs iterate,
                               const double* costPrimal, const double* costDual, SavedRefs slots,
                               std::int64_t n, std::int64_t m, std::int64_t batch,
                               cudaStream_t stream);

__global__ void restore_best_iterate_impl(MetricRefs current, MetricRefs best, std::int32_t* status,
                                          const std::int32_t* bestSaved, std::int64_t batch);

// A problem that ended AlmostSolved, MaxIterations, MaxTime, NumericalError
// or InsufficientProgress with a best iterate gets its metrics back and the
// status AlmostSolved; its slots already hold that iterate.
void restore_best_iterate(MetricRefs current, MetricRefs best, std::int32_t* status,
                          const std::int32_t* bestSaved, std::int64_t batch, cudaStream_t stream);

__global__ void restore_terminated_variables_impl(PointRefs to, PointRefs from,
                                                  const std::int32_t* flag, std::int64_t n,
                                                  std::int64_t m, std::int64_t batch);

// Puts the saved point back into the iterate of every flagged problem.
void restore_terminated_variables(PointRefs iterate, PointRefs saved, const std::int32_t* flag,
                                  std::int64_t n, std::int64_t m, std::int64_t batch,
                                  cudaStream_t stream);

__global__ void copy_direct_duals_masked_kernel(double* dst, const double* src,
                                                const std::int32_t* mask, std::int64_t count,
                                                std::int64_t batch);

// dst := src over the count entries of every problem whose mask is set.
void copy_direct_duals_masked(double* dst, const double* src, const std::int32_t* mask,
                              std::int64_t count, std::int64_t batch, cudaStream_t stream);

__global__ void set_running_status_impl(std::int32_t* status, std::int32_t* termination_iteration,
                                        std::int32_t value, std::int64_t iteration,
                                        std::int64_t batch);

// Every problem still running (status 0) gets the status, terminating at the
// iteration. After a failed
// factorisation this ends all of them, those that hold a best iterate
// included: the best-iterate restore then turns those into AlmostSolved.
void set_running_status(std::int32_t* status, std::int32_t* termination_iteration,
                        std::int32_t value, std::int64_t iteration, std::int64_t batch,
                        cudaStream_t stream);

__global__ void yolo_check_nan_impl(std::int32_t* flags, PointRefs iterate, const double* z_x,
                                    std::int64_t n, std::int64_t m, std::int64_t totalXn,
                                    std::int64_t batch);
__global__ void yolo_conditional_copy_impl(const std::int32_t* flags, PointRefs from,
                                           const double* z_x, PointRefs to, double* saved_z_x,
                                           std::int64_t n, std::int64_t m, std::int64_t totalXn,
                                           std::int64_t batch);

// The snapshot takes the iterate of every problem whose iterate holds no NaN
// (infinities do not count); the others keep their older snapshot.
void yolo_conditional_copy(PointRefs iterate, const double* z_x, PointRefs snapshot,
                           double* snapshot_z_x, std::int32_t* nanFlags, std::int64_t n,
                           std::int64_t m, std::int64_t totalXn, std::int64_t batch,
                           cudaStream_t stream);

// The solver's freeze (B > 1): every terminated problem is put back on its
// saved slots, direct-x duals included, whatever the shared steps did to it.
void freeze_terminated_problems(CompiledSolver& solver, cudaStream_t stream);

// The YOLO guard over the solver's iterate into its saved slots.
void yolo_guard(CompiledSolver& solver, cudaStream_t stream);

}  // namespace zerbal
