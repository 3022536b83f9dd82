// HTTP live view through slot 76 against a plain blocking reader, in one run: the emulated camera on
// loopback sends 30 frames a second of about 100 KB (chunk boundaries apart from frame boundaries). For
// each reader: frames per second received, the time from the camera's write of a frame's last byte to
// the frame in the reader's hands (median and 99th percentile), and the reader's CPU time per frame.
// Slot 76 runs twice: waiting on the socket between receive attempts (the build's way), and sleeping
// the same bound out instead.
//
//   bench_liveview_stream [frames]   (default 300: ten seconds per reader)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "device/device_connection_ptp.h"
#include "discovery/description.h"
#include "emulator/camera.h"
#include "emulator/liveview_server.h"
#include "liveview/live_view_client.h"
#include "platform/platform.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kFps = 30;
constexpr size_t kFrameBytes = 100 * 1024;

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Result {
    const char* name = "";
    uint32_t frames = 0;
    double seconds = 0, cpuSeconds = 0;
    std::vector<double> latencyUs;
    bool ok = false;

    double median() const { return pick(0.5); }
    double p99() const { return pick(0.99); }
    double pick(double q) const {
        if (latencyUs.empty()) return 0;
        std::vector<double> v = latencyUs;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    }
};

// The frame's index, which the camera writes at the start of the frame's second part.
bool frameIndex(const uint8_t* frame, size_t size, uint32_t* index) {
    const uint32_t w2 = le32(frame + 8);
    if (uint64_t{w2} + 4 > size) return false;
    *index = le32(frame + w2);
    return true;
}

void note(Result& r, emu::LiveViewServer& server, const uint8_t* frame, size_t size, Clock::time_point got) {
    uint32_t index = 0;
    if (!frameIndex(frame, size, &index)) return;
    auto sent = server.frameSentAt(index);
    if (!sent) return;
    r.latencyUs.push_back(std::chrono::duration<double, std::micro>(got - *sent).count());
}

// A blocking socket, whole reads into a large buffer, the chunked coding decoded in place.
Result plainReader(emu::LiveViewServer& server, uint32_t frames) {
    Result r;
    r.name = "plain blocking reader";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return r;
    const std::string request = "GET /liveview HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return r;

    std::vector<uint8_t> raw;    // received, not yet decoded
    std::vector<uint8_t> frame;  // decoded bytes of the frame being assembled
    bool headers = true;
    std::vector<uint8_t> buf(256 * 1024);
    const auto t0 = Clock::now();
    const double c0 = threadCpuSeconds();
    while (r.frames < frames) {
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
        for (;;) {
            auto lineEnd = std::search(raw.begin() + static_cast<long>(at), raw.end(), "\r\n", "\r\n" + 2);
            if (lineEnd == raw.end()) break;
            const size_t size = std::strtoul(reinterpret_cast<const char*>(&raw[at]), nullptr, 16);
            const size_t body = static_cast<size_t>(lineEnd - raw.begin()) + 2;
            if (raw.size() < body + size + 2) break;
            frame.insert(frame.end(), raw.begin() + static_cast<long>(body), raw.begin() + static_cast<long>(body + size));
            at = body + size + 2;
            uint32_t end = 0;
            while (frame.size() >= 16 && ts::frameEndFromHeader(frame.data(), &end) && frame.size() >= end) {
                note(r, server, frame.data(), end, Clock::now());
                ++r.frames;
                frame.erase(frame.begin(), frame.begin() + end);
            }
        }
        raw.erase(raw.begin(), raw.begin() + static_cast<long>(at));
    }
    r.cpuSeconds = threadCpuSeconds() - c0;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    r.ok = r.frames == frames;
    return r;
}

