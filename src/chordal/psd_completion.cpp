// Positive semidefinite completion of the decomposed dual blocks: the pairs
// that lie in no common clique are filled clique by clique from the root
// down, each missing block from its clique's separator block by a Cholesky
// solve.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "chordal/chordal_decomposition.h"
#include "core/settings.h"

namespace zerbal {
namespace {

// One decomposed cone's matrix in the clique tree's vertex numbering, read
// from and written back to its packed triangle in a slack-shaped vector.
class VertexMatrix {
 public:
  VertexMatrix(const DecomposedPsdCone& cone, const double* packed)
      : perm_(cone.perm), k_(std::int64_t(cone.perm.size())), z_(k_ * k_) {
    for (std::int64_t a = 0; a < k_; ++a)
      for (std::int64_t b = 0; b < k_; ++b)
        z_[a * k_ + b] = packedEntry(packed, perm_[a], perm_[b]);
  }

  std::int64_t order() const { return k_; }
  double& operator()(std::int64_t a, std::int64_t b) { return z_[a * k_ + b]; }

  void write(double* packed, std::int64_t a, std::int64_t b) const {
    const std::int64_t i = std::min(perm_[a], perm_[b]), j = std::max(perm_[a], perm_[b]);
    const double v = z_[a * k_ + b];
    packed[svecIndex(i, j)] = i == j ? v : v * std::sqrt(2.0);
  }

 private:
  const IndexList& perm_;
  std::int64_t k_;
  std::vector<double> z_;
};

// Vertices above the residual's first vertex that are neither in the
// residual nor in the separator: the rows this clique's completion fills.
IndexList fillRows(const IndexList& R, const IndexList& S, std::int64_t k) {
  IndexList W;
  for (std::int64_t w = R.front() + 1; w < k; ++w)
    if (!std::binary_search(R.begin(), R.end(), w) && !std::binary_search(S.begin(), S.end(), w))
      W.push_back(w);
  return W;
}

// Z[S,S]^-1 Z[S,R] by a lower Cholesky factor; false when a pivot is not
// positive (NaN included).
bool solveSeparator(VertexMatrix& Z, const IndexList& S, const IndexList& R,
                    std::vector<double>& X) {
  const std::size_t s = S.size(), r = R.size();
  std::vector<double> L(s * s);
  for (std::size_t i = 0; i < s; ++i)
    for (std::size_t j = 0; j <= i; ++j) L[i * s + j] = Z(S[i], S[j]);
  for (std::size_t j = 0; j < s; ++j) {
    if (!(L[j * s + j] > 0.0)) return false;
    L[j * s + j] = std::sqrt(L[j * s + j]);
    for (std::size_t i = j + 1; i < s; ++i) L[i * s + j] /= L[j * s + j];
    for (std::size_t c = j + 1; c < s; ++c)
      for (std::size_t i = c; i < s; ++i) L[i * s + c] -= L[i * s + j] * L[c * s + j];
  }
  X.assign(s * r, 0.0);
  for (std::size_t col = 0; col < r; ++col) {
    for (std::size_t i = 0; i < s; ++i) {
      double v = Z(S[i], R[col]);
      for (std::size_t j = 0; j < i; ++j) v -= L[i * s + j] * X[j * r + col];
      X[i * r + col] = v / L[i * s + i];
    }
    for (std::size_t i = s; i-- > 0;) {
      double v = X[i * r + col];
      for (std::size_t j = i + 1; j < s; ++j) v -= L[j * s + i] * X[j * r + col];
      X[i * r + col] = v / L[i * s + i];
    }
  }
  return true;
}

// Completes one cone in place; false when a separator block is not
// positive definite.
bool completeCone(const DecomposedPsdCone& cone, double* packed) {
  VertexMatrix Z(cone, packed);
  const std::int64_t k = Z.order();
  std::vector<bool> filled(k * k, false);
  std::vector<double> X;
  for (std::int64_t p = cone.clique_count - 2; p >= 0; --p) {
    const std::int64_t c = cone.order[p];
    const IndexList& R = cone.residual[c];
    const IndexList& S = cone.separator[c];
    if (S.empty()) continue;
    const IndexList W = fillRows(R, S, k);
    if (W.empty()) continue;
    if (!solveSeparator(Z, S, R, X)) return false;
    for (std::int64_t w : W) {
      for (std::size_t col = 0; col < R.size(); ++col) {
        double f = 0.0;
        for (std::size_t i = 0; i < S.size(); ++i) f += Z(w, S[i]) * X[i * R.size() + col];
        Z(w, R[col]) = Z(R[col], w) = f;
        filled[w * k + R[col]] = true;
      }
    }
  }
  for (std::int64_t a = 0; a < k; ++a)
    for (std::int64_t b = 0; b < k; ++b)
      if (filled[a * k + b]) Z.write(packed, a, b);
  return true;
}

std::int64_t coneStart(const ChordalDecomposition& d, const DecomposedPsdCone& cone,
                       std::int64_t offset) {
  std::int64_t u = offset;
  for (std::int64_t t = 0; t < cone.psd_index; ++t) u += d.psd_dims[t] * (d.psd_dims[t] + 1) / 2;
  return u;
}

}  // namespace

bool ChordalDecomposition::completePsd(double* z, std::int64_t offset) const {
  bool completed = true;
  for (const DecomposedPsdCone& cone : decomposed_cones) {
    double* packed = z + coneStart(*this, cone, offset);
    if (completeCone(cone, packed)) continue;
    const std::int64_t k = std::int64_t(cone.perm.size());
    std::fill(packed, packed + k * (k + 1) / 2, std::numeric_limits<double>::quiet_NaN());
    completed = false;
  }
  return completed;
}

void ChordalDecomposition::recoverCompletedDuals(const double* z_aug, double* z, std::int64_t batch,
                                                 std::int32_t* status) const {
  for (std::int64_t k = 0; k < batch; ++k) {
    recoverDual(z_aug + k * m_aug, z + k * m);
    if (!completePsd(z + k * m, psdOffset())) {
      status[k] = static_cast<std::int32_t>(SolverStatus::NumericalError);
    }
  }
}

void adjoint_complete_z(const ChordalDecomposition& decomposition, double* g, std::int64_t offset) {
  for (const DecomposedPsdCone& cone : decomposition.decomposed_cones) {
    VertexMatrix G(cone, g + coneStart(decomposition, cone, offset));
    for (std::int64_t p = cone.clique_count - 2; p >= 0; --p) {
      const std::int64_t c = cone.order[p];
      const IndexList& R = cone.residual[c];
      const IndexList& S = cone.separator[c];
      if (S.empty()) continue;
      for (std::int64_t w : fillRows(R, S, G.order()))
        for (std::int64_t r : R)
          if (std::abs(G(w, r)) > 1e-12)
            throw std::runtime_error(
                "adjoint_complete_z: loss depends on PSD-completion fill-in entries, which is not "
                "supported (forward Cholesky factors are not cached); cannot return correct "
                "gradients");
    }
  }
}

}  // namespace zerbal
