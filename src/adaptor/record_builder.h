// Builds the camera record the host sees from a camera's description documents.
#pragma once

#include <cstdint>

#include "ts_ptp_ip/camera_object_info.h"

namespace ts::adaptor {

// Fetches the description of the camera at ipAddress (port from url, else defaultPort) and fills
// record: names, UDN, pairing text, flags and the description blob, which the record then owns.
// False, with the record untouched, when the description cannot be fetched.
bool buildCameraRecord(vantor_kestrel::CameraObjectInfo* record, std::uint32_t ipAddress, const char* url,
                       std::uint16_t defaultPort);

// Media-server support applies when the camera says "Enable" and its model and firmware are not
// among the known exceptions.
bool mediaServerApplies(const char* mediaServerSupport, const char* modelName, const char* firmwareVersion);

}  // namespace ts::adaptor
