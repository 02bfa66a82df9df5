// Cones::setup for the slack families: validation in a fixed order, the
// ascending-size processing order of the second-order, PSD and generalized
// power cones, their totals and device tables, the scaling workspaces of the
// batch, the dense linear-algebra state of the PSD cones and the per-problem
// scaling flags. The direct-x step lives in xcone_tables.cu.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/cone_tables.h"
#include "core/cones.h"

namespace zerbal {

namespace {

// Positions 0..n-1 stably sorted by size, ascending.
std::vector<std::int64_t> ascendingOrder(const std::vector<std::int64_t>& sizes) {
  std::vector<std::int64_t> order(sizes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return sizes[a] < sizes[b]; });
  return order;
}

template <class T>
std::vector<T> permuted(const std::vector<T>& values, const std::vector<std::int64_t>& order) {
  std::vector<T> result;
  result.reserve(order.size());
  for (const std::int64_t i : order) result.push_back(values[i]);
  return result;
}

// Slack offset of every sorted cone: the user-order prefix sum of its user
// position.
std::vector<std::int64_t> slackOffsets(const std::vector<std::int64_t>& userSizes,
                                       const std::vector<std::int64_t>& order) {
  return permuted(prefixSums(userSizes), order);
}

void checkCusolver(cusolverStatus_t status, int line) {
  if (status != CUSOLVER_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cuSOLVER error at ") + __FILE__ + ":" +
                             std::to_string(line) + ": status " +
                             std::to_string(static_cast<int>(status)));
  }
}

void checkCublas(cublasStatus_t status, int line) {
  if (status != CUBLAS_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cuBLAS error at ") + __FILE__ + ":" +
                             std::to_string(line) + ": " + cublasGetStatusString(status));
  }
}

// Plain device allocation with the tables' error rule (bare error string).
template <class T>
void allocateTable(T*& table, std::int64_t count) {
  if (count <= 0) return;
  const cudaError_t status = cudaMalloc(&table, static_cast<std::size_t>(count) * sizeof(T));
  if (status != cudaSuccess) {
    table = nullptr;
    throw std::runtime_error(cudaGetErrorString(status));
  }
}

// A power exponent must lie strictly inside (0, 1); NaN fails the test.
bool isOpenUnitInterval(double alpha) {
  return 0.0 < alpha && alpha < 1.0;
}

}  // namespace

void Cones::setup(std::int64_t batch, cudaStream_t stream) {
  if (setup_batch_size > 0) return;
  checkCounts();
  checkDirectConeShapes();
  checkPowerAlphas();
  allocateFlags(batch);
  setupNonnegCones();
  setupSocCones(stream);
  setupExpAndPowerCones(stream);
  checkPsdDims();
  checkGenPowerLists();
  setupPsdCones(stream);
  setupDenseState(stream);
  setupGenPowerCones(stream);
  if (num_dir_cones > 0) setupDirectCones(stream);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
}

void Cones::checkCounts() const {
  const std::pair<const char*, std::int64_t> counts[] = {
      {"num_zero_cones", num_zero_cones},
      {"num_nonneg_cones", num_nonneg_cones},
      {"num_exp_cones", num_exp_cones},
      {"num_so_cones", num_so_cones},
      {"num_power_cones", num_power_cones},
      {"num_psd_cones", num_psd_cones},
      {"num_gen_power_cones", num_gen_power_cones}};
  for (const auto& [name, count] : counts) {
    if (count < 0) {
      throw std::invalid_argument(std::string("Cones: ") + name + " must be >= 0, got " +
                                  std::to_string(count));
    }
  }
}

void Cones::checkDirectConeShapes() {
  num_dir_cones = static_cast<std::int64_t>(dir_cones.size());
  for (const SupportedXConeT& cone : dir_cones) {
    const std::int64_t n = cone.numel();
    switch (cone.kind) {
      case XConeKind::SOC:
        if (n < 2) {
          throw std::invalid_argument("Cones: direct-x SOC requires >= 2 indices, got " +
                                      std::to_string(n));
        }
        break;
      case XConeKind::PSD:
        checkDirectPsdShape(cone.psd_k, n);
        break;
      case XConeKind::Nonneg:
      case XConeKind::Exp:
      case XConeKind::Power:
      case XConeKind::GenPower:
        break;
      default:
        throw std::runtime_error("Cones: unknown direct-x cone kind on CUDA.");
    }
  }
}

