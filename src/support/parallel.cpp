#include "support/parallel.h"

#include <utility>

#include "platform/platform.h"

namespace ts {

BoundedPool::BoundedPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

BoundedPool::~BoundedPool() {
    stop(false);
}

void BoundedPool::submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // A new thread only when the waiting ones cannot take every queued job.
    if (jobs_.size() > idle_ && threads_.size() < max_) {
        try {
            auto th = std::make_unique<plat::Thread>();
            if (th->start([this] { work(); })) threads_.push_back(std::move(th));
        } catch (...) {
            // No thread: the job waits for a running one, or for finish().
        }
    }
    lock.unlock();
    queued_.notify_one();
}

void BoundedPool::finish() {
    stop(true);
}

void BoundedPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            if (closing_) return;
            ++idle_;
            queued_.wait(lock, [this] { return !jobs_.empty() || closing_; });
            --idle_;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it captured goes before the lock is taken again
        lock.lock();
    }
}

void BoundedPool::stop(bool runLeft) {
    std::vector<std::unique_ptr<plat::Thread>> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!runLeft) jobs_.clear();
        closing_ = true;
        threads.swap(threads_);
    }
    queued_.notify_all();
    for (auto& th : threads) th->join(UINT32_MAX);
    // Only jobs that found no thread are left.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(jobs_);
        closing_ = false;
    }
    for (auto& job : left) job();
}

}  // namespace ts
