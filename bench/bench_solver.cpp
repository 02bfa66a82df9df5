// Whole solves and their backward passes on the host backend: 1024 random feasible QPs (n = 50,
// m = 100), 256 budget-constrained QPs (n = 40) with a full and with a
// diagonal P, 64 control QPs of ten stages, 256 second-order-cone portfolio
// problems and 64 small SDPs, each to the default tolerances, on every KKT
// solver that serves them. Reports time per problem, iterations, how the
// time of the main loop splits between the KKT solver (factorisations and
// solves) and everything else, with the host layer's counters, and the time
// of a backward pass against that of the solve, per KKT solver.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/cones.h"
#include "core/settings.h"
#include "ipm/compiled_solver.h"
#include "platform/cuda.h"
#include "platform/host/control.h"
#include "platform/host/workers.h"

namespace {

using zerbal::BatchedVector;
using zerbal::Cones;
using zerbal::CSR;
using zerbal::KKTSolver;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Forwards to the real KKT solver and adds up the wall time spent in it.
class TimedKKT : public KKTSolver {
 public:
  explicit TimedKKT(std::unique_ptr<KKTSolver> inner) : inner_(std::move(inner)) {}
  double factorSeconds = 0.0, solveSeconds = 0.0;

  // Runs body and adds its wall time to total.
  template <class F>
  auto timed(double& total, F&& body) {
    struct Add {
      double& total;
      Clock::time_point start = Clock::now();
      ~Add() { total += secondsSince(start); }
    } add{total};
    return body();
  }

  void populate(const CSR& P, const CSR& A, cudaStream_t s) override { inner_->populate(P, A, s); }
  void updateHBlocks(Cones& c, const double* mu, cudaStream_t s) override {
    timed(factorSeconds, [&] { inner_->updateHBlocks(c, mu, s); });
  }
  bool update(Cones& c, const BatchedVector& s, const BatchedVector& z, const BatchedVector& mu,
              int mode, double rc, double rp, bool sr, const BatchedVector& q,
              const BatchedVector& b, BatchedVector& aux, BatchedVector& rw, BatchedVector& sw,
              BatchedVector& xo, BatchedVector& zo, cudaStream_t st) override {
    return timed(factorSeconds, [&] {
      return inner_->update(c, s, z, mu, mode, rc, rp, sr, q, b, aux, rw, sw, xo, zo, st);
    });
  }
  bool updateAndFactor(Cones& c, const BatchedVector& s, const BatchedVector& z,
                       const BatchedVector& mu, int mode, double rc, double rp, bool sr,
                       cudaStream_t st) override {
    return timed(factorSeconds,
                 [&] { return inner_->updateAndFactor(c, s, z, mu, mode, rc, rp, sr, st); });
  }
  bool updateFactorOnly(Cones& c, const BatchedVector& s, const BatchedVector& z,
                        const BatchedVector& mu, int mode, double rc, double rp, bool sr,
                        const BatchedVector& q, const BatchedVector& b, BatchedVector& aux,
                        BatchedVector& rw, BatchedVector& sw, BatchedVector& xo, BatchedVector& zo,
                        cudaStream_t st) override {
    return timed(factorSeconds, [&] {
      return inner_->updateFactorOnly(c, s, z, mu, mode, rc, rp, sr, q, b, aux, rw, sw, xo, zo, st);
    });
  }
  void solve(const double* r, double* x, cudaStream_t s) override {
    timed(solveSeconds, [&] { inner_->solve(r, x, s); });
  }
  void solve2(const double* r, double* x, cudaStream_t s) override {
    timed(solveSeconds, [&] { inner_->solve2(r, x, s); });
  }
  bool factor(bool sr, cudaStream_t s, double rc, double rp) override {
    return timed(factorSeconds, [&] { return inner_->factor(sr, s, rc, rp); });
  }
  std::size_t memoryUsage() const override { return inner_->memoryUsage(); }
  int solverType() const override { return inner_->solverType(); }
  void solveWithConst(const double* r, double* x, double* xc, double* zc, cudaStream_t s) override {
    timed(solveSeconds, [&] { inner_->solveWithConst(r, x, xc, zc, s); });
  }
  void setCublasHandle(cublasHandle_t h) override { inner_->setCublasHandle(h); }
  void snapshotXconeSlots(const Cones& c, cudaStream_t s) override {
    inner_->snapshotXconeSlots(c, s);
  }
  void refreshXconeHs(const Cones& c, cudaStream_t s) override { inner_->refreshXconeHs(c, s); }
  zerbal::KKTXconeView xconeView() const override { return inner_->xconeView(); }
  // The solver it wraps: the backward pass looks for the structured solvers
  // by their type.
  std::unique_ptr<KKTSolver> release() { return std::move(inner_); }

