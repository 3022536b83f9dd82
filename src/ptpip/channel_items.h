// What the Init waits and the event channel make of each item out of their channel's reader, bytes
// only: the transport adds the reads, the waits and the sends, so tests and fuzzers drive these with
// bytes alone.
#pragma once

#include <cstdint>

#include "ptpip/packet_reader.h"
#include "ptpip/packets.h"

namespace ts::ptpip {

// The command channel's Init wait: an InitCommandAck or InitFail ends it; other packets are skipped.
struct InitCommandWait {
    bool answered = false;      // an answer that parsed
    bool malformed = false;     // an answer whose length cannot be framed, or that does not parse
    bool acknowledged = false;  // the answer was InitCommandAck (ack holds it), else InitFail (reason)
    InitCommandAck ack;
    uint32_t reason = 0;
    // False when the wait is over.
    bool step(const PacketReader::Item& it);
};

// The event channel's Init wait: the acknowledgement counts as soon as its header is there. An InitFail
// on the way notes its reason; the camera closes the channel next, which ends the wait.
struct InitEventWait {
    bool failed = false;
    uint32_t reason = 0;
    // False when the acknowledgement came.
    bool step(const PacketReader::Item& it);
};

// An item of the event channel after its Init wait.
struct EventItem {
    enum class Kind { None, ProbeRequest, ProbeResponse, Event };
    Kind kind = Kind::None;
    uint16_t code = 0;
    uint32_t params[3] = {};  // the first three parameters, 0 for those the event lacks
};
EventItem readEventItem(const PacketReader::Item& it);

}  // namespace ts::ptpip
