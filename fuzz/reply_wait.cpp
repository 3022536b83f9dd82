// The command channel's reply wait in-process: the input after two bytes is what the camera sends while
// transaction 2 waits (StartData, Data, EndData, OperationResponse or anything else), fed to the wait in
// reads whose sizes the second byte picks. The first byte picks the host's buffer for the data-in phase:
// none, one that takes any phase up to its size, or one that takes only a phase of exactly its size.
// Every outcome is checked against what the wait reports: a phase lands whole in its place, and a
// block of its own is exactly the announced size (ASan sees any byte past it).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "ptpip/packets.h"
#include "ptpip/ptpip_connection.h"
#include "ptpip/reply_wait.h"

using namespace ts::ptpip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const uint64_t kCapacity[4] = {0, 16, 100, 5000};
    const uint8_t mode = data[0];
    const uint64_t capacity = kCapacity[mode % 4];
    const bool exact = (mode & 4) != 0;
    const uint8_t chunkSeed = data[1];
    const std::vector<uint8_t> stream = fuzz::exactCopy(data + 2, size - 2);
    std::vector<uint8_t> host(static_cast<size_t>(capacity));

    PacketReader reader(kCommandRules);
    uint8_t* block = nullptr;
    uint64_t announced = 0;
    uint32_t params[kMaxParams] = {};
    uint32_t count = 0;
    uint32_t last = 0;
    bool landed = false;
    bool over = false;
    ts::PtpipResult result = ts::PTPIP_OK;
    {
        ReplyWait wait(reader, 2, nullptr, {capacity ? host.data() : nullptr, capacity, exact},
                       {&block, &announced, params, &count, &last, &landed});
        size_t at = 0;
        for (unsigned step = 0; at < stream.size() && !over; ++step) {
            const size_t chunk = 1 + ((chunkSeed * 131u + step * 17u) % 1500u);
            const size_t n = std::min(chunk, stream.size() - at);
            over = !wait.feed(stream.data() + at, n);
            at += n;
        }
        result = wait.result();
    }
    fuzz::check(count <= kMaxParams, "response parameter count");
    fuzz::check(!(block && landed), "a phase has one place");
    if (landed) fuzz::check(capacity && (exact ? announced == capacity : announced <= capacity), "fits");
    if (over && result == ts::PTPIP_OK && block) {
        // A complete phase: every byte of the block was written (ASan checks the reads of its end).
        volatile uint8_t sum = 0;
        for (uint64_t i = 0; i < announced; ++i) sum = sum + block[i];
        (void)sum;
    }
    if (!over) fuzz::check(result == ts::PTPIP_OK, "a wait that goes on has no result yet");
    ts::ptpipconnection::releaseData(block);
    return 0;
}
