// Small helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// The input as a terminated text of at most cap bytes, the way the socket readers hand it on (a NUL
// inside the input ends the text early, as it would there).
inline std::string asText(const uint8_t* data, size_t size, size_t cap) {
    if (size > cap) size = cap;
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A fresh heap copy of exactly size bytes, so that ASan sees every read past the end.
inline std::vector<uint8_t> exactCopy(const uint8_t* data, size_t size) {
    return std::vector<uint8_t>(data, data + size);
}

// A property every successful parse must have; a violation is a finding like a crash.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Hands the reader the stream's next piece from at, of at most chunk bytes and of no more than the reader
// has room for, as a socket receive does; returns where the stream goes on.
template <class Reader>
size_t feed(Reader& reader, const std::vector<uint8_t>& stream, size_t at, size_t chunk) {
    size_t room = 0;
    uint8_t* dst = reader.room(&room);
    check(room > 0, "the reader always has room");
    const size_t take = std::min({room, stream.size() - at, chunk});
    std::memcpy(dst, stream.data() + at, take);
    reader.commit(take);
    return at + take;
}

}  // namespace fuzz

namespace fuzz {

// FUZZ_VERBOSE=1 prints what the transport targets saw, to check that the seeds reach their parsers.
inline bool verbose() {
    static const bool on = std::getenv("FUZZ_VERBOSE") != nullptr;
    return on;
}

}  // namespace fuzz
