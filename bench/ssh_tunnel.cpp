// Data-in through the SSH tunnel against OpenSSH's sshd on loopback (same algorithms everywhere):
//   host   - the adaptor loaded as the host loads it, Connect over SSH, GetImage of the whole object
//   tunnel - our SshClient's tunnel alone: a local socket reading a plain stream forwarded through sshd
//   plain  - libssh2 itself, one direct-tcpip channel read in blocking mode, the same stream; and
//            again with each read sent on to a local socket, the floor of any tunnel built on it
//   ssh -L - OpenSSH's own client forwarding the same stream
// Prints MiB/s, the ratios, and the CPU time per MiB of the tunnel thread and of the plain reader.
// Then the tunnel alone with the quick-ACK re-arm on the SSH socket switched on and off through the
// timing seam, in back-to-back pairs whose order alternates: the median of the pairs' ratios with its
// quartiles and range, the same for the tunnel thread's CPU per MiB, the load before and after, the ACKs
// the SSH socket sent and the system calls per MiB each way (strace -c, when strace is there).
// Needs root for sshd's throwaway user.
//
//   bench_ssh_tunnel [MiB] [rounds] [pairs]      (default 256 MiB, 5 rounds, 32 pairs)
#include <dirent.h>
#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with its segment counts
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "emulator/camera.h"
#include "emulator/framing.h"
#include "emulator/storage.h"
#include "host/adaptor_loader.h"
#include "host/host_device_impl.h"
#include "peers/sshd_bed.h"
#include "platform/platform.h"
#include "src/discovery/description.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_library.h"
#include "ts_ptp_ip/result_codes.h"

extern char** environ;

namespace {

using namespace vantor_kestrel;

double nowSec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::set<int> taskIds() {
    std::set<int> ids;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        ::closedir(d);
    }
    return ids;
}

// The CPU time of one thread of this process, in seconds: the scheduler's nanoseconds where the kernel
// keeps them, else utime + stime in clock ticks.
double threadCpu(int tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    {
        std::ifstream sched(task + "/schedstat");
        unsigned long long runNs = 0;
        if (sched >> runNs) return static_cast<double>(runNs) / 1e9;
    }
    std::ifstream f(task + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t i = close + 2;
    while (i < s.size()) {
        std::size_t sp = s.find(' ', i);
        fields.push_back(s.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
        if (sp == std::string::npos) break;
        i = sp + 1;
    }
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(::sysconf(_SC_CLK_TCK));
}

// The busiest thread that appeared since `before`, with its CPU seconds.
double newestBusiest(const std::set<int>& before, const std::vector<double>* baseline = nullptr) {
    (void)baseline;
    double best = 0;
    for (int tid : taskIds())
        if (!before.count(tid)) best = std::max(best, threadCpu(tid));
    return best;
}

// Sends `bytes` of a fixed pattern to every connection, then closes it.
class StreamService {
  public:
    explicit StreamService(uint64_t bytes) : bytes_(bytes) {
        sock_ = plat::tcpSocket();
        plat::setReuseAddr(sock_, true);
        plat::bindTo(sock_, 0x0100007F, 0);
        plat::listenOn(sock_, 8);
        port_ = plat::localPort(sock_);
        thread_ = std::thread([this] {
            std::vector<uint8_t> block(1 << 20);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31 + 7);
            while (!stop_) {
                if (plat::waitReadable(sock_, 50) <= 0) continue;
                plat::Socket c = plat::acceptFrom(sock_);
                if (c == plat::kInvalidSocket) continue;
                for (uint64_t off = 0; off < bytes_ && !stop_;) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes_ - off));
                    if (plat::sendAll(c, block.data(), n).n < 0) break;
                    off += n;
                }
                plat::closeSocket(c);
            }
        });
    }
    ~StreamService() {
        stop_ = true;
        thread_.join();
        plat::closeSocket(sock_);
    }
    uint16_t port() const { return port_; }

  private:
    uint64_t bytes_;
    plat::Socket sock_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads everything a local connection to port delivers; the byte count.
uint64_t drain(uint16_t port) {
    plat::Socket s = plat::tcpSocket();
    if (plat::connectTo(s, 0x0100007F, port) != plat::NetError::None) {
        plat::closeSocket(s);
        return 0;
    }
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        plat::IoResult r = plat::recvBytes(s, buf.data(), buf.size());
        if (r.n <= 0) break;
        total += static_cast<uint64_t>(r.n);
    }
    plat::closeSocket(s);
    return total;
}

