// Reference-counted narrow and wide strings (one design, two character types) and small formatting
// helpers, as a thin layer over std::shared_ptr: copies share the representation (the shared count is
// the reference count); a change makes it unique first. Only the count is atomic: a string being
// changed must not be shared across threads at the same time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/attributes.h"

namespace ts {

template <class C>
struct StringRep {
    std::unique_ptr<C[]> buffer;  // always terminated after the last character
    int32_t length = 0;           // characters without terminator
    int32_t capacity = 0;         // characters, terminator included
};

// Capacity for a needed length n: the next multiple of 64 above n (room for the terminator).
constexpr int32_t RefStringTargetCapacity(int32_t n) {
    return (n / 64 + 1) * 64;
}

template <class C>
class BasicRefString {
  public:
    BasicRefString() = default;     // empty handle: no representation, length 0
    BasicRefString(const C* text);  // null counts as the empty text
    BasicRefString(const C* text, int32_t len);
    // Copies share the representation, moves hand it over: the shared pointer's own.

    // Drops this handle's share; the last one frees the representation. The handle becomes empty.
    void Release() { rep_.reset(); }

    int32_t length() const { return rep_ ? rep_->length : 0; }
    bool empty() const { return length() == 0; }
    const C* data() const;  // never null; terminated
    int32_t capacity() const { return rep_ ? rep_->capacity : 0; }
    uint32_t refCount() const { return static_cast<uint32_t>(rep_.use_count()); }
    bool sharesWith(const BasicRefString& other) const { return rep_ && rep_ == other.rep_; }

    void Append(const C* text);  // null appends nothing
    void Append(const C* text, int32_t len);
    void Append(const BasicRefString& other) { Append(other.data(), other.length()); }

    // printf-style narrow format; on the wide string the formatted UTF-8 text is converted first.
    // Returns the number of characters appended, or -1 when formatting failed.
    int AppendFormat(const char* fmt, ...) TS_PRINTF_FORMAT(2, 3);
    int AppendFormatV(const char* fmt, va_list args);

    int32_t FindLast(C c) const;            // index of the last c, or -1
    BasicRefString Right(int32_t n) const;  // last n characters; n >= length shares the whole

  private:
    void MakeUniqueFor(int32_t needed);

    std::shared_ptr<StringRep<C>> rep_;
};

extern template class BasicRefString<char>;
extern template class BasicRefString<char16_t>;

using RefString = BasicRefString<char>;
using RefWString = BasicRefString<char16_t>;

template <class C>
bool operator==(const BasicRefString<C>& a, const C* b);

// Test seam: how many scratch buffers the calling thread's last AppendFormat tried (256, 512, 1024 ...).
int AppendFormatAttemptsForTest();

// Narrow (system code page: UTF-8 here) to wide, the whole text with its terminator.
RefWString ToWide(const char* text);
RefWString ToWide(const char* text, int32_t len);

// Folder + "\" + name, with exactly one backslash between them; an empty folder gives the name alone
// (its leading backslash dropped). The backslash is the record and path format the host expects.
RefWString JoinPath(const RefWString& folder, const RefWString& name);
RefString JoinPath(const RefString& folder, const RefString& name);

// Bounded narrow formatter: the length without terminator, or -1 (and an empty string in buf when
// size > 0) when formatting fails or the text does not fit.
int FormatText(char* buf, size_t size, const char* fmt, ...) TS_PRINTF_FORMAT(3, 4);
int FormatTextV(char* buf, size_t size, const char* fmt, va_list args);

}  // namespace ts
