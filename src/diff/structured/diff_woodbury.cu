#include <cstdint>
#include <memory>
#include <vector>

#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "diff/structured/batched_ldlt.h"
#include "diff/structured/diff_woodbury.h"
#include "diff/structured/diff_woodbury_kernels.h"
#include "kkt/check_cublas.h"
#include "kkt/woodbury/woodbury_factor_kernels.h"

namespace zerbal {

namespace {

// The first entry of every row, which is its diagonal entry in a diagonal P
// and the single entry of a singleton row; -1 for an empty row.
std::vector<std::int64_t> firstEntries(const std::vector<std::int64_t>& offsets) {
  std::vector<std::int64_t> first(offsets.size() - 1, -1);
  for (std::size_t r = 0; r + 1 < offsets.size(); ++r) {
    if (offsets[r + 1] > offsets[r]) first[r] = offsets[r];
  }
  return first;
}

}  // namespace

DiffWoodbury::DiffWoodbury(std::int64_t n, std::int64_t m, std::int64_t batch, const Cones& cones,
                           cudaStream_t stream)
    : n_(n),
      m_(m),
      batch_(batch),
      num_zero_(cones.num_zero_cones),
      num_nonneg_(cones.num_nonneg_cones),
      jdim_(n + 2 * m + 1),
      refinement_(std::make_unique<AdjointRefinement>(n + 2 * m + 1, batch)) {
  const std::int64_t B = batch;
  for (DevicePtr<double>* p :
       {&W_, &s_comp_, &s_cross_, &delta_, &tau_y_, &part_y_, &part_s_, &gv_y_, &gv_s_}) {
    *p = allocateDeviceArray(B * m);
  }
  for (DevicePtr<double>* p :
       {&tau_x_, &D_x_inv_, &col_tau_, &col_tau_form_, &col_r_, &x_sol_, &part_x_, &gv_x_}) {
    *p = allocateDeviceArray(B * n);
  }
  for (DevicePtr<double>* p : {&tau_tau_, &part_tau_, &gv_tau_, &gap_den_, &relres_}) {
    *p = allocateDeviceArray(B);
  }
  P_diag_ = allocateDeviceArray(B * n);
  rejected_ = allocateDeviceArray<std::int32_t>(1);
  for (DevicePtr<double>* p : {&g_vec_, &residual0_}) *p = allocateDeviceArray(B * jdim_);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
}

void DiffWoodbury::allocateDense() {
  const std::int64_t B = batch_;
  A_scaled_ = allocateDeviceArray(B * k_ * n_);
  for (DevicePtr<double>* p : {&F_ext_, &G_, &G_xinv_, &F_xinv_})
    *p = allocateDeviceArray(B * k1_ * n_);
  for (DevicePtr<double>* p : {&inner_, &cap_, &cap_work_}) {
    *p = allocateDeviceArray(B * k1_ * k1_);
  }
  for (DevicePtr<double>* p : {&cap_rhs_, &inner_t_, &cap_sol_}) *p = allocateDeviceArray(B * k1_);
}

void DiffWoodbury::buildValueSlots(const WoodburyKKTData& wb, const CSR& P, const CSR& A) {
  const HostPattern Phost = P.downloadStructure(), Ahost = A.downloadStructure();
  const std::vector<std::int64_t>& Arows = Ahost.offsets;
  const std::vector<std::int64_t>& Acols = Ahost.columns;
  const std::vector<std::int64_t> first = firstEntries(Arows);
  std::vector<std::int64_t> Ak(static_cast<std::size_t>(k_ * n_), -1), single;
  const auto denseRow = [&](std::int64_t c) {
    return c < num_zero_ ? c : num_zero_ + wb.dense_rows_[c - num_zero_];
  };
  for (std::int64_t c = 0; c < k_; ++c) {
    const std::int64_t row = denseRow(c);
    for (std::int64_t e = Arows[row]; e < Arows[row + 1]; ++e) Ak[c + k_ * Acols[e]] = e;
  }
  for (std::int64_t e = 0; e < wb.num_singleton_; ++e) {
    single.push_back(first[num_zero_ + wb.singleton_rows_[e]]);
  }
  P_diag_slot_ = uploadDeviceArray(firstEntries(Phost.offsets));
  A_k_slot_ = uploadDeviceArray(Ak);
  singleton_slot_ = uploadDeviceArray(single);
  A_k_ = allocateDeviceArray(batch_ * k_ * n_);
  singleton_values_ = allocateDeviceArray(batch_ * wb.num_singleton_);
}

void DiffWoodbury::bind(const WoodburyKKTData& wb, const CSR& P, const CSR& A,
                        const StructuredAdjointInputs& in, cudaStream_t stream) {
  const std::int64_t k = wb.k_total_;
  if (k_ != k) {
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
    k_ = k;
    k1_ = k + 1;
    allocateDense();
    buildValueSlots(wb, P, A);
    // Row classes: the zero rows and the dense nonnegative rows are the
    // capacitance unknowns 0 .. k-1; single-entry rows are eliminated.
    std::vector<std::int32_t> dense(static_cast<std::size_t>(m_), -1), single(dense);
    for (std::int64_t j = 0; j < num_zero_; ++j) dense[j] = static_cast<std::int32_t>(j);
    for (std::size_t c = 0; c < wb.dense_rows_.size(); ++c) {
      dense[num_zero_ + wb.dense_rows_[c]] = static_cast<std::int32_t>(num_zero_ + c);
    }
    for (std::int64_t e = 0; e < wb.num_singleton_; ++e) {
      single[num_zero_ + wb.singleton_rows_[e]] = static_cast<std::int32_t>(e);
    }
    row_dense_ = uploadDeviceArray(dense);
    row_singleton_ = uploadDeviceArray(single);
    check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
  }
  cublas_ = wb.cublas_;
  view_ = WoodburyDiffView{n_,
                           m_,
                           num_zero_,
                           num_nonneg_,
                           k_,
                           k1_,
                           wb.num_singleton_,
                           jdim_,
                           batch_,
                           kRegularisation,
                           P_diag_.get(),
                           A_k_.get(),
                           singleton_values_.get(),
                           wb.d_singleton_rows_.get(),
                           wb.d_singleton_cols_.get(),
                           wb.d_singleton_col_ptr_.get(),
                           wb.d_singleton_by_col_.get(),
                           wb.d_dense_rows_.get(),
                           row_dense_.get(),
                           row_singleton_.get(),
                           in,
                           nullptr,
                           W_.get(),
                           s_comp_.get(),
                           s_cross_.get(),
                           delta_.get(),
                           tau_x_.get(),
                           tau_y_.get(),
                           tau_tau_.get(),
                           D_x_inv_.get(),
                           col_tau_.get(),
                           col_tau_form_.get(),
                           A_scaled_.get(),
                           F_ext_.get(),
                           G_.get(),
                           G_xinv_.get(),
                           F_xinv_.get(),
                           cap_.get(),
                           cap_rhs_.get(),
                           col_r_.get(),
                           x_sol_.get(),
                           inner_t_.get(),
                           cap_sol_.get()};
  diff_wb_gather_values(view_,
                        {P.values.get(), P.nnz, A.values.get(), A.nnz, P_diag_slot_.get(),
                         A_k_slot_.get(), singleton_slot_.get()},
                        P_diag_.get(), A_k_.get(), singleton_values_.get(), stream);
}

void DiffWoodbury::prepare(cudaStream_t stream) {
  check_cublas(cublasSetStream_v2(cublas_, stream), __LINE__);
  const int n = int(n_), k = int(k_), k1 = int(k1_), B = int(batch_);
  const long long sq = k1_ * k1_, rect = k1_ * n_, dense = k_ * n_;
  const double one = 1.0, zero = 0.0, minus = -1.0;
  diff_wb_s_elim_diagonals(view_, stream);
  diff_wb_tau_elim_diag(view_, stream);
  diff_wb_build_F_ext_backward(view_, stream);
  // B: A_k diag(1 / Sa) A_k' (the dense rows after the singleton rows'
  // elimination) with the row diagonals, bordered by the tau column; the
  // capacitance matrix C starts as B.
  check_cuda(cudaMemsetAsync(cap_.get(), 0, batch_ * sq * sizeof(double), stream), __FILE__,
             __LINE__);
  if (k > 0) {
    check_cublas(
        cublasDgemmStridedBatched(cublas_, CUBLAS_OP_N, CUBLAS_OP_T, k, k, n, &one, view_.A_k, k,
                                  dense, A_scaled_.get(), k, dense, &zero, cap_.get(), k1, sq, B),
        __LINE__);
  }
  diff_wb_build_B_corrections(view_, stream);
  // Inner capacitance I + G D_x^-1 G'.
  woodbury_scale_F(G_xinv_.get(), G_.get(), D_x_inv_.get(), batch_, n_, k1_, false, stream);
  check_cublas(
      cublasDgemmStridedBatched(cublas_, CUBLAS_OP_N, CUBLAS_OP_T, k1, k1, n, &one, G_xinv_.get(),
                                k1, rect, G_.get(), k1, rect, &zero, inner_.get(), k1, sq, B),
      __LINE__);
  diff_wb_add_identity(view_, inner_.get(), stream);
  diff_wb_ldlt_factor(inner_.get(), batch_, k1_, stream);
  // F_ext X^-1 = F_ext D^-1 - (F_ext D^-1 G') inner^-1 (G D^-1).
  woodbury_scale_F(F_xinv_.get(), F_ext_.get(), D_x_inv_.get(), batch_, n_, k1_, false, stream);
  check_cublas(
      cublasDgemmStridedBatched(cublas_, CUBLAS_OP_N, CUBLAS_OP_T, k1, k1, n, &one, G_.get(), k1,
                                rect, F_xinv_.get(), k1, rect, &zero, cap_work_.get(), k1, sq, B),
      __LINE__);
  diff_wb_ldlt_solve_mrhs(inner_.get(), cap_work_.get(), batch_, k1_, k1_, stream);
  check_cublas(cublasDgemmStridedBatched(cublas_, CUBLAS_OP_T, CUBLAS_OP_N, k1, n, k1, &minus,
                                         cap_work_.get(), k1, sq, G_xinv_.get(), k1, rect, &one,
                                         F_xinv_.get(), k1, rect, B),
               __LINE__);
  // C = B - F_ext X^-1 F_ext'.
  check_cublas(
      cublasDgemmStridedBatched(cublas_, CUBLAS_OP_N, CUBLAS_OP_T, k1, k1, n, &minus, F_ext_.get(),
                                k1, rect, F_xinv_.get(), k1, rect, &one, cap_.get(), k1, sq, B),
      __LINE__);
  diff_wb_ldlt_factor(cap_.get(), batch_, k1_, stream);
}

void DiffWoodbury::applyInverse(const double* rhs, const WoodburySplit& out, bool tauRow,
                                cudaStream_t stream) {
  diff_wb_reduce_rhs(view_, rhs, stream);
  diff_wb_ldlt_solve(inner_.get(), inner_t_.get(), batch_, k1_, stream);
  diff_wb_solve_x(view_, stream);
  diff_wb_ldlt_solve(cap_.get(), cap_sol_.get(), batch_, k1_, stream);
  diff_wb_back_substitute(view_, rhs, out, tauRow ? gvSplit() : WoodburySplit{}, gap_den_.get(),
                          stream);
}

WoodburySplit DiffWoodbury::partSplit() const {
  return {part_x_.get(), part_y_.get(), part_s_.get(), part_tau_.get()};
}

WoodburySplit DiffWoodbury::gvSplit() const {
  return {gv_x_.get(), gv_y_.get(), gv_s_.get(), gv_tau_.get()};
}

void DiffWoodbury::applyM0Inverse(const double* rhs, cudaStream_t stream) {
  applyInverse(rhs, partSplit(), false, stream);
}

const double* DiffWoodbury::part(int block) const {
  const WoodburySplit split = partSplit();
  const double* parts[] = {split.x, split.y, split.s, split.tau};
  return parts[block];
}

}  // namespace zerbal
