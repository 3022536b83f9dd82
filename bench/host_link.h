// The host's side for the benchmarks that load the adaptor by path: the loaded adaptor, and one
// connection to a camera on loopback through Connect with a record laid out by hand.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "discovery/description.h"
#include "host/adaptor_loader.h"
#include "host/host_device_impl.h"

namespace benchutil {

struct Host {
    host::AdaptorLoader adaptor;
    bool ready = false;
    Host() {
        ready = adaptor.load(TS_ADAPTOR_PATH) && adaptor.Init();
        if (!ready) std::fprintf(stderr, "adaptor: %s\n", adaptor.error().c_str());
    }
    ~Host() {
        if (ready) adaptor.Release();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
};

// A record for a camera on 127.0.0.1 without a description location (no identity check).
struct CameraRecord {
    vantor_kestrel::CameraObjectInfo record{};
    std::vector<uint8_t> blob;

    explicit CameraRecord(uint16_t ptpipPort) {
        blob.assign(ts::kBlobLocationOffset, 0);
        ts::DescriptionBlob head{};
        std::memset(&head, 0, sizeof head);
        head.blobSize = static_cast<uint32_t>(blob.size());
        head.ipAddress = 0x0100007F;
        std::memcpy(head.udn, "00000000-0000-1010-8000-0123456789ab", 36);
        std::memcpy(blob.data(), &head, sizeof head);
        std::memset(&record, 0, sizeof record);
        record.blob = blob.data();
        record.blobSize = static_cast<uint32_t>(blob.size());
        record.blobKind = vantor_kestrel::kBlobKindDescription;
        record.ptpipPort = ptpipPort;
    }
};

struct Link {
    host::HostDeviceImpl device;
    vantor_kestrel::ConnectContext context{};
    vantor_kestrel::ConnectionSettings settings{};
    std::unique_ptr<CameraRecord> camera;
    vantor_kestrel::IDeviceConnection* conn = nullptr;

    bool open(Host& h, uint16_t port) {
        camera = std::make_unique<CameraRecord>(port);
        std::memset(&settings, 0, sizeof settings);
        context = vantor_kestrel::ConnectContext{&device, 0, 0, nullptr};
        vantor_kestrel::ConnectionSettings* s = &settings;
        conn = h.adaptor.Connect(&camera->record, &context, &s, vantor_kestrel::ConnectModeRemote, nullptr,
                                 nullptr, nullptr, 0, 0);
        return conn != nullptr;
    }
    // Connect through the camera's SSH server (the adaptor's tunnel); fingerprint is its Base64 text.
    bool openSsh(Host& h, uint16_t port, uint16_t sshPort, const char* user, const char* password,
                 const std::string& fingerprint) {
        camera = std::make_unique<CameraRecord>(port);
        camera->record.sshSupport = 1;
        camera->record.sshPort = sshPort;
        std::memset(&settings, 0, sizeof settings);
        context = vantor_kestrel::ConnectContext{&device, 0, 0, nullptr};
        vantor_kestrel::ConnectionSettings* s = &settings;
        conn = h.adaptor.Connect(&camera->record, &context, &s, vantor_kestrel::ConnectModeRemote, user,
                                 password, fingerprint.c_str(), static_cast<uint32_t>(fingerprint.size()), 0);
        return conn != nullptr;
    }
    double release(Host& h) {
        const double t0 = nowSec();
        if (conn) h.adaptor.ReleaseConnection(&conn);
        return nowSec() - t0;
    }
};

}  // namespace benchutil
