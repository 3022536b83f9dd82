// tsptp on the rig bed (root only): the search's cameras, a synchronized capture into one folder per
// camera, settings on all; the release skew over many triggers (last arrival minus first, from the
// cameras' own records on the machine's one clock) without and with link delays, with and without
// --compensate, beside a plain C program's release to the same cameras (bench_release_plain), with the
// machine's load and the links' round trip under it; and get --all from every camera against one
// camera, with tsptp's peak memory.
//
// Every skew series runs with the cameras at the host's priority and again behind it (nice 19).
//
//   bench_rig_cli [CAMERAS (250)] [TRIGGERS (100)] [--skew (the release skew alone)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "emulator/framing.h"
#include "netns/rig_bed.h"

namespace {

const std::string kTsptp = std::string(TS_BUILD_DIR) + "/tools/tsptp";
const std::string kPlain = std::string(TS_BUILD_DIR) + "/bench/bench_release_plain";

struct Run {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
    std::string out;
};

// A program in the bed's adaptor namespace; stdout to a file, stderr dropped.
Run inBed(const netns::RigBed& bed, const std::string& program, std::vector<std::string> args) {
    const std::string outFile = "/tmp/bench_rig_cli.out";
    std::vector<std::string> argv = {"ip", "netns", "exec", bed.hostNamespace(), program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    Run r;
    const double start = benchutil::nowSec();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", &fa, nullptr, cargv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r.seconds = benchutil::nowSec() - start;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.maxRssKiB = ru.ru_maxrss;
    std::ifstream in(outFile);
    std::ostringstream text;
    text << in.rdbuf();
    r.out = text.str();
    return r;
}

Run tsptp(const netns::RigBed& bed, std::vector<std::string> args) {
    return inBed(bed, kTsptp, std::move(args));
}

size_t lineCount(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

std::string cameraFile(const netns::RigBed& bed) {
    const std::string path = "/tmp/bench_rig_cli.cameras";
    std::ofstream out(path);
    for (const std::string& a : bed.addresses()) out << a << "\n";
    return path;
}

// Every camera's release arrivals, in order (from its "release ADDRESS:PORT NS" lines).
std::vector<std::vector<long long>> releases(const netns::RigBed& bed) {
    std::vector<std::vector<long long>> out;
    for (size_t k = 1; k <= bed.addresses().size(); ++k) {
        std::ifstream in(bed.state() + "/c" + std::to_string(k) + ".out");
        std::vector<long long> mine;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("release ", 0) != 0) continue;
            mine.push_back(std::stoll(line.substr(line.rfind(' ') + 1)));
        }
        out.push_back(mine);
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

long long steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The machine's load over the last minute, from /proc/loadavg.
double loadNow() {
    std::ifstream in("/proc/loadavg");
    double load = -1;
    in >> load;
    return load;
}

// One trigger's span on the steady clock, which the cameras' records share.
struct Window {
    long long from, to;
};

struct Skew {
    double p50 = -1, p99 = -1, max = -1;
    int complete = 0, triggers = 0;
    double load = 0;  // the mean of the load samples, one per trigger
};

// The skew of each trigger whose window holds exactly one arrival at every camera.
Skew skewOf(const netns::RigBed& bed, const std::vector<Window>& windows, double loadSum) {
    const std::vector<std::vector<long long>> all = releases(bed);
    std::vector<double> skews;
    Skew s;
    s.triggers = static_cast<int>(windows.size());
    s.load = windows.empty() ? 0 : loadSum / static_cast<double>(windows.size());
    for (const Window& w : windows) {
        long long lo = 0, hi = 0;
        bool every = !all.empty();
        for (size_t k = 0; k < all.size() && every; ++k) {
            const auto& cam = all[k];
            const auto first = std::lower_bound(cam.begin(), cam.end(), w.from);
            const auto last = std::upper_bound(cam.begin(), cam.end(), w.to);
            if (last - first != 1) {
                every = false;
                break;
            }
            lo = k == 0 ? *first : std::min(lo, *first);
            hi = k == 0 ? *first : std::max(hi, *first);
        }
        if (!every) continue;
        ++s.complete;
        skews.push_back(static_cast<double>(hi - lo) / 1e6);
    }
    s.p50 = percentile(skews, 0.5);
    s.p99 = percentile(skews, 0.99);
    s.max = skews.empty() ? -1 : *std::max_element(skews.begin(), skews.end());
    return s;
}

// Synchronized captures by tsptp and, block by block in between, the plain C program's releases to the
// same cameras (when plain is given), so that both meet the same load.
Skew measureSkew(const netns::RigBed& bed, int triggers, bool compensate, const std::string& dir,
                 Skew* plain = nullptr) {
    const std::string list = cameraFile(bed);
    std::vector<Window> ours, theirs;
    double ourLoad = 0, theirLoad = 0;
    constexpr int kBlock = 10;
    for (int t = 0; t < triggers; ++t) {
        std::vector<std::string> args = {"capture", "--cameras", list,      "--sync", "--out-dir",
                                         dir,       "--force",   "--quiet", "--jobs", "32"};
        if (compensate) args.push_back("--compensate");
        ourLoad += loadNow();
        const long long from = steadyNs();
        Run r = tsptp(bed, args);
        ours.push_back({from, steadyNs()});
        if (r.status != 0) std::fprintf(stderr, "trigger %d: tsptp exit %d\n", t, r.status);
        if (!plain || (t + 1) % kBlock != 0) continue;
        // The plain program's instants are 200 ms apart; each of its windows is the span after one.
        const int n = std::min(kBlock, triggers - static_cast<int>(theirs.size()));
        theirLoad += loadNow() * n;
        Run p = inBed(bed, kPlain, {list, std::to_string(n)});
        if (p.status != 0) std::fprintf(stderr, "plain release: exit %d\n", p.status);
        std::istringstream lines(p.out);
        for (std::string word; lines >> word;) {
            if (word != "instant") continue;
            long long at = 0;
            lines >> at;
            theirs.push_back({at - 50000000, at + 150000000});
        }
    }
    if (plain) *plain = skewOf(bed, theirs, theirLoad);
    return skewOf(bed, ours, ourLoad);
}

void printSkew(const char* what, const Skew& s) {
    std::printf("%-64s %3d/%d triggers complete  p50 %.3f ms  p99 %.3f ms  max %.3f ms  (load %.1f)\n", what,
                s.complete, s.triggers, s.p50, s.p99, s.max, s.load);
}

// Every camera's round trip of a small transaction, all cameras at once as --compensate measures it, set
// against the link's own (one way 10*(k-1)/(n-1) ms plus 0-2 ms of jitter, each way, for camera k).
void printRoundTrips(const netns::RigBed& bed) {
    const double load = loadNow();
    Run r = inBed(bed, kPlain, {cameraFile(bed), "rtt", "8"});
    const int n = static_cast<int>(bed.addresses().size());
    double minOver = 0, medianOver = 0, worstMin = 0, worstMedian = 0;
    int k = 0;
    std::istringstream lines(r.out);
    for (std::string word; lines >> word;) {
        if (word != "rtt") continue;
        int camera = 0;
        long long minUs = 0, medianUs = 0;
        lines >> camera >> minUs >> medianUs;
        const double link = n > 1 ? 20.0 * (camera - 1) / (n - 1) : 0;  // ms, both ways, no jitter
        const double a = minUs / 1000.0 - link, b = medianUs / 1000.0 - (link + 2);
        minOver += a;
        medianOver += b;
        worstMin = std::max(worstMin, a);
        worstMedian = std::max(worstMedian, b);
        ++k;
    }
    if (k == 0) {
        std::printf("round trip under load: not measured (exit %d)\n", r.status);
        return;
    }
    std::printf(
        "round trip under load %.1f, %d cameras at once: the shortest of 8 exceeds the link's by %.2f ms "
        "on average (%.2f at most), the median exceeds the link's mean by %.2f ms (%.2f at most)\n",
        load, k, minOver / k, worstMin, medianOver / k, worstMedian);
}

bool sameFile(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string da((std::istreambuf_iterator<char>(fa)), {}), db((std::istreambuf_iterator<char>(fb)), {});
    return !da.empty() && da == db;
}

void userRuns(const netns::RigBed& bed, int cameras, const std::string& work);

}  // namespace

int main(int argc, char** argv) {
    // A line at a time, so that a long run shows its figures as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> numbers;
    bool skewOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--skew") == 0)
            skewOnly = true;
        else
            numbers.push_back(argv[i]);
    }
    const int cameras = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 250;
    const int triggers = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 100;
    const std::string why = netns::RigBed::unavailableReason();
    if (!why.empty()) {
        std::printf("bench_rig_cli: skipped: %s\n", why.c_str());
        return 0;
    }
    const std::string work = "/tmp/bench_rig_cli";
    std::system(("rm -rf " + work + " && mkdir -p " + work + "/files").c_str());
    {
        // The object every camera serves: 4 MiB of pattern bytes.
        std::vector<uint8_t> data(4u << 20);
        for (size_t i = 0; i < data.size(); ++i) data[i] = emu::patternByte(7, i);
        std::ofstream(work + "/files/DATA.BIN", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    netns::RigOptions direct;
    direct.tscamArgs = "--print-releases --dir " + work + "/files";
    auto owned = std::make_unique<netns::RigBed>("tsbenchcli");
    netns::RigBed& bed = *owned;
    if (!bed.up(cameras, direct)) {
        std::printf("bench_rig_cli: the bed could not be built: %s\n", bed.error().c_str());
        return 1;
    }
    std::printf("rig bed: %d cameras, each in a namespace of its own on one bridge; %u processors\n", cameras,
                std::thread::hardware_concurrency());
    if (!skewOnly) userRuns(bed, cameras, work);

    // Each series twice: the cameras at the host's priority, and behind it (nice 19), as cameras with
    // processors of their own would be; on this bed the pictures they make after a release otherwise take
    // the processors that the host's last release threads wake on.
    const char* kBehind[2] = {"cameras at nice 0", "cameras at nice 19"};
    for (int behind = 0; behind < 2; ++behind) {
        if (!bed.setCameraNice(behind ? 19 : 0)) std::printf("the cameras' nice value could not be set\n");
        Skew plainFlat;
        const Skew flat = measureSkew(bed, triggers, false, work + "/skew", &plainFlat);
        printSkew((std::string("skew, no delay, ") + kBehind[behind] + ": tsptp").c_str(), flat);
        printSkew("               plain C program", plainFlat);
    }

    owned.reset();

    netns::RigOptions delayed = direct;
    delayed.delay = true;
    netns::RigBed slow("tsbcd");
    if (!slow.up(cameras, delayed)) {
        std::printf("bench_rig_cli: the delayed bed could not be built: %s\n", slow.error().c_str());
        return 1;
    }
    printRoundTrips(slow);
    for (int behind = 0; behind < 2; ++behind) {
        if (!slow.setCameraNice(behind ? 19 : 0)) std::printf("the cameras' nice value could not be set\n");
        const std::string with = std::string(", ") + kBehind[behind];
        Skew plainRaw;
        const Skew raw = measureSkew(slow, triggers, false, work + "/skew", &plainRaw);
        printSkew(("skew, delays 0-10 ms + 2 ms jitter" + with + ": tsptp").c_str(), raw);
        printSkew("               plain C program", plainRaw);
        const Skew comp = measureSkew(slow, triggers, true, work + "/skew");
        printSkew(("skew, delays" + with + ", tsptp --compensate:").c_str(), comp);
        printRoundTrips(slow);
        std::printf("--compensate p99 / p99 without it, with delays%s: %.2f (goal <= 0.5)\n", with.c_str(),
                    raw.p99 > 0 && comp.complete > 0 ? comp.p99 / raw.p99 : -1);
    }
    std::system(("rm -rf " + work).c_str());
    return 0;
}

namespace {

// What a user runs on the rig: discovery, a synchronized capture, settings, get --all.
void userRuns(const netns::RigBed& bed, int cameras, const std::string& work) {
    Run info = tsptp(bed, {"info", "--cameras", "discover", "--discover-wait", "2", "--json", "--quiet"});
    std::set<std::string> serials;
    for (size_t at = 0; (at = info.out.find("\"serial\":\"", at)) != std::string::npos; at += 10)
        serials.insert(info.out.substr(at + 10, 32));
    std::printf("info --cameras discover --json: exit %d, %zu lines, %zu serial numbers, %.2f s\n",
                info.status, lineCount(info.out), serials.size(), info.seconds);
    const std::string list = cameraFile(bed);
    Run shot = tsptp(bed, {"capture", "--cameras", list, "--sync", "--out-dir", work + "/shots", "--quiet"});
    Run image = tsptp(bed, {"get", "--cameras", list, "--out-dir", work + "/again", "--quiet"});
    int whole = 0;
    for (int k = 1; k <= cameras; ++k) {
        char serial[40];
        std::snprintf(serial, sizeof serial, "%032d", k);
        const std::string folder = "/TS Camera " + std::to_string(k) + "-" + serial;
        whole += sameFile(work + "/shots" + folder + "/capture.jpg", work + "/again" + folder + "/image.jpg");
    }
    std::printf("capture --sync: exit %d in %.2f s; %d of %d folders hold the new picture byte for byte\n",
                shot.status, shot.seconds, whole, cameras);
    Run set = tsptp(bed, {"config", "--cameras", list, "set", "ownername", "rig owner", "--quiet"});
    Run get = tsptp(bed, {"config", "--cameras", list, "get", "ownername", "--json"});
    size_t readBack = 0;
    for (size_t at = 0; (at = get.out.find("\"value\":\"rig owner\"", at)) != std::string::npos; ++at)
        ++readBack;
    std::printf("config set on all: exit %d; reads back on %zu of %d\n", set.status, readBack, cameras);

    // get --all: every camera's 4 MiB object (and its pictures) against one camera's.
    Run one =
        tsptp(bed, {"get", bed.addresses()[0], "--all", "--out-dir", work + "/one", "--quiet", "--force"});
    Run all = tsptp(bed, {"get", "--cameras", list, "--all", "--out-dir", work + "/all", "--quiet", "--force",
                          "--jobs", "32"});
    const double mib = 4.0;
    const double oneRate = mib / one.seconds, allRate = mib * cameras / all.seconds;
    std::printf(
        "get --all, 4 MiB each: one camera %.1f MiB/s (%.2f s, peak %ld KiB); %d cameras %.1f MiB/s "
        "aggregate (%.2f s, exit %d, peak %ld KiB): %.1fx\n",
        oneRate, one.seconds, one.maxRssKiB, cameras, allRate, all.seconds, all.status, all.maxRssKiB,
        allRate / oneRate);
    std::system(("rm -rf " + work + "/one " + work + "/all").c_str());
}

}  // namespace
