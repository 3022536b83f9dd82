// Device properties: one kept value per code of the shared property table, in the table's layout, with
// the standard descriptor, the standard and vendor reads and sets, and the controls (the release control
// takes a picture).
#include "emulator/camera_impl.h"
#include "facts/property_table.h"

namespace emu {

namespace {

constexpr uint16_t kRespDevicePropNotSupported = 0x200A;
constexpr uint16_t kRespInvalidDevicePropValue = 0x201C;
constexpr uint16_t kEventDevicePropChanged = 0x4006;
constexpr uint16_t kEventCaptureComplete = 0x400D;
constexpr uint16_t kPropFreeSpace = 0xD203;
constexpr uint16_t kPropShutterCount = 0xD202;

Bytes initialValue(const tsprop::PropertyDef& p) {
    if (p.type == tsprop::ValueType::String) {
        const char* text = p.initialText ? p.initialText : "";
        return tsprop::encodeString(std::u16string(text, text + std::strlen(text)));
    }
    Bytes b(tsprop::valueSize(p.type));
    tsprop::encodeInteger(p.type, p.initial, b.data());
    return b;
}

Bytes integerBytes(const tsprop::PropertyDef& p, int64_t v) {
    Bytes b(tsprop::valueSize(p.type));
    tsprop::encodeInteger(p.type, v, b.data());
    return b;
}

// Ok, or why the value cannot be taken: a string must fill the data exactly, an integer must have its
// type's width and be one of the choices or within the range.
uint16_t checkValue(const tsprop::PropertyDef& p, const Bytes& v) {
    if (p.type == tsprop::ValueType::String) {
        std::u16string s;
        size_t used = 0;
        if (!tsprop::decodeString(v.data(), v.size(), &s, &used) || used != v.size())
            return kRespInvalidDevicePropValue;
        return kRespOk;
    }
    int64_t x = 0;
    if (v.size() != tsprop::valueSize(p.type) || !tsprop::decodeInteger(p.type, v.data(), v.size(), &x) ||
        !tsprop::acceptsValue(p, x))
        return kRespInvalidDevicePropValue;
    return kRespOk;
}

// The standard DevicePropDesc dataset: code, type, get/set, factory value, current value, then the form
// (0 none, 1 range: min, max, step; 2 enumeration: u16 count, values).
Bytes propertyDesc(const tsprop::PropertyDef& p, const Bytes& current) {
    Bytes b;
    putU16(b, p.code);
    putU16(b, static_cast<uint16_t>(p.type));
    putU8(b, p.writable ? 1 : 0);
    Bytes factory = initialValue(p);
    b.insert(b.end(), factory.begin(), factory.end());
    b.insert(b.end(), current.begin(), current.end());
    if (!p.choices.empty()) {
        putU8(b, 2);
        putU16(b, static_cast<uint16_t>(p.choices.size()));
        for (const tsprop::Choice& c : p.choices) {
            Bytes v = integerBytes(p, c.value);
            b.insert(b.end(), v.begin(), v.end());
        }
    } else if (p.range.step > 0) {
        putU8(b, 1);
        for (int64_t v : {p.range.min, p.range.max, p.range.step}) {
            Bytes e = integerBytes(p, v);
            b.insert(b.end(), e.begin(), e.end());
        }
    } else {
        putU8(b, 0);
    }
    return b;
}

}  // namespace

// The kept value; the free space is the storage's own, so both descriptions agree.
Bytes Camera::Impl::propertyLocked(uint16_t code) {
    if (code == kPropFreeSpace) {
        Bytes b(8);
        tsprop::encodeInteger(tsprop::ValueType::UInt64, static_cast<int64_t>(freeBytesLocked()), b.data());
        return b;
    }
    auto it = props_.find(code);
    return it == props_.end() ? Bytes{} : it->second;
}

void Camera::Impl::countPictureLocked() {
    const tsprop::PropertyDef* def = tsprop::findProperty(kPropShutterCount);
    Bytes& v = props_[kPropShutterCount];
    int64_t n = 0;
    if (!def || !tsprop::decodeInteger(def->type, v.data(), v.size(), &n)) return;
    v = integerBytes(*def, n + 1);
}

void Camera::Impl::resetProperties() {
    std::lock_guard<std::mutex> lk(mu_);
    props_.clear();
    for (const tsprop::PropertyDef& p : tsprop::kProperties) props_[p.code] = initialValue(p);
}

std::optional<Answer> Camera::Impl::propertyAnswer(const Request& req, const std::vector<uint8_t>& dataOut) {
    switch (req.code) {
        case 0x1014:
        case 0x1015:
        case 0x9209:
        case 0x9251:
        case 0x1016:
        case 0x9205:
        case 0x9207:
            break;
        case 0x100E: {
            Answer a;
            takePicture(&a.events);
            a.events.push_back({kEventCaptureComplete, {}, req.transactionId});
            return a;
        }
        default:
            return std::nullopt;
    }
    const uint16_t code = static_cast<uint16_t>(req.param(0));
    const tsprop::PropertyDef* def = req.param(0) > 0xFFFF ? nullptr : tsprop::findProperty(code);
    const bool keep = config().keepProperties;
    const bool read = req.code == 0x1014 || req.code == 0x1015 || req.code == 0x9209 || req.code == 0x9251;
    if (!keep && (!def || !read)) return Answer::ok();
    if (!def) return Answer::code(kRespDevicePropNotSupported);
    Bytes current;
    {
        std::lock_guard<std::mutex> lk(mu_);
        current = propertyLocked(code);
    }
    switch (req.code) {
        case 0x1014:
            return Answer::withData(propertyDesc(*def, current));
        case 0x1015:
        case 0x9209:
        case 0x9251:
            return Answer::withData(std::move(current));
        default:
            break;
    }
    // Sets and controls.
    if (!def->writable) return Answer::code(kRespAccessDenied);
    if (uint16_t rc = checkValue(*def, dataOut); rc != kRespOk) return Answer::code(rc);
    {
        std::lock_guard<std::mutex> lk(mu_);
        props_[code] = dataOut;
    }
    Answer a;
    a.events.push_back({kEventDevicePropChanged, {code}});
    int64_t value = 0;
    if (req.code == 0x9207 && code == tsprop::kReleaseControl &&
        tsprop::decodeInteger(def->type, dataOut.data(), dataOut.size(), &value) &&
        value == tsprop::kReleaseCapture)
        takePicture(&a.events);
    return a;
}

std::vector<uint8_t> Camera::propertyValue(uint16_t code) const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->propertyLocked(code);
}

bool Camera::setPropertyValue(uint16_t code, std::vector<uint8_t> value) {
    if (!tsprop::findProperty(code)) return false;
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->props_[code] = std::move(value);
    return true;
}

}  // namespace emu
