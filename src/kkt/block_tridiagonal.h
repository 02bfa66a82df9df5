// Recognising problems whose reduced KKT matrix P + A' diag(h) A can be cut
// into consecutive blocks of variables with couplings only between a block and
// its two neighbours: the structure the shared-memory Riccati solver factors.
// Pure host code on sparsity patterns; values are never read.
#pragma once

#include <cstdint>
#include <vector>

#include "core/cones.h"

namespace zerbal {

// Blocks larger than this in the natural order make the detection try a
// reverse Cuthill-McKee reordering (when allowed).
inline constexpr std::int32_t kNaturalBlockCutoff = 128;

// The block sizes (summing to n) of the best partition found, or an empty list
// when the problem has other cones than zero and nonnegative rows, direct-x
// cones, no zero row, n <= 5, more than 2^31 - 1 variables, an A row too wide
// for the pair graph, or no partition into at least three blocks.
//
// P and A are validated host CSR patterns (64-bit offsets and columns); P may
// hold one or both triangles. With reorder set a reverse Cuthill-McKee order
// is tried when the natural one gives nothing or a block above the cut-off;
// when that order is returned, permutation (if given) receives it: entry k is
// the variable placed at position k, and the sizes refer to that order.
// Otherwise the permutation is left empty (natural order).
std::vector<std::int32_t> detect_block_tridiagonal(
    std::int64_t n, std::int64_t m, const std::int64_t* Prowptr, const std::int64_t* Pcol,
    std::int64_t nnzP, const std::int64_t* Arowptr, const std::int64_t* Acol, std::int64_t nnzA,
    const Cones& cones, bool reorder, std::vector<std::int32_t>* permutation);

}  // namespace zerbal
