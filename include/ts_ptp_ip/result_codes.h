// Result codes the adaptor returns to the host: export results, the error-code field of
// ConnectionSettings and the IDeviceConnection slot results. The values are the host's.
//
// The list below is the one source of the codes: the constants, their names and their meanings are
// all made from it.
#pragma once

#include <cstdint>

// X(name, value, meaning)
#define TS_PTP_IP_RESULT_CODES(X)                                                                         \
    X(ErrNone, 0x0000, "success")                                                                         \
    X(ErrNoVendorExtension, 0x8003, "the camera's device information names no vendor extension")          \
    X(ErrInvalidParameter, 0x8006, "a size is missing, zero or too small, or the camera refused a value") \
    X(ErrConnection, 0x8200, "the connection failed, or HTTP live view is not ready")                     \
    X(ErrNotImplemented, 0x8203, "the operation is not implemented")                                      \
    X(ErrCommandFailed, 0x8205, "a property set or control command failed")                               \
    X(ErrDescriptionFetch, 0x8208, "the camera's description documents cannot be read")                   \
    X(ErrPairingTimeout, 0x820A, "the pairing was not confirmed within the long wait")                    \
    X(ErrDeviceChanged, 0x820E, "a device with another MAC address answers at the address")               \
    X(ErrDescriptionParse, 0x820F, "the camera's description documents name no MAC address")              \
    X(ErrSessionAlreadyOpen, 0x8210, "the camera already has a session open")                             \
    X(ErrMediaServerUnsupported, 0x8211, "the camera's description does not enable media-server support") \
    X(ErrSshStart, 0x8214, "the SSH connection cannot be started")                                        \
    X(ErrSshHostKey, 0x8215, "the SSH host key does not match the fingerprint")                           \
    X(ErrSshAuth, 0x8216, "the SSH log-in failed")                                                        \
    X(ErrSshForward, 0x8217, "no SSH port forwarding could be set up")                                    \
    X(ErrFingerprint, 0x8218, "no fingerprint of at least 32 bytes")                                      \
    X(ErrContentsTransferUnsupported, 0x8219, "the camera does not support contents transfer")            \
    X(ErrOperationFailed, 0x8700, "a set or control operation failed")                                    \
    X(ErrInvalidArgument, 0x8701, "a required pointer argument is null")                                  \
    X(ErrGetFailed, 0x8702, "a get operation failed, or the buffer is smaller than the data")             \
    X(ErrSyncRelease, 0x8704, "a synchronized-release operation failed")                                  \
    X(ErrImage, 0x8709, "image, live-view image or file retrieval failed")                                \
    X(ErrDeviceBusy, 0x870C, "the camera answered Device Busy")                                           \
    X(ErrSettingFailed, 0x870D, "a setting or setting file cannot be set")                                \
    X(ErrDeviceInvalidParameter, 0x870E, "the camera answered Invalid Parameter")                         \
    X(ErrResponseA104, 0x870F, "the camera answered vendor response 0xA104")                              \
    X(ErrResponseA105, 0x8710, "the camera answered vendor response 0xA105")                              \
    X(ErrResponseA106, 0x8711, "the camera answered vendor response 0xA106")                              \
    X(ErrAccessDenied, 0x8712, "the camera answered Access Denied")                                       \
    X(ErrResponseA102, 0x8715, "the camera answered vendor response 0xA102")                              \
    X(ErrResponseA103, 0x8716, "the camera answered vendor response 0xA103")                              \
    X(ErrHttpStream, 0x8900, "the HTTP live-view stream cannot be started or gives no frame")

namespace vantor_kestrel {

// Turns one list row into one constant: X(ErrConnection, 0x8200, ...) becomes constexpr uint32_t
// ErrConnection = 0x8200. The meaning goes unused here, but the parameter must stay because each
// row passes three arguments. The semicolon belongs to the macro, since the rows carry no
// separator.
#define TS_PTP_IP_RESULT_CONSTANT(name, value, meaning) constexpr uint32_t name = value;
// Must come before kResultCodes, whose rows use these constants by name. A name listed twice stops
// the build here, whereas a value listed twice under different names compiles.
TS_PTP_IP_RESULT_CODES(TS_PTP_IP_RESULT_CONSTANT)
#undef TS_PTP_IP_RESULT_CONSTANT

struct ResultCodeInfo {
    // The member order has to match the braces in TS_PTP_IP_RESULT_INFO. Swapping name and meaning
    // would still compile, as both are const char*, and would exchange the two texts.
    uint32_t code;
    // The constant's own identifier as text, made by #name, so renaming a row changes this string
    // too. It is a string literal: valid for the whole run and not to be freed.
    const char* name;
    // The row's third column, likewise a literal.
    const char* meaning;
};

// With inline, the array is one object across the program, so a row has the same address in
// whichever source file looks it up. The length follows from the list. ErrConnection gives
// {0x8200, "ErrConnection", "the connection failed, ..."}.
inline constexpr ResultCodeInfo kResultCodes[] = {
#define TS_PTP_IP_RESULT_INFO(name, value, meaning) {name, #name, meaning},
    TS_PTP_IP_RESULT_CODES(TS_PTP_IP_RESULT_INFO)
#undef TS_PTP_IP_RESULT_INFO
};

// The row of a code, or null for a code outside the list.
constexpr const ResultCodeInfo* resultCodeInfo(uint32_t code) {
    // The values have gaps, 0x0000 being followed by 0x8003, so the code cannot serve as an index
    // and the rows are scanned in list order; with a repeated value the first row would win. The
    // loop variable must stay a reference: a copy would leave the returned pointer dangling.
    for (const ResultCodeInfo& r : kResultCodes)
        if (r.code == code) return &r;
    // For example, 0x8204 lies between two listed codes and ends here. Success does not, because
    // ErrNone has a row of its own. Check for null before reading name or meaning.
    return nullptr;
}

}  // namespace vantor_kestrel
