#include "discovery/description.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ts {

namespace {

// Copies at most cap - 1 bytes of src and terminates; the rest of the field stays zero.
void copyText(char* dst, std::size_t cap, const char* src) {
    // Serializing copies the entire field, so without this clearing the tail of a longer earlier
    // text would end up in the blob.
    std::memset(dst, 0, cap);
    if (!src) return;
    // The bounded length also covers a source without a terminator: an 8-byte field takes at most
    // 7 characters, and the last byte keeps its zero.
    std::size_t n = strnlen(src, cap - 1);
    std::memcpy(dst, src, n);
}

// Copies the first cap - 1 bytes of a fixed field and puts the terminator in its last byte.
void copyField(char* dst, std::size_t cap, const char* src) {
    // Bytes behind an inner terminator are kept as they are, so only the last byte can differ from
    // the blob's field.
    std::memcpy(dst, src, cap - 1);
    dst[cap - 1] = '\0';
}

}  // namespace

DeviceDescription::DeviceDescription() = default;

void DeviceDescription::setLocation(const char* text) {
    // std::string::assign must not be given a null pointer, hence the separate branch.
    if (text)
        location_.assign(text);
    else
        location_.clear();
}

void fillDescription(DeviceDescription& desc, std::uint32_t ipAddress, const DescriptionFields& f,
                     const char* url) {
    desc.ipAddress_ = ipAddress;
    copyText(desc.friendlyName_, kFriendlyNameSize, f.friendlyName);
    copyText(desc.modelName_, kModelNameSize, f.modelName);
    // The MAC and the serial version are raw bytes in which zero is a valid value, so they are
    // copied by size and not as text.
    std::memcpy(desc.macAddress_, f.macAddress, kMacAddressSize);
    copyText(desc.udn_, kUdnSize, f.udn);
    copyText(desc.pairingNecessity_, kPairingNecessitySize, f.pairingNecessity);
    copyText(desc.firmwareVersion_, kFirmwareVersionSize, f.firmwareVersion);
    copyText(desc.mediaServerSupport_, kMediaServerSupportSize, f.mediaServerSupport);
    std::memcpy(desc.serialVersion_, f.serialVersion, kSerialVersionSize);
    desc.sshSupport_ = f.sshSupport;
    desc.wakeOnLan_ = f.wakeOnLan;
    desc.setLocation(url);
}

std::uint8_t* serializeDescription(const DeviceDescription& desc, std::uint32_t* size) {
    const std::size_t n = std::strlen(desc.location());
    // An empty location gives a block of exactly 696 bytes, one of 20 characters gives 716.
    const std::size_t total = kBlobLocationOffset + n;
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, total));
    if (!block) {
        if (size) *size = 0;
        return nullptr;
    }
    // Value initialization also clears the zero member, which no line below sets.
    DescriptionBlob head{};
    head.blobSize = static_cast<std::uint32_t>(total);
    head.ipAddress = desc.ipAddress();
    std::memcpy(head.friendlyName, desc.friendlyName(), kFriendlyNameSize);
    std::memcpy(head.modelName, desc.modelName(), kModelNameSize);
    std::memcpy(head.macAddress, desc.macAddress(), kMacAddressSize);
    std::memcpy(head.udn, desc.udn(), kUdnSize);
    std::memcpy(head.pairingNecessity, desc.pairingNecessity(), kPairingNecessitySize);
    std::memcpy(head.firmwareVersion, desc.firmwareVersion(), kFirmwareVersionSize);
    std::memcpy(head.mediaServerSupport, desc.mediaServerSupport(), kMediaServerSupportSize);
    std::memcpy(head.serialVersion, desc.serialVersion(), kSerialVersionSize);
    head.sshSupport = desc.sshSupport();
    head.wakeOnLan = desc.wakeOnLan();
    head.locationLength = static_cast<std::uint32_t>(n);
    std::memcpy(block, &head, sizeof head);
    std::memcpy(block + kBlobLocationOffset, desc.location(), n);
    if (size) *size = static_cast<std::uint32_t>(total);
    return block;
}

bool parseDescriptionBlob(DeviceDescription& desc, const void* blob, std::uint32_t size) {
    // The blob comes back from the host: its recorded sizes are checked before anything is read
    // beyond them.
    if (!blob || size < kBlobLocationOffset) return false;
    // Copying the head into a local structure means the caller's pointer needs no particular
    // alignment.
    DescriptionBlob head;
    std::memcpy(&head, blob, sizeof head);
    if (head.blobSize != size) return false;
    // The subtraction cannot wrap, because a size below 696 was turned away above. A size of 716
    // demands a location length of exactly 20. This is the last check, and the object is written
    // only after it, so a refused blob leaves the old values whole.
    if (head.locationLength != size - kBlobLocationOffset) return false;

    desc.ipAddress_ = head.ipAddress;
    std::memcpy(desc.macAddress_, head.macAddress, kMacAddressSize);
    copyField(desc.friendlyName_, kFriendlyNameSize, head.friendlyName);
    copyField(desc.modelName_, kModelNameSize, head.modelName);
    copyField(desc.udn_, kUdnSize, head.udn);
    copyField(desc.pairingNecessity_, kPairingNecessitySize, head.pairingNecessity);
    copyField(desc.firmwareVersion_, kFirmwareVersionSize, head.firmwareVersion);
    copyField(desc.mediaServerSupport_, kMediaServerSupportSize, head.mediaServerSupport);
    std::memcpy(desc.serialVersion_, head.serialVersion, kSerialVersionSize);
    desc.sshSupport_ = head.sshSupport;
    desc.wakeOnLan_ = head.wakeOnLan;
    // The length is passed explicitly because the text in the blob has no terminator.
    desc.location_.assign(static_cast<const char*>(blob) + kBlobLocationOffset, head.locationLength);
    return true;
}

std::size_t dottedAddress(std::uint32_t ipAddress, char* buf, std::size_t cap) {
    // Four numbers of up to three digits and three dots make 15 characters, which fills this
    // buffer exactly with the terminator.
    char text[16];
    int n =
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(ipAddress & 0xFF),
                      static_cast<int>((ipAddress >> 8) & 0xFF), static_cast<int>((ipAddress >> 16) & 0xFF),
                      static_cast<int>((ipAddress >> 24) & 0xFF));
    // The length excludes the terminator, so a text of 15 characters needs a cap of at least 16.
    // Nothing has been written to buf at this point.
    if (n <= 0 || !buf || static_cast<std::size_t>(n) >= cap) return 0;
    std::memcpy(buf, text, static_cast<std::size_t>(n) + 1);
    return static_cast<std::size_t>(n);
}

std::size_t dottedAddress(const DeviceDescription& desc, char* buf, std::size_t cap) {
    return dottedAddress(desc.ipAddress(), buf, cap);
}

}  // namespace ts
