/*
 * Runs a count of indices across a pool of detached threads built on first use. parallelFor hands
 * each call to Pool::run, which publishes a Job held on its own stack under mutex_ by bumping
 * generation_, works on it from the calling thread too, and waits on idle_ until no helper is
 * inside it. Helpers and caller claim chunks from the Job's atomic next counter, and the first
 * exception a body throws is rethrown on the caller afterwards. submitMutex_ lets one Job run at a
 * time.
 */
#include "platform/host/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zerbal::host {
namespace {

// Marks threads that are working a Job. parallelFor then runs the loop inline, because a nested
// run would block on submitMutex_, which the outer call still holds.
thread_local bool t_inPool = false;

struct Job {
  std::size_t count = 0;
  std::size_t chunk = 1;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned> helpers{0};  // pool threads inside the job
  std::exception_ptr error;
  std::mutex errorMutex;

  void work() {
    for (;;) {
      // next may pass count by several chunks when threads overshoot, and begin >= count then ends
      // the loop. Example: count 10 with chunk 4 gives [0,4), [4,8) and [8,10).
      const std::size_t begin = next.fetch_add(chunk);
      if (begin >= count) return;
      const std::size_t end = std::min(count, begin + chunk);
      for (std::size_t i = begin; i < end; ++i) {
        try {
          (*body)(i);
        } catch (...) {
          std::lock_guard lock(errorMutex);
          if (!error) error = std::current_exception();
        }
      }
    }
  }
};

// The machine's hardware threads, capped by ZERBAL_HOST_WORKERS (an integer
// >= 1) as thread-count variables of numerical libraries cap theirs; any
// other value is ignored with a warning.
unsigned poolSize() {
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  const char* text = std::getenv("ZERBAL_HOST_WORKERS");
  if (text == nullptr || *text == '\0') return machine;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Trailing text such as "4x", overflow and values below 1 all fall back to the machine count.
  // Larger values are cut to it, so 64 on 16 hardware threads gives 16.
  if (*end != '\0' || errno == ERANGE || value < 1) {
    std::fprintf(stderr,
                 "zerbal host: ZERBAL_HOST_WORKERS=\"%s\" is not an integer >= 1; using %u "
                 "workers\n",
                 text, machine);
    return machine;
  }
  return static_cast<unsigned>(std::min<long long>(value, machine));
}

// Threads are started on first use and never joined: the pool must outlive
// every object of the system at process exit.
class Pool {
 public:
  Pool() : size_(poolSize()) {
    for (unsigned i = 1; i < size_; ++i) std::thread([this, i] { loop(i); }).detach();
  }

  unsigned size() const { return size_; }
  unsigned active() const {
    const unsigned limit = limit_.load();
    return limit == 0 ? size_ : std::min(limit, size_);
  }
  void setLimit(unsigned n) { limit_ = n; }

  void run(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::lock_guard submit(submitMutex_);
    Job job;
    job.count = count;
    job.body = &body;
    const unsigned workers = active();
    // Aims for about eight chunks per active worker. Example: 1000 indices on 4 workers give 1000
    // / 32 = chunk 31.
    job.chunk = std::max<std::size_t>(1, count / (std::size_t(workers) * 8));
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    t_inPool = true;
    job.work();
    t_inPool = false;
    {
      std::unique_lock lock(mutex_);
      job_ = nullptr;
      // job lives on this stack, so run waits until no helper holds it before returning. Clearing
      // job_ first keeps helpers that wake late from joining.
      idle_.wait(lock, [&] { return job.helpers.load() == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
  }

 private:
  void loop(unsigned index) {
    t_inPool = true;
    std::uint64_t seen = 0;
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
        // A helper that wakes after job_ was cleared, or whose index is at or above the active
        // limit, skips this generation and waits for the next.
        if (!job || index >= active()) continue;
        ++job->helpers;
      }
      job->work();
      {
        std::lock_guard lock(mutex_);
        --job->helpers;
      }
      idle_.notify_all();
    }
  }

  const unsigned size_;
  std::atomic<unsigned> limit_{0};
  std::mutex submitMutex_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

unsigned workerCount() {
  return pool().active();
}

void setWorkerLimit(unsigned n) {
  pool().setLimit(n);
}

void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (t_inPool || count == 1 || workerCount() == 1) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  pool().run(count, body);
}

}  // namespace zerbal::host