Result slotReader(const char* name, DeviceConnectionPTP& conn, CameraObjectInfo& record, emu::LiveViewServer& server,
                  uint32_t frames) {
    Result r;
    r.name = name;
    if (conn.StartHttpLiveView(server.url().c_str(), &record) != ErrNone) return r;
    if (conn.WaitHttpLiveViewReady() != ErrNone) return r;
    std::vector<uint8_t> buffer(conn.GetHttpLiveViewBufferSize());
    const auto t0 = Clock::now();
    const double c0 = threadCpuSeconds();
    while (r.frames < frames) {
        if (conn.GetHttpLiveViewFrame(buffer.data(), static_cast<uint32_t>(buffer.size())) != ErrNone) break;
        note(r, server, buffer.data(), buffer.size(), Clock::now());
        ++r.frames;
    }
    r.cpuSeconds = threadCpuSeconds() - c0;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    conn.StopHttpLiveView();
    r.ok = r.frames == frames;
    return r;
}

void print(const Result& r) {
    std::printf("  %-34s %5u frames  %5.1f fps  latency median %7.1f us  p99 %7.1f us  CPU %6.1f us/frame%s\n",
                r.name, r.frames, r.seconds > 0 ? r.frames / r.seconds : 0.0, r.median(), r.p99(),
                r.frames ? r.cpuSeconds * 1e6 / r.frames : 0.0, r.ok ? "" : "  (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 300;

    emu::Camera camera;
    emu::LiveViewConfig live;
    live.fps = kFps;
    live.width = 640;
    live.height = 480;
    live.quality = 90;
    live.frameBytes = kFrameBytes;
    live.chunkSizes = {16000, 5000, 777, 30000, 4096};
    auto owned = std::make_unique<emu::LiveViewServer>(live);
    emu::LiveViewServer& server = *owned;
    camera.addServer(std::move(owned));
    if (!camera.start()) {
        std::fprintf(stderr, "the emulated camera cannot listen on loopback\n");
        return 1;
    }

    ts::DescriptionFields fields{};
    std::strcpy(fields.udn, "00000000-0000-1010-8000-0123456789ab");
    ts::DeviceDescription desc;
    uint32_t loopback = 0;
    plat::parseIPv4("127.0.0.1", &loopback);
    ts::fillDescription(desc, loopback, fields, "");
    CameraObjectInfo record{};
    record.blob = ts::serializeDescription(desc, &record.blobSize);
    record.blobKind = kBlobKindDescription;
    record.ptpipPort = camera.ptpipPort();
    record.liveViewPort = 8080;  // the URL's port decides
    ConnectionSettings settings{};
    uint8_t guid[16] = {1};
    settings.initiatorGuid = guid;
    ConnectionSettings* settingsRef = &settings;
    ConnectContext ctx{};
    DeviceConnectionPTP conn;
    if (conn.connectSequence(&record, &ctx, &settingsRef, 0, nullptr, nullptr, nullptr, 0, 0) != ErrNone) {
        std::fprintf(stderr, "cannot connect to the emulated camera\n");
        return 1;
    }

    std::printf("HTTP live view, direct on loopback: %u fps, %zu-byte frames (640x480 JPEG inside), %u frames per reader\n",
                kFps, kFrameBytes, frames);
    const Result plain = plainReader(server, frames);
    const Result polled = slotReader("slot 76 (waits on the socket)", conn, record, server, frames);
    ts::liveViewTiming().waitOnSocket = false;
    const Result slept = slotReader("slot 76 (sleeps between attempts)", conn, record, server, frames);
    ts::resetLiveViewTiming();
    print(plain);
    print(polled);
    print(slept);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  slot 76 / plain reader: median latency x%.2f, p99 x%.2f, CPU per frame x%.2f\n",
                ratio(polled.median(), plain.median()), ratio(polled.p99(), plain.p99()),
                ratio(polled.frames ? polled.cpuSeconds / polled.frames : 0,
                      plain.frames ? plain.cpuSeconds / plain.frames : 0));
    std::printf("  sleeping / waiting on the socket: median latency x%.2f, p99 x%.2f, CPU per frame x%.2f\n",
                ratio(slept.median(), polled.median()), ratio(slept.p99(), polled.p99()),
                ratio(slept.frames ? slept.cpuSeconds / slept.frames : 0,
                      polled.frames ? polled.cpuSeconds / polled.frames : 0));

    conn.releaseDisconnect();
    std::free(record.blob);
    camera.stop();
    return plain.ok && polled.ok && slept.ok ? 0 : 1;
}
