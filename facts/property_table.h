// The camera properties and controls this project knows by name: code, name, value type, choices and the
// value a fresh camera holds. The slots carry property data as raw bytes and leave the layout to the
// camera, so this table fixes it; tsptp (config, capture) and the emulated camera both read it, which is
// why it lives in facts/, below both, and depends on nothing but the standard library. The adaptor never
// includes it (./run check keeps the arrows).
//
// Value layout, the same for every operation that carries one value (vendor get 0x9209 and single get
// 0x9251 with the code as their first parameter, vendor set 0x9205 and control 0x9207 with the code as
// their first parameter, and the standard GetDevicePropValue 0x1015 / SetDevicePropValue 0x1016):
//   - integers: little-endian, exactly the width of the type (1, 2, 4 or 8 bytes), signed types in two's
//     complement;
//   - strings: a PTP string: one count byte (UTF-16 code units including the terminating NUL, 0 for the
//     empty string), then that many UTF-16LE code units.
// A set carries the value in the same layout as its data phase. Choices list every value a camera
// accepts for a property; a range accepts min..max in steps of step from min. A camera answers a set of a
// read-only property with Access Denied (0x200F) and a value outside the choices or range, or of the
// wrong size, with Invalid DeviceProp Value (0x201C); each accepted set or control sends DevicePropChanged
// (0x4006) with the property code. The release control takes a picture: the camera adds the new object
// and sends ObjectAdded (0x4002) with its handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsprop {

// PTP data type codes.
enum class ValueType : uint16_t {
    Int8 = 0x0001,
    UInt8 = 0x0002,
    Int16 = 0x0003,
    UInt16 = 0x0004,
    Int32 = 0x0005,
    UInt32 = 0x0006,
    Int64 = 0x0007,
    UInt64 = 0x0008,
    String = 0xFFFF,
};

// Bytes of an integer value of this type; 0 for strings (their size is in their count byte).
constexpr uint32_t valueSize(ValueType t) {
    switch (t) {
        case ValueType::Int8:
        case ValueType::UInt8:
            return 1;
        case ValueType::Int16:
        case ValueType::UInt16:
            return 2;
        case ValueType::Int32:
        case ValueType::UInt32:
            return 4;
        case ValueType::Int64:
        case ValueType::UInt64:
            return 8;
        case ValueType::String:
            return 0;
    }
    return 0;
}

constexpr bool isSigned(ValueType t) {
    return t == ValueType::Int8 || t == ValueType::Int16 || t == ValueType::Int32 || t == ValueType::Int64;
}

constexpr const char* typeName(ValueType t) {
    switch (t) {
        case ValueType::Int8:
            return "int8";
        case ValueType::UInt8:
            return "uint8";
        case ValueType::Int16:
            return "int16";
        case ValueType::UInt16:
            return "uint16";
        case ValueType::Int32:
            return "int32";
        case ValueType::UInt32:
            return "uint32";
        case ValueType::Int64:
            return "int64";
        case ValueType::UInt64:
            return "uint64";
        case ValueType::String:
            return "string";
    }
    return "?";
}

struct Choice {
    int64_t value;
    const char* label;
};

struct Range {
    int64_t min = 0, max = 0, step = 0;  // step 0: no range
};

enum class Kind : uint8_t { Property, Control };

struct PropertyDef {
    uint16_t code;
    const char* name;  // lower case, no spaces: what `tsptp config get NAME` takes
    ValueType type;
    Kind kind;
    bool writable;                    // controls are always sent, never read
    int64_t initial;                  // a fresh camera's value (integers)
    const char* initialText;          // a fresh camera's value (strings)
    std::span<const Choice> choices;  // empty: any value (within range when there is one)
    Range range;
    const char* description;
};

// Standard PTP codes where PTP has one, so other initiators name them too; 0xD2xx are our own.
inline constexpr Choice kCompressionChoices[] = {{1, "standard"}, {2, "fine"}, {3, "extrafine"}};
inline constexpr Choice kWhiteBalanceChoices[] = {{1, "manual"},   {2, "auto"},        {3, "onepush"},
                                                  {4, "daylight"}, {5, "fluorescent"}, {6, "tungsten"},
                                                  {7, "flash"}};
