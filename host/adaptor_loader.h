// Loads the adaptor library by path and binds its exports by name, as the host core does. The
// exported KsCommandData members are bound by their linker names too, so host code can run the
// adaptor's own copies of them without linking to the library.
#pragma once

#include <string>

#include "ts_ptp_ip/exports.h"
#include "ts_ptp_ip/ks_command_data.h"

namespace host {

class AdaptorLoader {
  public:
    AdaptorLoader() = default;
    explicit AdaptorLoader(const std::string& path) { load(path); }
    ~AdaptorLoader();
    AdaptorLoader(const AdaptorLoader&) = delete;
    AdaptorLoader& operator=(const AdaptorLoader&) = delete;

    // Opens the library and binds every export. False (with error()) when the library or any export
    // is missing; nothing stays bound then.
    bool load(const std::string& path);
    void unload();
    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    void* handle() const { return handle_; }

    vantor_kestrel::InitFn Init = nullptr;
    vantor_kestrel::ReleaseFn Release = nullptr;
    vantor_kestrel::ConnectFn Connect = nullptr;
    vantor_kestrel::CancelConnectionFn CancelConnection = nullptr;
    vantor_kestrel::ReleaseConnectionFn ReleaseConnection = nullptr;
    vantor_kestrel::GetAdaptorNameFn GetAdaptorName = nullptr;
    vantor_kestrel::GetConnectionTypeNameFn GetConnectionTypeName = nullptr;
    vantor_kestrel::EnumCameraObjectsFn EnumCameraObjects = nullptr;
    vantor_kestrel::ReleaseEnumFn ReleaseEnum = nullptr;
    vantor_kestrel::GetCameraObjectInfofromDetectorFn GetCameraObjectInfofromDetector = nullptr;
    vantor_kestrel::GetFingerprintFn GetFingerprint = nullptr;

    // The KsCommandData members as the C++ ABI calls them: the object is the first argument.
    using KsConstructFn = void (*)(vantor_kestrel::KsCommandData* self);
    using KsCopyConstructFn = void (*)(vantor_kestrel::KsCommandData* self,
                                       const vantor_kestrel::KsCommandData* other);
    using KsDestroyFn = void (*)(vantor_kestrel::KsCommandData* self);
    using KsAssignFn = vantor_kestrel::KsCommandData* (*)(vantor_kestrel::KsCommandData* self,
                                                          const vantor_kestrel::KsCommandData* other);
    KsConstructFn ksConstruct = nullptr;
    KsCopyConstructFn ksCopyConstruct = nullptr;
    KsDestroyFn ksDestroy = nullptr;
    KsAssignFn ksAssign = nullptr;

    // (their linker names, which differ by system, are in library.h)

  private:
    template <typename Fn>
    bool bind(Fn& slot, const char* name);

    void* handle_ = nullptr;
    std::string error_;
};

// A KsCommandData that lives in host memory and is built, copied and destroyed by the adaptor's
// exported members.
class HostCommandData {
  public:
    explicit HostCommandData(const AdaptorLoader& adaptor) : adaptor_(&adaptor) {
        adaptor_->ksConstruct(get());
    }
    HostCommandData(const AdaptorLoader& adaptor, const HostCommandData& other) : adaptor_(&adaptor) {
        adaptor_->ksCopyConstruct(get(), other.get());
    }
    ~HostCommandData() { adaptor_->ksDestroy(get()); }
    HostCommandData(const HostCommandData&) = delete;
    HostCommandData& operator=(const HostCommandData&) = delete;

    // Runs the adaptor's copy assignment; returns what it returned.
    vantor_kestrel::KsCommandData* assign(const HostCommandData& other) {
        return adaptor_->ksAssign(get(), other.get());
    }
    vantor_kestrel::KsCommandData* get() {
        return reinterpret_cast<vantor_kestrel::KsCommandData*>(storage_);
    }
    const vantor_kestrel::KsCommandData* get() const {
        return reinterpret_cast<const vantor_kestrel::KsCommandData*>(storage_);
    }
    vantor_kestrel::KsCommandData* operator->() { return get(); }

  private:
    const AdaptorLoader* adaptor_;
    alignas(vantor_kestrel::KsCommandData) unsigned char storage_[sizeof(vantor_kestrel::KsCommandData)];
};

}  // namespace host
