// HTTP live view at the host's level against a plain blocking reader, in one run. The emulated camera
// runs in a child process (so this process's CPU time is the readers' and the adaptor's alone) and
// sends 30 frames a second of about 100 KB (--1080p60: 60 of 300000 bytes around a 1920x1080 picture),
// chunk boundaries apart from frame boundaries. Readers:
//   - a plain blocking reader straight to the camera's live view,
//   - slot 76 of a connection made through the loaded adaptor, direct,
//   - slot 76 through the adaptor's SSH tunnel (configured port 8080, URL port elsewhere: the local
//     forward is redirected first), and the plain reader through that same forward,
//   - slot 76 of an in-process connection that sleeps its receive waits out instead of waiting on
//     the socket, beside the same in-process connection as built.
// For each: frames per second, the time from the camera's write of a frame's last byte to the frame in
// the reader's hands (median, 99th percentile) and the process's CPU time per frame.
//
//   bench_liveview_stream [frames] [--1080p60]   (default: ten seconds per reader)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "device/device_connection_ptp.h"
#include "discovery/description.h"
#include "emulator/camera.h"
#include "emulator/liveview_server.h"
#include "emulator/ssh_server.h"
#include "host/adaptor_loader.h"
#include "host/host_device_impl.h"
#include "liveview/live_view_client.h"
#include "liveview/stream_assembly.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_library.h"
#include "peers/sshd_bed.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;
using benchutil::le32;
using benchutil::processCpuSeconds;

namespace {

// The stream's shape: 30 fps of 100 KB around a 640x480 picture, or with --1080p60 60 fps of 1920x1080
// pictures in frames of 300000 bytes, which fit the host's buffer of 307200. The chunks are the same
// in both: most that end a frame run on past the 7200 bytes the buffer has to spare.
struct Shape {
    uint32_t fps = 30, width = 640, height = 480;
    size_t frameBytes = 100 * 1024;
    std::vector<size_t> chunkSizes = {16000, 5000, 777, 30000, 4096};
};
Shape gShape;
constexpr uint32_t kMaxFrames = 100000;

// What the camera's process shares with this one.
struct Shared {
    std::atomic<int> ready{0};  // 1 listening, -1 failed
    std::atomic<uint16_t> ptpip{0}, ssh{0}, live{0};
    char fingerprint[64] = {};
    std::atomic<int64_t> sentNs[kMaxFrames];  // newest connection, by frame index; 0 not yet
};

int64_t ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

[[noreturn]] void runCamera(Shared* shared) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    emu::Camera camera;
    camera.addServer(emu::makeSshSideServer(emu::SshServerConfig{}));
    emu::LiveViewConfig live;
    live.fps = gShape.fps;
    live.width = gShape.width;
    live.height = gShape.height;
    live.quality = 90;
    live.frameBytes = gShape.frameBytes;
    live.chunkSizes = gShape.chunkSizes;
    live.onFrameSent = [shared](uint32_t index, Clock::time_point at) {
        if (index < kMaxFrames) shared->sentNs[index].store(ns(at));
    };
    camera.addServer(std::make_unique<emu::LiveViewServer>(live));
    if (!camera.start()) {
        shared->ready = -1;
        _exit(1);
    }
    shared->ptpip = camera.ptpipPort();
    shared->ssh = camera.serverPort("ssh");
    shared->live = camera.serverPort("liveview");
    std::snprintf(shared->fingerprint, sizeof shared->fingerprint, "%s",
                  emu::sshServerOf(camera)->fingerprint().c_str());
    shared->ready = 1;
    int sig = 0;
    sigwait(&stop, &sig);
    camera.stop();
    _exit(0);
}

struct Result {
    std::string name;
    uint32_t frames = 0;
    double seconds = 0, cpuSeconds = 0;
    std::vector<double> latencyUs;
    bool ok = false;
    std::string load;  // the machine's load when the run ended

