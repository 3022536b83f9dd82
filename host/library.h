// Opening a library file at run time, one file per system (library_posix.cpp, library_win32.cpp).
#pragma once

#include <string>

namespace host {

// Null with *error set when the file cannot be loaded. On Windows only a full path is taken, so
// neither the current folder nor PATH can supply the file.
void* openLibrary(const std::string& path, std::string* error);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);

// The linker names of KsCommandData's default and copy constructors, destructor and assignment, as
// the system's C++ ABI spells them.
struct KsMemberNames {
    const char* construct;
    const char* copyConstruct;
    const char* destroy;
    const char* assign;
};
extern const KsMemberNames kKsMemberNames;

}  // namespace host
