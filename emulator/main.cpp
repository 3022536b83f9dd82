// tscam: runs one or more emulated cameras, each a whole camera on its address (loopback by default):
// PTP/IP, the description web server, the SSDP responder, HTTP live view and, when asked for, the SSH
// server. It prints for each camera where it listens ("ptpip ADDRESS:PORT", "liveview URL", "ssh
// ADDRESS:PORT FINGERPRINT", ...) and the tsptp line that reaches it, then runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/camera.h"
#include "emulator/description_server.h"
#include "emulator/identity.h"
#include "emulator/liveview_server.h"
#include "emulator/ssdp_responder.h"
#include "emulator/ssh_server.h"

namespace {

// Command-line options are turned into one settings object, and from it main builds, starts and
// announces the cameras one after another. Help text and manual page come from a table of option
// rows, while the parser matches the option names itself, so an option has to be added in both
// places. A running index over all cameras spreads ports, names, serial numbers and pattern seeds,
// so that cameras of one process differ. Each camera is filled with objects, answers and side
// servers before it starts, and its real ports are read and printed afterwards. The stop signals
// are blocked before the first camera starts, because the main thread later waits for them with
// sigwait and then stops the cameras in turn.
struct Options {
    std::vector<std::string> addresses;  // one camera per address
    unsigned count = 1;                  // cameras per address
    uint16_t port = 0;                   // first PTP/IP port; 0 = free ports
    uint16_t descriptionPort = 0;        // first description port; 0 = free ports
    bool ssdp = true;
    uint16_t liveViewPort = 0;  // 0 = a free one
    uint32_t liveViewFps = 30;
    std::vector<size_t> liveViewChunks;  // empty: the server's own sizes
    long sshPort = -1;                   // -1: no SSH server; 0: a free port
    // Filled by the --ssh options and copied for each camera. The password has no option; main
    // takes it from the environment.
    emu::SshServerConfig ssh;
    std::string model = "TS-1";
    std::string name = "TS Camera";
    // Empty: each camera gets a numbered serial and takes its identity from its place instead.
    std::string serial;
    std::string manufacturer = "Tessera";
    std::string dir;  // storage from a folder
    uint32_t pairingDelayMs = 0;
    // Signed so that -1 can mean "no InitFail" while 0 stays a reason that can be sent.
    long initFailReason = -1;
    uint64_t imageSize = 0;  // 0: the captured image is the newest picture
    uint32_t responseDelayMs = 0;
    std::vector<uint16_t> busy;  // operations answered with Device Busy
    uint32_t eventEveryMs = 0;
    uint16_t eventCode = 0xC201;
    uint32_t probeEveryMs = 0;
    uint32_t takeEveryMs = 0;
    uint32_t takeCount = 0;
    bool printReleases = false;
    bool naglePerPacket = false;
    // Optional, as is the byte limit below, because 0 is accepted on the command line and must
    // differ from "not given".
    std::optional<uint32_t> silenceAfterPackets;
    std::optional<uint64_t> disconnectAfterBytes;
    size_t dripBytes = 0;
    uint32_t dripIntervalMs = 0;
};

// tscam's options: --help and the manual page (tscam --man) are both made from this table.
struct OptionRow {
    const char* name;  // "--port P"
    const char* help;  // lines after the first are continued in the same column
    // Picks the pass that prints the row: false goes under the options, true under the faults.
    bool fault;
};

// Only the two printers read this table. A row without a branch in parse() shows an option that is
// then refused, and a branch without a row works but stays out of the help. Rows keep their order
// within each of the two groups, and a line break in a help text is kept by usage() but becomes a
// space in the manual page.
constexpr OptionRow kOptionRows[] = {
    {"--address A[,B...]",
     "IPv4 addresses to listen on, one camera each (default 127.0.0.1); an\n"
     "item A-B is the range from A to B. Cameras on addresses of their own use\n"
     "the default ports (PTP/IP 15740, description 64321, live view 8080)",
     false},
    {"--count N", "cameras per address (default 1)", false},
    {"--port P", "PTP/IP port of the first camera, the next ones count up (default: free)", false},
    {"--description-port P", "description web server port, counting up the same way (default: free)", false},
    {"--dir DIR",
     "serve the regular files of DIR as the storage (default: one generated\n"
     "picture); the release control and InitiateCapture add new pictures",
     false},
    {"--no-ssdp", "no SSDP responder", false},
    {"--liveview-port P", "HTTP live view of the first camera, the next ones count up (default: free)",
     false},
    {"--liveview-fps N", "live-view frames per second (default 30)", false},
    {"--liveview-chunks N[,N...]",
     "chunk sizes of the live-view body, cycled; they fall apart from the frames\n"
     "(default 1000,7777,4096,333)",
     false},
    {"--ssh-port P", "run the SSH server on P (0: a free port); it prints \"ssh ADDRESS:PORT FINGERPRINT\"",
     false},
    {"--ssh-user U", "user the SSH server accepts (default admin)", false},
    {"--ssh-login L", "one-prompt (default), no-prompts, two-prompts, three-prompts or password-only", false},
    {"--ssh-refuse-channels",
     "refuse every forwarding channel\n"
     "the SSH password is taken from TSCAM_SSH_PASSWORD (default camera-pass,\n"
     "on loopback only: off loopback the SSH server needs TSCAM_SSH_PASSWORD)",
     false},
    {"--model M", "model name (default TS-1)", false},
    {"--name N", "friendly name (default \"TS Camera\"; several cameras: \"N 1\", \"N 2\", ...)", false},
    {"--manufacturer M", "manufacturer (default Tessera)", false},
    {"--serial S",
     "serial number (default: numbered per camera); the UDN and MAC address\n"
     "derive from it, else from the camera's address and port",
     false},
    {"--event-every MS[:CODE]", "send an event (default 0xC201) every MS on the event channel", false},
    {"--probe-every MS", "send a probe request every MS on the event channel", false},
    {"--take-every MS[:N]",
     "take a picture every MS (N pictures; default until stopped), announced\n"
     "with ObjectAdded while a host listens",
     false},
    {"--print-releases",
     "print \"release ADDRESS:PTPPORT NS\" as each release arrives (NS: the\n"
     "machine's monotonic clock in nanoseconds, one clock for every camera)",
     false},
    {"--man", "print this manual page (roff) and stop", false},
    {"--pairing-delay MS", "wait before answering the InitCommandRequest", true},
    {"--init-fail REASON", "answer every InitCommandRequest with InitFail", true},
    {"--response-delay MS", "wait before every operation answer", true},
    {"--busy OP[,OP...]", "answer these operation codes with Device Busy", true},
    {"--nagle",
     "keep Nagle's algorithm on and write each PTP/IP packet with its own\n"
     "send, as a camera's firmware may",
     true},
    {"--image-size BYTES",
     "the captured image 0xFFFFC001 is a generated object of this size\n"
     "(and 0xFFFFC003 a 256 KiB one with its information)",
     true},
    {"--silence-after N",
     "stop answering on the command channel after N packets (the\n"
     "InitCommandRequest included)",
     true},
    {"--disconnect-after BYTES", "close the command channel once BYTES were sent on it", true},
    {"--drip BYTES:MS", "cut every command-channel write to BYTES with MS between the pieces", true},
    {"--ssh-fault F[,F...]",
     "the SSH server's faults: silent (never speaks), silent-at-login,\n"
     "silent-after-login, drop-handshake, other-algorithms",
     true},
    {"--ssh-reset-after BYTES", "reset the SSH connection once its channels carried BYTES", true},
    {"--ssh-faulty N",
     "the SSH faults and log-in variant hold for the first N connections only\n"
     "(default: for all)",
     true},
};

// Walks the table twice, plain options first and faults second, so a row may stand anywhere in the
// table and still land in its group.
void usage(FILE* f) {
    std::fprintf(f, "usage: tscam [options]\n");
    for (bool faults : {false, true}) {
        if (faults) std::fprintf(f, "faults:\n");
        for (const OptionRow& o : kOptionRows) {
            if (o.fault != faults) continue;
            std::string help = o.help;
            std::string first = help.substr(0, help.find('\n'));
            // Two leading spaces plus a field of 22 put the help at column 24, where the
            // continuation lines start too. A name of 22 characters or more gets its own length
            // plus one, so a space still parts it from the help: "--event-every MS[:CODE]" has 23
            // characters and takes a field of 24.
            const int width =
                static_cast<int>(std::strlen(o.name)) < 22 ? 22 : static_cast<int>(std::strlen(o.name)) + 1;
            std::fprintf(f, "  %-*s%s\n", width, o.name, first.c_str());
            // Here at stands on the line break before the piece to print and next on the one after
            // it. The last piece has no next, so substr runs to the end of the text and the loop
            // stops. A help text of one line never enters the loop.
            for (size_t at = help.find('\n'); at != std::string::npos;) {
                size_t next = help.find('\n', at + 1);
                std::fprintf(f, "%24s%s\n", "",
                             help.substr(at + 1, next == std::string::npos ? next : next - at - 1).c_str());
                at = next;
            }
        }
    }
}

// The same table as roff for man(1).
void manPage(FILE* f) {
    // Escapes what roff would read differently: a backslash starts an escape, and a bare hyphen
    // may be set as a typographic one, which would spoil an option name copied from the page. Line
    // breaks become spaces, since man fills the paragraph to the terminal's width itself.
    auto roff = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\\')
                out += "\\e";
            else if (c == '-')
                out += "\\-";
            else if (c == '\n')
                out += ' ';
            else
                out += c;
        }
        return out;
    };
    std::fprintf(
        f,
        ".TH TSCAM 1 \"\" \"tscam\" \"User Commands\"\n"
        ".SH NAME\ntscam \\- emulated PTP/IP cameras for tsptp and the adaptor's tests\n"
        ".SH SYNOPSIS\n.B tscam\n[options]\n"
        ".SH DESCRIPTION\n"
        "tscam runs one or more emulated cameras, each a whole camera on its address: PTP/IP, the\n"
        "description web server, the SSDP responder, HTTP live view and, when asked for, the SSH server.\n"
        "It prints where each listens and the tsptp line that reaches it, then runs until SIGINT or "
        "SIGTERM.\n");
    for (bool faults : {false, true}) {
        std::fprintf(f, faults ? ".SH FAULTS\n" : ".SH OPTIONS\n");
        for (const OptionRow& o : kOptionRows)
            if (o.fault == faults)
                std::fprintf(f, ".TP\n.B %s\n%s\n", roff(o.name).c_str(), roff(o.help).c_str());
    }
    std::fprintf(f,
                 ".SH ENVIRONMENT\n.TP\n.B TSCAM_SSH_PASSWORD\nthe SSH server's password\n"
                 ".SH SEE ALSO\n.BR tsptp (1)\n");
}

