// WoodburyKKTData: the Woodbury solves of one or two right-hand sides, the
// regularised KKT product and the one refinement step. Column c of a
// two-column workspace of per-problem length L starts at c * B * L.
#include "core/cuda_check.h"
#include "kkt/check_cublas.h"
#include "kkt/woodbury/woodbury_checks.h"
#include "kkt/woodbury/woodbury_kkt_data.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"

namespace zerbal {

bool WoodburyKKTData::fusedPathFits(int nrhs) const {
  if (batch_size_ != 1 || n_ > 256) return false;
  const std::size_t bytes = woodbury_fused_solve_bytes(n_, k_total_, num_nonneg_, nrhs);
  return bytes <= 48 * 1024 || bytes <= woodbury_optin_shared_bytes();
}

void WoodburyKKTData::solveOnce(const double* rhs, double* sol, cudaStream_t stream) {
  bindHandles(stream);
  if (fusedPathFits(1)) {
    fusedSolve(rhs, sol, 1, stream);
  } else {
    generalSolve(rhs, sol, 1, stream);
  }
}

void WoodburyKKTData::solve2Once(const double* rhs, double* sol, cudaStream_t stream) {
  bindHandles(stream);
  if (fusedPathFits(2)) {
    fusedSolve(rhs, sol, 2, stream);
  } else {
    generalSolve(rhs, sol, 2, stream);
  }
}

void WoodburyKKTData::solve(const double* rhs, double* sol, cudaStream_t stream) {
  refine(rhs, sol, 1, stream);
}

void WoodburyKKTData::solve2(const double* rhs, double* sol, cudaStream_t stream) {
  refine(rhs, sol, 2, stream);
}

void WoodburyKKTData::kktMatVec2(const double* in, double* out, cudaStream_t stream) {
  matVec(in, out, 2, stream);
}

void WoodburyKKTData::refine(const double* rhs, double* sol, int nrhs, cudaStream_t stream) {
  const std::int64_t count = nrhs * batch_size_ * (n_ + m_);
  double* work = d_refine_work_.get();
  const auto unrefined = [&](const double* r, double* y) {
    if (nrhs == 1) {
      solveOnce(r, y, stream);
    } else {
      solve2Once(r, y, stream);
    }
  };
  unrefined(rhs, sol);
  matVec(sol, work, nrhs, stream);
  woodbury_refine_residual(work, rhs, work, count, stream);
  unrefined(work, work);
  woodbury_axpy(sol, work, count, stream);
}

void WoodburyKKTData::fusedSolve(const double* rhs, double* sol, int nrhs, cudaStream_t stream) {
  woodbury_fused_solve(sol, rhs, d_Ak_.get(), d_D_tilde_inv_.get(), d_H_tilde_inv_.get(),
                       d_C_diag_.get(), d_C_.get(), d_singleton_coef_.get(),
                       d_singleton_rows_.get(), d_singleton_cols_.get(), d_singleton_col_ptr_.get(),
                       d_singleton_by_col_.get(), d_dense_rows_.get(), d_empty_rows_.get(), n_, m_,
                       num_zero_, num_dense_, k_total_, num_nonneg_, num_singleton_, num_empty_,
                       nrhs, stream);
}

// The x, A_k-row and nonnegative parts of nrhs packed vectors; the dense
// rows' entries are also gathered into positions z..k-1 of the A_k part.
void WoodburyKKTData::unpackInto(const double* in, double* x, double* yk, double* nonneg, int nrhs,
                                 cudaStream_t stream) {
  const std::int64_t rows = nrhs * batch_size_;
  woodbury_unpack_rhs_kt(in, x, yk, nonneg, rows, n_, num_zero_, k_total_, num_nonneg_, stream);
  if (num_dense_ > 0) {
    woodbury_gather_dense_rhs(yk, nonneg, d_dense_rows_.get(), rows, num_zero_, k_total_,
                              num_nonneg_, stream);
  }
}

void WoodburyKKTData::packFrom(double* out, const double* x, const double* yk, double* nonneg,
                               int nrhs, cudaStream_t stream) {
  const std::int64_t rows = nrhs * batch_size_;
  if (num_dense_ > 0) {
    woodbury_scatter_dlam_dense(nonneg, yk, rows, num_zero_, k_total_, num_nonneg_,
                                d_dense_rows_.get(), num_dense_, stream);
  }
  woodbury_pack_sol_kt(out, x, yk, nonneg, rows, n_, num_zero_, k_total_, num_nonneg_, stream);
}

void WoodburyKKTData::generalSolve(const double* rhs, double* sol, int nrhs, cudaStream_t stream) {
  const std::int64_t B = batch_size_, n = n_, k = k_total_, l = num_nonneg_;
  const std::int64_t s = num_singleton_;
  unpackInto(rhs, d_rhs_x_.get(), d_rhs_k_.get(), d_rhs_nonneg_.get(), nrhs, stream);
  for (int c = 0; c < nrhs; ++c) {
    double* adj = d_rhs_x_adj_.get() + c * B * n;
    if (s == 0) {
      check_cuda(cudaMemcpyAsync(adj, d_rhs_x_.get() + c * B * n, B * n * sizeof(double),
                                 cudaMemcpyDeviceToDevice, stream),
                 __FILE__, __LINE__);
    } else {
      woodbury_rhs_adj_sparse(adj, d_rhs_x_.get() + c * B * n, d_H_tilde_inv_.get(),
                              d_rhs_nonneg_.get() + c * B * l, d_singleton_coef_.get(),
                              d_singleton_rows_.get(), d_singleton_col_ptr_.get(),
                              d_singleton_by_col_.get(), B, n, l, s, stream);
    }
    woodbury_elementwise_mul(d_work_k_.get() + c * B * k, d_C_diag_.get(),
                             d_rhs_k_.get() + c * B * k, B * k, stream);
  }
  // g = r~_x + A_k' E_k^-1 r_k, then u = D~^-1 g and A_k u.
  productAk(true, d_work_k_.get(), d_rhs_x_adj_.get(), 1.0, nrhs);
  for (int c = 0; c < nrhs; ++c) {
    woodbury_elementwise_mul(d_dinv_rhs_.get() + c * B * n, d_D_tilde_inv_.get(),
                             d_rhs_x_adj_.get() + c * B * n, B * n, stream);
  }
  productAk(false, d_dinv_rhs_.get(), d_work_k_.get(), 0.0, nrhs);
  check_cuda(cudaMemcpyAsync(d_cap_rhs_.get(), d_work_k_.get(), nrhs * B * k * sizeof(double),
                             cudaMemcpyDeviceToDevice, stream),
             __FILE__, __LINE__);
  capacitanceSolve(nrhs);
  productAk(true, d_cap_rhs_.get(), d_At_lam_.get(), 0.0, nrhs);
  for (int c = 0; c < nrhs; ++c) {
    woodbury_dx_recovery(d_dx_.get() + c * B * n, d_D_tilde_inv_.get(),
                         d_rhs_x_adj_.get() + c * B * n, d_At_lam_.get() + c * B * n, B * n,
                         stream);
    woodbury_dy_recovery(d_dlam_k_.get() + c * B * k, d_cap_rhs_.get() + c * B * k, d_C_diag_.get(),
                         d_rhs_k_.get() + c * B * k, B, k, stream);
    recoverNonnegRows(c, stream);
  }
  packFrom(sol, d_dx_.get(), d_dlam_k_.get(), d_dlam_nonneg_.get(), nrhs, stream);
}

// Singleton and empty rows of column c; the dense rows come with the pack.
void WoodburyKKTData::recoverNonnegRows(int c, cudaStream_t stream) {
  const std::int64_t B = batch_size_, n = n_, l = num_nonneg_;
  double* out = d_dlam_nonneg_.get() + c * B * l;
  const double* rhs = d_rhs_nonneg_.get() + c * B * l;
  if (num_singleton_ > 0) {
    woodbury_dlam_sparse(out, d_H_tilde_inv_.get(), d_dx_.get() + c * B * n, rhs,
                         d_singleton_coef_.get(), d_singleton_cols_.get(), d_singleton_rows_.get(),
                         B, n, l, num_singleton_, stream);
  }
  woodbury_dlam_empty(out, d_H_tilde_inv_.get(), rhs, d_empty_rows_.get(), B, l, num_empty_,
                      stream);
}

void WoodburyKKTData::capacitanceSolve(int nrhs) {
  const int k = static_cast<int>(k_total_);
  if (batch_size_ == 1) {
    check_cusolver(cusolverDnDpotrs(cusolver_, CUBLAS_FILL_MODE_LOWER, k, nrhs, d_C_.get(), k,
                                    d_cap_rhs_.get(), k, d_potrf_info_.get()),
                   __FILE__, __LINE__);
    return;
  }
  double** columns[2] = {d_cap_rhs_ptrs_.get(), d_cap_rhs2_ptrs_.get()};
  for (int c = 0; c < nrhs; ++c) {
    check_cusolver(cusolverDnDpotrsBatched(cusolver_, CUBLAS_FILL_MODE_LOWER, k, 1, d_C_ptrs_.get(),
                                           k, columns[c], k, d_potrf_info_.get(), int(batch_size_)),
                   __FILE__, __LINE__);
  }
}

// out = op(A_k) in + beta out for nrhs columns, op(A_k) = A_k' (n per
// problem out of k) when transposed, else A_k (k out of n). With one problem
// the columns follow each other, so one product takes them all.
void WoodburyKKTData::productAk(bool transposed, const double* in, double* out, double beta,
                                int nrhs) {
  const std::int64_t B = batch_size_, k = k_total_;
  const std::int64_t rows = transposed ? n_ : k, inner = transposed ? k : n_;
  const cublasOperation_t op = transposed ? CUBLAS_OP_T : CUBLAS_OP_N;
  const double one = 1.0;
  if (B == 1) {
    check_cublas(cublasDgemm_v2(cublas_, op, CUBLAS_OP_N, int(rows), nrhs, int(inner), &one,
                                d_Ak_.get(), int(k), in, int(inner), &beta, out, int(rows)),
                 __LINE__, __FILE__);
    return;
  }
  for (int c = 0; c < nrhs; ++c) {
    check_cublas(
        cublasDgemmStridedBatched(cublas_, op, CUBLAS_OP_N, int(rows), 1, int(inner), &one,
                                  d_Ak_.get(), int(k), Ak_stride_, in + c * B * inner, int(inner),
                                  inner, &beta, out + c * B * rows, int(rows), rows, int(B)),
        __LINE__, __FILE__);
  }
}

// out = K in: the x rows D v_x + A' v_y, the A_k rows A_k v_x - E_k v_k, the
// singleton and empty rows directly.
void WoodburyKKTData::matVec(const double* in, double* out, int nrhs, cudaStream_t stream) {
  const std::int64_t B = batch_size_, n = n_, k = k_total_, l = num_nonneg_;
  const std::int64_t s = num_singleton_;
  check_cublas(cublasSetStream_v2(cublas_, stream), __LINE__, __FILE__);
  unpackInto(in, d_dx_.get(), d_dlam_k_.get(), d_dlam_nonneg_.get(), nrhs, stream);
  const bool xcones = num_xcone_ > 0;
  for (int c = 0; c < nrhs; ++c) {
    woodbury_kkt_matvec_x(d_rhs_x_adj_.get() + c * B * n, d_dx_.get() + c * B * n, d_P_diag_.get(),
                          d_eps_.get(), xcones ? d_xcone_H_.get() : nullptr,
                          xcones ? d_var_to_xcone_.get() : nullptr, num_xcone_, B, n, stream);
  }
  productAk(true, d_dlam_k_.get(), d_rhs_x_adj_.get(), 1.0, nrhs);
  for (int c = 0; c < nrhs && s > 0; ++c) {
    woodbury_kkt_As_T_dlam(d_rhs_x_adj_.get() + c * B * n, d_dlam_nonneg_.get() + c * B * l,
                           d_singleton_coef_.get(), d_singleton_rows_.get(),
                           d_singleton_col_ptr_.get(), d_singleton_by_col_.get(), B, n, l, s,
                           stream);
  }
  productAk(false, d_dx_.get(), d_work_k_.get(), 0.0, nrhs);
  woodbury_kkt_matvec_nu_sub(d_work_k_.get(), d_dlam_k_.get(), d_eps_.get(), d_H_.get(),
                             d_dense_rows_.get(), B, nrhs * B, num_zero_, num_dense_, k, l, stream);
  for (int c = 0; c < nrhs; ++c) {
    double* rows = d_rhs_nonneg_.get() + c * B * l;
    const double* v = d_dlam_nonneg_.get() + c * B * l;
    if (s > 0) {
      woodbury_kkt_matvec_sparse_z(rows, d_dx_.get() + c * B * n, v, d_H_.get(), d_eps_.get(),
                                   d_singleton_coef_.get(), d_singleton_cols_.get(),
                                   d_singleton_rows_.get(), B, n, l, s, stream);
    }
    woodbury_kkt_matvec_empty_z(rows, v, d_H_.get(), d_eps_.get(), d_empty_rows_.get(), B, l,
                                num_empty_, stream);
  }
  packFrom(out, d_rhs_x_adj_.get(), d_work_k_.get(), d_rhs_nonneg_.get(), nrhs, stream);
}

}  // namespace zerbal
