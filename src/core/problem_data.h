// The device description of one batch of problems of a single structure:
// sizes, the patterns of P and A with a value set per problem, q and b, the
// solver's own set-up cones, the equilibration record, cached norms and the
// index arrays the per-entry kernels use.
#pragma once

#include <cstdint>
#include <string>

#include "core/batched_vector.h"
#include "core/cones.h"
#include "core/csr.h"
#include "core/equilibration.h"

namespace zerbal {

// "m (6) must equal the number of rows the cones describe (3)". Set-up
// takes the number of power cones from power_alphas when that list is
// given, so a num_power_cones that disagrees with it is named too: m was
// likely counted from it.
std::string cone_rows_mismatch(std::int64_t m, std::int64_t rows, const Cones& given);

class ProblemData {
 public:
  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t batchSize = 0;
  CSR P;  // n x n, both triangles of the symmetric pattern
  CSR A;  // m x n
  BatchedVector q;
  BatchedVector b;
  Cones cones;
  Equilibration equilibration;
  BatchedVector unscaled_b_norm;  // per problem, written by the solver
  BatchedVector unscaled_q_norm;
  BatchedVector unscaled_A_row_norms;  // m per problem: |row i| of the user's A (empty: the least)
  BatchedVector unscaled_A_col_norms;  // n per problem: |column j| of the user's A (likewise)
  BatchedVector unscaled_P_norm;       // largest |entry| of the user's P
  std::int64_t* d_P_row_index = nullptr;  // row of every stored entry of P
  std::int64_t* d_A_row_index = nullptr;
  // Column-compressed view of A's pattern: entries of column j at
  // [col_offsets[j], col_offsets[j+1]), by increasing row, each with its
  // row and its position in A's CSR order. Null unless nnzA, n and m > 0.
  std::int64_t* d_A_csc_col_offsets = nullptr;
  std::int64_t* d_A_csc_rows = nullptr;
  std::int64_t* d_A_csc_positions = nullptr;
  std::int64_t nnzA = 0;

  // The patterns are host arrays (n + 1 offsets and nnzP column indices for
  // P, m + 1 and nnzA for A); a malformed pattern, or an m other than the
  // rows the cones describe, throws std::invalid_argument. The caller's
  // cones are copied and left unchanged.
  ProblemData(std::int64_t n, std::int64_t m, std::int64_t batchSize,
              const std::int64_t* PRowOffsets, const std::int64_t* PColIndices, std::int64_t nnzP,
              const std::int64_t* ARowOffsets, const std::int64_t* AColIndices, std::int64_t nnzA,
              const Cones& cones);
  ~ProblemData();
  ProblemData(const ProblemData&) = delete;
  ProblemData& operator=(const ProblemData&) = delete;

 private:
  void uploadIndexArrays(const std::int64_t* PRowOffsets, std::int64_t nnzP,
                         const std::int64_t* ARowOffsets, const std::int64_t* AColIndices);
  void releaseIndexArrays() noexcept;
};

}  // namespace zerbal