std::u16string widen(const std::string& s) {
    // The options are plain ASCII names; other bytes are carried over one by one.
    return std::u16string(s.begin(), s.end());
}

// True only when the whole text is one number of at most max. Base 0 lets the prefix choose the
// base: "0xC201" is hexadecimal and "010" is 8. Empty text fails because end stays at s, "12x"
// because end stops at the x, and a number too large for the type because errno is set. out is
// written even on failure, so callers use it only after true.
bool parseNumber(const char* s, unsigned long long max, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 0);
    return errno == 0 && end != s && *end == 0 && out <= max;
}

// Splits at commas and drops empty items: "a,,b," gives "a" and "b", and an empty text gives an
// empty list. Callers that need at least one item must check for that themselves.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        // The last item ends at the end of the text. start then becomes size + 1, which is what
        // ends the loop.
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

// Writes login only when the name matches. That is why the --ssh-login branch in parse() has an
// empty body: its condition has already stored the value.
bool parseLogin(const char* v, emu::SshServerConfig::Login& login) {
    using Login = emu::SshServerConfig::Login;
    static const std::pair<const char*, Login> kLogins[] = {
        {"one-prompt", Login::OnePrompt},       {"no-prompts", Login::NoPrompts},
        {"two-prompts", Login::TwoPrompts},     {"three-prompts", Login::ThreePrompts},
        {"password-only", Login::PasswordOnly},
    };
    for (const auto& [name, value] : kLogins) {
        if (std::strcmp(v, name) == 0) {
            login = value;
            return true;
        }
    }
    return false;
}

