// Result codes the adaptor returns to the host: export results, the error-code field of
// ConnectionSettings and the IDeviceConnection slot results. The values are the host's.
#pragma once

#include <cstdint>

namespace vantor_kestrel {

// Connect gives up on any other value, both from the connect sequence and in the errorCode field
// after the identity check.
constexpr uint32_t ErrNone = 0x0000;
constexpr uint32_t ErrNoVendorExtension = 0x8003;
constexpr uint32_t ErrInvalidParameter = 0x8006;
constexpr uint32_t ErrConnection = 0x8200;
constexpr uint32_t ErrNotImplemented = 0x8203;
constexpr uint32_t ErrCommandFailed = 0x8205;
constexpr uint32_t ErrDescriptionFetch = 0x8208;
constexpr uint32_t ErrPairingTimeout = 0x820A;
constexpr uint32_t ErrDeviceChanged = 0x820E;
constexpr uint32_t ErrDescriptionParse = 0x820F;
constexpr uint32_t ErrSessionAlreadyOpen = 0x8210;
constexpr uint32_t ErrMediaServerUnsupported = 0x8211;
constexpr uint32_t ErrSshStart = 0x8214;
constexpr uint32_t ErrSshHostKey = 0x8215;
constexpr uint32_t ErrSshAuth = 0x8216;
constexpr uint32_t ErrSshForward = 0x8217;
// GetFingerprint returns this when the digest text is shorter than 32 bytes, which includes the
// length of 0 it starts from.
constexpr uint32_t ErrFingerprint = 0x8218;
constexpr uint32_t ErrContentsTransferUnsupported = 0x8219;
constexpr uint32_t ErrOperationFailed = 0x8700;
// GetFingerprint uses this for null pointers before it connects, and again after reading the key
// when the text does not fit the buffer.
constexpr uint32_t ErrInvalidArgument = 0x8701;
constexpr uint32_t ErrGetFailed = 0x8702;
constexpr uint32_t ErrSyncRelease = 0x8704;
constexpr uint32_t ErrImage = 0x8709;
constexpr uint32_t ErrDeviceBusy = 0x870C;
constexpr uint32_t ErrSettingFailed = 0x870D;
constexpr uint32_t ErrDeviceInvalidParameter = 0x870E;
// The values do not follow the response numbers: A104 to A106 are 0x870F to 0x8711, but A102 and
// A103 are 0x8715 and 0x8716. Map them one by one, not by an offset.
constexpr uint32_t ErrResponseA104 = 0x870F;
constexpr uint32_t ErrResponseA105 = 0x8710;
constexpr uint32_t ErrResponseA106 = 0x8711;
constexpr uint32_t ErrAccessDenied = 0x8712;
constexpr uint32_t ErrResponseA102 = 0x8715;
constexpr uint32_t ErrResponseA103 = 0x8716;
constexpr uint32_t ErrHttpStream = 0x8900;

}  // namespace vantor_kestrel
