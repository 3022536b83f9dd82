// Camera texts (names, model, UDN and pairing text from the description documents) on their way to the
// host as UTF-16: any bytes at all, including broken UTF-8, must convert within bounds.
#include <cstring>

#include "fuzz_util.h"
#include "platform/platform.h"
#include "support/ref_string.h"

namespace {

bool validUtf8(const std::u16string& wide) {
    for (char16_t u : wide)
        if (u == 0xFFFD) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto copy = fuzz::exactCopy(data, size);
    const char* src = reinterpret_cast<const char*>(copy.data());

    size_t needed = 0;
    fuzz::check(plat::narrowToWide(src, size, nullptr, 0, &needed) == 0, "no output without a buffer");
    fuzz::check(needed <= size, "at most one unit per byte");
    std::vector<char16_t> exact(needed + 1, 0);
    fuzz::check(plat::narrowToWide(src, size, exact.data(), needed, nullptr) == needed, "sized conversion");
    const std::u16string wide = plat::narrowToWide(src, size);
    fuzz::check(wide.size() == needed && std::memcmp(wide.data(), exact.data(), 2 * needed) == 0,
                "both conversions agree");

    // A field of the camera record: as much as fits, never half a surrogate pair.
    for (size_t cap : {size_t{0}, size_t{1}, size_t{7}, size_t{36}, size_t{255}}) {
        std::vector<char16_t> field(cap + 1, 0xAAAA);
        const size_t k = plat::narrowToWidePrefix(src, size, field.data(), cap);
        fuzz::check(k <= cap && field[cap] == 0xAAAA, "prefix inside its field");
        fuzz::check(std::memcmp(field.data(), wide.data(), 2 * k) == 0, "prefix of the whole");
        if (k) fuzz::check(field[k - 1] < 0xD800 || field[k - 1] > 0xDBFF, "no split surrogate pair");
    }

    // Valid UTF-8 comes back unchanged.
    const std::string back = plat::wideToNarrow(wide.data(), wide.size());
    if (validUtf8(wide))
        fuzz::check(back == (size ? std::string(src, size) : std::string()), "round trip of valid text");

    // The record builder's path: the text up to its first NUL, with the terminator.
    const std::string text = size ? std::string(src, strnlen(src, size)) : std::string();
    ts::RefWString w = ts::ToWide(text.c_str());
    fuzz::check(w.data() != nullptr, "converted text");
    return 0;
}
