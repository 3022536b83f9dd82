// The event channel: the thread that answers probes, notes probe answers and hands every camera
// event to the host's callback.
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

namespace {

constexpr uint32_t kMaxEventPacket = 0x100000;  // the event reader drops anything longer

// Reads the event channel: answers probes, notes probe answers, hands every event to the callback.
// The framing state lives across readiness waits, so a packet cut by a read time-out is not lost.
class EventReader {
  public:
    explicit EventReader(std::shared_ptr<ptpipconnection::EventChannel> channel, uint32_t waitMs)
        : ch_(std::move(channel)), waitMs_(waitMs) {}

    // 0xFFFF: go on; 0: stop.
    uint32_t readOnce() {
        if (!waitReadable()) return 0xFFFF;
        for (;;) {
            uint8_t* dst;
            size_t want;
            if (packet_.empty()) {
                dst = header_ + held_;
                want = kHeaderSize - held_;
            } else {
                dst = packet_.data() + have_;
                want = packet_.size() - have_;
            }
            plat::IoResult io = plat::recvBytes(ch_->socket, dst, want);
            if (io.n <= 0) {
                if (io.n == 0) reset();  // closed: nothing more of this packet will come
                plat::sleepMs(0);
                return 0xFFFF;
            }
            if (packet_.empty()) {
                held_ += static_cast<size_t>(io.n);
                if (held_ < kHeaderSize) continue;
                const uint32_t length = readU32(header_);
                held_ = 0;
                if (length < kHeaderSize || length > kMaxEventPacket) continue;  // framing error: resync
                packet_.assign(header_, header_ + kHeaderSize);
                packet_.resize(length);
                have_ = kHeaderSize;
            } else {
                have_ += static_cast<size_t>(io.n);
            }
            if (have_ < packet_.size()) continue;
            handle();
            reset();
            return 0xFFFF;
        }
    }

  private:
    // The readiness wait runs in short slices so that a disconnect is seen within one slice
    // rather than after the whole wait.
    bool waitReadable() {
        const uint64_t start = plat::monotonicMs();
        for (;;) {
            const uint64_t elapsed = plat::monotonicMs() - start;
            if (elapsed >= waitMs_) return false;
            const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(kStopSliceMs, waitMs_ - elapsed));
            const int r = plat::waitReadable(ch_->socket, slice);
            if (r == 1) return true;
            if (r < 0 || ch_->stop.load()) return false;
        }
    }
    static constexpr uint64_t kStopSliceMs = 33;

    void reset() {
        packet_.clear();
        packet_.shrink_to_fit();
        have_ = 0;
        held_ = 0;
    }

    void handle() {
        const uint32_t type = readU32(packet_.data() + 4);
        if (type == kProbeRequest) {
            auto answer = buildProbeResponse();
            plat::sendAll(ch_->socket, answer.data(), answer.size());
            return;
        }
        if (type == kProbeResponse) {
            ch_->probeOutstanding.store(false);
            return;
        }
        if (packet_.size() < 10) return;  // no event code in it
        const uint16_t code = readU16(packet_.data() + 8);
        uint32_t p[3] = {0, 0, 0};
        if (packet_.size() > kResponseHeaderSize) {
            size_t q = (packet_.size() - kResponseHeaderSize) / 4;
            if (q > 3) q = 3;
            for (size_t i = 0; i < q; ++i) p[i] = readU32(packet_.data() + kResponseHeaderSize + 4 * i);
        }
        uint64_t ctx;
        PtpEventCallback fn;
        ch_->getCallback(&ctx, &fn);
        if (fn) fn(ctx, code, p[0], p[1], p[2]);
    }

    std::shared_ptr<ptpipconnection::EventChannel> ch_;
    uint32_t waitMs_;
    uint8_t header_[kHeaderSize] = {};
    size_t held_ = 0;
    std::vector<uint8_t> packet_;
    size_t have_ = 0;
};


}  // namespace

bool ptpipconnection::startEventThread() {
    stopEventThread();
    events_->stop.store(false);
    auto channel = events_;
    const uint32_t waitMs = ptpipTiming().eventWaitMs;
    eventThread_ = std::make_unique<plat::Thread>();
    return eventThread_->start([channel, waitMs]() {
        EventReader reader(channel, waitMs);
        while (!channel->stop.load()) {
            if (reader.readOnce() != 0xFFFF) break;
            plat::sleepMs(1);
        }
    });
}

void ptpipconnection::stopEventThread() {
    if (!eventThread_) return;
    const PtpipTiming& t = ptpipTiming();
    const uint64_t start = plat::monotonicMs();
    events_->stop.store(true);
    while (!eventThread_->join(t.threadStopSliceMs)) {
        events_->stop.store(true);
        if (plat::monotonicMs() - start >= t.threadStopMs) break;
    }
    eventThread_.reset();  // detaches a thread that did not end; it owns its channel
}

}  // namespace ts