    double pick(double q) const {
        if (latencyUs.empty()) return 0;
        std::vector<double> v = latencyUs;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    }
    double median() const { return pick(0.5); }
    double p99() const { return pick(0.99); }
    double cpuPerFrameUs() const { return frames ? cpuSeconds * 1e6 / frames : 0; }
};

class Run {
  public:
    Run(Result& r, Shared* shared, uint32_t frames) : r_(r), shared_(shared), frames_(frames) {
        for (auto& s : shared_->sentNs) s.store(0);
    }
    bool more() const { return r_.frames < frames_; }
    void start() {
        t0_ = Clock::now();
        c0_ = processCpuSeconds();
    }
    // One frame in the reader's hands; its index is the first word of its second part.
    void frame(const uint8_t* f, size_t size) {
        const auto got = Clock::now();
        const uint32_t w2 = le32(f + 8);
        if (uint64_t{w2} + 4 <= size) {
            const uint32_t index = le32(f + w2);
            const int64_t sent = index < kMaxFrames ? shared_->sentNs[index].load() : 0;
            if (sent) r_.latencyUs.push_back((ns(got) - sent) / 1e3);
        }
        ++r_.frames;
    }
    void finish() {
        r_.cpuSeconds = processCpuSeconds() - c0_;
        r_.seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
        r_.ok = r_.frames >= frames_;
        r_.load = benchutil::loadAverage();
    }

  private:
    Result& r_;
    Shared* shared_;
    uint32_t frames_;
    Clock::time_point t0_;
    double c0_ = 0;
};

// A blocking socket, whole reads into a large buffer, the chunked coding decoded in place.
Result plainReader(const char* name, uint16_t port, Shared* shared, uint32_t frames) {
    Result r;
    r.name = name;
    Run run(r, shared, frames);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /liveview HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return r;
    }
    std::vector<uint8_t> raw, frame, buf(256 * 1024);
    bool headers = true;
    run.start();
    while (run.more()) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        raw.insert(raw.end(), buf.begin(), buf.begin() + n);
        size_t at = 0;
        if (headers) {
            static const char kEnd[] = "\r\n\r\n";
            auto e = std::search(raw.begin(), raw.end(), kEnd, kEnd + 4);
            if (e == raw.end()) continue;
            at = static_cast<size_t>(e - raw.begin()) + 4;
            headers = false;
        }
        static const char kCrLf[] = "\r\n";
        for (;;) {
            auto lineEnd = std::search(raw.begin() + static_cast<long>(at), raw.end(), kCrLf, kCrLf + 2);
            if (lineEnd == raw.end()) break;
            const size_t size = std::strtoul(reinterpret_cast<const char*>(&raw[at]), nullptr, 16);
            const size_t body = static_cast<size_t>(lineEnd - raw.begin()) + 2;
            if (raw.size() < body + size + 2) break;
            frame.insert(frame.end(), raw.begin() + static_cast<long>(body),
                         raw.begin() + static_cast<long>(body + size));
            at = body + size + 2;
            uint32_t end = 0;
            while (run.more() && frame.size() >= 16 && ts::frameEndFromHeader(frame.data(), &end) &&
                   frame.size() >= end) {
                run.frame(frame.data(), end);
                frame.erase(frame.begin(), frame.begin() + end);
            }
        }
        raw.erase(raw.begin(), raw.begin() + static_cast<long>(at));
    }
    run.finish();
    ::close(fd);
    return r;
}

Result slotReader(const char* name, IDeviceConnection* conn, CameraObjectInfo* record, const std::string& url,
                  Shared* shared, uint32_t frames) {
    Result r;
    r.name = name;
    Run run(r, shared, frames);
    if (conn->StartHttpLiveView(url.c_str(), record) != ErrNone || conn->WaitHttpLiveViewReady() != ErrNone) {
        std::fprintf(stderr, "%s: the stream does not start\n", name);
        return r;
    }
    std::vector<uint8_t> buffer(conn->GetHttpLiveViewBufferSize());
    run.start();
    while (run.more()) {
        if (conn->GetHttpLiveViewFrame(buffer.data(), static_cast<uint32_t>(buffer.size())) != ErrNone) break;
        run.frame(buffer.data(), buffer.size());
    }
    run.finish();
    conn->StopHttpLiveView();
    return r;
}

