// The host layer's persistent worker pool: grids of blocks and the library
// stand-ins' batched work run on it.
#pragma once

#include <cstddef>
#include <functional>

namespace zerbal::host {

// Number of worker threads of the pool (at least 1): the machine's hardware
// threads, or fewer if the environment variable ZERBAL_HOST_WORKERS says so.
unsigned workerCount();

// Runs body(i) for every i in [0, count) on the pool and returns when all are
// done. Calls from inside a pool task run inline, so nesting cannot deadlock.
// The first exception thrown by a body is rethrown on the caller's thread.
void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

// Limits the pool to n workers (n = 0 restores the pool's size); for
// benchmarks that compare one worker with all of them.
void setWorkerLimit(unsigned n);

}  // namespace zerbal::host