const char* gPassword = nullptr;
void kbdint(const char*, int, const char*, int, int n, const LIBSSH2_USERAUTH_KBDINT_PROMPT*,
            LIBSSH2_USERAUTH_KBDINT_RESPONSE* r, void**) {
    if (n == 1) {
        r[0].text = strdup(gPassword);
        r[0].length = static_cast<unsigned>(std::strlen(gPassword));
    }
}

// libssh2 on its own, blocking: one channel, reads of 16 KiB until the server closes it. With forward,
// each read is also sent on to a local TCP connection (TCP_NODELAY, read by another thread): the least
// any tunnel does per read, so the tunnel's own cost shows against it.
double plainLibssh2(const peers::SshdBed& bed, uint16_t servicePort, uint64_t expect, double* cpuPerMiB,
                    bool forward = false) {
    libssh2_init(0);
    int sock = static_cast<int>(plat::tcpSocket());
    if (plat::connectTo(sock, 0x0100007F, bed.port) != plat::NetError::None) return 0;
    LIBSSH2_SESSION* s = libssh2_session_init();
    libssh2_session_method_pref(s, LIBSSH2_METHOD_KEX, "ecdh-sha2-nistp256");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, "ecdsa-sha2-nistp256");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, "aes128-ctr");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, "aes128-ctr");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, "hmac-sha2-256");
    libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, "hmac-sha2-256");
    double rate = 0;
    gPassword = bed.password.c_str();
    if (libssh2_session_handshake(s, sock) == 0 &&
        libssh2_userauth_keyboard_interactive(s, bed.user.c_str(), kbdint) == 0) {
        LIBSSH2_CHANNEL* ch = libssh2_channel_direct_tcpip_ex(s, "localhost", servicePort, "127.0.0.1", 1);
        plat::Socket listener = plat::kInvalidSocket, out = plat::kInvalidSocket;
        uint64_t delivered = 0;
        std::thread reader;
        if (ch && forward) {
            listener = plat::tcpSocket();
            plat::bindTo(listener, 0x0100007F, 0);
            plat::listenOn(listener, 1);
            const uint16_t port = plat::localPort(listener);
            reader = std::thread([&delivered, port] { delivered = drain(port); });
            out = plat::acceptFrom(listener);
            plat::setNoDelay(out, true);
        }
        if (ch) {
            std::vector<char> buf(16384);
            uint64_t total = 0;
            double t0 = nowSec();
            const double cpu0 = threadCpu(static_cast<int>(::gettid()));
            for (;;) {
                ssize_t n = libssh2_channel_read(ch, buf.data(), buf.size());
                if (n <= 0) break;
                total += static_cast<uint64_t>(n);
                if (forward && plat::sendAll(out, buf.data(), static_cast<std::size_t>(n)).n < 0) break;
            }
            const double cpu = threadCpu(static_cast<int>(::gettid())) - cpu0;
            if (forward) {
                plat::closeSocket(out);
                reader.join();
                plat::closeSocket(listener);
            }
            double t = nowSec() - t0;
            if (total == expect && (!forward || delivered == expect)) {
                rate = double(total) / (1 << 20) / t;
                *cpuPerMiB = cpu * 1000.0 / (double(total) / (1 << 20));
            }
            libssh2_channel_free(ch);
        }
    }
    libssh2_session_disconnect(s, "done");
    libssh2_session_free(s);
    plat::closeSocket(sock);
    libssh2_exit();
    return rate;
}

// Our tunnel alone; cpuPerMiB gets the tunnel thread's CPU milliseconds per MiB.
// The segments this process's connection to 127.0.0.1:port has sent (its ACKs, on a download), from the
// kernel's TCP_INFO; -1 when no such socket is found.
long long segmentsSentTo(uint16_t port) {
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        tcp_info info{};
        socklen_t infoLen = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0) return info.tcpi_segs_out;
    }
    return -1;
}

