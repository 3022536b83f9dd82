// `tsptp capture --cameras ... --sync`: every camera connected first, then one thread per camera waits at
// a barrier and sends the release control at one shared instant; with --compensate each camera is
// released earlier than the farthest by half the difference of their round trips, so that the requests
// arrive together. Then every camera's new picture is awaited and downloaded into its folder.
//
// The release is the release control (0xD2C1) also where a camera lists ControlSynchronizedRelease
// (0x9235): the data that operation and SynchronizedReleaseInformation carry is not defined for our
// cameras, and a host cannot know what a camera would do with bytes it guessed. The instant is the host's.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "tools/os.h"
#include "tools/commands.h"
#include "facts/property_table.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

namespace {

// Time the barrier leaves for every thread to reach its sleep before the instant, and more for each
// camera, whose thread must be woken and scheduled.
constexpr auto kReleaseMargin = std::chrono::milliseconds(20);
constexpr auto kReleaseMarginPerCamera = std::chrono::microseconds(100);
constexpr int kRoundTripSamples = 16;
constexpr uint16_t kBatteryLevel = 0x5001;  // a one-byte setting every camera of the table keeps

// The shortest of a few small reads of the battery level (a vendor get of one byte): the link's own
// delay, without the jitter and the waits of a busy machine that only ever add to it; 0 when none answered.
Clock::duration measureRoundTrip(IDeviceConnection* dev) {
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < kRoundTripSamples; ++i) {
        uint32_t params[1] = {kBatteryLevel};
        uint8_t value[16];
        const auto start = Clock::now();
        if (dev->GetProperty(params, 1, sizeof value, value) == ErrNone)
            best = std::min(best, Clock::now() - start);
    }
    return best == Clock::duration::max() ? Clock::duration::zero() : best;
}

// The barrier: every camera's thread waits until the last has arrived or dropped out, and the last sets
// the instant, far enough ahead (kReleaseMargin and more per camera) that every waiter is awake and
// asleep again until it before it comes: the precision is sleep_until's, not the wake-up's. Each waiter
// waits on a seat of its own, so that opening wakes them all at once: with one condition variable, each
// would take the one mutex in turn, and on a busy machine 250 such hand-overs outlast the margin. The
// waits are bounded slices, so no lost wake-up can hold a camera.
class Gate {
  public:
    explicit Gate(size_t count)
        : left_(count), margin_(kReleaseMargin + kReleaseMarginPerCamera * static_cast<int64_t>(count)) {}
    Clock::time_point arriveAndWait() {
        Seat seat;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (arrive()) return at_;
            seats_.push_back(&seat);
        }
        std::unique_lock<std::mutex> lock(seat.mutex);
        while (!seat.open) seat.opened.wait_for(lock, std::chrono::milliseconds(10));
        return at_;
    }
    void drop() {
        std::lock_guard<std::mutex> lock(mutex_);
        arrive();
    }

  private:
    struct Seat {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    // Under mutex_: counts one in; true when the gate is open, which the last opens.
    bool arrive() {
        if (left_ > 0) --left_;
        if (left_ > 0 || open_) return open_;
        at_ = Clock::now() + margin_;
        open_ = true;
        for (Seat* seat : seats_) {
            // Notified under its mutex: the waiter cannot return, and its seat go, before the call ends.
            std::lock_guard<std::mutex> lock(seat->mutex);
            seat->open = true;
            seat->opened.notify_one();
        }
        seats_.clear();
        return true;
    }
    std::mutex mutex_;
    std::vector<Seat*> seats_;
    size_t left_;
    Clock::duration margin_;
    bool open_ = false;
    Clock::time_point at_;  // written before any seat opens, read after
};

void raise(std::atomic<int64_t>& value, int64_t to) {
    int64_t now = value.load();
    while (now < to && !value.compare_exchange_weak(now, to)) {
    }
}

}  // namespace

int runSyncCapture(Rig& rig) {
    const Options& o = rig.app().options;
    const size_t cameras = rig.cameras().size();
    std::counting_semaphore<> connecting(o.jobs), downloading(o.jobs);
    std::atomic<int64_t> longestHalfNs{0};
    Gate gate(cameras);
    // With --compensate the round trips are measured once every camera is connected, all at once as the
    // releases will go: measured beside the other cameras' connects, all of a camera's samples could hold
    // their load, and that camera would be released milliseconds early.
    Gate measuring(cameras);
    auto dropOut = [&] {
        if (o.compensate) measuring.drop();
        gate.drop();
    };

    auto job = [&](App& app) {
        Connection connection(app.adaptor, app.options);
        Failure failure;
        connecting.acquire();
        bool ok = openConnection(app, connection, &failure);
        connecting.release();
        if (!ok) {
            dropOut();
            return report(failure);
        }
        Clock::duration half{};
        if (o.compensate) {
            measuring.arriveAndWait();
            half = measureRoundTrip(connection.device()) / 2;
            raise(longestHalfNs, std::chrono::duration_cast<std::chrono::nanoseconds>(half).count());
        }
        CaptureSteps steps;
        steps.release = [&](IDeviceConnection* dev) {
            // The wake-up at the instant as exact as the timer allows.
            os::preciseTimers();
            const Clock::time_point at = gate.arriveAndWait();
            if (interrupted(app)) return static_cast<uint32_t>(ErrCommandFailed);
            const auto longest = std::chrono::nanoseconds(longestHalfNs.load());
            // The gate wakes its waiters onto the few processors near the one that opened it, and a
            // timer fires where it was armed: unmoved, a hundred cameras' wake-ups queue on one
            // processor and the last release leaves tens of milliseconds late.
            os::beginInstantWake(CameraScope::current()->camera().position);
            std::this_thread::sleep_until(at + (longest - half));
            const uint32_t sent = sendRelease(dev);
            os::endInstantWake();
            return sent;
        };
        steps.beforeDownload = [&] { downloading.acquire(); };
        steps.afterDownload = [&] { downloading.release(); };
        int rc = captureTo(app, connection, app.options.outPath, steps);
        connection.release();
        return rc;
    };
    // One thread per camera: each waits at the barrier with its connection open.
    return rig.run(static_cast<unsigned>(cameras), job, dropOut);
}

}  // namespace tsptp
