// `tsptp capture --out-dir DIR [--interval S --count N]`: pictures taken over one connection, each
// downloaded as it comes and named by the template, as watch names them.
#include "tools/commands.h"
#include "tools/download.h"
#include "tools/tether.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kEventObjectAdded = 0x4002;
// takeOne refuses this value just as it refuses 0: neither gives a handle to fetch the picture by.
constexpr uint32_t kHandleCaptured = 0xFFFFC001;

// Releases once and waits for the new object's handle; a host-facing failure otherwise.
bool takeOne(App& app, Connection& connection, EventQueue& queue, uint32_t* handle, Failure* failure) {
    const Options& o = app.options;
    EventQueue::Event stale;
    // Emptied before the release, not after it: an announcement left from an earlier shot would be
    // taken for this one, and draining later could throw away the new picture's own.
    while (queue.pop(&stale, std::chrono::milliseconds(0))) {
    }
    uint32_t r = sendRelease(connection.device());
    if (r != ErrNone) {
        *failure = {exitForResult(r), "the camera did not take the release control: " + describeResult(r)};
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
    // The deadline counts from the moment the release was accepted. Slices of 50 ms let an
    // interrupt end the wait soon, and events of other kinds are passed over without extending it.
    while (!interrupted(app) && Clock::now() < deadline) {
        EventQueue::Event e;
        if (!queue.pop(&e, std::chrono::milliseconds(50)) || e.code != kEventObjectAdded) continue;
        if (e.p1 == 0 || e.p1 == kHandleCaptured) {
            *failure = {kExitFailed,
                        "the camera names no object for its new picture; use capture --out PATH"};
            return false;
        }
        *handle = e.p1;
        return true;
    }
    *failure = interrupted(app) ? Failure{kExitInterrupted, "interrupted"}
                                : Failure{kExitFailed, "the camera announced no new picture within " +
                                                           std::to_string(o.timeoutSeconds) + " s"};
    return false;
}

}  // namespace

int runTimeLapse(App& app) {
    const Options& o = app.options;
    Failure failure;
    if (!prepareFolder(o.outDir, &failure)) return report(failure);
    return withConnection(app, [&](Connection& connection) {
        Tether tether(app, o, "");
        Failure failure;
        if (!tether.attach(connection, &failure)) return report(failure);
        EventQueue& queue = EventQueue::forThisCamera();
        // Cleared before the callback is set: old events go, and none that the callback delivers
        // is lost.
        queue.clear();
        connection.device()->SetEventCallback(reinterpret_cast<uint64_t>(&queue), &EventQueue::callback);
        int rc = kExitOk;
        const auto start = Clock::now();
        // Each picture at its own time from the start, so a slow download does not shift the ones after it.
        for (uint32_t shot = 0; o.eventCount == 0 || shot < o.eventCount; ++shot) {
            if (shot > 0) {
                // Widened to 64 bits before the multiplication. With an interval of 10 s, shot 3
                // is due at 30 s; if shot 2 is finished only at 34 s, the wait is negative, shot 3
                // goes at once and shot 4 is still due at 40 s.
                const auto at = start + std::chrono::seconds(static_cast<uint64_t>(o.intervalSeconds) * shot);
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
                if (wait.count() > 0 && app.interrupts && app.interrupts->waitFor(wait)) break;
            }
            if (interrupted(app)) break;
            uint32_t handle = 0, fetched = 0;
            // fetchHandle runs only once takeOne has a handle; the first failure of either ends
            // the series.
            if (!takeOne(app, connection, queue, &handle, &failure) ||
                !tether.fetchHandle(connection, handle, &fetched, &failure)) {
                rc = report(failure);
                break;
            }
        }
        // The loop is left by break, not by return, so a failure or an interrupt also comes
        // through here and the callback does not stay registered.
        connection.device()->SetEventCallback(0, nullptr);
        tether.drainHooks();
        if (rc == kExitOk && interrupted(app))
            status("interrupted after %zu pictures\n", tether.downloaded());
        if (rc == kExitOk) printResult(Json::object().set("downloaded", tether.downloaded()), "");
        return rc;
    });
}

}  // namespace tsptp
