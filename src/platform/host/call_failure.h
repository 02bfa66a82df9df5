// Failure injection shared by the library stand-ins: the n-th next call of a
// kind returns a chosen status instead of running.
#pragma once

#include <cstdint>
#include <mutex>

namespace zerbal::host {

template <class Status>
class CallFailure {
 public:
  void arm(std::uint64_t nth, Status status) {
    std::lock_guard lock(mutex_);
    remaining_ = nth;
    status_ = status;
  }

  // True, with the status to return, when this call is the one chosen.
  bool strike(Status& status) {
    std::lock_guard lock(mutex_);
    if (remaining_ == 0 || --remaining_ != 0) return false;
    status = status_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::uint64_t remaining_ = 0;
  Status status_{};
};

}  // namespace zerbal::host
