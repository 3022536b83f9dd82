// Data-in throughput and memory of the transport: a 256 MiB object from the emulated camera on loopback,
// read through sendCmdReq, against a plain reader that recv()s the same bytes in 1 MiB reads into one
// block. Each reader runs in a child process of its own, so its memory high-water mark is its own.
//
//   bench_ptpip_datain [MiB]       (default 256)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/plain_client.h"
#include "emulator/camera.h"
#include "ptpip/packets.h"
#include "ptpip/ptpip_connection.h"

// The same binary plays two roles. As parent it starts an emulated camera for one packet layout
// after another and spawns itself with --child for each measurement; as child it connects to that
// camera, times a single GetObject reply and prints one line holding success, seconds and memory
// growth in KiB. The parent reads that line through a pipe, keeps the fastest of three runs per
// reader and sets the two side by side. The camera lives in the parent, so it has to stay up until
// its children have exited.
extern char** environ;

namespace {

// Parent and children compile in the same seed, so it isn't passed on the command line; the
// camera's pattern and checkPattern must both use it.
constexpr uint32_t kSeed = 7;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint32_t kHandle = 0xFFFFC001;

using namespace benchutil;

// For 10000 bytes this compares offsets 0, 4093 and 8186, then 9999 below. The stride is not a
// multiple of a power of two, so successive samples fall at different offsets within a 4 KiB page.
bool checkPattern(const uint8_t* p, uint64_t size) {
    // Spot checks across the block: enough to catch a shifted or torn payload.
    for (uint64_t i = 0; i < size; i += 4093)
        if (p[i] != emu::patternByte(kSeed, i)) return false;
    // The stride seldom lands on the final byte, so it is checked apart; the size test keeps size
    // - 1 from wrapping on an empty object.
    return size == 0 || p[size - 1] == emu::patternByte(kSeed, size - 1);
}

// --- Children ---------------------------------------------------------------------------------------

int runTransport(uint16_t port, uint64_t size) {
    ts::ptpipconnection tp;
    const uint16_t ports[4] = {22, 64321, port, 8080};
    const ts::PtpipResult opened = tp.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0);
    if (opened != ts::PTPIP_OK) {
        std::fprintf(stderr, "transport: open failed %d\n", ts::toInt(opened));
        return 2;
    }
    // Taken once the connection is open, so memory already resident from set-up stays out of the
    // growth reported.
    const long base = statusKiB("VmRSS");
    const uint32_t handle = kHandle;
    uint8_t* data = nullptr;
    uint64_t got = 0;
    const double t0 = nowSec();
    const ts::PtpipResult r =
        tp.sendCmdReq(kOpGetObject, &handle, 1, &data, &got, ts::PTPIP_TIMEOUT_DEFAULT_MS);
    const double t1 = nowSec();
    // Clock and high-water mark are both read before the payload check, which therefore adds to
    // neither.
    const long peak = statusKiB("VmHWM");
    // The order matters: data is dereferenced only after the call succeeded and the length
    // matched.
    const bool ok = r == ts::PTPIP_OK && got == size && checkPattern(data, got);
    if (!ok)
        std::fprintf(stderr, "transport: result %d, %llu of %llu bytes\n", ts::toInt(r),
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(size));
    ts::ptpipconnection::releaseData(data);
    // Standard output is the pipe to the parent, which parses exactly these three fields;
    // diagnostics go to stderr for that reason.
    std::printf("%d %.6f %ld\n", ok ? 1 : 0, t1 - t0, peak - base);
    return ok ? 0 : 3;
}

// packets must equal the count in the camera's layout, because the reply length is computed, not
// parsed. Too high a count would leave recv waiting for bytes that never come; too low a one would
// stop short of the response.
int runPlain(uint16_t port, uint64_t size, uint32_t packets) {
    const int fd = plainConnect(port);
    if (fd < 0) return 2;
    const uint64_t wire = wireOf(size, packets);
    const long base = statusKiB("VmRSS");
    const double t0 = nowSec();
    const uint32_t handle = kHandle;
    if (!sendAllRaw(fd, ts::ptpip::buildOperationRequest(1, kOpGetObject, 2, &handle, 1))) return 2;
    // Allocated inside the timed span, so the page faults of first touching the block count. It
    // holds the packet headers too: 256 MiB in one packet needs 268435456 + 58 bytes.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(wire));
    if (!block) return 2;
    const bool got = readInto(fd, block, wire);
    const double t1 = nowSec();
    const long peak = statusKiB("VmHWM");
    // The response is the last 14 bytes, with its packet type 4 bytes in; 7 is the PTP/IP
    // operation response. Finding it there shows that the framing added up, while the payload
    // itself is not compared.
    const bool ok = got && ts::ptpip::readU32(block + wire - 14 + 4) == 7;
    std::free(block);
    ::close(fd);
    std::printf("%d %.6f %ld\n", ok ? 1 : 0, t1 - t0, peak - base);
    return ok ? 0 : 3;
}

// --- Parent -----------------------------------------------------------------------------------------

struct Sample {
    // Stays false on every early return of runChild, and in main marks a best slot that has no run
    // yet.
    bool ok = false;
    double seconds = 0;
    // Growth over the child's resident size before the transfer, not an absolute peak.
    long peakKiB = 0;
};

