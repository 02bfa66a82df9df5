// The batched interior-point solver of one problem structure and its records:
// the iterate-shaped records, the residual workspace, the per-problem
// solver information with its statuses, and the saved and final solution.
// Every buffer a solve needs is allocated once, when the solver is built.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/device_memory.h"
#include "core/equilibration.h"
#include "core/mapped_word.h"
#include "core/problem_data.h"
#include "core/settings.h"
#include "diff/diff_state.h"
#include "diff/structured/diff_kkt_riccati.h"
#include "diff/structured/diff_woodbury.h"
#include "diff/system/diff_kkt.h"
#include "kkt/kkt_solver.h"
#include "platform/cuda.h"

namespace zerbal {

class ResidualWorkspace;

// One type for the iterate, the step right-hand side and the direction.
class IterateState {
 public:
  BatchedVector x;      // n
  BatchedVector s;      // m, slack layout
  BatchedVector z;      // m
  BatchedVector z_x;    // max(direct-x total, 1): the direct-x duals
  BatchedVector tau;    // 1
  BatchedVector kappa;  // 1
  // Work fields of the right-hand-side record (the corrector's weights).
  BatchedVector one_minus_sigma;  // 1
  BatchedVector scaled_dz;        // m: M times the affine dz
  BatchedVector sigma_mu;         // 1
  // Allocated with every record (and counted as its memory); never read.
  BatchedVector spare_m_a;
  BatchedVector spare_m_b;
  BatchedVector spare_scalar;
  std::int64_t x_cone_total = 0;

  IterateState(std::int64_t n, std::int64_t m, std::int64_t batchSize, std::int64_t xConeTotal);

  // mu_b = (sz_b + tau_b kappa_b) / (degree + 1) from the workspace of a
  // compute() on this iterate.
  void computeMu(BatchedVector& mu, const ResidualWorkspace& workspace, const Cones& cones,
                 cudaStream_t stream) const;

  // Scalings of every cone from this iterate. False when a PSD slack scaling
  // failed for some problem; the per-problem flags are in the cones. With a
  // solver, its system takes the new direct-x blocks; gate
  // selects primal-dual (1) or dual (0) scaling of generalized power cones
  // per problem (null: primal-dual everywhere).
  bool updateScaling(Cones& cones, const BatchedVector& mu, int mode, cudaStream_t stream,
                     KKTSolver* solver, const std::int8_t* gate);

  // Per problem, the largest step along the direction that keeps this iterate
  // in its cones (and tau, kappa nonnegative), times stepFraction. mode 0 is
  // the affine direction, whose step is never scaled.
  void computeStepLength(const IterateState& direction, Cones& cones, int mode,
                         BatchedVector& alpha, BatchedVector& alphaDualBound, double stepFraction,
                         double backtrack, double minStep, BatchedVector& alphaPrimalBound,
                         cudaStream_t stream) const;

  // Lowers each problem's step, where it is longer, to the point along the
  // direction past which mu would exceed its value at this iterate.
  void capStepAtMuRise(const IterateState& direction, const Cones& cones, BatchedVector& alpha,
                       cudaStream_t stream) const;

  // this += alpha * direction, per problem.
  void applyStep(const IterateState& direction, const BatchedVector& alpha, cudaStream_t stream);

  // On the right-hand-side record: the affine right-hand side at the iterate.
  void buildAffineRhs(const ResidualWorkspace& workspace, const IterateState& iterate, Cones& cones,
                      cudaStream_t stream);

  // On the right-hand-side record that still holds the affine right-hand
  // side: turns it into the combined one, with the affine direction.
  void buildCombinedRhs(const ResidualWorkspace& workspace, const IterateState& iterate,
                        Cones& cones, IterateState& direction, const BatchedVector& sigma,
                        const BatchedVector& mu, const BatchedVector& mehrotraFactor,
                        cudaStream_t stream);
};

// The residuals of the homogeneous embedding at one iterate and the inner
// products the solver needs from them, in the equilibrated problem.
class ResidualWorkspace {
 public:
  BatchedVector rx;      // n: rx_inf - P x - tau q
  BatchedVector rz;      // m: rz_inf - tau b
  BatchedVector r_tau;   // 1: kappa + q'x + b'z + x'Px / tau
  BatchedVector rx_inf;  // n: -A'z plus the direct-x duals at their positions
  BatchedVector rz_inf;  // m: A x + s
  BatchedVector qx;      // 1
  BatchedVector bz;      // 1
  BatchedVector sz;      // 1: s'z plus the direct-x complementarity
  BatchedVector xPx;     // 1
  BatchedVector Px;      // n
  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t batch_size = 0;

