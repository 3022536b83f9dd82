// Marks what the adaptor library exports. Everything else is hidden; the version script pins the
// dynamic symbol table to exactly these names.
#pragma once

#if defined(_WIN32)
#define TS_EXPORT __declspec(dllexport)
#else
#define TS_EXPORT __attribute__((visibility("default")))
#endif