void Cones::checkDirectPsdShape(std::int64_t k, std::int64_t n) {
  if (k < 1) {
    throw std::invalid_argument("Cones: direct-x PSD cone psd_k must be >= 1, got " +
                                std::to_string(k));
  }
  // Beyond this order k(k+1)/2 no longer fits 64 bits, and no index list
  // could be that long.
  constexpr std::int64_t kLargestOrder = 3037000499;
  const std::string required =
      k > kLargestOrder ? std::string("more than 2^62") : std::to_string(k * (k + 1) / 2);
  if (k > kLargestOrder || n != k * (k + 1) / 2) {
    throw std::invalid_argument("Cones: direct-x PSD cone indices.size() = " + std::to_string(n) +
                                " but psd_k = " + std::to_string(k) + " requires " + required);
  }
}

void Cones::checkPowerAlphas() {
  if (!power_alphas.empty()) num_power_cones = static_cast<std::int64_t>(power_alphas.size());
  if (num_power_cones < 1) return;
  if (static_cast<std::int64_t>(power_alphas.size()) != num_power_cones) {
    throw std::invalid_argument("Cones: power_alphas size (" + std::to_string(power_alphas.size()) +
                                ") must match num_power_cones (" + std::to_string(num_power_cones) +
                                ")");
  }
  for (std::size_t i = 0; i < power_alphas.size(); ++i) {
    if (!isOpenUnitInterval(power_alphas[i])) {
      throw std::invalid_argument("Cones: power_alphas[" + std::to_string(i) + "] = " +
                                  std::to_string(power_alphas[i]) + " must be in (0, 1) exclusive");
    }
  }
}

void Cones::allocateFlags(std::int64_t batch) {
  if (batch < 1 || batch > kMaxWorkspaceLength) {
    throw std::invalid_argument("Cones: batch size must lie in [1, 2147483647], got " +
                                std::to_string(batch));
  }
  setup_batch_size = batch;
  const cudaError_t status = cudaHostAlloc(
      &scaling_ok, static_cast<std::size_t>(batch) * sizeof(std::int32_t), cudaHostAllocMapped);
  if (status != cudaSuccess) {
    scaling_ok = nullptr;
    throw std::runtime_error(cudaGetErrorString(status));
  }
  // Every problem starts with a usable scaling, so a loop whose cones never
  // set the flags (only PSD cones, say) does not read garbage.
  std::fill(scaling_ok, scaling_ok + batch, 1);
  check_cuda(cudaHostGetDevicePointer(&d_scaling_ok, scaling_ok, 0), __FILE__, __LINE__);
}

void Cones::setupNonnegCones() {
  if (num_nonneg_cones <= 0) return;
  nonneg_w = makeWorkspace(num_nonneg_cones, 1, setup_batch_size, "num_nonneg_cones");
  nonneg_lambda = makeWorkspace(num_nonneg_cones, 1, setup_batch_size, "num_nonneg_cones");
}