inline constexpr Choice kFNumberChoices[] = {{280, "f/2.8"}, {400, "f/4"},   {560, "f/5.6"},
                                             {800, "f/8"},   {1100, "f/11"}, {1600, "f/16"}};
inline constexpr Choice kFocusModeChoices[] = {{1, "manual"}, {2, "auto"}, {3, "macro"}};
inline constexpr Choice kMeteringChoices[] = {
    {1, "average"}, {2, "centerweighted"}, {3, "multispot"}, {4, "centerspot"}};
inline constexpr Choice kFlashChoices[] = {{1, "auto"}, {2, "off"}, {3, "fill"}};
// Exposure time in units of 0.1 ms.
inline constexpr Choice kExposureTimeChoices[] = {{10, "1/1000"}, {40, "1/250"}, {80, "1/125"},
                                                  {167, "1/60"},  {333, "1/30"}, {10000, "1"}};
inline constexpr Choice kProgramChoices[] = {{1, "manual"}, {2, "auto"}, {3, "aperture"}, {4, "shutter"}};
inline constexpr Choice kIsoChoices[] = {{100, "100"},   {200, "200"},   {400, "400"},  {800, "800"},
                                         {1600, "1600"}, {3200, "3200"}, {6400, "6400"}};
inline constexpr Choice kCaptureModeChoices[] = {{1, "single"}, {2, "burst"}, {3, "timelapse"}};
inline constexpr Choice kReleaseChoices[] = {{1, "capture"}};

inline constexpr PropertyDef kProperties[] = {
    {0x5001,
     "batterylevel",
     ValueType::UInt8,
     Kind::Property,
     false,
     80,
     nullptr,
     {},
     {0, 100, 1},
     "battery charge in percent"},
    {0x5004,
     "compression",
     ValueType::UInt8,
     Kind::Property,
     true,
     2,
     nullptr,
     kCompressionChoices,
     {},
     "JPEG quality"},
    {0x5005,
     "whitebalance",
     ValueType::UInt16,
     Kind::Property,
     true,
     2,
     nullptr,
     kWhiteBalanceChoices,
     {},
     "white balance"},
    {0x5007,
     "fnumber",
     ValueType::UInt16,
     Kind::Property,
     true,
     560,
     nullptr,
     kFNumberChoices,
     {},
     "aperture, f-number times 100"},
    {0x5008,
     "focallength",
     ValueType::UInt32,
     Kind::Property,
     false,
     3500,
     nullptr,
     {},
     {1800, 5500, 1},
     "focal length in 0.01 mm"},
    {0x500A,
     "focusmode",
     ValueType::UInt16,
     Kind::Property,
     true,
     2,
     nullptr,
     kFocusModeChoices,
     {},
     "focus mode"},
    {0x500B,
     "metering",
     ValueType::UInt16,
     Kind::Property,
     true,
     2,
     nullptr,
     kMeteringChoices,
     {},
     "exposure metering mode"},
    {0x500C,
     "flashmode",
     ValueType::UInt16,
     Kind::Property,
     true,
     2,
     nullptr,
     kFlashChoices,
     {},
     "flash mode"},
    {0x500D,
     "exposuretime",
     ValueType::UInt32,
     Kind::Property,
     true,
     80,
     nullptr,
     kExposureTimeChoices,
     {},
     "shutter speed in 0.1 ms"},
    {0x500E,
     "program",
     ValueType::UInt16,
     Kind::Property,
     true,
     2,
     nullptr,
     kProgramChoices,
     {},
     "exposure program"},
    {0x500F,
     "iso",
     ValueType::UInt16,
     Kind::Property,
     true,
     400,
     nullptr,
     kIsoChoices,
     {},
     "exposure index (ISO)"},
    {0x5010,
     "exposurecomp",
     ValueType::Int16,
     Kind::Property,
     true,
     0,
     nullptr,
     {},
     {-3000, 3000, 1},
     "exposure compensation in 0.001 EV"},
    {0x5011,
     "datetime",
     ValueType::String,
     Kind::Property,
     true,
     0,
     "20260101T000000",
     {},
     {},
     "camera clock, YYYYMMDDThhmmss"},
    {0x5013,
     "capturemode",
     ValueType::UInt16,
     Kind::Property,
     true,
     1,
     nullptr,
     kCaptureModeChoices,
     {},
     "still capture mode"},
    {0xD201,
     "ownername",
     ValueType::String,
     Kind::Property,
     true,
     0,
     "",
     {},
     {},
     "owner name stored in every picture"},
    {0xD202,
     "shuttercount",
     ValueType::UInt32,
     Kind::Property,
     false,
     1200,
     nullptr,
     {},
     {0, 0xFFFFFFFF, 1},
     "pictures taken so far"},
    {0xD203,
     "freespace",
     ValueType::UInt64,
     Kind::Property,
     false,
     32000000000,
     nullptr,
     {},
     {0, INT64_MAX, 1},
     "free bytes on the storage"},
    {0xD2C1,
     "release",
     ValueType::UInt16,
     Kind::Control,
     true,
     0,
     nullptr,
     kReleaseChoices,
     {},
     "take a picture"},
};

