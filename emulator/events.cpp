// The event channel: probe requests answered, events, probes and raw bytes sent on the most recent
// channel.
#include "emulator/camera_impl.h"

namespace emu {

// Runs until the server stops or readPacket reports no further packet. Probe requests are recorded
// even when silentMode or answerProbes keeps them unanswered.
void Camera::Impl::eventLoop(Conn& c, bool silentMode) {
    Packet p;
    while (!stopping_ && readPacket(c, Channel::Event, p)) {
        // Copied out first, because the next line moves the packet into the record and its type is
        // still needed afterwards.
        uint32_t type = p.type;
        record(std::move(p));
        if (type == kProbeRequest && !silentMode && faults().answerProbes) {
            Bytes r = pkt::probeResponse();
            sendBytes(c, r.data(), r.size(), nullptr, 0);
        }
    }
}

ConnPtr Camera::Impl::liveEvent() const {
    std::lock_guard<std::mutex> lk(mu_);
    // lastEvent_ does not keep its connection alive, so lock() gives null once the connection is
    // gone. One that is marked done counts as gone too.
    ConnPtr c = lastEvent_.lock();
    return c && !c->done ? c : nullptr;
}

// False when there is no live channel or its eventUp is not set yet, so no event goes out ahead of
// that point.
bool Camera::sendEvent(uint16_t code, std::vector<uint32_t> params, uint32_t transactionId) {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp && impl_->sendOn(c, pkt::event(code, transactionId, params));
}

bool Camera::sendProbeRequest() {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp && impl_->sendOn(c, pkt::probeRequest());
}

// The bytes go out as given, and unlike sendEvent this does not ask for eventUp.
bool Camera::sendRawEvent(const std::vector<uint8_t>& bytes) {
    return impl_->sendOn(impl_->liveEvent(), bytes);
}

void Camera::closeEventChannel() {
    ConnPtr c = impl_->liveEvent();
    if (!c) return;
    // Shutting down under sendMu keeps the socket from closing in the middle of a send by code
    // that holds the same lock.
    std::lock_guard<std::mutex> lk(c->sendMu);
    c->shutdownSocket();
}

uint32_t Camera::probeResponsesReceived() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->probeResponses_;
}

bool Camera::eventChannelUp() const {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp;
}

// What the camera does on its own (a set, a picture) every initiator with an event channel hears.
void Camera::Impl::sendEvents(const std::vector<EventSpec>& events) {
    if (events.empty()) return;
    for (const ConnPtr& c : liveEvents())
        for (const EventSpec& e : events) sendOn(c, pkt::event(e.code, e.transactionId, e.params));
}

// Copies the pointers under mu_, so the callers send without holding it and the connections stay
// alive meanwhile.
std::vector<ConnPtr> Camera::Impl::liveEvents() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ConnPtr> out;
    for (const ConnPtr& c : conns_)
        if (c->channel == 1 && c->eventUp && !c->done) out.push_back(c);
    return out;
}

void Camera::Impl::setSchedule(Schedule& s, Schedule value) {
    std::lock_guard<std::mutex> lk(stopMu_);
    // The first firing comes one whole interval after this call, not at once.
    value.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(value.intervalMs);
    // A count of 0 means no limit: left is then not counted down. With 3, the third firing turns
    // the schedule off.
    value.counted = value.left != 0;
    s = std::move(value);
    // Ends the untimed wait of an idle scheduleLoop, which then works out its wake time from the
    // new schedule.
    stopCv_.notify_all();
}

// One thread for both schedules; it sleeps on the stop condition, so stop() and a new schedule wake it.
void Camera::Impl::scheduleLoop() {
    std::unique_lock<std::mutex> lk(stopMu_);
    while (!stopping_) {
        auto wake = std::chrono::steady_clock::time_point::max();
        for (Schedule* s : {&eventSchedule_, &probeSchedule_, &pictureSchedule_})
            if (s->intervalMs > 0) wake = std::min(wake, s->next);
        // max() means that no schedule has an interval, so there is no time to wait for. A
        // spurious wake does no harm, as the loop just computes wake again.
        if (wake == std::chrono::steady_clock::time_point::max()) {
            stopCv_.wait(lk);
            continue;
        }
        if (stopCv_.wait_until(lk, wake, [&] { return stopping_.load(); })) break;
        const auto now = std::chrono::steady_clock::now();
        for (Schedule* s : {&eventSchedule_, &probeSchedule_, &pictureSchedule_}) {
            if (s->intervalMs == 0 || now < s->next) continue;
            // Counted from now, not from the missed due time, so a late wake causes no burst: due
            // at 1000, woken at 1030 with interval 100, next is 1130.
            s->next = now + std::chrono::milliseconds(s->intervalMs);
            if (s->picture) {
                // Done before the unlock, so it cannot switch off a new schedule that setSchedule
                // stores while the picture is taken.
                if (s->counted && --s->left == 0) s->intervalMs = 0;
                lk.unlock();
                std::vector<EventSpec> events;
                takePicture(&events);
                sendEvents(events);
                ++scheduledPictures_;
                lk.lock();
                continue;
            }
            // Built while stopMu_ is still held, since setSchedule may replace *s as soon as it is
            // released.
            Bytes b = s->probe ? pkt::probeRequest()
                               : pkt::event(s->event.code, s->event.transactionId, s->event.params);
            if (s->counted && --s->left == 0) s->intervalMs = 0;
            lk.unlock();
            // Counts sends, not firings: one event that reaches two channels adds 2.
            for (const ConnPtr& c : liveEvents())
                if (sendOn(c, b)) ++scheduledSent_;
            lk.lock();
        }
    }
}

// Replaces the earlier event schedule and leaves probes and pictures running. An interval of 0
// switches events off.
void Camera::scheduleEvents(uint16_t code, std::vector<uint32_t> params, uint32_t intervalMs,
                            uint32_t count) {
    Impl::Schedule s;
    s.intervalMs = intervalMs;
    s.left = count;
    s.event.code = code;
    s.event.params = std::move(params);
    impl_->setSchedule(impl_->eventSchedule_, std::move(s));
}

void Camera::scheduleProbes(uint32_t intervalMs, uint32_t count) {
    Impl::Schedule s;
    s.intervalMs = intervalMs;
    s.left = count;
    s.probe = true;
    impl_->setSchedule(impl_->probeSchedule_, std::move(s));
}

void Camera::schedulePictures(uint32_t intervalMs, uint32_t count) {
    Impl::Schedule s;
    s.intervalMs = intervalMs;
    s.left = count;
    s.picture = true;
    impl_->setSchedule(impl_->pictureSchedule_, std::move(s));
}

uint32_t Camera::scheduledPictures() const {
    return impl_->scheduledPictures_;
}

uint32_t Camera::scheduledSent() const {
    return impl_->scheduledSent_;
}

}  // namespace emu
