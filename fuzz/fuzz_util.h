// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace fuzz

namespace fuzz {

// FUZZ_VERBOSE=1 prints what the transport targets saw, to check that the seeds reach their parsers.
inline bool verbose() {
    static const bool on = std::getenv("FUZZ_VERBOSE") != nullptr;
    return on;
}

}  // namespace fuzz