  ResidualWorkspace(std::int64_t n, std::int64_t m, std::int64_t batchSize);

  // Rewrites every field from the iterate; bitwise repeatable.
  void compute(const IterateState& iterate, const ProblemData& problem, cudaStream_t stream);
};

// Per-problem metrics, statuses and times.
class SolverInfo {
 public:
  BatchedVector mu;
  BatchedVector sigma;
  BatchedVector step;
  std::int32_t iteration = 0;
  std::vector<int> iterations;
  DevicePtr<std::int32_t> termination_iteration;
  BatchedVector cost_primal;
  BatchedVector cost_dual;
  BatchedVector res_primal;
  BatchedVector res_dual;
  BatchedVector res_primal_inf;
  BatchedVector res_dual_inf;
  BatchedVector gap_abs;
  BatchedVector gap_rel;
  BatchedVector ktratio;
  BatchedVector prev_cost_primal;
  BatchedVector prev_cost_dual;
  BatchedVector prev_res_primal;
  BatchedVector prev_res_dual;
  BatchedVector prev_gap_abs;
  BatchedVector prev_gap_rel;
  BatchedVector best_cost_primal;
  BatchedVector best_cost_dual;
  BatchedVector best_res_primal;
  BatchedVector best_res_dual;
  BatchedVector best_gap_abs;
  BatchedVector best_gap_rel;
  BatchedVector best_ktratio;
  DevicePtr<std::int32_t> best_saved;
  // Per problem: which certificates rule out the iterate's own point
  // (info::kPrimalOwnPoint, info::kDualOwnPoint), whether the last test
  // delayed a certificate, and kappa/tau of the delayed certificate the
  // saved slots hold (0: none).
  DevicePtr<std::int32_t> own_point;
  DevicePtr<std::int32_t> certificate_delayed;
  BatchedVector delayed_ktratio;
  double construction_time = 0.0;
  double setup_time = 0.0;
  double solve_time = 0.0;
  std::vector<SolverStatus> status_host;
  DevicePtr<std::int32_t> status;
  std::unique_ptr<MappedWord<std::int32_t>> terminated_count;
  std::int64_t batch_size = 0;

  explicit SolverInfo(std::int64_t batchSize);

  // Copies of the last step's parameters; iteration becomes the count.
  void recordStep(const BatchedVector& mu, const BatchedVector& step, const BatchedVector& sigma,
                  std::int32_t iteration, cudaStream_t stream);
  // Keeps the previous metrics, then computes the nine metrics of the
  // iterate in the user's frame.
  void update(const ProblemData& problem, const IterateState& iterate,
              const ResidualWorkspace& workspace, cudaStream_t stream);
  // Resets the counter and queues the termination test.
  void launchTerminationCheck(const ResidualWorkspace& workspace, const Settings& settings,
                              std::int32_t iteration, cudaStream_t stream, double elapsed);
  // The test and the wait for it: true when every problem has a status.
  bool checkTermination(const ResidualWorkspace& workspace, const Settings& settings,
                        std::int32_t iteration, cudaStream_t stream, double elapsed);

  // Metrics of the best saved iterate back for the problems that ended
  // AlmostSolved or without convergence.
  void restoreBestIterate(std::int64_t batchSize, cudaStream_t stream);

  // Console output (prints only when verbose).
  void printBanner(const Settings& settings, const ProblemData& problem, const Cones& cones,
                   int kktSolverKind) const;
  void printHeader(const Settings& settings) const;
  void printIteration(const Settings& settings, cudaStream_t stream) const;
  void printSummary(const Settings& settings, cudaStream_t stream);

  // Statuses and termination iterations to the host (waits).
  void copyStatusToHost(cudaStream_t stream);
  // copyStatusToHost, the final status of every problem from the metrics of
  // the point it reports (reclassifyFinalStatus), and the upload of the
  // statuses.
  void copyFinalToHost(const Settings& settings, cudaStream_t stream);
  void setSolveTime(double seconds);
  // Every problem Unsolved again, with no termination iteration and no best
  // iterate nor delayed certificate held: the start of a solve.
  void resetStatuses(cudaStream_t stream);
};

// The saved iterate of every problem and the final solution in the user's
// frame.
class SolverSolution {
 public:
  BatchedVector x;  // n
  BatchedVector z;  // m
  BatchedVector s;  // m
  BatchedVector saved_x;
  BatchedVector saved_z;
  BatchedVector saved_s;
  BatchedVector saved_z_x;  // direct-x total (may be 0)
  BatchedVector scale;      // 1
  BatchedVector saved_tau;
  BatchedVector saved_kappa;
  BatchedVector saved_pcost;
  BatchedVector saved_dcost;
  DevicePtr<std::int32_t> saved;
  DevicePtr<std::int32_t> to_save;
  std::int64_t batch_size = 0;
  DevicePtr<std::int32_t> status;
  BatchedVector obj_val;
  BatchedVector dual_obj_val;
  double solve_time = 0.0;
  std::int64_t iterations = 0;
  BatchedVector res_primal;
  BatchedVector res_dual;

