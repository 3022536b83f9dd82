// The bounded pool: every job handed in runs exactly once, never more than the bound at a time, also
// when jobs come while others run, and finish() returns only when all have finished.
#include "support/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(BoundedPool, EveryJobOnceWithinTheBound) {
    struct Case {
        std::size_t count, bound, wantPeak;
        int gapMs;  // between two submits
    };
    // The jobs wait for each other until the bound is reached, so the peak is exact.
    for (const Case& c : {Case{40, 16, 16, 0}, Case{5, 16, 5, 0}, Case{7, 1, 1, 0}, Case{3, 0, 1, 0},
                          Case{0, 4, 0, 0}, Case{24, 4, 4, 2}}) {
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<std::size_t> active{0}, peak{0}, finished{0};
        ts::BoundedPool pool(c.bound);
        for (std::size_t i = 0; i < c.count; ++i) {
            pool.submit([&, i] {
                const std::size_t now = active.fetch_add(1) + 1;
                for (std::size_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
                }
                // Hold until as many run as the bound allows (or the remaining jobs do), at most 5 s.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                const std::size_t expect = std::min(c.wantPeak, c.count - finished.load());
                while (peak.load() < expect && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                runs[i].fetch_add(1);
                active.fetch_sub(1);
                finished.fetch_add(1);
            });
            if (c.gapMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        }
        pool.finish();
        EXPECT_EQ(finished.load(), c.count);  // all done when the call returns
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
        EXPECT_EQ(peak.load(), c.wantPeak) << c.count << " jobs, bound " << c.bound;
    }
}

// Jobs start while the caller is still handing in more: the first has run before the last is queued.
TEST(BoundedPool, JobsRunWhileTheCallerGoesOn) {
    ts::BoundedPool pool(2);
    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
    std::atomic<int> later{0};
    pool.submit([&] { ++later; });
    pool.finish();
    EXPECT_EQ(later.load(), 1);
}

}  // namespace
