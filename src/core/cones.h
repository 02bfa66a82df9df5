// The cone description of a solver: the user's specification (slack cone
// counts and lists, direct-x cones) and, once Cones::setup has run, the
// processing order, totals, device tables, scaling workspaces, dense
// linear-algebra state and per-problem flags that every cone operation reads.
#pragma once

#include <cstdint>
#include <vector>

#include "core/batched_vector.h"
#include "platform/cuda.h"

namespace zerbal {

enum class XConeKind : std::int32_t {
  Nonneg = 0,
  SOC = 1,
  PSD = 2,
  Exp = 3,
  Power = 4,
  GenPower = 5,
};

// One cone placed directly on entries of x, with its own dual z_x.
struct SupportedXConeT {
  XConeKind kind = XConeKind::Nonneg;
  // The entries of x, in the cone's own order (svec order for PSD).
  std::vector<std::int64_t> indices;
  std::int64_t psd_k = 0;
  double power_alpha = 0.0;
  // The dim1 weights; dim1 is their count.
  std::vector<double> gen_power_alphas;
  std::int64_t gen_power_dim2 = 0;

  std::int64_t numel() const { return static_cast<std::int64_t>(indices.size()); }
  // The degree shown to users (GenPower: numel); Cones::degree counts a
  // direct-x GenPower cone as dim1 + 1.
  std::int64_t degree() const;
};

// Every data member of a cone description, in declaration order. The
// defaulted move of this record takes everything; Cones then clears the
// source's raw device addresses, handles and batch size.
struct ConesFields {
  // ---- specification ----------------------------------------------------------
  std::int64_t num_zero_cones = 0;
  std::int64_t num_nonneg_cones = 0;
  std::int64_t num_exp_cones = 0;
  std::int64_t num_so_cones = 0;
  std::int64_t num_power_cones = 0;
  std::int64_t num_psd_cones = 0;
  std::int64_t num_gen_power_cones = 0;
  std::vector<SupportedXConeT> dir_cones;
  std::int64_t num_dir_cones = 0;
  // Set-up sorts the second-order, PSD and generalized power cones by size
  // (stable); entry j of an *_order list is the user index of sorted cone j,
  // the *_user lists keep the lists as given.
  std::vector<std::int64_t> soc_cone_dims;
  std::vector<std::int64_t> soc_cone_dims_user;
  std::vector<std::int64_t> soc_order;
  std::vector<double> power_alphas;
  std::vector<std::int64_t> psd_cone_dims;
  std::vector<std::int64_t> psd_cone_dims_user;
  std::vector<std::int64_t> psd_order;

  // ---- PSD totals and tables ----------------------------------------------------
  std::int64_t psd_svec_total = 0;    // sum of k(k+1)/2
  std::int64_t psd_dim_total = 0;     // sum of k
  std::int64_t psd_dim_sq_total = 0;  // sum of k^2
  std::int64_t psd_hess_total = 0;    // sum of t(t+1)/2, t = k(k+1)/2
  std::int64_t* d_psd_dims = nullptr;
  std::int64_t* d_psd_svec_offsets = nullptr;
  std::int64_t* d_psd_slack_offsets = nullptr;
  std::int64_t* d_psd_hess_offsets = nullptr;
  std::int64_t* d_psd_dim_offsets = nullptr;
  std::int64_t* d_psd_dim_sq_offsets = nullptr;

  // ---- generalized power specification --------------------------------------------
  std::vector<double> gen_power_alphas;  // all cones' alphas, concatenated
  std::vector<std::int64_t> gen_power_dim1s;
  std::vector<std::int64_t> gen_power_dim2s;
  std::vector<double> gen_power_alphas_user;
  std::vector<std::int64_t> gen_power_dim1s_user;
  std::vector<std::int64_t> gen_power_dim2s_user;
  std::vector<std::int64_t> gen_power_order;

  // ---- second-order totals ------------------------------------------------------------
  std::int64_t soc_total = 0;
  std::int64_t soc_hess_total = 0;  // d(d+1)/2 for d <= 4, d for d >= 5
  std::int64_t soc_packed_total = 0;
  std::int64_t num_large_soc = 0;  // cones with d >= 5
  std::int64_t num_large_soc_scaling = 0;