 private:
  std::unique_ptr<KKTSolver> inner_;
};

// One batch: shared patterns (compressed rows), batch-major values.
struct Batch {
  const char* name;
  std::int64_t n = 0, m = 0, batch = 0;
  std::vector<std::int64_t> Pp{0}, Pi, Ap{0}, Ai;
  std::vector<double> Pv, Av, q, b;
  Cones cones;
};

void closeRow(std::vector<std::int64_t>& offsets, const std::vector<std::int64_t>& cols) {
  offsets.push_back(static_cast<std::int64_t>(cols.size()));
}

// Random QPs: 10 equality rows and 90 inequality rows over 50 variables,
// about 10% of A filled, P = M'M + 0.1 I with M sparse; q and b planted
// from a strictly feasible primal and dual point.
Batch randomQps(std::int64_t batch) {
  Batch p{"random QP (n 50, m 100)"};
  p.n = 50;
  p.m = 100;
  p.batch = batch;
  p.cones.num_zero_cones = 10;
  p.cones.num_nonneg_cones = 90;
  std::mt19937 rng(1);
  std::bernoulli_distribution keep(0.1);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> inside(0.5, 1.5);
  for (std::int64_t i = 0; i < p.m; ++i) {
    bool any = false;
    for (std::int64_t j = 0; j < p.n; ++j)
      if (keep(rng) || (!any && j == (i % p.n))) {
        p.Ai.push_back(j);
        any = true;
      }
    closeRow(p.Ap, p.Ai);
  }
  // P: tridiagonal-plus pattern, both triangles.
  for (std::int64_t i = 0; i < p.n; ++i) {
    for (std::int64_t j = std::max<std::int64_t>(0, i - 2); j <= std::min(p.n - 1, i + 2); ++j)
      p.Pi.push_back(j);
    closeRow(p.Pp, p.Pi);
  }
  for (std::int64_t k = 0; k < batch; ++k) {
    std::vector<double> A(p.Ai.size()), dense(p.n * p.n, 0.0);
    for (double& a : A) a = g(rng);
    // A diagonally dominant banded P.
    for (std::int64_t i = 0; i < p.n; ++i)
      for (std::int64_t t = p.Pp[i]; t < p.Pp[i + 1]; ++t) {
        const std::int64_t j = p.Pi[t];
        dense[i * p.n + j] = i == j ? 5.0 + inside(rng) : 0.0;
      }
    for (std::int64_t i = 0; i < p.n; ++i)
      for (std::int64_t j = i + 1; j < std::min(p.n, i + 3); ++j)
        dense[i * p.n + j] = dense[j * p.n + i] = 0.5 * g(rng);
    for (std::int64_t i = 0; i < p.n; ++i)
      for (std::int64_t t = p.Pp[i]; t < p.Pp[i + 1]; ++t) p.Pv.push_back(dense[i * p.n + p.Pi[t]]);
    p.Av.insert(p.Av.end(), A.begin(), A.end());
    std::vector<double> x0(p.n), Ax(p.m, 0.0), Atz(p.n, 0.0), Px(p.n, 0.0), z0(p.m);
    for (double& x : x0) x = g(rng);
    for (std::int64_t i = 0; i < p.m; ++i) z0[i] = i < 10 ? g(rng) : inside(rng);
    for (std::int64_t i = 0; i < p.m; ++i)
      for (std::int64_t t = p.Ap[i]; t < p.Ap[i + 1]; ++t) {
        Ax[i] += A[t] * x0[p.Ai[t]];
        Atz[p.Ai[t]] += A[t] * z0[i];
      }
    for (std::int64_t i = 0; i < p.n; ++i)
      for (std::int64_t j = 0; j < p.n; ++j) Px[i] += dense[i * p.n + j] * x0[j];
    for (std::int64_t i = 0; i < p.m; ++i) p.b.push_back(Ax[i] + (i < 10 ? 0.0 : inside(rng)));
    for (std::int64_t j = 0; j < p.n; ++j) p.q.push_back(-Px[j] - Atz[j]);
  }
  return p;
}

// Budget-constrained QPs of 40 variables: sum x = 1, 0 <= x <= 1 and ten
// random inequalities that hold with a margin at a planted point; P = M'M/n
// + 0.1 I full, or a random positive diagonal. The diagonal form is the
// Woodbury solver's structure.
Batch budgetQps(std::int64_t batch, bool diagonal) {
  Batch p{diagonal ? "budget QP, P diagonal (n 40, m 91)" : "budget QP, P full (n 40, m 91)"};
  const std::int64_t n = 40, general = 10;
  p.n = n;
  p.m = 1 + 2 * n + general;
  p.batch = batch;
  p.cones.num_zero_cones = 1;
  p.cones.num_nonneg_cones = p.m - 1;
  for (std::int64_t j = 0; j < n; ++j) p.Ai.push_back(j);
  closeRow(p.Ap, p.Ai);
  for (std::int64_t bound = 0; bound < 2 * n; ++bound) {
    p.Ai.push_back(bound % n);
    closeRow(p.Ap, p.Ai);
  }
  for (std::int64_t r = 0; r < general; ++r) {
    for (std::int64_t j = 0; j < n; ++j) p.Ai.push_back(j);
    closeRow(p.Ap, p.Ai);
  }
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = diagonal ? i : 0; j <= (diagonal ? i : n - 1); ++j) p.Pi.push_back(j);
    closeRow(p.Pp, p.Pi);
  }
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  for (std::int64_t k = 0; k < batch; ++k) {
    if (diagonal) {
      for (std::int64_t i = 0; i < n; ++i) p.Pv.push_back(u(rng));
    } else {
      std::vector<double> M(n * n);
      for (double& v : M) v = g(rng);
      for (std::int64_t i = 0; i < n; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          double dot = i == j ? 0.1 : 0.0;
          for (std::int64_t t = 0; t < n; ++t) dot += M[t * n + i] * M[t * n + j] / n;
          p.Pv.push_back(dot);
        }
    }
    std::vector<double> rows(general * n);
    for (double& v : rows) v = g(rng);
    for (std::int64_t j = 0; j < n; ++j) p.Av.push_back(1.0);
    for (std::int64_t j = 0; j < n; ++j) p.Av.push_back(-1.0);
    for (std::int64_t j = 0; j < n; ++j) p.Av.push_back(1.0);
    p.Av.insert(p.Av.end(), rows.begin(), rows.end());
    p.b.push_back(1.0);
    for (std::int64_t j = 0; j < n; ++j) p.b.push_back(0.0);
    for (std::int64_t j = 0; j < n; ++j) p.b.push_back(1.0);
    for (std::int64_t r = 0; r < general; ++r) {
      double Ax = 0.0;
      for (std::int64_t j = 0; j < n; ++j) Ax += rows[r * n + j] / n;  // at x = 1/n
      p.b.push_back(Ax + 0.5);
    }
    for (std::int64_t j = 0; j < n; ++j) p.q.push_back(g(rng));
  }
  return p;
}

