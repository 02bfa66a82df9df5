// Failure reports of the differentiation system's cuDSS phases: the status
// names, the device memory line and the three-line report on standard error.
#pragma once

#include <cstdint>
#include <string>

namespace zerbal {

const char* cudss_status_name(int status);

// "  GPU memory: <free> MB free / <total> MB total (<used> MB used)", or
// "  GPU memory: unavailable" when the query fails.
std::string gpu_memory_summary();

// Writes "<prefix> (cuDSS status: <name>)", the dimension line and the memory
// line to standard error, each flushed.
void report_cudss_failure(const char* prefix, int status, const std::string& dimensionLine);

// "  KKT dim: <order>x<order>[, nnz: <nnz>], batch: <batch>"; nnz < 0 leaves
// the entry count out.
std::string kkt_dimension_line(std::int64_t order, std::int64_t nnz, std::int64_t batch);

// " (KKT <order>x<order>[, nnz=<nnz>], batch=<batch>)"; nnz < 0 leaves the
// entry count out.
std::string kkt_dimension_suffix(std::int64_t order, std::int64_t nnz, std::int64_t batch);

}  // namespace zerbal
