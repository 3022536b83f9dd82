// Command line of tsptp: the verbs, their options and the camera address, parsed without side effects so
// that every rule can be tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsptp {

enum class Command {
    Help,
    Discover,
    Describe,
    Info,
    Get,
    Property,
    Control,
    Events,
    LiveView,
    Fingerprint,
    Demo
};

// An IPv4 address with an optional port, as the user typed it.
struct Endpoint {
    uint32_t ip = 0;    // first octet in the lowest byte (the adaptor's convention)
    uint16_t port = 0;  // 0 when none was given
    std::string text;   // dotted address, without the port
};

constexpr uint16_t kDefaultDescriptionPort = 64321;
constexpr uint16_t kDefaultSshPort = 22;
constexpr uint32_t kDefaultChunkSize = 1u << 20;

struct Options {
    Command command = Command::Help;
    std::optional<Endpoint> camera;  // CAMERA / ADDRESS[:PORT]

    // Common.
    std::string adaptorPath;  // --adaptor PATH; empty: beside the executable's build tree
    std::optional<uint32_t> logMask;
    // Connection.
    uint32_t mode = 0;         // --mode 0|1|2
    bool pairingWait = false;  // --pairing-wait
    uint16_t ptpPort = 0;      // --ptp-port; 0 keeps the record's default (15740)
    // SSH; the password never comes on the command line, where every user of the machine can read it.
    std::string sshUser, fingerprint;
    uint16_t portBase = 0;  // --port-base for the SSH forwarding
    // discover
    uint32_t waitSeconds = 3;
    bool allAdapters = true;  // --default-adapter: one search on the system's default interface
    // get
    std::string outPath;
    uint32_t chunkSize = kDefaultChunkSize;
    std::optional<bool> progressBar;  // --progress / --no-progress; unset: when stdout is a terminal
    // property / control
    std::optional<uint32_t> code;
    std::optional<uint64_t> value;
    uint32_t valueBytes = 2;    // --size 1|2|4|8
    uint32_t readCapacity = 0;  // property read: --show N bytes; 0 up to the last non-zero byte
    // events
    uint32_t eventSeconds = 0;  // --for S; 0 until interrupted
    uint32_t eventCount = 0;    // --count N; 0 no limit
    // liveview
    uint32_t frames = 10;  // --frames N
    // demo and liveview
    std::string outDir = "out";
    uint64_t demoImageBytes = 0;  // --image-size; 0 uses the built-in picture
};

struct ParseResult {
    bool ok = false;
    std::string error;  // one line for the user when !ok
    Options options;
};

// args excludes the program name.
ParseResult parseArguments(const std::vector<std::string>& args);

// "a.b.c.d" or "a.b.c.d:port"; every octet 0-255, the port 1-65535.
std::optional<Endpoint> parseEndpoint(const std::string& text);
// Decimal or 0x-prefixed hexadecimal, within max.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max);

// The host data type of the set and control slots for a value of 1, 2, 4 or 8 bytes (0 for others).
uint32_t dataTypeForBytes(uint32_t bytes);

const char* usageText();

}  // namespace tsptp
