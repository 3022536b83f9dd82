// `tsptp events`: the camera's events and the network-state pseudo events as they come.
#include "tools/commands.h"
#include "tools/device_info.h"
#include "tools/reconnect.h"
#include "tools/rig.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

// The queue is created on first use and never deleted, so its address, which SetEventCallback
// receives as a plain integer, stays valid even while static objects are destroyed at exit.
EventQueue& EventQueue::shared() {
    static EventQueue* queue = new EventQueue;
    return *queue;
}

// While a CameraScope is current its camera's own queue is used, so the events of several cameras
// do not mix.
EventQueue& EventQueue::forThisCamera() {
    if (CameraScope* camera = CameraScope::current()) return camera->events();
    return shared();
}

void EventQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

// The context is the queue's address as given to SetEventCallback; zero is ignored. The lock is
// dropped before the notify, so a woken pop does not at once block on it again.
void EventQueue::callback(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    auto* q = reinterpret_cast<EventQueue*>(context);
    if (!q) return;
    {
        std::lock_guard<std::mutex> lock(q->mutex_);
        q->events_.push_back({code, p1, p2, p3});
    }
    q->changed_.notify_all();
}

// The wait tests the queue itself, so a spurious wakeup does not end it. After d without an event
// it returns false and leaves *out untouched; a d of zero takes only what is already queued.
bool EventQueue::pop(Event* out, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, d, [this] { return !events_.empty(); })) return false;
    *out = events_.front();
    events_.pop_front();
    return true;
}

