#include "support/ref_string.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace ts {
namespace {

// AppendFormatV sets this to zero on entry, so it describes the thread's latest call; a null
// format leaves it at 0.
thread_local int gAppendFormatAttempts = 0;

// Scratch sizes of AppendFormat: 256, then 512, 1024, 1536 ... in steps of 512.
constexpr int kFirstScratch = 256;
constexpr int kScratchStep = 512;
// Lengths stay well inside i32 with room for the rounded capacity.
constexpr int64_t kMaxLength = INT32_MAX - 128;

template <class C>
size_t textLength(const C* text) {
    size_t n = 0;
    while (text[n] != C(0)) ++n;
    return n;
}

template <class C>
std::shared_ptr<StringRep<C>> newRep(const C* text, int32_t len, int32_t needed) {
    auto rep = std::make_shared<StringRep<C>>();
    rep->capacity = RefStringTargetCapacity(needed);
    rep->buffer.reset(new C[static_cast<size_t>(rep->capacity)]);
    if (len > 0) std::memcpy(rep->buffer.get(), text, sizeof(C) * static_cast<size_t>(len));
    rep->buffer[static_cast<size_t>(len)] = C(0);
    rep->length = len;
    return rep;
}

}  // namespace

int AppendFormatAttemptsForTest() {
    return gAppendFormatAttempts;
}

template <class C>
BasicRefString<C>::BasicRefString(const C* text) {
    size_t len = text ? textLength(text) : 0;
    if (static_cast<int64_t>(len) > kMaxLength) len = 0;
    rep_ = newRep<C>(text, static_cast<int32_t>(len), static_cast<int32_t>(len));
}

template <class C>
BasicRefString<C>::BasicRefString(const C* text, int32_t len) {
    if (!text || len < 0 || len > kMaxLength) len = 0;
    rep_ = newRep<C>(text, len, len);
}

template <class C>
const C* BasicRefString<C>::data() const {
    static const C kEmpty[1] = {C(0)};
    return rep_ ? rep_->buffer.get() : kEmpty;
}

// Makes the representation this handle's own, with the capacity the rule gives for `needed`.
template <class C>
void BasicRefString<C>::MakeUniqueFor(int32_t needed) {
    if (!rep_) {
        rep_ = newRep<C>(nullptr, 0, needed);
    } else if (rep_.use_count() != 1) {
        rep_ = newRep<C>(rep_->buffer.get(), rep_->length, needed);
    } else {
        const int32_t target = RefStringTargetCapacity(needed);
        const bool grow = target > rep_->capacity;
        const bool shrink = target < rep_->capacity / 2 && rep_->capacity >= 129;
        if (grow || shrink) {
            std::unique_ptr<C[]> buffer(new C[static_cast<size_t>(target)]);
            std::memcpy(buffer.get(), rep_->buffer.get(),
                        sizeof(C) * (static_cast<size_t>(rep_->length) + 1));
            rep_->buffer = std::move(buffer);
            rep_->capacity = target;
        }
    }
}

template <class C>
void BasicRefString<C>::Append(const C* text) {
    if (!text) return;
    size_t len = textLength(text);
    if (static_cast<int64_t>(len) > kMaxLength) return;
    Append(text, static_cast<int32_t>(len));
}

template <class C>
void BasicRefString<C>::Append(const C* text, int32_t len) {
    if (!text || len < 0) return;
    const int64_t needed = static_cast<int64_t>(length()) + len;
    if (needed > kMaxLength) return;
    // The text may live in our own buffer, which MakeUniqueFor can move: keep the old one until copied.
    std::shared_ptr<StringRep<C>> keep;
    if (rep_ && text >= rep_->buffer.get() && text <= rep_->buffer.get() + rep_->length) keep = rep_;
    MakeUniqueFor(static_cast<int32_t>(needed));
    C* buffer = rep_->buffer.get();
    if (len > 0) std::memmove(buffer + rep_->length, text, sizeof(C) * static_cast<size_t>(len));
    rep_->length = static_cast<int32_t>(needed);
    buffer[rep_->length] = C(0);
}

template <class C>
int BasicRefString<C>::AppendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = AppendFormatV(fmt, args);
    va_end(args);
    return n;
}

