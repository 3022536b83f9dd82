#include "adaptor/record_builder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "discovery/description.h"
#include "discovery/description_fetch.h"
#include "support/wide_field.h"

namespace ts::adaptor {

namespace {

// Models and firmware versions that announce media-server support they do not have.
struct MediaServerException {
    const char* model;
    const char* firmware;
};
constexpr MediaServerException kMediaServerExceptions[] = {
    {"ZRDA-1", "1.00"},
    {"ZRDA-1", "1.10"},
    {"ZRDA-1", "1.20"},
};

}  // namespace

bool mediaServerApplies(const char* mediaServerSupport, const char* modelName, const char* firmwareVersion) {
    // Only the first six characters are compared, so "Enabled" passes as well, while empty text
    // does not.
    if (mediaServerSupport[0] == '\0' || std::strncmp(mediaServerSupport, "Enable", 6) != 0) return false;
    // Model and firmware must both match exactly: ZRDA-1 with 1.10 is refused, with 1.30 it is
    // accepted.
    for (const MediaServerException& e : kMediaServerExceptions)
        if (std::strcmp(modelName, e.model) == 0 && std::strcmp(firmwareVersion, e.firmware) == 0)
            return false;
    return true;
}

bool buildCameraRecord(vantor_kestrel::CameraObjectInfo* record, std::uint32_t ipAddress, const char* url,
                       std::uint16_t defaultPort) {
    DescriptionFields fields;
    if (!fetchDescription(ipAddress, defaultPort, url, &fields)) return false;

    // Out of memory, the camera gets no record: one without its blob could not be connected. The
    // blob goes into the record last, so a failure on the way leaves nothing of it behind.
    std::uint8_t* blob = nullptr;
    try {
        storeWide(record->connectionTypeName, vantor_kestrel::kConnectionTypeName);
        storeWide(record->adaptorName, vantor_kestrel::kAdaptorName);
        auto desc = std::make_unique<DeviceDescription>();
        fillDescription(*desc, ipAddress, fields, url);
        std::uint32_t size = 0;
        blob = serializeDescription(*desc, &size);
        if (blob == nullptr) return false;
        storeWide(record->friendlyName, desc->friendlyName());
        storeWide(record->modelName, desc->modelName());
        storeWide(record->udn, desc->udn());
        storeWide(record->pairingNecessity, desc->pairingNecessity());
        record->mediaServerSupport =
            mediaServerApplies(desc->mediaServerSupport(), desc->modelName(), desc->firmwareVersion()) ? 1
                                                                                                       : 0;
        record->sshSupport = desc->sshSupport();
        record->wakeOnLan = desc->wakeOnLan();
        record->blobSize = size;
        record->blob = blob;
        record->blobKind = vantor_kestrel::kBlobKindDescription;
    } catch (const std::bad_alloc&) {
        std::free(blob);
        return false;
    }
    return true;
}

}  // namespace ts::adaptor
