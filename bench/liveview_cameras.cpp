// Live view of several cameras at once in one host process: each camera its own connection through the
// adaptor loaded by path and its own reader thread on slot 76. The cameras run in a child process (so
// this process's CPU time is the readers' and the adaptor's alone) and send 30 frames a second of
// 320x240 pictures. Printed: each camera's frames, the frames it missed (the index each frame carries
// must follow the one before), its frames per second, and the process's CPU time in all and per frame.
//
//   bench_liveview_cameras [cameras] [frames]   (default 8 cameras, 300 frames each: ten seconds)
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_link.h"
#include "emulator/camera.h"
#include "emulator/liveview_server.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;
using namespace benchutil;

namespace {

constexpr int kMaxCameras = 32;
constexpr uint32_t kFps = 30;

struct Shared {
    std::atomic<int> ready{0};  // 1 listening, -1 failed
    std::atomic<uint16_t> ptpip[kMaxCameras], live[kMaxCameras];
};

[[noreturn]] void runCameras(Shared* shared, int count) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::vector<std::unique_ptr<emu::Camera>> cameras;
    for (int i = 0; i < count; ++i) {
        cameras.push_back(std::make_unique<emu::Camera>());
        emu::LiveViewConfig live;
        live.fps = kFps;
        live.width = 320;
        live.height = 240;
        cameras.back()->addServer(std::make_unique<emu::LiveViewServer>(live));
        if (!cameras.back()->start()) {
            shared->ready = -1;
            _exit(1);
        }
        shared->ptpip[i] = cameras.back()->ptpipPort();
        shared->live[i] = cameras.back()->serverPort("liveview");
    }
    shared->ready = 1;
    int sig = 0;
    sigwait(&stop, &sig);
    for (auto& c : cameras) c->stop();
    _exit(0);
}

struct Reader {
    uint32_t frames = 0, missed = 0;
    double seconds = 0;
    bool ok = false;
};

// slot 76 for frames frames; the index in each frame's second part counts the camera's frames.
void readFrames(IDeviceConnection* conn, CameraRecord* rec, uint16_t livePort, uint32_t frames, Reader* r) {
    const std::string url = "http://127.0.0.1:" + std::to_string(livePort) + "/liveview";
    if (conn->StartHttpLiveView(url.c_str(), &rec->record) != ErrNone ||
        conn->WaitHttpLiveViewReady() != ErrNone)
        return;
    std::vector<uint8_t> buffer(conn->GetHttpLiveViewBufferSize());
    bool have = false;
    uint32_t last = 0;
    const double t0 = nowSec();
    while (r->frames < frames) {
        if (conn->GetHttpLiveViewFrame(buffer.data(), static_cast<uint32_t>(buffer.size())) != ErrNone) break;
        const uint32_t w2 = le32(buffer.data() + 8);
        if (uint64_t{w2} + 4 > buffer.size()) break;
        const uint32_t index = le32(buffer.data() + w2);
        if (have && index != last + 1) r->missed += index - last - 1;
        have = true;
        last = index;
        ++r->frames;
    }
    r->seconds = nowSec() - t0;
    r->ok = r->frames == frames;
    conn->StopHttpLiveView();
}

}  // namespace

int main(int argc, char** argv) {
    int cameras = argc > 1 ? std::atoi(argv[1]) : 8;
    if (cameras < 1 || cameras > kMaxCameras) cameras = 8;
    uint32_t frames = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 10 * kFps;
    if (frames == 0) frames = 10 * kFps;

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    Shared* shared = new (mem) Shared;
    const pid_t child = fork();
    if (child == 0) runCameras(shared, cameras);
    for (int i = 0; i < 500 && shared->ready == 0; ++i) usleep(20000);
    auto stopCameras = [&] {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    };
    if (shared->ready != 1) {
        std::fprintf(stderr, "the emulated cameras do not listen\n");
        stopCameras();
        return 1;
    }
    std::printf("%d cameras at %u fps (320x240) at once in one process, %u frames each\n", cameras, kFps,
                frames);
    Host h;
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < cameras; ++i) {
        links.push_back(std::make_unique<Link>());
        if (!h.ready || !links.back()->open(h, shared->ptpip[i])) {
            std::fprintf(stderr, "Connect to camera %d failed\n", i + 1);
            stopCameras();
            return 1;
        }
    }
    std::vector<Reader> readers(static_cast<size_t>(cameras));
    const double c0 = processCpuSeconds(), w0 = nowSec();
    std::vector<std::thread> threads;
    for (int i = 0; i < cameras; ++i)
        threads.emplace_back(readFrames, links[i]->conn, links[i]->camera.get(), shared->live[i].load(),
                             frames, &readers[static_cast<size_t>(i)]);
    for (auto& t : threads) t.join();
    const double cpu = processCpuSeconds() - c0, wall = nowSec() - w0;
    for (auto& l : links) l->release(h);
    stopCameras();

    bool all = true;
    uint64_t total = 0;
    for (int i = 0; i < cameras; ++i) {
        const Reader& r = readers[static_cast<size_t>(i)];
        all = all && r.ok && r.missed == 0;
        total += r.frames;
        std::printf("  camera %2d: %4u frames, %u missed, %5.1f fps%s\n", i + 1, r.frames, r.missed,
                    r.seconds > 0 ? r.frames / r.seconds : 0.0, r.ok ? "" : "  (FAILED)");
    }
    std::printf("  CPU in all: %.1f %% of a core, %.1f us per frame\n", cpu / wall * 100,
                total ? cpu * 1e6 / static_cast<double>(total) : 0.0);
    std::printf("  every frame of every camera delivered: %s\n", all ? "yes" : "NO");
    return all ? 0 : 1;
}