  // ---- direct-x totals ------------------------------------------------------------------
  std::int64_t xcone_total = 0;  // length of z_x per problem
  std::int64_t xcone_hess_total = 0;
  std::int64_t xcone_large_soc_total = 0;
  std::int64_t num_xcone_large_soc = 0;
  std::int64_t num_xcone_psd = 0;
  std::int64_t xcone_psd_total = 0;
  std::int64_t xcone_psd_dim_total = 0;
  std::int64_t xcone_psd_dim_sq_total = 0;
  std::int64_t xcone_psd_hess_total = 0;
  std::int64_t num_xcone_exp = 0;
  std::int64_t num_xcone_power = 0;
  std::int64_t num_xcone_genpow = 0;

  // ---- generalized power totals ----------------------------------------------------------
  std::int64_t genpow_total = 0;
  std::int64_t genpow_dim1_total = 0;
  std::int64_t genpow_rows = 0;
  std::int64_t genpow_hess_total = 0;
  std::int64_t genpow_packed_total = 0;
  std::int64_t genpow_dim_sq_total = 0;
  std::int64_t genpow_dim2_total = 0;
  std::int64_t num_large_genpow = 0;  // d >= 5
  std::int64_t num_wide_genpow = 0;   // d >= 33

  // ---- second-order tables (ascending order) ------------------------------------------------
  std::int64_t* d_soc_dims = nullptr;
  std::int64_t* d_soc_offsets = nullptr;
  std::int64_t* d_soc_slack_offsets = nullptr;
  std::int64_t* d_soc_hess_offsets = nullptr;
  std::int64_t* d_soc_packed_offsets = nullptr;
  std::int64_t* d_soc_large_offsets = nullptr;
  std::int64_t* d_soc_large_index = nullptr;

  // ---- direct-x tables (user order) -----------------------------------------------------------
  std::int64_t* d_xcone_kinds = nullptr;
  std::int64_t* d_xcone_sizes = nullptr;
  std::int64_t* d_xcone_offsets = nullptr;
  std::int64_t* d_xcone_hess_offsets = nullptr;
  std::int64_t* d_xcone_indices = nullptr;
  std::int64_t* d_xcone_sorted_indices = nullptr;
  std::int64_t* d_xcone_sorted_positions = nullptr;
  std::int64_t* d_xcone_large_soc_index = nullptr;
  std::int64_t* d_xcone_large_soc_offsets = nullptr;
  std::int64_t* d_xcone_entry_kinds = nullptr;
  std::int64_t* d_xcone_psd_index = nullptr;
  std::int64_t* d_xcone_psd_dims = nullptr;
  std::vector<std::int64_t> xcone_psd_dims;
  std::int64_t* d_xcone_psd_offsets = nullptr;
  std::int64_t* d_xcone_psd_dim_offsets = nullptr;
  std::int64_t* d_xcone_psd_dim_sq_offsets = nullptr;
  std::int64_t* d_xcone_psd_hess_offsets = nullptr;
  std::int64_t* d_xcone_psd_starts = nullptr;
  std::int64_t* d_xcone_exp_index = nullptr;
  std::int64_t* d_xcone_power_index = nullptr;
  double* d_xcone_power_alphas = nullptr;
  std::int64_t* d_xcone_genpow_index = nullptr;
  std::int64_t* d_xcone_genpow_dim1s = nullptr;
  std::int64_t* d_xcone_genpow_dim2s = nullptr;
  std::int64_t* d_xcone_genpow_alpha_offsets = nullptr;
  std::int64_t* d_xcone_genpow_offsets = nullptr;
  std::int64_t* d_xcone_genpow_large_index = nullptr;
  std::int64_t* d_xcone_genpow_large_offsets = nullptr;
  std::int64_t* d_xcone_genpow_large_alpha_offsets = nullptr;
  std::int64_t* d_xcone_genpow_large_dim1_offsets = nullptr;
  std::int64_t* d_xcone_genpow_large_dim2_offsets = nullptr;
  std::int64_t* d_xcone_genpow_large_cones = nullptr;
  double* d_xcone_genpow_alphas = nullptr;

