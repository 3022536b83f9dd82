// The event channel: the thread that answers probes, notes probe answers and hands every camera
// event to the host's callback.
#include "ptpip/ptpip_connection.h"

#include <algorithm>
#include <memory>
#include <new>

#include "ptpip/channel_items.h"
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
        const EventItem e = readEventItem(it);
        switch (e.kind) {
            case EventItem::Kind::ProbeRequest: {
                const FixedPacket answer = fixedHeaderOnly(kProbeResponse);
                plat::sendAll(ch_->socket.get(), answer.bytes, answer.size);
                return;
            }
            case EventItem::Kind::ProbeResponse:
                ch_->probeOutstanding.store(false);
                return;
            case EventItem::Kind::Event: {
                uint64_t ctx;
                PtpEventCallback fn;
                ch_->getCallback(&ctx, &fn);
                if (fn) fn(ctx, e.code, e.params[0], e.params[1], e.params[2]);
                return;
            }
            case EventItem::Kind::None:
                return;
        }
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
