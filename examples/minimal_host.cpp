// A minimal host of the camera adaptor: load it, describe a camera (or search for one), connect, print
// the device information, take a picture and download it, print a few events, release.
//   minimal_host [ADAPTOR_FILE [ADDRESS[:DESCRIPTION_PORT][/PTP_PORT] [OUT_FILE]]]
// With no address it searches every adapter for 2 s and takes the first camera that answers.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "example_host.h"

using namespace example;

namespace {

// Events arrive on the connection's own thread: the callback only records them.
std::atomic<uint32_t> g_events{0};
std::atomic<bool> g_added{false};
void onEvent(uint64_t, uint16_t code, uint32_t p1, uint32_t, uint32_t) {
    if (g_events++ < 8) std::printf("event 0x%04X (0x%08X)\n", code, p1);
    if (code == 0x4002) g_added = true;  // ObjectAdded: the new picture is ready
}

// A PTP string: a count of UTF-16 units (with the terminator), then the units; ASCII is enough here.
bool ptpString(const uint8_t* d, uint32_t size, uint32_t* at, std::string* out) {
    if (*at >= size) return false;
    const uint32_t n = d[(*at)++];
    if (n * 2 > size - *at) return false;
    out->clear();
    for (uint32_t i = 0; i + 1 < n; ++i) out->push_back(static_cast<char>(d[*at + 2 * i]));
    *at += n * 2;
    return true;
}

bool skipArray(const uint8_t* d, uint32_t size, uint32_t* at) {
    uint32_t n = 0;
    if (size - *at < 4) return false;
    std::memcpy(&n, d + *at, 4);
    if (n > (size - *at - 4) / 2) return false;
    *at += 4 + n * 2;
    return true;
}

// The DeviceInfo dataset: versions, the extension text, the functional mode, five code arrays, then
// the texts printed here.
void printDeviceInfo(const uint8_t* d, uint32_t size) {
    uint32_t at = 8;
    std::string text;
    bool ok = size > at && ptpString(d, size, &at, &text) && size - at >= 2;
    at += 2;
    for (int i = 0; ok && i < 5; ++i) ok = skipArray(d, size, &at);
    for (const char* name : {"manufacturer", "model", "device version", "serial number"}) {
        if (!ok || !ptpString(d, size, &at, &text)) break;
        std::printf("%-16s%s\n", name, text.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* adaptorFile = argc > 1 ? argv[1] : TS_ADAPTOR_FILE;
    Adaptor a;
    if (!a.load(adaptorFile)) {
        std::fprintf(stderr, "cannot load the adaptor %s: %s\n", adaptorFile, dlerror());
        return 1;
    }
    CameraObjectInfo* record = nullptr;
    int32_t count = 1;
    if (argc > 2) {
        record = describe(a, argv[2]);
    } else if ((count = a.EnumCameraObjects(&record, 2, 1, 0)) <= 0) {
        record = nullptr;
    }
    if (!record) {
        std::fprintf(stderr, "no camera found\n");
        return 1;
    }

    Device device;
    uint32_t error = 0;
    IDeviceConnection* c = connect(a, record, &device, &error);
    if (!c) {
        std::fprintf(stderr, "connect failed: host code 0x%04X\n", error);
        a.ReleaseEnum(record, static_cast<uint32_t>(count));
        return 1;
    }
    uint8_t* info = nullptr;  // kept by the connection: not ours to free
    uint32_t infoSize = 0;
    if (c->GetDeviceInfoData(&info, &infoSize) == ErrNone) printDeviceInfo(info, infoSize);

    // Listening before the release, so the new picture cannot be announced unheard.
    c->SetEventCallback(0, &onEvent);
    int rc = release(c) == ErrNone ? 0 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rc == 0 && !g_added && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out = argc > 3 ? argv[3] : "captured.jpg";
    uint32_t size = 0;
    if (rc == 0 && g_added && downloadCaptured(c, out, &size)) {
        std::printf("downloaded %u bytes to %s\n", size, out.c_str());
    } else {
        std::fprintf(stderr, "no new picture was downloaded\n");
        rc = 1;
    }
    c->SetEventCallback(0, nullptr);
    a.ReleaseConnection(&c);
    a.ReleaseEnum(record, static_cast<uint32_t>(count));
    a.Release();
    std::printf("released; %u events seen\n", g_events.load());
    return rc;
}