void print(const Result& r) {
    std::printf(
        "  %-44s %5u frames %5.1f fps  latency median %7.1f us  p99 %7.1f us  CPU %6.1f us/frame%s   %s\n",
        r.name.c_str(), r.frames, r.seconds > 0 ? r.frames / r.seconds : 0.0, r.median(), r.p99(),
        r.cpuPerFrameUs(), r.ok ? "" : "  (FAILED)", r.load.c_str());
}

void compare(const char* what, const Result& a, const Result& b) {
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("  %-52s median latency x%.2f, p99 x%.2f, CPU per frame x%.2f\n", what,
                ratio(a.median(), b.median()), ratio(a.p99(), b.p99()),
                ratio(a.cpuPerFrameUs(), b.cpuPerFrameUs()));
}

// The plain reader through a forward of an SshClient linked in, where the timing seam reaches: as
// built, and with one thing on the tunnelled path changed at a time.
void tunnelVariants(std::vector<Result>& results, const char* server, uint16_t sshPort, const char* user,
                    const char* password, uint16_t livePort, Shared* shared, uint32_t frames) {
    struct Variant {
        const char* name;
        void (*apply)(ts::ssh::SshTiming&);
    };
    const Variant variants[] = {
        {"as built", [](ts::ssh::SshTiming&) {}},
        {"no quick-ACK re-arm", [](ts::ssh::SshTiming& t) { t.quickAckRearm = false; }},
        {"Nagle on at the local socket", [](ts::ssh::SshTiming& t) { t.localNoDelay = false; }},
        {"select time-out 1 ms", [](ts::ssh::SshTiming& t) { t.selectMs = 1; }},
        {"one read per channel and pass", [](ts::ssh::SshTiming& t) { t.readRounds = 1; }},
        {"100 reads per channel and pass", [](ts::ssh::SshTiming& t) { t.readRounds = 100; }},
    };
    ts::ssh::setSshLibraryPath(TS_SSHLIB_FILE);
    for (const Variant& v : variants) {
        ts::ssh::resetSshTiming();
        v.apply(ts::ssh::sshTiming());
        ts::LogTarget quiet;
        ts::ssh::SshClient client(&quiet);
        const uint16_t local = peers::freeLoopbackPort();
        if (client.Connect("127.0.0.1", sshPort) != 0 ||
            client.Authenticate(user, password, ts::ssh::kUserAuthKeyboardInteractive) != 0 ||
            client.StartTunnel({{"localhost", local, "localhost", livePort}}) != 0) {
            std::fprintf(stderr, "the tunnel to %s did not start\n", server);
            continue;
        }
        results.push_back(plainReader(("tunnel in process, " + std::string(server) + ", " + v.name).c_str(),
                                      local, shared, frames));
        client.Disconnect();
    }
    ts::ssh::resetSshTiming();
}

