// What the camera received: every packet in order, data-out payloads attached to their request, and the
// waits tests use instead of sleeps.
#include <algorithm>

#include "emulator/camera_impl.h"

namespace emu {

// Shortens only the stored raw bytes; fields parsed earlier, such as length and params, keep the
// values of the full packet. The returned number is what completeDataOut uses to find the entry
// again.
uint64_t Camera::Impl::record(Packet p) {
    size_t limit;
    {
        // mu_ is released before recMu_ is taken, so the two locks are not nested here.
        std::lock_guard<std::mutex> lk(mu_);
        limit = cfg_.maxRecordedRaw;
    }
    if (p.raw.size() > limit) {
        p.raw.resize(limit);
        p.raw.shrink_to_fit();
    }
    std::lock_guard<std::mutex> lk(recMu_);
    // clearReceived leaves this counter alone, so a number handed out before a clear cannot match
    // a packet recorded after it.
    uint64_t seq = nextSeq_++;
    if (p.type == kProbeResponse && p.channel == Channel::Event) ++probeResponses_;
    // rec_ and recSeq_ grow and are cleared together under recMu_; the same index means the same
    // packet in both.
    rec_.push_back(std::move(p));
    recSeq_.push_back(seq);
    recCv_.notify_all();
    return seq;
}

// Searches from the newest entry back. If the request was cleared in the meantime, the payload is
// dropped and the waiters are merely woken.
void Camera::Impl::completeDataOut(uint64_t seq, std::vector<uint8_t> payload) {
    std::lock_guard<std::mutex> lk(recMu_);
    for (size_t i = recSeq_.size(); i-- > 0;) {
        if (recSeq_[i] == seq) {
            rec_[i].dataOut = std::move(payload);
            rec_[i].dataOutComplete = true;
            break;
        }
        // Numbers ascend, so below a smaller one the wanted one cannot follow.
        if (recSeq_[i] < seq) break;
    }
    recCv_.notify_all();
}

void Camera::Impl::noteRelease(std::chrono::steady_clock::time_point at) {
    {
        std::lock_guard<std::mutex> lk(recMu_);
        releases_.push_back(at);
    }
    // Called with recMu_ released, so the callback may use received() or releaseArrivals() without
    // deadlocking.
    if (onRelease_) onRelease_(at);
}

std::vector<std::chrono::steady_clock::time_point> Camera::releaseArrivals() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->releases_;
}

void Camera::onRelease(std::function<void(std::chrono::steady_clock::time_point)> callback) {
    impl_->onRelease_ = std::move(callback);
}

std::vector<Packet> Camera::received() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->rec_;
}

std::vector<Packet> Camera::received(Channel channel) const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    std::vector<Packet> out;
    for (const Packet& p : impl_->rec_)
        if (p.channel == channel) out.push_back(p);
    return out;
}

std::vector<Packet> Camera::requests() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    std::vector<Packet> out;
    for (const Packet& p : impl_->rec_)
        if (p.type == kOperationRequest) out.push_back(p);
    return out;
}

size_t Camera::receivedCount() const {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    return impl_->rec_.size();
}

void Camera::clearReceived() {
    std::lock_guard<std::mutex> lk(impl_->recMu_);
    impl_->rec_.clear();
    impl_->recSeq_.clear();
}

bool Camera::waitReceived(const std::function<bool(const std::vector<Packet>&)>& pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->recMu_);
    // pred runs with recMu_ held and must not call back into methods that lock it, such as
    // received(). It is tested before the first wait and once more at the timeout.
    return impl_->recCv_.wait_for(lk, timeout, [&] { return pred(impl_->rec_); });
}

bool Camera::waitReceived(size_t count, std::chrono::milliseconds timeout) const {
    return waitReceived([count](const std::vector<Packet>& r) { return r.size() >= count; }, timeout);
}

bool Camera::waitRequest(uint16_t code, std::chrono::milliseconds timeout) const {
    return waitReceived(
        [code](const std::vector<Packet>& r) {
            // A request with data phase 2 is recorded before its payload arrives, so it counts
            // only after completeDataOut has marked it.
            return std::any_of(r.begin(), r.end(), [code](const Packet& p) {
                return p.type == kOperationRequest && p.code == code &&
                       (p.dataPhase != 2 || p.dataOutComplete);
            });
        },
        timeout);
}

bool Camera::waitState(const std::function<bool()>& cond, std::chrono::milliseconds timeout) const {
    // cond is tested again only when recCv_ is notified or the time runs out, so a state change
    // needs a notification after it to be seen promptly. It too runs under recMu_.
    return waitReceived([&](const std::vector<Packet>&) { return cond(); }, timeout);
}

uint64_t Camera::commandBytesSent() const {
    ConnPtr c;
    {
        std::lock_guard<std::mutex> lk(impl_->mu_);
        // The weak pointer yields nothing once the connection is gone, and the count is then 0.
        c = impl_->lastCommand_.lock();
    }
    if (!c) return 0;
    std::lock_guard<std::mutex> lk(c->sendMu);
    return c->bytesSent;
}

uint64_t Camera::commandBytesRead() const {
    ConnPtr c;
    {
        std::lock_guard<std::mutex> lk(impl_->mu_);
        c = impl_->lastCommand_.lock();
    }
    return c ? c->bytesRead.load() : 0;
}

uint32_t Camera::commandConnections() const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->commandConnections_;
}

}  // namespace emu
