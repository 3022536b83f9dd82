// A small JSON value for `--json` output: objects keep their keys in the order they were set, so the
// output reads like the text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tsptp {

class Json {
  public:
    enum class Type { Null, Bool, Int, UInt, Double, String, Array, Object };

    Json() = default;
    Json(bool v) : type_(Type::Bool), bool_(v) {}
    Json(int v) : type_(Type::Int), int_(v) {}
    Json(int64_t v) : type_(Type::Int), int_(v) {}
    Json(uint32_t v) : type_(Type::UInt), uint_(v) {}
    Json(uint64_t v) : type_(Type::UInt), uint_(v) {}
    Json(double v) : type_(Type::Double), double_(v) {}
    Json(const char* v) : type_(Type::String), string_(v ? v : "") {}
    Json(std::string v) : type_(Type::String), string_(std::move(v)) {}

    static Json array() {
        Json j;
        j.type_ = Type::Array;
        return j;
    }
    static Json object() {
        Json j;
        j.type_ = Type::Object;
        return j;
    }

    // Object member (replaces a member of the same key); returns *this for chaining.
    Json& set(const std::string& key, Json value);
    // Array element.
    Json& push(Json value);

    Type type() const { return type_; }
    size_t size() const { return type_ == Type::Object ? members_.size() : items_.size(); }
    // Member or null when missing (objects only).
    const Json* find(const std::string& key) const;

    // Compact, one line, UTF-8 passed through, control characters escaped.
    std::string dump() const;

  private:
    void write(std::string& out) const;

    Type type_ = Type::Null;
    bool bool_ = false;
    int64_t int_ = 0;
    uint64_t uint_ = 0;
    double double_ = 0;
    std::string string_;
    std::vector<Json> items_;
    std::vector<std::pair<std::string, Json>> members_;
};

// The JSON text of a string, quotes included.
std::string jsonQuote(const std::string& s);

}  // namespace tsptp
