// The event channel in-process: the input after its first byte is what the camera sends on the event
// channel after the Init waits, framed by the channel's reader under the event rules in reads whose
// sizes the first byte picks, and read item by item as the event thread reads them (probe requests,
// probe answers, events with their parameters).
#include <vector>

#include "fuzz_util.h"
#include "ptpip/channel_items.h"

using namespace ts::ptpip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t chunkSeed = data[0];
    const std::vector<uint8_t> stream = fuzz::exactCopy(data + 1, size - 1);
    PacketReader reader(kEventRules);
    size_t at = 0;
    for (unsigned n = 0;; ++n) {
        PacketReader::Item it;
        while (reader.next(&it)) {
            const EventItem e = readEventItem(it);
            if (e.kind == EventItem::Kind::Event) {
                fuzz::check(it.kind == PacketReader::Kind::Packet && it.length >= 10, "an event has a code");
                fuzz::check(e.code == readU16(it.bytes + 8), "event code");
                if (it.length < kResponseHeaderSize + 12)
                    fuzz::check(e.params[2] == 0, "missing parameter is 0");
            } else if (e.kind != EventItem::Kind::None) {
                fuzz::check(it.type == kProbeRequest || it.type == kProbeResponse, "probe type");
            }
        }
        if (at == stream.size()) break;
        at = fuzz::feed(reader, stream, at, 1 + (chunkSeed * 37u + n * 11u) % 900u);
    }
    return 0;
}
