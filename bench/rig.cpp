// A rig of cameras as the host sees it: the rig bed (one tscam per network namespace on one bridge, the
// adaptor in a namespace of its own), the adaptor loaded by path, and only its exports called.
//   - EnumCameraObjects (MX 2): cameras found and time, over several runs, without loss and at 1 % loss
//     each way;
//   - Connect to every camera: one after another, from one host thread per camera at once, and from a
//     pool of 16 host threads; threads, descriptors and resident memory per connection from /proc; the
//     CPU of all connections sitting idle; the time ReleaseConnection takes.
// Root only (network namespaces); elsewhere it says so and ends. Options: --cameras N (250), --runs R (10),
// --discovery (the searches only), --loss PCT (1), --against PATH (a second adaptor build, its runs
// alternating with this one's), --log MASK (the discovery's log mask, to stderr).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/process_counts.h"
#include "host/adaptor_loader.h"
#include "host/host_device_impl.h"
#include "netns/rig_bed.h"

namespace {

using namespace vantor_kestrel;
using benchutil::nowSec;
using benchutil::statusKiB;

double cpuSec() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Link {
    host::HostDeviceImpl device;
    ConnectContext context{};
    ConnectionSettings settings{};
    IDeviceConnection* conn = nullptr;
};

struct Rig {
    host::AdaptorLoader adaptor;
    CameraObjectInfo* recs = nullptr;
    int n = 0;

    // One search whose records stay for the connects.
    int enumerate() {
        CameraObjectInfo* out = nullptr;
        const int32_t found = adaptor.EnumCameraObjects(&out, 2, 1, 0);
        if (found <= 0) return found;
        if (recs) adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n));
        recs = out;
        n = found;
        return found;
    }

    bool connect(Link& l, int i) {
        l.context = ConnectContext{&l.device, 0, 0, nullptr};
        ConnectionSettings* s = &l.settings;
        l.conn =
            adaptor.Connect(&recs[i], &l.context, &s, ConnectModeRemote, nullptr, nullptr, nullptr, 0, 0);
        return l.conn != nullptr;
    }

    // Connects every camera on `threads` host threads (0: one thread per camera, all released at once
    // by a barrier); returns the seconds from the start to the last return.
    double connectAll(std::vector<std::unique_ptr<Link>>& links, int threads) {
        links.clear();
        for (int i = 0; i < n; ++i) links.push_back(std::make_unique<Link>());
        if (threads == 1) {
            const double t0 = nowSec();
            for (int i = 0; i < n; ++i) connect(*links[i], i);
            return nowSec() - t0;
        }
        const int count = threads == 0 ? n : threads;
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        std::atomic<int> next{0};
        double t0 = 0;
        std::vector<std::thread> hosts;
        for (int t = 0; t < count; ++t) {
            hosts.emplace_back([&] {
                {
                    std::unique_lock<std::mutex> lock(m);
                    if (++ready == count) {
                        t0 = nowSec();
                        cv.notify_all();
                    }
                    cv.wait(lock, [&] { return ready == count; });
                }
                for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) connect(*links[i], i);
            });
        }
        for (auto& h : hosts) h.join();
        return nowSec() - t0;
    }

    // Releases every connection one after another: {mean ms, max ms}.
    std::pair<double, double> releaseAll(std::vector<std::unique_ptr<Link>>& links) {
        double sum = 0, worst = 0;
        int k = 0;
        for (auto& l : links) {
            if (!l->conn) continue;
            const double t0 = nowSec();
            adaptor.ReleaseConnection(&l->conn);
            const double s = nowSec() - t0;
            sum += s;
            worst = std::max(worst, s);
            ++k;
        }
        links.clear();
        return {k ? sum / k * 1000 : 0, worst * 1000};
    }

    static int connected(const std::vector<std::unique_ptr<Link>>& links) {
        int k = 0;
        for (auto& l : links) k += l->conn != nullptr;
        return k;
    }
};

// The machine is shared: its load goes beside every figure.
std::string loadAverage() {
    char text[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) std::strcpy(text, "?");
        std::fclose(f);
    }
    std::string s(text);
    const std::size_t third = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
    return third == std::string::npos ? s : s.substr(0, third);
}

