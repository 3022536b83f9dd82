// The transport's data path and idle cost as the host sees them: the adaptor loaded by path, a
// connection opened through Connect, the slots called through IDeviceConnection. Each figure is
// printed beside its anchor from the same run and its goal:
//   - slot 14 (GetImage) of a large object against a plain reader that recv()s the same reply in 1 MiB
//     reads into one block, with one Data packet and with many; peak memory beyond the host's buffer;
//   - slot 18 (GetImagePart) in 1 MiB and 16 MiB parts against a plain reader of the same partial reads;
//   - slot 7 (GetProperty) 2000 times against a plain client of the same request, and system calls per
//     transaction (strace -c, when strace is there);
//   - 64 idle connections: CPU and resident memory, and the time ReleaseConnection takes;
//   - instructions per MiB of the slot 14 path beside the plain reader's (callgrind, 32 MiB), when
//     valgrind is there.
// Every reader runs in a child process of its own, so its memory high-water mark is its own.
//
//   bench_slots_datain [MiB]       (default 256)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without the valgrind header both macros become void expressions, so the counted paths in the
// children still compile and simply count nothing.
#define CALLGRIND_START_INSTRUMENTATION ((void)0)
#define CALLGRIND_STOP_INSTRUMENTATION ((void)0)
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/host_link.h"
#include "bench/plain_client.h"
#include "emulator/camera.h"
#include "ptpip/packets.h"
#include "ts_ptp_ip/result_codes.h"

extern char** environ;

namespace {

using namespace vantor_kestrel;

// The parent fills the emulated object with this seed and checkPattern in the child compares
// against it; both sides must use the same value or each slot run fails its check.
constexpr uint32_t kSeed = 7;
constexpr uint16_t kOpGetObject = 0x1009;
constexpr uint16_t kOpGetPartial = 0x101B;
constexpr uint16_t kOpGetProperty = 0x9209;
constexpr uint32_t kHandle = 0xFFFFC001;

using namespace benchutil;

// User plus system time of the whole process, all threads together, in seconds. childIdle takes
// the difference of two readings, so work done on library threads is counted as well.
double cpuSec() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Samples every 4093rd byte and the last one instead of comparing the whole block. For a size of
// 8192 it looks at 0, 4093, 8186 and 8191. The stride is not a power of two, so the samples drift
// across page and packet boundaries. The last byte catches a reply cut short. Size 0 passes
// without touching p. The parameter from is the pattern offset of p[0].
bool checkPattern(const uint8_t* p, uint64_t size, uint64_t from = 0) {
    for (uint64_t i = 0; i < size; i += 4093)
        if (p[i] != emu::patternByte(kSeed, from + i)) return false;
    return size == 0 || p[size - 1] == emu::patternByte(kSeed, from + size - 1);
}

// --- A plain client on a bare socket ------------------------------------------------------------------

// --- Children: each prints "ok seconds peakKiB value" ----------------------------------------------------

void report(bool ok, double seconds, long kib, double value) {
    // runChild scans this line by position, so the order and number of fields here and its sscanf
    // format have to change together.
    std::printf("%d %.6f %ld %.3f\n", ok ? 1 : 0, seconds, kib, value);
}

// Exit codes shared by the measuring children: 2 when the setup fails, 3 when the transfer or its
// check fails, 0 when the figures can be used. runChild accepts a run only with exit code 0 and a
// printed ok of 1.
int childSlot14(uint16_t port, uint64_t size, bool counted) {
    Host h;
    Link l;
    if (!h.ready || !l.open(h, port)) return 2;
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size));
    if (!buf) return 2;
    std::memset(buf, 1, size);  // resident before the read (a zero fill may become a lazy calloc)
    // Taken once the buffer is resident, so that peak minus base leaves the buffer out and shows
    // what the transfer itself added.
    const long base = statusKiB("VmRSS");
    DataRecord rec{0, static_cast<uint32_t>(size), buf};
    // runChild's callgrind wrapper starts with instrumentation off, so only the stretch between
    // the two macros is counted: the GetImage call, without connect, memset or pattern check.
    if (counted) CALLGRIND_START_INSTRUMENTATION;
    const double t0 = nowSec();
    const uint32_t r = l.conn->GetImage(&rec);
    const double t1 = nowSec();
    if (counted) CALLGRIND_STOP_INSTRUMENTATION;
    const long peak = statusKiB("VmHWM");
    // Checked after the clock, the counter and the peak reading, so verification adds nothing to
    // the figures.
    const bool ok = r == ErrNone && checkPattern(buf, size);
    std::free(buf);
    l.release(h);
    report(ok, t1 - t0, peak - base, 0);
    return ok ? 0 : 3;
}

