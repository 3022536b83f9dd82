// `tsptp config` (settings by name, from the property table) and the raw `property` and `control`
// commands, through the property and control slots.
#include <algorithm>
#include <cctype>

#include "tools/commands.h"
#include "facts/property_table.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

using namespace vantor_kestrel;
using tsprop::PropertyDef;
using tsprop::ValueType;

namespace {

// Reads and writes camera settings by table name or by numeric code. A get or set first goes
// through lookUp, which chooses between a table entry, handled by its type, choices and range, and
// a bare code, which rawGet and rawSet treat as bytes or a plain number. Reads of both sorts share
// readRaw, and showValue turns its buffer into text and JSON. The run functions work inside
// withConnection, while the ByName functions use the caller's open connection. printResult gets
// the JSON and the text together; a failure that ends a command goes through report, whose return
// value becomes the exit status.
constexpr uint16_t kOpGetSingleProperty = 0x9251;
// Room for any value of the table (a string is at most 1 + 2 * 255 bytes) and most raw ones.
constexpr uint32_t kValueCapacity = 4096;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes from 0x80 up are where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool utf8ToUtf16(const std::string& in, std::u16string* out) {
    // The output is replaced, not appended to. After a false return it still holds what was
    // converted before the bad byte, so use it only after true.
    out->clear();
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t n;
        // The lead byte gives the sequence length n and the first payload bits. A stray
        // continuation byte (0x80 to 0xBF) or a lead of 0xF8 and up matches no branch and fails.
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            return false;
        }
        // Must come before the inner loop, which would otherwise read past the end of a text cut
        // off in the middle of a character.
        if (i + n > in.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 =
            // 0xE9.
            cp = cp << 6 | (cc & 0x3F);
        }
        // Refuses overlong forms (C0 80 would decode to 0 in two bytes), values beyond the Unicode
        // range, and surrogate code points, which have no place in UTF-8 and would be mistaken for
        // half of a pair in the output.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        // Code points above U+FFFF take a surrogate pair: 0x1F600 leaves 0xF600, whose upper ten
        // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return true;
}

// Reads a property's raw value into a zeroed buffer: the single read where the camera offers it.
uint32_t readRaw(IDeviceConnection* dev, uint32_t code, std::vector<uint8_t>* buffer, bool* single) {
    // assign also wipes a reused buffer, so bytes the read does not write stay zero. rawGet
    // depends on that when it trims the tail.
    buffer->assign(kValueCapacity, 0);
    *single = dev->IsOperationSupported(kOpGetSingleProperty);
    // Both slots get the same buffer and capacity, but GetProperty takes the code in a parameter
    // array. *single tells the caller which of them was used.
    if (*single) return dev->GetSingleProperty(code, static_cast<int32_t>(buffer->size()), buffer->data());
    uint32_t params[1] = {code};
    return dev->GetProperty(params, 1, static_cast<uint32_t>(buffer->size()), buffer->data());
}

// Filled by showValue for configList and configGet. label keeps its default for strings and for
// numbers that match no choice.
struct Shown {
    std::string text;  // "daylight (4)", "\"Alice\"", "80"
    Json json;         // the value itself
    Json label;        // the choice's label or null
};

// Values travel as int64_t whatever their type, so an unsigned one is cast back before printing; a
// stored -1 of an unsigned type prints as 18446744073709551615.
std::string numberText(const PropertyDef& p, int64_t v) {
    return tsprop::isSigned(p.type) ? std::to_string(v) : std::to_string(static_cast<uint64_t>(v));
}

// A table property's value in its layout, as the user reads it.
bool showValue(const PropertyDef& p, const uint8_t* data, size_t size, Shown* out) {
    // Strings are done here and return early: they have no choice to look up, so label is left
    // alone.
    if (p.type == ValueType::String) {
        std::u16string s;
        if (!tsprop::decodeString(data, size, &s)) return false;
        out->text = "\"" + toUtf8(s) + "\"";
        out->json = Json(toUtf8(s));
        return true;
    }
    int64_t v = 0;
    if (!tsprop::decodeInteger(p.type, data, size, &v)) return false;
    out->json = tsprop::isSigned(p.type) ? Json(v) : Json(static_cast<uint64_t>(v));
    // A known choice shows label and number, such as "daylight (4)"; the JSON value stays the bare
    // number either way, with the label kept beside it.
    if (const tsprop::Choice* c = tsprop::findChoice(p, v)) {
        out->text = std::string(c->label) + " (" + numberText(p, v) + ")";
        out->label = Json(c->label);
    } else {
        out->text = numberText(p, v);
    }
    return true;
}

