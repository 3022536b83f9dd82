// What both examples need of a host: the adaptor's exports bound by name (hosts never link the
// library), the host's device object, and a camera's record from its address.
#pragma once

#include <dlfcn.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <ts_ptp_ip/exports.h>
#include <ts_ptp_ip/result_codes.h>

namespace example {

using namespace vantor_kestrel;

struct Adaptor {
    void* lib = nullptr;
    InitFn Init = nullptr;
    ReleaseFn Release = nullptr;
    ConnectFn Connect = nullptr;
    ReleaseConnectionFn ReleaseConnection = nullptr;
    EnumCameraObjectsFn EnumCameraObjects = nullptr;
    ReleaseEnumFn ReleaseEnum = nullptr;
    GetCameraObjectInfofromDetectorFn GetCameraObjectInfofromDetector = nullptr;

    template <typename Fn>
    bool bind(Fn* fn, const char* name) {
        *fn = reinterpret_cast<Fn>(dlsym(lib, name));
        return *fn != nullptr;
    }
    // Opens the adaptor file and binds every export used here; then starts it.
    bool load(const char* path) {
        lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        return lib && bind(&Init, "Init") && bind(&Release, "Release") && bind(&Connect, "Connect") &&
               bind(&ReleaseConnection, "ReleaseConnection") &&
               bind(&EnumCameraObjects, "EnumCameraObjects") && bind(&ReleaseEnum, "ReleaseEnum") &&
               bind(&GetCameraObjectInfofromDetector, "GetCameraObjectInfofromDetector") && Init();
    }
};

// The host's device object: the adaptor hands it the connection it made.
class Device : public HostDevice {
  public:
    IDeviceConnection* GetDeviceConnection() override { return connection_; }
    void SetDeviceConnection(IDeviceConnection* c) override { connection_ = c; }

  private:
    IDeviceConnection* connection_ = nullptr;
};

// "ADDRESS[:DESCRIPTION_PORT][/PTP_PORT]" to the camera's record, read from its description server.
// The record is the adaptor's: give it back with ReleaseEnum(record, 1).
inline CameraObjectInfo* describe(Adaptor& a, std::string text) {
    uint16_t ptpPort = 0, port = 64321;  // the description server's default port
    if (size_t slash = text.find('/'); slash != std::string::npos) {
        ptpPort = static_cast<uint16_t>(std::atoi(text.c_str() + slash + 1));
        text.resize(slash);
    }
    if (size_t colon = text.find(':'); colon != std::string::npos) {
        port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
        text.resize(colon);
    }
    in_addr ip{};
    if (inet_pton(AF_INET, text.c_str(), &ip) != 1) return nullptr;
    uint8_t address[6];
    std::memcpy(address, &ip.s_addr, 4);  // network order: the first octet in the lowest byte
    address[4] = static_cast<uint8_t>(port & 0xFF);
    address[5] = static_cast<uint8_t>(port >> 8);
    CameraObjectInfo* record = a.GetCameraObjectInfofromDetector(address, kConnectionTypeIp);
    if (record && ptpPort) record->ptpipPort = ptpPort;
    return record;
}

// Connects with the defaults a simple host uses: remote mode, no SSH. Null on failure, with the host
// result code in *error.
inline IDeviceConnection* connect(Adaptor& a, CameraObjectInfo* record, Device* device, uint32_t* error) {
    ConnectContext context{};
    context.hostDevice = device;
    ConnectionSettings settings{};
    ConnectionSettings* s = &settings;
    IDeviceConnection* c =
        a.Connect(record, &context, &s, ConnectModeRemote, nullptr, nullptr, nullptr, 0, 0);
    *error = c ? 0 : settings.errorCode;
    return c;
}

// Releases the shutter: the release control 0xD2C1 with the u16 value 1 (data type 2).
inline uint32_t release(IDeviceConnection* c) {
    uint32_t control[1] = {0xD2C1};
    return c->SendControlCommand(control, 1, 2, static_cast<uint64_t>(1));
}

// The captured image, its size from GetImageInfo and its bytes in parts of 1 MiB.
inline bool downloadCaptured(IDeviceConnection* c, const std::string& path, uint32_t* size) {
    ImageInfoRecord image{};
    ImageInfoRecord* imagePtr = &image;
    if (c->GetImageInfo(&imagePtr) != ErrNone || image.objectSize == 0) return false;
    std::string bytes(image.objectSize, '\0');
    for (uint32_t at = 0; at < image.objectSize;) {
        const uint32_t want = std::min<uint32_t>(1u << 20, image.objectSize - at);
        DataRecord part{at, want, reinterpret_cast<uint8_t*>(&bytes[at])};
        if (c->GetImagePart(&part) != ErrNone) return false;
        at += want;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    *size = image.objectSize;
    return std::fclose(f) == 0 && ok;
}

}  // namespace example
