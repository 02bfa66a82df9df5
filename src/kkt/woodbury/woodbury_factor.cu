// WoodburyKKTData: the scaling blocks, the regularised factorisation of the
// capacitance matrices and the update operations of the interface.
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "core/vector_kernels.h"
#include "kkt/check_cublas.h"
#include "kkt/woodbury/woodbury_checks.h"
#include "kkt/woodbury/woodbury_factor_kernels.h"
#include "kkt/woodbury/woodbury_kkt_data.h"
#include "kkt/woodbury/woodbury_solve_kernels.h"

namespace zerbal {

void WoodburyKKTData::updateHBlocks(Cones& cones, const double* /*mu*/, cudaStream_t stream) {
  const std::int64_t B = batch_size_;
  if (num_nonneg_ > 0) {
    woodbury_compute_H_nonneg(d_H_.get(), cones.nonneg_w.data(), B * num_nonneg_, stream);
  }
  if (num_xcone_ > 0) {
    woodbury_gather_xcone_nonneg_hs(d_xcone_H_.get(), cones.xcone_hess.data(), d_xcone_slots_.get(),
                                    cones.xcone_hess_total, num_xcone_, B * num_xcone_, stream);
  }
}

void WoodburyKKTData::bindHandles(cudaStream_t stream) {
  check_cublas(cublasSetStream_v2(cublas_, stream), __LINE__, __FILE__);
  check_cusolver(cusolverDnSetStream(cusolver_, stream), __FILE__, __LINE__);
}

bool WoodburyKKTData::factor(bool staticReg, cudaStream_t stream, double regConstant,
                             double regProportional) {
  const std::int64_t B = batch_size_, n = n_, l = num_nonneg_;
  bindHandles(stream);
  computeEps(staticReg, regConstant, regProportional, stream);
  woodbury_h_tilde_inv_all(d_H_tilde_inv_.get(), d_H_.get(), d_eps_.get(), l, B * l, stream);
  const bool xcones = num_xcone_ > 0;
  woodbury_d_tilde_inv_sparse(
      d_D_tilde_inv_.get(), d_P_diag_.get(), d_H_.get(), d_H_tilde_inv_.get(),
      d_singleton_coef_.get(), d_eps_.get(), d_singleton_rows_.get(), d_singleton_col_ptr_.get(),
      d_singleton_by_col_.get(), xcones ? d_xcone_H_.get() : nullptr,
      xcones ? d_var_to_xcone_.get() : nullptr, num_xcone_, n, l, num_singleton_, B * n, stream);
  formCapacitance(stream);
  if (!choleskyAll(stream)) return false;
  if (num_dense_ == 0) {
    woodbury_compute_C_diag(d_C_diag_.get(), d_eps_.get(), k_total_, B * k_total_, stream);
  } else {
    woodbury_compute_C_all(d_C_diag_.get(), d_eps_.get(), d_H_.get(), d_dense_rows_.get(),
                           num_zero_, num_dense_, k_total_, l, B * k_total_, stream);
  }
  return true;
}

void WoodburyKKTData::computeEps(bool staticReg, double regConstant, double regProportional,
                                 cudaStream_t stream) {
  const std::int64_t B = batch_size_;
  if (!staticReg) {
    woodbury_fill_constant(d_eps_.get(), 1e-13, B, stream);
    return;
  }
  check_cuda(cudaMemsetAsync(d_eps_.get(), 0, B * sizeof(double), stream), __FILE__, __LINE__);
  woodbury_max_diag_sparse(d_eps_.get(), d_P_diag_.get(), d_H_.get(), d_singleton_coef_.get(),
                           d_singleton_rows_.get(), d_singleton_col_ptr_.get(),
                           d_singleton_by_col_.get(), n_, num_nonneg_, num_singleton_, B * n_,
                           stream);
  woodbury_compute_eps(d_eps_.get(), regConstant, regProportional, B, stream);
}

// C = A_k D~^-1 A_k' + E for every problem, one strided-batched product.
void WoodburyKKTData::formCapacitance(cudaStream_t stream) {
  const std::int64_t B = batch_size_, n = n_, k = k_total_;
  woodbury_scale_F(d_F_.get(), d_Ak_.get(), d_D_tilde_inv_.get(), B, n, k, A_shared_, stream);
  const double one = 1.0, zero = 0.0;
  check_cublas(cublasDgemmStridedBatched(cublas_, CUBLAS_OP_N, CUBLAS_OP_T, int(k), int(k), int(n),
                                         &one, d_F_.get(), int(k), k * n, d_Ak_.get(), int(k),
                                         Ak_stride_, &zero, d_C_.get(), int(k), k * k, int(B)),
               __LINE__, __FILE__);
  if (num_dense_ == 0) {
    woodbury_add_eps_diagonal(d_C_.get(), d_eps_.get(), k, B * k, stream);
  } else {
    woodbury_set_C_all_inv_diagonal(d_C_.get(), d_eps_.get(), d_H_.get(), d_dense_rows_.get(),
                                    num_zero_, num_dense_, k, num_nonneg_, B * k, stream);
  }
}

// False when some problem's capacitance matrix is not positive definite.
bool WoodburyKKTData::choleskyAll(cudaStream_t /*stream*/) {
  const std::int64_t B = batch_size_;
  const int k = static_cast<int>(k_total_);
  if (B == 1) {
    check_cusolver(cusolverDnDpotrf(cusolver_, CUBLAS_FILL_MODE_LOWER, k, d_C_.get(), k,
                                    d_potrf_work_.get(), potrf_lwork_, d_potrf_info_.get()),
                   __FILE__, __LINE__);
  } else {
    check_cusolver(cusolverDnDpotrfBatched(cusolver_, CUBLAS_FILL_MODE_LOWER, k, d_C_ptrs_.get(), k,
                                           d_potrf_info_.get(), int(B)),
                   __FILE__, __LINE__);
  }
  std::vector<int> info(static_cast<std::size_t>(B));
  check_cuda(cudaMemcpy(info.data(), d_potrf_info_.get(), info.size() * sizeof(int),
                        cudaMemcpyDeviceToHost),
             __FILE__, __LINE__);
  for (int status : info) {
    if (status != 0) return false;
  }
  return true;
}

// ---- the update operations ---------------------------------------------------------

bool WoodburyKKTData::update(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                             const BatchedVector& mu, int mode, double regConstant,
                             double regProportional, bool staticReg, const BatchedVector& q,
                             const BatchedVector& b, BatchedVector& aux, BatchedVector& rhsWork,
                             BatchedVector& solWork, BatchedVector& xOut, BatchedVector& zOut,
                             cudaStream_t stream) {
  if (!populated_) {
    throw std::logic_error("WoodburyKKTData::update() called before populate()");
  }
  if (!updateAndFactor(cones, s, z, mu, mode, regConstant, regProportional, staticReg, stream)) {
    return false;
  }
  return solveConstant(q, b, aux, rhsWork, solWork, xOut, zOut, stream);
}

bool WoodburyKKTData::updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                                      const BatchedVector& mu, int mode, double regConstant,
                                      double regProportional, bool staticReg, cudaStream_t stream) {
  if (!populated_) {
    throw std::logic_error("WoodburyKKTData::update() called before populate()");
  }
  if (!cones.updateSlackScaling(s, z, mu, mode, stream, nullptr)) return false;
  updateHBlocks(cones, nullptr, stream);
  return factor(staticReg, stream, regConstant, regProportional);
}