void Cones::setupSocCones(cudaStream_t stream) {
  if (soc_cone_dims.empty() && num_so_cones > 0) {
    soc_cone_dims.assign(static_cast<std::size_t>(num_so_cones), 3);
  } else {
    num_so_cones = static_cast<std::int64_t>(soc_cone_dims.size());
  }
  if (num_so_cones <= 0) return;
  for (std::size_t i = 0; i < soc_cone_dims.size(); ++i) {
    if (soc_cone_dims[i] < 2) {
      throw std::invalid_argument("Cones: soc_cone_dims[" + std::to_string(i) +
                                  "] = " + std::to_string(soc_cone_dims[i]) + " must be >= 2");
    }
  }
  soc_order = ascendingOrder(soc_cone_dims);
  soc_cone_dims_user = soc_cone_dims;
  soc_cone_dims = permuted(soc_cone_dims_user, soc_order);

  std::vector<std::int64_t> hess, packed, largeSizes, largeIndex;
  soc_total = soc_hess_total = soc_packed_total = num_large_soc = 0;
  for (const std::int64_t d : soc_cone_dims) {
    addToTotal(soc_total, d, "soc_total");
    const bool large = d >= kLargeConeSize;
    hess.push_back(hessianStorage(d));
    packed.push_back(d * (d + 1) / 2);
    largeSizes.push_back(large ? d : 0);
    largeIndex.push_back(large ? num_large_soc++ : -1);
    soc_hess_total += hess.back();
    soc_packed_total += packed.back();
  }
  num_large_soc_scaling = num_large_soc;

  uploadTable(d_soc_dims, soc_cone_dims, stream);
  uploadTable(d_soc_offsets, prefixSums(soc_cone_dims), stream);
  uploadTable(d_soc_slack_offsets, slackOffsets(soc_cone_dims_user, soc_order), stream);
  uploadTable(d_soc_hess_offsets, prefixSums(hess), stream);
  uploadTable(d_soc_packed_offsets, prefixSums(packed), stream);
  uploadTable(d_soc_large_offsets, prefixSums(largeSizes), stream);
  uploadTable(d_soc_large_index, largeIndex, stream);

  const std::int64_t batch = setup_batch_size;
  soc_u = makeWorkspace(soc_total, 1, batch, "soc_total");
  soc_v = makeWorkspace(soc_total, 1, batch, "soc_total");
  soc_d = makeWorkspace(num_so_cones, 1, batch, "num_so_cones");
  soc_eta = makeWorkspace(num_so_cones, 1, batch, "num_so_cones");
  soc_hess = makeWorkspace(soc_hess_total, 1, batch, "soc_hess_total");
  soc_w = makeWorkspace(soc_total, 1, batch, "soc_total");
  soc_lambda = makeWorkspace(soc_total, 1, batch, "soc_total");
}

void Cones::setupExpAndPowerCones(cudaStream_t stream) {
  const std::int64_t batch = setup_batch_size;
  if (num_exp_cones > 0) {
    exp_hess_dual = makeWorkspace(num_exp_cones, 6, batch, "exponential cone workspace");
    exp_hess = makeWorkspace(num_exp_cones, 6, batch, "exponential cone workspace");
    exp_grad = makeWorkspace(num_exp_cones, 3, batch, "exponential cone workspace");
    exp_z = makeWorkspace(num_exp_cones, 3, batch, "exponential cone workspace");
  }
  if (num_power_cones > 0) {
    pow_hess_dual = makeWorkspace(num_power_cones, 6, batch, "power cone workspace");
    pow_hess = makeWorkspace(num_power_cones, 6, batch, "power cone workspace");
    pow_grad = makeWorkspace(num_power_cones, 3, batch, "power cone workspace");
    pow_z = makeWorkspace(num_power_cones, 3, batch, "power cone workspace");
    uploadTable(d_power_alphas, power_alphas, stream);
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  }
}

void Cones::checkPsdDims() {
  num_psd_cones = static_cast<std::int64_t>(psd_cone_dims.size());
  for (std::size_t i = 0; i < psd_cone_dims.size(); ++i) {
    if (psd_cone_dims[i] < 1) {
      throw std::invalid_argument("Cones: psd_cone_dims[" + std::to_string(i) +
                                  "] = " + std::to_string(psd_cone_dims[i]) + " must be >= 1");
    }
  }
}