  // ---- direct-x generalized power totals --------------------------------------------------------
  std::int64_t xcone_genpow_total = 0;
  std::int64_t xcone_genpow_dim1_total = 0;
  std::int64_t xcone_genpow_dim2_total = 0;
  std::int64_t num_xcone_large_genpow = 0;
  std::int64_t xcone_large_genpow_total = 0;

  // ---- generalized power tables (ascending order)
  // -------------------------------------------------
  double* d_genpow_alphas = nullptr;
  std::int64_t* d_genpow_dim1s = nullptr;
  std::int64_t* d_genpow_dim2s = nullptr;
  std::int64_t* d_genpow_offsets = nullptr;
  std::int64_t* d_genpow_alpha_offsets = nullptr;
  std::int64_t* d_genpow_hess_offsets = nullptr;
  std::int64_t* d_genpow_packed_offsets = nullptr;
  std::int64_t* d_genpow_dim_sq_offsets = nullptr;
  std::int64_t* d_genpow_slack_offsets = nullptr;
  std::int64_t* d_genpow_dims = nullptr;
  std::int64_t* d_genpow_large_offsets = nullptr;
  std::int64_t* d_genpow_large_index = nullptr;

  // 0 until set-up; a set-up record is never set up again.
  std::int64_t setup_batch_size = 0;
  double* d_power_alphas = nullptr;
  // One flag per problem in mapped pinned memory (1 = last scaling update
  // usable); d_scaling_ok is its device address.
  std::int32_t* d_scaling_ok = nullptr;
  std::int32_t* scaling_ok = nullptr;

  // ---- slack workspaces: compact per family, one block per problem
  // ------------------------------- An absent family keeps its one-entry placeholder (batch size
  // 1).
  BatchedVector nonneg_w{1, 1};
  BatchedVector nonneg_lambda{1, 1};
  BatchedVector soc_u{1, 1};
  BatchedVector soc_v{1, 1};
  BatchedVector soc_d{1, 1};
  BatchedVector soc_eta{1, 1};
  BatchedVector soc_hess{1, 1};
  BatchedVector soc_w{1, 1};
  BatchedVector soc_lambda{1, 1};
  BatchedVector exp_hess_dual{1, 1};
  BatchedVector exp_hess{1, 1};
  BatchedVector exp_grad{1, 1};
  BatchedVector exp_z{1, 1};
  BatchedVector pow_hess_dual{1, 1};
  BatchedVector pow_hess{1, 1};
  BatchedVector pow_grad{1, 1};
  BatchedVector pow_z{1, 1};
  BatchedVector psd_lambda{1, 1};
  BatchedVector psd_lambda_inv_sqrt{1, 1};
  BatchedVector psd_r{1, 1};
  BatchedVector psd_r_inv{1, 1};
  BatchedVector psd_hess{1, 1};
  BatchedVector psd_s_mat{1, 1};
  BatchedVector psd_z_mat{1, 1};
  BatchedVector psd_work_mat{1, 1};
  BatchedVector psd_svec_work{1, 1};

  // ---- dense linear algebra of the PSD cones (slack and direct-x)
  // -----------------------------------
  cusolverDnHandle_t cusolver_handle = nullptr;
  cublasHandle_t cublas_handle = nullptr;
  int* d_solver_info = nullptr;
  double* d_potrf_work = nullptr;
  int potrf_lwork = 0;
  double* d_gesvd_work = nullptr;
  int gesvd_lwork = 0;
  double* d_syevd_work = nullptr;
  int syevd_lwork = 0;

  // ---- generalized power scaling workspaces
  // -------------------------------------------------------------
  BatchedVector genpow_grad{1, 1};
  BatchedVector genpow_z{1, 1};
  BatchedVector genpow_hess{1, 1};
  BatchedVector genpow_p{1, 1};
  BatchedVector genpow_q{1, 1};
  BatchedVector genpow_r{1, 1};
  BatchedVector genpow_d1{1, 1};
  BatchedVector genpow_d2{1, 1};
  BatchedVector genpow_mu{1, 1};

