// Text into a fixed wide-character field of a host record, the way every record field is stored: the
// whole field is cleared, then as many units as fit before its terminator are copied.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace ts {

template <std::size_t N>
void storeWide(char16_t (&field)[N], const char16_t* text) {
    std::memset(field, 0, sizeof field);
    for (std::size_t i = 0; i + 1 < N && text[i] != 0; ++i) field[i] = text[i];
}

// Narrow text is converted from the system's code page first.
template <std::size_t N>
void storeWide(char16_t (&field)[N], const char* narrow) {
    const std::u16string wide = plat::narrowToWide(narrow, narrow ? std::strlen(narrow) : 0);
    storeWide(field, wide.c_str());
}

}  // namespace ts