// Control QPs of ten stages (two states, two inputs each): the initial state
// and the dynamics as zero rows, |input| <= 0.5 as nonnegative rows, a
// positive definite cost block per stage: the Riccati solver's structure.
Batch controlQps(std::int64_t batch) {
  Batch p{"control QP (10 stages, n 40, m 60)"};
  const std::int64_t T = 10, n = 4 * T;
  p.n = n;
  p.batch = batch;
  p.cones.num_zero_cones = 2 + 2 * (T - 1);
  p.cones.num_nonneg_cones = 4 * T;
  p.m = p.cones.num_zero_cones + p.cones.num_nonneg_cones;
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i / 4 * 4; j < i / 4 * 4 + 4; ++j) p.Pi.push_back(j);
    closeRow(p.Pp, p.Pi);
  }
  for (std::int64_t s = 0; s < 2; ++s) {
    p.Ai.push_back(s);
    closeRow(p.Ap, p.Ai);
  }
  for (std::int64_t t = 0; t + 1 < T; ++t) {
    for (std::int64_t s = 0; s < 2; ++s) {
      for (std::int64_t j = 4 * t; j < 4 * t + 4; ++j) p.Ai.push_back(j);
      p.Ai.push_back(4 * t + 4 + s);
      closeRow(p.Ap, p.Ai);
    }
  }
  for (std::int64_t t = 0; t < T; ++t) {
    for (std::int64_t input = 2; input < 4; ++input) {
      for (int sign = 0; sign < 2; ++sign) {
        p.Ai.push_back(4 * t + input);
        closeRow(p.Ap, p.Ai);
      }
    }
  }
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 1.0);
  for (std::int64_t k = 0; k < batch; ++k) {
    for (std::int64_t t = 0; t < T; ++t) {
      double M[16];
      for (double& v : M) v = g(rng);
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          double dot = i == j ? 0.5 : 0.0;
          for (int l = 0; l < 4; ++l) dot += M[l * 4 + i] * M[l * 4 + j] / 4;
          p.Pv.push_back(dot);
        }
    }
    p.Av.push_back(1.0);
    p.Av.push_back(1.0);
    for (std::int64_t t = 0; t + 1 < T; ++t) {
      for (std::int64_t s = 0; s < 2; ++s) {
        for (std::int64_t j = 0; j < 4; ++j) p.Av.push_back((j == s ? 1.0 : 0.0) + 0.5 * g(rng));
        p.Av.push_back(-1.0);
      }
    }
    for (std::int64_t t = 0; t < 2 * T; ++t) {
      p.Av.push_back(1.0);
      p.Av.push_back(-1.0);
    }
    p.b.push_back(1.0);
    p.b.push_back(-0.5);
    for (std::int64_t r = 0; r < 2 * (T - 1); ++r) p.b.push_back(0.0);
    for (std::int64_t r = 0; r < 4 * T; ++r) p.b.push_back(0.5);
    for (std::int64_t j = 0; j < n; ++j) p.q.push_back(g(rng));
  }
  return p;
}

