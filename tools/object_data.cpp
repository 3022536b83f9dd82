/*
 * Decodes the little-endian PTP replies that describe objects on a camera, and turns their dates
 * into readable text. Each decoder compares the element count in the data with the bytes that are
 * left before it loops or reserves memory, and gives up on the whole reply if one element does not
 * fit. decodeObjectPropList relies on decodeValue to report how many bytes a value took, as that
 * is the only way to find the next element. applyElements then copies the decoded properties into
 * one object's summary.
 */
#include "tools/object_data.h"

#include "src/support/little_endian.h"
#include "tools/cli_format.h"
#include "facts/property_table.h"

namespace tsptp {

namespace {

using ts::readLe;

// Bytes of one element of a PTP integer type (0x0001-0x000A), 0 for others.
size_t integerWidth(uint16_t type) {
    // The types come in signed and unsigned pairs of the same width.
    switch (type) {
        case 0x0001:
        case 0x0002:
            return 1;
        case 0x0003:
        case 0x0004:
            return 2;
        case 0x0005:
        case 0x0006:
            return 4;
        case 0x0007:
        case 0x0008:
            return 8;
        case 0x0009:
        case 0x000A:
            return 16;
        default:
            return 0;
    }
}

}  // namespace

std::optional<std::vector<uint32_t>> decodeU32Array(const uint8_t* data, size_t size) {
    if (size < 4) return std::nullopt;
    const uint64_t count = readLe(data, 4);
    // Dividing the space left avoids a product that could overflow: 12 bytes leave room for (12 -
    // 4) / 4 = 2 elements. A count of 0 gives an empty list, which is not the same as nullopt.
    if (count > (size - 4) / 4) return std::nullopt;
    std::vector<uint32_t> out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) out.push_back(static_cast<uint32_t>(readLe(data + 4 + 4 * i, 4)));
    return out;
}

// On false, value may already be partly changed and is not to be used.
bool decodeValue(uint16_t type, const uint8_t* data, size_t size, PropValue* value, size_t* used) {
    value->type = type;
    if (type == 0xFFFF) {
        std::u16string s;
        if (!tsprop::decodeString(data, size, &s, used)) return false;
        value->isText = true;
        value->text = toUtf8(s);
        return true;
    }
    if (size_t w = integerWidth(type)) {
        if (size < w) return false;
        // A 16-byte integer keeps only its low 8 bytes, though used still counts all 16.
        value->number = readLe(data, w < 8 ? w : 8);
        *used = w;
        return true;
    }
    // Arrays: 0x4001-0x400A, a u32 count of elements of the base type.
    if (type >= 0x4001 && type <= 0x400A) {
        // The low byte is the element type: 0x4004 gives 0x0004, 2 bytes wide. The range test
        // above keeps w from being 0 in the division below.
        const size_t w = integerWidth(static_cast<uint16_t>(type & 0xFF));
        if (size < 4) return false;
        const uint64_t count = readLe(data, 4);
        if (count > (size - 4) / w) return false;
        *used = 4 + static_cast<size_t>(count) * w;
        // Only the count is kept; the elements are stepped over. Three elements of 2 bytes use 4 +
        // 6 = 10 bytes.
        value->number = count;
        return true;
    }
    // The length of an unknown type is unknown too, so nothing after it could be located.
    return false;
}

std::optional<std::vector<ObjectPropElement>> decodeObjectPropList(const uint8_t* data, size_t size) {
    if (size < 4) return std::nullopt;
    const uint64_t count = readLe(data, 4);
    // Each element takes at least 9 bytes (handle, property, type, one value byte).
    if (count > (size - 4) / 9) return std::nullopt;
    std::vector<ObjectPropElement> out;
    out.reserve(count);
    size_t at = 4;
    for (uint64_t i = 0; i < count; ++i) {
        // The count test above only assumes the smallest elements, so each one is checked again
        // here.
        if (size - at < 8) return std::nullopt;
        ObjectPropElement e;
        e.handle = static_cast<uint32_t>(readLe(data + at, 4));
        e.property = static_cast<uint16_t>(readLe(data + at + 4, 2));
        const uint16_t type = static_cast<uint16_t>(readLe(data + at + 6, 2));
        at += 8;
        size_t used = 0;
        if (!decodeValue(type, data + at, size - at, &e.value, &used)) return std::nullopt;
        at += used;
        out.push_back(std::move(e));
    }
    return out;
}

