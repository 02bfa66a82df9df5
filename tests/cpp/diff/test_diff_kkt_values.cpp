// The values of the differentiation system against a dense J assembled from
// the cone derivatives in their own forms (expansion unknowns eliminated),
// and the cuDSS adjoint and forward solves against dense solves of M; the
// failure reports of the cuDSS phases through failure injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../dense_test_support.h"
#include "../device_test_support.h"
#include "../host_schedules.h"
#include "core/cuda_check.h"
#include "diff/system/diff_kkt.h"
#include "diff/system/diff_kkt_report.h"
#include "diff_kkt_test_support.h"
#include "platform/host/cudss.h"
#include "platform/host/runtime.h"

namespace zerbal {
namespace {

using Index = std::int64_t;
using Vec = std::vector<double>;
using testing::Dense;
using testing::denseSolve;
using testing::EveryFamily;
using testing::Patterns;
using testing::readVector;

// Random inputs of every family, one batch of values each.
struct Inputs {
  // A fixed seed keeps every input, and with it each expected entry, the same from run to run and
  // across schedules.
  std::mt19937 rng{7};
  // Holds every device vector that make creates, so the raw pointers stored in `in` stay owned for
  // the life of Inputs; slice finds its data again by comparing against these.
  std::vector<BatchedVector> owned;
  DiffKktInputs in{};

  // Draws uniform values in [-1, 1) for each problem of the batch. A length of 0 is raised to 1,
  // so a family with no entries still gets a pointer and one padding value per problem. For
  // example, length 0 and batch 2 give two values with n = 1.
  const double* make(Index length, Index batch) {
    std::uniform_real_distribution<double> f(-1.0, 1.0);
    Vec v(static_cast<std::size_t>(std::max<Index>(length, 1) * batch));
    for (double& x : v) x = f(rng);
    owned.push_back(testing::makeVector(v, std::max<Index>(length, 1), batch));
    return owned.back().data();
  }

  // Fills every field of DiffKktInputs from the sizes DiffKKT computed. The order of the make
  // calls fixes which draws of the seeded stream each input receives, so reordering them changes
  // all the values.
  Inputs(const DiffKKT& k, Index nnzP, Index nnzA, Index B) {
    const DiffKktSizes& s = k.sizes;
    in.nnzP = nnzP;
    in.nnzA = nnzA;
    in.P = make(nnzP, B);
    in.A = make(nnzA, B);
    in.q = make(s.n, B);
    in.b = make(s.m, B);
    in.w_x = make(s.n, B);
    in.w_z = make(s.m, B);
    in.w_tau = make(1, B);
    in.nonneg_D = make(k.num_nonneg, B);
    in.soc_D = make(s.soc_packed_len, B);
    in.exp_D = make(k.lists.exp_block_slots.size, B);
    in.power_D = make(k.lists.pow_block_slots.size, B);
    in.psd_jacobian = make(s.psd_packed_len, B);
    // These three SOC vectors share the bigsoc length, and the two scalar sets below get one value
    // per large cone.
    for (const double** p : {&in.soc_d, &in.soc_u, &in.soc_v}) *p = make(s.bigsoc_len, B);
    for (const double** p : {&in.soc_alpha, &in.soc_beta}) *p = make(s.num_bigsoc, B);
    for (const double** p : {&in.gp_d, &in.gp_u1, &in.gp_w1, &in.gp_u2, &in.gp_w2, &in.gp_u3}) {
      *p = make(s.genpow_len, B);
    }
    in.gp_sigma = make(s.num_genpow, B);
    in.xnonneg_H = make(s.xnonneg_h_len, B);
    in.xsoc_H = make(s.xsoc_h_len, B);
    in.xpsd_H = make(s.xpsd_h_len, B);
    in.xexp_H = make(s.xexp_h_len, B);
    in.xpow_H = make(s.xpow_h_len, B);
    for (const double** p :
         {&in.xgp_d, &in.xgp_u1, &in.xgp_w1, &in.xgp_u2, &in.xgp_w2, &in.xgp_u3}) {
      *p = make(s.xgenpow_len, B);
    }
    in.xgp_sigma = make(s.num_xgenpow, B);
    for (const double** p : {&in.xsoc_d, &in.xsoc_u, &in.xsoc_v}) *p = make(s.xbigsoc_len, B);
    for (const double** p : {&in.xsoc_alpha, &in.xsoc_beta}) *p = make(s.num_xbigsoc, B);
  }

