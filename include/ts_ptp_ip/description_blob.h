// The description blob: the flat image of a camera's description documents that the adaptor attaches
// to each camera record (CameraObjectInfo::blob) and reads back at Connect. A host may read the
// address and location from it; the layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor_kestrel {

// Capacities of the description's text fields, terminator included.
constexpr std::size_t kFriendlyNameSize = 256;
constexpr std::size_t kModelNameSize = 256;
constexpr std::size_t kMacAddressSize = 6;
constexpr std::size_t kUdnSize = 37;
constexpr std::size_t kPairingNecessitySize = 30;
constexpr std::size_t kFirmwareVersionSize = 8;
constexpr std::size_t kMediaServerSupportSize = 16;
constexpr std::size_t kSerialVersionSize = 64;

// Layout of the blob's fixed part (little-endian integers); the location text follows at
// kBlobLocationOffset without a terminator. The whole block is 696 + n bytes.
struct DescriptionBlob {
    std::uint32_t blobSize;
    std::uint32_t ipAddress;
    char friendlyName[kFriendlyNameSize];
    char modelName[kModelNameSize];
    std::uint8_t macAddress[kMacAddressSize];
    char udn[kUdnSize];
    char pairingNecessity[kPairingNecessitySize];
    char firmwareVersion[kFirmwareVersionSize];
    char mediaServerSupport[kMediaServerSupportSize];
    std::uint8_t serialVersion[kSerialVersionSize];
    std::uint8_t zero[3];
    std::uint32_t sshSupport;
    std::uint32_t wakeOnLan;
    std::uint32_t locationLength;
};
constexpr std::size_t kBlobLocationOffset = 696;
static_assert(sizeof(DescriptionBlob) == kBlobLocationOffset);
static_assert(offsetof(DescriptionBlob, ipAddress) == 4);
static_assert(offsetof(DescriptionBlob, friendlyName) == 8);
static_assert(offsetof(DescriptionBlob, modelName) == 264);
static_assert(offsetof(DescriptionBlob, macAddress) == 520);
static_assert(offsetof(DescriptionBlob, udn) == 526);
static_assert(offsetof(DescriptionBlob, pairingNecessity) == 563);
static_assert(offsetof(DescriptionBlob, firmwareVersion) == 593);
static_assert(offsetof(DescriptionBlob, mediaServerSupport) == 601);
static_assert(offsetof(DescriptionBlob, serialVersion) == 617);
static_assert(offsetof(DescriptionBlob, zero) == 681);
static_assert(offsetof(DescriptionBlob, sshSupport) == 684);
static_assert(offsetof(DescriptionBlob, wakeOnLan) == 688);
static_assert(offsetof(DescriptionBlob, locationLength) == 692);

}  // namespace vantor_kestrel