bool WoodburyKKTData::updateFactorOnly(Cones& cones, const BatchedVector& /*s*/,
                                       const BatchedVector& /*z*/, const BatchedVector& /*mu*/,
                                       int /*mode*/, double regConstant, double regProportional,
                                       bool staticReg, const BatchedVector& q,
                                       const BatchedVector& b, BatchedVector& aux,
                                       BatchedVector& rhsWork, BatchedVector& solWork,
                                       BatchedVector& xOut, BatchedVector& zOut,
                                       cudaStream_t stream) {
  if (!populated_) {
    throw std::logic_error("WoodburyKKTData::updateFactorOnly() called before populate()");
  }
  updateHBlocks(cones, nullptr, stream);
  if (!factor(staticReg, stream, regConstant, regProportional)) return false;
  return solveConstant(q, b, aux, rhsWork, solWork, xOut, zOut, stream);
}

// The solution of [-q; b] into xOut and zOut. The packed vector has no
// expansion entries, so packing is the solve kernels' with all m rows in the
// first constraint section.
bool WoodburyKKTData::solveConstant(const BatchedVector& q, const BatchedVector& b,
                                    BatchedVector& aux, BatchedVector& rhsWork,
                                    BatchedVector& solWork, BatchedVector& xOut,
                                    BatchedVector& zOut, cudaStream_t stream) {
  // -q + 0 q: unlike a scaled update of aux, stale non-finite work values
  // cannot reach the right-hand side.
  waxpby(aux, q, q, -1.0, 0.0, stream);
  woodbury_pack_sol(rhsWork.data(), aux.data(), b.data(), nullptr, batch_size_, n_, m_, 0, stream);
  solve(rhsWork.data(), solWork.data(), stream);
  woodbury_unpack_rhs(solWork.data(), xOut.data(), zOut.data(), nullptr, batch_size_, n_, m_, 0,
                      stream);
  return true;
}

}  // namespace zerbal
