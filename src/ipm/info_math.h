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

// Euclidean norms of one problem's vectors in the user's frame.
struct Norms {
  double x = 0.0;       // |d o x|
  double z = 0.0;       // |e o z|
  double s = 0.0;       // |e_inv o s|
  double rx_inf = 0.0;  // |d_inv o rx_inf|
  double rz_inf = 0.0;  // |e_inv o rz_inf|
  double Px = 0.0;      // |d_inv o Px|
  double rz = 0.0;      // |e_inv o rz|
  double rx = 0.0;      // |d_inv o rx|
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
  double norm_A = 0.0;  // largest |entry| of the unscaled A
  double norm_P = 0.0;  // largest |entry| of the unscaled P
};

// num / den, 0 when num is: a residual of a matrix without entries is 0.
__host__ __device__ inline double ratioOrZero(double num, double den) {
  return num == 0.0 ? 0.0 : num / den;
}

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
};

__host__ __device__ inline Metrics metrics(const Scalars& v, const Norms& N) {
  const double it = 1.0 / v.tau;
  const double ic = 1.0 / v.c;
  const double h = 0.5 * it * it * v.xPx;
  Metrics r;
  r.cost_primal = ic * (it * v.qx + h);
  r.cost_dual = ic * (-(it * v.bz) - h);
  r.res_primal = it * N.rz / metricMax(1.0, v.norm_b + it * N.x + it * N.s);
  r.res_dual = ic * it * N.rx / metricMax(1.0, v.norm_q + it * N.x + it * ic * N.z);
  // The infeasibility residuals are measured as the termination test uses
  // them: against q'x and b'z of the equilibrated problem (c q'x and c b'z of
  // the user's), so neither depends on the size of the certificate. Each
  // residual is weighed by the size of the data it stands against: |A'z| by
  // |b| / |A|, |Ax + s| by |q| / |A| and |Px| by |q| / |P|. The test
  // |A'z| |b| < tol |A| |b'z| then says the same whatever units b, q or the
  // rows of A and b are given in: without the weights, multiplying b by 1e8
  // loosened it 1e8 times, and iterates of feasible problems passed.
  r.res_primal_inf = ratioOrZero(N.rx_inf * v.norm_b, v.norm_A);
  r.res_dual_inf =
      v.norm_q * metricMax(ratioOrZero(N.Px, v.norm_P), ratioOrZero(v.c * N.rz_inf, v.norm_A));
  r.gap_abs = fabs(r.cost_primal - r.cost_dual);
  r.gap_rel = r.gap_abs / metricMax(1.0, metricMin(fabs(r.cost_primal), fabs(r.cost_dual)));
  r.ktratio = v.kappa * it;
  return r;
}

// What the termination test reads of one problem. The infeasibility rules
// compare q'x and b'z of the equilibrated problem, not divided by tau, with
// infeasibility residuals in the same frame; the reduced-tolerance
// reclassification after the loop does the same.
struct TestInput {
  double gap_abs, gap_rel, res_primal, res_dual, ktratio, res_primal_inf, res_dual_inf;
  double qx, bz;
  double prev_res_primal, prev_res_dual, prev_gap_abs, prev_gap_rel;
};

struct Tolerances {
  double tol_gap_abs, tol_gap_rel, tol_feas, tol_infeas_abs, tol_infeas_rel, tol_ktratio;
  double reduced_tol_gap_abs, reduced_tol_gap_rel, reduced_tol_feas, reduced_tol_ktratio;
};

// 100 times the double machine epsilon.
inline constexpr double kStallKtratio = 2.220446049250313e-14;

// The status a running problem takes at this test (0: it keeps running).
// The time limit and problems that already have a status are the caller's.
__host__ __device__ inline std::int32_t terminationStatus(const TestInput& v, const Tolerances& t,
                                                          std::int64_t iteration,
                                                          std::int64_t maxIter) {
  if (isNaN(v.res_primal) || isNaN(v.res_dual) || isNaN(v.gap_abs) || isNaN(v.gap_rel)) return 9;
  if ((v.gap_abs < t.tol_gap_abs || v.gap_rel < t.tol_gap_rel) && v.res_primal < t.tol_feas &&
      v.res_dual < t.tol_feas && v.ktratio <= 1.0) {
    return 1;
  }
  const double infeasibleKt = 1000.0 / t.tol_ktratio;
  if (v.ktratio > infeasibleKt && v.bz < -t.tol_infeas_abs &&
      v.res_primal_inf < -(v.bz * t.tol_infeas_rel)) {
    return 2;
  }
  if (v.ktratio > infeasibleKt && v.qx < -t.tol_infeas_abs &&
      v.res_dual_inf < -(v.qx * t.tol_infeas_rel)) {
    return 3;
  }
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
    if (kt < 1.0 && pga < t.reduced_tol_gap_abs && ga > 100.0 * t.reduced_tol_gap_abs &&
        ga > 100.0 * pga) {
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