  SolverSolution(std::int64_t n, std::int64_t m, std::int64_t batchSize, std::int64_t xConeTotal);

  // The reported solution from the saved slots, normalised and unscaled.
  void finalize(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                const Equilibration& equilibration, const SolverInfo& info,
                bool equilibrationEnabled, cudaStream_t stream);
  // The point each problem reports, in the equilibrated frame: its saved
  // slots, direct-x duals included, divided by their tau, with tau := 1.
  void loadReportedPoint(IterateState& point, cudaStream_t stream) const;
  void copySolveTime(const SolverInfo& info);
};

// Prints the status of a failed handle release (0 is success).
void reportFailedRelease(int status) noexcept;

// Owner of a library handle (null until created); a failed release is
// reported on standard error, never thrown.
template <class Handle, auto destroy>
class LibraryHandle {
 public:
  Handle handle = nullptr;
  LibraryHandle() = default;
  ~LibraryHandle() {
    if (handle != nullptr) reportFailedRelease(static_cast<int>(destroy(handle)));
  }
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
};

using CusparseHandle = LibraryHandle<cusparseHandle_t, cusparseDestroy>;
using CublasHandle = LibraryHandle<cublasHandle_t, cublasDestroy_v2>;

// Largest batch a solver accepts.
inline constexpr std::int64_t kMaxBatchSize = 65536;

class CompiledSolver {
 public:
  std::int32_t device_id = -1;
  ProblemData problem;
  CusparseHandle cusparse_handle;
  CublasHandle cublas_handle;
  std::unique_ptr<KKTSolver> kkt_solver;
  ResidualWorkspace residuals;
  IterateState iterate;
  IterateState step_rhs;
  IterateState direction;
  BatchedVector x1;        // n: x part of a direction's KKT solution
  BatchedVector z1;        // m: its constraint part
  BatchedVector ds_const;  // m: constant term of ds = -H dz - c
  BatchedVector tau_num;   // 1
  BatchedVector tau_den;   // 1
  BatchedVector xi;        // n: x / tau
  Settings settings;
  SolverSolution solution;
  SolverInfo info;
  BatchedVector sigma;
  BatchedVector alpha;
  BatchedVector mu;
  BatchedVector mehrotra_factor;
  BatchedVector workx;       // n
  BatchedVector work_conic;  // m
  BatchedVector x2;          // n: x part of the solution for [-q; b; 0]
  BatchedVector z2;          // m
  BatchedVector packed_rhs;  // packed length
  BatchedVector packed_sol;  // packed length
  BatchedVector quad_tmp;    // 1
  BatchedVector alpha_dual_bound;
  BatchedVector alpha_primal_bound;
  BatchedVector warm_work;         // m: z - s of the warm start
  BatchedVector start_packed_rhs;  // packed length
  BatchedVector start_packed_sol;  // packed length
  BatchedVector neg_q;             // n
  BatchedVector start_zero_m;      // m
  BatchedVector smoothing_mu_target;
  BatchedVector zero_factor;
  BatchedVector quad_work;  // n
  // Per-problem NaN flags of the YOLO guard; only with Settings.yolo.
  DevicePtr<std::int32_t> yolo_nan_flags;
  // Last NaN-free direct-x duals of the YOLO guard; 1 x 1 unless YOLO with
  // direct-x cones.
  BatchedVector yolo_z_x;
  // Primal-dual (1) or dual (0) scaling of the generalized power cones per
  // problem; only when such cones exist.
  DevicePtr<std::int8_t> pd_enabled;
  // The differentiation system and the equilibrated iterate of the backward
  // pass, built by the first backward pass for its batch size.
  std::unique_ptr<DiffKKT> diff_kkt_owner;
  std::unique_ptr<DiffWorkspace> diff_workspace_owner;
  // The structured adjoint solvers behind the Woodbury and Riccati forward
  // solvers, built by the first backward pass that uses them.
  std::unique_ptr<DiffWoodbury> diff_woodbury_owner;
  std::unique_ptr<DiffKKTRiccati> diff_riccati_owner;
  // The backward cache; only with Settings.enable_grad.
  std::unique_ptr<DiffState, DiffStateDeleter> diff_state_owner;
  bool setup_done = false;
  bool equilibration_computed = false;
  std::vector<int> inf_b_flags;
  DevicePtr<std::int32_t> inf_b_flags_device;