inline constexpr uint16_t kReleaseControl = 0xD2C1;
inline constexpr uint16_t kReleaseCapture = 1;

constexpr const PropertyDef* findProperty(uint16_t code) {
    for (const PropertyDef& p : kProperties)
        if (p.code == code) return &p;
    return nullptr;
}

inline const PropertyDef* findProperty(std::string_view name) {
    for (const PropertyDef& p : kProperties)
        if (name == p.name) return &p;
    return nullptr;
}

// Whether an integer value is one the property accepts (its choices, else its range, else its type).
constexpr bool acceptsValue(const PropertyDef& p, int64_t v) {
    if (!p.choices.empty()) {
        for (const Choice& c : p.choices)
            if (c.value == v) return true;
        return false;
    }
    if (p.range.step > 0) {
        if (v < p.range.min || v > p.range.max) return false;
        return (v - p.range.min) % p.range.step == 0;
    }
    return true;
}

// Integer value to bytes of its layout (valueSize(type) bytes into out).
inline void encodeInteger(ValueType t, int64_t v, uint8_t* out) {
    const uint32_t n = valueSize(t);
    const uint64_t u = static_cast<uint64_t>(v);
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Bytes of an integer layout to its value, sign-extended for signed types; false when size is short.
inline bool decodeInteger(ValueType t, const uint8_t* data, size_t size, int64_t* v) {
    const uint32_t n = valueSize(t);
    if (n == 0 || size < n) return false;
    uint64_t u = 0;
    for (uint32_t i = 0; i < n; ++i) u |= static_cast<uint64_t>(data[i]) << (8 * i);
    if (isSigned(t) && n < 8 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t{0} << (8 * n);
    *v = static_cast<int64_t>(u);
    return true;
}

// The choice of a value, or of a label; null when there is none.
constexpr const Choice* findChoice(const PropertyDef& p, int64_t v) {
    for (const Choice& c : p.choices)
        if (c.value == v) return &c;
    return nullptr;
}

inline const Choice* findChoice(const PropertyDef& p, std::string_view label) {
    for (const Choice& c : p.choices)
        if (label == c.label) return &c;
    return nullptr;
}

// A string in its layout: count byte, UTF-16LE units and the NUL; cut to 254 units so the count fits.
inline std::vector<uint8_t> encodeString(std::u16string_view s) {
    if (s.empty()) return {0};
    if (s.size() > 254) s = s.substr(0, 254);
    std::vector<uint8_t> out;
    out.reserve(1 + 2 * (s.size() + 1));
    out.push_back(static_cast<uint8_t>(s.size() + 1));
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// The string of a layout without its NUL; false when the count runs past size. *used gets the bytes
// the string took.
inline bool decodeString(const uint8_t* data, size_t size, std::u16string* s, size_t* used = nullptr) {
    if (size < 1) return false;
    const size_t units = data[0];
    if (1 + 2 * units > size) return false;
    s->clear();
    for (size_t i = 0; i < units; ++i) {
        char16_t c = static_cast<char16_t>(data[1 + 2 * i] | (data[2 + 2 * i] << 8));
        if (c == 0 && i + 1 == units) break;
        s->push_back(c);
    }
    if (used) *used = 1 + 2 * units;
    return true;
}

}  // namespace tsprop