// Portfolios of 20 assets with a 5-factor risk model: maximise return minus
// gamma t subject to sum w = 1, w >= 0 and ||F'w|| <= t.
Batch portfolios(std::int64_t batch) {
  Batch p{"SOC portfolio (20 assets, 5 factors)"};
  const std::int64_t assets = 20, factors = 5;
  p.n = assets + 1;
  p.cones.num_zero_cones = 1;
  p.cones.num_nonneg_cones = assets;
  p.cones.soc_cone_dims = {factors + 1};
  p.cones.num_so_cones = 1;
  p.m = 1 + assets + factors + 1;
  p.batch = batch;
  for (std::int64_t j = 0; j < assets; ++j) p.Ai.push_back(j);
  closeRow(p.Ap, p.Ai);
  for (std::int64_t j = 0; j < assets; ++j) {
    p.Ai.push_back(j);
    closeRow(p.Ap, p.Ai);
  }
  p.Ai.push_back(assets);
  closeRow(p.Ap, p.Ai);
  for (std::int64_t f = 0; f < factors; ++f) {
    for (std::int64_t j = 0; j < assets; ++j) p.Ai.push_back(j);
    closeRow(p.Ap, p.Ai);
  }
  p.Pp.assign(p.n + 1, 0);
  std::mt19937 rng(2);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> ret(0.0, 0.2);
  for (std::int64_t k = 0; k < batch; ++k) {
    for (std::int64_t j = 0; j < assets; ++j) p.Av.push_back(1.0);
    for (std::int64_t j = 0; j < assets; ++j) p.Av.push_back(-1.0);
    p.Av.push_back(-1.0);
    for (std::int64_t f = 0; f < factors; ++f)
      for (std::int64_t j = 0; j < assets; ++j) p.Av.push_back(-0.1 * g(rng));
    for (std::int64_t j = 0; j < assets; ++j) p.q.push_back(-ret(rng));
    p.q.push_back(1.0);
    p.b.push_back(1.0);
    for (std::int64_t i = 1; i < p.m; ++i) p.b.push_back(0.0);
  }
  return p;
}