  // ---- direct-x workspaces
  // ------------------------------------------------------------------------------
  BatchedVector xcone_w{1, 1};
  BatchedVector xcone_lambda{1, 1};
  BatchedVector xcone_eta{1, 1};
  BatchedVector xcone_hess{1, 1};
  BatchedVector xcone_work_b{1, 1};
  BatchedVector xcone_soc_u{1, 1};
  BatchedVector xcone_soc_v{1, 1};
  BatchedVector xcone_soc_d{1, 1};
  BatchedVector xcone_psd_lambda{1, 1};
  BatchedVector xcone_psd_lambda_inv_sqrt{1, 1};
  BatchedVector xcone_psd_r{1, 1};
  BatchedVector xcone_psd_r_inv{1, 1};
  BatchedVector xcone_psd_hess{1, 1};
  BatchedVector xcone_psd_mat_a{1, 1};
  BatchedVector xcone_psd_mat_b{1, 1};
  BatchedVector xcone_psd_mat_c{1, 1};
  BatchedVector xcone_psd_entry_work{1, 1};
  BatchedVector xcone_psd_step_work{1, 1};
  BatchedVector xcone_genpow_p{1, 1};
  BatchedVector xcone_genpow_q{1, 1};
  BatchedVector xcone_genpow_r{1, 1};
  BatchedVector xcone_genpow_d1{1, 1};
  BatchedVector xcone_genpow_d2{1, 1};
  BatchedVector xcone_genpow_pd_axes{1, 1};
  BatchedVector xcone_genpow_pd_coeffs{1, 1};
  BatchedVector xcone_genpow_pd_scales{1, 1};
  BatchedVector xcone_genpow_pd_values{1, 1};
  BatchedVector xcone_genpow_pd_work{1, 1};

  // ---- generalized power smoothing, shift and primal-dual workspaces
  // --------------------------------------
  BatchedVector genpow_smooth_a{1, 1};
  BatchedVector genpow_smooth_b{1, 1};
  BatchedVector genpow_smooth_c{1, 1};
  BatchedVector genpow_smooth_d{1, 1};
  BatchedVector genpow_smooth_mat_a{1, 1};
  BatchedVector genpow_smooth_mat_b{1, 1};
  BatchedVector genpow_shift_a{1, 1};
  BatchedVector genpow_shift_b{1, 1};
  BatchedVector genpow_pd_axes{1, 1};
  BatchedVector genpow_pd_coeffs{1, 1};
  BatchedVector genpow_pd_scales{1, 1};
  BatchedVector genpow_pd_values{1, 1};
  BatchedVector genpow_pd_work{1, 1};
};

class Cones : public ConesFields {
 public:
  // A bare specification: no tables, no handles, batch size 0, every
  // workspace a one-entry placeholder (so it needs a usable device).
  Cones() = default;
  // Copies the specification only; the copy is never set up.
  Cones(const Cones& other);
  // Takes everything; the source is left releasing nothing.
  Cones(Cones&& other) noexcept;
  Cones& operator=(const Cones&) = delete;
  Cones& operator=(Cones&&) = delete;
  ~Cones();

  // Slack rows m that the cones describe.
  std::int64_t total_constraints() const;
  // Total barrier degree of the slack and direct-x cones.
  std::int64_t degree() const;
  // Barrier degree of the slack cones alone: the count that s'z is spread
  // over on the central path.
  std::int64_t slackDegree() const;

  // Validates the specification, orders the families, uploads the tables and
  // builds the workspaces for the batch on the stream; once only. Returns
  // after a synchronisation of the stream.
  void setup(std::int64_t batch, cudaStream_t stream);

  // ---- all-cones operations on slack-shaped vectors (length m per problem) ----
  void initAllCones(BatchedVector& s, BatchedVector& z, cudaStream_t stream);
  void affine_ds_all_cones(BatchedVector& ds, const BatchedVector& s, cudaStream_t stream);
  // work is handed over by the callers and not read.
  void ds_from_dz_offset_all_cones(BatchedVector& out, const BatchedVector& ds, BatchedVector& work,
                                   const BatchedVector& z, cudaStream_t stream);
  void mul_hs_all_cones(BatchedVector& out, const BatchedVector& v, BatchedVector& work,
                        cudaStream_t stream);
  void stepLengthAllCones(const BatchedVector& dz, const BatchedVector& ds, const BatchedVector& z,
                          const BatchedVector& s, BatchedVector& work, double backtrack,
                          double min_step, BatchedVector& alpha_z, BatchedVector& alpha_s,
                          cudaStream_t stream);
  void combined_ds_shift_all_cones(BatchedVector& shift, BatchedVector& step_z,
                                   BatchedVector& step_s, const BatchedVector& sigma_mu,
                                   cudaStream_t stream);

