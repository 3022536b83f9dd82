// The event channel: probe requests answered, events, probes and raw bytes sent on the most recent
// channel.
#include "emulator/camera_impl.h"

namespace emu {

void Camera::Impl::eventLoop(Conn& c, bool silentMode) {
    Packet p;
    while (!stopping_ && readPacket(c, Channel::Event, p)) {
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
    ConnPtr c = lastEvent_.lock();
    return c && !c->done ? c : nullptr;
}

bool Camera::sendEvent(uint16_t code, std::vector<uint32_t> params, uint32_t transactionId) {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp && impl_->sendOn(c, pkt::event(code, transactionId, params));
}

bool Camera::sendProbeRequest() {
    ConnPtr c = impl_->liveEvent();
    return c && c->eventUp && impl_->sendOn(c, pkt::probeRequest());
}

bool Camera::sendRawEvent(const std::vector<uint8_t>& bytes) {
    return impl_->sendOn(impl_->liveEvent(), bytes);
}

void Camera::closeEventChannel() {
    ConnPtr c = impl_->liveEvent();
    if (!c) return;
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

}  // namespace emu