// Choices win over a range, and a step of 0 means the property has no range. A range of 0 to 100
// with step 5 reads "0 to 100 in steps of 5"; a step of 1 is not mentioned.
std::string choicesText(const PropertyDef& p) {
    if (!p.choices.empty()) {
        std::string out;
        for (const tsprop::Choice& c : p.choices) {
            if (!out.empty()) out += ", ";
            out += std::string(c.label) + " (" + numberText(p, c.value) + ")";
        }
        return out;
    }
    if (p.range.step > 0) {
        return numberText(p, p.range.min) + " to " + numberText(p, p.range.max) +
               (p.range.step > 1 ? " in steps of " + std::to_string(p.range.step) : "");
    }
    return p.type == ValueType::String ? "any text" : "any number";
}

Json definitionJson(const PropertyDef& p) {
    Json j = Json::object();
    j.set("name", p.name).set("code", hex(p.code)).set("type", tsprop::typeName(p.type));
    j.set("access", p.kind == tsprop::Kind::Control ? "control" : p.writable ? "read-write" : "read-only");
    if (!p.choices.empty()) {
        Json choices = Json::array();
        for (const tsprop::Choice& c : p.choices)
            choices.push(Json::object()
                             .set("value", tsprop::isSigned(p.type) ? Json(c.value)
                                                                    : Json(static_cast<uint64_t>(c.value)))
                             .set("label", c.label));
        j.set("choices", choices);
    } else if (p.range.step > 0) {
        j.set("range",
              Json::object().set("min", p.range.min).set("max", p.range.max).set("step", p.range.step));
    }
    j.set("description", p.description);
    return j;
}

// The short forms are for the narrow ACCESS column of the list.
const char* accessText(const PropertyDef& p) {
    return p.kind == tsprop::Kind::Control ? "control" : p.writable ? "rw" : "ro";
}

// NAME of the table (any case), or a code; the code of a name the table does not know is in *raw.
const PropertyDef* lookUp(const std::string& text, std::optional<uint32_t>* raw) {
    // Names are tried before numbers. There are three outcomes: an entry, null with *raw set for a
    // code outside the table, or null with *raw untouched for text that is neither. Callers must
    // therefore pass an empty *raw.
    if (const PropertyDef* p = tsprop::findProperty(std::string_view(lower(text)))) return p;
    auto code = parseNumber(text, 0xFFFFFFFFu);
    if (!code) return nullptr;
    // Table codes are 16 bits wide. Without this test the cast would cut a larger number down, and
    // 0x1D201 would match the entry for 0xD201.
    if (*code <= 0xFFFF)
        if (const PropertyDef* p = tsprop::findProperty(static_cast<uint16_t>(*code))) return p;
    *raw = static_cast<uint32_t>(*code);
    return nullptr;
}

// One property that cannot be read does not end the list: its row says so, its JSON carries the
// error, and the command still returns kExitOk.
int configList(App& app, IDeviceConnection* dev) {
    std::vector<std::vector<std::string>> rows;
    Json list = Json::array();
    for (const PropertyDef& p : tsprop::kProperties) {
        Json j = definitionJson(p);
        std::string value = "-";
        // Controls are not read, so their value column keeps the "-".
        if (p.kind == tsprop::Kind::Property) {
            std::vector<uint8_t> buffer;
            bool single = false;
            uint32_t rc = readRaw(dev, p.code, &buffer, &single);
            Shown shown;
            if (rc != ErrNone) {
                value = "(unavailable)";
                j.set("value", Json()).set("error", describeResult(rc));
            } else if (!showValue(p, buffer.data(), buffer.size(), &shown)) {
                value = "(malformed)";
                j.set("value", Json()).set("error", "malformed value");
            } else {
                value = shown.text;
                j.set("value", shown.json).set("label", shown.label);
            }
        }
        // Tested after each entry, before its row is added, so an interrupted list prints no
        // partial table.
        if (interrupted(app)) return report({kExitInterrupted, "interrupted"});
        rows.push_back({p.name, hex(p.code), tsprop::typeName(p.type), accessText(p), value});
        list.push(j);
    }
    printResult(Json::object().set("properties", list),
                formatTable({"NAME", "CODE", "TYPE", "ACCESS", "VALUE"}, rows));
    return kExitOk;
}