void applyElements(const std::vector<ObjectPropElement>& elements, ObjectSummary* o) {
    // Both dates are held until the loop ends, since the elements may come in any order and the
    // modified date wins over the created one.
    std::string created, modified;
    for (const ObjectPropElement& e : elements) {
        // A list may describe several objects; those with another handle are passed over.
        if (e.handle != o->handle) continue;
        switch (e.property) {
            case kPropStorageId:
                o->storage = static_cast<uint32_t>(e.value.number);
                break;
            case kPropObjectFormat:
                o->format = static_cast<uint16_t>(e.value.number);
                break;
            case kPropObjectSize:
                // A text value carries no number, so the size already there is kept.
                if (!e.value.isText) o->size = e.value.number;
                break;
            case kPropFileName:
                o->name = e.value.text;
                break;
            case kPropDateCreated:
                created = e.value.text;
                break;
            case kPropDateModified:
                modified = e.value.text;
                break;
            case kPropParent:
                o->parent = static_cast<uint32_t>(e.value.number);
                break;
            default:
                break;
        }
    }
    if (!modified.empty() || !created.empty()) o->date = modified.empty() ? created : modified;
}

std::optional<ContentsInfoList> decodeContentsInfoList(const uint8_t* data, size_t size) {
    if (size < 8) return std::nullopt;
    ContentsInfoList list;
    // Stored as sent and not compared with count, which alone drives the loop.
    list.matching = static_cast<uint32_t>(readLe(data, 4));
    const uint64_t count = readLe(data + 4, 4);
    // Each entry takes at least 16 bytes (handle, format, size, two empty strings).
    if (count > (size - 8) / 16) return std::nullopt;
    size_t at = 8;
    for (uint64_t i = 0; i < count; ++i) {
        // The fixed part is 4 + 2 + 8 = 14 bytes; the two strings after it vary in length.
        if (size - at < 14) return std::nullopt;
        ObjectSummary o;
        o.handle = static_cast<uint32_t>(readLe(data + at, 4));
        o.format = static_cast<uint16_t>(readLe(data + at + 4, 2));
        o.size = readLe(data + at + 6, 8);
        at += 14;
        std::u16string text;
        size_t used = 0;
        if (!tsprop::decodeString(data + at, size - at, &text, &used)) return std::nullopt;
        o.name = toUtf8(text);
        at += used;
        if (!tsprop::decodeString(data + at, size - at, &text, &used)) return std::nullopt;
        o.date = toUtf8(text);
        at += used;
        list.entries.push_back(std::move(o));
    }
    return list;
}

std::string formatPtpDate(const std::string& t) {
    auto digits = [&](size_t from, size_t n) {
        if (t.size() < from + n) return false;
        for (size_t i = from; i < from + n; ++i)
            if (t[i] < '0' || t[i] > '9') return false;
        return true;
    };
    // Text of the form YYYYMMDDThhmmss becomes "YYYY-MM-DD hh:mm:ss", and whatever follows, such
    // as a fraction or zone, is cut off. Anything else is returned unchanged. Only digits are
    // checked, not ranges, so month 13 would pass.
    if (t.size() < 15 || !digits(0, 8) || t[8] != 'T' || !digits(9, 6)) return t;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(9, 2) + ":" +
           t.substr(11, 2) + ":" + t.substr(13, 2);
}

}  // namespace tsptp