// Sets one flag per call and leaves the others, so the faults of a list, or of a repeated option,
// add up.
bool parseSshFault(const std::string& f, emu::SshServerConfig& ssh) {
    if (f == "silent") {
        ssh.silent = true;
    } else if (f == "silent-at-login") {
        ssh.silentAtLogIn = true;
    } else if (f == "silent-after-login") {
        ssh.silentAfterLogIn = true;
    } else if (f == "drop-handshake") {
        ssh.dropInKeyExchange = true;
    } else if (f == "other-algorithms") {
        ssh.otherAlgorithms = true;
    } else {
        return false;
    }
    return true;
}

// Reads the arguments from left to right into o. A repeated option mostly replaces the earlier
// value, but addresses, busy codes and SSH faults add up. On false a message has been printed and
// o may be half filled, so the caller must not use it. --help and --man end the process from in
// here.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (a == "--man") {
            manPage(stdout);
            std::exit(0);
        }
        if (a == "--no-ssdp") {
            o.ssdp = false;
            continue;
        }
        if (a == "--print-releases") {
            o.printReleases = true;
            continue;
        }
        if (a == "--nagle") {
            o.naglePerPacket = true;
            continue;
        }
        if (a == "--ssh-refuse-channels") {
            o.ssh.refuseChannels = true;
            continue;
        }
        // The options without a value were handled above, so whatever gets here needs one. This
        // also catches an unknown name given as the last argument.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tscam: %s needs a value\n", a.c_str());
            return false;
        }
        // Takes the next argument whatever it looks like and steps i past it. In "--port --nagle"
        // the second word is the value of --port and fails as a number.
        const char* v = argv[++i];
        unsigned long long n = 0;
        if (a == "--address") {
            for (const std::string& s : splitList(v)) {
                // A dotted IPv4 address has no hyphen, so a hyphen marks a range, which is
                // expanded into the same list.
                if (s.find('-') == std::string::npos) {
                    o.addresses.push_back(s);
                } else if (!emu::expandAddressRange(s, &o.addresses)) {
                    goto bad;
                }
            }
        } else if (a == "--count" && parseNumber(v, 256, n) && n > 0) {
            // The range checks sit in the branch conditions. When one fails, as with "--count 0",
            // no later branch has that name either, and the chain ends in the last else, which
            // reports the option.
            o.count = static_cast<unsigned>(n);
        } else if (a == "--port" && parseNumber(v, 65535, n)) {
            o.port = static_cast<uint16_t>(n);
        } else if (a == "--description-port" && parseNumber(v, 65535, n)) {
            o.descriptionPort = static_cast<uint16_t>(n);
        } else if (a == "--dir") {
            o.dir = v;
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
        } else if (a == "--response-delay" && parseNumber(v, 0xFFFFFFFFu, n)) {
            o.responseDelayMs = static_cast<uint32_t>(n);
        } else if (a == "--probe-every" && parseNumber(v, 0xFFFFFFFFu, n)) {
            o.probeEveryMs = static_cast<uint32_t>(n);
        } else if (a == "--event-every") {
            std::string s = v;
            size_t colon = s.find(':');
            if (colon != std::string::npos) {
                // The part after the colon is parsed and stored first, since n is used again for
                // the interval. "500:0xC202" sets the code to 0xC202, is cut to "500" and then
                // gives the interval. Without a colon the default code stays.
                if (!parseNumber(s.substr(colon + 1).c_str(), 0xFFFF, n)) goto bad;
                o.eventCode = static_cast<uint16_t>(n);
                s.resize(colon);
            }
            if (!parseNumber(s.c_str(), 0xFFFFFFFFu, n)) goto bad;
            o.eventEveryMs = static_cast<uint32_t>(n);
        } else if (a == "--take-every") {
            std::string s = v;
            size_t colon = s.find(':');
            if (colon != std::string::npos) {
                if (!parseNumber(s.substr(colon + 1).c_str(), 0xFFFFFFFFu, n)) goto bad;
                o.takeCount = static_cast<uint32_t>(n);
                s.resize(colon);
            }
            // An interval of 0 is refused here, whereas --event-every and --probe-every accept 0,
            // which leaves them off.
            if (!parseNumber(s.c_str(), 0xFFFFFFFFu, n) || n == 0) goto bad;
            o.takeEveryMs = static_cast<uint32_t>(n);
        } else if (a == "--liveview-port" && parseNumber(v, 65535, n)) {
            o.liveViewPort = static_cast<uint16_t>(n);
        } else if (a == "--liveview-fps" && parseNumber(v, 1000, n)) {
            // 0 is allowed and means no pacing: frames go out as fast as the connection takes
            // them.
            o.liveViewFps = static_cast<uint32_t>(n);
        } else if (a == "--liveview-chunks") {
            // Cleared first, so a second --liveview-chunks replaces the first list rather than
            // lengthening it.
            o.liveViewChunks.clear();
            for (const std::string& s : splitList(v)) {
                if (!parseNumber(s.c_str(), 0xFFFFFFFFu, n) || n == 0) goto bad;
                o.liveViewChunks.push_back(static_cast<size_t>(n));
            }
            // A value such as "," has no items. It is refused, because an empty list stands for
            // the server's own sizes.
            if (o.liveViewChunks.empty()) goto bad;
        } else if (a == "--ssh-port" && parseNumber(v, 65535, n)) {
            o.sshPort = static_cast<long>(n);
        } else if (a == "--ssh-user") {
            o.ssh.user = v;
        } else if (a == "--ssh-login" && parseLogin(v, o.ssh.login)) {
        } else if (a == "--ssh-fault") {
            for (const std::string& s : splitList(v)) {
                if (!parseSshFault(s, o.ssh)) goto bad;
            }
        } else if (a == "--ssh-reset-after" && parseNumber(v, 1ull << 40, n) && n > 0) {
            o.ssh.resetAfterBytes = n;
        } else if (a == "--ssh-faulty" && parseNumber(v, 0xFFFFFFFFu, n)) {
            o.ssh.faultyConnections = static_cast<uint32_t>(n);
        } else if (a == "--silence-after" && parseNumber(v, 0xFFFFFFFFu, n)) {
            o.silenceAfterPackets = static_cast<uint32_t>(n);
        } else if (a == "--disconnect-after" && parseNumber(v, 1ull << 40, n)) {
            o.disconnectAfterBytes = n;
        } else if (a == "--drip") {
            std::string s = v;
            size_t colon = s.find(':');
            if (colon == std::string::npos || !parseNumber(s.substr(colon + 1).c_str(), 0xFFFFFFFFu, n))
                goto bad;
            // Interval first, bytes second: "100:5" stores 5 ms, is cut to "100" and then stores
            // 100 bytes. Both parts are required, and a piece of 0 bytes is refused because it
            // would never move the data on.
            o.dripIntervalMs = static_cast<uint32_t>(n);
            s.resize(colon);
            if (!parseNumber(s.c_str(), 1u << 30, n) || n == 0) goto bad;
            o.dripBytes = static_cast<size_t>(n);
        } else if (a == "--busy") {
            for (const std::string& s : splitList(v)) {
                if (!parseNumber(s.c_str(), 0xFFFF, n)) goto bad;
                o.busy.push_back(static_cast<uint16_t>(n));
            }
        } else {
            goto bad;
        }
        // Keeps an accepted option from running into the error label below, which the nested loops
        // reach by goto.
        continue;
    bad:
        std::fprintf(stderr, "tscam: bad option %s %s\n", a.c_str(), v);
        return false;
    }
    // Set after the loop and not as the field's default, since --address appends and would
    // otherwise keep loopback in the list.
    if (o.addresses.empty()) o.addresses.push_back("127.0.0.1");
    return true;
}