  // Problem b's slice of an input of `length` per problem, on the host.
  Vec slice(const double* device, Index length, Index b) const {
    // Reads the whole batch back and cuts out problem b. The stride is the stored v.n, which may
    // be the padded 1 rather than `length`: for length 0 and b = 1 this gives an empty slice
    // starting at offset 1.
    for (const BatchedVector& v : owned) {
      if (v.data() == device) {
        const Vec all = readVector(v);
        return Vec(all.begin() + b * v.n, all.begin() + b * v.n + length);
      }
    }
    // A pointer that make did not create records a test failure and yields an empty slice.
    ADD_FAILURE() << "unknown input";
    return {};
  }
};

// J of problem b from the cone derivatives in their own forms: the slack
// blocks hold -D' and the z_x rows of a direct-x cone I - D' and -D'; the
// families run in the cone record's processing order, each cone at its
// input-layout rows.
class ExpectedJ {
 public:
  // J_ has side expansion_start, the unknowns that remain after elimination. The linear rows are
  // written first. slackCones then overwrites whole slack blocks, and directCones adds with +=
  // onto rows and columns that the linear part may already hold.
  ExpectedJ(const EveryFamily& f, const Patterns& pat, const DiffKKT& k, const Inputs& in, Index b)
      : f_(f), c_(f.cones), k_(k), in_(in), b_(b), J_(k.sizes.expansion_start) {
    n_ = f.n;
    m_ = f.m;
    linearRows(pat);
    slackCones();
    directCones();
  }
  const Dense& matrix() const { return J_; }

 private:
  Vec get(const double* p, Index len) const { return in_.slice(p, len, b_); }
  // Slack rows follow the n x rows and the m z rows.
  Index sRow(Index i) const { return n_ + m_ + i; }

  // Rows 0..n-1 are x, n..n+m-1 are z, n+m.. are slack, and the last row before the expansion
  // unknowns is tau. P is mirrored from its stored upper triangle. Each A entry is placed at (z
  // row, column) and at its transpose.
  void linearRows(const Patterns& pat) {
    const Vec P = get(in_.in.P, pat.P.columns.size());
    const Vec A = get(in_.in.A, pat.A.columns.size());
    const Vec q = get(in_.in.q, n_), bv = get(in_.in.b, m_);
    const Vec wx = get(in_.in.w_x, n_), wz = get(in_.in.w_z, m_), wt = get(in_.in.w_tau, 1);
    const Index tau = k_.sizes.expansion_start - 1;
    for (Index i = 0; i < n_; ++i) {
      for (Index e = pat.P.offsets[i]; e < pat.P.offsets[i + 1]; ++e) {
        const Index j = pat.P.columns[e];
        if (j < i) continue;  // the upper triangle is read
        J_(i, j) += P[e];
        // A diagonal entry is added once, and an off-diagonal entry is added at both (i, j) and
        // (j, i).
        if (j != i) J_(j, i) += P[e];
      }
      J_(tau, i) = q[i];
      J_(i, tau) = wx[i];
    }
    for (Index i = 0; i < m_; ++i) {
      for (Index e = pat.A.offsets[i]; e < pat.A.offsets[i + 1]; ++e) {
        J_(n_ + i, pat.A.columns[e]) += A[e];
        J_(pat.A.columns[e], n_ + i) += A[e];
      }
      // Each z row holds 1 on its own diagonal and +1 on its slack, and the slack row holds -1 on
      // that z.
      J_(n_ + i, n_ + i) = 1.0;
      J_(n_ + i, sRow(i)) = 1.0;
      J_(sRow(i), n_ + i) = -1.0;
      J_(tau, n_ + i) = -bv[i];
      J_(n_ + i, tau) = wz[i];
    }
    J_(tau, tau) = wt[0];
    const Vec nonneg = get(in_.in.nonneg_D, c_.num_nonneg_cones);
    // Zero-cone slacks get a fixed -1, while nonneg slacks get -D with one value per cone.
    for (Index i = 0; i < c_.num_zero_cones; ++i) J_(sRow(i), sRow(i)) = -1.0;
    for (Index i = 0; i < c_.num_nonneg_cones; ++i) {
      const Index r = sRow(c_.num_zero_cones + i);
      J_(r, r) = -nonneg[i];
    }
  }