// A TCP counter of the namespace this thread is in (name "Tcp:RetransSegs" or "TcpExt:TCPSynRetrans"):
// /proc/thread-self, since the bench's thread, not its process, is in the bed's namespace.
long long tcpCounter(const char* file, const char* table, const char* name) {
    FILE* f = std::fopen((std::string("/proc/thread-self/net/") + file).c_str(), "r");
    if (!f) return -1;
    char names[4096], values[4096];
    long long v = -1;
    const std::string prefix = std::string(table) + ":";
    while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
        if (std::strncmp(names, prefix.c_str(), prefix.size()) != 0) continue;
        char *sn = nullptr, *sv = nullptr;
        for (char *n = strtok_r(names, " \n", &sn), *x = strtok_r(values, " \n", &sv); n && x;
             n = strtok_r(nullptr, " \n", &sn), x = strtok_r(nullptr, " \n", &sv))
            if (std::strcmp(n, name) == 0) v = std::atoll(x);
    }
    std::fclose(f);
    return v;
}

// The camera numbers k ("TS Camera k") of 1..cameras that records lack.
std::string missingCameras(const CameraObjectInfo* recs, int found, int cameras) {
    std::vector<char> seen(static_cast<std::size_t>(cameras) + 1, 0);
    for (int i = 0; i < found; ++i) {
        std::string name;
        for (const char16_t* c = recs[i].friendlyName; *c && name.size() < 64; ++c)
            name += static_cast<char>(*c);
        const int k = std::atoi(name.c_str() + (name.rfind(' ') == std::string::npos ? 0 : name.rfind(' ')));
        if (k >= 1 && k <= cameras) seen[static_cast<std::size_t>(k)] = 1;
    }
    std::string out;
    for (int k = 1; k <= cameras; ++k)
        if (!seen[static_cast<std::size_t>(k)]) out += (out.empty() ? "" : " ") + std::to_string(k);
    return out;
}

// One adaptor's series of searches.
struct Series {
    const char* name;
    host::AdaptorLoader* adaptor;
    std::vector<double> times;
    int whole = 0, least = 0;
};

