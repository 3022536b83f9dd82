// tscam: runs one or more emulated cameras until SIGINT or SIGTERM. For each camera it prints one line
// "ptpip ADDRESS:PORT" and one "liveview URL" once the camera listens, so scripts can read the ports
// it got.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/liveview_server.h"
#include "emulator/ssh_server.h"

namespace {

struct Options {
    std::vector<std::string> addresses;  // one camera per address
    unsigned count = 1;                  // cameras per address
    uint16_t port = 0;                   // first port; 0 = free ports
    std::string model = "TS-1";
    std::string name = "TS Camera";
    std::string serial;
    std::string manufacturer = "Tessera";
    uint32_t pairingDelayMs = 0;
    long initFailReason = -1;
    uint64_t imageSize = 1u << 20;
    uint16_t liveViewPort = 0;  // 0 = a free one
    uint32_t liveViewFps = 30;
    long sshPort = -1;  // -1: no SSH server; 0: a free port
    emu::SshServerConfig ssh;
};

void usage(FILE* f) {
    std::fprintf(
        f,
        "usage: tscam [options]\n"
        "  --address A[,B...]   IPv4 addresses to listen on, one camera each (default 127.0.0.1)\n"
        "  --count N            cameras per address (default 1)\n"
        "  --port P             PTP/IP port of the first camera, the next ones count up (default: free)\n"
        "  --model M            model name (default TS-1)\n"
        "  --name N             responder friendly name (default \"TS Camera\")\n"
        "  --manufacturer M     manufacturer (default Tessera)\n"
        "  --serial S           serial number (default: numbered per camera)\n"
        "  --pairing-delay MS   wait before answering the InitCommandRequest\n"
        "  --init-fail REASON   answer every InitCommandRequest with InitFail\n"
        "  --image-size BYTES   size of the captured image 0xFFFFC001 (default 1048576)\n"
        "  --liveview-port P    HTTP live view of the first camera, the next ones count up (default: free)\n"
        "  --liveview-fps N     live-view frames per second (default 30)\n"
        "  --ssh-port P         run the SSH server on P (0: a free port); it prints \"ssh ADDRESS:PORT FINGERPRINT\"\n"
        "  --ssh-user U         user the SSH server accepts (default admin)\n"
        "  --ssh-login L        one-prompt (default), two-prompts or password-only\n"
        "  --ssh-refuse-channels  refuse every forwarding channel\n"
        "  the SSH password is taken from TSCAM_SSH_PASSWORD (default camera-pass)\n");
}

std::u16string widen(const std::string& s) {
    // The options are plain ASCII names; other bytes are carried over one by one.
    return std::u16string(s.begin(), s.end());
}

bool parseNumber(const char* s, unsigned long long max, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 0);
    return errno == 0 && end != s && *end == 0 && out <= max;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (a == "--ssh-refuse-channels") {
            o.ssh.refuseChannels = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tscam: %s needs a value\n", a.c_str());
            return false;
        }
        const char* v = argv[++i];
        unsigned long long n = 0;
        if (a == "--address") {
            std::string list = v;
            size_t start = 0;
            while (start <= list.size()) {
                size_t comma = list.find(',', start);
                if (comma == std::string::npos) comma = list.size();
                if (comma > start) o.addresses.push_back(list.substr(start, comma - start));
                start = comma + 1;
            }
        } else if (a == "--count" && parseNumber(v, 256, n) && n > 0) {
            o.count = static_cast<unsigned>(n);
        } else if (a == "--port" && parseNumber(v, 65535, n)) {
            o.port = static_cast<uint16_t>(n);
        } else if (a == "--model") {
            o.model = v;
        } else if (a == "--name") {
            o.name = v;
        } else if (a == "--manufacturer") {
            o.manufacturer = v;
        } else if (a == "--serial") {
            o.serial = v;
        } else if (a == "--pairing-delay" && parseNumber(v, 0xFFFFFFFFu, n)) {
            o.pairingDelayMs = static_cast<uint32_t>(n);
        } else if (a == "--init-fail" && parseNumber(v, 0xFFFFFFFFu, n)) {
            o.initFailReason = static_cast<long>(n);
        } else if (a == "--image-size" && parseNumber(v, 1ull << 40, n)) {
            o.imageSize = n;
        } else if (a == "--liveview-port" && parseNumber(v, 65535, n)) {
            o.liveViewPort = static_cast<uint16_t>(n);
        } else if (a == "--liveview-fps" && parseNumber(v, 1000, n)) {
            o.liveViewFps = static_cast<uint32_t>(n);
        } else if (a == "--ssh-port" && parseNumber(v, 65535, n)) {
            o.sshPort = static_cast<long>(n);
        } else if (a == "--ssh-user") {
            o.ssh.user = v;
        } else if (a == "--ssh-login" && (std::strcmp(v, "one-prompt") == 0 || std::strcmp(v, "two-prompts") == 0 ||
                                          std::strcmp(v, "password-only") == 0)) {
            o.ssh.login = v[0] == 'o'   ? emu::SshServerConfig::Login::OnePrompt
                          : v[0] == 't' ? emu::SshServerConfig::Login::TwoPrompts
                                        : emu::SshServerConfig::Login::PasswordOnly;
        } else {
            std::fprintf(stderr, "tscam: bad option %s %s\n", a.c_str(), v);
            return false;
        }
    }
    if (o.addresses.empty()) o.addresses.push_back("127.0.0.1");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    // Block the stop signals before any camera thread exists, so only sigwait below receives them. A shell
    // starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<std::unique_ptr<emu::Camera>> cameras;
    unsigned index = 0;
    for (const std::string& address : o.addresses) {
        for (unsigned k = 0; k < o.count; ++k, ++index) {
            emu::CameraConfig cfg;
            cfg.address = address;
            cfg.port = o.port == 0 ? 0 : static_cast<uint16_t>(o.port + index);
            cfg.model = widen(o.model);
            cfg.responderName = widen(o.name);
            cfg.manufacturer = widen(o.manufacturer);
            char serial[40];
            std::snprintf(serial, sizeof serial, "%032u", index + 1);
            cfg.serialNumber = widen(o.serial.empty() ? std::string(serial) : o.serial);
            cfg.responderGuid[15] = static_cast<uint8_t>(index);
            cfg.pairingDelayMs = o.pairingDelayMs;
            if (o.initFailReason >= 0) {
                cfg.initReply = emu::InitReply::Fail;
                cfg.initFailReason = static_cast<uint32_t>(o.initFailReason);
            }
            auto cam = std::make_unique<emu::Camera>(cfg);
            if (o.sshPort >= 0) {
                emu::SshServerConfig ssh = o.ssh;
                if (const char* pass = std::getenv("TSCAM_SSH_PASSWORD")) ssh.password = pass;
                uint16_t sshPort = o.sshPort == 0 ? 0 : static_cast<uint16_t>(o.sshPort + index);
                cam->addServer(emu::makeSshSideServer(ssh, sshPort));
            }
            emu::ObjectEntry image;
            image.content = emu::DataSource::pattern(o.imageSize, index + 1);
            cam->setObject(emu::kHandleCapturedImage, image);
            emu::LiveViewConfig live;
            live.port = o.liveViewPort == 0 ? 0 : static_cast<uint16_t>(o.liveViewPort + index);
            live.fps = o.liveViewFps;
            cam->addServer(std::make_unique<emu::LiveViewServer>(live));
            if (!cam->start()) {
                std::fprintf(stderr, "tscam: cannot listen on %s:%u\n", address.c_str(), cfg.port);
                return 1;
            }
            std::printf("ptpip %s:%u\n", address.c_str(), cam->ptpipPort());
            std::printf("liveview http://%s:%u/liveview\n", address.c_str(), cam->serverPort("liveview"));
            if (emu::SshServer* ssh = emu::sshServerOf(*cam))
                std::printf("ssh %s:%u %s\n", address.c_str(), ssh->port(), ssh->fingerprint().c_str());
            cameras.push_back(std::move(cam));
        }
    }
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    for (auto& cam : cameras) cam->stop();
    return 0;
}
