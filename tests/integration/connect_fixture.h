// The host's side of a connection in the integration tests: the loaded adaptor, a host device, the
// connect records, and a camera record either described by the adaptor itself (through the detector
// export, against the emulated description server) or carrying a blob laid out by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "host/adaptor_loader.h"
#include "host/event_recorder.h"
#include "host/host_device_impl.h"
#include "src/discovery/description.h"
#include "ts_ptp_ip/result_codes.h"

namespace conntest {

using namespace vantor_kestrel;

inline const char kUdn[] = "00000000-0000-1010-8000-0123456789ab";

template <size_t N>
void putText(char (&field)[N], const char* text) {
    size_t n = std::min(std::strlen(text), N - 1);
    std::memcpy(field, text, n);
}

// A description blob in the layout the record carries; the location may be empty.
inline std::vector<uint8_t> makeBlob(const std::string& location, const char* udn = kUdn,
                                     const uint8_t* mac = nullptr) {
    std::vector<uint8_t> blob(ts::kBlobLocationOffset + location.size(), 0);
    ts::DescriptionBlob head{};
    std::memset(&head, 0, sizeof(head));
    head.blobSize = static_cast<uint32_t>(blob.size());
    head.ipAddress = 0x0100007F;  // 127.0.0.1
    putText(head.friendlyName, "Emulated Camera");
    putText(head.modelName, "ZRDA-2");
    if (mac) std::memcpy(head.macAddress, mac, 6);
    putText(head.udn, udn);
    putText(head.pairingNecessity, "Necessary");
    putText(head.firmwareVersion, "2.00");
    putText(head.mediaServerSupport, "Enable");
    head.locationLength = static_cast<uint32_t>(location.size());
    std::memcpy(blob.data(), &head, sizeof(head));
    std::memcpy(blob.data() + ts::kBlobLocationOffset, location.data(), location.size());
    return blob;
}

class HostSide : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(adaptor.load(TS_ADAPTOR_PATH)) << adaptor.error();
        ASSERT_TRUE(adaptor.Init());
        std::memset(&settings, 0, sizeof(settings));
        context = ConnectContext{&device, 0, 0, nullptr};
    }
    void TearDown() override {
        if (described) adaptor.ReleaseEnum(described, 1);
        described = nullptr;
        adaptor.Release();
    }

    // A record the adaptor builds from the description server, as a host gets it.
    CameraObjectInfo* describe(emu::HttpServer& http, uint16_t ptpipPort) {
        uint8_t address[6] = {127, 0, 0, 1, 0, 0};
        uint16_t port = http.port();
        std::memcpy(address + 4, &port, 2);
        described = adaptor.GetCameraObjectInfofromDetector(address, kConnectionTypeIp);
        if (described) described->ptpipPort = ptpipPort;
        return described;
    }

    // A host-made record around a hand-laid blob (no location: no identity check).
    CameraObjectInfo* handMade(uint16_t ptpipPort, const std::string& location = "") {
        std::memset(&record, 0, sizeof(record));
        blob = makeBlob(location);
        record.blob = blob.data();
        record.blobSize = static_cast<uint32_t>(blob.size());
        record.blobKind = kBlobKindDescription;
        record.ptpipPort = ptpipPort;
        return &record;
    }

    IDeviceConnection* connect(CameraObjectInfo* rec, uint32_t mode = ConnectModeRemote) {
        settings.errorCode = 0;  // as a host clears it before each Connect
        ConnectionSettings* s = &settings;
        return adaptor.Connect(rec, &context, &s, mode, nullptr, nullptr, nullptr, 0, 0);
    }

    host::AdaptorLoader adaptor;
    host::HostDeviceImpl device;
    ConnectContext context{};
    ConnectionSettings settings{};
    CameraObjectInfo record{};
    std::vector<uint8_t> blob;
    CameraObjectInfo* described = nullptr;
};

// The camera's operations without the vendor protocol query, so the start-up is the short one.
inline std::vector<uint16_t> operationsWithout(std::initializer_list<uint16_t> drop) {
    std::vector<uint16_t> ops;
    for (uint16_t op : emu::defaultOperations()) {
        bool keep = true;
        for (uint16_t d : drop) keep = keep && d != op;
        if (keep) ops.push_back(op);
    }
    return ops;
}

}  // namespace conntest
