// The live-view stream after its status line: response headers, chunked coding, frame headers and the
// carry between frames, as the stream client reads them. The first two bytes pick the host's buffer
// capacity, the third how many frames are asked for.
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "liveview/stream_assembly.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t capacity = static_cast<uint32_t>(data[0] | data[1] << 8);
    const int reads = 1 + data[2] % 8;
    std::vector<uint8_t> stream = fuzz::exactCopy(data + 3, size - 3);
    ts::MemorySource source(stream.data(), stream.size());
    ts::StreamAssembler assembler(source);
    // Exactly capacity bytes on the heap: ASan reports any write past them.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
    for (int i = 0; i < reads; ++i) {
        const uint32_t w1 = assembler.readFrame(buffer.get(), capacity);
        if (w1 == 0) continue;
        uint32_t w0;
        std::memcpy(&w0, buffer.get(), 4);
        fuzz::check(uint64_t{w0} + w1 <= capacity, "the picture lies inside the buffer");
        fuzz::check(assembler.carryCount() <= assembler.carryCapacity(), "carry inside its buffer");
    }
    return 0;
}
