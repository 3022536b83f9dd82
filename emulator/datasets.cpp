// Payloads the camera serves: generated object bytes and the DeviceInfo dataset built from its configuration.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "emulator/camera.h"
#include "emulator/ptpip_packets.h"
#include "facts/property_table.h"

namespace emu {

namespace {

// One 64-bit word of the pattern per 8 bytes. A multiply by an odd constant and a xor-shift are both
// one-to-one, so no two words of one seed repeat; cheap enough to generate several GB per second.
inline uint64_t patternWord(uint32_t seed, uint64_t index) {
    // Seed 0 at index 0 gives a zero word, so that stream starts with eight zero bytes.
    uint64_t z = (index ^ (static_cast<uint64_t>(seed) * 0xD1B54A32D192ED03ull)) * 0x9E3779B97F4A7C15ull;
    return z ^ (z >> 29);
}

// Works in three steps so that any cut of a stream gives the same bytes: single bytes up to an
// 8-byte boundary, whole words, then the rest. Offset 5 with n 20 writes 3 bytes, then 2 words
// from index 1, then 1 byte at offset 24.
void fillPattern(uint32_t seed, uint64_t offset, uint8_t* dst, size_t n) {
    // The test on n ends the loop early when the range stops before the next boundary.
    while (n > 0 && (offset & 7) != 0) {
        *dst++ = patternByte(seed, offset++);
        --n;
    }
    uint64_t index = offset >> 3;
    size_t words = n / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w = patternWord(seed, index + i);
        // patternByte counts from the low byte of a word, so a big-endian host must swap before
        // the copy.
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        // memcpy because dst may have any alignment.
        std::memcpy(dst + 8 * i, &w, 8);
    }
    dst += 8 * words;
    offset += 8 * words;
    n -= 8 * words;
    while (n > 0) {
        *dst++ = patternByte(seed, offset++);
        --n;
    }
}

}  // namespace

uint8_t patternByte(uint32_t seed, uint64_t offset) {
    // Offset 10 is word 1 shifted right by 16, its third-lowest byte.
    return static_cast<uint8_t>(patternWord(seed, offset >> 3) >> (8 * (offset & 7)));
}

DataSource DataSource::bytes(std::vector<uint8_t> data) {
    // Copies of the fill function share this one buffer, which lives as long as the last of them.
    auto held = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    DataSource s;
    s.size = held->size();
    // Unchecked: offset + n must stay within size.
    s.fill = [held](uint64_t offset, uint8_t* dst, size_t n) { std::memcpy(dst, held->data() + offset, n); };
    return s;
}

DataSource DataSource::pattern(uint64_t size, uint32_t seed) {
    DataSource s;
    s.size = size;
    // Nothing is stored, so size may exceed memory and ranges can be filled in any order.
    s.fill = [seed](uint64_t offset, uint8_t* dst, size_t n) { fillPattern(seed, offset, dst, n); };
    return s;
}

std::vector<uint16_t> defaultOperations() {
    return {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100A, 0x100D, 0x100E,
            0x1014, 0x1015, 0x1016, 0x101B, 0x9201, 0x9202, 0x9205, 0x9207, 0x9209, 0x920E, 0x920F, 0x9210,
            0x9211, 0x9212, 0x9213, 0x9214, 0x9215, 0x9216, 0x9217, 0x9218, 0x921A, 0x921B, 0x921D, 0x921F,
            0x9220, 0x9223, 0x9227, 0x9228, 0x9229, 0x922A, 0x922F, 0x9230, 0x9231, 0x9233, 0x9235, 0x9236,
            0x9237, 0x9238, 0x9239, 0x923A, 0x923B, 0x923C, 0x923D, 0x923E, 0x9241, 0x9242, 0x9243, 0x9244,
            0x9245, 0x9246, 0x9247, 0x9248, 0x9249, 0x9250, 0x9251, 0x9803, 0x9805};
}

std::vector<uint8_t> buildDeviceInfo(const CameraConfig& c) {
    // The fields carry no tags, so a reader finds them by position and this order must stay.
    Bytes b;
    putU16(b, c.standardVersion);
    putU32(b, c.vendorExtensionId);
    putU16(b, c.vendorExtensionVersion);
    putPtpString(b, c.vendorExtensionDesc);
    putU16(b, c.functionalMode);
    // An empty list selects the default, so a configuration cannot announce zero operations.
    putU16Array(b, c.operations.empty() ? defaultOperations() : c.operations);
    putU16Array(b, c.events);
    std::vector<uint16_t> properties = c.properties;
    if (properties.empty()) {
        for (const tsprop::PropertyDef& p : tsprop::kProperties)
            if (p.kind == tsprop::Kind::Property) properties.push_back(p.code);
    }
    putU16Array(b, properties);
    putU16Array(b, c.captureFormats);
    putU16Array(b, c.imageFormats);
    putPtpString(b, c.manufacturer);
    putPtpString(b, c.model);
    putPtpString(b, c.deviceVersion);
    putPtpString(b, c.serialNumber);
    return b;
}

}  // namespace emu
