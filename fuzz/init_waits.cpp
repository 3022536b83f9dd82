// Both Init waits in-process: the camera's answer to InitCommandRequest on the command channel, then to
// InitEventRequest on the event channel, each framed by its channel's reader under the Init rules and
// read item by item as openPTPIP reads them. Input: a byte picking the read sizes, u16 length of the
// command-channel answer, that answer, then the event-channel answer.
#include <algorithm>
#include <vector>

#include "fuzz_util.h"
#include "ptpip/channel_items.h"

using namespace ts::ptpip;

namespace {

// Feeds stream in reads of sizes the seed picks; step gets each item and says whether the wait goes on.
template <class Step>
void run(const std::vector<uint8_t>& stream, uint8_t chunkSeed, Step step) {
    PacketReader reader(kInitRules);
    size_t at = 0;
    for (unsigned n = 0;; ++n) {
        PacketReader::Item it;
        while (reader.next(&it))
            if (!step(it)) return;
        if (at == stream.size()) return;
        at = fuzz::feed(reader, stream, at, 1 + (chunkSeed * 37u + n * 11u) % 700u);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t chunkSeed = data[0];
    const size_t cmdLen = std::min<size_t>(readU16(data + 1), size - 3);
    const std::vector<uint8_t> cmd = fuzz::exactCopy(data + 3, cmdLen);
    const std::vector<uint8_t> ev = fuzz::exactCopy(data + 3 + cmdLen, size - 3 - cmdLen);

    InitCommandWait wait;
    run(cmd, chunkSeed, [&](const PacketReader::Item& it) { return wait.step(it); });
    fuzz::check(!(wait.answered && wait.malformed), "an answer is either read or malformed");
    if (!wait.answered || !wait.acknowledged) return 0;

    InitEventWait eventWait;
    bool acknowledged = false;
    run(ev, chunkSeed, [&](const PacketReader::Item& it) {
        acknowledged = !eventWait.step(it);
        return !acknowledged;
    });
    if (acknowledged)
        fuzz::check(std::find(ev.begin(), ev.end(), uint8_t{kInitEventAck}) != ev.end(), "ack type seen");
    return 0;
}
