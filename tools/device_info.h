// The camera's DeviceInfo dataset, decoded from the raw bytes the connection caches at session opening.
// The bytes come from the camera: every count and length is checked before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/json.h"

namespace tsptp {

struct DeviceInfo {
    uint16_t standardVersion = 0;
    uint32_t vendorExtensionId = 0;
    uint16_t vendorExtensionVersion = 0;
    std::string vendorExtensionDesc;
    uint16_t functionalMode = 0;
    std::vector<uint16_t> operations;
    // The rest of the dataset; present only when the camera sent it whole.
    bool complete = false;
    std::vector<uint16_t> events, properties, captureFormats, imageFormats;
    std::string manufacturer, model, deviceVersion, serialNumber;
};

struct DecodeResult {
    bool ok = false;
    std::string error;  // where the dataset broke off, when !ok
    DeviceInfo info;
};

// Needs the dataset at least through the operation list; the later fields are optional.
DecodeResult decodeDeviceInfo(const uint8_t* data, size_t size);

// "1.00" for 100.
std::string formatStandardVersion(uint16_t version);

// The text that `info` prints: versions, vendor extension, the operations by code and catalogue name,
// and the figures the connection reports beside the dataset.
struct ConnectionFigures {
    uint32_t vendorProtocolVersion = 0;
    bool haveExtInfo = false;
    uint32_t extInfoSize = 0;
    uint32_t extInfoVersion = 0;
};
std::string formatDeviceInfo(const DeviceInfo& info, const ConnectionFigures& figures);
// The same as one JSON object.
Json deviceInfoJson(const DeviceInfo& info, const ConnectionFigures& figures);

}  // namespace tsptp
