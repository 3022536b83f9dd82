#include <dlfcn.h>

#include "host/library.h"

namespace host {

// Itanium C++ ABI, complete-object variants.
const KsMemberNames kKsMemberNames = {
    "_ZN14vantor_kestrel13KsCommandDataC1Ev", "_ZN14vantor_kestrel13KsCommandDataC1ERKS0_",
    "_ZN14vantor_kestrel13KsCommandDataD1Ev", "_ZN14vantor_kestrel13KsCommandDataaSERKS0_"};

void* openLibrary(const std::string& path, std::string* error) {
    // RTLD_LOCAL: the adaptor's internals must not satisfy or clash with anything of ours.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = why != nullptr ? why : "dlopen failed";
    }
    return handle;
}

void* librarySymbol(void* library, const char* name) {
    return dlsym(library, name);
}

void closeLibrary(void* library) {
    dlclose(library);
}

}  // namespace host
