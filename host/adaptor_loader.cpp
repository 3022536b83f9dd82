/*
 * Opens an adaptor library and resolves its exports by name into function pointers. load() is all
 * or nothing: if one name is missing, the library is closed again, the pointers are cleared and
 * error_ holds the reason. The pointers may be called only until the next load(), unload() or
 * destruction, since dlclose can unmap the code behind them.
 */
#include "host/adaptor_loader.h"

#include <dlfcn.h>

namespace host {

AdaptorLoader::~AdaptorLoader() {
    unload();
}

template <typename Fn>
bool AdaptorLoader::bind(Fn& slot, const char* name) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) {
        // Keeps the first missing name; later failures do not overwrite it.
        if (error_.empty()) error_ = std::string("missing export: ") + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

bool AdaptorLoader::load(const std::string& path) {
    unload();
    error_.clear();
    // RTLD_LOCAL: the adaptor's internals must not satisfy or clash with anything of ours.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its message when read, so the result is kept instead of calling it twice.
        const char* why = dlerror();
        error_ = why != nullptr ? why : "dlopen failed";
        return false;
    }
    bool ok = true;
    // &= does not short-circuit, so every bind runs even after a failure.
    ok &= bind(Init, "Init");
    ok &= bind(Release, "Release");
    ok &= bind(Connect, "Connect");
    ok &= bind(CancelConnection, "CancelConnection");
    ok &= bind(ReleaseConnection, "ReleaseConnection");
    ok &= bind(GetAdaptorName, "GetAdaptorName");
    ok &= bind(GetConnectionTypeName, "GetConnectionTypeName");
    ok &= bind(EnumCameraObjects, "EnumCameraObjects");
    ok &= bind(ReleaseEnum, "ReleaseEnum");
    ok &= bind(GetCameraObjectInfofromDetector, "GetCameraObjectInfofromDetector");
    ok &= bind(GetFingerprint, "GetFingerprint");
    ok &= bind(ksConstruct, kKsConstructName);
    ok &= bind(ksCopyConstruct, kKsCopyConstructName);
    ok &= bind(ksDestroy, kKsDestroyName);
    ok &= bind(ksAssign, kKsAssignName);
    if (!ok) {
        std::string why = error_;
        unload();
        error_ = why;
        return false;
    }
    return true;
}

// Can be called repeatedly, or with nothing loaded.
void AdaptorLoader::unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    Init = nullptr;
    Release = nullptr;
    Connect = nullptr;
    CancelConnection = nullptr;
    ReleaseConnection = nullptr;
    GetAdaptorName = nullptr;
    GetConnectionTypeName = nullptr;
    EnumCameraObjects = nullptr;
    ReleaseEnum = nullptr;
    GetCameraObjectInfofromDetector = nullptr;
    GetFingerprint = nullptr;
    ksConstruct = nullptr;
    ksCopyConstruct = nullptr;
    ksDestroy = nullptr;
    ksAssign = nullptr;
}

}  // namespace host