// The anchor for slot 14. The number of bytes to read is worked out beforehand from size and
// packets, so packets must equal the layout the parent gave the camera; otherwise the read would
// wait for bytes that never come or stop before the end of the reply.
int childPlain(uint16_t port, uint64_t size, uint32_t packets, bool counted) {
    int fd = plainConnect(port);
    if (fd < 0) return 2;
    const uint64_t wire = wireOf(size, packets);
    // The block is resident before the read, as the host's buffer is for the slots.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(wire));
    if (!block) return 2;
    std::memset(block, 1, wire);
    const long base = statusKiB("VmRSS");
    if (counted) CALLGRIND_START_INSTRUMENTATION;
    // The clock starts before the request goes out, so the round trip is included, just as it is
    // inside GetImage.
    const double t0 = nowSec();
    const uint32_t handle = kHandle;
    if (!sendAllRaw(fd, ts::ptpip::buildOperationRequest(1, kOpGetObject, 2, &handle, 1))) return 2;
    const bool got = readInto(fd, block, wire);
    const double t1 = nowSec();
    if (counted) CALLGRIND_STOP_INSTRUMENTATION;
    const long peak = statusKiB("VmHWM");
    // The last packet should be the PTP/IP operation response. Without parameters it is 14 bytes:
    // length 4, type 4, code 2, transaction 4. The type therefore sits at wire - 14 + 4, and 7 is
    // the type of a response. A wrong wire length shows up here too, because the tail would not
    // line up.
    const bool ok = got && ts::ptpip::readU32(block + wire - 14 + 4) == 7;
    std::free(block);
    ::close(fd);
    report(ok, t1 - t0, peak - base, 0);
    return ok ? 0 : 3;
}

// Reads the object part by part straight into its final place in one buffer. size must be a
// multiple of part, because each call is offered a full part: a remainder would let the last one
// reach past the end of buf. main guarantees this by accepting only multiples of 16 MiB.
int childSlot18(uint16_t port, uint64_t size, uint64_t part) {
    Host h;
    Link l;
    if (!h.ready || !l.open(h, port)) return 2;
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(size));
    if (!buf) return 2;
    std::memset(buf, 1, size);
    const long base = statusKiB("VmRSS");
    bool ok = true;
    const double t0 = nowSec();
    for (uint64_t at = 0; at < size && ok; at += part) {
        // Offset, length and target advance together: with 16 MiB parts the second call asks for
        // offset 16777216 and writes at buf + 16777216. rec.size is compared after the call, so a
        // part reported with another length ends the loop and fails the run.
        DataRecord rec{static_cast<uint32_t>(at), static_cast<uint32_t>(part), buf + at};
        ok = l.conn->GetImagePart(&rec) == ErrNone && rec.size == part;
    }
    const double t1 = nowSec();
    const long peak = statusKiB("VmHWM");
    ok = ok && checkPattern(buf, size);
    std::free(buf);
    l.release(h);
    report(ok, t1 - t0, peak - base, 0);
    return ok ? 0 : 3;
}