  // J[s_(a0+c)][s_(a0+r)] = -D(r, c) for a d x d block at slack row a0.
  template <class D>
  void slackBlock(Index a0, Index d, D derivative) {
    for (Index r = 0; r < d; ++r) {
      // The derivative's column picks the J row, so the block is stored transposed. For d = 2 and
      // a0 = 3, derivative(0, 1) lands at J(sRow(4), sRow(3)).
      for (Index col = 0; col < d; ++col) J_(sRow(a0 + col), sRow(a0 + r)) = -derivative(r, col);
    }
  }

  static std::vector<Index> offsetsOf(const std::vector<Index>& userSizes,
                                      const std::vector<Index>& order) {
    // Prefix sums of the user-order sizes are looked up by each processed cone's user index. For
    // sizes {3, 5, 2} and order {2, 0}, the starts are {0, 3, 8, 10}, and the result is {8, 0}.
    std::vector<Index> starts{0};
    for (const Index s : userSizes) starts.push_back(starts.back() + s);
    std::vector<Index> out;
    for (const Index c : order) out.push_back(starts[c]);
    return out;
  }

  void slackCones() {
    const DiffKktSizes& s = k_.sizes;
    // `row` advances past each family's total slack length, while each cone inside a family sits
    // at its user-layout offset.
    Index row = c_.num_zero_cones + c_.num_nonneg_cones;
    const Vec socD = get(in_.in.soc_D, s.soc_packed_len);
    const Vec d = get(in_.in.soc_d, s.bigsoc_len), u = get(in_.in.soc_u, s.bigsoc_len),
              v = get(in_.in.soc_v, s.bigsoc_len);
    const Vec alpha = get(in_.in.soc_alpha, s.num_bigsoc),
              beta = get(in_.in.soc_beta, s.num_bigsoc);
    const std::vector<Index> socRows = offsetsOf(c_.soc_cone_dims_user, c_.soc_order);
    Index packed = 0, large = 0, ordinal = 0;
    for (std::size_t k = 0; k < c_.soc_cone_dims.size(); ++k) {
      const Index dim = c_.soc_cone_dims[k], a0 = row + socRows[k];
      // Cones of dimension 5 and up use diag(d) + alpha u u' + beta v v'. Here `large` indexes the
      // concatenated entries and `ordinal` indexes the per-cone scalars.
      if (dim >= 5) {
        slackBlock(a0, dim, [&](Index r, Index col) {
          return (r == col ? d[large + r] : 0.0) + alpha[ordinal] * u[large + r] * u[large + col] +
                 beta[ordinal] * v[large + r] * v[large + col];
        });
        large += dim;
        ++ordinal;
      } else {
        slackBlock(a0, dim, [&](Index r, Index col) {
          const Index mn = std::min(r, col), mx = std::max(r, col);
          // Packed upper triangle, row by row. For dim 3, row 1 starts at 3, so (mn = 1, mx = 2)
          // gives 1*(6-1+1)/2 + 1 = 4.
          return socD[packed + mn * (2 * dim - mn + 1) / 2 + (mx - mn)];
        });
        // Each small cone consumes dim(dim+1)/2 packed values.
        packed += dim * (dim + 1) / 2;
      }
    }
    row += c_.soc_total;
    std::vector<Index> svecUser;
    // A PSD cone of order k occupies k(k+1)/2 svec rows of the slack layout.
    for (const Index k : c_.psd_cone_dims_user) svecUser.push_back(k * (k + 1) / 2);
    const std::vector<Index> psdRows = offsetsOf(svecUser, c_.psd_order);
    const Vec jac = get(in_.in.psd_jacobian, s.psd_packed_len);
    packed = 0;
    for (std::size_t k = 0; k < c_.psd_cone_dims.size(); ++k) {
      const Index t = c_.psd_cone_dims[k] * (c_.psd_cone_dims[k] + 1) / 2;
      slackBlock(row + psdRows[k], t, [&](Index r, Index col) {
        const Index mn = std::min(r, col), mx = std::max(r, col);
        // The Jacobian is read as a packed lower triangle of the t x t block. For (mx = 2, mn =
        // 1), the index is 3 + 1 = 4 past the cone's start.
        return jac[packed + mx * (mx + 1) / 2 + mn];
      });
      // The Jacobian block of a cone with t svec entries has t(t+1)/2 stored values.
      packed += t * (t + 1) / 2;
    }
    row += c_.psd_svec_total;
    // Exponential and power derivatives are 3 x 3 row-major, nine values per cone, and each cone
    // advances `row` by 3 in the loop header.
    const Vec expD = get(in_.in.exp_D, 9 * c_.num_exp_cones);
    const Vec powD = get(in_.in.power_D, 9 * c_.num_power_cones);
    for (Index e = 0; e < c_.num_exp_cones; ++e, row += 3) {
      slackBlock(row, 3, [&](Index r, Index col) { return expD[9 * e + 3 * r + col]; });
    }
    for (Index e = 0; e < c_.num_power_cones; ++e, row += 3) {
      slackBlock(row, 3, [&](Index r, Index col) { return powD[9 * e + 3 * r + col]; });
    }
    std::vector<Index> gpUser;
    // A generalized power cone's slack length is its head length plus its tail length.
    for (std::size_t i = 0; i < c_.gen_power_dim1s_user.size(); ++i) {
      gpUser.push_back(c_.gen_power_dim1s_user[i] + c_.gen_power_dim2s_user[i]);
    }
    const std::vector<Index> gpRows = offsetsOf(gpUser, c_.gen_power_order);
    const Rank3 g = rank3(in_.in.gp_d, in_.in.gp_u1, in_.in.gp_w1, in_.in.gp_u2, in_.in.gp_w2,
                          in_.in.gp_u3, in_.in.gp_sigma, s.genpow_len, s.num_genpow);
    // `entry` runs over the concatenated generalized-power entries, while k selects the cone's
    // sigma.
    Index entry = 0;
    for (std::size_t k = 0; k < c_.gen_power_dim1s.size(); ++k) {
      const Index dim = c_.gen_power_dim1s[k] + c_.gen_power_dim2s[k];
      slackBlock(row + gpRows[k], dim,
                 [&](Index r, Index col) { return g.at(entry + r, entry + col, k); });
      entry += dim;
    }
  }

