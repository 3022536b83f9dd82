// The bounded pool: every job runs exactly once, never more than the bound at a time, and the call
// returns only when all have finished.
#include "support/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(RunBounded, EveryJobOnceWithinTheBound) {
    struct Case {
        std::size_t count, bound, wantPeak;
    };
    // The jobs wait for each other until the bound is reached, so the peak is exact.
    for (const Case& c : {Case{40, 16, 16}, Case{5, 16, 5}, Case{7, 1, 1}, Case{3, 0, 1}, Case{0, 4, 0}}) {
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<std::size_t> active{0}, peak{0}, finished{0};
        ts::runBounded(c.count, c.bound, [&](std::size_t i) {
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
        EXPECT_EQ(finished.load(), c.count);  // all done when the call returns
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
        EXPECT_EQ(peak.load(), c.wantPeak) << c.count << " jobs, bound " << c.bound;
    }
}

}  // namespace
