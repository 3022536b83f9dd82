// What a camera's two description documents say, and the flat image of it (the description blob)
// that travels inside the camera record to the host and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ts_ptp_ip/description_blob.h"

namespace ts {

// The blob's layout and the capacities of its text fields are shared with the hosts that read it.
using vantor_kestrel::DescriptionBlob;
using vantor_kestrel::kBlobLocationOffset;
using vantor_kestrel::kFirmwareVersionSize;
using vantor_kestrel::kFriendlyNameSize;
using vantor_kestrel::kMacAddressSize;
using vantor_kestrel::kMediaServerSupportSize;
using vantor_kestrel::kModelNameSize;
using vantor_kestrel::kPairingNecessitySize;
using vantor_kestrel::kSerialVersionSize;
using vantor_kestrel::kUdnSize;

// The values read from the documents, in the caller buffers the fetch fills.
struct DescriptionFields {
    char friendlyName[kFriendlyNameSize];
    std::uint8_t macAddress[kMacAddressSize];
    char modelName[kModelNameSize];
    char udn[kUdnSize];
    char pairingNecessity[kPairingNecessitySize];
    char firmwareVersion[kFirmwareVersionSize];
    char mediaServerSupport[kMediaServerSupportSize];
    std::uint8_t serialVersion[kSerialVersionSize];
    std::uint32_t sshSupport;
    std::uint32_t wakeOnLan;
};

class DeviceDescription {
  public:
    DeviceDescription();
    DeviceDescription(const DeviceDescription&) = delete;
    DeviceDescription& operator=(const DeviceDescription&) = delete;

    std::uint32_t ipAddress() const { return ipAddress_; }  // network byte order
    const char* friendlyName() const { return friendlyName_; }
    const char* modelName() const { return modelName_; }
    const std::uint8_t* macAddress() const { return macAddress_; }  // 6 bytes
    const char* location() const { return location_.c_str(); }      // "" when none
    const char* udn() const { return udn_; }
    const char* pairingNecessity() const { return pairingNecessity_; }
    const char* firmwareVersion() const { return firmwareVersion_; }
    const char* mediaServerSupport() const { return mediaServerSupport_; }
    const std::uint8_t* serialVersion() const { return serialVersion_; }  // 64 bytes
    std::uint32_t sshSupport() const { return sshSupport_; }
    std::uint32_t wakeOnLan() const { return wakeOnLan_; }

    void setLocation(const char* text);  // replaces the previous text; null means empty

  private:
    friend void fillDescription(DeviceDescription&, std::uint32_t, const DescriptionFields&, const char*);
    friend bool parseDescriptionBlob(DeviceDescription&, const void*, std::uint32_t);

    std::uint32_t ipAddress_ = 0;
    char friendlyName_[kFriendlyNameSize] = {};
    char modelName_[kModelNameSize] = {};
    std::uint8_t macAddress_[kMacAddressSize] = {};
    std::string location_;
    char udn_[kUdnSize] = {};
    char pairingNecessity_[kPairingNecessitySize] = {};
    char firmwareVersion_[kFirmwareVersionSize] = {};
    char mediaServerSupport_[kMediaServerSupportSize] = {};
    std::uint8_t serialVersion_[kSerialVersionSize] = {};
    std::uint32_t sshSupport_ = 0;
    std::uint32_t wakeOnLan_ = 0;
};

// Sets every field: texts cut to their field and terminated, MAC and serial version copied whole,
// location copied from url (null means empty).
void fillDescription(DeviceDescription& desc, std::uint32_t ipAddress, const DescriptionFields& fields,
                     const char* url);

// A new heap block (std::malloc; the record's owner releases it with std::free) holding the
// description's image; *size receives its length. Null only when memory runs out.
std::uint8_t* serializeDescription(const DeviceDescription& desc, std::uint32_t* size);

// Reads a blob back. False, with the object unchanged, when the blob is null, its recorded size
// differs from size, it is shorter than the fixed part, or its location length does not fit.
bool parseDescriptionBlob(DeviceDescription& desc, const void* blob, std::uint32_t size);

// "a.b.c.d" of the address into buf; returns the length, or 0 (nothing written) when the text with
// its terminator does not fit in cap.
std::size_t dottedAddress(const DeviceDescription& desc, char* buf, std::size_t cap);
std::size_t dottedAddress(std::uint32_t ipAddress, char* buf, std::size_t cap);

}  // namespace ts