int childPlain18(uint16_t port, uint64_t size, uint64_t part) {
    int fd = plainConnect(port);
    if (fd < 0) return 2;
    const uint64_t parts = size / part;
    const uint64_t wirePart = wireOf(part, 1);
    // Room for every reply with its packet headers, each in a stretch of its own. The reader thus
    // moves through fresh memory as childSlot18 does, instead of reusing one block that stays warm
    // in the cache.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(wirePart * parts));
    if (!block) return 2;
    std::memset(block, 1, wirePart * parts);
    const long base = statusKiB("VmRSS");
    bool ok = true;
    const double t0 = nowSec();
    for (uint64_t i = 0; i < parts && ok; ++i) {
        // Handle, offset and length of one partial read; for i = 3 and 1 MiB parts the offset is
        // 3145728. The transaction number in the request below rises with i as well.
        const uint32_t params[3] = {kHandle, static_cast<uint32_t>(i * part), static_cast<uint32_t>(part)};
        ok = sendAllRaw(fd, ts::ptpip::buildOperationRequest(1, kOpGetPartial, static_cast<uint32_t>(2 + i),
                                                             params, 3)) &&
             readInto(fd, block + i * wirePart, wirePart);
    }
    const double t1 = nowSec();
    const long peak = statusKiB("VmHWM");
    std::free(block);
    ::close(fd);
    report(ok, t1 - t0, peak - base, 0);
    return ok ? 0 : 3;
}

// Used on both sides: makeCamera answers with this many bytes and childSmallPlain derives its
// reply length from it. If the two differed, the plain client would lose its place in the stream.
constexpr uint32_t kPropertyBytes = 8;

// Times the calls alone; connect and release lie outside the clock. Each request waits for the
// previous reply, so the result is the latency of one transaction times count, not a throughput.
int childSmall(uint16_t port, uint32_t count) {
    Host h;
    Link l;
    if (!h.ready || !l.open(h, port)) return 2;
    uint32_t params[1] = {0x5007};
    uint8_t buf[64];
    bool ok = true;
    const double t0 = nowSec();
    for (uint32_t i = 0; i < count && ok; ++i)
        ok = l.conn->GetProperty(params, 1, sizeof buf, buf) == ErrNone;
    const double t1 = nowSec();
    l.release(h);
    report(ok, t1 - t0, 0, 0);
    return ok ? 0 : 3;
}

// The plain counterpart of childSmall, with the same property code and the same strict request and
// reply order. rearm selects the receive that sets quick ACK again, which gives main a second
// anchor.
int childSmallPlain(uint16_t port, uint32_t count, bool rearm) {
    int fd = plainConnect(port);
    if (fd < 0) return 2;
    const uint64_t wire = wireOf(kPropertyBytes, 1);
    uint8_t reply[256];
    bool ok = true;
    const double t0 = nowSec();
    for (uint32_t i = 0; i < count && ok; ++i) {
        const uint32_t p = 0x5007;
        uint64_t receives = 0;
        ok = sendAllRaw(fd, ts::ptpip::buildOperationRequest(1, kOpGetProperty, 2 + i, &p, 1)) &&
             (rearm ? recvExactQuickAck(fd, reply, static_cast<size_t>(wire), receives)
                    : recvExact(fd, reply, static_cast<size_t>(wire)));
    }
    const double t1 = nowSec();
    ::close(fd);
    report(ok, t1 - t0, 0, 0);
    return ok ? 0 : 3;
}

// Opens one connection per port, sits idle for a while, then releases them one by one.
int childIdle(const std::vector<uint16_t>& ports, double idleSec) {
    Host h;
    // Held through pointers, so growing the vector moves the pointers and leaves the open Link
    // objects where they are.
    std::vector<std::unique_ptr<Link>> links;
    // Read after the Host exists and before the first connection, so the later difference covers
    // the connections and not what creating the Host took.
    const long before = statusKiB("VmRSS");
    for (uint16_t p : ports) {
        links.push_back(std::make_unique<Link>());
        if (!links.back()->open(h, p)) return 2;
    }
    const long after = statusKiB("VmRSS");
    // Both clocks start once all connections are open, which keeps the cost of connecting out of
    // the idle figure.
    const double c0 = cpuSec(), w0 = nowSec();
    ::usleep(static_cast<useconds_t>(idleSec * 1e6));
    const double cpu = cpuSec() - c0, wall = nowSec() - w0;
    double worst = 0, sum = 0;
    for (auto& l : links) {
        const double s = l->release(h);
        sum += s;
        if (s > worst) worst = s;
    }
    // Same positions as report but other meanings: the seconds field carries the CPU share of one
    // core (0.005 s of CPU over 5 s gives 0.001), the KiB field is resident memory per connection
    // in whole KiB, then come the mean and the worst release time in milliseconds.
    std::printf("1 %.6f %ld %.3f %.3f %.3f\n", cpu / wall, (after - before) / static_cast<long>(ports.size()),
                sum / ports.size() * 1000.0, worst * 1000.0, 0.0);
    return 0;
}