// Cameras that each have an address of their own sit on the default ports, as real cameras do; several
// cameras on one address need ports of their own (given ones count up, else free ones).
bool ownAddresses(const Options& o) {
    // A single address counts as not its own, so a lone camera gets free ports unless ports are
    // given.
    if (o.addresses.size() < 2 || o.count != 1) return false;
    std::vector<std::string> sorted = o.addresses;
    std::sort(sorted.begin(), sorted.end());
    // Sorting brings equal addresses together, so one look at neighbours finds a repeat. They are
    // compared as text. The copy leaves the order of the options alone, which decides each
    // camera's index.
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// A given port wins and counts up even when the cameras have their own addresses: 15740 with index
// 2 gives 15742. Without one the result is the default port, or 0, which asks the system for a
// free port.
uint16_t portOf(uint16_t given, uint16_t defaultPort, unsigned index, bool ownAddress) {
    if (given != 0) return static_cast<uint16_t>(given + index);
    return ownAddress ? defaultPort : 0;
}

// The camera is held by pointer so that it stays at the same place in memory when this moves into
// the vector; the release callback keeps a reference to it. ssdp is null when the responder is off
// or did not start.
struct Running {
    std::unique_ptr<emu::Camera> camera;
    std::unique_ptr<emu::SsdpResponder> ssdp;
};

}  // namespace

