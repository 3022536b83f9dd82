// The record that describes one camera to the host. The host is a closed library, so the layout is
// binding: every offset below is checked at compile time. Texts are UTF-16 with their terminator
// inside the field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor_kestrel {

// Texts and numbers this adaptor stores in every record and reports through its name exports.
inline constexpr char16_t kAdaptorName[] = u"Ts_PTP_IP";
inline constexpr char16_t kConnectionTypeName[] = u"IP";
constexpr uint32_t kConnectionTypeIp = 6;

// Value of blobKind when a description blob is attached.
constexpr uint32_t kBlobKindDescription = 2;

struct alignas(8) CameraObjectInfo {
    char16_t connectionTypeName[32];  // "IP"
    char16_t friendlyName[256];
    char16_t modelName[256];
    char16_t udn[37];
    char16_t pairingNecessity[30];
    uint8_t mediaServerSupport;  // 1 when media-server support applies
    uint8_t pad1223;
    uint16_t reserved1224;
    uint16_t pad1226;
    uint32_t blobKind;  // kBlobKindDescription when blob is set, else 0
    uint32_t blobSize;  // bytes of the description blob
    uint32_t pad1236;
    uint8_t* blob;  // description blob, a heap block owned by the record
    uint8_t reserved1248;
    uint8_t pad1249;
    char16_t adaptorName[128];  // "Ts_PTP_IP"
    uint16_t pad1506;
    uint32_t sshSupport;  // 1 when the camera offers SSH
    // Port fields: 0 selects the default; only the low 16 bits are used. The adaptor never writes them.
    uint32_t sshPort;          // default 22
    uint32_t descriptionPort;  // default 64321
    uint32_t ptpipPort;        // default 15740
    uint32_t liveViewPort;     // default 8080
    uint32_t wakeOnLan;
    uint32_t pad1532;
};

static_assert(sizeof(CameraObjectInfo) == 1536);
static_assert(alignof(CameraObjectInfo) == 8);
static_assert(offsetof(CameraObjectInfo, connectionTypeName) == 0);
static_assert(offsetof(CameraObjectInfo, friendlyName) == 64);
static_assert(offsetof(CameraObjectInfo, modelName) == 576);
static_assert(offsetof(CameraObjectInfo, udn) == 1088);
static_assert(offsetof(CameraObjectInfo, pairingNecessity) == 1162);
static_assert(offsetof(CameraObjectInfo, mediaServerSupport) == 1222);
static_assert(offsetof(CameraObjectInfo, pad1223) == 1223);
static_assert(offsetof(CameraObjectInfo, reserved1224) == 1224);
static_assert(offsetof(CameraObjectInfo, pad1226) == 1226);
static_assert(offsetof(CameraObjectInfo, blobKind) == 1228);
static_assert(offsetof(CameraObjectInfo, blobSize) == 1232);
static_assert(offsetof(CameraObjectInfo, pad1236) == 1236);
static_assert(offsetof(CameraObjectInfo, blob) == 1240);
static_assert(offsetof(CameraObjectInfo, reserved1248) == 1248);
static_assert(offsetof(CameraObjectInfo, pad1249) == 1249);
static_assert(offsetof(CameraObjectInfo, adaptorName) == 1250);
static_assert(offsetof(CameraObjectInfo, pad1506) == 1506);
static_assert(offsetof(CameraObjectInfo, sshSupport) == 1508);
static_assert(offsetof(CameraObjectInfo, sshPort) == 1512);
static_assert(offsetof(CameraObjectInfo, descriptionPort) == 1516);
static_assert(offsetof(CameraObjectInfo, ptpipPort) == 1520);
static_assert(offsetof(CameraObjectInfo, liveViewPort) == 1524);
static_assert(offsetof(CameraObjectInfo, wakeOnLan) == 1528);
static_assert(offsetof(CameraObjectInfo, pad1532) == 1532);

}  // namespace vantor_kestrel
