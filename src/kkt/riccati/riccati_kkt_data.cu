#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "kkt/riccati/riccati_kernels.h"
#include "kkt/riccati/riccati_kkt_data.h"
#include "kkt/riccati/riccati_refinement.h"

namespace zerbal {

namespace {

constexpr double kDefaultEps = 1e-8;
// eps weighs the zero rows by 1/eps and shifts every pivot: a constant below
// this (0, negative, NaN) would weigh them by inf or NaN, or lose every
// pivot to rounding, and could never grow into a retried shift. Refinement
// takes the solves back to the unregularised system, so the floor does not
// change the answers.
constexpr double kSmallestEps = 1e-12;
// Shifts of the retried factorisations: eps times 100, 10^4, ... up to 1e-4,
// so at most four retries from the smallest eps.
constexpr double kShiftGrowth = 100.0;
constexpr double kLargestShift = 1e-4;

void check(cudaError_t error, int line) {
  check_cuda(take_reported_error(error), __FILE__, line);
}

// count zero-filled elements; null for none.
template <class T>
DevicePtr<T> allocate(std::int64_t count) {
  DevicePtr<T> out;
  if (count <= 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
  T* ptr = nullptr;
  check(cudaMalloc(&ptr, bytes), __LINE__);
  out.reset(ptr);
  check(cudaMemset(ptr, 0, bytes), __LINE__);
  return out;
}

template <class T>
DevicePtr<T> upload(const std::vector<T>& host) {
  DevicePtr<T> out = allocate<T>(static_cast<std::int64_t>(host.size()));
  if (!host.empty()) {
    check(cudaMemcpy(out.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice),
          __LINE__);
  }
  return out;
}

void copyAsync(double* dst, const double* src, std::int64_t count, cudaStream_t stream) {
  if (count <= 0) return;
  check(cudaMemcpyAsync(dst, src, static_cast<std::size_t>(count) * sizeof(double),
                        cudaMemcpyDeviceToDevice, stream),
        __LINE__);
}

}  // namespace

RiccatiKKTData::RiccatiKKTData(std::int64_t n, std::int64_t m, std::int64_t batch,
                               const std::int64_t* Prowptr, const std::int64_t* Pcol,
                               std::int64_t nnzP, const std::int64_t* Arowptr,
                               const std::int64_t* Acol, std::int64_t nnzA, const Cones& /*cones*/,
                               const std::vector<std::int32_t>& blockSizes,
                               const std::vector<std::int32_t>& permutation, cudaStream_t stream)
    : layout_(build_riccati_layout(n, m, Prowptr, Pcol, nnzP, Arowptr, Acol, nnzA, blockSizes,
                                   permutation)),
      batch_(batch) {
  const RiccatiLayout& L = layout_;
  const SymmetricUpperPattern symmetricP = build_symmetric_upper_pattern(n, Prowptr, Pcol);
  blockSizes_ = upload(L.blockSizes);
  blockStarts_ = upload(L.blockStarts);
  diagOffset_ = upload(L.diagOffset);
  offDiagOffset_ = upload(L.offDiagOffset);
  permutation_ = upload(L.permutation);
  D_ = allocate<double>(L.diagTotal * batch);
  E_ = allocate<double>(L.offDiagTotal * batch);
  X_ = allocate<double>(L.diagTotal * batch);
  h_ = allocate<double>(m * batch);
  colPtr_ = upload(L.colPtr);
  colRows_ = upload(L.colRows);
  colEntries_ = upload(L.colEntries);
  rowOffsets_ = upload(L.rowOffsets);
  colPositions_ = upload(L.colPositions);
  Avalues_ = allocate<double>(std::max<std::int64_t>(nnzA, 1) * batch);
  Pvalues_ = allocate<double>(std::max<std::int64_t>(nnzP, 1) * batch);
  entryPtr_ = upload(L.entryPtr);
  pIndex_ = upload(L.pIndex);
  pairs_ = upload(L.pairs);
  pairRows_ = upload(L.pairRows);
  xWork_ = allocate<double>(n * batch);
  x2Work_ = allocate<double>(n * batch);
  zWork_ = allocate<double>(m * batch);
  z2Work_ = allocate<double>(m * batch);
  negQ_ = allocate<double>(n * batch);
  storedB_ = allocate<double>(m * batch);
  status_ = allocate<std::int32_t>(batch);
  pRowPtr_ = upload(symmetricP.rowPtr);
  pCols_ = upload(symmetricP.cols);
  pEntries_ = upload(symmetricP.entries);
  for (DevicePtr<double>* v : {&refineRes_, &refineCorr_, &refineRhs_, &refinePair_})
    *v = allocate<double>(2 * (n + m) * batch);
  check(cudaStreamSynchronize(stream), __LINE__);
}

const std::int32_t* RiccatiKKTData::perm() const {
  return layout_.hasPermutation() ? permutation_.get() : nullptr;
}

void RiccatiKKTData::populate(const CSR& P, const CSR& A, cudaStream_t stream) {
  copyAsync(Pvalues_.get(), P.values.get(), layout_.nnzP * batch_, stream);
  copyAsync(Avalues_.get(), A.values.get(), layout_.nnzA * batch_, stream);
}

void RiccatiKKTData::updateHBlocks(Cones& cones, const double* /*mu*/, cudaStream_t stream) {
  compute_h_inv(h_.get(), cones.nonneg_w.data(), cones.num_zero_cones, cones.num_nonneg_cones,
                layout_.m, batch_, eps_, stream);
}

void RiccatiKKTData::setEps(bool staticReg, double regConstant) {
  eps_ = !staticReg ? kDefaultEps : regConstant > kSmallestEps ? regConstant : kSmallestEps;
}

bool RiccatiKKTData::assembleAndFactor(cudaStream_t stream) {
  const RiccatiLayout& L = layout_;
  if (L.numEntries() > 0) {
    assemble_fused(D_.get(), E_.get(), Avalues_.get(), h_.get(), Pvalues_.get(), entryPtr_.get(),
                   pairs_.get(), pairRows_.get(), pIndex_.get(), L.numEntries(), L.diagTotal,
                   L.offDiagTotal, L.nnzA, L.nnzP, L.m, batch_, stream);
  } else {
    zero_blocks(D_.get(), E_ ? E_.get() : D_.get(), L.diagTotal, L.offDiagTotal, batch_, stream);
  }
  // A failed pivot is retried with a larger diagonal shift: the refinement
  // takes the solves back to the unregularised system whatever the shift.
  double shift = eps_;
  FactorOutcome outcome = factorWithShift(shift, stream);
  while (outcome == FactorOutcome::PivotFailed && shift * kShiftGrowth <= kLargestShift) {
    shift *= kShiftGrowth;
    outcome = factorWithShift(shift, stream);
  }
  return outcome == FactorOutcome::Factored;
}

RiccatiKKTData::FactorOutcome RiccatiKKTData::factorWithShift(double shift, cudaStream_t stream) {
  const RiccatiLayout& L = layout_;
  // A launch the device refuses leaves this mark in place of a status.
  check(cudaMemsetAsync(status_.get(), 0xff,
                        static_cast<std::size_t>(batch_) * sizeof(std::int32_t), stream),
        __LINE__);
  if (!tb_smem_factorize(X_.get(), D_.get(), E_.get(), diagOffset_.get(), offDiagOffset_.get(),
                         blockSizes_.get(), L.diagTotal, L.offDiagTotal, L.numBlocks(), L.maxBlock,
                         batch_, status_.get(), shift, stream)) {
    return FactorOutcome::Refused;
  }
  std::vector<std::int32_t> status(static_cast<std::size_t>(batch_));
  check(cudaMemcpyAsync(status.data(), status_.get(), status.size() * sizeof(std::int32_t),
                        cudaMemcpyDeviceToHost, stream),
        __LINE__);
  check(cudaStreamSynchronize(stream), __LINE__);
  if (std::all_of(status.begin(), status.end(), [](std::int32_t s) { return s == 0; })) {
    return FactorOutcome::Factored;
  }
  // The mark left by a refused launch is not a pivot failure.
  const bool refused =
      std::any_of(status.begin(), status.end(), [](std::int32_t s) { return s == -1; });
  return refused ? FactorOutcome::Refused : FactorOutcome::PivotFailed;
}

bool RiccatiKKTData::factor(bool staticReg, cudaStream_t stream, double regConstant,
                            double /*regProportional*/) {
  setEps(staticReg, regConstant);
  return assembleAndFactor(stream);
}

bool RiccatiKKTData::updateAndFactor(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                                     const BatchedVector& mu, int mode, double regConstant,
                                     double /*regProportional*/, bool staticReg,
                                     cudaStream_t stream) {
  setEps(staticReg, regConstant);
  if (!cones.updateSlackScaling(s, z, mu, mode, stream, nullptr)) return false;
  updateHBlocks(cones, nullptr, stream);
  return assembleAndFactor(stream);
}

bool RiccatiKKTData::updateFactorOnly(Cones& cones, const BatchedVector& /*s*/,
                                      const BatchedVector& /*z*/, const BatchedVector& /*mu*/,
                                      int /*mode*/, double regConstant, double /*regProportional*/,
                                      bool staticReg, const BatchedVector& q,
                                      const BatchedVector& b, BatchedVector& /*aux*/,
                                      BatchedVector& /*rhsWork*/, BatchedVector& /*solWork*/,
                                      BatchedVector& /*xOut*/, BatchedVector& /*zOut*/,
                                      cudaStream_t stream) {
  setEps(staticReg, regConstant);
  updateHBlocks(cones, nullptr, stream);
  if (!assembleAndFactor(stream)) return false;
  negate_vector(negQ_.get(), q.data(), layout_.n * batch_, stream);
  copyAsync(storedB_.get(), b.data(), layout_.m * batch_, stream);
  return true;
}

bool RiccatiKKTData::update(Cones& cones, const BatchedVector& s, const BatchedVector& z,
                            const BatchedVector& mu, int mode, double regConstant,
                            double regProportional, bool staticReg, const BatchedVector& q,
                            const BatchedVector& b, BatchedVector& /*aux*/,
                            BatchedVector& /*rhsWork*/, BatchedVector& /*solWork*/,
                            BatchedVector& xOut, BatchedVector& zOut, cudaStream_t stream) {
  if (!updateAndFactor(cones, s, z, mu, mode, regConstant, regProportional, staticReg, stream)) {
    return false;
  }
  const RiccatiLayout& L = layout_;
  form_schur_rhs_signed(xWork_.get(), q.data(), b.data(), h_.get(), Avalues_.get(), colPtr_.get(),
                        colRows_.get(), colEntries_.get(), perm(), L.n, L.m, L.nnzA, batch_, -1.0,
                        stream);
  tb_smem_solve(xWork_.get(), X_.get(), E_.get(), diagOffset_.get(), offDiagOffset_.get(),
                blockStarts_.get(), blockSizes_.get(), L.diagTotal, L.offDiagTotal, L.n,
                L.numBlocks(), L.maxBlock, batch_, stream);
  recover_z(zWork_.get(), xWork_.get(), b.data(), h_.get(), Avalues_.get(), rowOffsets_.get(),
            colPositions_.get(), L.n, L.m, L.nnzA, batch_, stream);
  toVariableOrder(xOut.data(), xWork_.get(), stream);
  copyAsync(zOut.data(), zWork_.get(), L.m * batch_, stream);
  // The constant solution is refined as packed [x; z] against [-q; b].
  double* negQ = refineCorr_.get();
  negate_vector(negQ, q.data(), L.n * batch_, stream);
  pack_solution(refineRhs_.get(), negQ, b.data(), L.n, L.m, batch_, stream);
  pack_solution(refinePair_.get(), xOut.data(), zOut.data(), L.n, L.m, batch_, stream);
  refine(refineRhs_.get(), refinePair_.get(), 1, stream);
  unpack_solution(xOut.data(), zOut.data(), refinePair_.get(), L.n, L.m, batch_, stream);
  return true;
}

void RiccatiKKTData::solveOnce(const double* rhs, double* sol, cudaStream_t stream) {
  const RiccatiLayout& L = layout_;
  form_schur_rhs_interleaved(xWork_.get(), rhs, h_.get(), Avalues_.get(), colPtr_.get(),
                             colRows_.get(), colEntries_.get(), perm(), L.n, L.m, L.nnzA, batch_,
                             1.0, stream);
  tb_smem_solve(xWork_.get(), X_.get(), E_.get(), diagOffset_.get(), offDiagOffset_.get(),
                blockStarts_.get(), blockSizes_.get(), L.diagTotal, L.offDiagTotal, L.n,
                L.numBlocks(), L.maxBlock, batch_, stream);
  recover_z_and_pack(sol, xWork_.get(), rhs, h_.get(), Avalues_.get(), rowOffsets_.get(),
                     colPositions_.get(), perm(), L.n, L.m, L.nnzA, batch_, stream);
}

void RiccatiKKTData::solve2Once(const double* rhs, double* sol, cudaStream_t stream) {
  const RiccatiLayout& L = layout_;
  const std::int64_t second = (L.n + L.m) * batch_;
  form_schur_rhs2_both_interleaved(xWork_.get(), x2Work_.get(), rhs, rhs + second, h_.get(),
                                   Avalues_.get(), colPtr_.get(), colRows_.get(), colEntries_.get(),
                                   perm(), L.n, L.m, L.nnzA, batch_, stream);
  tb_smem_solve2(xWork_.get(), x2Work_.get(), X_.get(), E_.get(), diagOffset_.get(),
                 offDiagOffset_.get(), blockStarts_.get(), blockSizes_.get(), L.diagTotal,
                 L.offDiagTotal, L.n, L.numBlocks(), L.maxBlock, batch_, stream);
  recover_z2_and_pack2(sol, sol + second, xWork_.get(), x2Work_.get(), rhs, rhs + second, h_.get(),
                       Avalues_.get(), rowOffsets_.get(), colPositions_.get(), perm(), L.n, L.m,
                       L.nnzA, batch_, stream);
}

void RiccatiKKTData::solveWithConst(const double* rhs, double* sol, double* xConst, double* zConst,
                                    cudaStream_t stream) {
  const RiccatiLayout& L = layout_;
  form_schur_rhs2_interleaved(xWork_.get(), x2Work_.get(), rhs, negQ_.get(), storedB_.get(),
                              h_.get(), Avalues_.get(), colPtr_.get(), colRows_.get(),
                              colEntries_.get(), perm(), L.n, L.m, L.nnzA, batch_, stream);
  tb_smem_solve2(xWork_.get(), x2Work_.get(), X_.get(), E_.get(), diagOffset_.get(),
                 offDiagOffset_.get(), blockStarts_.get(), blockSizes_.get(), L.diagTotal,
                 L.offDiagTotal, L.n, L.numBlocks(), L.maxBlock, batch_, stream);
  recover_z2_and_pack(sol, z2Work_.get(), xWork_.get(), x2Work_.get(), rhs, storedB_.get(),
                      h_.get(), Avalues_.get(), rowOffsets_.get(), colPositions_.get(), perm(), L.n,
                      L.m, L.nnzA, batch_, stream);
  toVariableOrder(xConst, x2Work_.get(), stream);
  copyAsync(zConst, z2Work_.get(), L.m * batch_, stream);
  // Both solutions are refined together, as one pair.
  const std::int64_t packed = (L.n + L.m) * batch_;
  double* pair = refinePair_.get();
  double* pairRhs = refineRhs_.get();
  copyAsync(pair, sol, packed, stream);
  pack_solution(pair + packed, xConst, zConst, L.n, L.m, batch_, stream);
  copyAsync(pairRhs, rhs, packed, stream);
  pack_solution(pairRhs + packed, negQ_.get(), storedB_.get(), L.n, L.m, batch_, stream);
  refine(pairRhs, pair, 2, stream);
  copyAsync(sol, pair, packed, stream);
  unpack_solution(xConst, zConst, pair + packed, L.n, L.m, batch_, stream);
}

void RiccatiKKTData::solve(const double* rhs, double* sol, cudaStream_t stream) {
  solveOnce(rhs, sol, stream);
  refine(rhs, sol, 1, stream);
}

void RiccatiKKTData::solve2(const double* rhs, double* sol, cudaStream_t stream) {
  solve2Once(rhs, sol, stream);
  refine(rhs, sol, 2, stream);
}

void RiccatiKKTData::refine(const double* rhs, double* sol, int copies, cudaStream_t stream) {
  const std::int64_t count = copies * (layout_.n + layout_.m) * batch_;
  for (int step = 0; step < kRefinementSteps; ++step) {
    riccati_kkt_residual(residualView(), refineRes_.get(), rhs, sol, copies, stream);
    if (copies == 2) {
      solve2Once(refineRes_.get(), refineCorr_.get(), stream);
    } else {
      solveOnce(refineRes_.get(), refineCorr_.get(), stream);
    }
    add_in_place(sol, refineCorr_.get(), count, stream);
  }
}

RiccatiResidualView RiccatiKKTData::residualView() const {
  const RiccatiLayout& L = layout_;
  return {Pvalues_.get(),
          Avalues_.get(),
          h_.get(),
          pRowPtr_.get(),
          pCols_.get(),
          pEntries_.get(),
          colPtr_.get(),
          colRows_.get(),
          colEntries_.get(),
          rowOffsets_.get(),
          colPositions_.get(),
          perm(),
          L.n,
          L.m,
          L.nnzP,
          L.nnzA,
          batch_,
          eps_};
}

void RiccatiKKTData::toVariableOrder(double* out, const double* reduced,
                                     cudaStream_t stream) const {
  if (layout_.hasPermutation()) {
    permute_scatter(out, reduced, permutation_.get(), layout_.n, batch_, stream);
  } else {
    copyAsync(out, reduced, layout_.n * batch_, stream);
  }
}

std::size_t RiccatiKKTData::memoryUsage() const {
  const RiccatiLayout& L = layout_;
  const std::int64_t perProblem = L.offDiagTotal + 2 * L.diagTotal +
                                  std::int64_t{L.maxBlock} * L.maxBlock + L.nnzA + L.nnzP +
                                  5 * L.n + 5 * L.m + 8 * (L.n + L.m);
  return static_cast<std::size_t>(8 * batch_ * perProblem);
}

}  // namespace zerbal