// Runs one reader to completion and returns its sample; a failed spawn, a crash or incomplete
// output all come back with ok false.
Sample runChild(const char* self, const char* kind, uint16_t port, uint64_t size, uint32_t packets) {
    Sample s;
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return s;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    const std::string portText = std::to_string(port), sizeText = std::to_string(size),
                      packetsText = std::to_string(packets);
    char* argv[] = {const_cast<char*>(self),
                    const_cast<char*>("--child"),
                    const_cast<char*>(kind),
                    const_cast<char*>(portText.c_str()),
                    const_cast<char*>(sizeText.c_str()),
                    const_cast<char*>(packetsText.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipeFd[1]);
    if (rc != 0) {
        ::close(pipeFd[0]);
        return s;
    }
    char buf[256] = {};
    size_t used = 0;
    // Reads until end of file, which arrives only because the parent closed its own write end
    // above. One byte is held back so the zeroed buffer stays terminated for sscanf.
    for (ssize_t k; used < sizeof buf - 1 && (k = ::read(pipeFd[0], buf + used, sizeof buf - 1 - used)) > 0;)
        used += static_cast<size_t>(k);
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int ok = 0;
    // A child that quit before printing leaves fewer than three fields, and one killed by a signal
    // fails WIFEXITED.
    if (std::sscanf(buf, "%d %lf %ld", &ok, &s.seconds, &s.peakKiB) == 3) s.ok = ok == 1 && WIFEXITED(status);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        if (argc != 6) return 1;
        const uint16_t port = static_cast<uint16_t>(std::atoi(argv[3]));
        const uint64_t size = std::strtoull(argv[4], nullptr, 10);
        const uint32_t packets = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
        return std::strcmp(argv[2], "transport") == 0 ? runTransport(port, size)
                                                      : runPlain(port, size, packets);
    }
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    // Text that isn't a number also parses to 0 and ends up here.
    if (mib == 0) {
        std::printf("usage: bench_ptpip_datain [MiB]\n");
        return 1;
    }
    const uint64_t size = mib << 20;
    // readlink adds no terminator; the zeroed array and the spare byte supply it.
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

    std::printf("ptpip data-in: %llu MiB object over loopback, best of 3 runs each\n",
                static_cast<unsigned long long>(mib));
    bool allMet = true;
    // The object goes out once as a single Data packet and once as packets of 1 MiB each.
    for (uint32_t packets : {1u, static_cast<uint32_t>(mib)}) {
        emu::CameraConfig cfg;
        // The plain reader sends its request straight after the Init exchange, without opening a
        // session.
        cfg.requireSession = false;
        emu::Camera camera(cfg);
        if (!camera.start()) {
            std::printf("emulator did not start\n");
            return 1;
        }
        emu::Answer a;
        a.data = emu::DataSource::pattern(size, kSeed);
        a.layout = emu::DataLayout{packets, 0, 0};
        camera.setAnswer(kOpGetObject, a);

        Sample best[2];
        const char* kinds[2] = {"transport", "plain"};
        for (int round = 0; round < 3; ++round) {
            // The readers take turns within each round, so a change in machine load tends to touch
            // both.
            for (int k = 0; k < 2; ++k) {
                Sample s = runChild(self, kinds[k], camera.ptpipPort(), size, packets);
                if (!s.ok) {
                    std::printf("%s reader failed\n", kinds[k]);
                    return 1;
                }
                // The whole sample is replaced, so the memory figure printed belongs to the
                // fastest run and is not the lowest or highest of the three.
                if (!best[k].ok || s.seconds < best[k].seconds) best[k] = s;
            }
        }
        const double mibT = static_cast<double>(mib) / best[0].seconds;
        const double mibP = static_cast<double>(mib) / best[1].seconds;
        const double ratio = mibT / mibP;
        const long blockKiB = static_cast<long>(size >> 10);
        // For 256 MiB the block is 262144 KiB, so a growth of 270000 KiB leaves 7856 KiB over,
        // within the 16384 allowed.
        const long overKiB = best[0].peakKiB - blockKiB;
        // Plain at 0.30 s against transport at 0.40 s gives a ratio of 0.75, which just meets the
        // goal.
        const bool met = ratio >= 0.75 && overKiB <= 16 * 1024;
        allMet = allMet && met;
        std::printf("  %u Data packet(s) of %llu KiB:\n", packets,
                    static_cast<unsigned long long>((size / packets) >> 10));
        std::printf("    transport sendCmdReq: %8.1f MiB/s, peak memory +%ld KiB (block + %ld KiB)\n", mibT,
                    best[0].peakKiB, overKiB);
        std::printf("    plain 1 MiB recv():   %8.1f MiB/s, peak memory +%ld KiB\n", mibP, best[1].peakKiB);
        std::printf(
            "    ratio %.3f (goal >= 0.75), transport memory over the block %.1f MiB (goal <= 16): %s\n",
            ratio, static_cast<double>(overKiB) / 1024.0, met ? "met" : "NOT met");
    }
    // A missed goal is printed, not signalled: the benchmark run goes on to the next benchmark.
    std::printf("goals %s\n", allMet ? "met" : "NOT met");
    return 0;
}
