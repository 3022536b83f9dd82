#include "ptpip/channel_items.h"

namespace ts::ptpip {

bool InitCommandWait::step(const PacketReader::Item& it) {
    const bool answer = it.type == kInitCommandAck || it.type == kInitFail;
    if (it.kind == PacketReader::Kind::Dropped) {
        malformed = answer;
        return !malformed;
    }
    if (it.kind != PacketReader::Kind::Packet || !answer) return true;
    if (it.type == kInitCommandAck) {
        acknowledged = parseInitCommandAck(it.bytes, it.size, &ack);
        malformed = !acknowledged;
    } else {
        malformed = !parseInitFail(it.bytes, it.size, &reason);
    }
    answered = !malformed;
    return false;
}

bool InitEventWait::step(const PacketReader::Item& it) {
    if (it.type == kInitEventAck && it.kind != PacketReader::Kind::Packet) return false;
    uint32_t r = 0;
    if (it.kind == PacketReader::Kind::Packet && it.type == kInitFail &&
        parseInitFail(it.bytes, it.size, &r)) {
        failed = true;
        reason = r;
    }
    return true;
}

EventItem readEventItem(const PacketReader::Item& it) {
    EventItem e;
    if (it.kind != PacketReader::Kind::Packet) return e;
    if (it.type == kProbeRequest) {
        e.kind = EventItem::Kind::ProbeRequest;
        return e;
    }
    if (it.type == kProbeResponse) {
        e.kind = EventItem::Kind::ProbeResponse;
        return e;
    }
    if (it.length < 10) return e;  // no event code in it
    e.kind = EventItem::Kind::Event;
    e.code = readU16(it.bytes + 8);
    if (it.length > kResponseHeaderSize) {
        size_t q = (it.length - kResponseHeaderSize) / 4;
        if (q > 3) q = 3;  // the kept bytes hold these three at least
        for (size_t i = 0; i < q; ++i) e.params[i] = readU32(it.bytes + kResponseHeaderSize + 4 * i);
    }
    return e;
}

}  // namespace ts::ptpip
