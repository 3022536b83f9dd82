// The event channel: the thread that answers probes, notes probe answers and hands every camera
// event to the host's callback.
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <memory>
#include <new>

#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"
#include "ptpip/transport_internal.h"

namespace ts {

using namespace ptpip;
using namespace transport;

namespace {

// Reads the event channel: answers probes, notes probe answers, hands every event to the callback.
// The framing lives in the channel's reader across readiness waits, so a packet cut by a read time-out
// is not lost. A packet longer than the staging room is skipped past its first bytes, which hold all
// that is delivered of it.
class EventReader {
  public:
    explicit EventReader(std::shared_ptr<ptpipconnection::EventChannel> channel, uint32_t waitMs)
        : ch_(std::move(channel)), waitMs_(waitMs) {}

    // 0xFFFF: go on; 0: stop.
    uint32_t readOnce() {
        // Sleeps until the camera sends or disconnect wakes the thread: an idle connection costs no
        // wake-ups at all. Without a wake event the wait runs in short slices so a stop is still seen.
        const int ready = ch_->wake.valid()
                              ? plat::waitReadableOrWake(ch_->socket.get(), ch_->wake, UINT32_MAX)
                              : plat::waitReadable(ch_->socket.get(), std::min<uint32_t>(waitMs_, 33));
        if (ready != 1) return 0xFFFF;
        PacketReader& reader = ch_->reader;
        size_t cap = 0;
        uint8_t* room = reader.room(&cap);
        plat::IoResult io = plat::recvBytes(ch_->socket.get(), room, cap);
        if (io.n <= 0) {
            if (io.n == 0) reader.clear();  // closed: nothing more of this packet will come
            plat::sleepMs(0);
            return 0xFFFF;
        }
        reader.commit(static_cast<size_t>(io.n));
        PacketReader::Item it;
        while (reader.next(&it))
            if (it.kind == PacketReader::Kind::Packet) handle(it);
        return 0xFFFF;
    }

  private:
    void handle(const PacketReader::Item& it) {
        if (it.type == kProbeRequest) {
            const FixedPacket answer = fixedHeaderOnly(kProbeResponse);
            plat::sendAll(ch_->socket.get(), answer.bytes, answer.size);
            return;
        }
        if (it.type == kProbeResponse) {
            ch_->probeOutstanding.store(false);
            return;
        }
        if (it.length < 10) return;  // no event code in it
        const uint16_t code = readU16(it.bytes + 8);
        uint32_t p[3] = {0, 0, 0};
        if (it.length > kResponseHeaderSize) {
            size_t q = (it.length - kResponseHeaderSize) / 4;
            if (q > 3) q = 3;  // the kept bytes hold these three at least
            for (size_t i = 0; i < q; ++i) p[i] = readU32(it.bytes + kResponseHeaderSize + 4 * i);
        }
        uint64_t ctx;
        PtpEventCallback fn;
        ch_->getCallback(&ctx, &fn);
        if (fn) fn(ctx, code, p[0], p[1], p[2]);
    }

    std::shared_ptr<ptpipconnection::EventChannel> ch_;
    uint32_t waitMs_;
};

}  // namespace

bool ptpipconnection::startEventThread() {
    stopEventThread();
    events_->stop.store(false);
    events_->wake.reset();
    auto channel = events_;
    const uint32_t waitMs = ptpipTiming().eventWaitMs;
    // Nothing in the thread's loop allocates; only starting it may run out of memory.
    try {
        eventThread_ = std::make_unique<plat::Thread>();
        return eventThread_->start([channel, waitMs]() {
            EventReader reader(channel, waitMs);
            while (!channel->stop.load()) {
                if (reader.readOnce() != 0xFFFF) break;
                plat::sleepMs(1);
            }
        });
    } catch (const std::bad_alloc&) {
        eventThread_.reset();
        return false;
    }
}

void ptpipconnection::stopEventThread() {
    if (!eventThread_) return;
    const PtpipTiming& t = ptpipTiming();
    const uint64_t start = plat::monotonicMs();
    events_->stop.store(true);
    events_->wake.signal();
    while (!eventThread_->join(t.threadStopSliceMs)) {
        events_->stop.store(true);
        events_->wake.signal();
        if (plat::monotonicMs() - start >= t.threadStopMs) break;
    }
    eventThread_.reset();  // detaches a thread that did not end; it owns its channel
}

}  // namespace ts