  // ---- scaling update, identity scaling and interior shifts ----
  bool updateSlackScaling(const BatchedVector& s, const BatchedVector& z, const BatchedVector& mu,
                          int mode, cudaStream_t stream, const std::int8_t* gate);
  void setIdentityScaling(cudaStream_t stream);
  void shiftIntoInterior(BatchedVector& v, bool primal, cudaStream_t stream, double degree);

  // ---- PSD slack cones (device addresses, stride m per problem) ----
  void updatePsdScaling(const double* s, const double* z, std::int64_t m, std::int32_t* ok_flags,
                        cudaStream_t stream);
  void psdDsFromDzOffset(double* out, const double* in, std::int64_t offset, std::int64_t m,
                         cudaStream_t stream);
  void psdCombinedDsShift(double* out, double* dz_term, double* ds_term, const double* sigma_mu,
                          std::int64_t offset, std::int64_t m, cudaStream_t stream);
  void psdStepLength(const double* dz, const double* ds, const double* z, const double* s,
                     double* alpha_z, double* alpha_s, std::int64_t offset, std::int64_t m,
                     cudaStream_t stream);
  void shiftPsdIntoInterior(BatchedVector& v, cudaStream_t stream, double degree);
  void psdSmoothing(double* out, const double* in, const double* mu, std::int64_t offset,
                    std::int64_t m, cudaStream_t stream);

  // ---- smoothed projection ----
  void smoothedProjection(BatchedVector& out, const BatchedVector& in, const BatchedVector& mu,
                          cudaStream_t stream);

  // ---- PSD direct-x cones (x stride n, z_x stride xcone_total, scalars per problem) ----
  bool updateXConePsdScaling(const double* x, const double* z_x, std::int64_t n,
                             cudaStream_t stream);
  void xcone_fill_step_rhs_zx_psd_affine(double* rhs_zx, cudaStream_t stream);
  void addCombinedDsShiftXConePsd(double* rhs_zx, const double* dx, const double* dz_x,
                                  const double* sigma_mu, const double* weight, std::int64_t n,
                                  cudaStream_t stream);
  void subtractXConeCombinedFromWorkxPsd(double* workx, const double* r_zx, std::int64_t n,
                                         cudaStream_t stream);
  void recover_dz_x_psd(double* dz_x, const double* dx, const double* t_zx, std::int64_t n,
                        cudaStream_t stream);
  void recoverDzXCombinedPsd(double* dz_x, const double* dx, const double* r_zx, std::int64_t n,
                             cudaStream_t stream);
  void stepLengthXConePsd(double* alpha_p, double* alpha_d, const double* x, const double* z_x,
                          const double* dx, double cap, const double* dz_x, std::int64_t n,
                          cudaStream_t stream);
  void initXConePsd(double* x, std::int64_t n, cudaStream_t stream, double degree);

 private:
  // Visits every raw device table and device scratch address of the record.
  template <class Visit>
  void forEachDeviceTable(Visit&& visit);

  void checkCounts() const;
  void checkDirectConeShapes();
  static void checkDirectPsdShape(std::int64_t k, std::int64_t n);
  void checkPowerAlphas();
  void allocateFlags(std::int64_t batch);
  void setupNonnegCones();
  void setupSocCones(cudaStream_t stream);
  void setupExpAndPowerCones(cudaStream_t stream);
  void checkPsdDims();
  void checkGenPowerLists();
  void setupPsdCones(cudaStream_t stream);
  void setupDenseState(cudaStream_t stream);
  void setupGenPowerCones(cudaStream_t stream);
  void buildGenPowerWorkspaces(cudaStream_t stream);
  void setupDirectCones(cudaStream_t stream);
  void buildDirectConeWorkspaces(std::int64_t largestPsdOrder, cudaStream_t stream);
};

}  // namespace zerbal
