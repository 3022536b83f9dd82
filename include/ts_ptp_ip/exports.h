// The adaptor's exported entry points, plain C functions bound by name, and the pointer types a host
// uses to bind them with dlsym / GetProcAddress.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ts_ptp_ip/camera_object_info.h"
#include "ts_ptp_ip/connect.h"
#include "ts_ptp_ip/device_connection.h"
#include "ts_ptp_ip/export.h"

extern "C" {

// The result is true even when the socket library did not start, so a host cannot use it as a
// check.
TS_EXPORT bool Init();
// Only the socket library is stopped here. Connections and records have their own release
// functions and are not touched.
TS_EXPORT bool Release();
// Returns a connection for the host to end with ReleaseConnection, or null when a required pointer
// is missing, the sequence or the identity check reports an error, or memory runs out. While it
// runs, the connection is published in context, so CancelConnection must be given that same
// context to reach it. On success the host device in context, if set, gets the pointer before the
// call returns.
TS_EXPORT vantor_kestrel::IDeviceConnection* Connect(vantor_kestrel::CameraObjectInfo* record,
                                                     vantor_kestrel::ConnectContext* context,
                                                     vantor_kestrel::ConnectionSettings** settings,
                                                     uint32_t mode, const char* user, const char* password,
                                                     const char* fingerprint, uint32_t fingerprintLength,
                                                     uint16_t portBase);
// With cancel false this does nothing and returns true. Otherwise a connection still being built
// in context is tried first, then the host device's current one. False means that context was null
// or that neither was found.
TS_EXPORT bool CancelConnection(bool cancel, vantor_kestrel::ConnectContext* context);
// Takes the address of the host's pointer so that it can be set to null afterwards; a second call
// on the same variable then returns false. A failed disconnect does not stop the object from being
// destroyed.
TS_EXPORT bool ReleaseConnection(vantor_kestrel::IDeviceConnection** connection);
// size is in bytes; the buffer holds size / 2 characters.
TS_EXPORT bool GetAdaptorName(char16_t* buffer, uint64_t size);
// The terminator must fit too: a name of 5 characters needs a size of 12, and a smaller buffer is
// left unwritten.
TS_EXPORT bool GetConnectionTypeName(char16_t* buffer, uint64_t size);
// Returns the number of records (0 when none), -1 when the network adapters cannot be listed.
TS_EXPORT int32_t EnumCameraObjects(vantor_kestrel::CameraObjectInfo** records, uint8_t waitSeconds,
                                    uint8_t allAdapters, uint32_t logMask);
// count must be the number EnumCameraObjects returned, because each record's blob is freed
// separately. Pass 1 for a record from GetCameraObjectInfofromDetector.
TS_EXPORT bool ReleaseEnum(vantor_kestrel::CameraObjectInfo* records, uint32_t count);
// address: 6 bytes, u32 IPv4 (first octet lowest) at byte 0, u16 port at byte 4.
TS_EXPORT vantor_kestrel::CameraObjectInfo* GetCameraObjectInfofromDetector(const uint8_t* address,
                                                                            uint32_t connectionType);
TS_EXPORT uint32_t GetFingerprint(uint32_t address, uint16_t sshPort, uint8_t* buffer, uint64_t size,
                                  uint32_t* lengthOut);

}  // extern "C"

namespace vantor_kestrel {

using InitFn = bool (*)();
using ReleaseFn = bool (*)();
using ConnectFn = IDeviceConnection* (*)(CameraObjectInfo* record, ConnectContext* context,
                                         ConnectionSettings** settings, uint32_t mode, const char* user,
                                         const char* password, const char* fingerprint,
                                         uint32_t fingerprintLength, uint16_t portBase);
using CancelConnectionFn = bool (*)(bool cancel, ConnectContext* context);
using ReleaseConnectionFn = bool (*)(IDeviceConnection** connection);
using GetAdaptorNameFn = bool (*)(char16_t* buffer, uint64_t size);
using GetConnectionTypeNameFn = bool (*)(char16_t* buffer, uint64_t size);
using EnumCameraObjectsFn = int32_t (*)(CameraObjectInfo** records, uint8_t waitSeconds, uint8_t allAdapters,
                                        uint32_t logMask);
using ReleaseEnumFn = bool (*)(CameraObjectInfo* records, uint32_t count);
using GetCameraObjectInfofromDetectorFn = CameraObjectInfo* (*)(const uint8_t* address,
                                                                uint32_t connectionType);
using GetFingerprintFn = uint32_t (*)(uint32_t address, uint16_t sshPort, uint8_t* buffer, uint64_t size,
                                      uint32_t* lengthOut);

// Keeps the pointer types in step with the declarations above.
static_assert(std::is_same_v<decltype(&::Init), InitFn>);
static_assert(std::is_same_v<decltype(&::Release), ReleaseFn>);
// C linkage leaves the parameter types out of the exported name, so a lookup by name would succeed
// even with the wrong signature. Changing a parameter on one side alone stops the build here
// instead.
static_assert(std::is_same_v<decltype(&::Connect), ConnectFn>);
static_assert(std::is_same_v<decltype(&::CancelConnection), CancelConnectionFn>);
static_assert(std::is_same_v<decltype(&::ReleaseConnection), ReleaseConnectionFn>);
static_assert(std::is_same_v<decltype(&::GetAdaptorName), GetAdaptorNameFn>);
static_assert(std::is_same_v<decltype(&::GetConnectionTypeName), GetConnectionTypeNameFn>);
static_assert(std::is_same_v<decltype(&::EnumCameraObjects), EnumCameraObjectsFn>);
static_assert(std::is_same_v<decltype(&::ReleaseEnum), ReleaseEnumFn>);
static_assert(
    std::is_same_v<decltype(&::GetCameraObjectInfofromDetector), GetCameraObjectInfofromDetectorFn>);
static_assert(std::is_same_v<decltype(&::GetFingerprint), GetFingerprintFn>);

}  // namespace vantor_kestrel