// --- Parent -----------------------------------------------------------------------------------------

struct Sample {
    // Starts false, so every early return from runChild reads as a failed run.
    bool ok = false;
    // Elapsed time for the timed children; for the idle child a CPU share between the two clocks
    // instead.
    double seconds = 0;
    long kib = 0;
    double v[3] = {0, 0, 0};
};

// Starts a child with its standard output on a pipe, reads its one result line and waits for it to
// end. args[0] must be a full path, since posix_spawn does not search PATH. With wrapWith the line
// goes through /bin/sh, where the arguments are joined by spaces without quoting, so none may
// contain spaces or shell characters.
Sample runChild(std::vector<std::string> args, const char* wrapWith = nullptr) {
    Sample s;
    int pipeFd[2];
    if (::pipe(pipeFd) != 0) return s;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    std::vector<std::string> all;
    if (wrapWith) {
        // A shell line: the wrapper, then this program and its arguments.
        std::string line = wrapWith;
        for (const auto& a : args) line += " " + a;
        all = {"/bin/sh", "-c", line};
    } else {
        all = args;
    }
    std::vector<char*> argv;
    // The pointers refer into the strings of all, which must not change or go away before the
    // spawn.
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipeFd[1]);
    if (rc != 0) {
        ::close(pipeFd[0]);
        return s;
    }
    // Zeroed and filled to at most 511 bytes, so sscanf finds a terminator.
    char buf[512] = {};
    size_t used = 0;
    // Reads until end of file. That arrives only because the parent closed its own write end
    // above; with it open the loop would hang after the child had exited.
    for (ssize_t k; used < sizeof buf - 1 && (k = ::read(pipeFd[0], buf + used, sizeof buf - 1 - used)) > 0;)
        used += static_cast<size_t>(k);
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int ok = 0;
    // Three fields are enough; those missing from the line keep their zero in v.
    if (std::sscanf(buf, "%d %lf %ld %lf %lf %lf", &ok, &s.seconds, &s.kib, &s.v[0], &s.v[1], &s.v[2]) >= 3)
        s.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

// The best of three runs of each child, interleaved so both see the same machine.
bool bestPair(const std::vector<std::string>& a, const std::vector<std::string>& b, Sample* sa, Sample* sb) {
    for (int round = 0; round < 3; ++round) {
        Sample x = runChild(a), y = runChild(b);
        if (!x.ok || !y.ok) return false;
        // The first round is taken whatever its time, because sa starts with ok false; callers
        // must pass fresh Samples. The whole Sample is copied, so the memory figure belongs to the
        // fastest run and is not the lowest of the three.
        if (!sa->ok || x.seconds < sa->seconds) *sa = x;
        if (!sb->ok || y.seconds < sb->seconds) *sb = y;
    }
    return true;
}

bool have(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Total instructions of a callgrind output file (its "totals:" or "summary:" line).
double callgrindTotal(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[512];
    // Stays -1 when no matching line turns up. If both lines are present the later one wins;
    // strtod starts right after the 7 or 8 characters of the label.
    double v = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "totals:", 7) == 0 || std::strncmp(line, "summary:", 8) == 0)
            v = std::strtod(line + (line[0] == 't' ? 7 : 8), nullptr);
    std::fclose(f);
    return v;
}