  // D = diag(d) + u1 w1' + u2 w2' + sigma u3 u3'.
  struct Rank3 {
    Vec d, u1, w1, u2, w2, u3, sigma;
    // Entry (r, c) of diag(d) + u1 w1' + u2 w2' + sigma u3 u3'. The indices r and c are already
    // offset into the concatenated vectors.
    double at(Index r, Index c, std::size_t cone) const {
      return (r == c ? d[r] : 0.0) + u1[r] * w1[c] + u2[r] * w2[c] + sigma[cone] * u3[r] * u3[c];
    }
  };
  Rank3 rank3(const double* d, const double* u1, const double* w1, const double* u2,
              const double* w2, const double* u3, const double* sigma, Index len,
              Index cones) const {
    // Entry vectors are sliced by the summed length, and sigma by the cone count.
    return {get(d, len),  get(u1, len), get(w1, len),     get(u2, len),
            get(w2, len), get(u3, len), get(sigma, cones)};
  }

  // Direct-x cones get their own z_x rows, starting at z0 = n + 2m right after the slack rows,
  // laid out consecutively in dir_cones order. Their x columns come from cone.indices.
  void directCones() {
    const DiffKktSizes& s = k_.sizes;
    const Vec nonnegH = get(in_.in.xnonneg_H, s.xnonneg_h_len);
    const Vec socH = get(in_.in.xsoc_H, s.xsoc_h_len);
    const Vec psdH = get(in_.in.xpsd_H, s.xpsd_h_len);
    const Vec expH = get(in_.in.xexp_H, s.xexp_h_len);
    const Vec powH = get(in_.in.xpow_H, s.xpow_h_len);
    const Rank3 g = rank3(in_.in.xgp_d, in_.in.xgp_u1, in_.in.xgp_w1, in_.in.xgp_u2, in_.in.xgp_w2,
                          in_.in.xgp_u3, in_.in.xgp_sigma, s.xgenpow_len, s.num_xgenpow);
    const Vec d = get(in_.in.xsoc_d, s.xbigsoc_len), u = get(in_.in.xsoc_u, s.xbigsoc_len),
              v = get(in_.in.xsoc_v, s.xbigsoc_len);
    const Vec alpha = get(in_.in.xsoc_alpha, s.num_xbigsoc),
              beta = get(in_.in.xsoc_beta, s.num_xbigsoc);
    // dir_cones may interleave kinds, so each family keeps its own read offset, and p0 tracks the
    // z_x row.
    Index p0 = 0, nonnegAt = 0, socAt = 0, psdAt = 0, expAt = 0, powAt = 0;
    Index gpEntry = 0, gpCone = 0, bigEntry = 0, bigCone = 0;
    const Index z0 = n_ + 2 * m_;
    for (const SupportedXConeT& cone : c_.dir_cones) {
      const Index len = cone.numel();
      // Each lambda captures its offset by value at creation, because the shared counters advance
      // right after and D is only called later in the loop below.
      std::function<double(Index, Index)> D;
      switch (cone.kind) {
        case XConeKind::Nonneg:
          D = [&, at = nonnegAt](Index r, Index c) { return r == c ? nonnegH[at + r] : 0.0; };
          nonnegAt += len;
          break;
        case XConeKind::SOC:
          // The cut-off matches slackCones: a length of 5 or more uses the rank-two form, and
          // smaller cones use a dense len x len row-major block.
          if (len > 4) {
            D = [&, at = bigEntry, q = bigCone](Index r, Index c) {
              return (r == c ? d[at + r] : 0.0) + alpha[q] * u[at + r] * u[at + c] +
                     beta[q] * v[at + r] * v[at + c];
            };
            bigEntry += len;
            ++bigCone;
          } else {
            D = [&, at = socAt, len](Index r, Index c) { return socH[at + len * r + c]; };
            socAt += len * len;
          }
          break;
        case XConeKind::PSD:
          D = [&, at = psdAt, len](Index r, Index c) { return psdH[at + len * r + c]; };
          psdAt += len * len;
          break;
        case XConeKind::Exp:
          D = [&, at = expAt](Index r, Index c) { return expH[at + 3 * r + c]; };
          expAt += 9;
          break;
        case XConeKind::Power:
          D = [&, at = powAt](Index r, Index c) { return powH[at + 3 * r + c]; };
          powAt += 9;
          break;
        case XConeKind::GenPower:
          D = [&, at = gpEntry, h = gpCone](Index r, Index c) {
            return g.at(at + r, at + c, static_cast<std::size_t>(h));
          };
          gpEntry += len;
          ++gpCone;
          break;
      }
      for (Index r = 0; r < len; ++r) {
        // Each x entry the cone covers gets +1 on the cone's z_x column, the x-side coupling to
        // z_x.
        J_(cone.indices[r], z0 + p0 + r) += 1.0;
        for (Index c = 0; c < len; ++c) {
          // Row z_(p0+c): I - D' on z_x and -D' on the cone's x entries.
          J_(z0 + p0 + c, z0 + p0 + r) += (r == c ? 1.0 : 0.0) - D(r, c);
          // Adds rather than assigns, since a cone's x columns may already hold P or A entries
          // from linearRows.
          J_(z0 + p0 + c, cone.indices[r]) += -D(r, c);
        }
      }
      p0 += len;
    }
  }

