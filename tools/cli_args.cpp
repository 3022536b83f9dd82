#include "tools/cli_args.h"

#include <map>

namespace tsptp {

std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    uint64_t v = 0;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (static_cast<uint64_t>(d) > max ||
            v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

std::optional<Endpoint> parseEndpoint(const std::string& text) {
    Endpoint ep;
    std::string host = text;
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        auto port = parseNumber(text.substr(colon + 1), 65535);
        if (!port || *port == 0) return std::nullopt;
        ep.port = static_cast<uint16_t>(*port);
    }
    uint32_t ip = 0;
    size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        size_t end = host.find('.', pos);
        if (octet < 3 && end == std::string::npos) return std::nullopt;
        if (octet == 3) {
            if (end != std::string::npos) return std::nullopt;
            end = host.size();
        }
        std::string part = host.substr(pos, end - pos);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        auto v = parseNumber(part, 255);
        if (!v) return std::nullopt;
        ip |= static_cast<uint32_t>(*v) << (8 * octet);
        pos = end + 1;
    }
    ep.ip = ip;
    ep.text = host;
    return ep;
}

uint32_t dataTypeForBytes(uint32_t bytes) {
    switch (bytes) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 4:
            return 3;
        case 8:
            return 4;
        default:
            return 0;
    }
}

const char* usageText() {
    return "usage: tsptp COMMAND [options]\n"
           "\n"
           "commands:\n"
           "  discover [--wait S] [--default-adapter] search the local networks (SSDP) and list the cameras\n"
           "  describe ADDRESS[:PORT]                 read one camera's description (port 64321 by default)\n"
           "  info CAMERA                             connect and print the device information\n"
           "  get CAMERA --out FILE                   download the captured image\n"
           "  property CAMERA CODE [VALUE]            read a property, or set it to VALUE\n"
           "  control CAMERA CODE VALUE               send a control command\n"
           "  events CAMERA [--for S] [--count N]     print camera events until Ctrl-C\n"
           "  liveview CAMERA [--frames N]            save live-view frames to --out-dir\n"
           "  fingerprint ADDRESS[:SSHPORT]           the camera's SSH host-key fingerprint (port 22)\n"
           "  demo [CAMERA]                           the whole path against an emulated camera (or CAMERA)\n"
           "\n"
           "CAMERA is ADDRESS[:PORT] of the camera's description server, as for describe.\n"
           "\n"
           "options:\n"
           "  --adaptor PATH        the adaptor library (default: found beside this program's build)\n"
           "  --log-mask MASK       show the adaptor's log lines of these categories (e.g. 0x3000)\n"
           "  --mode 0|1|2          remote, media-server or contents-transfer connection (default 0)\n"
           "  --pairing-wait        wait up to 180 s for the user to confirm the pairing on the camera\n"
           "  --ptp-port PORT       PTP/IP port of the camera (default 15740)\n"
           "  --ssh-user U --fingerprint F [--port-base N]   connect through SSH; the password is\n"
           "                        taken from TSPTP_SSH_PASSWORD or asked on the terminal\n"
           "  --chunk BYTES         bytes per partial read for get (default 1048576)\n"
           "  --progress, --no-progress   force the progress bar on or off (default: on a terminal)\n"
           "  --size 1|2|4|8        bytes of the VALUE for property and control (default 2)\n"
           "  --show N              bytes of a property value to print (default: up to the last non-zero)\n"
           "  --out-dir DIR         where demo and liveview leave their files (default ./out)\n"
           "  --image-size BYTES    demo: serve a generated object of this size instead of the picture\n"
           "\n"
           "exit status: 0 success, 1 operation failed, 2 usage, 3 unreachable or nothing found,\n"
           "             4 refused, 5 busy, 6 wrong mode or unsupported, 130 interrupted\n";
}

