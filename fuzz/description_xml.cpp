// The two description documents as the fetch hands them to the readers: each in a 2049-byte buffer
// (at most 2048 bytes of reply and a terminator). The input holds both, split at the first NUL byte.
#include <cstring>

#include "discovery/description_fetch.h"
#include "discovery/http_client.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kDoc = ts::kDocumentCapacity;

// Heap buffers of the exact size the fetch uses, so ASan catches a read beyond the terminator.
struct Document {
    std::vector<char> buf = std::vector<char>(kDoc + 1, '\0');
    Document(const uint8_t* p, size_t n) { std::memcpy(buf.data(), p, n < kDoc ? n : kDoc); }
    const char* text() const { return buf.data(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t firstLen = split ? static_cast<size_t>(split - data) : size;
    Document dd(data, firstLen);
    Document imaging(split ? split + 1 : data + size, split ? size - firstLen - 1 : 0);

    ts::DescriptionFields fields;
    if (ts::readDescriptionDocuments(dd.text(), imaging.text(), &fields)) {
        fuzz::check(std::memchr(fields.friendlyName, 0, sizeof fields.friendlyName) != nullptr, "name");
        fuzz::check(std::memchr(fields.modelName, 0, sizeof fields.modelName) != nullptr, "model");
        fuzz::check(std::memchr(fields.udn, 0, sizeof fields.udn) != nullptr, "udn");
        fuzz::check(std::memchr(fields.firmwareVersion, 0, sizeof fields.firmwareVersion) != nullptr, "fw");
        fuzz::check(fields.wakeOnLan <= 1 && fields.sshSupport <= 1, "flags");
    }
    uint8_t mac[6];
    ts::readMacAddress(dd.text(), imaging.text(), mac);

    // One element read into a small field, the way every text element is read.
    char small[8];
    if (ts::extractElement(imaging.text(), "<X_FirmwareVersion>", "</X_FirmwareVersion>", small,
                           sizeof small) == ts::ElementResult::Found)
        fuzz::check(std::memchr(small, 0, sizeof small) != nullptr, "element terminated");
    return 0;
}
