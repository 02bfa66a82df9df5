// WoodburyKKTData: construction, value loading, memory figure and release.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "kkt/check_cublas.h"
#include "kkt/woodbury/woodbury_checks.h"
#include "kkt/woodbury/woodbury_kkt_data.h"
#include "kkt/woodbury_structure.h"

namespace zerbal {

namespace {

// A device copy of a host list (blocking); null for an empty list.
DevicePtr<std::int64_t> uploadList(const std::vector<std::int64_t>& host) {
  DevicePtr<std::int64_t> device = woodbury_alloc<std::int64_t>(std::int64_t(host.size()));
  if (!host.empty()) {
    check_cuda(cudaMemcpy(device.get(), host.data(), host.size() * sizeof(std::int64_t),
                          cudaMemcpyHostToDevice),
               __FILE__, __LINE__);
  }
  return device;
}

template <class T>
void download(std::vector<T>& host, const T* device, std::size_t count, cudaStream_t stream) {
  host.resize(count);
  if (count == 0) return;
  check_cuda(
      cudaMemcpyAsync(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost, stream),
      __FILE__, __LINE__);
}

template <class T>
void upload(T* device, const std::vector<T>& host, cudaStream_t stream) {
  if (host.empty()) return;
  check_cuda(
      cudaMemcpyAsync(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, stream),
      __FILE__, __LINE__);
}

}  // namespace

WoodburyKKTData::WoodburyKKTData(std::int64_t n, std::int64_t m, std::int64_t batchSize,
                                 const std::int64_t* /*PRowOffsets*/,
                                 const std::int64_t* /*PColIndices*/,
                                 const std::int64_t* ARowOffsets, const std::int64_t* AColIndices,
                                 const Cones& cones, cudaStream_t stream)
    : n_(n),
      m_(m),
      num_zero_(cones.num_zero_cones),
      num_nonneg_(cones.num_nonneg_cones),
      batch_size_(batchSize) {
  if (n < 1 || batchSize < 1 || num_zero_ < 0 || num_nonneg_ < 0 || num_zero_ + num_nonneg_ != m) {
    throw std::invalid_argument("WoodburyKKTData: invalid dimensions");
  }
  check_woodbury_pattern("A", m, n, ARowOffsets, AColIndices);
  classifyRows(ARowOffsets, AColIndices);
  groupSingletonsByColumn();
  collectXconeEntries(cones);
  try {
    uploadTables();
    createHandles();
    allocateWorkspaces();
    buildPointerArrays();
    if (batch_size_ == 1) queryPotrfWorkspace(stream);
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  } catch (...) {
    destroyHandles();
    throw;
  }
}

WoodburyKKTData::~WoodburyKKTData() {
  destroyHandles();
}

void WoodburyKKTData::classifyRows(const std::int64_t* ARowOffsets,
                                   const std::int64_t* AColIndices) {
  WoodburyRowClasses rows = classify_woodbury_rows(m_, num_zero_, ARowOffsets, AColIndices);
  dense_rows_ = std::move(rows.dense);
  singleton_rows_ = std::move(rows.singleton);
  singleton_cols_ = std::move(rows.singletonCols);
  empty_rows_ = std::move(rows.empty);
  num_dense_ = std::int64_t(dense_rows_.size());
  k_total_ = num_zero_ + num_dense_;
  num_singleton_ = std::int64_t(singleton_rows_.size());
  num_empty_ = std::int64_t(empty_rows_.size());
}

// A stable counting sort: within a column the singletons keep their order.
void WoodburyKKTData::groupSingletonsByColumn() {
  singleton_col_ptr_.assign(static_cast<std::size_t>(n_ + 1), 0);
  for (std::int64_t column : singleton_cols_) ++singleton_col_ptr_[column + 1];
  for (std::int64_t j = 0; j < n_; ++j) singleton_col_ptr_[j + 1] += singleton_col_ptr_[j];
  std::vector<std::int64_t> next(singleton_col_ptr_.begin(), singleton_col_ptr_.end() - 1);
  singleton_by_col_.assign(static_cast<std::size_t>(num_singleton_), 0);
  for (std::int64_t t = 0; t < num_singleton_; ++t)
    singleton_by_col_[next[singleton_cols_[t]]++] = t;
}

void WoodburyKKTData::collectXconeEntries(const Cones& cones) {
  for (const SupportedXConeT& cone : cones.dir_cones) {
    for (std::int64_t index : cone.indices) {
      xcone_slots_.push_back(std::int64_t(xcone_vars_.size()));
      xcone_vars_.push_back(index);
    }
  }
  num_xcone_ = std::int64_t(xcone_vars_.size());
}

void WoodburyKKTData::uploadTables() {
  if (num_singleton_ > 0) {
    d_singleton_rows_ = uploadList(singleton_rows_);
    d_singleton_cols_ = uploadList(singleton_cols_);
    d_singleton_by_col_ = uploadList(singleton_by_col_);
  }
  d_singleton_col_ptr_ = uploadList(singleton_col_ptr_);
  if (num_empty_ > 0) d_empty_rows_ = uploadList(empty_rows_);
  if (num_xcone_ > 0) {
    d_xcone_vars_ = uploadList(xcone_vars_);
    d_xcone_slots_ = uploadList(xcone_slots_);
    d_xcone_H_ = woodbury_alloc<double>(batch_size_ * num_xcone_);
    // Indices outside [0, n) belong to no variable.
    std::vector<std::int64_t> varToXcone(static_cast<std::size_t>(n_), -1);
    for (std::int64_t i = 0; i < num_xcone_; ++i) {
      if (xcone_vars_[i] >= 0 && xcone_vars_[i] < n_) varToXcone[xcone_vars_[i]] = i;
    }
    d_var_to_xcone_ = uploadList(varToXcone);
  }
  if (num_dense_ > 0) d_dense_rows_ = uploadList(dense_rows_);
}

void WoodburyKKTData::createHandles() {
  check_cublas(cublasCreate_v2(&cublas_), __LINE__, __FILE__);
  check_cusolver(cusolverDnCreate(&cusolver_), __FILE__, __LINE__);
  owns_handles_ = true;
}

void WoodburyKKTData::destroyHandles() noexcept {
  if (cublas_ != nullptr) cublasDestroy_v2(cublas_);
  if (cusolver_ != nullptr) cusolverDnDestroy(cusolver_);
  cublas_ = nullptr;
  cusolver_ = nullptr;
  owns_handles_ = false;
}

void WoodburyKKTData::allocateWorkspaces() {
  const std::int64_t B = batch_size_, n = n_, k = k_total_, l = num_nonneg_;
  d_H_ = woodbury_alloc<double>(B * l);
  d_D_tilde_inv_ = woodbury_alloc<double>(B * n);
  d_H_tilde_inv_ = woodbury_alloc<double>(B * l);
  d_eps_ = woodbury_alloc<double>(B);
  d_C_diag_ = woodbury_alloc<double>(B * k);
  if (num_singleton_ > 0) d_singleton_coef_ = woodbury_alloc<double>(B * num_singleton_);
  d_C_ = woodbury_alloc<double>(B * k * k);
  d_F_ = woodbury_alloc<double>(B * n * k);
  for (DevicePtr<double>* x : {&d_rhs_x_, &d_rhs_x_adj_, &d_dinv_rhs_, &d_At_lam_, &d_dx_}) {
    *x = woodbury_alloc<double>(2 * B * n);
  }
  for (DevicePtr<double>* y : {&d_rhs_k_, &d_work_k_, &d_cap_rhs_, &d_dlam_k_}) {
    *y = woodbury_alloc<double>(2 * B * k);
  }
  d_rhs_nonneg_ = woodbury_alloc<double>(2 * B * l);
  d_dlam_nonneg_ = woodbury_alloc<double>(2 * B * l);
  d_potrf_info_ = woodbury_alloc<int>(B);
  d_P_diag_ = woodbury_alloc<double>(B * n);
  d_Ak_ = woodbury_alloc<double>(B * n * k);
  d_refine_work_ = woodbury_alloc<double>(2 * B * (n + m_));
}

void WoodburyKKTData::buildPointerArrays() {
  const std::int64_t B = batch_size_, k = k_total_;
  std::vector<double*> C(B), first(B), second(B);
  for (std::int64_t b = 0; b < B; ++b) {
    C[b] = d_C_.get() + b * k * k;
    first[b] = d_cap_rhs_.get() + b * k;
    second[b] = d_cap_rhs_.get() + B * k + b * k;
  }
  const auto uploadPointers = [B](DevicePtr<double*>& device, const std::vector<double*>& host) {
    device = woodbury_alloc<double*>(B);
    check_cuda(cudaMemcpy(device.get(), host.data(), host.size() * sizeof(double*),
                          cudaMemcpyHostToDevice),
               __FILE__, __LINE__);
  };
  uploadPointers(d_C_ptrs_, C);
  uploadPointers(d_cap_rhs_ptrs_, first);
  uploadPointers(d_cap_rhs2_ptrs_, second);
}

void WoodburyKKTData::queryPotrfWorkspace(cudaStream_t stream) {
  const int k = static_cast<int>(k_total_);
  check_cusolver(cusolverDnSetStream(cusolver_, stream), __FILE__, __LINE__);
  check_cusolver(cusolverDnDpotrf_bufferSize(cusolver_, CUBLAS_FILL_MODE_LOWER, k, d_C_.get(), k,
                                             &potrf_lwork_),
                 __FILE__, __LINE__);
  d_potrf_work_ = woodbury_alloc<double>(potrf_lwork_);
}

// ---- populate -------------------------------------------------------------------

void WoodburyKKTData::populate(const CSR& P, const CSR& A, cudaStream_t stream) {
  loadPDiagonal(P, stream);
  loadA(A, stream);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  populated_ = true;
}

void WoodburyKKTData::loadPDiagonal(const CSR& P, cudaStream_t stream) {
  const std::int64_t B = batch_size_, n = n_;
  if (P.nnz == n) {
    check_cuda(cudaMemcpyAsync(d_P_diag_.get(), P.values.get(), B * n * sizeof(double),
                               cudaMemcpyDeviceToDevice, stream),
               __FILE__, __LINE__);
    return;
  }
  std::vector<std::int64_t> offsets;
  std::vector<double> values;
  download(offsets, P.row_offsets.get(), static_cast<std::size_t>(n + 1), stream);
  download(values, P.values.get(), static_cast<std::size_t>(P.nnz * B), stream);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  std::vector<double> diag(static_cast<std::size_t>(B * n), 0.0);
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t j = 0; j < n; ++j) {
      if (offsets[j + 1] > offsets[j]) diag[b * n + j] = values[b * P.nnz + offsets[j]];
    }
  }
  upload(d_P_diag_.get(), diag, stream);
}

