// A host for several cameras: connect them all in parallel, release every shutter at the same instant,
// then download every camera's new picture.
//   rig_host ADAPTOR_FILE OUT_DIR CAMERA...      CAMERA: ADDRESS[:DESCRIPTION_PORT][/PTP_PORT]
// One connection and one host thread per camera; a camera that fails never stops the others.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "example_host.h"

using namespace example;

namespace {

struct Camera {
    std::string name;
    CameraObjectInfo* record = nullptr;
    Device device;
    IDeviceConnection* connection = nullptr;
    std::atomic<bool> added{false};
    std::string result = "not reached";
};

// Each camera's events come on its own connection's thread; the context says which camera.
void onEvent(uint64_t context, uint16_t code, uint32_t, uint32_t, uint32_t) {
    if (code == 0x4002) reinterpret_cast<Camera*>(context)->added = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ADAPTOR_FILE OUT_DIR CAMERA...\n", argv[0]);
        return 2;
    }
    Adaptor a;
    if (!a.load(argv[1])) {
        std::fprintf(stderr, "cannot load the adaptor %s: %s\n", argv[1], dlerror());
        return 1;
    }
    const std::string outDir = argv[2];
    std::vector<std::unique_ptr<Camera>> cameras;
    for (int i = 3; i < argc; ++i) {
        cameras.push_back(std::make_unique<Camera>());
        cameras.back()->name = argv[i];
    }

    // Connect every camera at once: each Connect runs on its own host thread.
    std::vector<std::thread> threads;
    for (auto& cam : cameras) {
        threads.emplace_back([&a, &cam] {
            Camera& c = *cam;
            uint32_t error = 0;
            if (!(c.record = describe(a, c.name))) {
                c.result = "no description";
            } else if (!(c.connection = connect(a, c.record, &c.device, &error))) {
                char why[40];
                std::snprintf(why, sizeof why, "connect failed (0x%04X)", error);
                c.result = why;
            } else {
                c.connection->SetEventCallback(reinterpret_cast<uint64_t>(&c), &onEvent);
            }
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();

    // One thread per connected camera waits at the barrier; all release together.
    size_t connected = 0;
    for (auto& cam : cameras) connected += cam->connection != nullptr;
    std::barrier start(static_cast<std::ptrdiff_t>(connected));
    for (size_t i = 0; i < cameras.size(); ++i) {
        Camera& c = *cameras[i];
        if (!c.connection) continue;
        threads.emplace_back([&c, &start, &outDir, i] {
            start.arrive_and_wait();
            if (release(c.connection) != ErrNone) {
                c.result = "release refused";
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!c.added && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            uint32_t size = 0;
            const std::string path = outDir + "/camera-" + std::to_string(i + 1) + ".jpg";
            if (!c.added) {
                c.result = "no new picture";
            } else if (!downloadCaptured(c.connection, path, &size)) {
                c.result = "download failed";
            } else {
                c.result = "ok " + std::to_string(size) + " bytes in " + path;
            }
        });
    }
    for (auto& t : threads) t.join();

    int failed = 0;
    for (auto& cam : cameras) {
        std::printf("%s: %s\n", cam->name.c_str(), cam->result.c_str());
        failed += cam->result.compare(0, 3, "ok ") != 0;
        if (cam->connection) {
            cam->connection->SetEventCallback(0, nullptr);
            a.ReleaseConnection(&cam->connection);
        }
        if (cam->record) a.ReleaseEnum(cam->record, 1);
    }
    a.Release();
    std::printf("%zu cameras, %d failed\n", cameras.size(), failed);
    return failed ? 1 : 0;
}
