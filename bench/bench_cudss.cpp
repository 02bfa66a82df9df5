// Throughput of the host cuDSS stand-in on KKT-like systems
// [P + dI, A'; A, -eI]: a large batch of small systems and one large system,
// on one worker and on all of them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/cuda.h"
#include "platform/host/workers.h"

namespace {

// Holds the upper triangle of a symmetric matrix in compressed rows: rowStart has order + 1
// entries and starts at 0, and cols is sorted within each row. values holds one set of nnz values
// per system, set after set, and every set shares the one pattern.
struct Kkt {
  std::int64_t order = 0;
  std::vector<std::int64_t> rowStart{0};
  std::vector<std::int64_t> cols;
  std::vector<double> values;
};

// P couples each variable with the next `pBand` ones; constraint r touches
// `perRow` variables near position r * n / m, as in discretised problems.
Kkt kktLike(std::int64_t n, std::int64_t m, int pBand, int perRow, std::int64_t window,
            std::int64_t batch) {
  // A fixed seed gives the same matrices on every run, so timings can be compared.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  // rows[i] collects the upper-triangle column indices of row i: the first n rows are variables,
  // the last m are constraints.
  std::vector<std::vector<std::int64_t>> rows(n + m);
  for (std::int64_t i = 0; i < n; ++i) {
    // Columns i to i + pBand, clipped at the last variable: with n = 100 and pBand = 5, row 97
    // gets 97, 98 and 99.
    for (std::int64_t j = i; j <= std::min(n - 1, i + pBand); ++j) rows[i].push_back(j);
  }
  std::uniform_int_distribution<std::int64_t> offset(-window, window);
  for (std::int64_t r = 0; r < m; ++r) {
    // Integer division spreads constraints evenly over the variables: with n = 100 and m = 50,
    // constraint 10 centres on variable 20.
    const std::int64_t centre = r * n / m;
    for (int e = 0; e < perRow; ++e) {
      // Clamping keeps the column a real variable. Two draws can land on the same j, which leaves
      // a duplicate until the dedupe below.
      const std::int64_t j = std::clamp<std::int64_t>(centre + offset(rng), 0, n - 1);
      rows[j].push_back(n + r);  // A(r, j) lives in row j of the upper triangle
    }
    // The diagonal entry of the constraint block, which becomes -1.
    rows[n + r].push_back(n + r);
  }
  Kkt k;
  k.order = n + m;
  for (auto& row : rows) {
    // Sorting orders each row for the compressed format. The erase then collapses the duplicates
    // from clamped or repeated draws.
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    k.cols.insert(k.cols.end(), row.begin(), row.end());
    // Each push records where the next row starts, so rowStart[r + 1] - rowStart[r] is the length
    // of row r.
    k.rowStart.push_back(static_cast<std::int64_t>(k.cols.size()));
  }
  // Every system reuses the pattern and draws fresh values, giving batch * nnz values in all.
  for (std::int64_t b = 0; b < batch; ++b) {
    for (std::int64_t r = 0; r < k.order; ++r) {
      for (std::int64_t q = k.rowStart[r]; q < k.rowStart[r + 1]; ++q) {
        const bool diagonal = k.cols[q] == r;
        const double v = value(rng);
        // A value is drawn for every entry, even where it is not used. The P diagonal becomes 2 *
        // (pBand + perRow) + v, which is 58 + v for the small case. The constraint diagonal is
        // fixed at -1.
        k.values.push_back(!diagonal ? v : r < n ? 2.0 * (pBand + perRow) + v : -1.0);
      }
    }
  }
  return k;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void bench(const char* name, Kkt& k, std::int32_t batch, int repeats) {
  cudssHandle_t handle = nullptr;
  cudssConfig_t config = nullptr;
  cudssData_t data = nullptr;
  cudssMatrix_t a = nullptr, rhs = nullptr, sol = nullptr;
  cudssCreate(&handle);
  cudssConfigCreate(&config);
  cudssConfigSet(config, CUDSS_CONFIG_UBATCH_SIZE, &batch, sizeof(batch));
  std::int32_t steps = 2;
  cudssConfigSet(config, CUDSS_CONFIG_IR_N_STEPS, &steps, sizeof(steps));
  cudssDataCreate(handle, &data);
  const auto nnz = static_cast<std::int64_t>(k.cols.size());
  // The row-end pointer is null, so rowStart alone gives where rows start and end. The view is the
  // upper triangle with zero-based 64-bit indices.
  cudssMatrixCreateCsr(&a, k.order, k.order, nnz, k.rowStart.data(), nullptr, k.cols.data(),
                       k.values.data(), CUDA_R_64I, CUDA_R_64I, CUDA_R_64F, CUDSS_MTYPE_SYMMETRIC,
                       CUDSS_MVIEW_UPPER, CUDSS_BASE_ZERO);
  // Holds one column of ones per system: order * batch entries.
  std::vector<double> b(static_cast<std::size_t>(k.order * batch), 1.0);
  std::vector<double> x(b.size());
  cudssMatrixCreateDn(&rhs, k.order, 1, k.order, b.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR);
  cudssMatrixCreateDn(&sol, k.order, 1, k.order, x.data(), CUDA_R_64F, CUDSS_LAYOUT_COL_MAJOR);

  // Analysis runs once and is timed on its own. The factorisations and solves below reuse its
  // result for both worker settings.
  auto start = std::chrono::steady_clock::now();
  if (cudssExecute(handle, CUDSS_PHASE_ANALYSIS, config, data, a, sol, rhs) != 0) {
    std::printf("%s: analysis failed\n", name);
    return;
  }
  std::printf("%s: order %lld, nnz %lld, batch %d, analysis %.3f s\n", name,
              static_cast<long long>(k.order), static_cast<long long>(nnz), batch, seconds(start));
  // The loop runs first on one worker, then on all of them: a limit of 0 lifts the cap, and
  // workerCount reports how many that is.
  for (unsigned workers : {1u, 0u}) {
    zerbal::host::setWorkerLimit(workers);
    const unsigned used = workers == 0 ? zerbal::host::workerCount() : workers;
    start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
      cudssExecute(handle, CUDSS_PHASE_FACTORIZATION, config, data, a, sol, rhs);
    }
    const double factorTime = seconds(start);
    start = std::chrono::steady_clock::now();
    for (int r = 0; r < repeats; ++r) {
      cudssExecute(handle, CUDSS_PHASE_SOLVE, config, data, a, sol, rhs);
    }
    const double solveTime = seconds(start);
    // Rates count systems, not calls: for example, 1024 systems times 20 repeats, divided by the
    // elapsed seconds.
    std::printf("  %2u worker(s): %10.0f factorisations/s, %10.0f solves/s (2 refinement steps)\n",
                used, batch * repeats / factorTime, batch * repeats / solveTime);
  }
  // Lifts the worker cap again so later benches start from all workers.
  zerbal::host::setWorkerLimit(0);
  cudssMatrixDestroy(sol);
  cudssMatrixDestroy(rhs);
  cudssMatrixDestroy(a);
  cudssDataDestroy(handle, data);
  cudssConfigDestroy(config);
  cudssDestroy(handle);
}

}  // namespace

int main() {
  // Order 150 (100 variables and 50 constraints), 1024 systems, 20 repeats.
  Kkt small = kktLike(100, 50, 5, 24, 12, 1024);
  bench("B = 1024 small", small, 1024, 20);
  // Order 20000, a single system, and only 3 repeats because each factorisation is large.
  Kkt large = kktLike(12000, 8000, 3, 20, 60, 1);
  bench("B = 1 large", large, 1, 3);
  return 0;
}