int rawGet(const Options& o, IDeviceConnection* dev, uint32_t code) {
    std::vector<uint8_t> buffer;
    bool single = false;
    uint32_t rc = readRaw(dev, code, &buffer, &single);
    if (rc != ErrNone)
        return report(
            {exitForResult(rc), "reading property " + hex(code) + " failed: " + describeResult(rc)});
    // The read slots report no size: show what the camera wrote into the zeroed block.
    size_t shown = o.readCapacity ? std::min<size_t>(o.readCapacity, buffer.size()) : buffer.size();
    if (!o.readCapacity)
        while (shown > 0 && buffer[shown - 1] == 0) --shown;
    std::string bytes;
    for (size_t i = 0; i < shown; ++i) bytes += hex(buffer[i], 2).substr(2);
    std::string text =
        "property " + hex(code) + " (" + (single ? "GetSingleProperty" : "GetProperty") + "):\n";
    text += shown == 0 ? "  no data (or all zero; use --show N to print N bytes)\n"
                       : hexDump(buffer.data(), shown);
    printResult(Json::object().set("code", hex(code)).set("bytes", bytes), text);
    return kExitOk;
}

int rawSet(const Options& o, IDeviceConnection* dev, uint32_t code, uint64_t value, bool control) {
    uint32_t params[1] = {code};
    const uint32_t type = dataTypeForBytes(o.valueBytes);
    uint32_t rc =
        control ? dev->SendControlCommand(params, 1, type, value) : dev->SetProperty(params, 1, type, value);
    if (rc != ErrNone) {
        return report({exitForResult(rc), std::string(control ? "control command " : "setting property ") +
                                              hex(code) + " failed: " + describeResult(rc)});
    }
    char line[160];
    if (control) {
        std::snprintf(line, sizeof line, "control command %s sent with %llu (%u bytes)\n", hex(code).c_str(),
                      static_cast<unsigned long long>(value), o.valueBytes);
    } else {
        std::snprintf(line, sizeof line, "property %s set to %llu (%s, %u bytes)\n", hex(code).c_str(),
                      static_cast<unsigned long long>(value),
                      hex(value, 2 * static_cast<int>(o.valueBytes)).c_str(), o.valueBytes);
    }
    printResult(Json::object().set("code", hex(code)).set("value", value).set("size", o.valueBytes), line);
    return kExitOk;
}

int configGet(App& app, IDeviceConnection* dev, const std::string& what) {
    std::optional<uint32_t> raw;
    const PropertyDef* p = lookUp(what, &raw);
    if (!p && !raw) return report({kExitUsage, "'" + what + "' is neither a property name nor a code"});
    if (!p) return rawGet(app.options, dev, *raw);
    Json j = definitionJson(*p);
    std::string text = std::string(p->name) + " (" + hex(p->code) + ", " + tsprop::typeName(p->type) + ", " +
                       (p->kind == tsprop::Kind::Control ? "control"
                        : p->writable                    ? "read-write"
                                                         : "read-only") +
                       ")";
    if (p->kind == tsprop::Kind::Property) {
        std::vector<uint8_t> buffer;
        bool single = false;
        uint32_t rc = readRaw(dev, p->code, &buffer, &single);
        if (rc != ErrNone)
            return report(
                {exitForResult(rc), "reading " + std::string(p->name) + " failed: " + describeResult(rc)});
        Shown shown;
        if (!showValue(*p, buffer.data(), buffer.size(), &shown))
            return report({kExitFailed, "the camera's value of " + std::string(p->name) + " is malformed"});
        text += ": " + shown.text;
        j.set("value", shown.json).set("label", shown.label);
    }
    text += "\n  " + std::string(p->description) + "\n  choices: " + choicesText(*p) + "\n";
    printResult(j, text);
    return kExitOk;
}

