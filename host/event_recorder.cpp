/*
 * Routes each delivered event to the recorder named by its context value and lets test threads
 * wait for events to arrive. Constructors and destructors keep a process-wide set of live
 * recorders. The callback looks the context up there and falls back to strays(). Two locks are
 * involved, taken in the order registry mutex, then the recorder's own mutex_; taking them the
 * other way round could deadlock. Waiting and reading need only mutex_.
 */
#include "host/event_recorder.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace host {

namespace {

// Recorders alive right now, so that the callback never writes into a destroyed one.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
std::set<const EventRecorder*>& registry() {
    static std::set<const EventRecorder*> r;
    return r;
}

}  // namespace

EventRecorder::EventRecorder() {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().insert(this);
}

EventRecorder::~EventRecorder() {
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(this);
}

EventRecorder& EventRecorder::strays() {
    // The constructor call finishes building the registry and its mutex first, so at exit they
    // outlive this recorder, whose destructor still uses both.
    static EventRecorder recorder;
    return recorder;
}

void EventRecorder::callback(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    RecordedEvent event{context, code, p1, p2, p3};
    EventRecorder& stray = strays();  // built before the registry lock: its constructor takes it too
    // The registry lock is held while adding, so the recorder cannot go away in between.
    std::lock_guard<std::mutex> lock(registryMutex());
    // Used only as a search key; the pointer is not dereferenced unless the set holds it.
    auto* target = reinterpret_cast<const EventRecorder*>(context);
    auto found = registry().find(target);
    EventRecorder* recorder = found != registry().end() ? const_cast<EventRecorder*>(*found) : &stray;
    recorder->add(event);
}

void EventRecorder::add(const RecordedEvent& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    // Waiters may have different counts or codes in mind, so all of them must wake and recheck.
    changed_.notify_all();
}

bool EventRecorder::waitFor(std::size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping and again at the timeout, so n = 0 succeeds at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= n; });
}

bool EventRecorder::waitForCode(uint16_t code, std::size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return countCodeLocked(code) >= n; });
}

std::vector<RecordedEvent> EventRecorder::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::size_t EventRecorder::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::size_t EventRecorder::countCode(uint16_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return countCodeLocked(code);
}

// The caller must already hold mutex_; it is not recursive, so locking here would hang
// waitForCode.
std::size_t EventRecorder::countCodeLocked(uint16_t code) const {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.code == code; }));
}

// Waits count from the emptied list: with two of three events recorded, a running waitFor(3) needs
// three new ones.
void EventRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

}  // namespace host
