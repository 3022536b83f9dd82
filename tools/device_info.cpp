/*
 * Decodes a camera's DeviceInfo bytes into a struct and renders that struct as aligned text or as
 * JSON. A bounds-checked cursor reads the fields strictly in dataset order, since each one starts
 * where the last ended. Data that breaks off before the end of the operation list is an error with
 * its position; a break after that only clears the complete flag, and both renderers then leave
 * the later fields out.
 */
#include "tools/device_info.h"

#include <cstdio>

#include "src/support/little_endian.h"
#include "tools/cli_format.h"

namespace tsptp {

namespace {

// A cursor over bytes it does not own, so the buffer must outlive it. pos_ never passes size_,
// which keeps the unsigned size_ - pos_ from wrapping. A read that fails returns false and leaves
// pos_ at the start of the field, where error messages take their offset from.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool u16(uint16_t& v) {
        if (size_ - pos_ < 2) return false;
        v = ts::readU16(data_ + pos_);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (size_ - pos_ < 4) return false;
        v = ts::readU32(data_ + pos_);
        pos_ += 4;
        return true;
    }
    // One count byte, then that many UTF-16 code units; a trailing NUL is not part of the text.
    bool string(std::string& out) {
        if (size_ - pos_ < 1) return false;
        size_t n = data_[pos_];
        // Each unit takes two bytes, so the room left is halved and compared with the count. A
        // count of 5 with 9 bytes after it fails, as 9 / 2 is 4.
        if ((size_ - pos_ - 1) / 2 < n) return false;
        std::u16string units;
        for (size_t i = 0; i < n; ++i) {
            units.push_back(static_cast<char16_t>(ts::readU16(data_ + pos_ + 1 + 2 * i)));
        }
        while (!units.empty() && units.back() == u'\0') units.pop_back();
        out = toUtf8(units);
        // Moves past all the units the count announced, including the trailing NULs dropped from
        // the text, so that the next field is read from the right place.
        pos_ += 1 + 2 * n;
        return true;
    }
    bool array(std::vector<uint16_t>& out) {
        uint32_t count = 0;
        size_t start = pos_;
        if (!u32(count)) return false;
        // Checked before the resize, so a huge count from the camera cannot cause a huge
        // allocation. Dividing the room also avoids doubling a 32-bit count, which could overflow
        // where size_t is 32 bits wide.
        if ((size_ - pos_) / 2 < count) {
            pos_ = start;
            return false;
        }
        out.resize(count);
        // The results can be ignored here, because the check above guarantees two bytes for each
        // element.
        for (uint32_t i = 0; i < count; ++i) u16(out[i]);
        return true;
    }
    size_t pos() const { return pos_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

std::string where(const char* field, size_t offset) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "the device information ends inside the %s (at byte %zu)", field, offset);
    return buf;
}

}  // namespace

DecodeResult decodeDeviceInfo(const uint8_t* data, size_t size) {
    DecodeResult r;
    if (!data || size == 0) {
        r.error = "the camera sent no device information";
        return r;
    }
    Reader in(data, size);
    DeviceInfo& d = r.info;
    // The comma expression stores the error and then returns r, with ok still false and the fields
    // read so far left in info.
    if (!in.u16(d.standardVersion)) return r.error = where("standard version", in.pos()), r;
    if (!in.u32(d.vendorExtensionId)) return r.error = where("vendor extension id", in.pos()), r;
    if (!in.u16(d.vendorExtensionVersion)) return r.error = where("vendor extension version", in.pos()), r;
    if (!in.string(d.vendorExtensionDesc))
        return r.error = where("vendor extension description", in.pos()), r;
    if (!in.u16(d.functionalMode)) return r.error = where("functional mode", in.pos()), r;
    if (!in.array(d.operations)) return r.error = where("list of operations", in.pos()), r;
    // From here on the result counts as good: the operation list is in, and the rest may be
    // missing.
    r.ok = true;
    // The && chain must keep dataset order, and it stops at the first field that does not fit.
    // Fields read before that point stay filled, so readers have to check complete before using
    // them.
    d.complete = in.array(d.events) && in.array(d.properties) && in.array(d.captureFormats) &&
                 in.array(d.imageFormats) && in.string(d.manufacturer) && in.string(d.model) &&
                 in.string(d.deviceVersion) && in.string(d.serialNumber);
    return r;
}

