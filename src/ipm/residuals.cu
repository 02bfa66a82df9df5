#include <stdexcept>
#include <string>

#include "core/batch_grid.h"
#include "core/residual_kernels.h"
#include "core/spmv.h"
#include "ipm/compiled_solver.h"
#include "ipm/residuals.h"

namespace zerbal {

__global__ void calc_mu_kernel_impl(double* mu, const double* sz, const double* tau,
                                    const double* kappa, std::int64_t degree, std::int64_t batch) {
  const std::int64_t b = elementIndex();
  if (b >= batch) return;
  mu[b] = fma(tau[b], kappa[b], sz[b]) / static_cast<double>(degree + 1);
}

void calc_mu(double* mu, const double* sz, const double* tau, const double* kappa,
             std::int64_t degree, std::int64_t batch, cudaStream_t stream) {
  launchFlat<calc_mu_kernel_impl>(batch, stream, mu, sz, tau, kappa, degree, batch);
}

namespace {

void zeroFill(BatchedVector& v, cudaStream_t stream) {
  cudaMemsetAsync(v.data(), 0, static_cast<std::size_t>(v.n * v.batchSize) * sizeof(double),
                  stream);
}

}  // namespace

void ResidualWorkspace::compute(const IterateState& iterate, const ProblemData& problem,
                                cudaStream_t stream) {
  const CSR& P = problem.P;
  const CSR& A = problem.A;
  if (P.nnz >= 1) {
    csrSpMVBatched(n, n, P.nnz, batch_size, P.row_offsets.get(), P.col_indices.get(), 1.0, 0.0,
                   P.values.get(), iterate.x.data(), Px.data(), stream);
    const cudaError_t error = cudaGetLastError();
    if (error != cudaSuccess) {
      throw std::runtime_error(std::string("CUDA error in csrSpMVBatched: ") +
                               cudaGetErrorString(error));
    }
  } else {
    zeroFill(Px, stream);
  }

  if (m != 0 && A.nnz >= 1) {
    csrSpMVTransposeBatched_CSC(m, n, A.nnz, batch_size, problem.d_A_csc_col_offsets,
                                problem.d_A_csc_rows, -1.0, 0.0, problem.d_A_csc_positions,
                                A.values.get(), iterate.z.data(), rx_inf.data(), stream);
  } else {
    zeroFill(rx_inf, stream);
  }

  const std::int64_t total = iterate.x_cone_total;
  const std::int64_t* positions = problem.cones.d_xcone_indices;
  if (total > 0 && positions != nullptr) {
    scatter_add_z_x_to_rx_inf(rx_inf.data(), iterate.z_x.data(), positions, batch_size, n, total,
                              stream);
  }

  if (m > 0) {
    if (A.nnz == 0) {
      cudaMemcpyAsync(rz_inf.data(), iterate.s.data(),
                      static_cast<std::size_t>(m * batch_size) * sizeof(double),
                      cudaMemcpyDeviceToDevice, stream);
    } else {
      csrSpMVBatchedWithInit(m, n, A.nnz, batch_size, A.row_offsets.get(), A.col_indices.get(), 1.0,
                             A.values.get(), iterate.x.data(), rz_inf.data(), iterate.s.data(),
                             stream);
    }
  }

  fusedCompleteResidualsAndDots(n, m, batch_size, problem.q.data(), iterate.x.data(),
                                problem.b.data(), iterate.z.data(), iterate.s.data(), Px.data(),
                                rx_inf.data(), rx.data(), rz_inf.data(), rz.data(),
                                iterate.tau.data(), iterate.kappa.data(), r_tau.data(), qx.data(),
                                bz.data(), sz.data(), xPx.data(), stream);

  if (total >= 1 && positions != nullptr) {
    accumulate_dot_xJ_zx(sz.data(), iterate.x.data(), iterate.z_x.data(), positions, batch_size, n,
                         total, stream);
  }
}

void IterateState::computeMu(BatchedVector& mu, const ResidualWorkspace& workspace,
                             const Cones& cones, cudaStream_t stream) const {
  calc_mu(mu.data(), workspace.sz.data(), tau.data(), kappa.data(), cones.degree(), mu.batchSize,
          stream);
}

}  // namespace zerbal
