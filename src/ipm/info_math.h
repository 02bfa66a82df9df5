// The solver information of one problem and its termination rules, as pure
// functions of a few norms and scalars: the kernels are thin loops around
// them. Maxima and minima drop a NaN operand (as the device fmax and fmin
// do), and every comparison is ordered, false when an operand is NaN.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/cuda.h"

namespace zerbal::info {

// The only maximum and minimum of the information and termination code.
__host__ __device__ inline double metricMax(double a, double b) {
  return fmax(a, b);
}
__host__ __device__ inline double metricMin(double a, double b) {
  return fmin(a, b);
}
__host__ __device__ inline bool isNaN(double v) {
  return v != v;
}

// Norms of one problem's vectors in the user's frame, Euclidean unless
// said; a_i is row i of the user's A, |a_i| of a row without entries counts
// as the smallest |a_k| of the rows with entries, and |a_i| = 0 (no row has
// entries) counts as 1 where it divides.
struct Norms {
  double x = 0.0;            // |d o x|
  double s = 0.0;            // |e_inv o s|
  double rx_inf = 0.0;       // |d_inv o rx_inf|
  double Px = 0.0;           // |d_inv o Px|
  double rz = 0.0;           // |e_inv o rz|
  double rx = 0.0;           // |d_inv o rx|
  double Ax = 0.0;           // |e_inv o (rz_inf - s)|
  double z_rows = 0.0;       // sum over i of |a_i| |e_i z_i|
  double z_b_rows = 0.0;     // the same over the rows with b_i != 0
  double rz_inf_rows = 0.0;  // |(e_inv_i rz_inf_i / |a_i|)_i|
  double bz_terms = 0.0;     // sum over i of |b_i z_i|, b and z equilibrated as bz is
  double qx_terms = 0.0;     // sum over j of |q_j x_j|, q and x equilibrated as qx is
  double z = 0.0;            // |e o z|
  double rz_inf = 0.0;       // |e_inv o rz_inf|, |Ax + s|
  double x_q_cols = 0.0;     // sum over j with q_j != 0 of |a^j| |d_j x_j|, a^j column j
};

struct Scalars {
  double tau = 1.0;
  double kappa = 0.0;
  double c = 1.0;  // cost scale
  double xPx = 0.0;
  double qx = 0.0;
  double bz = 0.0;
  double norm_b = 0.0;  // infinity norm of the unscaled b
  double norm_q = 0.0;  // infinity norm of the unscaled q
  double norm_P = 0.0;  // largest |entry| of the unscaled P
};

// What a primal certificate must prove, in the user's units. For z in the
// dual cone and any feasible x, b'z = x'A'z + s'z >= -|x| |A'z|: z proves
// exactly that no feasible point lies within R = -b'z / |A'z| of the origin,
// and nothing more. It is a certificate of infeasibility when
//  1. b'z < 0 by far more than its rounding: b'z is a sum of m products,
//     rounded by up to m eps sum |b_i z_i|. No absolute size is asked of
//     b'z: the iterate's z has the scale of the embedding, not the user's,
//     and b'z of a problem infeasible by 1e-8 is that small in every scale;
//  2. it is exact for rows of A changed by little: z is exact for the rows
//     a_i - sign(z_i) |a_i| A'z / sum_k |a_k| |z_k|, each changed by the
//     row-wise error |A'z| / sum_k |a_k| |z_k|;
//  3. R is far beyond the distance at which the rows that carry b put
//     feasible points, U = sum |b_i z_i| / sum over b_i != 0 of |a_i| |z_i|,
//     their |b_i| / |a_i| weighted as z combines them.
// The iterates of a feasible problem gone astray reach R of a few U, and a z
// whose b'z comes from rows it barely holds, beside a large part on rows
// with b = 0, reaches less than U. A row without entries has no distance of
// its own; counted with the smallest norm of the others, it never makes a z
// look stronger than the rows with entries could.
inline constexpr double kCertificateReach = 100.0;

// Whether a sum of count products, with these absolute terms, is negative
// by 100 times its rounding.
__host__ __device__ inline bool beyondRounding(double product, double terms, std::int64_t count) {
  constexpr double kEpsilon = 2.220446049250313e-16;
  return -product > kCertificateReach * static_cast<double>(count) * kEpsilon * terms;
}

// 1 and 3 decide whether z proves enough to be a certificate at all; the
// row-wise error of 2 is what the tolerances judge, +infinity for a z that
// proves too little. atz = |A'z|, zRows and zBRows the sums of |a_i| |z_i|
// over all rows and over those with b_i != 0, all in one frame.
__host__ __device__ inline double primalCertificateError(double atz, double zRows, double zBRows,
                                                         double bz, double bzTerms,
                                                         std::int64_t m) {
  // R >= reach U, without dividing: exact z (atz = 0) reach any distance.
  const bool farEnough = -bz * zBRows >= kCertificateReach * atz * bzTerms;
  if (!(beyondRounding(bz, bzTerms, m) && farEnough)) return INFINITY;
  return atz == 0.0 ? 0.0 : atz / zRows;
}

// A ray proves the dual infeasible as z proves the primal. For a ray x with
// q'x < 0 and every dual-feasible point (x_d, z), q = -P x_d - A'z + z_x
// gives q'x = -z'(Ax + s) + z's + z_x'x - x_d'P x >= -|z| |Ax + s| - |x_d| |Px|:
// with P x = 0 (part of its error), x rules out every dual point within
// R_d = -q'x / |Ax + s|, and nothing more. As for z, q'x must beat its own
// rounding, and R_d must reach a hundred times the distance at which the
// columns that carry q put dual points, U_d = sum |q_j x_j| / sum over
// q_j != 0 of |a^j| |x_j|. Infeasible problems whose dual is feasible held
// rays that passed every other test of a ray at R_d of 0.6 to 4 U_d. error
// is the ray's row-wise error, +infinity for a ray that proves too little;
// axs = |Ax + s| and xQCols the sum of |a^j| |x_j| over q_j != 0, in the
// frame of q'x.
__host__ __device__ inline double dualCertificateError(double error, double qx, double qxTerms,
                                                       double axs, double xQCols, std::int64_t n) {
  const bool farEnough = -qx * xQCols >= kCertificateReach * axs * qxTerms;
  return beyondRounding(qx, qxTerms, n) && farEnough ? error : INFINITY;
}

// Whether a certificate rules out the iterate's own point with a margin of
// 10: |x/tau| within a tenth of R for z, |x| |A'z| <= -b'z tau / 10, and
// |z/tau| within a tenth of R_d for a ray x, |z| |Ax + s| <= -q'x tau / 10.
// The ray's reach bounds z alone: asking the dual point's x/tau too, through
// |x/tau| |Px|, held every ray of a QP back, whose iterates keep x'Px/tau,
// the ray's own curvature, near -q'x. What the termination test does with
// it, and why, is said there.
inline constexpr double kOwnPointMargin = 10.0;

__host__ __device__ inline bool rulesOutOwnPoint(double value, double reach, double tau) {
  return kOwnPointMargin * reach <= value * tau;
}

// num / den, 0 when num is: a residual of a matrix without entries is 0.
__host__ __device__ inline double ratioOrZero(double num, double den) {
  return num == 0.0 ? 0.0 : num / den;
}

inline constexpr std::int32_t kPrimalOwnPoint = 1;
inline constexpr std::int32_t kDualOwnPoint = 2;

struct Metrics {
  double cost_primal = 0.0;
  double cost_dual = 0.0;
  double res_primal = 0.0;
  double res_dual = 0.0;
  double res_primal_inf = 0.0;
  double res_dual_inf = 0.0;
  double gap_abs = 0.0;
  double gap_rel = 0.0;
  double ktratio = 0.0;
  std::int32_t own_point = 0;  // kPrimalOwnPoint, kDualOwnPoint where the certificate rules it out
};

__host__ __device__ inline Metrics metrics(const Scalars& v, const Norms& N, std::int64_t n,
                                           std::int64_t m) {
  const double it = 1.0 / v.tau;
  const double ic = 1.0 / v.c;
  const double h = 0.5 * it * it * v.xPx;
  Metrics r;
  r.cost_primal = ic * (it * v.qx + h);
  r.cost_dual = ic * (-(it * v.bz) - h);
  // Each equation is measured against its own terms, so that neither the
  // size of x nor that of z can make a residual look small: a point far out
  // along a ray met a residual divided by |x| while q + A'z stayed wrong.
  r.res_primal = it * N.rz / metricMax(1.0, v.norm_b + it * N.Ax + it * N.s);
  r.res_dual = ic * it * N.rx / metricMax(1.0, v.norm_q + ic * it * (N.Px + N.rx_inf));
  // A certificate is judged by its own error: how much the rows of A must
  // change, relative to their size, for it to be exact. z with b'z < 0 is
  // exact for the rows a_i - sign(z_i) |a_i| A'z / sum_k |a_k| |z_k|, each
  // changed by the measure; a ray x with q'x < 0 for the rows
  // a_i - (a_i x + s_i) x' / |x|^2, changed by |a_i x + s_i| / (|a_i| |x|),
  // whose Euclidean norm over the rows is the measure. Neither changes with
  // the units of b, q, the certificate or a row of A and b, nor with entries
  // of b, q or rows of A that take no part in the certificate. P is measured
  // as a whole, |P x| against |P| |x|.
  r.res_primal_inf = primalCertificateError(N.rx_inf, N.z_rows, N.z_b_rows, v.bz, N.bz_terms, m);
  r.res_dual_inf = dualCertificateError(
      metricMax(ratioOrZero(ic * N.Px, v.norm_P * N.x), ratioOrZero(N.rz_inf_rows, N.x)), v.qx,
      N.qx_terms, N.rz_inf, N.x_q_cols, n);
  r.own_point = (rulesOutOwnPoint(-v.bz, N.x * N.rx_inf, v.tau) ? kPrimalOwnPoint : 0) |
                (rulesOutOwnPoint(-v.qx, N.z * N.rz_inf, v.tau) ? kDualOwnPoint : 0);
  r.gap_abs = fabs(r.cost_primal - r.cost_dual);
  r.gap_rel = r.gap_abs / metricMax(1.0, metricMin(fabs(r.cost_primal), fabs(r.cost_dual)));
  r.ktratio = v.kappa * it;
  return r;
}

// What the termination test reads of one problem. The infeasibility rules
// ask the certificate's error, infinite for a point that proves nothing, to
// be below the relative tolerance; the reduced-tolerance reclassification
// after the loop does the same.
struct TestInput {
  double gap_abs, gap_rel, res_primal, res_dual, ktratio, res_primal_inf, res_dual_inf;
  double prev_res_primal, prev_res_dual, prev_gap_abs, prev_gap_rel;
  std::int32_t own_point;
};

struct Tolerances {
  double tol_gap_abs, tol_gap_rel, tol_feas, tol_infeas_rel, tol_ktratio;
  double reduced_tol_gap_abs, reduced_tol_gap_rel, reduced_tol_feas, reduced_tol_ktratio;
};

// Whether the metrics make a solution by one set of tolerances.
__host__ __device__ inline bool solves(double gapAbs, double gapRel, double resPrimal,
                                       double resDual, double ktratio, double tolGapAbs,
                                       double tolGapRel, double tolFeas) {
  return (gapAbs < tolGapAbs || gapRel < tolGapRel) && resPrimal < tolFeas && resDual < tolFeas &&
         ktratio <= 1.0;
}

// Whether the error of z (x) makes a certificate by one tolerance.
__host__ __device__ inline bool certifies(double error, double tol) {
  return error < tol;
}

// 100 times the double machine epsilon.
inline constexpr double kStallKtratio = 2.220446049250313e-14;

// kappa/tau above this times 1 / tol_ktratio (1e3 by default) lets the
// infeasibility rules judge a certificate.
inline constexpr double kCertificateKtratio = 1e-3;

// When a certificate stands. A certificate proves only what lies within its
// reach, and a feasible problem whose solution lies beyond it passes rules 1
// to 3 on its way there: near a finite optimum z/tau is that optimum's dual,
// A'z = -tau q - Px up to the residuals, small against the rows wherever those
// duals are large against q, and b'z < 0 wherever the optimum is positive.
// Minimize t over (x, 1, t) in the exponential cone beside x >= 20 held, at
// iteration 13, a z that rules out every point within 6e7 truly (the
// optimum lies at e^20 = 4.9e8) beside a kappa of half -b'z and x/tau still
// 2 from feasible: nothing in that iterate tells it from an infeasible one.
// Below kappa/tau = 1e3 / tol_ktratio (1e9 by default) a certificate must
// therefore also rule out the iterate's own point (rulesOutOwnPoint): on a
// feasible problem the iterates head for a feasible point, which lies beyond
// R, while problems infeasible by 1e-5 to 1e-8 kept x/tau within R/100.
// That test delays a certificate; it may not refuse one for good, since on a
// true certificate the own point can run out at the rate R grows. Beside
// x_1 >= 1, x_1 <= 0, a variable x_2 >= 0 the certificate does not involve
// grows as 1/tau while z on its row shrinks as tau: x/tau stays at 1.5 R,
// and so do the dual points z/tau of boxes beside a ray. So a certificate the
// test refuses is delayed, not dropped: the caller keeps the iterate, and the
// certificate stands once kappa/tau passes 1e3 / tol_ktratio, or, when the
// iterations end without a verdict, at the final reclassification, which
// judges the reported point by rules 1 to 3 alone. Those iterates may not
// reach 1e9: with tau near 1e-9 the steps of boxed variables lose their
// accuracy, and a ray beside two boxes ended InsufficientProgress at 2e8.
// Only evidence that a feasible point exists takes a delayed certificate
// back (kTurnBack).
inline constexpr double kOwnPointKtratio = 1e3;

// Along a certificate's iterates kappa/tau only grows; when it falls a
// hundredfold below its value at a delayed certificate, tau is growing back
// against kappa: the iterates have turned towards a point of the problem,
// and the certificate is dropped.
inline constexpr double kTurnBack = 100.0;

// The certificate a running problem takes at this test: 2 (primal), 3
// (dual) or 0.
__host__ __device__ inline std::int32_t certificateStatus(const TestInput& v, const Tolerances& t) {
  if (!(v.ktratio > kCertificateKtratio / t.tol_ktratio)) return 0;
  const bool delayOver = v.ktratio > kOwnPointKtratio / t.tol_ktratio;
  if (certifies(v.res_primal_inf, t.tol_infeas_rel) &&
      (delayOver || (v.own_point & kPrimalOwnPoint) != 0))
    return 2;
  if (certifies(v.res_dual_inf, t.tol_infeas_rel) &&
      (delayOver || (v.own_point & kDualOwnPoint) != 0))
    return 3;
  return 0;
}

// Whether this test delays a certificate: one passes rules 1 to 3 and the
// kappa/tau gate, and none stands.
__host__ __device__ inline bool certificateDelayed(const TestInput& v, const Tolerances& t) {
  return v.ktratio > kCertificateKtratio / t.tol_ktratio &&
         (certifies(v.res_primal_inf, t.tol_infeas_rel) ||
          certifies(v.res_dual_inf, t.tol_infeas_rel)) &&
         certificateStatus(v, t) == 0;
}

// Solved, PrimalInfeasible, DualInfeasible, AlmostSolved: a status about the
// iterate that reached it.
__host__ __device__ inline bool isVerdict(std::int32_t status) {
  return status >= 1 && status <= 4;
}

// MaxIterations, MaxTime, NumericalError, InsufficientProgress: the
// iterations ended without a verdict.
__host__ __device__ inline bool endsWithoutVerdict(std::int32_t status) {
  return status >= 7 && status <= 10;
}

// Whether the iterate has turned away from a certificate delayed at
// kappa/tau = delayedKtratio (0: none is held).
__host__ __device__ inline bool turnedBack(double ktratio, double delayedKtratio) {
  return delayedKtratio > 0.0 && !(ktratio >= delayedKtratio / kTurnBack);
}

// The status a running problem takes at this test (0: it keeps running).
// The time limit and problems that already have a status are the caller's.
__host__ __device__ inline std::int32_t terminationStatus(const TestInput& v, const Tolerances& t,
                                                          std::int64_t iteration,
                                                          std::int64_t maxIter) {
  if (isNaN(v.res_primal) || isNaN(v.res_dual) || isNaN(v.gap_abs) || isNaN(v.gap_rel)) return 9;
  if (solves(v.gap_abs, v.gap_rel, v.res_primal, v.res_dual, v.ktratio, t.tol_gap_abs,
             t.tol_gap_rel, t.tol_feas)) {
    return 1;
  }
  // A certificate that passes its test proves infeasibility by itself; kappa
  // need only lead tau clearly. Near-infeasible problems shrink both, and
  // waiting for a ratio of 1e9 let their iterates lose the digits their
  // certificate had.
  const std::int32_t certificate = certificateStatus(v, t);
  if (certificate != 0) return certificate;
  if (iteration >= 2) {
    const double pr = v.res_primal, dr = v.res_dual, ga = v.gap_abs, gr = v.gap_rel;
    const double kt = v.ktratio;
    const double ppr = v.prev_res_primal, pdr = v.prev_res_dual;
    const double pga = v.prev_gap_abs, pgr = v.prev_gap_rel;
    if (dr > pdr || pr > ppr) {
      if (kt < kStallKtratio && (pga < t.tol_gap_abs || pgr < t.tol_gap_rel)) return 10;
      if (kt < 1.0) {
        if (dr > 100.0 * t.tol_feas && dr > 100.0 * pdr) return 10;
        if (pr > 100.0 * t.tol_feas && pr > 100.0 * ppr) return 10;
      }
    }
    // A gap that grows after having been small ends a problem only while
    // kappa/tau says it is near a solution: an iterate turning towards a
    // certificate passes through a small gap on its way.
    if (kt <= t.reduced_tol_ktratio && pga < t.reduced_tol_gap_abs &&
        ga > 100.0 * t.reduced_tol_gap_abs && ga > 100.0 * pga) {
      return 10;
    }
    if ((ga < t.reduced_tol_gap_abs || gr < t.reduced_tol_gap_rel) && pr < t.reduced_tol_feas &&
        dr < t.reduced_tol_feas && kt <= t.reduced_tol_ktratio &&
        (pga < t.reduced_tol_gap_abs || pgr < t.reduced_tol_gap_rel) && ga >= t.tol_gap_abs &&
        gr >= t.tol_gap_rel && fabs(ga - pga) / metricMax(fabs(pga), 1e-300) < 1e-4) {
      return 4;
    }
  }
  if (iteration >= maxIter) return 7;
  return 0;
}

}  // namespace zerbal::info