// Max-cut style SDP relaxations of order 6: min <C, X> subject to
// diag(X) = 1 and X PSD, X in svec form as the variables.
Batch smallSdps(std::int64_t batch) {
  Batch p{"SDP (order 6)"};
  const std::int64_t k = 6, t = k * (k + 1) / 2;
  p.n = t;
  p.cones.num_zero_cones = k;
  p.cones.psd_cone_dims = {k};
  p.cones.num_psd_cones = 1;
  p.m = k + t;
  p.batch = batch;
  for (std::int64_t i = 0; i < k; ++i) {
    p.Ai.push_back(i * (i + 3) / 2);
    closeRow(p.Ap, p.Ai);
  }
  for (std::int64_t j = 0; j < t; ++j) {
    p.Ai.push_back(j);
    closeRow(p.Ap, p.Ai);
  }
  p.Pp.assign(p.n + 1, 0);
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 1.0);
  for (std::int64_t s = 0; s < batch; ++s) {
    for (std::int64_t i = 0; i < k; ++i) p.Av.push_back(1.0);
    for (std::int64_t j = 0; j < t; ++j) p.Av.push_back(-1.0);
    for (std::int64_t col = 0; col < k; ++col)
      for (std::int64_t row = 0; row <= col; ++row)
        p.q.push_back(row == col ? g(rng) : std::sqrt(2.0) * g(rng));
    for (std::int64_t i = 0; i < k; ++i) p.b.push_back(1.0);
    for (std::int64_t j = 0; j < t; ++j) p.b.push_back(0.0);
  }
  return p;
}

double* upload(const std::vector<double>& host) {
  double* device = nullptr;
  cudaMalloc(&device, std::max<std::size_t>(1, host.size()) * sizeof(double));
  cudaMemcpy(device, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice);
  return device;
}

const char* const kKktNames[] = {"Auto", "cuDSS", "Riccati", "Woodbury"};

// Backward time over solve time, per family and KKT solver, for the summary.
struct Ratio {
  const char* family;
  const char* kkt;
  double solve, backward;
};
std::vector<Ratio> g_ratios;

// The backward pass of the last solve for unit upstream gradients: the first
// call (which builds the differentiation system) and the fastest of a few
// more.
double timeBackward(zerbal::CompiledSolver& solver, double solveSeconds) {
  const std::int64_t B = solver.batchSize();
  BatchedVector dx(solver.n(), B), dz(solver.m(), B), ds(solver.m(), B);
  for (BatchedVector* v : {&dx, &dz, &ds}) v->setConstant(1.0, nullptr);
  zerbal::DiffState& state = *solver.diff_state();
  double first = 0.0, best = 0.0;
  for (int r = 0; r < 3; ++r) {
    const auto start = Clock::now();
    state.backward(dx, dz, ds, solver, nullptr);
    cudaDeviceSynchronize();
    const double seconds = secondsSince(start);
    if (r == 0) first = seconds;
    if (r == 1 || (r > 1 && seconds < best)) best = seconds;
  }
  std::printf("  backward %.3f s (first, with the system's set-up %.3f s): %.1f%% of the solve\n",
              best, first, 100.0 * best / solveSeconds);
  return best;
}

