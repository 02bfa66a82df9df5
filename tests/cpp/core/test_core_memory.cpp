/*
 * Exercises the device-memory layer: the CUDA error check and its print-only variant, the owning
 * pointer and buffer types, zeroed allocation, and BatchedVector in its owning, view and empty
 * forms. Ownership is observed through the host platform's live-allocation counter, read before a
 * scope and compared after it, so each test shows both the transfer of an address and its release
 * exactly once. Allocation failures are armed with host::failNthAllocation, and the
 * AllocationFailure fixture disarms them in TearDown. Exception types and message texts are pinned
 * exactly, so changing a message in the library means changing it here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../device_test_support.h"
#include "core/batched_vector.h"
#include "core/cuda_check.h"
#include "core/device_memory.h"
#include "platform/host/control.h"

namespace zerbal {
namespace {

using testing::makeVector;
using testing::readVector;

// Tests compare this against a snapshot taken earlier rather than against zero, so allocations
// held by other code or earlier tests do not affect the result.
std::uint64_t liveAllocations() {
  return host::counters().liveAllocations;
}

// TearDown passes 0 to disarm failure injection even when an expectation failed midway; an armed
// failure left behind would make the next unrelated allocation in another test throw.
class AllocationFailure : public ::testing::Test {
 protected:
  void TearDown() override { host::failNthAllocation(0); }
};

// check_cuda must do nothing on cudaSuccess and otherwise throw std::runtime_error whose text is
// the file:line prefix followed by the runtime's own error string.
TEST(CudaCheck, ThrowsWithFileLineAndErrorString) {
  EXPECT_NO_THROW(check_cuda(cudaSuccess, "a.cu", 1));
  try {
    check_cuda(cudaErrorInvalidValue, "kernels.cu", 42);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error at kernels.cu:42: ") +
                                         cudaGetErrorString(cudaErrorInvalidValue));
  }
}

// report_cuda_error prints instead of throwing: cudaSuccess and cudaErrorCudartUnloading print
// nothing, and any other code prints exactly one newline-terminated line in the same format
// check_cuda throws.
TEST(CudaCheck, ReportPrintsOneLineExceptForSuccessAndUnloading) {
  ::testing::internal::CaptureStderr();
  report_cuda_error(cudaSuccess, "f.cu", 3);
  report_cuda_error(cudaErrorCudartUnloading, "f.cu", 4);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  report_cuda_error(cudaErrorInvalidValue, "f.cu", 5);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      std::string("CUDA error at f.cu:5: ") + cudaGetErrorString(cudaErrorInvalidValue) + "\n");
}

// Freeing nullptr and a live pointer prints nothing. Freeing the same pointer again prints one
// line and returns normally, and the clean cudaGetLastError afterwards shows the error was
// consumed, so a later unrelated check is not blamed for it.
TEST(CudaCheck, FailedReleaseIsReportedAndTheProgramGoesOn) {
  void* ptr = nullptr;
  ASSERT_EQ(cudaMalloc(&ptr, 64), cudaSuccess);
  ::testing::internal::CaptureStderr();
  checked_cuda_free(nullptr);
  checked_cuda_free(ptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  checked_cuda_free(ptr);  // a double free
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with start position 0 can only match at index 0, so this asserts that err begins with
  // the prefix.
  EXPECT_EQ(err.rfind("CUDA error at ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The two mallocs raise the count by 2; reset frees first, leaving before + 1. After the move only
// the moved-to owner holds second, so scope exit frees it once and the count returns to before.
TEST(DevicePtrOwner, ResetReleasesTheOldAddressOnce) {
  const std::uint64_t before = liveAllocations();
  {
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(cudaMalloc(&first, 8), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&second, 8), cudaSuccess);
    DevicePtr<void> owner(first);
    owner.reset(second);
    EXPECT_EQ(liveAllocations(), before + 1);
    DevicePtr<void> moved = std::move(owner);
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_EQ(moved.get(), second);
  }
  EXPECT_EQ(liveAllocations(), before);
}

// Zero bytes yields nullptr. The host buffer is prefilled with 7 so a copy that did nothing would
// show up as 7s rather than as the zeros expected.
TEST_F(AllocationFailure, DeviceAllocZeroed) {
  EXPECT_EQ(device_alloc_zeroed(0), nullptr);
  auto* block = static_cast<unsigned char*>(device_alloc_zeroed(1000));
  std::vector<unsigned char> host(1000, 7);
  cudaMemcpy(host.data(), block, 1000, cudaMemcpyDeviceToHost);
  EXPECT_EQ(host, std::vector<unsigned char>(1000, 0));
  checked_cuda_free(block);
  // With the allocation made by the next call armed to fail, device_alloc_zeroed reports it as
  // std::bad_alloc rather than as a CUDA runtime_error.
  host::failNthAllocation(1);
  EXPECT_THROW(device_alloc_zeroed(8), std::bad_alloc);
}

// DeviceBuffer, unlike device_alloc_zeroed, turns out-of-memory into std::runtime_error whose text
// names the failing call expression and the string for cudaErrorMemoryAllocation; a zero-byte
// buffer holds nullptr.
TEST_F(AllocationFailure, DeviceBufferOutOfMemoryIsARuntimeError) {
  EXPECT_EQ(DeviceBuffer(0).get(), nullptr);
  host::failNthAllocation(1);
  try {
    DeviceBuffer buffer(16);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error in cudaMalloc(&ptr_, bytes): ") +
                                         cudaGetErrorString(cudaErrorMemoryAllocation));
  }
}

// Move-assignment frees a's 32-byte block and takes b's address, so one allocation remains (before
// + 1) and b is left null.
TEST(DeviceBufferOwner, MovesTransferOwnership) {
  const std::uint64_t before = liveAllocations();
  {
    DeviceBuffer a(32);
    DeviceBuffer b(64);
    void* kept = b.get();
    a = std::move(b);
    EXPECT_EQ(a.get(), kept);
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(liveAllocations(), before + 1);
    // Self-move-assignment must keep the address; freeing it here would leave a dangling pointer
    // and a double free at scope end.
    a = std::move(a);
    EXPECT_EQ(a.get(), kept);
  }
  EXPECT_EQ(liveAllocations(), before);
}

// n = 3 and batchSize = 4 give 12 doubles, zero-filled at construction; setConstant with a null
// stream then overwrites all 12.
TEST(BatchedVectorConstruction, OwningVectorIsZeroFilled) {
  BatchedVector v(3, 4);
  EXPECT_EQ(v.n, 3);
  EXPECT_EQ(v.batchSize, 4);
  ASSERT_NE(v.data(), nullptr);
  EXPECT_EQ(readVector(v), std::vector<double>(12, 0.0));
  v.setConstant(2.5, nullptr);
  EXPECT_EQ(readVector(v), std::vector<double>(12, 2.5));
}

// n = 0 allocates nothing and data() is null. setConstant and copyTo must then launch nothing: the
// host sentinel stays 9.0 and no CUDA error is pending.
TEST(BatchedVectorConstruction, EmptyVectorOwnsNothing) {
  const std::uint64_t before = liveAllocations();
  BatchedVector v(0, 5);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(liveAllocations(), before);
  v.setConstant(1.0, nullptr);
  double sentinel = 9.0;
  v.copyTo(&sentinel, nullptr);
  EXPECT_EQ(sentinel, 9.0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

struct BadSize {
  std::int64_t n;
  std::int64_t batch;
};

// Covers zero and negative sizes, 2^31 in either position and 2^40 for n; each must throw
// std::invalid_argument with the same message.
TEST(BatchedVectorConstruction, InvalidDimensionsAreRejected) {
  const std::int64_t big = std::int64_t{1} << 31;
  for (const BadSize& c : {BadSize{3, 0}, BadSize{-1, 1}, BadSize{2, -4}, BadSize{big, 1},
                           BadSize{1, big}, BadSize{std::int64_t{1} << 40, 1}}) {
    SCOPED_TRACE(std::to_string(c.n) + " x " + std::to_string(c.batch));
    try {
      BatchedVector v(c.n, c.batch);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "BatchedVector: invalid dimensions");
    }
    // The view constructor rejects the same pairs, even though its pointer is null.
    EXPECT_THROW(BatchedVector(nullptr, c.n, c.batch), std::invalid_argument);
  }
}

// Each dimension alone is below 2^31, but for scale (2^30 + 1) × (2^31 − 1) × 8 bytes is 2^64 +
// 2^33 − 8, past 64 bits. The armed allocation would have produced bad_alloc, so getting
// overflow_error shows the check ran before any allocation was attempted.
TEST_F(AllocationFailure, OverflowIsDetectedBeforeAnyAllocation) {
  host::failNthAllocation(1);  // would turn an attempted allocation into bad_alloc
  try {
    BatchedVector v((std::int64_t{1} << 30) + 1, (std::int64_t{1} << 31) - 1);
    FAIL() << "no exception";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "BatchedVector: allocation size overflow (n * batchSize too large)");
  }
  // The largest size that passes the check reaches the allocator, which fails.
  EXPECT_THROW(BatchedVector(std::int64_t{1} << 30, (std::int64_t{1} << 31) - 1), std::bad_alloc);
}

// After the failed allocation the live count is unchanged, so the constructor leaks nothing when
// it throws.
TEST_F(AllocationFailure, OutOfMemoryIsBadAlloc) {
  const std::uint64_t before = liveAllocations();
  host::failNthAllocation(1);
  EXPECT_THROW(BatchedVector(10, 10), std::bad_alloc);
  EXPECT_EQ(liveAllocations(), before);
  // The exception reported the failure; nothing is left for a later check.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// The view wraps owner's storage without allocating, and its destruction at scope end must not
// free it: owner still reads back the 4.0 the view wrote and the count is unchanged.
TEST(BatchedVectorView, ReadsAndWritesTheViewedStorage) {
  BatchedVector owner(2, 3);
  const std::uint64_t before = liveAllocations();
  {
    BatchedVector view(owner.data(), 2, 3);
    EXPECT_EQ(view.data(), owner.data());
    EXPECT_EQ(liveAllocations(), before);
    view.setConstant(4.0, nullptr);
  }
  EXPECT_EQ(readVector(owner), std::vector<double>(6, 4.0));
  EXPECT_EQ(liveAllocations(), before);
}

// A null address is accepted only when the view is empty; n = 4 with null throws invalid_argument.
TEST(BatchedVectorView, NullAddressOnlyForEmptyViews) {
  try {
    BatchedVector view(nullptr, 4, 1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BatchedVector view: external_ptr cannot be null for non-empty vector");
  }
  BatchedVector empty(nullptr, 0, 1);
  EXPECT_EQ(empty.data(), nullptr);
}

// Move construction hands over address and dimensions and resets the source to n = 0 with null
// data; only one allocation exists throughout.
TEST(BatchedVectorMove, MovedFromVectorIsEmpty) {
  const std::uint64_t before = liveAllocations();
  BatchedVector source(4, 2);
  double* storage = source.data();
  BatchedVector target(std::move(source));
  EXPECT_EQ(target.data(), storage);
  EXPECT_EQ(target.n, 4);
  EXPECT_EQ(source.n, 0);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(liveAllocations(), before + 1);
}

// Move-assignment frees target's 1 × 1 storage, taking the count from before + 2 to before + 1,
// and the source ends with zero elements.
TEST(BatchedVectorMove, AssignmentReleasesTheOldStorageOnce) {
  const std::uint64_t before = liveAllocations();
  {
    BatchedVector target(1, 1);
    BatchedVector source(5, 5);
    double* storage = source.data();
    target = std::move(source);
    EXPECT_EQ(liveAllocations(), before + 1);
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(target.n * target.batchSize, 25);
    EXPECT_EQ(source.n * source.batchSize, 0);
    // Self-move through a reference must leave both the storage and n = 5 intact.
    auto& alias = target;
    target = std::move(alias);
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(target.n, 5);
  }
  EXPECT_EQ(liveAllocations(), before);
}

// Moving a view hands over its address and empties the source, exactly as for an owning vector.
TEST(BatchedVectorMove, ViewsMoveTheirAddress) {
  BatchedVector owner(2, 1);
  BatchedVector view(owner.data(), 2, 1);
  BatchedVector moved(std::move(view));
  EXPECT_EQ(moved.data(), owner.data());
  EXPECT_EQ(view.data(), nullptr);
  EXPECT_EQ(view.n, 0);
}

}  // namespace
}  // namespace zerbal
