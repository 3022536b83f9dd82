// Marks what the adaptor library exports. Everything else is hidden; the version script pins the
// dynamic symbol table to exactly these names. The Windows DLL's table comes from its .def file alone
// (mingw would export a marked class under g++'s names), so the mark is empty there.
#pragma once

#if defined(_WIN32)
#define TS_EXPORT
#else
#define TS_EXPORT __attribute__((visibility("default")))
#endif