// Formatting ends before the string changes, so an argument may point into this string's own text.
template <class C>
int BasicRefString<C>::AppendFormatV(const char* fmt, va_list args) {
    gAppendFormatAttempts = 0;
    if (!fmt) return -1;
    char first[kFirstScratch];
    std::unique_ptr<char[]> big;
    char* scratch = first;
    int size = kFirstScratch;
    int n;
    for (;;) {
        ++gAppendFormatAttempts;
        va_list copy;
        // vsnprintf uses up its va_list, so each attempt needs a fresh copy.
        va_copy(copy, args);
        n = std::vsnprintf(scratch, static_cast<size_t>(size), fmt, copy);
        va_end(copy);
        if (n < 0) return -1;
        if (n < size) break;  // fits with its terminator
        if (size > INT_MAX - kScratchStep) return -1;
        // Growth goes by fixed steps and ignores the length vsnprintf reported: 1100 characters
        // try 256, 512, 1024 and 1536, four attempts.
        size = size == kFirstScratch ? kScratchStep : size + kScratchStep;
        big.reset(new char[static_cast<size_t>(size)]);
        scratch = big.get();
    }
    if constexpr (sizeof(C) == 1) {
        Append(reinterpret_cast<const C*>(scratch), n);
        return n;
    } else {
        std::u16string wide = plat::narrowToWide(scratch, static_cast<size_t>(n));
        if (static_cast<int64_t>(wide.size()) > kMaxLength) return -1;
        Append(reinterpret_cast<const C*>(wide.data()), static_cast<int32_t>(wide.size()));
        // The result counts char16_t units, which can differ from the narrow length n.
        return static_cast<int>(wide.size());
    }
}

template <class C>
int32_t BasicRefString<C>::FindLast(C c) const {
    const C* chars = data();
    for (int32_t i = length() - 1; i >= 0; --i)
        if (chars[i] == c) return i;
    return -1;
}

template <class C>
BasicRefString<C> BasicRefString<C>::Right(int32_t n) const {
    if (n >= length()) return *this;
    if (n <= 0) return BasicRefString(static_cast<const C*>(nullptr));
    return BasicRefString(data() + (length() - n), n);
}

template <class C>
bool operator==(const BasicRefString<C>& a, const C* b) {
    if (!b) return a.empty();
    size_t len = textLength(b);
    // Lengths are compared first, so memcmp stays within both texts.
    return len == static_cast<size_t>(a.length()) && std::memcmp(a.data(), b, sizeof(C) * len) == 0;
}

template class BasicRefString<char>;
template class BasicRefString<char16_t>;
template bool operator==(const BasicRefString<char>&, const char*);
template bool operator==(const BasicRefString<char16_t>&, const char16_t*);

RefWString ToWide(const char* text) {
    if (!text) return RefWString(static_cast<const char16_t*>(nullptr));
    size_t len = std::strlen(text);
    if (static_cast<int64_t>(len) > kMaxLength / 2) return RefWString(static_cast<const char16_t*>(nullptr));
    return ToWide(text, static_cast<int32_t>(len));
}

RefWString ToWide(const char* text, int32_t len) {
    if (!text || len < 0 || len > kMaxLength / 2) return RefWString(static_cast<const char16_t*>(nullptr));
    // The text and its terminator: first into twice the length plus one; when that is not enough, ask
    // the converter for the size it needs and convert again.
    std::vector<char16_t> buf(static_cast<size_t>(len) * 2 + 1);
    std::vector<char> src(text, text + len);
    // The terminator is converted with the text, so n includes it and the result below takes n -
    // 1.
    src.push_back('\0');
    size_t needed = 0;
    size_t n = plat::narrowToWide(src.data(), src.size(), buf.data(), buf.size(), &needed);
    if (n == 0) {
        buf.resize(needed);
        n = plat::narrowToWide(src.data(), src.size(), buf.data(), buf.size());
    }
    if (n == 0) return RefWString(static_cast<const char16_t*>(nullptr));
    return RefWString(buf.data(), static_cast<int32_t>(n - 1));
}

// "A" and "B", or "A\" and "\B", both give "A\B". One leading backslash of name is skipped, and
// folder itself stays unchanged because Append separates the shared copy.
template <class C>
static BasicRefString<C> joinPath(const BasicRefString<C>& folder, const BasicRefString<C>& name) {
    static const C kBackslash[2] = {C('\\'), C(0)};
    BasicRefString<C> out = folder;
    if (!folder.empty() && folder.data()[folder.length() - 1] != C('\\')) out.Append(kBackslash, 1);
    const C* rest = name.data();
    int32_t restLen = name.length();
    if (restLen > 0 && rest[0] == C('\\')) {
        ++rest;
        --restLen;
    }
    out.Append(rest, restLen);
    return out;
}

RefWString JoinPath(const RefWString& folder, const RefWString& name) {
    return joinPath(folder, name);
}
RefString JoinPath(const RefString& folder, const RefString& name) {
    return joinPath(folder, name);
}

int FormatTextV(char* buf, size_t size, const char* fmt, va_list args) {
    if (!buf || size == 0) return -1;
    if (!fmt) {
        buf[0] = '\0';
        return -1;
    }
    int n = std::vsnprintf(buf, size, fmt, args);
    // A result equal to size is refused as well, since the terminator needs one place: size 8
    // holds at most 7 characters.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

int FormatText(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = FormatTextV(buf, size, fmt, args);
    va_end(args);
    return n;
}

}  // namespace ts
