// How each transport result reaches the host: the code a slot returns when its descriptor lists the
// result, and what a failed open or session opening gives the connect sequence. One row per transport
// result; a value outside the list (the host code a session opening may pass up) takes the slot's
// default code and the generic connect failure.
#pragma once

#include <cstdint>

#include "ptpip/ptpip_result.h"
#include "ts_ptp_ip/result_codes.h"

namespace vantor_kestrel {

// What a failed open or session opening gives the host: the connect result, the code stored in the
// settings' error code (0: none) and whether the record and settings outputs are still filled.
struct ConnectFailure {
    uint32_t result;
    uint32_t stored;
    bool fillOutputs;
};

struct HostMapping {
    ts::PtpipResult result;
    uint32_t slotCode;  // 0: the slot's own default code, the result has no code of its own
    ConnectFailure connect;
};

inline constexpr ConnectFailure kGenericConnectFailure{ErrConnection, 0, true};

// The host learns a connect failure's detail only from the settings' error code: the generic failure
// stays out of it.
inline constexpr HostMapping kHostMappings[] = {
    {ts::PTPIP_OK, ErrNone, {ErrNone, 0, true}},
    {ts::PTPIP_ERR_SEND, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_DATA, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_RESPONSE, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_CONNECT, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_EVENT_CHANNEL, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_NO_IMAGE_DATA, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_CLOSE_SESSION, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_IMAGE_INFO, 0, kGenericConnectFailure},
    {ts::PTPIP_LIVEVIEW_LARGER_FRAME, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_CANCELLED, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_DISCONNECTED, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_INIT_TIMEOUT, 0, {ErrConnection, ErrPairingTimeout, true}},
    {ts::PTPIP_ERR_RESP_AFFF, 0, kGenericConnectFailure},
    {ts::PTPIP_ERR_SESSION_ALREADY_OPEN, 0, {ErrSessionAlreadyOpen, ErrSessionAlreadyOpen, true}},
    {ts::PTPIP_ERR_SSH_CREATE, 0, {ErrSshStart, ErrSshStart, false}},
    {ts::PTPIP_ERR_SSH_START, 0, {ErrSshStart, ErrSshStart, false}},
    {ts::PTPIP_ERR_SSH_SERVER_AUTH, 0, {ErrSshHostKey, ErrSshHostKey, false}},
    {ts::PTPIP_ERR_SSH_USER_AUTH, 0, {ErrSshAuth, ErrSshAuth, false}},
    {ts::PTPIP_ERR_SSH_FORWARD, 0, {ErrSshForward, ErrSshForward, false}},
    {ts::PTPIP_ERR_RESP_A102, ErrResponseA102, kGenericConnectFailure},
    {ts::PTPIP_ERR_RESP_A103, ErrResponseA103, kGenericConnectFailure},
    {ts::PTPIP_ERR_ACCESS_DENIED, ErrAccessDenied, kGenericConnectFailure},
    {ts::PTPIP_ERR_RESP_A105, ErrResponseA105, kGenericConnectFailure},
    {ts::PTPIP_ERR_DEVICE_BUSY, ErrDeviceBusy, kGenericConnectFailure},
    {ts::PTPIP_ERR_INVALID_PARAMETER, ErrDeviceInvalidParameter, kGenericConnectFailure},
    {ts::PTPIP_ERR_RESP_A106, ErrResponseA106, kGenericConnectFailure},
    {ts::PTPIP_ERR_RESP_A104, ErrResponseA104, kGenericConnectFailure},
};

// The row of a transport result, or null for a value outside the list.
constexpr const HostMapping* hostMapping(ts::PtpipResult r) {
    for (const HostMapping& m : kHostMappings)
        if (m.result == r) return &m;
    return nullptr;
}

// The code of a failed result that a slot lists, or the slot's default when the result has none.
constexpr uint32_t slotFailureCode(ts::PtpipResult r, uint32_t fallback) {
    const HostMapping* m = hostMapping(r);
    return m && m->slotCode != 0 ? m->slotCode : fallback;
}

constexpr ConnectFailure connectFailureFor(ts::PtpipResult r) {
    const HostMapping* m = hostMapping(r);
    return m ? m->connect : kGenericConnectFailure;
}

}  // namespace vantor_kestrel
