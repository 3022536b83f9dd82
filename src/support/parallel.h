// Jobs spread over a bounded number of threads, for work that waits on many cameras at once.
#pragma once

#include <cstddef>
#include <functional>

namespace ts {

// Runs job(0) ... job(count - 1), at most maxThreads at a time (the calling thread is one of them), and
// returns when every job has finished. A thread that cannot be started leaves its share to the others,
// so every job runs even when no thread can be had.
void runBounded(std::size_t count, std::size_t maxThreads, const std::function<void(std::size_t)>& job);

}  // namespace ts