namespace {

void printEvent(const EventQueue::Event& e) {
    // An unknown code is expected to give an empty name: the text line shows "-" for it, the JSON
    // keeps it empty.
    const char* name = eventName(e.code);
    Json params = Json::array();
    params.push(e.p1).push(e.p2).push(e.p3);
    char line[160];
    std::snprintf(line, sizeof line, "%s  event %s %-20s %s %s %s\n", localTime().c_str(),
                  hex(e.code).c_str(), *name ? name : "-", hex(e.p1, 8).c_str(), hex(e.p2, 8).c_str(),
                  hex(e.p3, 8).c_str());
    printStreamed(Json::object()
                      .set("time", localTime())
                      .set("code", hex(e.code))
                      .set("name", name)
                      .set("params", params),
                  line);
}

constexpr uint16_t kLivenessOperation = 0x1001;  // GetDeviceInfo: every camera lists it
constexpr auto kLivenessInterval = std::chrono::seconds(5);

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// A limit of 0 means none. With end given, a lost camera is only noted there and the result stays
// kExitOk, so the caller can reconnect; without it the loss is reported as kExitUnreachable.
int printEvents(App& app, Connection& connection, uint32_t seconds, uint32_t count,
                const std::function<void()>& onListening, EventsEnd* end) {
    EventQueue& queue = EventQueue::forThisCamera();
    // Events left from an earlier connection go before the callback is set; clearing afterwards
    // could throw away new ones.
    queue.clear();
    connection.device()->SetEventCallback(reinterpret_cast<uint64_t>(&queue), &EventQueue::callback);
    if (onListening) onListening();
    CancelOnInterrupt guard(app, connection);
    const auto start = Clock::now();
    auto lastCheck = start;
    // The event channel says nothing when the camera goes away; a quiet connection is asked now
    // and then whether the camera still answers.
    bool canCheck = false;
    {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (connection.device()->GetDeviceInfoData(&data, &size) == ErrNone) {
            DecodeResult info = decodeDeviceInfo(data, size);
            // Below, a false IsOperationSupported counts as a lost camera. One that never listed
            // the operation would look lost at the first check, so it is not checked at all; nor
            // is one whose device info cannot be read.
            for (uint16_t code : info.info.operations) canCheck |= code == kLivenessOperation;
        }
    }
    bool gone = false;
    uint32_t seen = 0;
    int result = kExitOk;
    while (!interrupted(app)) {
        if (seconds && secondsSince(start) >= seconds) break;
        if (count && seen >= count) break;
        EventQueue::Event e;
        // The short wait bounds how late Ctrl-C and the time limit are noticed on a quiet
        // connection.
        if (!queue.pop(&e, std::chrono::milliseconds(50))) {
            if (canCheck && Clock::now() - lastCheck >= kLivenessInterval) {
                lastCheck = Clock::now();
                // An interrupt can make this question fail too, so it is ruled out before the
                // camera is called gone.
                if (!connection.device()->IsOperationSupported(kLivenessOperation) && !interrupted(app)) {
                    gone = true;
                    break;
                }
            }
            continue;
        }
        // An event proves the camera is there, so the five seconds start again.
        lastCheck = Clock::now();
        ++seen;
        printEvent(e);
        // Without end this event is only printed and listening goes on.
        if (end && e.code == kEventNetworkDown) {
            gone = true;
            break;
        }
    }
    // The callback is removed before the queue is emptied, so that nothing refills it meanwhile.
    connection.device()->SetEventCallback(0, nullptr);
    // Pseudo events of the last check may still be queued.
    EventQueue::Event e;
    while (queue.pop(&e, std::chrono::milliseconds(0))) printEvent(e);
    if (end) {
        end->lost = gone;
        end->seen = seen;
    } else if (gone) {
        result = report({kExitUnreachable, "the camera stopped answering"});
    }
    return result;
}

int runEvents(App& app) {
    const Options& o = app.options;
    auto connection = std::make_unique<Connection>(app.adaptor, o);
    Failure failure;
    if (!openConnection(app, *connection, &failure)) return report(failure);
    const auto start = Clock::now();
    const auto deadline =
        o.eventSeconds ? start + std::chrono::seconds(o.eventSeconds) : Clock::time_point::max();
    uint32_t seen = 0;
    bool first = true;
    // A camera that goes away is reconnected; the time and count run on across connections.
    while (true) {
        uint32_t left = 0;
        if (o.eventSeconds) {
            const double remaining = o.eventSeconds - secondsSince(start);
            if (remaining <= 0) break;
            // Rounded up: 0.4 s left becomes 1, where plain truncation would give 0, which
            // printEvents takes as no limit.
            left = static_cast<uint32_t>(remaining + 0.999);
        }
        EventsEnd end;
        // Say we are listening only once the callback is in place, so no event is missed after it.
        printEvents(
            app, *connection, left, o.eventCount ? o.eventCount - seen : 0,
            [&] {
                if (!first) return;
                status("connected to %s; printing events%s\n", connection->cameraName().c_str(),
                       o.eventSeconds || o.eventCount ? "" : " until Ctrl-C");
            },
            &end);
        first = false;
        // The return value of printEvents is not needed: with end given it is kExitOk, and the
        // outcome is in end.
        seen += end.seen;
        if (!end.lost || interrupted(app)) break;
        // The old connection is let go before a new one is tried. The pointer stays null until an
        // attempt has opened fully, which the code after the loop relies on.
        connection->release();
        connection.reset();
        const bool back = reconnectWithBackoff(
            app, "", "the camera stopped answering",
            [&] {
                auto next = std::make_unique<Connection>(app.adaptor, o);
                Failure ignored;
                if (!openConnection(app, *next, &ignored)) return false;
                connection = std::move(next);
                return true;
            },
            [&] { return o.eventCount && seen >= o.eventCount; }, deadline);
        if (!back) break;
    }
    // The watcher already asked the adaptor to cancel; now let the connection go.
    if (interrupted(app)) status("interrupted: releasing the connection\n");
    // Null means that the camera was lost and not regained, so there is nothing to release; that
    // is an error unless the user interrupted.
    if (!connection) return interrupted(app) ? kExitOk : kExitUnreachable;
    bool released = connection->release();
    status(released ? "connection released\n" : "the adaptor did not release the connection\n");
    return released ? kExitOk : kExitFailed;
}

}  // namespace tsptp