// System calls of a child run, counted by strace across all its threads.
double straceCalls(const std::vector<std::string>& args) {
    // The process id keeps two benches running at once from sharing a file.
    const std::string out = "/tmp/bench_slots_strace." + std::to_string(::getpid());
    const std::string wrap = "strace -f -c -o " + out;
    if (!runChild(args, wrap.c_str()).ok) return -1;
    FILE* f = std::fopen(out.c_str(), "r");
    if (!f) return -1;
    char line[512];
    double calls = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strstr(line, "total")) {
            // "100.00    0.001234           1      4567       123 total": calls is the 4th column.
            double pct, secs, usecs, n;
            if (std::sscanf(line, "%lf %lf %lf %lf", &pct, &secs, &usecs, &n) == 4) calls = n;
        }
    }
    std::fclose(f);
    std::remove(out.c_str());
    return calls;
}

// Starts an emulated camera with the small property answer installed, or returns null if it cannot
// start. It lives in the parent process, so its CPU time and memory stay out of the children's
// figures. The caller has to keep it alive until the children using its port have finished.
std::unique_ptr<emu::Camera> makeCamera() {
    emu::CameraConfig cfg;
    cfg.requireSession = false;
    auto cam = std::make_unique<emu::Camera>(cfg);
    if (!cam->start()) return nullptr;
    emu::Answer prop;
    prop.data = emu::DataSource::pattern(kPropertyBytes, 3);
    cam->setAnswer(kOpGetProperty, prop);
    return cam;
}

const char* verdict(bool met) {
    return met ? "met" : "NOT met";
}

}  // namespace