void Cones::checkGenPowerLists() {
  if (!gen_power_dim1s.empty()) {
    num_gen_power_cones = static_cast<std::int64_t>(gen_power_dim1s.size());
  }
  if (num_gen_power_cones < 1) return;
  if (static_cast<std::int64_t>(gen_power_dim1s.size()) != num_gen_power_cones ||
      static_cast<std::int64_t>(gen_power_dim2s.size()) != num_gen_power_cones) {
    throw std::invalid_argument(
        "Cones: gen_power_dim1s/gen_power_dim2s size must match num_gen_power_cones");
  }
  // The sum saturates instead of wrapping; it only has to differ from the
  // alpha count when the dimensions are absurd.
  std::int64_t dim1Sum = 0;
  for (std::int64_t i = 0; i < num_gen_power_cones; ++i) {
    if (gen_power_dim1s[i] < 1) {
      throw std::invalid_argument("Cones: gen_power_dim1s[" + std::to_string(i) + "] must be >= 1");
    }
    if (gen_power_dim2s[i] < 1) {
      throw std::invalid_argument("Cones: gen_power_dim2s[" + std::to_string(i) + "] must be >= 1");
    }
    dim1Sum = gen_power_dim1s[i] > std::numeric_limits<std::int64_t>::max() - dim1Sum
                  ? std::numeric_limits<std::int64_t>::max()
                  : dim1Sum + gen_power_dim1s[i];
  }
  if (static_cast<std::int64_t>(gen_power_alphas.size()) != dim1Sum) {
    throw std::invalid_argument(
        "Cones: gen_power_alphas size (" + std::to_string(gen_power_alphas.size()) +
        ") must equal sum of gen_power_dim1s (" + std::to_string(dim1Sum) + ")");
  }
}

void Cones::setupPsdCones(cudaStream_t stream) {
  if (num_psd_cones <= 0) return;
  psd_order = ascendingOrder(psd_cone_dims);
  psd_cone_dims_user = psd_cone_dims;
  psd_cone_dims = permuted(psd_cone_dims_user, psd_order);

  // Each total is bounded before the next, larger one is formed from it, so
  // none of the products can wrap.
  psd_dim_total = psd_svec_total = psd_dim_sq_total = psd_hess_total = 0;
  std::vector<std::int64_t> svec, svecUser, hess, dimSq;
  for (const std::int64_t k : psd_cone_dims) addToTotal(psd_dim_total, k, "psd_dim_total");
  for (const std::int64_t k : psd_cone_dims) {
    svec.push_back(k * (k + 1) / 2);
    addToTotal(psd_svec_total, svec.back(), "psd_svec_total");
    dimSq.push_back(k * k);
    addToTotal(psd_dim_sq_total, dimSq.back(), "psd_dim_sq_total");
  }
  for (const std::int64_t t : svec) {
    hess.push_back(t * (t + 1) / 2);
    addToTotal(psd_hess_total, hess.back(), "psd_hess_total");
  }
  for (const std::int64_t k : psd_cone_dims_user) svecUser.push_back(k * (k + 1) / 2);

  uploadTable(d_psd_dims, psd_cone_dims, stream);
  uploadTable(d_psd_svec_offsets, prefixSums(svec), stream);
  uploadTable(d_psd_slack_offsets, slackOffsets(svecUser, psd_order), stream);
  uploadTable(d_psd_hess_offsets, prefixSums(hess), stream);
  uploadTable(d_psd_dim_offsets, prefixSums(psd_cone_dims), stream);
  uploadTable(d_psd_dim_sq_offsets, prefixSums(dimSq), stream);

  const std::int64_t batch = setup_batch_size;
  psd_lambda = makeWorkspace(psd_dim_total, 1, batch, "psd_dim_total");
  psd_lambda_inv_sqrt = makeWorkspace(psd_dim_total, 1, batch, "psd_dim_total");
  psd_r = makeWorkspace(psd_dim_sq_total, 1, batch, "psd_dim_sq_total");
  psd_r_inv = makeWorkspace(psd_dim_sq_total, 1, batch, "psd_dim_sq_total");
  psd_hess = makeWorkspace(psd_hess_total, 1, batch, "psd_hess_total");
  psd_s_mat = makeWorkspace(psd_dim_sq_total, 1, batch, "psd_dim_sq_total");
  psd_z_mat = makeWorkspace(psd_dim_sq_total, 1, batch, "psd_dim_sq_total");
  psd_work_mat = makeWorkspace(psd_dim_sq_total, 1, batch, "psd_dim_sq_total");
  psd_svec_work = makeWorkspace(psd_svec_total, 1, batch, "psd_svec_total");
}