// Our tunnel alone; cpuPerMiB gets the tunnel thread's CPU milliseconds per MiB, segmentsPerMiB (when
// given) the segments the SSH socket sent per MiB.
double ourTunnel(uint16_t sshPort, const std::string& user, const std::string& password, uint16_t servicePort,
                 uint64_t expect, double* cpuPerMiB, double* segmentsPerMiB = nullptr) {
    ts::LogTarget quiet;
    ts::ssh::SshClient client(&quiet);
    if (client.Connect("127.0.0.1", sshPort) != 0) return 0;
    if (client.Authenticate(user.c_str(), password.c_str(), ts::ssh::kUserAuthKeyboardInteractive) != 0)
        return 0;
    uint16_t local = peers::freeLoopbackPort();
    std::set<int> before = taskIds();
    if (client.StartTunnel({{"localhost", local, "localhost", servicePort}}) != 0) return 0;
    const long long segments0 = segmentsSentTo(sshPort);
    double t0 = nowSec();
    uint64_t got = drain(local);
    double t = nowSec() - t0;
    double cpu = newestBusiest(before);
    const long long segments1 = segmentsSentTo(sshPort);
    client.Disconnect();
    if (got != expect) return 0;
    const double mib = double(got) / (1 << 20);
    *cpuPerMiB = cpu * 1000.0 / mib;
    if (segmentsPerMiB)
        *segmentsPerMiB = segments0 >= 0 && segments1 >= 0 ? (segments1 - segments0) / mib : -1;
    return mib / t;
}

double ourTunnel(const peers::SshdBed& bed, uint16_t servicePort, uint64_t expect, double* cpuPerMiB,
                 double* segmentsPerMiB = nullptr) {
    return ourTunnel(bed.port, bed.user, bed.password, servicePort, expect, cpuPerMiB, segmentsPerMiB);
}

// The quartiles and range of a sample.
struct Spread {
    double min = 0, q1 = 0, median = 0, q3 = 0, max = 0;
    explicit Spread(std::vector<double> v) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        // Between the two nearest values, so an even count's median is the mean of its middle two.
        auto at = [&](double q) {
            const double pos = q * static_cast<double>(v.size() - 1);
            const auto lo = static_cast<size_t>(pos);
            const size_t hi = std::min(lo + 1, v.size() - 1);
            return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
        };
        min = v.front(), q1 = at(0.25), median = at(0.5), q3 = at(0.75), max = v.back();
    }
};

// One re-arm on a connected loopback socket, in microseconds (the median of 20 batches).
double rearmCallUs() {
    plat::Socket listener = plat::tcpSocket();
    plat::bindTo(listener, 0x0100007F, 0);
    plat::listenOn(listener, 1);
    plat::Socket c = plat::tcpSocket();
    double us = 0;
    if (plat::connectTo(c, 0x0100007F, plat::localPort(listener)) == plat::NetError::None) {
        std::vector<double> batches;
        for (int b = 0; b < 20; ++b) {
            const double t0 = nowSec();
            for (int i = 0; i < 1000; ++i) plat::rearmQuickAck(c);
            batches.push_back((nowSec() - t0) * 1e3);  // us per call
        }
        us = Spread(batches).median;
    }
    plat::closeSocket(c);
    plat::closeSocket(listener);
    return us;
}