ParseResult parseArguments(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    auto fail = [&](std::string text) {
        r.ok = false;
        r.error = std::move(text);
        return r;
    };
    if (args.empty()) return fail("no command given");

    static const std::map<std::string, Command> commands = {{"discover", Command::Discover},
                                                            {"describe", Command::Describe},
                                                            {"info", Command::Info},
                                                            {"get", Command::Get},
                                                            {"property", Command::Property},
                                                            {"control", Command::Control},
                                                            {"events", Command::Events},
                                                            {"demo", Command::Demo},
                                                            {"liveview", Command::LiveView},
                                                            {"fingerprint", Command::Fingerprint},
                                                            {"help", Command::Help},
                                                            {"--help", Command::Help},
                                                            {"-h", Command::Help}};
    auto it = commands.find(args[0]);
    if (it == commands.end()) return fail("unknown command '" + args[0] + "'");
    o.command = it->second;
    if (o.command == Command::Help) {
        r.ok = true;
        return r;
    }

    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
            positional.push_back(a);
            continue;
        }
        std::string name = a, inlineValue;
        bool hasInline = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
            hasInline = true;
        }
        auto value = [&](std::string& out) -> bool {
            if (hasInline) {
                out = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        auto number = [&](uint64_t max, uint64_t& out) -> std::string {
            std::string text;
            if (!value(text)) return "option " + name + " needs a value";
            auto v = parseNumber(text, max);
            if (!v) return "option " + name + ": '" + text + "' is not a number up to " + std::to_string(max);
            out = *v;
            return {};
        };
        auto flag = [&]() -> bool { return !hasInline; };

        uint64_t n = 0;
        std::string err;
        if (name == "--adaptor") {
            if (!value(o.adaptorPath) || o.adaptorPath.empty()) return fail("option --adaptor needs a path");
        } else if (name == "--log-mask") {
            if (!(err = number(0xFFFFFFFFu, n)).empty()) return fail(err);
            o.logMask = static_cast<uint32_t>(n);
        } else if (name == "--mode") {
            if (!(err = number(2, n)).empty()) return fail("option --mode takes 0, 1 or 2");
            o.mode = static_cast<uint32_t>(n);
        } else if (name == "--pairing-wait" && flag()) {
            o.pairingWait = true;
        } else if (name == "--ptp-port") {
            if (!(err = number(65535, n)).empty() || n == 0) return fail("option --ptp-port takes 1-65535");
            o.ptpPort = static_cast<uint16_t>(n);
        } else if (name == "--ssh-user") {
            if (!value(o.sshUser)) return fail("option --ssh-user needs a value");
        } else if (name == "--fingerprint") {
            if (!value(o.fingerprint)) return fail("option --fingerprint needs a value");
        } else if (name == "--port-base") {
            if (!(err = number(65535, n)).empty()) return fail(err);
            o.portBase = static_cast<uint16_t>(n);
        } else if (name == "--wait") {
            if (!(err = number(255, n)).empty()) return fail("option --wait takes 0-255 seconds");
            o.waitSeconds = static_cast<uint32_t>(n);
        } else if (name == "--default-adapter" && flag()) {
            o.allAdapters = false;
        } else if (name == "--out") {
            if (!value(o.outPath) || o.outPath.empty()) return fail("option --out needs a file name");
        } else if (name == "--chunk") {
            if (!(err = number(64u << 20, n)).empty() || n == 0)
                return fail("option --chunk takes 1 to 67108864 bytes");
            o.chunkSize = static_cast<uint32_t>(n);
        } else if (name == "--progress" && flag()) {
            o.progressBar = true;
        } else if (name == "--no-progress" && flag()) {
            o.progressBar = false;
        } else if (name == "--size") {
            if (!(err = number(8, n)).empty() || dataTypeForBytes(static_cast<uint32_t>(n)) == 0)
                return fail("option --size takes 1, 2, 4 or 8");
            o.valueBytes = static_cast<uint32_t>(n);
        } else if (name == "--show") {
            if (!(err = number(1u << 20, n)).empty() || n == 0)
                return fail("option --show takes 1 to 1048576");
            o.readCapacity = static_cast<uint32_t>(n);
        } else if (name == "--for") {
            if (!(err = number(86400, n)).empty()) return fail("option --for takes seconds");
            o.eventSeconds = static_cast<uint32_t>(n);
        } else if (name == "--count") {
            if (!(err = number(0xFFFFFFFFu, n)).empty()) return fail(err);
            o.eventCount = static_cast<uint32_t>(n);
        } else if (name == "--frames") {
            if (!(err = number(100000, n)).empty() || n == 0)
                return fail("option --frames takes 1 to 100000");
            o.frames = static_cast<uint32_t>(n);
        } else if (name == "--out-dir") {
            if (!value(o.outDir) || o.outDir.empty()) return fail("option --out-dir needs a folder");
        } else if (name == "--image-size") {
            if (!(err = number(0xFFFFFFFFu, n)).empty() || n == 0)
                return fail("option --image-size takes 1 to 4294967295 bytes");
            o.demoImageBytes = n;
        } else {
            return fail("unknown option '" + a + "'");
        }
    }

    // Positional arguments per command.
    size_t want = 0;
    size_t optional = 0;
    switch (o.command) {
        case Command::Discover:
            want = 0;
            break;
        case Command::Demo:
            optional = 1;
            break;
        case Command::Describe:
        case Command::Info:
        case Command::Get:
        case Command::Events:
        case Command::LiveView:
        case Command::Fingerprint:
            want = 1;
            break;
        case Command::Property:
            want = 2, optional = 1;
            break;
        case Command::Control:
            want = 3;
            break;
        case Command::Help:
            break;
    }
    if (positional.size() < want) {
        return fail(want == 1 ? "missing the camera address (ADDRESS[:PORT])"
                              : "missing arguments: see 'tsptp help'");
    }
    if (positional.size() > want + optional) return fail("unexpected argument '" + positional.back() + "'");

    if (!positional.empty()) {
        auto ep = parseEndpoint(positional[0]);
        if (!ep) return fail("'" + positional[0] + "' is not an IPv4 address with an optional :PORT");
        if (ep->port == 0)
            ep->port = o.command == Command::Fingerprint ? kDefaultSshPort : kDefaultDescriptionPort;
        o.camera = *ep;
    }
    if (o.command == Command::Property || o.command == Command::Control) {
        auto code = parseNumber(positional[1], 0xFFFFFFFFu);
        if (!code) return fail("'" + positional[1] + "' is not a property or command code");
        o.code = static_cast<uint32_t>(*code);
        if (positional.size() > 2) {
            uint64_t max = o.valueBytes == 8 ? UINT64_MAX : ((uint64_t{1} << (8 * o.valueBytes)) - 1);
            auto v = parseNumber(positional[2], max);
            if (!v)
                return fail("'" + positional[2] + "' is not a value of " + std::to_string(o.valueBytes) +
                            " bytes");
            o.value = *v;
        }
    }
    if (o.command == Command::Get && o.outPath.empty()) return fail("get needs --out FILE");
    if (o.sshUser.empty() != o.fingerprint.empty())
        return fail("SSH needs both --ssh-user and --fingerprint");

    r.ok = true;
    return r;
}

}  // namespace tsptp