void Cones::setupDenseState(cudaStream_t stream) {
  std::int64_t order = 0;
  for (const std::int64_t k : psd_cone_dims) order = std::max(order, k);
  for (const SupportedXConeT& cone : dir_cones) {
    if (cone.kind == XConeKind::PSD) order = std::max(order, cone.psd_k);
  }
  if (order <= 0) return;
  // A k x k block per cone and problem must stay within the workspace limit.
  checkedLength(order, order, "largest PSD order squared");
  const int k = static_cast<int>(order);

  checkCusolver(cusolverDnCreate(&cusolver_handle), __LINE__);
  checkCusolver(cusolverDnSetStream(cusolver_handle, stream), __LINE__);
  checkCublas(cublasCreate_v2(&cublas_handle), __LINE__);
  checkCublas(cublasSetStream_v2(cublas_handle, stream), __LINE__);
  allocateTable(d_solver_info, 1);

  checkCusolver(cusolverDnDpotrf_bufferSize(cusolver_handle, CUBLAS_FILL_MODE_LOWER, k, nullptr, k,
                                            &potrf_lwork),
                __LINE__);
  checkCusolver(cusolverDnDgesvd_bufferSize(cusolver_handle, k, k, &gesvd_lwork), __LINE__);
  checkCusolver(
      cusolverDnDsyevd_bufferSize(cusolver_handle, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER,
                                  k, nullptr, k, nullptr, &syevd_lwork),
      __LINE__);
  allocateTable(d_potrf_work, potrf_lwork);
  allocateTable(d_gesvd_work, gesvd_lwork);
  allocateTable(d_syevd_work, syevd_lwork);
}

void Cones::setupGenPowerCones(cudaStream_t stream) {
  if (num_gen_power_cones <= 0) return;
  const std::int64_t count = num_gen_power_cones;
  std::vector<std::int64_t> sizesUser(count);
  for (std::int64_t i = 0; i < count; ++i) {
    sizesUser[i] = gen_power_dim1s[i] + gen_power_dim2s[i];
  }
  const std::vector<std::int64_t> alphaStartsUser = prefixSums(gen_power_dim1s);
  gen_power_order = ascendingOrder(sizesUser);
  gen_power_dim1s_user = gen_power_dim1s;
  gen_power_dim2s_user = gen_power_dim2s;
  gen_power_alphas_user = gen_power_alphas;
  gen_power_dim1s = permuted(gen_power_dim1s_user, gen_power_order);
  gen_power_dim2s = permuted(gen_power_dim2s_user, gen_power_order);
  gen_power_alphas.clear();
  for (const std::int64_t i : gen_power_order) {
    gen_power_alphas.insert(gen_power_alphas.end(),
                            gen_power_alphas_user.begin() + alphaStartsUser[i],
                            gen_power_alphas_user.begin() + alphaStartsUser[i + 1]);
  }
  genpow_dim1_total = alphaStartsUser.back();

  std::int64_t alphaStart = 0;
  for (std::int64_t j = 0; j < count; ++j) {
    const std::int64_t dim1 = gen_power_dim1s[j];
    double sum = 0.0;
    for (std::int64_t a = 0; a < dim1; ++a) {
      const double alpha = gen_power_alphas[alphaStart + a];
      if (!(alpha > 0.0)) {
        throw std::invalid_argument("Cones: gen_power_alphas values must be > 0");
      }
      sum += alpha;
    }
    if (!(std::fabs(sum - 1.0) <= static_cast<double>(dim1) * 1e-8)) {
      throw std::invalid_argument("Cones: gen_power_alphas for cone " + std::to_string(j) +
                                  " must sum to 1, got " + std::to_string(sum));
    }
    alphaStart += dim1;
  }

  std::vector<std::int64_t> dims, hess, packed, dimSq, largeSizes, largeIndex;
  genpow_total = genpow_hess_total = genpow_packed_total = genpow_dim_sq_total = 0;
  genpow_dim2_total = num_large_genpow = num_wide_genpow = 0;
  for (std::int64_t j = 0; j < count; ++j) {
    const std::int64_t d = gen_power_dim1s[j] + gen_power_dim2s[j];
    addToTotal(genpow_total, d, "genpow_total");
    dims.push_back(d);
    genpow_dim2_total += gen_power_dim2s[j];
  }
  for (const std::int64_t d : dims) {
    const bool large = d >= kLargeConeSize;
    hess.push_back(hessianStorage(d));
    packed.push_back(d * (d + 1) / 2);
    dimSq.push_back(d * d);
    largeSizes.push_back(large ? d : 0);
    largeIndex.push_back(large ? num_large_genpow++ : -1);
    if (d > 32) ++num_wide_genpow;
    genpow_hess_total += hess.back();
    genpow_packed_total += packed.back();
    addToTotal(genpow_dim_sq_total, dimSq.back(), "genpow_dim_sq_total");
  }
  genpow_rows = genpow_total;
  const std::vector<std::int64_t> slack = slackOffsets(sizesUser, gen_power_order);

  uploadTable(d_genpow_alphas, gen_power_alphas, stream);
  uploadTable(d_genpow_dim1s, gen_power_dim1s, stream);
  uploadTable(d_genpow_dim2s, gen_power_dim2s, stream);
  uploadTable(d_genpow_offsets, prefixSums(dims), stream);
  uploadTable(d_genpow_alpha_offsets, prefixSums(gen_power_dim1s), stream);
  uploadTable(d_genpow_hess_offsets, prefixSums(hess), stream);
  uploadTable(d_genpow_packed_offsets, prefixSums(packed), stream);
  uploadTable(d_genpow_dim_sq_offsets, prefixSums(dimSq), stream);
  uploadTable(d_genpow_slack_offsets, slack, stream);
  uploadTable(d_genpow_dims, dims, stream);
  uploadTable(d_genpow_large_offsets, prefixSums(largeSizes), stream);
  uploadTable(d_genpow_large_index, largeIndex, stream);

  buildGenPowerWorkspaces(stream);
}