// The tunnel alone with the re-arm on and off through the timing seam: pairs back to back, the order
// turning each pair, so neither side has the machine's quieter moments to itself.
void rearmPairs(const peers::SshdBed& bed, uint16_t servicePort, uint64_t bytes, int pairs,
                const std::string& self) {
    std::vector<double> rateRatios, cpuRatios, rates[2], cpus[2], segments[2];  // [0] with the re-arm
    const std::string loadBefore = benchutil::loadAverage();
    for (int i = 0; i < pairs; ++i) {
        double rate[2] = {0, 0}, cpu[2] = {0, 0}, sent[2] = {0, 0};
        for (bool rearm : {i % 2 == 0, i % 2 != 0}) {
            ts::ssh::sshTiming().quickAckRearm = rearm;
            const int k = rearm ? 0 : 1;
            rate[k] = ourTunnel(bed, servicePort, bytes, &cpu[k], &sent[k]);
        }
        ts::ssh::resetSshTiming();
        if (rate[0] <= 0 || rate[1] <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            rates[k].push_back(rate[k]);
            cpus[k].push_back(cpu[k]);
            if (sent[k] >= 0) segments[k].push_back(sent[k]);
        }
        rateRatios.push_back(rate[1] / rate[0]);  // above 1: the re-arm costs throughput
        if (cpu[0] > 0 && cpu[1] > 0) cpuRatios.push_back(cpu[0] / cpu[1]);
    }
    std::printf(
        "  the quick-ACK re-arm on the SSH socket, %zu back-to-back pairs of the tunnel alone "
        "(%s before, %s after):\n",
        rateRatios.size(), loadBefore.c_str(), benchutil::loadAverage());
    if (rateRatios.empty()) {
        std::printf("    no pair completed\n");
        return;
    }
    const Spread with(rates[0]), without(rates[1]), ratio(rateRatios), cpuWith(cpus[0]), cpuWithout(cpus[1]);
    std::printf("    with the re-arm    %8.1f MiB/s median (%.1f-%.1f)   tunnel thread %.2f ms CPU per MiB\n",
                with.median, with.min, with.max, cpuWith.median);
    std::printf("    without it         %8.1f MiB/s median (%.1f-%.1f)   tunnel thread %.2f ms CPU per MiB\n",
                without.median, without.min, without.max, cpuWithout.median);
    // The median's own standard error, from the quartiles as a normal spread would have them: what a
    // loaded machine leaves of the figure.
    auto medianError = [](const Spread& sp, size_t n) {
        return 1.2533 * (sp.q3 - sp.q1) / 1.349 / std::sqrt(static_cast<double>(n));
    };
    std::printf(
        "    throughput without / with, per pair: median %.3fx (+-%.3f), quartiles %.3f-%.3f, range "
        "%.3f-%.3f   (goal at most 1.03x): %s\n",
        ratio.median, medianError(ratio, rateRatios.size()), ratio.q1, ratio.q3, ratio.min, ratio.max,
        ratio.median <= 1.03 ? "met" : "NOT met");
    if (!cpuRatios.empty()) {
        const Spread c(cpuRatios);
        std::printf(
            "    tunnel thread CPU per MiB with / without, per pair: median %.3fx (+-%.3f), quartiles "
            "%.3f-%.3f\n",
            c.median, medianError(c, cpuRatios.size()), c.q1, c.q3);
    }
    // The SSH socket carries nothing but ACKs on a download: the re-arm's other cost is the ACKs it sends.
    if (!segments[0].empty() && !segments[1].empty())
        std::printf(
            "    segments (ACKs) the SSH socket sent per MiB: median %.1f with the re-arm, %.1f without\n",
            Spread(segments[0]).median, Spread(segments[1]).median);
    if (!benchutil::straceInstalled()) {
        std::printf("    system calls per MiB: strace not installed\n");
        return;
    }
    // strace slows every call: a smaller stream, counted, each way.
    constexpr uint64_t kCountedMiB = 32;
    StreamService counted(kCountedMiB << 20);
    benchutil::SyscallCounts calls[2];
    for (int k = 0; k < 2; ++k)
        calls[k] = benchutil::straceCounts(
            self + " --child-tunnel " + std::to_string(bed.port) + " " + bed.user + " " + bed.password + " " +
            std::to_string(counted.port()) + " " + std::to_string(kCountedMiB) + " " + (k == 0 ? "1" : "0"));
    if (calls[0].total < 0 || calls[1].total < 0) {
        std::printf("    system calls per MiB: the strace runs failed\n");
        return;
    }
    for (int k = 0; k < 2; ++k)
        std::printf("    system calls per MiB %-12s %7.1f (setsockopt %.1f, receives %.1f)\n",
                    k == 0 ? "with it:" : "without it:", calls[k].total / kCountedMiB,
                    calls[k].setsockopt / kCountedMiB, calls[k].receives / kCountedMiB);
    // What those calls cost, from the call's own time on a connected socket: a share of the tunnel
    // thread's CPU that the machine's load does not blur.
    const double perCallUs = rearmCallUs();
    const double extraPerMiB = (calls[0].setsockopt - calls[1].setsockopt) / kCountedMiB;
    if (perCallUs > 0 && cpuWith.median > 0)
        std::printf(
            "    the re-arm: %.1f calls per MiB x %.2f us = %.3f %% of the tunnel thread's CPU per MiB\n",
            extraPerMiB, perCallUs, extraPerMiB * perCallUs / 1000.0 / cpuWith.median * 100.0);
}

