// The CSR offsets and indices a caller hands to the Solver constructor.
#pragma once

#include <nanobind/ndarray.h>

#include <cstdint>
#include <vector>

namespace zerbal::python {

// Any host array; index_entries decides what it takes.
using IndexArray = nanobind::ndarray<nanobind::ro, nanobind::device::cpu>;

// The entries of a one-dimensional array of integers (signed or unsigned,
// 8 to 64 bits, any stride) as int64. Any other array raises TypeError
// naming the argument: a float index would be truncated and a second
// dimension flattened without a word.
std::vector<std::int64_t> index_entries(const char* name, const IndexArray& array);

}  // namespace zerbal::python