void Cones::buildGenPowerWorkspaces(cudaStream_t stream) {
  const std::int64_t batch = setup_batch_size;
  const std::int64_t count = num_gen_power_cones;
  genpow_grad = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_z = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_hess = makeWorkspace(genpow_hess_total, 1, batch, "genpow_hess_total");
  genpow_p = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_q = makeWorkspace(genpow_dim1_total, 1, batch, "genpow_dim1_total");
  genpow_r = makeWorkspace(genpow_dim2_total, 1, batch, "genpow_dim2_total");
  genpow_d1 = makeWorkspace(genpow_dim1_total, 1, batch, "genpow_dim1_total");
  genpow_d2 = makeWorkspace(count, 1, batch, "num_gen_power_cones");
  genpow_mu = makeWorkspace(1, 1, batch, "genpow_mu");
  genpow_smooth_a = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_smooth_b = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_smooth_c = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_smooth_d = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_smooth_mat_a = makeWorkspace(genpow_dim_sq_total, 1, batch, "genpow_dim_sq_total");
  genpow_smooth_mat_b = makeWorkspace(genpow_dim_sq_total, 1, batch, "genpow_dim_sq_total");
  genpow_shift_a = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_shift_b = makeWorkspace(genpow_total, 1, batch, "genpow_total");
  genpow_pd_axes = makeWorkspace(genpow_total, 6, batch, "genpow_pd_axes");
  genpow_pd_coeffs = makeWorkspace(count, 6, batch, "genpow_pd_coeffs");
  genpow_pd_scales = makeWorkspace(count, 6, batch, "genpow_pd_scales");
  genpow_pd_scales.setConstant(1.0, stream);
  genpow_pd_values = makeWorkspace(count, 1, batch, "num_gen_power_cones");
  genpow_pd_work = makeWorkspace(genpow_total, 8, batch, "genpow_pd_work");
}

}  // namespace zerbal
