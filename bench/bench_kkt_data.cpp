// KKTData on the host backend: construction (layout, maps, cuDSS analysis and
// warm-up), the value refresh of one iteration (populate, H blocks), the
// regularised factorisation and one solve, for batches of small conic
// problems.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "kkt/cudss/kkt_data.h"

namespace {

using zerbal::BatchedVector;
using zerbal::Cones;
using zerbal::CSR;
using zerbal::KKTData;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Holds only a compressed-row pattern. rowOffsets starts at 0 and grows by one entry per closed
// row.
struct Pattern {
  std::vector<std::int64_t> rowOffsets{0}, cols;
};

std::unique_ptr<CSR> upload(const Pattern& p, std::int64_t rows, std::int64_t cols,
                            std::int64_t batch) {
  auto m = std::make_unique<CSR>(rows, cols, static_cast<std::int64_t>(p.cols.size()), batch);
  m->uploadStructure(p.rowOffsets.data(), p.cols.data(), nullptr);
  std::vector<double> values(p.cols.size() * batch);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 + 0.25 * std::sin(0.1 * i);
  cudaMemcpy(m->values.get(), values.data(), values.size() * sizeof(double),
             cudaMemcpyHostToDevice);
  return m;
}

// n variables with a tridiagonal P; zero, nonnegative, second-order (one of
// dimension 8, with expansion rows) and exponential rows, each touching three
// variables.
void run(std::int64_t n, std::int64_t batch) {
  // With n = 20 this gives 5 zero rows, 10 nonnegative rows, second-order cones of dimensions 8
  // and 3, and 2 exponential cones.
  Cones cones;
  cones.num_zero_cones = n / 4;
  cones.num_nonneg_cones = n / 2;
  cones.num_so_cones = 2;
  cones.soc_cone_dims = {8, 3};
  cones.num_exp_cones = 2;
  // setup must run before total_constraints, so that m counts the rows of every cone.
  cones.setup(batch, nullptr);
  const std::int64_t m = cones.total_constraints();
  Pattern P, A;
  for (std::int64_t r = 0; r < n; ++r) {
    // Builds a tridiagonal pattern with both triangles, clipped at the edges: row 0 holds columns
    // 0 and 1.
    for (std::int64_t c = std::max<std::int64_t>(0, r - 1); c <= std::min(n - 1, r + 1); ++c) {
      P.cols.push_back(c);
    }
    P.rowOffsets.push_back(static_cast<std::int64_t>(P.cols.size()));
  }
  for (std::int64_t i = 0; i < m; ++i) {
    // Taking the result mod n - 2 keeps c + 2 inside the variables. With n = 20, row 3 gets 21 %
    // 18 = 3, so it touches columns 3, 4 and 5.
    const std::int64_t c = (i * 7) % (n - 2);
    for (std::int64_t j = 0; j < 3; ++j) A.cols.push_back(c + j);
    A.rowOffsets.push_back(static_cast<std::int64_t>(A.cols.size()));
  }
  auto dP = upload(P, n, n, batch);
  auto dA = upload(A, m, n, batch);

  auto start = std::chrono::steady_clock::now();
  // Construction is timed as a whole.
  KKTData kkt(n, m, batch, P.rowOffsets.data(), P.cols.data(), 0.0,
              static_cast<std::int64_t>(P.cols.size()), A.rowOffsets.data(), A.cols.data(),
              static_cast<std::int64_t>(A.cols.size()), cones, 2, false, nullptr, -1);
  const double construct = seconds(start);

  // The slack scaling is computed from initialised s and z and from mu = 1, because updateHBlocks
  // reads the cones' scaling.
  BatchedVector s(m, batch), z(m, batch), mu(1, batch);
  cones.initAllCones(s, z, nullptr);
  mu.setConstant(1.0, nullptr);
  cones.updateSlackScaling(s, z, mu, 0, nullptr, nullptr);
  BatchedVector rhs(kkt.order(), batch), sol(kkt.order(), batch);
  rhs.setConstant(1.0, nullptr);

  // Each phase's time is summed over five rounds and then averaged.
  constexpr int kRounds = 5;
  double refresh = 0.0, factor = 0.0, solve = 0.0;
  for (int round = 0; round < kRounds; ++round) {
    start = std::chrono::steady_clock::now();
    kkt.populate(*dP, *dA, nullptr);
    kkt.updateHBlocks(cones, mu.data(), nullptr);
    // The synchronise makes the timing include any work queued on the default stream.
    cudaStreamSynchronize(nullptr);
    refresh += seconds(start);
    start = std::chrono::steady_clock::now();
    kkt.factor(true, nullptr, 1e-8, 1e-10);
    cudaStreamSynchronize(nullptr);
    factor += seconds(start);
    start = std::chrono::steady_clock::now();
    kkt.solve(rhs.data(), sol.data(), nullptr);
    cudaStreamSynchronize(nullptr);
    solve += seconds(start);
  }
  // The time per problem counts only factor and solve, divided by the rounds and the batch size.
  // The refresh time is left out.
  std::printf(
      "n %4lld m %4lld N %4lld nnzK %5lld batch %6lld | construct %8.2f ms | per iteration: "
      "refresh %7.3f ms, factor %8.2f ms, solve %8.2f ms (%.2f us per problem)\n",
      static_cast<long long>(n), static_cast<long long>(m), static_cast<long long>(kkt.order()),
      static_cast<long long>(kkt.kkt.nnz), static_cast<long long>(batch), 1e3 * construct,
      1e3 * refresh / kRounds, 1e3 * factor / kRounds, 1e3 * solve / kRounds,
      1e6 * (factor + solve) / kRounds / static_cast<double>(batch));
}

}  // namespace

int main() {
  // The small problem runs at growing batch sizes, then a tenfold larger problem runs at batch
  // 256.
  for (const std::int64_t batch : {1, 1024, 16384}) run(20, batch);
  run(200, 256);
  return 0;
}