std::string formatStandardVersion(uint16_t version) {
    char buf[16];
    // The two-digit padding keeps the zero in the hundredths: 205 becomes "2.05", not "2.5".
    std::snprintf(buf, sizeof buf, "%u.%02u", version / 100u, version % 100u);
    return buf;
}

namespace {

std::string codeList(const std::vector<uint16_t>& codes) {
    std::string out;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i) out += ' ';
        out += hex(codes[i]);
    }
    return out.empty() ? "(none)" : out;
}

}  // namespace

std::string formatDeviceInfo(const DeviceInfo& d, const ConnectionFigures& f) {
    std::string out;
    // Only the label goes through the fixed buffer, padded to 28 columns. The value is appended as
    // a string, so its length has no limit here.
    auto field = [&](const char* name, const std::string& value) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%-28s", name);
        out += buf + value + "\n";
    };
    if (d.complete) {
        field("manufacturer", d.manufacturer);
        field("model", d.model);
        field("device version", d.deviceVersion);
        field("serial number", d.serialNumber);
    }
    field("standard version", formatStandardVersion(d.standardVersion));
    field("vendor extension",
          hex(d.vendorExtensionId, 8) + " version " + std::to_string(d.vendorExtensionVersion) +
              (d.vendorExtensionDesc.empty() ? "" : " \"" + d.vendorExtensionDesc + "\""));
    field("functional mode", hex(d.functionalMode));
    field("vendor protocol version", f.vendorProtocolVersion ? std::to_string(f.vendorProtocolVersion)
                                                             : std::string("0 (not reported)"));
    field("extended device info", f.haveExtInfo ? std::to_string(f.extInfoSize) + " bytes, version " +
                                                      std::to_string(f.extInfoVersion)
                                                : std::string("none"));
    if (d.complete) {
        field("events", codeList(d.events));
        field("device properties", codeList(d.properties));
        field("capture formats", codeList(d.captureFormats));
        field("image formats", codeList(d.imageFormats));
    }
    out += "supported operations (" + std::to_string(d.operations.size()) + "):\n";
    for (uint16_t code : d.operations) {
        // An operation without a catalogue name gives an empty string, and then the code stands
        // alone. The pointer is dereferenced, so it must not be null.
        const char* name = operationName(code);
        out += "  " + hex(code) + (*name ? std::string("  ") + name : std::string()) + "\n";
    }
    return out;
}

Json deviceInfoJson(const DeviceInfo& d, const ConnectionFigures& f) {
    auto codes = [](const std::vector<uint16_t>& list, bool named) {
        Json a = Json::array();
        for (uint16_t c : list) {
            if (!named) {
                a.push(Json(hex(c)));
                continue;
            }
            // The name is set even when it is empty, so each operation entry has the same two
            // keys.
            a.push(Json::object().set("code", hex(c)).set("name", operationName(c)));
        }
        return a;
    };
    Json j = Json::object();
    // An incomplete dataset leaves these keys out instead of giving empty values, which a reader
    // could take for what the camera sent.
    if (d.complete) {
        j.set("manufacturer", d.manufacturer).set("model", d.model);
        j.set("deviceVersion", d.deviceVersion).set("serialNumber", d.serialNumber);
    }
    j.set("standardVersion", formatStandardVersion(d.standardVersion));
    j.set("vendorExtension", Json::object()
                                 .set("id", hex(d.vendorExtensionId, 8))
                                 .set("version", static_cast<uint32_t>(d.vendorExtensionVersion))
                                 .set("description", d.vendorExtensionDesc));
    j.set("functionalMode", hex(d.functionalMode));
    j.set("vendorProtocolVersion", f.vendorProtocolVersion);
    if (f.haveExtInfo) {
        j.set("extendedInfo", Json::object().set("bytes", f.extInfoSize).set("version", f.extInfoVersion));
    } else {
        // A null value keeps the key present when there is no extended information.
        j.set("extendedInfo", Json());
    }
    if (d.complete) {
        j.set("events", codes(d.events, false));
        j.set("properties", codes(d.properties, false));
        j.set("captureFormats", codes(d.captureFormats, false));
        j.set("imageFormats", codes(d.imageFormats, false));
    }
    j.set("operations", codes(d.operations, true));
    return j;
}

}  // namespace tsptp
