// Threads with a bounded join, sleeps and clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/platform.h"

using namespace plat;

namespace {

// A gate the test opens; shared by ownership so a detached body may outlive the test's frame.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> passed{false};
    void release() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
};

}  // namespace

TEST(Thread, JoinReturnsTrueWhenTheBodyFinished) {
    std::atomic<int> ran{0};
    Thread t;
    EXPECT_FALSE(t.started());
    ASSERT_TRUE(t.start([&] { ran = 42; }));
    EXPECT_TRUE(t.started());
    EXPECT_TRUE(t.join(5000));
    EXPECT_EQ(ran.load(), 42);
    EXPECT_FALSE(t.running());
    // A finished thread may be started again.
    ASSERT_TRUE(t.start([&] { ran = 7; }));
    EXPECT_TRUE(t.join(UINT32_MAX));
    EXPECT_EQ(ran.load(), 7);
}

TEST(Thread, JoinTimesOutOnABlockedBodyAndDetaches) {
    auto gate = std::make_shared<Gate>();
    Thread t;
    ASSERT_TRUE(t.start([gate] {
        gate->wait();
        gate->passed = true;
    }));
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(t.start([] {}));  // one body at a time
    std::uint64_t start = monotonicMs();
    EXPECT_FALSE(t.join(100));
    EXPECT_GE(monotonicMs() - start, 90u);
    EXPECT_TRUE(t.running());
    // Detached, but its end can still be waited for.
    gate->release();
    EXPECT_TRUE(t.join(5000));
    EXPECT_TRUE(gate->passed.load());
    EXPECT_FALSE(t.running());
}

TEST(Thread, DestroyingARunningThreadDetachesIt) {
    auto gate = std::make_shared<Gate>();
    {
        Thread t;
        ASSERT_TRUE(t.start([gate] {
            gate->wait();
            gate->passed = true;
        }));
    }  // must not block nor terminate
    gate->release();
    for (int i = 0; i < 500 && !gate->passed; ++i) sleepMs(10);
    EXPECT_TRUE(gate->passed.load());
}

TEST(Thread, EmptyBodyAndUnstartedJoin) {
    Thread t;
    EXPECT_FALSE(t.start(nullptr));
    EXPECT_TRUE(t.join(0));
    EXPECT_FALSE(t.running());
}

TEST(Clock, SleepsAndClocksMove) {
    std::uint64_t m0 = monotonicMs();
    sleepMs(30);
    std::uint64_t m1 = monotonicMs();
    EXPECT_GE(m1 - m0, 30u);

    std::uint64_t wall = wallMs();
    std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr)) * 1000u;
    EXPECT_LT(wall > now ? wall - now : now - wall, 2000u);

    LocalTime t = localTime();
    EXPECT_GE(t.hour, 0);
    EXPECT_LE(t.hour, 23);
    EXPECT_GE(t.minute, 0);
    EXPECT_LE(t.minute, 59);
    EXPECT_GE(t.second, 0);
    EXPECT_LE(t.second, 60);
    EXPECT_GE(t.millisecond, 0);
    EXPECT_LE(t.millisecond, 999);
}
