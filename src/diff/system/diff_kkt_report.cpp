/*
 * Builds the text of failure reports for the cuDSS phases: a name for each status code, the device
 * memory line, and the system's size as a report line or a parenthesised suffix.
 * report_cudss_failure writes the status line, a dimension line the caller builds (for example
 * with kkt_dimension_line) and the memory line to standard error.
 */
#include "diff/system/diff_kkt_report.h"

#include <cstddef>
#include <iostream>

#include "core/cuda_check.h"
#include "platform/cuda.h"

namespace zerbal {

// Any code outside 1 to 6, zero included, maps to "UNKNOWN".
const char* cudss_status_name(int status) {
  switch (status) {
    case 1:
      return "NOT_INITIALIZED";
    case 2:
      return "ALLOC_FAILED (out of GPU memory)";
    case 3:
      return "INVALID_VALUE";
    case 4:
      return "NOT_SUPPORTED";
    case 5:
      return "EXECUTION_FAILED";
    case 6:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

std::string gpu_memory_summary() {
  std::size_t freeBytes = 0, totalBytes = 0;
  const cudaError_t status = cudaMemGetInfo(&freeBytes, &totalBytes);
  if (status != cudaSuccess) {
    take_reported_error(status);
    return "  GPU memory: unavailable";
  }
  const double mebibyte = 1.0 / (1024.0 * 1024.0);
  const double freeMb = static_cast<double>(freeBytes) * mebibyte;
  const double totalMb = static_cast<double>(totalBytes) * mebibyte;
  // Each figure is truncated toward zero by the int32 cast. Used is taken from the unrounded
  // values, so it can differ by one from the printed total minus free.
  return "  GPU memory: " + std::to_string(static_cast<std::int32_t>(freeMb)) + " MB free / " +
         std::to_string(static_cast<std::int32_t>(totalMb)) + " MB total (" +
         std::to_string(static_cast<std::int32_t>(totalMb - freeMb)) + " MB used)";
}

void report_cudss_failure(const char* prefix, int status, const std::string& dimensionLine) {
  std::cerr << prefix << " (cuDSS status: " << cudss_status_name(status) << ")\n" << std::flush;
  std::cerr << dimensionLine << "\n" << std::flush;
  std::cerr << gpu_memory_summary() << "\n" << std::flush;
}

std::string kkt_dimension_line(std::int64_t order, std::int64_t nnz, std::int64_t batch) {
  std::string line = "  KKT dim: " + std::to_string(order) + "x" + std::to_string(order);
  // A negative nnz marks an unknown count. For example, order 10, nnz -1 and batch 4 give "  KKT
  // dim: 10x10, batch: 4".
  if (nnz >= 0) line += ", nnz: " + std::to_string(nnz);
  return line + ", batch: " + std::to_string(batch);
}

std::string kkt_dimension_suffix(std::int64_t order, std::int64_t nnz, std::int64_t batch) {
  std::string text = " (KKT " + std::to_string(order) + "x" + std::to_string(order);
  if (nnz >= 0) text += ", nnz=" + std::to_string(nnz);
  return text + ", batch=" + std::to_string(batch) + ")";
}

}  // namespace zerbal