// Runs of EnumCameraObjects; with two adaptors their runs alternate, so both meet the same load.
void discoveryRuns(std::vector<Series> series, int cameras, int runs, std::uint32_t logMask,
                   const char* label) {
    const std::string load0 = loadAverage();
    const long long syn0 = tcpCounter("netstat", "TcpExt", "TCPSynRetrans"),
                    re0 = tcpCounter("snmp", "Tcp", "RetransSegs");
    for (Series& x : series) x.least = cameras;
    for (int r = 0; r < runs; ++r) {
        for (Series& x : series) {
            CameraObjectInfo* out = nullptr;
            const double t0 = nowSec();
            const int32_t found = x.adaptor->EnumCameraObjects(&out, 2, 1, logMask);
            const double s = nowSec() - t0;
            x.times.push_back(s);
            x.whole += found == cameras;
            x.least = std::min(x.least, static_cast<int>(found));
            if (found != cameras)
                std::printf("    %s run %d: %d found in %.2f s, missing camera %s\n", x.name, r + 1, found, s,
                            missingCameras(out, found > 0 ? found : 0, cameras).c_str());
            if (logMask) std::fprintf(stderr, "%s run %d: %d found in %.2f s\n", x.name, r + 1, found, s);
            if (found > 0) x.adaptor->ReleaseEnum(out, static_cast<uint32_t>(found));
        }
    }
    std::printf("  %s load %s -> %s; in the adaptor's namespace SYNs sent again %lld, segments %lld\n", label,
                load0.c_str(), loadAverage().c_str(), tcpCounter("netstat", "TcpExt", "TCPSynRetrans") - syn0,
                tcpCounter("snmp", "Tcp", "RetransSegs") - re0);
    for (Series& x : series) {
        std::sort(x.times.begin(), x.times.end());
        std::printf(
            "    %-10s found all %d in %d of %d runs (fewest %d); time %.2f s median, %.2f s at most "
            "(goal <= MX + 3 = 5 s)\n",
            x.name, cameras, x.whole, runs, x.least, x.times[x.times.size() / 2], x.times.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int cameras = 250, runs = 10;
    double lossPct = 1;
    std::uint32_t logMask = 0;
    bool discoveryOnly = false;
    const char* against = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--discovery") == 0)
            discoveryOnly = true;
        else if (i + 1 >= argc)
            break;
        else if (std::strcmp(argv[i], "--cameras") == 0)
            cameras = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--loss") == 0)
            lossPct = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--against") == 0)
            against = argv[++i];
        else if (std::strcmp(argv[i], "--log") == 0)
            logMask = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    }
    std::printf("rig of %d cameras: through the exported functions, each camera a tscam in a namespace\n",
                cameras);
    const std::string why = netns::RigBed::unavailableReason();
    if (!why.empty()) {
        std::printf("  skipped: %s\n", why.c_str());
        return 0;
    }
    // The cameras' and the connections' descriptors: well past the usual soft limit of 1024.
    rlimit fds{};
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
        fds.rlim_cur = fds.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &fds);
    }
    netns::RigBed bed("tsrigbench");
    const double b0 = nowSec();
    if (!bed.up(cameras)) {
        std::printf("  the bed could not be built: %s\n", bed.error().c_str());
        return 1;
    }
    std::printf("  bed up in %.1f s\n", nowSec() - b0);

    Rig rig;
    if (!rig.adaptor.load(TS_ADAPTOR_PATH) || !rig.adaptor.Init()) {
        std::printf("  adaptor: %s\n", rig.adaptor.error().c_str());
        return 1;
    }
    // Another build of the adaptor, its own copy in this process (its symbols stay its own).
    host::AdaptorLoader other;
    std::vector<Series> series{{"this", &rig.adaptor, {}, 0, 0}};
    if (against) {
        if (!other.load(against) || !other.Init()) {
            std::printf("  adaptor %s: %s\n", against, other.error().c_str());
            return 1;
        }
        std::printf("  \"this\" is %s, \"against\" %s\n", TS_ADAPTOR_PATH, against);
        series.push_back({"against", &other, {}, 0, 0});
    }
    int rc = 0;
    const bool entered = netns::runIn(bed.hostNamespace(), [&] {
        std::printf("EnumCameraObjects, MX 2, %d runs each:\n", runs);
        discoveryRuns(series, cameras, runs, logMask, "no loss:");
        char lossLabel[64];
        std::snprintf(lossLabel, sizeof lossLabel, "%g %% loss each way:", lossPct);
        if (!bed.setLoss(lossPct)) {
            std::printf("  cannot set the loss\n");
        } else {
            discoveryRuns(series, cameras, runs, logMask, lossLabel);
            bed.setLoss(0);
        }
        if (discoveryOnly) return;

        if (rig.enumerate() != cameras) {
            std::printf("  the records for the connects are incomplete (%d)\n", rig.n);
            rc = 1;
            return;
        }
        std::printf("Connect to all %d cameras (full sessions, each with its event thread):\n", cameras);
        std::vector<std::unique_ptr<Link>> links;
        const double serial = rig.connectAll(links, 1);
        const int serialOk = Rig::connected(links);
        rig.releaseAll(links);

        const int threads0 = testutil::countDir("/proc/self/task"),
                  fds0 = testutil::countDir("/proc/self/fd");
        const long rss0 = statusKiB("VmRSS");
        const double atOnce = rig.connectAll(links, 0);
        const int atOnceOk = Rig::connected(links);
        const int threads1 = testutil::countDir("/proc/self/task"),
                  fds1 = testutil::countDir("/proc/self/fd");
        const long rss1 = statusKiB("VmRSS");
        // The host threads have ended: what is left belongs to the connections.
        const double c0 = cpuSec(), w0 = nowSec();
        ::sleep(10);
        const double idle = (cpuSec() - c0) / (nowSec() - w0);
        const auto released = rig.releaseAll(links);

        const double pooled = rig.connectAll(links, 16);
        const int pooledOk = Rig::connected(links);
        rig.releaseAll(links);

        std::printf("  one after another:         %d connected in %.2f s\n", serialOk, serial);
        std::printf("  %d host threads at once:  %d connected in %.2f s (%.1fx faster)\n", cameras, atOnceOk,
                    atOnce, serial / atOnce);
        std::printf("  pool of 16 host threads:   %d connected in %.2f s (%.1fx faster)\n", pooledOk, pooled,
                    serial / pooled);
        if (atOnceOk > 0) {
            std::printf("  per connection: %.2f threads, %.2f descriptors, %.0f KiB resident\n",
                        static_cast<double>(threads1 - threads0) / atOnceOk,
                        static_cast<double>(fds1 - fds0) / atOnceOk,
                        static_cast<double>(rss1 - rss0) / atOnceOk);
        }
        std::printf("  %d idle connections for 10 s: %.3f %% of a core in all (goal < 0.5)\n", atOnceOk,
                    idle * 100);
        std::printf(
            "  ReleaseConnection: %.2f ms on average, %.2f ms at most (%d one after another: %.2f s)\n",
            released.first, released.second, atOnceOk, released.first * atOnceOk / 1000);
        if (serialOk != cameras || atOnceOk != cameras || pooledOk != cameras) rc = 1;
    });
    if (rig.recs) rig.adaptor.ReleaseEnum(rig.recs, static_cast<uint32_t>(rig.n));
    rig.adaptor.Release();
    if (against) other.Release();
    if (!entered) {
        std::printf("  cannot enter %s\n", bed.hostNamespace().c_str());
        return 1;
    }
    return rc;
}
