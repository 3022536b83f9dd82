// What the host hands to Connect besides the camera record, and what it reads back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor_kestrel {

class HostDevice;
class IDeviceConnection;

// Host-owned. Connect publishes the half-built connection in connectionInProgress so that
// CancelConnection on another host thread can reach it.
struct ConnectContext {
    HostDevice* hostDevice;  // also the log device id of the connection
    uint32_t logMask;
    uint32_t pad12;
    IDeviceConnection* connectionInProgress;
};

static_assert(sizeof(ConnectContext) == 24);
static_assert(offsetof(ConnectContext, hostDevice) == 0);
static_assert(offsetof(ConnectContext, logMask) == 8);
static_assert(offsetof(ConnectContext, connectionInProgress) == 16);

// Host-owned; Connect receives a pointer to the host's pointer.
struct ConnectionSettings {
    const uint8_t* initiatorGuid;  // in: 16 bytes for the Init Command Request; null sends zeros
    char16_t initiatorName[40];    // in: no terminator needed
    uint16_t initiatorNameLength;  // in: characters; 0 selects the default name
    char deviceUdn[37];            // out: 36 characters and NUL
    uint8_t pad127;
    uint32_t initFailReason;   // out: reason of the camera's Init Fail, 0 when none
    uint8_t initAcknowledged;  // out: 1 when the camera answered with Init Command Ack
    uint8_t pad133[3];
    uint64_t hostValue;   // in: kept by the transport, never interpreted
    uint8_t pairingWait;  // in: non-zero waits for the user to confirm pairing on the camera
    uint8_t pad145[3];
    uint32_t errorCode;  // out: host result code of a failed connect
};

static_assert(sizeof(ConnectionSettings) == 152);
static_assert(offsetof(ConnectionSettings, initiatorGuid) == 0);
static_assert(offsetof(ConnectionSettings, initiatorName) == 8);
static_assert(offsetof(ConnectionSettings, initiatorNameLength) == 88);
static_assert(offsetof(ConnectionSettings, deviceUdn) == 90);
static_assert(offsetof(ConnectionSettings, pad127) == 127);
static_assert(offsetof(ConnectionSettings, initFailReason) == 128);
static_assert(offsetof(ConnectionSettings, initAcknowledged) == 132);
static_assert(offsetof(ConnectionSettings, pad133) == 133);
static_assert(offsetof(ConnectionSettings, hostValue) == 136);
static_assert(offsetof(ConnectionSettings, pairingWait) == 144);
static_assert(offsetof(ConnectionSettings, pad145) == 145);
static_assert(offsetof(ConnectionSettings, errorCode) == 148);

// Connect's fourth argument (passed as u32).
enum ConnectMode : uint32_t {
    ConnectModeRemote = 0,            // standard OpenSession, no capability check
    ConnectModeMediaServer = 1,       // vendor open with mode 1; media-server support must not be off
    ConnectModeContentsTransfer = 2,  // vendor open with mode 2; contents transfer must be enabled
};

}  // namespace vantor_kestrel
