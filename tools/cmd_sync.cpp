// `tsptp capture --cameras ... --sync`: every camera connected first, then one thread per camera waits at
// a barrier and sends the release control at one shared instant; with --compensate each camera is
// released earlier than the farthest by half the difference of their round trips, so that the requests
// arrive together. Then every camera's new picture is awaited and downloaded into its folder.
//
// The release is the release control (0xD2C1) also where a camera lists ControlSynchronizedRelease
// (0x9235): the data that operation and SynchronizedReleaseInformation carry is not defined for our
// cameras, and a host cannot know what a camera would do with bytes it guessed. The instant is the host's.
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <semaphore>
#include <thread>

#include "tools/commands.h"
#include "tools/property_table.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

namespace {

// Time the barrier leaves for every thread to reach its sleep before the instant.
constexpr auto kReleaseMargin = std::chrono::milliseconds(20);
constexpr int kRoundTripSamples = 5;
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

struct Instant {
    Clock::time_point at;
    std::atomic<int64_t> longestHalfNs{0};
};

void raise(std::atomic<int64_t>& value, int64_t to) {
    int64_t now = value.load();
    while (now < to && !value.compare_exchange_weak(now, to)) {
    }
}

}  // namespace

int runSyncCapture(Rig& rig) {
    const Options& o = rig.app().options;
    const std::ptrdiff_t cameras = static_cast<std::ptrdiff_t>(rig.cameras().size());
    std::counting_semaphore<> connecting(o.jobs), downloading(o.jobs);
    Instant instant;
    auto setInstant = [&instant]() noexcept { instant.at = Clock::now() + kReleaseMargin; };
    std::barrier gate(cameras, setInstant);

    auto job = [&](App& app) {
        Connection connection(app.adaptor, app.options);
        Failure failure;
        connecting.acquire();
        bool ok = openConnection(app, connection, &failure);
        connecting.release();
        Clock::duration half{};
        if (ok && o.compensate) {
            half = measureRoundTrip(connection.device()) / 2;
            raise(instant.longestHalfNs, std::chrono::duration_cast<std::chrono::nanoseconds>(half).count());
        }
        if (!ok) {
            gate.arrive_and_drop();
            return report(failure);
        }
        CaptureSteps steps;
        steps.release = [&](IDeviceConnection* dev) {
            // The wake-up at the instant as exact as the timer allows (the default slack is 50 us).
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            gate.arrive_and_wait();
            if (interrupted(app)) return static_cast<uint32_t>(ErrCommandFailed);
            const auto longest = std::chrono::nanoseconds(instant.longestHalfNs.load());
            std::this_thread::sleep_until(instant.at + (longest - half));
            return sendRelease(dev);
        };
        steps.beforeDownload = [&] { downloading.acquire(); };
        steps.afterDownload = [&] { downloading.release(); };
        int rc = captureTo(app, connection, app.options.outPath, steps);
        connection.release();
        return rc;
    };
    // One thread per camera: each waits at the barrier with its connection open.
    return rig.run(static_cast<unsigned>(cameras), job, [&] { gate.arrive_and_drop(); });
}

}  // namespace tsptp
