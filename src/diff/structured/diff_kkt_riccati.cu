#include <algorithm>
#include <numeric>
#include <utility>

#include "core/batch_grid.h"
#include "core/cuda_check.h"
#include "core/device_arrays.h"
#include "diff/per_problem_launch.h"
#include "diff/structured/diff_kkt_riccati.h"
#include "diff/structured/diff_kkt_riccati_weights.h"
#include "kkt/riccati/riccati_kernels.h"
#include "platform/collectives.h"
#include "platform/launch.h"

namespace zerbal {

namespace {

template <class T>
DevicePtr<T> upload(const T* host, std::int64_t count) {
  return uploadDeviceArray(std::vector<T>(host, host + count));
}

enum TermKind : std::int32_t {
  kPP = 0,       // P[first] P[second]
  kPA = 1,       // P[first] A[second]
  kAA = 2,       // A[first] A[second]
  kAAalpha = 3,  // A[first] A[second] alpha_row
  kAbeta = 4,    // A[first] beta_row
  kGamma = 5,    // gamma_row
};

struct AssembleView {
  double* diag;
  double* offdiag;
  const double* P;
  const double* A;
  const double* w;
  const std::int32_t* starts;
  const RiccatiTerm* terms;
  std::int64_t entries, diagLen, offdiagLen, nnzP, nnzA, numZero, numNonneg;
  double eps;
};

// failed = the number of problems whose factorisation met a pivot <= 0.
__global__ void count_failed_pivots_kernel(std::int32_t* failed, const std::int32_t* info,
                                           std::int64_t batch) {
  std::int32_t count = 0;
  for (std::int64_t p = threadIdx.x; p < batch; p += blockDim.x) count += info[p] != 0 ? 1 : 0;
  count = blockReduce(count, SumOp());
  if (threadIdx.x == 0) *failed = count;
}

// One thread per (problem, entry): the entry's terms in their fixed order.
__global__ void backward_assemble_kernel(AssembleView v, std::int64_t batch) {
  const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (t >= v.entries * batch) return;
  const std::int64_t p = t / v.entries, e = t % v.entries;
  const double* P = v.P + p * v.nnzP;
  const double* A = v.A + p * v.nnzA;
  double sum = 0.0;
  for (std::int32_t k = v.starts[e]; k < v.starts[e + 1]; ++k) {
    const RiccatiTerm term = v.terms[k];
    if (term.kind == kPP) {
      sum += P[term.first] * P[term.second];
    } else if (term.kind == kPA) {
      sum += P[term.first] * A[term.second];
    } else if (term.kind == kAA) {
      sum += A[term.first] * A[term.second];
    } else {
      const RiccatiRowWeights w =
          riccatiRowWeights(riccatiRowDerivative(v.w, p, term.row, v.numZero, v.numNonneg), v.eps);
      if (term.kind == kAAalpha) {
        sum += A[term.first] * A[term.second] * w.alpha;
      } else if (term.kind == kAbeta) {
        sum += A[term.first] * w.beta;
      } else {
        sum += w.gamma;
      }
    }
  }
  if (e < v.diagLen) {
    v.diag[p * v.diagLen + e] = sum;
  } else {
    v.offdiag[p * v.offdiagLen + e - v.diagLen] = sum;
  }
}

}  // namespace

DiffKKTRiccati::DiffKKTRiccati(std::int64_t n, std::int64_t m, std::int64_t batch,
                               const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                               std::int64_t nnzP, const std::int64_t* ARowOffsets,
                               const std::int64_t* AColIndices, std::int64_t nnzA,
                               const Cones& cones, const std::vector<std::int32_t>& blockSizes,
                               const std::vector<std::int32_t>& permutation, cudaStream_t stream)
    : n_(n),
      m_(m),
      size_(n + m),
      batch_(batch),
      nnzP_(nnzP),
      nnzA_(nnzA),
      num_zero_(cones.num_zero_cones),
      num_nonneg_(cones.num_nonneg_cones) {
  buildStages(blockSizes, permutation);
  // Row stages: the largest stage among the row's columns, 0 when empty.
  row_stage_.assign(static_cast<std::size_t>(m), 0);
  for (std::int64_t r = 0; r < m; ++r) {
    for (std::int64_t k = ARowOffsets[r]; k < ARowOffsets[r + 1]; ++k) {
      row_stage_[r] = std::max(row_stage_[r], x_stage_[AColIndices[k]]);
    }
  }
  std::vector<std::int32_t> rowsPerStage(static_cast<std::size_t>(num_stages_), 0);
  row_local_.assign(static_cast<std::size_t>(m), 0);
  for (std::int64_t r = 0; r < m; ++r) {
    const std::int32_t k = row_stage_[r];
    row_local_[r] = blockSizes[k] + rowsPerStage[k]++;
  }
  stage_sizes_.resize(static_cast<std::size_t>(num_stages_));
  stage_starts_.assign(static_cast<std::size_t>(num_stages_ + 1), 0);
  diag_offsets_.assign(static_cast<std::size_t>(num_stages_ + 1), 0);
  offdiag_offsets_.assign(static_cast<std::size_t>(std::max<std::int64_t>(num_stages_, 1)), 0);
  for (std::int64_t k = 0; k < num_stages_; ++k) {
    const std::int32_t s = blockSizes[k] + rowsPerStage[k];
    stage_sizes_[k] = s;
    max_stage_size_ = std::max(max_stage_size_, s);
    stage_starts_[k + 1] = stage_starts_[k] + s;
    diag_offsets_[k + 1] = diag_offsets_[k] + std::int64_t{s} * s;
    if (k + 1 < num_stages_) {
      const std::int64_t next = blockSizes[k + 1] + rowsPerStage[k + 1];
      offdiag_len_ += s * next;
      offdiag_offsets_[k + 1] = offdiag_len_;
    }
  }
  diag_len_ = diag_offsets_[num_stages_];
  buildTerms(PRowOffsets, PColIndices, ARowOffsets, AColIndices);
  uploadMaps(PRowOffsets, PColIndices, ARowOffsets, AColIndices);

  diag_blocks_ = zeroedDeviceArray(batch * diag_len_);
  offdiag_blocks_ = zeroedDeviceArray(batch * offdiag_len_);
  factor_ = zeroedDeviceArray(batch * diag_len_);
  info_ = allocateDeviceArray<std::int32_t>(batch);
  failed_ = allocateDeviceArray<std::int32_t>(1);
  work0_ = zeroedDeviceArray(batch * size_);
  work1_ = zeroedDeviceArray(batch * size_);
  cvec_ = zeroedDeviceArray(batch * size_);
  wcol_ = zeroedDeviceArray(batch * size_);
  csolve_ = zeroedDeviceArray(batch * size_);
  scalars_ = zeroedDeviceArray(2 * batch);
  lambda_ = zeroedDeviceArray(batch * (n + 2 * m + 1));
  refinement_ = std::make_unique<AdjointRefinement>(n + 2 * m + 1, batch);
  check_cuda(cudaStreamSynchronize(stream), __FILE__, __LINE__);
}

void DiffKKTRiccati::buildStages(const std::vector<std::int32_t>& blockSizes,
                                 const std::vector<std::int32_t>& permutation) {
  num_stages_ = static_cast<std::int64_t>(blockSizes.size());
  std::vector<std::int32_t> order(static_cast<std::size_t>(n_));
  if (static_cast<std::int64_t>(permutation.size()) == n_) {
    order = permutation;
  } else {
    std::iota(order.begin(), order.end(), 0);
  }
  x_stage_.assign(static_cast<std::size_t>(n_), 0);
  x_local_.assign(static_cast<std::size_t>(n_), 0);
  std::int64_t position = 0;
  for (std::int64_t k = 0; k < num_stages_; ++k) {
    for (std::int32_t i = 0; i < blockSizes[k]; ++i, ++position) {
      x_stage_[order[position]] = static_cast<std::int32_t>(k);
      x_local_[order[position]] = i;
    }
  }
}

void DiffKKTRiccati::buildTerms(const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                                const std::int64_t* ARowOffsets, const std::int64_t* AColIndices) {
  struct Unknown {
    std::int32_t stage, local;
  };
  const auto xUnknown = [&](std::int64_t j) { return Unknown{x_stage_[j], x_local_[j]}; };
  const auto rowUnknown = [&](std::int64_t r) { return Unknown{row_stage_[r], row_local_[r]}; };
  std::vector<std::pair<std::int64_t, RiccatiTerm>> collected;
  // K is stored as the diagonal blocks (both triangles) and the blocks above
  // them; the transposed half of a coupling is implied. A product between
  // stages two or more apart cannot be stored: K is then not exact here.
  const auto add = [&](Unknown a, Unknown b, RiccatiTerm term) {
    if (a.stage == b.stage) {
      collected.emplace_back(
          diag_offsets_[a.stage] + std::int64_t{a.local} * stage_sizes_[a.stage] + b.local, term);
    } else if (b.stage == a.stage + 1) {
      collected.emplace_back(diag_len_ + offdiag_offsets_[a.stage] +
                                 std::int64_t{a.local} * stage_sizes_[b.stage] + b.local,
                             term);
    } else if (a.stage != b.stage + 1) {
      exact_ = false;
    }
  };
  const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };

  // Column-compressed P and A: for each x index c, the (row, value position)
  // of its entries.
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> Pcol(n_), Acol(n_);
  for (std::int64_t j = 0; j < n_; ++j) {
    for (std::int64_t k = PRowOffsets[j]; k < PRowOffsets[j + 1]; ++k)
      Pcol[PColIndices[k]].push_back({j, k});
  }
  for (std::int64_t r = 0; r < m_; ++r) {
    for (std::int64_t k = ARowOffsets[r]; k < ARowOffsets[r + 1]; ++k)
      Acol[AColIndices[k]].push_back({r, k});
  }
  // P^2, P A', A P and A A': pairs of entries sharing a column.
  for (std::int64_t c = 0; c < n_; ++c) {
    for (const auto& [j, pj] : Pcol[c]) {
      for (const auto& [jj, pjj] : Pcol[c])
        add(xUnknown(j), xUnknown(jj), {kPP, i32(pj), i32(pjj), 0});
      for (const auto& [r, pr] : Acol[c]) {
        add(xUnknown(j), rowUnknown(r), {kPA, i32(pj), i32(pr), 0});
        add(rowUnknown(r), xUnknown(j), {kPA, i32(pj), i32(pr), 0});
      }
    }
    for (const auto& [r, pr] : Acol[c]) {
      for (const auto& [rr, prr] : Acol[c])
        add(rowUnknown(r), rowUnknown(rr), {kAA, i32(pr), i32(prr), 0});
    }
  }
  // The eliminated slack rows: A' diag(alpha) A, A' diag(beta) and gamma.
  for (std::int64_t r = 0; r < m_; ++r) {
    for (std::int64_t k = ARowOffsets[r]; k < ARowOffsets[r + 1]; ++k) {
      for (std::int64_t kk = ARowOffsets[r]; kk < ARowOffsets[r + 1]; ++kk) {
        add(xUnknown(AColIndices[k]), xUnknown(AColIndices[kk]),
            {kAAalpha, i32(k), i32(kk), i32(r)});
      }
      add(xUnknown(AColIndices[k]), rowUnknown(r), {kAbeta, i32(k), 0, i32(r)});
      add(rowUnknown(r), xUnknown(AColIndices[k]), {kAbeta, i32(k), 0, i32(r)});
    }
    add(rowUnknown(r), rowUnknown(r), {kGamma, 0, 0, i32(r)});
  }
  std::stable_sort(collected.begin(), collected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::int64_t entries = diag_len_ + offdiag_len_;
  term_starts_.assign(static_cast<std::size_t>(entries + 1), 0);
  terms_.reserve(collected.size());
  for (const auto& [e, term] : collected) {
    ++term_starts_[e + 1];
    terms_.push_back(term);
  }
  std::partial_sum(term_starts_.begin(), term_starts_.end(), term_starts_.begin());
}

void DiffKKTRiccati::uploadMaps(const std::int64_t* PRowOffsets, const std::int64_t* PColIndices,
                                const std::int64_t* ARowOffsets, const std::int64_t* AColIndices) {
  std::vector<std::int32_t> xPos(static_cast<std::size_t>(n_)),
      rowPos(static_cast<std::size_t>(m_));
  for (std::int64_t j = 0; j < n_; ++j) xPos[j] = stage_starts_[x_stage_[j]] + x_local_[j];
  for (std::int64_t r = 0; r < m_; ++r) rowPos[r] = stage_starts_[row_stage_[r]] + row_local_[r];
  d_stage_sizes_ = uploadDeviceArray(stage_sizes_);
  d_stage_starts_ = uploadDeviceArray(stage_starts_);
  d_x_pos_ = uploadDeviceArray(xPos);
  d_row_pos_ = uploadDeviceArray(rowPos);
  d_diag_offsets_ = uploadDeviceArray(diag_offsets_);
  d_offdiag_offsets_ = uploadDeviceArray(offdiag_offsets_);
  d_term_starts_ = uploadDeviceArray(term_starts_);
  d_terms_ = uploadDeviceArray(terms_);
  d_P_row_offsets_ = upload(PRowOffsets, n_ + 1);
  d_P_col_indices_ = upload(PColIndices, nnzP_);
  d_A_row_offsets_ = upload(ARowOffsets, m_ + 1);
  d_A_col_indices_ = upload(AColIndices, nnzA_);
  // A by columns, rows ascending within a column.
  std::vector<std::int32_t> starts(static_cast<std::size_t>(n_ + 1), 0), rows(nnzA_),
      positions(nnzA_);
  for (std::int64_t k = 0; k < nnzA_; ++k) ++starts[AColIndices[k] + 1];
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<std::int32_t> next(starts.begin(), starts.end() - 1);
  for (std::int64_t r = 0; r < m_; ++r) {
    for (std::int64_t k = ARowOffsets[r]; k < ARowOffsets[r + 1]; ++k) {
      const std::int32_t slot = next[AColIndices[k]]++;
      rows[slot] = static_cast<std::int32_t>(r);
      positions[slot] = static_cast<std::int32_t>(k);
    }
  }
  d_At_col_starts_ = uploadDeviceArray(starts);
  d_At_rows_ = uploadDeviceArray(rows);
  d_At_positions_ = uploadDeviceArray(positions);
}

bool DiffKKTRiccati::usable() const {
  return exact_ && max_stage_size_ <= riccati_max_block_size();
}

void DiffKKTRiccati::bindValues(const double* PValues, const double* AValues) {
  P_values_ = PValues;
  A_values_ = AValues;
}

bool DiffKKTRiccati::assembleAndFactorize(const double* w, cudaStream_t stream) {
  if (!usable()) return false;
  check_cuda(cudaMemsetAsync(failed_.get(), 0, sizeof(std::int32_t), stream), __FILE__, __LINE__);
  if (size_ == 0) return true;
  const std::int64_t entries = diag_len_ + offdiag_len_;
  const AssembleView view{diag_blocks_.get(),
                          offdiag_blocks_.get(),
                          P_values_,
                          A_values_,
                          w,
                          d_term_starts_.get(),
                          d_terms_.get(),
                          entries,
                          diag_len_,
                          offdiag_len_,
                          nnzP_,
                          nnzA_,
                          num_zero_,
                          num_nonneg_,
                          eps_};
  launch<backward_assemble_kernel>(dim3(static_cast<unsigned>(blocksFor(entries * batch_))),
                                   dim3(kThreadsPerBlock), 0, stream, view, batch_);
  if (!tb_smem_factorize(factor_.get(), diag_blocks_.get(), offdiag_blocks_.get(),
                         d_diag_offsets_.get(), d_offdiag_offsets_.get(), d_stage_sizes_.get(),
                         diag_len_, offdiag_len_, num_stages_, max_stage_size_, batch_, info_.get(),
                         eps_, stream)) {
    return false;
  }
  launch<count_failed_pivots_kernel>(dim3(1), dim3(perProblemThreads(batch_)), 0, stream,
                                     failed_.get(), info_.get(), batch_);
  return true;
}

void DiffKKTRiccati::solve(double* x, cudaStream_t stream) {
  if (size_ == 0) return;
  tb_smem_solve(x, factor_.get(), offdiag_blocks_.get(), d_diag_offsets_.get(),
                d_offdiag_offsets_.get(), d_stage_starts_.get(), d_stage_sizes_.get(), diag_len_,
                offdiag_len_, size_, num_stages_, max_stage_size_, batch_, stream);
}

void DiffKKTRiccati::solve2(double* x1, double* x2, cudaStream_t stream) {
  if (size_ == 0) return;
  tb_smem_solve2(x1, x2, factor_.get(), offdiag_blocks_.get(), d_diag_offsets_.get(),
                 d_offdiag_offsets_.get(), d_stage_starts_.get(), d_stage_sizes_.get(), diag_len_,
                 offdiag_len_, size_, num_stages_, max_stage_size_, batch_, stream);
}

}  // namespace zerbal