void run(const Batch& p, zerbal::KKTSolverType kind = zerbal::KKTSolverType::Auto) {
  zerbal::Settings settings;
  settings.verbose = false;
  settings.enable_grad = true;
  settings.ipm.kkt_solver_type = kind;
  zerbal::CompiledSolver solver(p.n, p.m, p.batch, p.Pp.data(), p.Pi.data(),
                                static_cast<std::int64_t>(p.Pi.size()), p.Ap.data(), p.Ai.data(),
                                static_cast<std::int64_t>(p.Ai.size()), p.cones, settings);
  auto timed = std::make_unique<TimedKKT>(std::move(solver.kkt_solver));
  TimedKKT* kkt = timed.get();
  solver.kkt_solver = std::move(timed);
  double *P = upload(p.Pv), *A = upload(p.Av), *q = upload(p.q), *b = upload(p.b);
  // The fastest of a few solves: other work on the machine only slows one down.
  constexpr int kRepeats = 3;
  double total = 0.0, factorSeconds = 0.0, solveSeconds = 0.0;
  zerbal::host::Counters counters;
  for (int r = 0; r < kRepeats; ++r) {
    solver.setup(P, A, nullptr);
    kkt->factorSeconds = kkt->solveSeconds = 0.0;
    zerbal::host::resetCounters();
    const auto start = Clock::now();
    solver.solve(q, b, nullptr);
    const double seconds = secondsSince(start);
    if (r > 0 && seconds >= total) continue;
    total = seconds;
    factorSeconds = kkt->factorSeconds;
    solveSeconds = kkt->solveSeconds;
    counters = zerbal::host::counters();
  }

  std::map<int, int> statuses;
  for (zerbal::SolverStatus s : solver.info.status_host) ++statuses[static_cast<int>(s)];
  const auto [low, high] =
      std::minmax_element(solver.info.iterations.begin(), solver.info.iterations.end());
  const double loops = std::max(1, solver.info.iteration);
  const double kktTime = factorSeconds + solveSeconds;
  const char* kktName = kKktNames[solver.kkt_solver->solverType() & 3];
  std::printf("%s, B = %lld, KKT solver %s\n", p.name, static_cast<long long>(p.batch), kktName);
  std::printf("  solve %.3f s, %.3f ms per problem; iterations %d to %d (loop ran %d)\n", total,
              1e3 * total / static_cast<double>(p.batch), *low, *high, solver.info.iteration);
  std::printf("  statuses:");
  for (const auto& [status, count] : statuses) std::printf(" %d x%d", status, count);
  std::printf(
      "\n  per iteration %.2f ms: KKT factorisation %.2f ms (%.0f%%), KKT solves %.2f ms "
      "(%.0f%%), other kernels %.2f ms (%.0f%%)\n",
      1e3 * total / loops, 1e3 * factorSeconds / loops, 100 * factorSeconds / total,
      1e3 * solveSeconds / loops, 100 * solveSeconds / total, 1e3 * (total - kktTime) / loops,
      100 * (total - kktTime) / total);
  std::printf(
      "  per iteration: %.0f launches, %.0f blocks, %.0f thread slots, %.0f fiber "
      "switches, %.1f MB copied\n",
      counters.launches / loops, counters.blocks / loops, counters.threadSlots / loops,
      counters.fiberSwitches / loops, counters.bytesCopied / loops / 1e6);
  solver.kkt_solver = kkt->release();
  g_ratios.push_back({p.name, kktName, total, timeBackward(solver, total)});
  for (double* d : {P, A, q, b}) cudaFree(d);
}

void printRatios() {
  std::printf("\nbackward / solve, per KKT solver:\n");
  for (const Ratio& r : g_ratios) {
    std::printf("  %-9s %-38s solve %7.3f s  backward %7.3f s  %5.1f%%\n", r.kkt, r.family, r.solve,
                r.backward, 100.0 * r.backward / r.solve);
  }
}

}  // namespace

// Optional arguments: the number of host workers (default: all), then words
// of which a family's name must hold one to run (default: every family).
int main(int argc, char** argv) {
  if (argc > 1) zerbal::host::setWorkerLimit(static_cast<unsigned>(std::atoi(argv[1])));
  std::printf("host workers: %u\n", zerbal::host::workerCount());
  const std::vector<std::string> words(argv + std::min(argc, 2), argv + argc);
  const auto wanted = [&](const Batch& p) {
    return words.empty() || std::any_of(words.begin(), words.end(), [&](const std::string& w) {
             return std::string(p.name).find(w) != std::string::npos;
           });
  };
  const auto runWanted = [&](const Batch& p, auto... kind) {
    if (wanted(p)) run(p, kind...);
  };
  const Batch qps = randomQps(1024);
  runWanted(qps);
  runWanted(qps, zerbal::KKTSolverType::CuDSS);
  runWanted(budgetQps(256, false), zerbal::KKTSolverType::CuDSS);
  const Batch diagonal = budgetQps(256, true);
  runWanted(diagonal, zerbal::KKTSolverType::Woodbury);
  runWanted(diagonal, zerbal::KKTSolverType::CuDSS);
  runWanted(controlQps(64));
  runWanted(portfolios(256));
  runWanted(smallSdps(64));
  printRatios();
  return 0;
}
