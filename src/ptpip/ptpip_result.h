// Transport results: what every operation of the transport returns, 0 for success and small negative
// numbers for each failure. This list is the one source of their values and names; the device layer's
// table (device/result_mapping.h) turns each of them into a host result code.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace ts {

// X(name, value, meaning)
#define TS_PTPIP_RESULTS(X)                                                                \
    X(PTPIP_OK, 0, "success")                                                              \
    X(PTPIP_ERR_SEND, -1, "a packet could not be sent")                                    \
    X(PTPIP_ERR_DATA, -2, "data phase other than announced, or nothing cached")            \
    X(PTPIP_ERR_RESPONSE, -3, "response code without a result of its own")                 \
    X(PTPIP_ERR_CONNECT, -4, "command channel or its handshake failed")                    \
    X(PTPIP_ERR_EVENT_CHANNEL, -5, "event channel or its handshake failed")                \
    X(PTPIP_ERR_NO_IMAGE_DATA, -6, "image-with-information read got no data")              \
    X(PTPIP_ERR_CLOSE_SESSION, -7, "CloseSession failed during disconnect")                \
    X(PTPIP_ERR_IMAGE_INFO, -8, "object information could not be read")                    \
    X(PTPIP_LIVEVIEW_LARGER_FRAME, -9, "live-view frame larger than the caller's buffer")  \
    X(PTPIP_ERR_CANCELLED, -10, "the wait was cancelled or the reply time-out elapsed")    \
    X(PTPIP_ERR_DISCONNECTED, -12, "the socket was closed or failed")                      \
    X(PTPIP_ERR_INIT_TIMEOUT, -13, "no InitCommandAck within the long wait")               \
    X(PTPIP_ERR_RESP_AFFF, -14, "response 0xAFFF")                                         \
    X(PTPIP_ERR_SESSION_ALREADY_OPEN, -15, "response 0x201E Session Already Open")         \
    X(PTPIP_ERR_SSH_CREATE, -16, "the SSH tunnel could not be created")                    \
    X(PTPIP_ERR_SSH_START, -17, "the SSH session could not be started")                    \
    X(PTPIP_ERR_SSH_SERVER_AUTH, -18, "the SSH host key does not match the fingerprint")   \
    X(PTPIP_ERR_SSH_USER_AUTH, -19, "the SSH log-in failed")                               \
    X(PTPIP_ERR_SSH_FORWARD, -20, "no SSH port forwarding could be set up")                \
    X(PTPIP_ERR_RESP_A102, -22, "response 0xA102")                                         \
    X(PTPIP_ERR_RESP_A103, -23, "response 0xA103")                                         \
    X(PTPIP_ERR_ACCESS_DENIED, -24, "response 0x200F Access Denied")                       \
    X(PTPIP_ERR_RESP_A105, -25, "response 0xA105")                                         \
    X(PTPIP_ERR_DEVICE_BUSY, -26, "response 0x2019 Device Busy, raised by the operations") \
    X(PTPIP_ERR_INVALID_PARAMETER, -27, "response 0x201D Invalid Parameter")               \
    X(PTPIP_ERR_RESP_A106, -28, "response 0xA106")                                         \
    X(PTPIP_ERR_RESP_A104, -29, "response 0xA104")

enum class PtpipResult : int32_t {
// NOLINTNEXTLINE(bugprone-macro-parentheses): an enumerator name cannot be parenthesised
#define TS_PTPIP_RESULT_ENUM(name, value, meaning) name = value,
    TS_PTPIP_RESULTS(TS_PTPIP_RESULT_ENUM)
#undef TS_PTPIP_RESULT_ENUM
};
using enum PtpipResult;

struct PtpipResultInfo {
    PtpipResult result;
    const char* name;
    const char* meaning;
};

inline constexpr PtpipResultInfo kPtpipResults[] = {
#define TS_PTPIP_RESULT_INFO(name, value, meaning) {PtpipResult::name, #name, meaning},
    TS_PTPIP_RESULTS(TS_PTPIP_RESULT_INFO)
#undef TS_PTPIP_RESULT_INFO
};

constexpr int32_t toInt(PtpipResult r) {
    return static_cast<int32_t>(r);
}

// The name in the list above, or null for a value outside it.
constexpr const char* ptpipResultName(PtpipResult r) {
    for (const PtpipResultInfo& i : kPtpipResults)
        if (i.result == r) return i.name;
    return nullptr;
}

// The name and value, for messages: "PTPIP_ERR_SEND (-1)"; a value outside the list as its number.
std::ostream& operator<<(std::ostream& os, PtpipResult r);

}  // namespace ts