// One program plays both roles: started with --child it runs a single measurement and exits,
// otherwise it is the parent that sets up cameras and starts itself again through runChild.
int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--child") == 0) {
        const std::string kind = argv[2];
        // A missing argument reads as 0, so an absent flag means off.
        auto num = [&](int i) { return i < argc ? std::strtoull(argv[i], nullptr, 10) : 0ull; };
        const uint16_t port = static_cast<uint16_t>(num(3));
        if (kind == "slot14") return childSlot14(port, num(4), num(5) != 0);
        if (kind == "plain") return childPlain(port, num(4), static_cast<uint32_t>(num(5)), num(6) != 0);
        if (kind == "slot18") return childSlot18(port, num(4), num(5));
        if (kind == "plain18") return childPlain18(port, num(4), num(5));
        if (kind == "small") return childSmall(port, static_cast<uint32_t>(num(4)));
        if (kind == "smallplain") return childSmallPlain(port, static_cast<uint32_t>(num(4)), num(5) != 0);
        // This kind has no single port: argv[3] is the idle time in milliseconds, so 5000 becomes
        // 5.0 s, and the ports follow from argv[4].
        if (kind == "idle") {
            std::vector<uint16_t> ports;
            for (int i = 4; i < argc; ++i) ports.push_back(static_cast<uint16_t>(std::atoi(argv[i])));
            return childIdle(ports, static_cast<double>(num(3)) / 1000.0);
        }
        return 1;
    }
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    // Both part sizes of the slot 18 runs must divide the object evenly; 24 MiB would leave half a
    // part of 16 MiB. Text that is not a number parses as 0 and ends here too.
    if (mib < 16 || mib % 16) {
        std::printf("usage: bench_slots_datain [MiB, a multiple of 16]\n");
        return 1;
    }
    const uint64_t size = mib << 20;
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    char selfBuf[4096] = {};
    if (::readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1) <= 0) return 1;
    const std::string self = selfBuf;
    auto child = [&](std::initializer_list<std::string> rest) {
        std::vector<std::string> a = {self, "--child"};
        a.insert(a.end(), rest);
        return a;
    };
    bool allMet = true;
    std::printf("slots data path and idle cost: through the exported functions and slots, best of 3 runs\n");

    // Slot 14, one Data packet and one per MiB.
    for (uint32_t packets : {1u, static_cast<uint32_t>(mib)}) {
        auto cam = makeCamera();
        if (!cam) return 1;
        emu::Answer a;
        a.data = emu::DataSource::pattern(size, kSeed);
        a.layout = emu::DataLayout{packets, 0, 0};
        cam->setAnswer(kOpGetObject, a);
        const std::string port = std::to_string(cam->ptpipPort());
        Sample s, p;
        if (!bestPair(child({"slot14", port, std::to_string(size), "0"}),
                      child({"plain", port, std::to_string(size), std::to_string(packets), "0"}), &s, &p)) {
            std::printf("slot 14 run failed\n");
            return 1;
        }
        // Plain time over slot time, so higher is better: 0.100 s against 0.105 s gives 0.952,
        // which meets 0.9.
        const double ratio = p.seconds / s.seconds;
        const bool met = ratio >= 0.9 && s.kib <= 16 * 1024;
        allMet = allMet && met;
        std::printf(
            "  slot 14 GetImage, %llu MiB in %u Data packet(s): %.1f MiB/s, plain reader %.1f MiB/s\n",
            static_cast<unsigned long long>(mib), packets, mib / s.seconds, mib / p.seconds);
        std::printf(
            "    ratio %.3f (goal >= 0.9); adaptor memory beyond the host's buffer %.1f MiB (goal <= 16): "
            "%s\n",
            ratio, s.kib / 1024.0, verdict(met));
    }

    // Slot 18 in 1 MiB and 16 MiB parts.
    {
        auto cam = makeCamera();
        if (!cam) return 1;
        emu::ObjectEntry object;
        object.content = emu::DataSource::pattern(size, kSeed);
        cam->setObject(kHandle, object);
        const std::string port = std::to_string(cam->ptpipPort());
        for (uint64_t part : {1ull << 20, 16ull << 20}) {
            Sample s, p;
            if (!bestPair(child({"slot18", port, std::to_string(size), std::to_string(part)}),
                          child({"plain18", port, std::to_string(size), std::to_string(part)}), &s, &p)) {
                std::printf("slot 18 run failed\n");
                return 1;
            }
            const double ratio = p.seconds / s.seconds;
            const bool met = ratio >= 0.85 && s.kib <= 16 * 1024;
            allMet = allMet && met;
            std::printf(
                "  slot 18 GetImagePart, %llu MiB in %llu MiB parts: %.1f MiB/s, plain reader %.1f MiB/s\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(part >> 20),
                mib / s.seconds, mib / p.seconds);
            std::printf(
                "    ratio %.3f (goal >= 0.85); adaptor memory beyond the host's buffer %.1f MiB (goal <= "
                "16): %s\n",
                ratio, s.kib / 1024.0, verdict(met));
        }
    }

    // Slot 7, 2000 property reads in a row.
    {
        auto cam = makeCamera();
        if (!cam) return 1;
        const std::string port = std::to_string(cam->ptpipPort());
        constexpr uint32_t kCount = 2000;
        // s and p decide the goal. The slot child runs again for s2, so that the quick ACK ratio
        // also compares two children interleaved in the same rounds.
        Sample s, p, s2, q;
        if (!bestPair(child({"small", port, std::to_string(kCount)}),
                      child({"smallplain", port, std::to_string(kCount), "0"}), &s, &p) ||
            !bestPair(child({"small", port, std::to_string(kCount)}),
                      child({"smallplain", port, std::to_string(kCount), "1"}), &s2, &q)) {
            std::printf("slot 7 run failed\n");
            return 1;
        }
        // The other way round from the ratios above: slot time over plain time, so lower is
        // better. 0.22 s against 0.20 s gives 1.1.
        const double ratio = s.seconds / p.seconds;
        const bool met = ratio <= 1.2;
        allMet = allMet && met;
        std::printf("  slot 7 GetProperty x%u: %.3f ms each, plain client %.3f ms each\n", kCount,
                    s.seconds * 1000 / kCount, p.seconds * 1000 / kCount);
        std::printf("    ratio %.3f (goal <= 1.2): %s\n", ratio, verdict(met));
        // The adaptor sets quick ACK again after each receive, as it must against a camera that keeps
        // Nagle on (bench_nagle_camera); here that costs an ACK sent at once instead of with the next
        // request.
        std::printf(
            "    against a plain client that sets quick ACK again after each receive: %.3f ms each, "
            "ratio %.3f\n",
            q.seconds * 1000 / kCount, s2.seconds / q.seconds);
        if (have("strace")) {
            // The difference of two runs leaves the connect and release out.
            const double many = straceCalls(child({"small", port, "1000"}));
            const double few = straceCalls(child({"small", port, "100"}));
            const double plainMany = straceCalls(child({"smallplain", port, "1000", "0"}));
            const double plainFew = straceCalls(child({"smallplain", port, "100", "0"}));
            // A count of -1 marks a failed run and drops the line. The divisor is 1000 - 100
            // transactions: 4100 calls against 500 would give 3600 / 900 = 4.0 each.
            if (many > 0 && few > 0 && plainMany > 0 && plainFew > 0)
                std::printf("    system calls per transaction: %.1f, plain client %.1f\n",
                            (many - few) / 900.0, (plainMany - plainFew) / 900.0);
        } else {
            std::printf("    system calls per transaction: strace not installed\n");
        }
    }

    // 64 idle connections, then their release.
    {
        constexpr int kIdle = 64;
        std::vector<std::unique_ptr<emu::Camera>> cams;
        std::vector<std::string> args = {self, "--child", "idle", "5000"};
        for (int i = 0; i < kIdle; ++i) {
            // Every connection gets a camera and port of its own, and cams keeps them all running
            // until the child has released its links.
            cams.push_back(makeCamera());
            if (!cams.back()) return 1;
            args.push_back(std::to_string(cams.back()->ptpipPort()));
        }
        Sample s = runChild(args);
        if (!s.ok) {
            std::printf("idle run failed\n");
            return 1;
        }
        // seconds holds the CPU share here, so 0.0005 becomes 0.05 percent of a core.
        const double pct = s.seconds * 100.0;
        const bool met = pct < 0.1 && s.kib < 64;
        allMet = allMet && met;
        std::printf(
            "  %d idle connections for 5 s: %.3f %% of a core in all (goal < 0.1), %ld KiB resident each "
            "(goal < 64): %s\n",
            kIdle, pct, s.kib, verdict(met));
        std::printf("  ReleaseConnection: %.2f ms on average, %.2f ms at most\n", s.v[0], s.v[1]);
    }

    // Instructions per MiB of the slot 14 path and of the plain reader, 32 MiB under callgrind.
    if (have("valgrind")) {
        auto cam = makeCamera();
        if (!cam) return 1;
        // Fixed, whatever size was asked for; the 32 packets in the layout, the "32" given to the
        // plain child and the division by 32 below all depend on it.
        const uint64_t cgSize = 32ull << 20;
        emu::Answer a;
        a.data = emu::DataSource::pattern(cgSize, kSeed);
        a.layout = emu::DataLayout{32, 0, 0};
        cam->setAnswer(kOpGetObject, a);
        const std::string port = std::to_string(cam->ptpipPort());
        const std::string out = "/tmp/bench_slots_cg." + std::to_string(::getpid());
        // The redirection stands before the program name that runChild appends; the shell accepts
        // it anywhere in the command. It silences standard error only, so the result line still
        // reaches the pipe.
        const std::string wrap =
            "valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=" + out + " 2>/dev/null";
        double ir[2] = {-1, -1};
        const std::vector<std::string> runs[2] = {child({"slot14", port, std::to_string(cgSize), "1"}),
                                                  child({"plain", port, std::to_string(cgSize), "32", "1"})};
        for (int k = 0; k < 2; ++k) {
            if (runChild(runs[k], wrap.c_str()).ok) ir[k] = callgrindTotal(out);
            // Both runs write to the same name, so removing the file each time keeps the second
            // from picking up the total of the first.
            std::remove(out.c_str());
        }
        if (ir[0] > 0 && ir[1] > 0)
            std::printf(
                "  instructions per MiB (callgrind, 32 MiB): slot 14 path %.0f, plain reader %.0f (%.2fx)\n",
                ir[0] / 32, ir[1] / 32, ir[0] / ir[1]);
        else
            std::printf("  instructions per MiB: the callgrind runs failed\n");
    } else {
        std::printf("  instructions per MiB: valgrind not installed\n");
    }
    // Missed goals change this line but not the exit code, which is 1 only when a run or its setup
    // fails. A script has to read the text.
    std::printf("goals %s\n", allMet ? "met" : "NOT met");
    return 0;
}
