// Live view of several cameras at once in one host process: each camera its own connection through the
// adaptor loaded by path and its own reader thread on slot 76, first direct, then each through its own
// SSH session to the camera's SSH server (the adaptor's tunnel, one tunnel thread per camera). The
// cameras run in a child process (so this process's CPU time is the readers', the adaptor's and its
// tunnels' alone) and send 30 frames a second of 320x240 pictures. Printed for each way: each camera's
// frames, the frames it missed (the index each frame carries must follow the one before), its frames
// per second, and the process's CPU time in all and per frame, with the load beside it.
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
#include "emulator/ssh_server.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;
using namespace benchutil;

namespace {

constexpr int kMaxCameras = 32;
constexpr uint32_t kFps = 30;

struct Shared {
    std::atomic<int> ready{0};  // 1 listening, -1 failed
    std::atomic<uint16_t> ptpip[kMaxCameras], live[kMaxCameras], ssh[kMaxCameras];
    char fingerprint[kMaxCameras][64] = {};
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
        cameras.back()->addServer(emu::makeSshSideServer(emu::SshServerConfig{}));
        if (!cameras.back()->start()) {
            shared->ready = -1;
            _exit(1);
        }
        shared->ptpip[i] = cameras.back()->ptpipPort();
        shared->live[i] = cameras.back()->serverPort("liveview");
        shared->ssh[i] = cameras.back()->serverPort("ssh");
        std::snprintf(shared->fingerprint[i], sizeof shared->fingerprint[i], "%s",
                      emu::sshServerOf(*cameras.back())->fingerprint().c_str());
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

// Every camera's reader at once; prints each camera and the CPU in all. True when every frame of every
// camera came.
bool readAll(std::vector<std::unique_ptr<Link>>& links, Shared* shared, int cameras, uint32_t frames) {
    std::vector<Reader> readers(static_cast<size_t>(cameras));
    const double c0 = processCpuSeconds(), w0 = nowSec();
    std::vector<std::thread> threads;
    for (int i = 0; i < cameras; ++i)
        threads.emplace_back(readFrames, links[i]->conn, links[i]->camera.get(), shared->live[i].load(),
                             frames, &readers[static_cast<size_t>(i)]);
    for (auto& t : threads) t.join();
    const double cpu = processCpuSeconds() - c0, wall = nowSec() - w0;
    bool all = true;
    uint64_t total = 0;
    for (int i = 0; i < cameras; ++i) {
        const Reader& r = readers[static_cast<size_t>(i)];
        all = all && r.ok && r.missed == 0;
        total += r.frames;
        std::printf("    camera %2d: %4u frames, %u missed, %5.1f fps%s\n", i + 1, r.frames, r.missed,
                    r.seconds > 0 ? r.frames / r.seconds : 0.0, r.ok ? "" : "  (FAILED)");
    }
    std::printf("    CPU in all: %.1f %% of a core, %.1f us per frame   (%s)\n", cpu / wall * 100,
                total ? cpu * 1e6 / static_cast<double>(total) : 0.0, loadAverage());
    std::printf("    every frame of every camera delivered: %s\n", all ? "yes" : "NO");
    return all;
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
    bool all = h.ready;
    for (const bool ssh : {false, true}) {
        std::printf(ssh ? "  each through its own SSH session (the adaptor's tunnel):\n" : "  direct:\n");
        std::vector<std::unique_ptr<Link>> links;
        for (int i = 0; i < cameras && all; ++i) {
            links.push_back(std::make_unique<Link>());
            const bool opened = ssh ? links.back()->openSsh(h, shared->ptpip[i], shared->ssh[i], "admin",
                                                            "camera-pass", shared->fingerprint[i])
                                    : links.back()->open(h, shared->ptpip[i]);
            if (!opened) {
                std::fprintf(stderr, "Connect to camera %d failed\n", i + 1);
                all = false;
            }
        }
        if (!all) break;
        all = readAll(links, shared, cameras, frames) && all;
        for (auto& l : links) l->release(h);
    }
    stopCameras();
    std::printf("every frame of every camera delivered, direct and tunnelled: %s\n", all ? "yes" : "NO");
    return all ? 0 : 1;
}
