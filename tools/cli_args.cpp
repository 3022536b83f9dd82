/*
 * Turns the words of the command line into a ParseResult, and holds the number and address parsers
 * and the help texts that go with it. parseArguments settles the command first, then lets the
 * table entry of each option write into one shared Options object, and only afterwards divides the
 * remaining words into cameras and arguments. Rules that span several options come last, because
 * they need the complete set. The first failure ends the parse with a single error text. The help
 * texts are built from the same command and option tables that the parser consults.
 */
#include "tools/cli_args.h"

#include <cstring>

#include "tools/command_table.h"
#include "tools/os.h"

namespace tsptp {

// Reads digit by digit; a sign, a blank or a trailing letter finds no digit branch and refuses the
// whole text.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    size_t start = 0;
    // The size must exceed 2, so a bare "0x" stays decimal and is refused at its 'x'.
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
        // Tests v * base + d against max before computing it, so the sum cannot wrap even when max
        // is the largest uint64_t; the first half keeps max - d from going below zero. With max
        // 255, "256" reaches v = 25 and d = 6, and 25 > (255 - 6) / 10 = 24 refuses it, while
        // "255" passes with 25 > 25 false.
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
    // Splits at the first colon; a second one ends up in the port text, where parseNumber refuses
    // it.
    size_t colon = text.find(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        auto port = parseNumber(text.substr(colon + 1), 65535);
        // A typed port 0 is refused because 0 in Endpoint::port already means that none was given.
        if (!port || *port == 0) return std::nullopt;
        ep.port = static_cast<uint16_t>(*port);
    }
    uint32_t ip = 0;
    size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        size_t end = host.find('.', pos);
        if (octet < 3 && end == std::string::npos) return std::nullopt;
        // The last octet must run to the end of the text, so a fourth dot is an error.
        if (octet == 3) {
            if (end != std::string::npos) return std::nullopt;
            end = host.size();
        }
        std::string part = host.substr(pos, end - pos);
        // parseNumber alone would take "0x1" as an octet, so only digits are let through here.
        // Leading zeros stay decimal: "010" is 10.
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

std::optional<int64_t> parseSigned(const std::string& text, int64_t min, int64_t max) {
    const bool negative = !text.empty() && text[0] == '-';
    // 2^63 is the magnitude of INT64_MIN, the largest that either sign can need. A lone "-" leaves
    // an empty text and is refused.
    auto magnitude = parseNumber(negative ? text.substr(1) : text, uint64_t{1} << 63);
    if (!magnitude) return std::nullopt;
    if (negative) {
        // Adds 1 before negating because -INT64_MIN does not fit in int64_t; min = -128 gives 127
        // + 1 = 128. When min is not negative, only "-0" gets past this limit.
        const uint64_t limit = min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : 0;
        if (*magnitude > limit) return std::nullopt;
        // A magnitude of 2^63 cannot be cast to int64_t and then negated, so it is mapped
        // directly.
        int64_t v = *magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(*magnitude);
        return v < min ? std::nullopt : std::optional<int64_t>(v);
    }
    if (*magnitude > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(*magnitude);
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

namespace {

// Text that fills or exceeds the column still gets two spaces, so it never runs into what follows.
std::string padded(const std::string& text, size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size(), ' ');
}

std::string optionLine(const OptionSpec& o) {
    std::string head = std::string("  ") + o.name + (o.valueName ? std::string(" ") + o.valueName : "");
    return padded(head, 24) + o.help + "\n";
}

}  // namespace

std::string usageText() {
    std::string out = "usage: tsptp COMMAND [options]\n\ncommands:\n";
    for (const CommandSpec& c : commandTable()) out += "  " + padded(c.name, 13) + c.summary + "\n";
    out +=
        "\n"
        "CAMERA is ADDRESS[:PORT] of the camera's description server (port 64321 by default).\n"
        "info, list, get, capture, config, events and liveview take several: CAMERA..., --cameras FILE\n"
        "(ADDRESS[:PORT] [--ptp-port P] [--ssh-port P] a line) or --cameras discover; --jobs N at a time.\n"
        "'tsptp COMMAND --help' shows a command's options; 'tsptp --version' the version.\n"
        "\n"
        "options of every command:\n";
    for (const OptionSpec& o : optionTable())
        if (std::strcmp(o.group, "common") == 0) out += optionLine(o);
    out +=
        "\n"
        "exit status: 0 success, 1 operation failed, 2 usage, 3 unreachable or nothing found,\n"
        "             4 refused, 5 busy, 6 wrong mode or unsupported, 130 interrupted\n";
    return out;
}

std::string commandHelp(const std::string& name) {
    const CommandSpec* c = findCommand(name);
    if (!c) return {};
    std::string out = std::string("usage: tsptp ") + c->synopsis + "\n\n" + c->summary + ".\n" + c->details;
    // The sentence names the description server's port, so commands with another default port go
    // without it.
    if (c->camera != CameraArg::None && c->defaultPort == kDefaultDescriptionPort)
        out += "CAMERA is ADDRESS[:PORT] of the camera's description server (port 64321 by default).\n";
    out += "\noptions:\n";
    // parseArguments applies the same commandTakes test, so an option the command does not take is
    // neither listed here nor accepted there.
    for (const OptionSpec& o : optionTable())
        if (commandTakes(*c, o)) out += optionLine(o);
    return out;
}

ParseResult parseArguments(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    // Returns a copy of r, so the options gathered so far travel with the error.
    auto fail = [&](std::string text) {
        r.ok = false;
        r.error = std::move(text);
        return r;
    };
    if (args.empty()) return fail("no command given");
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        o.help = true;
        if (args.size() > 1) {
            if (!findCommand(args[1])) return fail("unknown command '" + args[1] + "'");
            o.command = args[1];
        }
        r.ok = true;
        return r;
    }
    if (first == "--version" || first == "version") {
        o.version = true;
        r.ok = true;
        return r;
    }
    const CommandSpec* command = findCommand(first);
    if (!command) {
        if (first.size() > 1 && first[0] == '-') return fail("a command comes first, before '" + first + "'");
        return fail("unknown command '" + first + "'");
    }
    o.command = command->name;

    std::vector<std::string> positional;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h") {
            o.help = true;
            continue;
        }
        // Only words with two leading dashes are options; "-" and "-5" count as positional words.
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
            positional.push_back(a);
            continue;
        }
        std::string name = a, inlineValue;
        bool hasInline = false;
        // Only the first '=' separates, so a value may contain more of them. hasInline is kept
        // apart from the text so that "--name=" counts as a given, empty value.
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            inlineValue = a.substr(eq + 1);
            hasInline = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : optionTable())
            if (name == s.name) spec = &s;
        if (!spec) return fail("unknown option '" + name + "'");
        if (!commandTakes(*command, *spec)) return fail("option " + name + " does not apply to " + o.command);
        // Asked before the value is read, so a refused option reports its own reason even when its
        // value is missing.
        if (std::string why = os::refusedOption(name); !why.empty()) return fail(why);
        std::string value;
        if (!spec->valueName) {
            if (hasInline) return fail("option " + name + " takes no value");
        } else if (hasInline) {
            value = inlineValue;
        } else if (i + 1 < args.size()) {
            // Takes the next word whatever it looks like, even one that starts with dashes.
            value = args[++i];
        } else {
            return fail("option " + name + " needs a value");
        }
        std::string err = spec->apply(o, value);
        if (!err.empty()) return fail(err);
    }
    // Leaves before the camera and argument checks, so help works without an address; a bad option
    // before or after it still fails above.
    if (o.help) {
        r.ok = true;
        return r;
    }

    size_t next = 0;
    const bool several = commandTakesGroup(*command, "rig");
    if (command->camera != CameraArg::None) {
        // With a camera list, a first word that is no address belongs to the command's arguments.
        // If it is an address, the branch below takes it and the check after this block reports
        // that both were given.
        if (positional.empty() || (several && !o.cameraList.empty() && !parseEndpoint(positional[0]))) {
            if (command->camera == CameraArg::Required && o.cameraList.empty())
                return fail("missing the camera address (ADDRESS[:PORT])");
        } else {
            auto ep = parseEndpoint(positional[0]);
            if (!ep) return fail("'" + positional[0] + "' is not an IPv4 address with an optional :PORT");
            if (ep->port == 0) ep->port = command->defaultPort;
            o.camera = *ep;
            o.cameras.push_back(*ep);
            next = 1;
            // Commands that take several cameras take every address that follows the first.
            while (several && next < positional.size()) {
                auto more = parseEndpoint(positional[next]);
                // The first word that is not an address ends the cameras and starts the arguments.
                if (!more) break;
                if (more->port == 0) more->port = command->defaultPort;
                o.cameras.push_back(*more);
                ++next;
            }
        }
    }
    if (!o.cameraList.empty() && !o.cameras.empty())
        return fail("name the cameras on the command line or with --cameras, not both");
    if (o.waitGiven && command->camera != CameraArg::None && o.cameraList != "discover")
        return fail("--discover-wait goes with --cameras discover");
    // next counts the words used up as cameras, so minArgs and maxArgs below do not include them.
    o.positional.assign(positional.begin() + static_cast<std::ptrdiff_t>(next), positional.end());
    if (o.positional.size() < command->minArgs)
        return fail("missing arguments: " + std::string(command->synopsis));
    if (o.positional.size() > command->maxArgs)
        return fail("unexpected argument '" + o.positional.back() + "'");
    if (o.sshUser.empty() && (!o.fingerprint.empty() || o.acceptNew))
        return fail("--fingerprint and --accept-new go with --ssh-user");
    // The command's own check runs last and so sees options that have passed every shared rule.
    if (command->finish) {
        std::string err = command->finish(o);
        if (!err.empty()) return fail(err);
    }
    r.ok = true;
    return r;
}

}  // namespace tsptp