// OpenSSH's client with -L, the password handed over by an askpass script.
double opensshForward(const peers::SshdBed& bed, uint16_t servicePort, uint64_t expect) {
    std::string askpass = bed.dir + "/askpass.sh";
    {
        std::ofstream f(askpass);
        f << "#!/bin/sh\necho '" << bed.password << "'\n";
    }
    ::chmod(askpass.c_str(), 0700);
    uint16_t local = peers::freeLoopbackPort();
    std::vector<std::string> args = {"/usr/bin/ssh",
                                     "-N",
                                     "-p",
                                     std::to_string(bed.port),
                                     "-L",
                                     std::to_string(local) + ":localhost:" + std::to_string(servicePort),
                                     "-o",
                                     "KexAlgorithms=ecdh-sha2-nistp256",
                                     "-o",
                                     "HostKeyAlgorithms=ecdsa-sha2-nistp256",
                                     "-o",
                                     "Ciphers=aes128-ctr",
                                     "-o",
                                     "MACs=hmac-sha2-256",
                                     "-o",
                                     "Compression=no",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "PreferredAuthentications=keyboard-interactive",
                                     "-o",
                                     "LogLevel=ERROR",
                                     bed.user + "@127.0.0.1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "DISPLAY=none"};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/usr/bin/ssh", nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
        plat::sleepMs(25);
        // Listening once the port cannot be bound (a test connection would start a stream of its own).
        plat::Socket s = plat::tcpSocket();
        up = !plat::bindTo(s, 0x0100007F, local);
        plat::closeSocket(s);
    }
    double rate = 0;
    if (up) {
        double t0 = nowSec();
        uint64_t got = drain(local);
        double t = nowSec() - t0;
        if (got == expect) rate = double(got) / (1 << 20) / t;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return rate;
}

// The host's view: Connect over SSH through the loaded adaptor, then one GetImage of the whole object.
double hostLevel(const peers::SshdBed& bed, uint32_t size, double* cpuPerMiB) {
    emu::Camera cam;
    if (!cam.start()) return 0;
    emu::ObjectEntry image;
    image.content = emu::DataSource::pattern(size, 4);
    cam.setObject(emu::kHandleCapturedImage, image);
    host::AdaptorLoader adaptor;
    if (!adaptor.load(TS_ADAPTOR_PATH) || !adaptor.Init()) return 0;
    std::vector<uint8_t> blob(ts::kBlobLocationOffset, 0);
    ts::DescriptionBlob head{};
    std::memset(&head, 0, sizeof head);
    head.blobSize = static_cast<uint32_t>(blob.size());
    head.ipAddress = 0x0100007F;
    std::memcpy(blob.data(), &head, sizeof head);
    CameraObjectInfo record{};
    record.blob = blob.data();
    record.blobSize = static_cast<uint32_t>(blob.size());
    record.blobKind = kBlobKindDescription;
    record.ptpipPort = cam.ptpipPort();
    record.sshSupport = 1;
    record.sshPort = bed.port;
    host::HostDeviceImpl device;
    ConnectContext context{&device, 0, 0, nullptr};
    ConnectionSettings settings{};
    ConnectionSettings* s = &settings;
    std::string fp = bed.keygenFingerprint() + "=";
    std::set<int> before = taskIds();
    IDeviceConnection* conn =
        adaptor.Connect(&record, &context, &s, ConnectModeRemote, bed.user.c_str(), bed.password.c_str(),
                        fp.c_str(), static_cast<uint32_t>(fp.size()), 600);
    if (!conn) {
        std::fprintf(stderr, "bench_ssh_tunnel: Connect over SSH failed: 0x%x\n", settings.errorCode);
        return 0;
    }
    double cpuBefore = newestBusiest(before);
    std::vector<uint8_t> buf(size);
    DataRecord rec{0, size, buf.data()};
    double t0 = nowSec();
    uint32_t rc = conn->GetImage(&rec);
    double t = nowSec() - t0;
    double cpu = newestBusiest(before) - cpuBefore;
    bool ok =
        rc == ErrNone && buf[size - 1] == emu::patternByte(4, size - 1) && buf[0] == emu::patternByte(4, 0);
    adaptor.ReleaseConnection(&conn);
    adaptor.Release();
    if (!ok) return 0;
    *cpuPerMiB = cpu * 1000.0 / (double(size) / (1 << 20));
    return double(size) / (1 << 20) / t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::strcmp(argv[1], "--child-tunnel") == 0) {
        // One run of the tunnel alone for strace: ssh port, user, password, service port, MiB, re-arm.
        ts::ssh::setSshLibraryPath(TS_SSHLIB_FILE);
        ts::ssh::sshTiming().quickAckRearm = std::strcmp(argv[7], "1") == 0;
        double cpu = 0;
        const uint64_t expect = std::strtoull(argv[6], nullptr, 10) << 20;
        return ourTunnel(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4],
                         static_cast<uint16_t>(std::atoi(argv[5])), expect, &cpu) > 0
                   ? 0
                   : 1;
    }
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0 || mib > 2048) mib = 256;
    const uint64_t bytes = mib << 20;
    peers::SshdBed bed;
    std::string why = bed.start();
    if (!why.empty()) {
        std::printf("bench_ssh_tunnel: skipped (%s)\n", why.c_str());
        return 0;
    }
    ts::ssh::setSshLibraryPath(TS_SSHLIB_FILE);
    StreamService service(bytes);
    // Rounds interleave the four readers, so a busy moment of the machine does not favour one of them;
    // each keeps its best round.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    double host = 0, tunnel = 0, plain = 0, openssh = 0, hostCpu = 0, tunnelCpu = 0, plainCpu = 0;
    double forwarded = 0, forwardedCpu = 0;
    const std::string loadBefore = benchutil::loadAverage();
    for (int i = 0; i < rounds; ++i) {
        double cpu = 0;
        double r = hostLevel(bed, static_cast<uint32_t>(bytes), &cpu);
        if (r > host) host = r, hostCpu = cpu;
        r = ourTunnel(bed, service.port(), bytes, &cpu);
        if (r > tunnel) tunnel = r, tunnelCpu = cpu;
        r = plainLibssh2(bed, service.port(), bytes, &cpu);
        if (r > plain) plain = r, plainCpu = cpu;
        r = plainLibssh2(bed, service.port(), bytes, &cpu, true);
        if (r > forwarded) forwarded = r, forwardedCpu = cpu;
        openssh = std::max(openssh, opensshForward(bed, service.port(), bytes));
    }
    std::printf(
        "SSH data-in, %llu MiB through OpenSSH's sshd on loopback (ecdh-sha2-nistp256, aes128-ctr, "
        "hmac-sha2-256), best of %d (%s before, %s after):\n",
        static_cast<unsigned long long>(mib), rounds, loadBefore.c_str(), benchutil::loadAverage());
    std::printf("  host (Connect over SSH, GetImage)   %8.1f MiB/s   tunnel thread %.2f ms CPU per MiB\n",
                host, hostCpu);
    std::printf("  our tunnel alone (local socket)      %8.1f MiB/s   tunnel thread %.2f ms CPU per MiB\n",
                tunnel, tunnelCpu);
    std::printf("  plain libssh2, blocking channel read %8.1f MiB/s   reader thread %.2f ms CPU per MiB\n",
                plain, plainCpu);
    std::printf("  plain libssh2 + a local send per read %7.1f MiB/s   reader thread %.2f ms CPU per MiB\n",
                forwarded, forwardedCpu);
    std::printf("  OpenSSH ssh -L                       %8.1f MiB/s\n", openssh);
    if (plain > 0 && openssh > 0) {
        std::printf("  host / plain libssh2   %.2f   (goal at least 0.9)\n", host / plain);
        std::printf("  tunnel / plain libssh2 %.2f\n", tunnel / plain);
        std::printf("  host / ssh -L          %.2f\n", host / openssh);
        std::printf("  tunnel / ssh -L        %.2f\n", tunnel / openssh);
        std::printf("  plain libssh2 / ssh -L %.2f\n", plain / openssh);
    }
    if (forwarded > 0 && plain > 0)
        std::printf(
            "  host / (plain + local send) %.2f   tunnel / (plain + local send) %.2f   "
            "(plain + local send) / plain %.2f\n",
            host / forwarded, tunnel / forwarded, forwarded / plain);
    // Both are one thread at full load: the ratio of their CPU per MiB is what the rates come to once
    // the machine's other work is taken out.
    if (plainCpu > 0 && tunnelCpu > 0)
        std::printf("  CPU per MiB, plain reader / tunnel thread: %.2f (host path) %.2f (tunnel alone)\n",
                    hostCpu > 0 ? plainCpu / hostCpu : 0.0, plainCpu / tunnelCpu);
    const int pairs = argc > 3 ? std::max(2, std::atoi(argv[3])) : 32;
    char selfBuf[4096] = {};
    if (::readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1) <= 0) return 1;
    rearmPairs(bed, service.port(), bytes, pairs, selfBuf);
    return 0;
}
