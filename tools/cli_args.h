// Command line of tsptp: the options every command shares, parsed without side effects against the
// command and option tables (tools/command_table.h), so that every rule can be tested on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsptp {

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
    std::string command;  // the command's name in the table; empty with --help or --version alone
    bool help = false;    // --help: the command's help (or the overview without a command)
    bool version = false;
    std::optional<Endpoint> camera;       // CAMERA / ADDRESS[:PORT]; the first of several
    std::vector<Endpoint> cameras;        // every CAMERA given, for the commands that take several
    std::vector<std::string> positional;  // the arguments after CAMERA

    // Common.
    std::string adaptorPath;  // --adaptor PATH; empty: beside the executable's build tree
    std::optional<uint32_t> logMask;
    bool json = false;   // --json: results as JSON on stdout
    bool quiet = false;  // --quiet: no progress or status lines, only results and errors
    // Connection.
    uint32_t mode = 0;         // --mode 0|1|2
    bool pairingWait = false;  // --pairing-wait
    uint16_t ptpPort = 0;      // --ptp-port; 0 keeps the record's default (15740)
    // SSH; the password never comes on the command line, where every user of the machine can read it.
    std::string sshUser, fingerprint;
    bool acceptNew = false;  // --accept-new: remember a camera's first SSH host key without asking
    uint16_t portBase = 0;   // --port-base for the SSH forwarding
    uint16_t sshPort = 0;    // --ssh-port; 0 keeps the record's default (22)
    // Several cameras.
    std::string cameraList;   // --cameras FILE, or "discover" for the search's cameras
    uint32_t jobs = 16;       // --jobs N: cameras at a time
    bool sync = false;        // capture --sync: every release at one instant
    bool compensate = false;  // capture --compensate: far cameras released earlier by half their round trip
    // discover
    uint32_t waitSeconds = 3;
    bool waitGiven = false;
    bool allAdapters = true;  // --default-adapter: one search on the system's default interface
    // get, capture
    std::string outPath;                   // "-" is standard output
    std::optional<uint32_t> objectHandle;  // --object H
    bool allObjects = false;               // --all
    bool force = false;                    // --force: replace an existing regular file
    uint32_t chunkSize = kDefaultChunkSize;
    std::optional<bool> progressBar;  // --progress / --no-progress; unset: when stderr is a terminal
    uint32_t timeoutSeconds = 30;     // capture: how long to wait for the new object
    // list
    std::optional<uint32_t> storage;  // --storage ID
    // property / control / config set of a code the table does not know
    std::optional<uint32_t> code;
    std::optional<uint64_t> value;
    uint32_t valueBytes = 2;    // --size 1|2|4|8
    uint32_t readCapacity = 0;  // property read: --show N bytes; 0 up to the last non-zero byte
    bool sizeGiven = false;
    // events
    uint32_t eventSeconds = 0;  // --for S; 0 until interrupted
    uint32_t eventCount = 0;    // --count N; 0 no limit
    // liveview
    uint32_t frames = 10;  // --frames N
    bool framesGiven = false;
    bool ptpLiveView = false;                // --ptp: the PTP live-view operation instead of the HTTP stream
    std::string liveViewUrl;                 // --url; empty: http://CAMERA/liveview
    std::optional<uint16_t> servePort;       // --serve PORT: show the stream to a browser
    bool toStdout = false;                   // --stdout: the pictures as a multipart JPEG stream on stdout
    bool rawJpeg = false;                    // --raw: with --stdout, the JPEGs one after another
    std::string serveAddress = "127.0.0.1";  // --bind ADDRESS for --serve
    // watch, get --all, capture --out-dir: where each object goes inside the folder (a FileTemplate)
    std::string filenameTemplate;        // empty: {name}, or {camera}/{name} with several cameras
    bool skipExisting = false;           // watch: leave what the camera held when the watch began
    bool newOnly = false;                // get --all --new: only what the folder's registry lacks
    std::vector<std::string> execWords;  // --exec, split into words; empty: no hook
    uint32_t execTimeoutSeconds = 60;
    // capture --interval S --count N
    uint32_t intervalSeconds = 0;
    // demo, liveview and get --all
    std::string outDir = "out";
    bool outDirGiven = false;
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
// As parseNumber, with an optional leading '-'; within [min, max].
std::optional<int64_t> parseSigned(const std::string& text, int64_t min, int64_t max);

// The host data type of the set and control slots for a value of 1, 2, 4 or 8 bytes (0 for others).
uint32_t dataTypeForBytes(uint32_t bytes);

// The overview (`tsptp --help`) and one command's help (`tsptp COMMAND --help`); "" for an unknown one.
std::string usageText();
std::string commandHelp(const std::string& command);

}  // namespace tsptp
