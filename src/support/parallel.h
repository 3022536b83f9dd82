// Jobs spread over a bounded number of threads, for work that waits on many cameras at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {
class Thread;
}

namespace ts {

// Jobs handed in one at a time, while the caller goes on with its own work, and run at most maxThreads
// at a time on threads of the pool, started as the jobs come. finish() returns when every job handed in
// has run; a job that no thread could be started for runs there, on the caller's thread, so every job
// runs even when no thread can be had. Jobs must not throw.
class BoundedPool {
  public:
    explicit BoundedPool(std::size_t maxThreads);
    // Jobs not yet started are dropped (a path that did not reach finish(), such as an exception);
    // running ones are waited for.
    ~BoundedPool();
    BoundedPool(const BoundedPool&) = delete;
    BoundedPool& operator=(const BoundedPool&) = delete;

    // May throw std::bad_alloc; the job is then not queued.
    void submit(std::function<void()> job);
    void finish();

  private:
    void work();
    void stop(bool runLeft);

    std::size_t max_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;  // threads waiting for a job
    bool closing_ = false;
    std::vector<std::unique_ptr<plat::Thread>> threads_;
};

}  // namespace ts