  // These are references: the EveryFamily, DiffKKT and Inputs must outlive this object. The test
  // copies matrix() out before the temporary ends.
  const EveryFamily& f_;
  const Cones& c_;
  const DiffKKT& k_;
  const Inputs& in_;
  Index b_, n_ = 0, m_ = 0;
  Dense J_;
};

// Each test in this fixture runs once per host schedule, with two problems per batch sharing one
// pattern.
class DiffKktSystem : public testing::ScheduledTest {
 protected:
  static constexpr Index B = 2;
  EveryFamily f{B};
  Patterns pat{f.n, f.m};

  DiffKKT build() {
    // Builds from the shared sparsity patterns. populate must follow before the values mean
    // anything, and factorize must follow before any solve.
    return DiffKKT(f.n, f.m, B, pat.P.offsets.data(), pat.P.columns.data(),
                   static_cast<Index>(pat.P.columns.size()), pat.A.offsets.data(),
                   pat.A.columns.data(), static_cast<Index>(pat.A.columns.size()), f.cones, 1,
                   nullptr);
  }

  // M of problem b from the stored upper triangle, duplicates summed.
  static Dense storedMatrix(const DiffKKT& k, Index b) {
    // Rows are in CSR form over `order` rows. Values are problem-major, nnz per problem, so
    // problem b starts at b * nnz. Off-diagonal entries are mirrored, and += sums repeated column
    // indices.
    const std::vector<Index> offsets = testing::readTable(k.kkt.row_offsets.get(), k.order + 1);
    const std::vector<Index> columns = testing::readTable(k.kkt.col_indices.get(), k.kkt.nnz);
    const Vec values = testing::readTable(k.kkt.values.get(), k.kkt.nnz * k.batch);
    Dense M(k.order);
    for (Index r = 0; r < k.order; ++r) {
      for (Index e = offsets[r]; e < offsets[r + 1]; ++e) {
        M(r, columns[e]) += values[b * k.kkt.nnz + e];
        if (columns[e] != r) M(columns[e], r) += values[b * k.kkt.nnz + e];
      }
    }
    return M;
  }
};

TEST_P(DiffKktSystem, ValuesHoldJWithTheExpansionUnknownsEliminated) {
  DiffKKT k = build();
  const Inputs inputs(k, pat.P.columns.size(), pat.A.columns.size(), B);
  k.populate(inputs.in, f.cones, nullptr);
  // N is the number of J unknowns kept. dim also counts the expansion unknowns, and order is twice
  // dim, given the two diagonal blocks checked below.
  const Index N = k.sizes.expansion_start, dim = k.dim;
  for (Index b = 0; b < B; ++b) {
    const Dense M = storedMatrix(k, b);
    for (Index i = 0; i < dim; ++i) {
      // The top-left block is exactly the identity, and the bottom-right block is the regularising
      // shift.
      EXPECT_EQ(M(i, i), 1.0);
      EXPECT_EQ(M(dim + i, dim + i), -1e-8);
    }
    // J[r][c] = M(c, dim + r); the expansion rows have J[E][E] = 1 and no
    // other expansion entry, so eliminating them gives J11 - J12 J21.
    const Dense expected = ExpectedJ(f, pat, k, inputs, b).matrix();
    for (Index r = 0; r < N; ++r) {
      for (Index c = 0; c < N; ++c) {
        // The upper-right block stores J transposed, so J[r][c] is read from M(c, dim + r).
        double value = M(c, dim + r);
        // For each expansion index e, the term is J[r][e] times J[e][c], read through the same
        // transposed layout.
        for (Index e = N; e < dim; ++e) value -= M(e, dim + r) * M(c, dim + e);
        // An absolute tolerance of 1e-12, since every input lies in [-1, 1).
        EXPECT_NEAR(value, expected(r, c), 1e-12)
            << "problem " << b << " J[" << r << "][" << c << "]";
      }
    }
  }
}

// The shift -1e-8 I only serves the factorisation: the solves answer the
// unshifted system [[I, J'], [J, 0]], to which the shift's bias (1e-5 here)
// is far above the tolerance.
TEST_P(DiffKktSystem, AdjointAndForwardSolvesMatchDenseSolvesOfTheUnshiftedM) {
  DiffKKT k = build();
  const Inputs inputs(k, pat.P.columns.size(), pat.A.columns.size(), B);
  k.populate(inputs.in, f.cones, nullptr);
  // populate must precede factorize, and factorize must precede either solve.
  k.factorize(nullptr);
  const Index N = k.sizes.expansion_start;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Vec g(static_cast<std::size_t>(N * B));
  for (double& x : g) x = unit(rng);
  // g is problem-major with N values per problem, and the outputs have the same shape.
  BatchedVector gd = testing::makeVector(g, N, B), out(N, B), fwd(N, B);
  // Stale values past N must not reach the solve.
  k.aug_rhs.setConstant(7.0, nullptr);
  k.solveAdjoint(gd.data(), out.data(), nullptr);
  k.solveForward(gd.data(), fwd.data(), nullptr);
  const Vec adjoint = readVector(out), forward = readVector(fwd);
  for (Index b = 0; b < B; ++b) {
    Dense M = storedMatrix(k, b);
    // Zeroing the shift gives the unshifted matrix that the solves are expected to answer.
    for (Index i = k.dim; i < k.order; ++i) M(i, i) = 0.0;
    // The adjoint places g in the second block and reads the first block of the solution. The
    // forward solve places g in the first block and reads the second block at dim + i.
    Vec rhsAdjoint(static_cast<std::size_t>(k.order), 0.0), rhsForward = rhsAdjoint;
    for (Index i = 0; i < N; ++i) {
      rhsAdjoint[k.dim + i] = g[b * N + i];
      rhsForward[i] = g[b * N + i];
    }
    const Vec u = denseSolve(M, rhsAdjoint), v = denseSolve(M, rhsForward);
    for (Index i = 0; i < N; ++i) {
      // A tolerance relative to the size of each dense component, with a floor of 1e-10 near zero.
      EXPECT_NEAR(adjoint[b * N + i], u[i], 1e-10 * (1.0 + std::abs(u[i]))) << b << ":" << i;
      EXPECT_NEAR(forward[b * N + i], v[k.dim + i], 1e-10 * (1.0 + std::abs(v[k.dim + i])))
          << b << ":" << i;
    }
  }
}

// Failures of the cuDSS phases: the report on standard error and the thrown
// text, by phase and status.
struct PhaseFailure {
  host::CudssCall call;
  cudssStatus_t status;
  // An empty firstLine means the phase is expected to print nothing to standard error and only
  // throw.
  std::string firstLine, thrown;
};

class DiffKktFailures : public ::testing::TestWithParam<PhaseFailure> {
 protected:
  // Clears the injected failure so it cannot leak into later tests, then checks that no CUDA error
  // was left pending.
  void TearDown() override {
    host::clearCudssFailures();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
};

TEST_P(DiffKktFailures, ReportAndThrowWithTheStatusName) {
  const PhaseFailure& c = GetParam();
  Cones cones;
  // One nonneg cone with n = m = 1 is the smallest system that runs every phase; the expected
  // reports name its size as 8x8 with nnz 20.
  cones.num_nonneg_cones = 1;
  cones.setup(1, nullptr);
  const std::vector<Index> offsets{0, 1}, columns{0};
  // The count is taken before construction, so the check at the end covers objects destroyed
  // during unwinding.
  const Index live = host::counters().liveAllocations;
  auto run = [&] {
    DiffKKT k(1, 1, 1, offsets.data(), columns.data(), 1, offsets.data(), columns.data(), 1, cones,
              1, nullptr);
    BatchedVector g(4, 1), out(4, 1);
    k.factorize(nullptr);
    k.solveAdjoint(g.data(), out.data(), nullptr);
    k.solveForward(g.data(), out.data(), nullptr);
  };
  // The first call of the chosen phase returns the given status; all other calls behave normally.
  host::failNthCudssCall(c.call, 1, c.status);
  ::testing::internal::CaptureStderr();
  try {
    // Construction, factorize and the two solves run in turn, so the failing phase decides which
    // message is thrown.
    run();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), c.thrown);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // For these phases only the thrown text is checked, and standard error must stay empty.
  if (c.firstLine.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
    // After the first line, the report goes on to give the system size and a GPU memory line.
    EXPECT_NE(err.find("\n  KKT dim: 8x8, "), std::string::npos) << err;
    EXPECT_NE(err.find("\n  GPU memory: "), std::string::npos) << err;
  }
  // Every allocation made before the failure is released by the time the exception leaves run.
  EXPECT_EQ(host::counters().liveAllocations, live);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, DiffKktFailures,
    ::testing::Values(
        PhaseFailure{host::CudssCall::Create, CUDSS_STATUS_ALLOC_FAILED, "",
                     "DiffKKT cudssCreate failed: cuDSS ALLOC_FAILED (out of GPU memory)"},
        PhaseFailure{host::CudssCall::MatrixCreateDn, CUDSS_STATUS_INVALID_VALUE, "",
                     "DiffKKT cudssMatrixCreateDn (rhs) failed: cuDSS INVALID_VALUE"},
        PhaseFailure{host::CudssCall::Analysis, CUDSS_STATUS_ALLOC_FAILED,
                     "DiffKKT symbolic analysis failed (cuDSS status: ALLOC_FAILED (out of GPU "
                     "memory))",
                     "DiffKKT symbolic analysis failed: cuDSS ALLOC_FAILED (out of GPU memory) "
                     "(KKT 8x8, nnz=20, batch=1)"},
        PhaseFailure{host::CudssCall::Factorization, CUDSS_STATUS_ALLOC_FAILED,
                     "DiffKKT factorization failed (cuDSS status: ALLOC_FAILED (out of GPU "
                     "memory))",
                     "DiffKKT factorization failed: cuDSS ALLOC_FAILED (out of GPU memory) (KKT "
                     "8x8, nnz=20, batch=1). Insufficient GPU memory for backward pass. Try "
                     "reducing batch_size or freeing GPU memory."},
        PhaseFailure{host::CudssCall::Solve, CUDSS_STATUS_ALLOC_FAILED,
                     "DiffKKT adjoint solve failed (cuDSS status: ALLOC_FAILED (out of GPU "
                     "memory))",
                     "DiffKKT adjoint solve failed: cuDSS ALLOC_FAILED (out of GPU memory) (KKT "
                     "8x8, batch=1). Insufficient GPU memory. Try reducing batch_size or freeing "
                     "GPU memory."},
        PhaseFailure{host::CudssCall::Solve, static_cast<cudssStatus_t>(9),
                     "DiffKKT adjoint solve failed (cuDSS status: UNKNOWN)",
                     "DiffKKT adjoint solve failed: cuDSS UNKNOWN (KKT 8x8, batch=1)"}));

TEST(DiffKkt, AnAllocationFailureAnywhereInTheConstructionLeaksNothing) {
  EveryFamily f(2);
  const Patterns pat(f.n, f.m);
  const std::uint64_t live = host::counters().liveAllocations;
  int failures = 0;
  // Fails the 1st, then the 2nd, and so on, allocation until a construction completes. Each failed
  // attempt must leave the live count unchanged.
  for (std::uint64_t nth = 1;; ++nth) {
    host::failNthAllocation(nth);
    bool built = false;
    try {
      DiffKKT k(f.n, f.m, 2, pat.P.offsets.data(), pat.P.columns.data(),
                static_cast<Index>(pat.P.columns.size()), pat.A.offsets.data(),
                pat.A.columns.data(), static_cast<Index>(pat.A.columns.size()), f.cones, 1,
                nullptr);
      built = true;
    } catch (const std::exception&) {
      ++failures;
    }
    // Injection is switched off before any check. cudaGetLastError clears the error an injected
    // failure may have left, so it does not affect the next attempt.
    host::failNthAllocation(0);
    (void)cudaGetLastError();
    EXPECT_EQ(host::counters().liveAllocations, live) << nth;
    // The first build that completes means nth has passed the last allocation, so no later index
    // can fail.
    if (built) break;
  }
  // More than 40 failed attempts shows that construction has at least that many allocation points,
  // each of which was exercised.
  EXPECT_GT(failures, 40);
}

TEST(DiffKkt, FactorizeAfterReleaseIsRefusedAndSetupRestoresIt) {
  Cones cones;
  cones.num_zero_cones = 1;
  cones.setup(1, nullptr);
  const std::vector<Index> offsets{0, 1}, columns{0};
  DiffKKT k(1, 1, 1, offsets.data(), columns.data(), 1, offsets.data(), columns.data(), 1, cones, 1,
            nullptr);
  host::resetCudssCounters();
  // With the counters reset, setupCudss is shown to run no symbolic analysis.
  k.setupCudss(nullptr);
  EXPECT_EQ(host::cudssCounters().analyses, 0u);
  k.releaseCudss();
  // After releaseCudss, factorize throws with the fixed text rather than using released handles.
  try {
    k.factorize(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cuDSS not initialized");
  }
  k.setupCudss(nullptr);
  // A second setupCudss makes factorize usable again without rebuilding the object.
  EXPECT_NO_THROW(k.factorize(nullptr));
}

// Names each DiffKktSystem instance after its schedule.
INSTANTIATE_TEST_SUITE_P(Schedules, DiffKktSystem, ::testing::ValuesIn(testing::kSchedules),
                         testing::scheduleName);

}  // namespace
}  // namespace zerbal