int configSet(App& app, IDeviceConnection* dev, const std::string& what, const std::string& valueText) {
    const Options& o = app.options;
    std::optional<uint32_t> raw;
    const PropertyDef* p = lookUp(what, &raw);
    if (!p && !raw) return report({kExitUsage, "'" + what + "' is neither a property name nor a code"});
    if (!p) {
        uint64_t max = o.valueBytes == 8 ? UINT64_MAX : ((uint64_t{1} << (8 * o.valueBytes)) - 1);
        auto v = parseNumber(valueText, max);
        if (!v)
            return report({kExitUsage, "'" + valueText + "' is not a value of " +
                                           std::to_string(o.valueBytes) + " bytes (--size sets the width)"});
        return rawSet(o, dev, *raw, *v, false);
    }
    if (p->kind == tsprop::Kind::Property && !p->writable)
        return report({kExitUsage, std::string(p->name) + " is read-only"});
    uint32_t params[1] = {p->code};
    const bool control = p->kind == tsprop::Kind::Control;
    uint32_t rc;
    std::string shownText;
    Json shownJson;
    if (p->type == ValueType::String) {
        std::u16string s;
        if (!utf8ToUtf16(valueText, &s)) return report({kExitUsage, "the value is not UTF-8 text"});
        if (s.size() > 254)
            return report({kExitUsage, std::string(p->name) + " takes at most 254 characters"});
        std::vector<uint8_t> data = tsprop::encodeString(s);
        rc = control ? dev->SendControlCommandData(params, 1, static_cast<uint32_t>(data.size()), data.data())
                     : dev->SetPropertyData(params, 1, static_cast<uint32_t>(data.size()), data.data());
        shownText = "\"" + valueText + "\"";
        shownJson = Json(valueText);
    } else {
        int64_t v = 0;
        if (const tsprop::Choice* c = tsprop::findChoice(*p, std::string_view(lower(valueText)))) {
            v = c->value;
        } else {
            const uint32_t bits = 8 * tsprop::valueSize(p->type);
            const int64_t min = tsprop::isSigned(p->type) ? -(int64_t{1} << (bits - 1)) : 0;
            const int64_t max = bits >= 64                  ? INT64_MAX
                                : tsprop::isSigned(p->type) ? (int64_t{1} << (bits - 1)) - 1
                                                            : (int64_t{1} << bits) - 1;
            auto n = parseSigned(valueText, min, max);
            if (!n || !tsprop::acceptsValue(*p, *n))
                return report({kExitUsage, "'" + valueText + "' is not a value of " + p->name +
                                               "; it takes " + choicesText(*p)});
            v = *n;
        }
        const uint32_t type = dataTypeForBytes(tsprop::valueSize(p->type));
        const uint64_t bits = static_cast<uint64_t>(v);
        rc = control ? dev->SendControlCommand(params, 1, type, bits)
                     : dev->SetProperty(params, 1, type, bits);
        const tsprop::Choice* c = tsprop::findChoice(*p, v);
        shownText = c ? std::string(c->label) + " (" + numberText(*p, v) + ")" : numberText(*p, v);
        shownJson = tsprop::isSigned(p->type) ? Json(v) : Json(bits);
    }
    if (rc != ErrNone)
        return report({exitForResult(rc), std::string(control ? "sending " : "setting ") + p->name +
                                              " failed: " + describeResult(rc)});
    printResult(Json::object().set("name", p->name).set("code", hex(p->code)).set("value", shownJson),
                std::string(p->name) + (control ? " sent: " : " set to ") + shownText + "\n");
    return kExitOk;
}

}  // namespace

// For callers that already hold an open connection; runConfig instead gets one for a single
// command.
int configGetByName(App& app, Connection& connection, const std::string& name) {
    return configGet(app, connection.device(), name);
}

int configSetByName(App& app, Connection& connection, const std::string& name, const std::string& value) {
    return configSet(app, connection.device(), name, value);
}

// The positional arguments must have been checked before this runs: they are indexed without a
// size test, one for list, two for get and three for set.
int runConfig(App& app) {
    const Options& o = app.options;
    return withConnection(app, [&](Connection& connection) {
        IDeviceConnection* dev = connection.device();
        const std::string& action = o.positional[0];
        if (action == "list") return configList(app, dev);
        if (action == "get") return configGet(app, dev, o.positional[1]);
        // Anything other than "list" or "get" is treated as a set.
        return configSet(app, dev, o.positional[1], o.positional[2]);
    });
}

// The presence of a value decides between writing and reading. code must be set, as it is
// dereferenced unchecked.
int runProperty(App& app) {
    const Options& o = app.options;
    return withConnection(app, [&](Connection& connection) {
        return o.value ? rawSet(o, connection.device(), *o.code, *o.value, false)
                       : rawGet(o, connection.device(), *o.code);
    });
}

// Needs both code and value, since a control can only be sent.
int runControl(App& app) {
    const Options& o = app.options;
    return withConnection(
        app, [&](Connection& connection) { return rawSet(o, connection.device(), *o.code, *o.value, true); });
}

}  // namespace tsptp
