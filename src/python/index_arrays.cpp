/*
 * Turns a host integer ndarray of any width, sign and stride into a vector of int64, and raises
 * TypeError for anything else. index_entries sorts the array by dtype code and bit width and
 * dispatches to entriesOf for the matching C++ type. dtypeName supplies the type text of the
 * error.
 */
#include "python/index_arrays.h"

#include <cstring>
#include <string>

namespace nb = nanobind;

namespace zerbal::python {

namespace {

using Code = nb::dlpack::dtype_code;

// Builds the type word for the error text from the DLPack code and width. For example, a float32
// array reads "float32", and codes not listed read "another kind".
std::string dtypeName(const nb::dlpack::dtype& type) {
  switch (static_cast<Code>(type.code)) {
    case Code::Int:
      return "int" + std::to_string(type.bits);
    case Code::UInt:
      return "uint" + std::to_string(type.bits);
    case Code::Float:
      return "float" + std::to_string(type.bits);
    case Code::Complex:
      return "complex" + std::to_string(type.bits);
    case Code::Bool:
      return "bool";
    default:
      return "another kind";
  }
}

template <class T>
std::vector<std::int64_t> entriesOf(const IndexArray& array) {
  const auto* base = static_cast<const std::uint8_t*>(array.data());
  // stride(0) counts elements, so it is turned into bytes. The arithmetic is signed, so reversed
  // (negative-stride) views work too.
  const std::int64_t stride = array.stride(0) * static_cast<std::int64_t>(sizeof(T));
  std::vector<std::int64_t> entries(array.shape(0));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    T value;
    // memcpy reads each element whatever the alignment of a strided view.
    std::memcpy(&value, base + static_cast<std::int64_t>(i) * stride, sizeof(T));
    entries[i] = static_cast<std::int64_t>(value);
  }
  return entries;
}

}  // namespace

std::vector<std::int64_t> index_entries(const char* name, const IndexArray& array) {
  const nb::dlpack::dtype type = array.dtype();
  const bool isSigned = type.code == static_cast<std::uint8_t>(Code::Int);
  const bool isUnsigned = type.code == static_cast<std::uint8_t>(Code::UInt);
  // lanes == 1 turns away vector dtypes. A width other than 8, 16, 32 or 64 leaves the switch and
  // reaches the error, as does a float, bool or multi-dimensional array.
  if (array.ndim() == 1 && (isSigned || isUnsigned) && type.lanes == 1) {
    switch (type.bits) {
      case 8:
        return isSigned ? entriesOf<std::int8_t>(array) : entriesOf<std::uint8_t>(array);
      case 16:
        return isSigned ? entriesOf<std::int16_t>(array) : entriesOf<std::uint16_t>(array);
      case 32:
        return isSigned ? entriesOf<std::int32_t>(array) : entriesOf<std::uint32_t>(array);
      case 64:
        return isSigned ? entriesOf<std::int64_t>(array) : entriesOf<std::uint64_t>(array);
      default:
        break;
    }
  }
  // The message gives the argument name, the dimension count and the dtype. For example:
  // "P_col_indices must be a 1-D integer array, got a 2-D array of float64".
  throw nb::type_error((std::string(name) + " must be a 1-D integer array, got a " +
                        std::to_string(array.ndim()) + "-D array of " + dtypeName(type))
                           .c_str());
}

}  // namespace zerbal::python
