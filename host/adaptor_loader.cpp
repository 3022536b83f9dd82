#include "host/adaptor_loader.h"

#include "host/library.h"

namespace host {

AdaptorLoader::~AdaptorLoader() {
    unload();
}

template <typename Fn>
bool AdaptorLoader::bind(Fn& slot, const char* name) {
    void* symbol = librarySymbol(handle_, name);
    if (symbol == nullptr) {
        if (error_.empty()) error_ = std::string("missing export: ") + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

bool AdaptorLoader::load(const std::string& path) {
    unload();
    error_.clear();
    handle_ = openLibrary(path, &error_);
    if (handle_ == nullptr) return false;
    bool ok = true;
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
    ok &= bind(ksConstruct, kKsMemberNames.construct);
    ok &= bind(ksCopyConstruct, kKsMemberNames.copyConstruct);
    ok &= bind(ksDestroy, kKsMemberNames.destroy);
    ok &= bind(ksAssign, kKsMemberNames.assign);
    if (!ok) {
        std::string why = error_;
        unload();
        error_ = why;
        return false;
    }
    return true;
}

void AdaptorLoader::unload() {
    if (handle_ != nullptr) closeLibrary(handle_);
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
