// Lock wrappers: recursion, mutual exclusion, the scoped lock's rules, the third operation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/sync.h"

using ts::XpCriticalSection;
using ts::XpSingleLock;
using ts::XpSyncObject;

namespace {

// Records the calls the scoped lock makes.
class FakeLock : public XpSyncObject {
  public:
    explicit FakeLock(uint32_t lockResult) : lockResult_(lockResult) {}
    uint32_t Lock() override {
        ++locks;
        return lockResult_;
    }
    uint32_t Unlock() override {
        ++unlocks;
        return 0;
    }
    uint32_t UnsupportedOperation() override { return vantor_kestrel::ErrNotImplemented; }
    int locks = 0;
    int unlocks = 0;

  private:
    uint32_t lockResult_;
};

}  // namespace

TEST(XpSingleLock, UnlocksOnlyAfterASuccessfulLock) {
    struct Case {
        uint32_t lockResult;
        int unlocks;
    };
    // Result 0 is the only one that counts as locked: 1 and 0x8203 both give zero unlocks, so a
    // failed lock is not released.
    for (Case c : {Case{0, 1}, Case{1, 0}, Case{0x8203, 0}}) {
        FakeLock fake(c.lockResult);
        {
            // The inner block ends the scoped lock's life, so the unlock count read after it
            // includes the destructor's call.
            XpSingleLock lock(&fake);
            EXPECT_EQ(lock.result(), c.lockResult);
            EXPECT_EQ(fake.locks, 1);
            EXPECT_EQ(fake.unlocks, 0);
        }
        EXPECT_EQ(fake.unlocks, c.unlocks) << c.lockResult;
    }
}

TEST(XpSingleLock, NullObjectDoesNothing) {
    XpSingleLock lock(nullptr);
    EXPECT_EQ(lock.result(), 0u);
}

TEST(XpCriticalSection, RecursiveAndThirdOperationIsNotImplemented) {
    XpCriticalSection cs;
    // Calls through the base reference go by virtual dispatch, as a holder of any XpSyncObject
    // makes them.
    XpSyncObject& base = cs;
    EXPECT_EQ(base.Lock(), 0u);
    EXPECT_EQ(base.Lock(), 0u);  // the owning thread may enter again
    {
        // A third level on the same thread; its destructor gives back that level alone, leaving
        // two for the Unlock calls below.
        XpSingleLock again(&cs);
        EXPECT_EQ(again.result(), 0u);
    }
    EXPECT_EQ(base.Unlock(), 0u);
    EXPECT_EQ(base.Unlock(), 0u);
    EXPECT_EQ(base.UnsupportedOperation(), 0x8203u);
}

TEST(XpCriticalSection, OtherThreadsWaitUntilFullyUnlocked) {
    XpCriticalSection cs;
    cs.Lock();
    cs.Lock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        XpSingleLock lock(&cs);
        entered = true;
    });
    // A thread that starts late cannot fail the check below; it can only make it prove less.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load());
    cs.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load());  // still held once
    cs.Unlock();
    // The join returns only after the other thread got the lock, so the last check depends on no
    // sleep.
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(XpCriticalSection, SerialisesIncrements) {
    XpCriticalSection cs;
    // Deliberately not atomic: without mutual exclusion increments could be lost and the total
    // fall short of 4 * 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                XpSingleLock lock(&cs);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}