void WoodburyKKTData::loadA(const CSR& A, cudaStream_t stream) {
  const std::int64_t B = batch_size_, n = n_, k = k_total_, nnz = A.nnz;
  std::vector<std::int64_t> offsets, columns;
  std::vector<double> values;
  download(offsets, A.row_offsets.get(), static_cast<std::size_t>(m_ + 1), stream);
  download(columns, A.col_indices.get(), static_cast<std::size_t>(nnz), stream);
  download(values, A.values.get(), static_cast<std::size_t>(nnz * B), stream);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);

  A_shared_ = true;
  for (std::int64_t b = 1; b < B && A_shared_; ++b) {
    A_shared_ = std::memcmp(values.data(), values.data() + b * nnz, nnz * sizeof(double)) == 0;
  }
  Ak_stride_ = A_shared_ ? 0 : n * k;

  // The store keeps room for B copies whatever this call needs, so that a
  // later call with differing values fits.
  const std::int64_t copies = A_shared_ ? 1 : B;
  std::vector<double> Ak(static_cast<std::size_t>(copies * n * k), 0.0);
  const auto writeRow = [&](std::int64_t akRow, std::int64_t aRow) {
    for (std::int64_t c = 0; c < copies; ++c) {
      for (std::int64_t e = offsets[aRow]; e < offsets[aRow + 1]; ++e) {
        Ak[c * n * k + akRow + k * columns[e]] = values[c * nnz + e];
      }
    }
  };
  for (std::int64_t i = 0; i < num_zero_; ++i) writeRow(i, i);
  for (std::int64_t t = 0; t < num_dense_; ++t) writeRow(num_zero_ + t, num_zero_ + dense_rows_[t]);

  std::vector<double> coef(static_cast<std::size_t>(B * num_singleton_));
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t t = 0; t < num_singleton_; ++t) {
      coef[b * num_singleton_ + t] = values[b * nnz + offsets[num_zero_ + singleton_rows_[t]]];
    }
  }
  upload(d_Ak_.get(), Ak, stream);
  upload(d_singleton_coef_.get(), coef, stream);
}

// ---- memory figure ------------------------------------------------------------------

std::size_t WoodburyKKTData::memoryUsage() const {
  const std::int64_t B = batch_size_, n = n_, m = m_, l = num_nonneg_, k = k_total_;
  const std::int64_t s = num_singleton_;
  const std::int64_t c = A_shared_ ? 1 : B;
  const std::int64_t workspaces = 16 * B * (7 * n + m + 3 * l + 4 * k);
  return static_cast<std::size_t>(workspaces + 8 * (1 + n + 3 * s + num_empty_ + num_dense_ +
                                                    s * B + k * (B * (n + k) + n * c)));
}

}  // namespace zerbal
