// Compiler attributes that differ between targets. mingw's C++ runtime formats with its own C99
// printf, which the gnu_printf archetype checks; elsewhere the plain one does.
#pragma once

#if defined(__MINGW32__)
#define TS_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define TS_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