  // Host int64 CSR patterns of P (n + 1 offsets, nnzP columns) and A (m + 1,
  // nnzA); the cones and the settings are copied.
  CompiledSolver(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                 const std::int64_t* P_row_offsets, const std::int64_t* P_col_indices,
                 std::int64_t nnzP, const std::int64_t* A_row_offsets,
                 const std::int64_t* A_col_indices, std::int64_t nnzA, const Cones& cones,
                 const Settings& settings);
  ~CompiledSolver();
  CompiledSolver(const CompiledSolver&) = delete;
  CompiledSolver& operator=(const CompiledSolver&) = delete;

  std::int64_t n() const { return problem.n; }
  std::int64_t m() const { return problem.m; }
  std::int64_t batchSize() const { return problem.batchSize; }
  // Entries of the packed KKT vector per problem: n + m + expansion entries.
  std::int64_t packedLength() const { return packed_rhs.n; }
  // Expansion entries of the packed KKT vector per problem.
  std::int64_t packedExpansion() const { return packedLength() - n() - m(); }
  std::int64_t xConeTotal() const { return iterate.x_cone_total; }
  // Null unless the solver was built with enable_grad.
  DiffState* diff_state() const { return diff_state_owner.get(); }

  // ---- setup and solve entries ----
  void setup(const double* P_values, const double* A_values, cudaStream_t stream);
  void solve(const double* q, const double* b, cudaStream_t stream);
  void solveWarmStart(const double* q, const double* b, const double* warm_x, const double* warm_z,
                      const double* warm_s, cudaStream_t stream, const double* warm_z_x = nullptr);
  void solveImpl(const double* q, const double* b, cudaStream_t stream);
  void solveWarmStartImpl(const double* q, const double* b, const double* warm_x,
                          const double* warm_z, const double* warm_s, const double* warm_z_x,
                          cudaStream_t stream);
  void loadProblemData(const double* P_values, const double* A_values, const double* q,
                       const double* b, cudaStream_t stream);
  void sanitizeInfB(cudaStream_t stream);
  void computeCachedNorms(cudaStream_t stream);

  // ---- starting points ----
  void defaultStart(cudaStream_t stream);
  void warmStart(const double* warm_x, const double* warm_z, const double* warm_s,
                 const double* warm_z_x, cudaStream_t stream);
  void initXConeInterior(cudaStream_t stream);

  // ---- main loop ----
  void runIterations(cudaStream_t stream);
  // Moves the saved solution back along the central path to the smoothing
  // parameter of the differentiation and stores that iterate in the state.
  void refineSmoothingIterate(DiffState& state, cudaStream_t stream);

  // ---- directions: the KKT solutions x1, z1 (and x2, z2 for [-q; b]) are
  // completed into a full direction; all three always return true ----
  // After buildAffineRhs on rhs (and the factorisation with the constant
  // solve): the direct-x fold, the packing, the KKT solve and the completion.
  bool solveAffineDirection(IterateState& direction, IterateState& rhs, cudaStream_t stream);
  bool completeAffineDirection(IterateState& direction, const IterateState& rhs,
                               cudaStream_t stream);
  bool solveCombinedDirection(IterateState& direction, const IterateState& rhs,
                              cudaStream_t stream);

  // ---- best iterate and terminated problems ----
  void updateBestIterate(IterateState& iterate, SolverSolution& solution, SolverInfo& info,
                         std::int64_t batchSize, cudaStream_t stream);
  void saveTerminatedSolutions(IterateState& iterate, SolverSolution& solution, SolverInfo& info,
                               const std::int32_t* status, std::int64_t batchSize,
                               cudaStream_t stream);

 private:
  // The shared tail of both directions: dtau, dx, dz, ds, dkappa and dz_x
  // from x1, z1, x2 and z2.
  void completeDirection(IterateState& direction, const IterateState& rhs, bool combined,
                         cudaStream_t stream);
};

}  // namespace zerbal