// Returns 2 for bad options or a missing SSH password, 1 when the folder cannot be loaded or a
// camera cannot listen, and 0 after a stop signal.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage(stderr);
        return 2;
    }
    std::vector<emu::ObjectEntry> files;
    if (!o.dir.empty()) {
        std::string error;
        // Loaded once, before any camera exists; each camera is then given the same entries.
        if (!emu::loadFolder(o.dir, &files, &error)) {
            std::fprintf(stderr, "tscam: %s\n", error.c_str());
            return 1;
        }
    }
    // Block the stop signals before any camera thread exists, so only sigwait below receives them. A shell
    // starts background jobs with SIGINT ignored, and an ignored signal never reaches sigwait.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the mask of the thread that creates them, so blocking here covers the
    // threads the cameras start later.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::vector<Running> cameras;
    const bool own = ownAddresses(o);
    // The built-in SSH password is for loopback only: a camera others can reach gets its SSH server only
    // with a password of the user's own.
    if (o.sshPort >= 0 && !std::getenv("TSCAM_SSH_PASSWORD")) {
        for (const std::string& address : o.addresses) {
            if (address.rfind("127.", 0) != 0) {
                std::fprintf(stderr,
                             "tscam: the SSH server on %s, off loopback, needs a password: set "
                             "TSCAM_SSH_PASSWORD\n",
                             address.c_str());
                return 2;
            }
        }
    }
    const unsigned total = static_cast<unsigned>(o.addresses.size()) * o.count;
    // Counts on across addresses and is not reset for each one. With two addresses and --count 3
    // the second address begins at index 3, so --port 15740 gives its first camera 15743.
    unsigned index = 0;
    for (const std::string& address : o.addresses) {
        for (unsigned k = 0; k < o.count; ++k, ++index) {
            emu::CameraConfig cfg;
            cfg.address = address;
            cfg.port = portOf(o.port, 15740, index, own);
            const std::string name = total > 1 ? o.name + " " + std::to_string(index + 1) : o.name;
            cfg.model = widen(o.model);
            cfg.responderName = widen(name);
            cfg.manufacturer = widen(o.manufacturer);
            char serial[40];
            // 32 digits padded with zeros, ending in 1 for the first camera. The buffer of 40 has
            // room for them and the closing null.
            std::snprintf(serial, sizeof serial, "%032u", index + 1);
            cfg.serialNumber = widen(o.serial.empty() ? std::string(serial) : o.serial);
            cfg.responderGuid[15] = static_cast<uint8_t>(index);
            cfg.pairingDelayMs = o.pairingDelayMs;
            if (o.initFailReason >= 0) {
                cfg.initReply = emu::InitReply::Fail;
                cfg.initFailReason = static_cast<uint32_t>(o.initFailReason);
            }
            cfg.keepProperties = true;
            cfg.naglePerPacket = o.naglePerPacket;
            cfg.faults.responseDelayMs = o.responseDelayMs;
            cfg.faults.silenceAfterPackets = o.silenceAfterPackets;
            cfg.faults.disconnectAfterBytes = o.disconnectAfterBytes;
            cfg.faults.dripBytes = o.dripBytes;
            cfg.faults.dripIntervalMs = o.dripIntervalMs;
            cfg.description.friendlyName = name;
            cfg.description.modelName = o.model;
            // The identity follows the serial number when one is given, else the camera's place: its
            // address and port, or, on a free port, this process.
            std::string key;
            if (!o.serial.empty()) {
                // Cameras that share one --serial report the same serial number, so the index is
                // added to the key when there are several. Otherwise they would all get one UDN
                // and one MAC address.
                key = "serial " + o.serial + (total > 1 ? " " + std::to_string(index) : "");
            } else if (cfg.port != 0) {
                key = "address " + address + ":" + std::to_string(cfg.port);
            } else {
                // The port is not known yet, so the process id and the index take its place. The
                // identity then changes from run to run, unlike the two above.
                key = "process " + std::to_string(::getpid()) + " " + std::to_string(index);
            }
            const emu::CameraIdentity id = emu::identityFor(key);
            // Kept for the SSDP responder further down, so that the announcement and the
            // description name the same device.
            const std::string udn = id.udn;
            cfg.description.udn = udn;
            cfg.description.macAddress = emu::DescriptionDocs::macText(id.mac);
            cfg.description.pairingNecessity = o.pairingDelayMs > 0 ? "Necessary" : "Unnecessary";
            cfg.description.sshSupport = o.sshPort >= 0 ? "Enable" : "Disable";

            Running r;
            r.camera = std::make_unique<emu::Camera>(cfg);
            emu::Camera& cam = *r.camera;
            // The captured image is the newest picture of the folder until the camera takes one.
            for (const emu::ObjectEntry& f : files) {
                cam.addObject(f);
                if (f.format == emu::kFormatExifJpeg) cam.setObject(emu::kHandleCapturedImage, f);
            }
            // Runs without --dir and also for a folder that gave no entries, so the storage does
            // not start out empty.
            if (files.empty()) cam.takePicture(false);
            // Comes after the folder and the first picture because it puts the generated object in
            // place of the captured image they set. The seeds depend on the index, so the cameras
            // serve different bytes.
            if (o.imageSize > 0) {
                emu::ObjectEntry image;
                image.content = emu::DataSource::pattern(o.imageSize, index + 1);
                cam.setObject(emu::kHandleCapturedImage, image);
                // The image with its information (0xFFFFC003): 256 KiB of pattern bytes of seed index + 2.
                std::vector<uint8_t> small(256 * 1024);
                for (size_t i = 0; i < small.size(); ++i) small[i] = emu::patternByte(index + 2, i);
                emu::ObjectEntry withInfo;
                withInfo.content =
                    emu::DataSource::bytes(emu::buildImageWithInfo(small, 0x3801, u"DSC00001.JPG"));
                cam.setObject(emu::kHandleImageWithInfo, withInfo);
            }
            for (uint16_t op : o.busy) cam.setAnswer(op, emu::Answer::code(emu::kRespDeviceBusy));
            const uint16_t dport = portOf(o.descriptionPort, 64321, index, own);
            cam.addServer(std::make_unique<emu::DescriptionServer>(dport));
            emu::LiveViewConfig live;
            live.port = portOf(o.liveViewPort, 8080, index, own);
            live.fps = o.liveViewFps;
            if (!o.liveViewChunks.empty()) live.chunkSizes = o.liveViewChunks;
            cam.addServer(std::make_unique<emu::LiveViewServer>(live));
            if (o.sshPort >= 0) {
                emu::SshServerConfig ssh = o.ssh;
                if (const char* pass = std::getenv("TSCAM_SSH_PASSWORD")) ssh.password = pass;
                // 0 has to stay 0: adding the index would turn the second camera's "any free port"
                // into port 1. A given port counts up, so 2200 gives 2201 for the second camera.
                uint16_t sshPort = o.sshPort == 0 ? 0 : static_cast<uint16_t>(o.sshPort + index);
                cam.addServer(emu::makeSshSideServer(ssh, sshPort));
            }
            if (o.printReleases) {
                // Registered before start, so that no release is missed. The address is copied,
                // while cam is a reference to the camera on the heap, which outlives this loop
                // pass. The port is asked for at the time of the release, because a free port is
                // known only after start.
                cam.onRelease([address, &cam](std::chrono::steady_clock::time_point at) {
                    // One lock for the callbacks of all cameras, since static makes it shared
                    // between them. It keeps each line and its flush together.
                    static std::mutex printing;
                    std::lock_guard<std::mutex> lock(printing);
                    std::printf("release %s:%u %lld\n", address.c_str(), cam.ptpipPort(),
                                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           at.time_since_epoch())
                                                           .count()));
                    // Into a pipe stdout is buffered in blocks, so without this a reader would get
                    // the line long after the release.
                    std::fflush(stdout);
                });
            }
            if (!cam.start()) {
                std::fprintf(stderr, "tscam: cannot listen on %s (PTP/IP port %u, description port %u)\n",
                             address.c_str(), cfg.port, dport);
                return 1;
            }
            if (o.eventEveryMs > 0) cam.scheduleEvents(o.eventCode, {}, o.eventEveryMs);
            if (o.probeEveryMs > 0) cam.scheduleProbes(o.probeEveryMs);
            if (o.takeEveryMs > 0) cam.schedulePictures(o.takeEveryMs, o.takeCount);
            // Read back after start, since a requested 0 has become a real port only now. The
            // lines below and the SSDP location need the real ones.
            const uint16_t ptp = cam.ptpipPort();
            const uint16_t desc = cam.serverPort("description");
            std::printf("ptpip %s:%u\n", address.c_str(), ptp);
            std::printf("description http://%s:%u/dd.xml\n", address.c_str(), desc);
            if (o.ssdp) {
                emu::SsdpConfig sc;
                sc.location = "http://" + address + ":" + std::to_string(desc) + "/dd.xml";
                sc.udn = udn;
                r.ssdp = std::make_unique<emu::SsdpResponder>();
                r.ssdp->setConfig(sc);
                if (r.ssdp->start(address)) {
                    std::printf("ssdp %s:1900\n", address.c_str());
                } else {
                    // Another responder may hold the port, or the interface has no multicast route.
                    std::fprintf(stderr, "tscam: no SSDP responder on %s: %s\n", address.c_str(),
                                 std::strerror(errno));
                    // Dropped so that shutdown skips it. The camera runs on without SSDP and can
                    // still be reached by address.
                    r.ssdp.reset();
                }
            }
            std::printf("liveview http://%s:%u/liveview\n", address.c_str(), cam.serverPort("liveview"));
            if (emu::SshServer* ssh = emu::sshServerOf(cam))
                std::printf("ssh %s:%u %s\n", address.c_str(), ssh->port(), ssh->fingerprint().c_str());
            std::printf("reach it with: tsptp info %s:%u --ptp-port %u\n", address.c_str(), desc, ptp);
            std::printf(
                "or with gphoto2: gphoto2 --port ptpip:%s:%u:%u --camera \"PTP/IP Camera\" --summary\n",
                address.c_str(), ptp, ptp);
            cameras.push_back(std::move(r));
        }
    }
    // A script that reads these lines through a pipe would otherwise see nothing, as the process
    // now sleeps until it is stopped.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Each responder stops before its camera, so that it no longer announces a description server
    // that has gone.
    for (auto& r : cameras) {
        if (r.ssdp) r.ssdp->stop();
        r.camera->stop();
    }
    return 0;
}
