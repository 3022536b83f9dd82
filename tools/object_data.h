// The storage and object datasets a camera sends (storage IDs, object handles, object property values
// and lists), decoded from the raw bytes the slots hand over. A camera is outside input: every count and
// length is checked against the bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsptp {

// Object property codes the listing uses.
enum ObjectProperty : uint16_t {
    kPropStorageId = 0xDC01,
    kPropObjectFormat = 0xDC02,
    kPropObjectSize = 0xDC04,
    kPropFileName = 0xDC07,
    kPropDateCreated = 0xDC08,
    kPropDateModified = 0xDC09,
    kPropParent = 0xDC0B,
};

// A PTP array of u32 (count, then the elements); none when the count runs past the data.
std::optional<std::vector<uint32_t>> decodeU32Array(const uint8_t* data, size_t size);

// One value of a PTP data type: integers (up to 64 bits) and strings are kept, arrays and 128-bit
// values are only measured.
struct PropValue {
    uint16_t type = 0;
    bool isText = false;
    uint64_t number = 0;  // integers, zero-extended (signed ones as their two's complement)
    std::string text;     // strings, as UTF-8
};
// Decodes one value at data; *used gets its length. False when it runs past size or the type is unknown.
bool decodeValue(uint16_t type, const uint8_t* data, size_t size, PropValue* value, size_t* used);

struct ObjectPropElement {
    uint32_t handle = 0;
    uint16_t property = 0;
    PropValue value;
};
// An object property list dataset: u32 count, then per element u32 handle, u16 property, u16 type, value.
std::optional<std::vector<ObjectPropElement>> decodeObjectPropList(const uint8_t* data, size_t size);

// What `list` shows of one object.
struct ObjectSummary {
    uint32_t handle = 0;
    uint32_t storage = 0;
    uint32_t parent = 0;
    uint16_t format = 0;
    std::string name;
    std::optional<uint64_t> size;
    std::string date;  // as the camera gave it
};
// Fills the fields that the elements of this handle carry.
void applyElements(const std::vector<ObjectPropElement>& elements, ObjectSummary* object);

// A contents information list: u32 objects matching, u32 entries that follow, then per entry u32 handle,
// u16 format, u64 size, name and modification date as PTP strings.
struct ContentsInfoList {
    uint32_t matching = 0;
    std::vector<ObjectSummary> entries;
};
std::optional<ContentsInfoList> decodeContentsInfoList(const uint8_t* data, size_t size);

// "20260101T120000" (PTP DateTime, optional tenths and zone) as "2026-01-01 12:00:00"; other text as it is.
std::string formatPtpDate(const std::string& text);

}  // namespace tsptp
