/*
 * Builds JSON values in memory and serialises them to one compact line. set and push fill a value
 * and also switch its type, so a default, null value becomes an object or an array on first use.
 * dump starts with an empty string and hands it to write, which calls itself for nested values and
 * appends everything to that one string.
 */
#include "tools/json.h"

#include <cmath>
#include <cstdio>

namespace tsptp {

Json& Json::set(const std::string& key, Json value) {
    type_ = Type::Object;
    // A key that is already there keeps its place and gets the new value, so keys stay unique. The
    // search is linear in the number of members.
    for (auto& m : members_) {
        if (m.first == key) {
            m.second = std::move(value);
            return *this;
        }
    }
    members_.emplace_back(key, std::move(value));
    return *this;
}

Json& Json::push(Json value) {
    type_ = Type::Array;
    items_.push_back(std::move(value));
    return *this;
}

const Json* Json::find(const std::string& key) const {
    for (const auto& m : members_)
        if (m.first == key) return &m.second;
    return nullptr;
}

std::string jsonQuote(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a UTF-8 byte from 0x80 up would be negative,
    // pass the c < 0x20 test and be escaped instead of copied.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void Json::write(std::string& out) const {
    switch (type_) {
        case Type::Null:
            out += "null";
            break;
        case Type::Bool:
            out += bool_ ? "true" : "false";
            break;
        case Type::Int:
            out += std::to_string(int_);
            break;
        case Type::UInt:
            out += std::to_string(uint_);
            break;
        case Type::Double: {
            // JSON has no notation for infinity or NaN.
            if (!std::isfinite(double_)) {
                out += "null";
                break;
            }
            char buf[32];
            // Keeps six significant digits, so 1234567.0 is written as 1.23457e+06.
            std::snprintf(buf, sizeof buf, "%.6g", double_);
            out += buf;
            break;
        }
        case Type::String:
            out += jsonQuote(string_);
            break;
        case Type::Array:
            out += '[';
            for (size_t i = 0; i < items_.size(); ++i) {
                if (i) out += ',';
                items_[i].write(out);
            }
            out += ']';
            break;
        case Type::Object:
            out += '{';
            for (size_t i = 0; i < members_.size(); ++i) {
                if (i) out += ',';
                out += jsonQuote(members_[i].first);
                out += ':';
                members_[i].second.write(out);
            }
            out += '}';
            break;
    }
}

std::string Json::dump() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace tsptp
