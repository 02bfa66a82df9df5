/*
 * Checks the device residual sequence against a host transcription of the same arithmetic. Problem
 * builds a seeded, batched test problem: a symmetric P with a banded pattern, an A whose row 1 and
 * column 2 never hold entries, the CSC view of A, and the x positions that carry extra duals z_x.
 * evaluate uploads it and runs the kernels in solver order, while reference reproduces each step
 * in plain loops. The tests compare the two within relative tolerances, check empty dimensions and
 * zero counts exactly, check the fused dot products bit for bit against an explicit 256-way tree
 * sum, and check that all outputs are bitwise identical across host thread schedules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/batched_vector.h"
#include "core/csr.h"
#include "core/residual_kernels.h"
#include "core/spmv.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::makeVector;
using testing::readVector;

using Values = std::vector<double>;
using Indices = std::vector<std::int64_t>;

// A fixed seed makes every run draw the same values; callers use a distinct seed per vector so the
// vectors differ from one another.
Values randomValues(std::size_t count, std::uint64_t seed, double lo = -1.0, double hi = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  Values v(count);
  for (double& x : v) x = dist(gen);
  return v;
}

// At least one element is allocated so an empty table still gets a real device pointer, while the
// copy moves host.size() elements, which is zero for an empty table.
std::int64_t* uploadIndices(const Indices& host) {
  std::int64_t* ptr = nullptr;
  cudaMalloc(&ptr, std::max<std::size_t>(1, host.size()) * sizeof(std::int64_t));
  cudaMemcpy(ptr, host.data(), host.size() * sizeof(std::int64_t), cudaMemcpyHostToDevice);
  return ptr;
}

// A small batch of problems with a symmetric P (both triangles), an A with an
// empty row and an empty column, and direct-x duals on some x entries.
struct Problem {
  std::int64_t n, m, batch;
  // positions holds x indices in [0, n) that carry a z_x dual; aColOffsets, aRowOfEntry and
  // aCsrPosition are the CSC view of A built below.
  Indices pOffsets, pCols, aOffsets, aCols, positions;
  Values pValues, aValues, q, b, x, s, z, z_x, tau, kappa;
  Indices aColOffsets, aRowOfEntry, aCsrPosition;

  Problem(std::int64_t n, std::int64_t m, std::int64_t batch, Indices positions)
      : n(n), m(m), batch(batch), positions(std::move(positions)) {
    // Row i considers columns i − 1 to i + 1, clipped to [0, n), and keeps j when (i + j) mod 3 ≠
    // 1. The rule is symmetric in i and j, so the pattern is symmetric: row 0 is {0} and row 1 is
    // {1, 2}.
    pOffsets = {0};
    for (std::int64_t i = 0; i < n; ++i) {
      for (std::int64_t j = std::max<std::int64_t>(0, i - 1); j <= std::min(n - 1, i + 1); ++j) {
        if ((i + j) % 3 != 1) pCols.push_back(j);
      }
      pOffsets.push_back(static_cast<std::int64_t>(pCols.size()));
    }
    aOffsets = {0};
    for (std::int64_t r = 0; r < m; ++r) {
      for (std::int64_t c = 0; c < n; ++c) {
        // Row r keeps column c unless r = 1, c = 2 or 7r + 3c is divisible by 4; for example, row
        // 0 drops column 0 (0 mod 4) and keeps column 1 (3).
        if (r != 1 && c != 2 && (r * 7 + c * 3) % 4 != 0) aCols.push_back(c);
      }
      aOffsets.push_back(static_cast<std::int64_t>(aCols.size()));
    }
    pValues = randomValues(pCols.size() * batch, 1);
    // Each entry (i, j) copies its value onto its mirror (j, i). When the mirror is visited later
    // it copies that same value back, so every pair ends equal within each problem of the batch.
    for (std::int64_t p = 0; p < batch; ++p) {  // symmetric values
      for (std::int64_t i = 0; i < n; ++i) {
        for (std::int64_t k = pOffsets[i]; k < pOffsets[i + 1]; ++k) {
          const std::int64_t j = pCols[k];
          for (std::int64_t t = pOffsets[j]; t < pOffsets[j + 1]; ++t) {
            if (pCols[t] == i) pValues[p * nnzP() + t] = pValues[p * nnzP() + k];
          }
        }
      }
    }
    aValues = randomValues(aCols.size() * batch, 2);
    q = randomValues(n * batch, 3);
    b = randomValues(m * batch, 4);
    x = randomValues(n * batch, 5);
    // s, z and z_x lie in [0.1, 2) and tau in [0.5, 1.5), so tau is never zero where the tau
    // residual divides by it.
    s = randomValues(m * batch, 6, 0.1, 2.0);
    z = randomValues(m * batch, 7, 0.1, 2.0);
    z_x = randomValues(count() * batch, 8, 0.1, 2.0);
    tau = randomValues(batch, 9, 0.5, 1.5);
    kappa = randomValues(batch, 10, 0.1, 1.0);
    // Counting sort: each column's count goes in slot c + 1, and the prefix sum turns the counts
    // into column start offsets.
    aColOffsets.assign(n + 1, 0);
    for (const std::int64_t c : aCols) ++aColOffsets[c + 1];
    for (std::int64_t c = 0; c < n; ++c) aColOffsets[c + 1] += aColOffsets[c];
    // next is each column's next free slot. Walking A row by row fills every column in ascending
    // row order, recording the row and the CSR position of each entry.
    Indices next(aColOffsets.begin(), aColOffsets.end() - 1);
    aRowOfEntry.resize(aCols.size());
    aCsrPosition.resize(aCols.size());
    for (std::int64_t r = 0; r < m; ++r) {
      for (std::int64_t k = aOffsets[r]; k < aOffsets[r + 1]; ++k) {
        const std::int64_t slot = next[aCols[k]]++;
        aRowOfEntry[slot] = r;
        aCsrPosition[slot] = k;
      }
    }
  }

  std::int64_t nnzP() const { return static_cast<std::int64_t>(pCols.size()); }
  std::int64_t nnzA() const { return static_cast<std::int64_t>(aCols.size()); }
  std::int64_t count() const { return static_cast<std::int64_t>(positions.size()); }
};

// Host copies of every device output, each laid out problem after problem.
struct Residuals {
  Values Px, w, Axs, r_x, r_z, r_tau, qx, bz, sz, xPx;
};

// The six steps of the residual evaluation, transcribed as plain loops.
Residuals reference(const Problem& p) {
  Residuals r;
  r.Px.assign(p.n * p.batch, 0.0);
  r.w.assign(p.n * p.batch, 0.0);
  r.Axs.assign(p.m * p.batch, 0.0);
  r.r_x.resize(p.n * p.batch);
  r.r_z.resize(p.m * p.batch);
  for (std::int64_t b = 0; b < p.batch; ++b) {
    for (std::int64_t i = 0; i < p.n; ++i) {  // 1. Px
      double acc = 0.0;
      for (std::int64_t k = p.pOffsets[i]; k < p.pOffsets[i + 1]; ++k) {
        // fma accumulation in column order for each row.
        acc = std::fma(p.pValues[b * p.nnzP() + k], p.x[b * p.n + p.pCols[k]], acc);
      }
      // The factor 1.0 mirrors alpha = 1 in the device SpMV call.
      r.Px[b * p.n + i] = acc * 1.0;
    }
    // The device builds the same sum through the CSC view in another order, which is why w is
    // compared with a tolerance.
    for (std::int64_t r0 = 0; r0 < p.m; ++r0) {  // 2. w = -A'z, transposed by rows
      for (std::int64_t k = p.aOffsets[r0]; k < p.aOffsets[r0 + 1]; ++k) {
        r.w[b * p.n + p.aCols[k]] -= p.aValues[b * p.nnzA() + k] * p.z[b * p.m + r0];
      }
    }
    for (std::int64_t k = 0; k < p.count(); ++k) {  // 3. + z_x at its positions
      r.w[b * p.n + p.positions[k]] += p.z_x[b * p.count() + k];
    }
    for (std::int64_t i = 0; i < p.m; ++i) {  // 4. Axs
      double acc = 0.0;
      for (std::int64_t k = p.aOffsets[i]; k < p.aOffsets[i + 1]; ++k) {
        acc += p.aValues[b * p.nnzA() + k] * p.x[b * p.n + p.aCols[k]];
      }
      r.Axs[b * p.m + i] = acc + p.s[b * p.m + i];
    }
    const double t = p.tau[b];  // 5. completion and dots
    // long double accumulators give the host dot products a more precise reference than the
    // device's double tree sums.
    long double qx = 0, bz = 0, sz = 0, xPx = 0;
    for (std::int64_t i = 0; i < p.n; ++i) {
      const std::int64_t k = b * p.n + i;
      qx += static_cast<long double>(p.q[k]) * p.x[k];
      xPx += static_cast<long double>(p.x[k]) * r.Px[k];
      // r_x = (w − Px) − tau·q; the parentheses fix the same grouping the device is expected to
      // use.
      r.r_x[k] = (r.w[k] - r.Px[k]) - t * p.q[k];
    }
    for (std::int64_t j = 0; j < p.m; ++j) {
      const std::int64_t k = b * p.m + j;
      bz += static_cast<long double>(p.b[k]) * p.z[k];
      sz += static_cast<long double>(p.s[k]) * p.z[k];
      r.r_z[k] = r.Axs[k] - t * p.b[k];
    }
    for (std::int64_t k = 0; k < p.count(); ++k) {  // 6. direct-x complementarity
      sz += static_cast<long double>(p.x[b * p.n + p.positions[k]]) * p.z_x[b * p.count() + k];
    }
    r.qx.push_back(static_cast<double>(qx));
    r.bz.push_back(static_cast<double>(bz));
    r.sz.push_back(static_cast<double>(sz));
    r.xPx.push_back(static_cast<double>(xPx));
    // r_tau = qx + bz + kappa + xPx / tau, summed before rounding back to double.
    r.r_tau.push_back(static_cast<double>(qx + bz + p.kappa[b] + xPx / t));
  }
  return r;
}

// The same sequence on the device, as the solver issues it.
Residuals evaluate(const Problem& p) {
  // The CSR objects size their value arrays for the whole batch; uploadStructure copies only the
  // pattern, so the values are copied separately, one block of nnz per problem.
  CSR P(p.n, p.n, p.nnzP(), p.batch), A(p.m, p.n, p.nnzA(), p.batch);
  P.uploadStructure(p.pOffsets.data(), p.pCols.data(), nullptr);
  A.uploadStructure(p.aOffsets.data(), p.aCols.data(), nullptr);
  cudaMemcpy(P.values.get(), p.pValues.data(), p.pValues.size() * sizeof(double),
             cudaMemcpyHostToDevice);
  cudaMemcpy(A.values.get(), p.aValues.data(), p.aValues.size() * sizeof(double),
             cudaMemcpyHostToDevice);
  std::int64_t* colOffsets = uploadIndices(p.aColOffsets);
  std::int64_t* rowOfEntry = uploadIndices(p.aRowOfEntry);
  std::int64_t* csrPosition = uploadIndices(p.aCsrPosition);
  std::int64_t* positions = uploadIndices(p.positions);
  const std::int64_t n = p.n, m = p.m, batch = p.batch;
  BatchedVector q = makeVector(p.q, n, batch), bv = makeVector(p.b, m, batch),
                x = makeVector(p.x, n, batch), s = makeVector(p.s, m, batch),
                z = makeVector(p.z, m, batch), z_x = makeVector(p.z_x, p.count(), batch),
                tau = makeVector(p.tau, 1, batch), kappa = makeVector(p.kappa, 1, batch);
  BatchedVector Px(n, batch), w(n, batch), Axs(m, batch), r_x(n, batch), r_z(m, batch),
      r_tau(1, batch), qx(1, batch), bz(1, batch), sz(1, batch), xPx(1, batch);
  csrSpMVBatched(n, n, P.nnz, batch, P.row_offsets.get(), P.col_indices.get(), 1.0, 0.0,
                 P.values.get(), x.data(), Px.data(), nullptr);
  // w = −1·Aᵀz walks the CSC tables, and csrPosition maps each CSC entry back to its value in A's
  // CSR value array, so no transposed copy of the values is needed.
  csrSpMVTransposeBatched_CSC(m, n, A.nnz, batch, colOffsets, rowOfEntry, -1.0, 0.0, csrPosition,
                              A.values.get(), z.data(), w.data(), nullptr);
  scatter_add_z_x_to_rx_inf(w.data(), z_x.data(), positions, batch, n, p.count(), nullptr);
  // Axs = A·x + s in one pass, with s as the initial value of each row.
  csrSpMVBatchedWithInit(m, n, A.nnz, batch, A.row_offsets.get(), A.col_indices.get(), 1.0,
                         A.values.get(), x.data(), Axs.data(), s.data(), nullptr);
  // Completes r_x, r_z and r_tau and writes the four dot products from the already computed Px, w
  // and Axs, so it must run after the three products above.
  fusedCompleteResidualsAndDots(n, m, batch, q.data(), x.data(), bv.data(), z.data(), s.data(),
                                Px.data(), w.data(), r_x.data(), Axs.data(), r_z.data(), tau.data(),
                                kappa.data(), r_tau.data(), qx.data(), bz.data(), sz.data(),
                                xPx.data(), nullptr);
  // Adds x_j·z_x into sz after the fused kernel wrote it, matching step 6 of the reference.
  accumulate_dot_xJ_zx(sz.data(), x.data(), z_x.data(), positions, batch, n, p.count(), nullptr);
  // Only the raw index tables need explicit freeing; the CSR objects and BatchedVectors release
  // their own storage.
  for (void* ptr : {static_cast<void*>(colOffsets), static_cast<void*>(rowOfEntry),
                    static_cast<void*>(csrPosition), static_cast<void*>(positions)}) {
    cudaFree(ptr);
  }
  return {readVector(Px),    readVector(w),  readVector(Axs), readVector(r_x), readVector(r_z),
          readVector(r_tau), readVector(qx), readVector(bz),  readVector(sz),  readVector(xPx)};
}

// The tolerance scales with the expected value: for want = 100 and tol = 1e-13 a difference up to
// about 1.01e-11 passes.
void expectNear(const Values& got, const Values& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " entry " << i;
  }
}

// Flattens every output into its bit pattern so one vector comparison checks all values exactly,
// telling −0.0 from 0.0.
std::vector<std::uint64_t> bits(const Residuals& r) {
  std::vector<std::uint64_t> out;
  for (const Values* v :
       {&r.Px, &r.w, &r.Axs, &r.r_x, &r.r_z, &r.r_tau, &r.qx, &r.bz, &r.sz, &r.xPx}) {
    for (const double d : *v) out.push_back(std::bit_cast<std::uint64_t>(d));
  }
  return out;
}

class Residual : public testing::ScheduledTest {};
ZERBAL_SCHEDULED_SUITE(Residual);

struct Size {
  std::int64_t n, m, batch;
  Indices positions;
};

// Cases: a small problem, a larger one with positions at both ends of x, one with no constraint
// rows, and one with no variables and no positions.
const Size kSizes[] = {
    {6, 4, 3, {1, 4, 0}}, {300, 520, 2, {299, 3, 150, 7}}, {5, 0, 2, {2}}, {0, 3, 2, {}}};

TEST_P(Residual, SixStepSequenceMatchesPlainLoops) {
  for (const Size& size : kSizes) {
    SCOPED_TRACE(std::to_string(size.n) + " x " + std::to_string(size.m));
    const Problem p(size.n, size.m, size.batch, size.positions);
    const Residuals got = evaluate(p), want = reference(p);
    expectNear(got.Px, want.Px, 1e-15, "Px");
    expectNear(got.w, want.w, 1e-14, "w");
    expectNear(got.Axs, want.Axs, 1e-14, "Axs");
    expectNear(got.r_x, want.r_x, 1e-14, "r_x");
    expectNear(got.r_z, want.r_z, 1e-14, "r_z");
    expectNear(got.qx, want.qx, 1e-13, "qx");
    expectNear(got.bz, want.bz, 1e-13, "bz");
    expectNear(got.sz, want.sz, 1e-13, "sz");
    expectNear(got.xPx, want.xPx, 1e-13, "xPx");
    expectNear(got.r_tau, want.r_tau, 1e-13, "r_tau");
  }
}

// With n = 0, qx is an empty sum and exactly 0, and so is xPx, so r_tau must equal bz + kappa
// exactly. With m = 0, bz is exactly 0, so (qx + 0) + kappa equals qx + kappa without rounding.
TEST_P(Residual, EmptyDimensionsGiveTheReducedTau) {
  const Problem noX(0, 3, 2, {});
  const Residuals a = evaluate(noX);
  for (std::int64_t b = 0; b < 2; ++b) {
    EXPECT_EQ(a.qx[b], 0.0);
    EXPECT_EQ(a.r_tau[b], a.bz[b] + noX.kappa[b]);
  }
  const Problem noRows(4, 0, 2, {1});
  const Residuals c = evaluate(noRows);
  for (std::int64_t b = 0; b < 2; ++b) {
    EXPECT_EQ(c.bz[b], 0.0);
    EXPECT_EQ(c.r_tau[b], (c.qx[b] + noRows.kappa[b]) + c.xPx[b] / noRows.tau[b]);
  }
}

// With a zero count, null z_x and position pointers are passed, and both kernels must leave w and
// the dot output untouched.
TEST_P(Residual, ZeroCountLeavesTheOutputsAlone) {
  BatchedVector w = makeVector({1, 2, 3, 4}, 2, 2), out = makeVector({5, 6}, 1, 2);
  scatter_add_z_x_to_rx_inf(w.data(), nullptr, nullptr, 2, 2, 0, nullptr);
  accumulate_dot_xJ_zx(out.data(), w.data(), nullptr, nullptr, 2, 2, 0, nullptr);
  EXPECT_EQ(readVector(w), (Values{1, 2, 3, 4}));
  EXPECT_EQ(readVector(out), (Values{5, 6}));
}

// The fused kernel's sums, transcribed: thread i of 256 accumulates entries
// i, i + 256, ... with fma, then the block halves its partials pairwise
// (entry i += entry i + h for h = 128, 64, ..., 1).
double treeDot(const double* u, const double* v, std::int64_t len) {
  // Example: for len = 1000 = 3 × 256 + 232, partials 0 to 231 take four terms and the rest take
  // three.
  double partial[256] = {};
  for (std::int64_t i = 0; i < 256; ++i) {
    for (std::int64_t j = i; j < len; j += 256) partial[i] = std::fma(u[j], v[j], partial[i]);
  }
  for (int h = 128; h > 0; h /= 2) {
    for (int i = 0; i < h; ++i) partial[i] += partial[i + h];
  }
  return partial[0];
}

// The dots and r_tau come out of that fixed order bit for bit, so every build
// and every run gives the same bits.
TEST_P(Residual, FusedDotsFollowTheFixedTreeOrder) {
  // Lengths above 256 give each partial several terms, so the per-thread fma order and the halving
  // tree both affect the last bits.
  const std::int64_t n = 1000, m = 700, batch = 2;
  const Values q = randomValues(n * batch, 21), x = randomValues(n * batch, 22),
               Px = randomValues(n * batch, 23), w = randomValues(n * batch, 24),
               b = randomValues(m * batch, 25), z = randomValues(m * batch, 26),
               s = randomValues(m * batch, 27), Axs = randomValues(m * batch, 28),
               tau = randomValues(batch, 29, 0.5, 1.5), kappa = randomValues(batch, 30);
  BatchedVector dq = makeVector(q, n, batch), dx = makeVector(x, n, batch),
                dPx = makeVector(Px, n, batch), dw = makeVector(w, n, batch),
                db = makeVector(b, m, batch), dz = makeVector(z, m, batch),
                ds = makeVector(s, m, batch), dAxs = makeVector(Axs, m, batch),
                dtau = makeVector(tau, 1, batch), dkappa = makeVector(kappa, 1, batch);
  BatchedVector r_x(n, batch), r_z(m, batch), r_tau(1, batch), qx(1, batch), bz(1, batch),
      sz(1, batch), xPx(1, batch);
  fusedCompleteResidualsAndDots(n, m, batch, dq.data(), dx.data(), db.data(), dz.data(), ds.data(),
                                dPx.data(), dw.data(), r_x.data(), dAxs.data(), r_z.data(),
                                dtau.data(), dkappa.data(), r_tau.data(), qx.data(), bz.data(),
                                sz.data(), xPx.data(), nullptr);
  const Values gotQx = readVector(qx), gotBz = readVector(bz), gotSz = readVector(sz),
               gotXPx = readVector(xPx), gotTau = readVector(r_tau);
  for (std::int64_t p = 0; p < batch; ++p) {
    const double wantQx = treeDot(&q[p * n], &x[p * n], n);
    const double wantXPx = treeDot(&x[p * n], &Px[p * n], n);
    const double wantBz = treeDot(&b[p * m], &z[p * m], m);
    const double wantSz = treeDot(&z[p * m], &s[p * m], m);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(gotQx[p]), std::bit_cast<std::uint64_t>(wantQx));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(gotBz[p]), std::bit_cast<std::uint64_t>(wantBz));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(gotSz[p]), std::bit_cast<std::uint64_t>(wantSz));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(gotXPx[p]), std::bit_cast<std::uint64_t>(wantXPx));
    // The grouping is explicit; adding in another order can change the last bit, and the
    // comparison is bitwise.
    const double wantTau = ((wantQx + wantBz) + kappa[p]) + wantXPx / tau[p];
    EXPECT_EQ(std::bit_cast<std::uint64_t>(gotTau[p]), std::bit_cast<std::uint64_t>(wantTau));
  }
}

// Every result of the sequence is bitwise the same in every schedule.
TEST(ResidualRepeatability, BitwiseAcrossSchedules) {
  // Positions include both ends of x, 0 and 699. The default schedule gives the baseline, and the
  // three others run threads in reverse or shuffled order.
  const Problem p(700, 300, 3, {0, 699, 350, 12, 13});
  host::setSchedule({});
  const std::vector<std::uint64_t> first = bits(evaluate(p));
  for (const host::Schedule& schedule : {host::Schedule{true, host::ThreadOrder::Reverse, 4},
                                         host::Schedule{true, host::ThreadOrder::Shuffled, 5},
                                         host::Schedule{true, host::ThreadOrder::Shuffled, 6}}) {
    host::setSchedule(schedule);
    EXPECT_EQ(bits(evaluate(p)), first);
  }
  // Restores the default schedule so later tests run as usual; EXPECT_EQ does not abort, so this
  // line is reached even after a mismatch.
  host::setSchedule({});
}

}  // namespace
}  // namespace zerbal