std::vector<uint8_t> blobFor(uint32_t address) {
    std::vector<uint8_t> blob(ts::kBlobLocationOffset, 0);
    ts::DescriptionBlob head{};
    std::memset(&head, 0, sizeof head);
    head.blobSize = static_cast<uint32_t>(blob.size());
    head.ipAddress = address;
    std::memcpy(head.udn, "00000000-0000-1010-8000-0123456789ab", 36);
    std::memcpy(blob.data(), &head, sizeof head);
    return blob;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t frames = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--1080p60") == 0) {
            gShape = Shape{60, 1920, 1080, 300000, Shape{}.chunkSizes};
        } else {
            frames = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
        }
    }
    if (frames == 0 || frames >= kMaxFrames) frames = 10 * gShape.fps;

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    Shared* shared = new (mem) Shared;
    const pid_t child = fork();
    if (child == 0) runCamera(shared);
    for (int i = 0; i < 500 && shared->ready == 0; ++i) usleep(20000);
    if (shared->ready != 1) {
        std::fprintf(stderr, "the emulated camera does not listen\n");
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return 1;
    }
    const uint16_t livePort = shared->live;
    const std::string url = "http://127.0.0.1:" + std::to_string(livePort) + "/liveview";
    std::printf(
        "HTTP live view on loopback: %u fps, %zu-byte frames (a %ux%u JPEG inside), %u frames per reader\n",
        gShape.fps, gShape.frameBytes, gShape.width, gShape.height, frames);

    host::AdaptorLoader adaptor;
    if (!adaptor.load(TS_ADAPTOR_PATH) || !adaptor.Init()) {
        std::fprintf(stderr, "cannot load the adaptor: %s\n", adaptor.error().c_str());
        return 1;
    }
    std::vector<uint8_t> blob = blobFor(0x0100007F);
    CameraObjectInfo record{};
    record.blob = blob.data();
    record.blobSize = static_cast<uint32_t>(blob.size());
    record.blobKind = kBlobKindDescription;
    record.ptpipPort = shared->ptpip;
    record.liveViewPort = 8080;  // the URL's port decides (direct), or the forward is redirected to it (SSH)
    host::HostDeviceImpl device;
    ConnectContext context{&device, 0, 0, nullptr};
    ConnectionSettings settings{};
    ConnectionSettings* s = &settings;

    std::vector<Result> results;
    results.push_back(plainReader("plain blocking reader, direct", livePort, shared, frames));
    IDeviceConnection* direct =
        adaptor.Connect(&record, &context, &s, ConnectModeRemote, nullptr, nullptr, nullptr, 0, 0);
    if (direct) {
        results.push_back(
            slotReader("slot 76 through the adaptor, direct", direct, &record, url, shared, frames));
        adaptor.ReleaseConnection(&direct);
    }

    record.sshSupport = 1;
    record.sshPort = shared->ssh;
    const std::string fp = shared->fingerprint;
    IDeviceConnection* tunnelled =
        adaptor.Connect(&record, &context, &s, ConnectModeRemote, "admin", "camera-pass", fp.c_str(),
                        static_cast<uint32_t>(fp.size()), 0);
    if (tunnelled) {
        results.push_back(
            slotReader("slot 76 through the adaptor, SSH tunnel", tunnelled, &record, url, shared, frames));
        uint16_t ports[4] = {};
        uint32_t count = 0;
        tunnelled->GetConnectPorts(ports, &count);
        // The local live-view forward now leads to the camera's live view (slot 72 redirected it).
        results.push_back(plainReader("plain blocking reader, same SSH forward", ports[3], shared, frames));
        adaptor.ReleaseConnection(&tunnelled);
    } else {
        std::fprintf(stderr, "Connect over SSH failed: 0x%x\n", settings.errorCode);
    }
    // The same through OpenSSH's sshd in place of the emulated camera's SSH server, where it can run:
    // it tells the adaptor's tunnel apart from the server at the other end.
    peers::SshdBed sshd;
    const std::string sshdWhy = sshd.start();
    if (sshdWhy.empty()) {
        record.sshPort = sshd.port;
        const std::string sshdFp = sshd.keygenFingerprint() + "=";
        IDeviceConnection* viaSshd =
            adaptor.Connect(&record, &context, &s, ConnectModeRemote, sshd.user.c_str(),
                            sshd.password.c_str(), sshdFp.c_str(), static_cast<uint32_t>(sshdFp.size()), 0);
        if (viaSshd) {
            results.push_back(slotReader("slot 76 through the adaptor, tunnel to sshd", viaSshd, &record, url,
                                         shared, frames));
            uint16_t ports[4] = {};
            uint32_t count = 0;
            viaSshd->GetConnectPorts(ports, &count);
            results.push_back(
                plainReader("plain blocking reader, same sshd forward", ports[3], shared, frames));
            adaptor.ReleaseConnection(&viaSshd);
        }
    } else {
        std::printf("  (no run through OpenSSH's sshd: %s)\n", sshdWhy.c_str());
    }
    // Each change on the tunnelled path against the path as built, through both servers (both keep
    // Nagle's algorithm on for the forwarded stream, as a camera's server would).
    const uint32_t variantFrames = std::min<uint32_t>(frames, 150);
    tunnelVariants(results, "camera's server", shared->ssh, "admin", "camera-pass", livePort, shared,
                   variantFrames);
    if (sshdWhy.empty())
        tunnelVariants(results, "sshd", sshd.port, sshd.user.c_str(), sshd.password.c_str(), livePort, shared,
                       variantFrames);
    adaptor.Release();

    // The same slots linked in, where the timing seam reaches: sleeping the waits out against waiting on
    // the socket with the same bounds.
    record.sshSupport = 0;
    DeviceConnectionPTP inProcess;
    ConnectContext ctx{};
    if (inProcess.connectSequence(&record, &ctx, &s, 0, nullptr, nullptr, nullptr, 0, 0) == ErrNone) {
        ts::liveViewTiming().waitOnSocket = false;
        results.push_back(slotReader("slot 76 in process, sleeping between attempts", &inProcess, &record,
                                     url, shared, frames));
        ts::resetLiveViewTiming();
        results.push_back(slotReader("slot 76 in process, waiting on the socket", &inProcess, &record, url,
                                     shared, frames));
        inProcess.releaseDisconnect();
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);

    bool ok = results.size() >= 6;
    for (const Result& r : results) {
        print(r);
        ok = ok && r.ok;
    }
    auto find = [&](const char* name) -> const Result* {
        for (const Result& r : results)
            if (r.name == name) return &r;
        return nullptr;
    };
    auto compareNamed = [&](const char* what, const char* a, const char* b) {
        if (find(a) && find(b)) compare(what, *find(a), *find(b));
    };
    compareNamed("slot 76 / plain reader, direct:", "slot 76 through the adaptor, direct",
                 "plain blocking reader, direct");
    compareNamed("slot 76 / plain reader, through the SSH forward:",
                 "slot 76 through the adaptor, SSH tunnel", "plain blocking reader, same SSH forward");
    compareNamed("slot 76 / plain reader, through the sshd forward:",
                 "slot 76 through the adaptor, tunnel to sshd", "plain blocking reader, same sshd forward");
    for (const char* server : {"camera's server", "sshd"}) {
        const std::string base = "tunnel in process, " + std::string(server) + ", ";
        for (const char* v : {"no quick-ACK re-arm", "Nagle on at the local socket", "select time-out 1 ms",
                              "one read per channel and pass", "100 reads per channel and pass"}) {
            const std::string what = std::string(server) + ", " + v + " / as built:";
            compareNamed(what.c_str(), (base + v).c_str(), (base + "as built").c_str());
        }
    }
    // Against a plain reader straight to the camera (goal: median at most direct + 2 ms, p99 + 5 ms).
    if (const Result* direct = find("plain blocking reader, direct"))
        for (const char* name :
             {"slot 76 through the adaptor, SSH tunnel", "slot 76 through the adaptor, tunnel to sshd",
              "plain blocking reader, same SSH forward", "plain blocking reader, same sshd forward"})
            if (const Result* t = find(name))
                std::printf("  %-52s median %+.2f ms, p99 %+.2f ms against the direct plain reader\n", name,
                            (t->median() - direct->median()) / 1000.0, (t->p99() - direct->p99()) / 1000.0);
    compareNamed("sleeping / waiting on the socket:", "slot 76 in process, sleeping between attempts",
                 "slot 76 in process, waiting on the socket");
    return ok ? 0 : 1;
}
