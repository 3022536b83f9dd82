// tsptp on the rig bed (root only): the search's cameras, a synchronized capture into one folder per
// camera, settings on all; the release skew over many triggers (last arrival minus first, from the
// cameras' own records on the machine's one clock) without and with link delays, with and without
// --compensate; and get --all from every camera against one camera, with tsptp's peak memory.
//
//   bench_rig_cli [CAMERAS (250)] [TRIGGERS (100)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "emulator/framing.h"
#include "netns/rig_bed.h"

namespace {

const std::string kTsptp = std::string(TS_BUILD_DIR) + "/tools/tsptp";

struct Run {
    int status = -1;
    double seconds = 0;
    long maxRssKiB = 0;
    std::string out;
};

// tsptp in the bed's adaptor namespace; stdout to a file, stderr dropped.
Run tsptp(const netns::RigBed& bed, std::vector<std::string> args) {
    const std::string outFile = "/tmp/bench_rig_cli.out";
    std::vector<std::string> argv = {"ip", "netns", "exec", bed.hostNamespace(), kTsptp};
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

struct Skew {
    double p50 = -1, p99 = -1, max = -1;
    int complete = 0;
};

// triggers synchronized captures; the skew of each is taken from the cameras' records.
Skew measureSkew(const netns::RigBed& bed, int triggers, bool compensate, const std::string& dir) {
    const size_t before = releases(bed).empty() ? 0 : releases(bed)[0].size();
    const std::string list = cameraFile(bed);
    for (int t = 0; t < triggers; ++t) {
        std::vector<std::string> args = {"capture", "--cameras", list,      "--sync", "--out-dir",
                                         dir,       "--force",   "--quiet", "--jobs", "32"};
        if (compensate) args.push_back("--compensate");
        Run r = tsptp(bed, args);
        if (r.status != 0) std::fprintf(stderr, "trigger %d: tsptp exit %d\n", t, r.status);
    }
    std::vector<std::vector<long long>> all = releases(bed);
    std::vector<double> skews;
    Skew s;
    for (size_t t = before; t < before + static_cast<size_t>(triggers); ++t) {
        long long lo = 0, hi = 0;
        bool every = true, first = true;
        for (const auto& cam : all) {
            if (cam.size() <= t) {
                every = false;
                break;
            }
            lo = first ? cam[t] : std::min(lo, cam[t]);
            hi = first ? cam[t] : std::max(hi, cam[t]);
            first = false;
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

void printSkew(const char* what, const Skew& s, int triggers) {
    std::printf("%-44s %3d/%d triggers complete  p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", what, s.complete,
                triggers, s.p50, s.p99, s.max);
}

bool sameFile(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string da((std::istreambuf_iterator<char>(fa)), {}), db((std::istreambuf_iterator<char>(fb)), {});
    return !da.empty() && da == db;
}

}  // namespace

int main(int argc, char** argv) {
    const int cameras = argc > 1 ? std::atoi(argv[1]) : 250;
    const int triggers = argc > 2 ? std::atoi(argv[2]) : 100;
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
    netns::RigOptions plain;
    plain.tscamArgs = "--print-releases --dir " + work + "/files";
    auto owned = std::make_unique<netns::RigBed>("tsbenchcli");
    netns::RigBed& bed = *owned;
    if (!bed.up(cameras, plain)) {
        std::printf("bench_rig_cli: the bed could not be built: %s\n", bed.error().c_str());
        return 1;
    }
    std::printf("rig bed: %d cameras, each in a namespace of its own on one bridge\n", cameras);

    // What a user runs on the rig.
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

    const Skew flat = measureSkew(bed, triggers, false, work + "/skew");
    printSkew("skew, no delay:", flat, triggers);

    owned.reset();

    netns::RigOptions delayed = plain;
    delayed.delay = true;
    netns::RigBed slow("tsbcd");
    if (!slow.up(cameras, delayed)) {
        std::printf("bench_rig_cli: the delayed bed could not be built: %s\n", slow.error().c_str());
        return 1;
    }
    const Skew raw = measureSkew(slow, triggers, false, work + "/skew");
    printSkew("skew, delays 0-10 ms + 2 ms jitter:", raw, triggers);
    const Skew comp = measureSkew(slow, triggers, true, work + "/skew");
    printSkew("skew, delays, --compensate:", comp, triggers);
    std::printf("--compensate p99 / plain p99 with delays: %.2f\n", raw.p99 > 0 ? comp.p99 / raw.p99 : -1);
    std::system(("rm -rf " + work).c_str());
    return 0;
}
