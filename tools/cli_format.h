// What tsptp prints: the camera table, sizes, rates and times, the progress bar, and the names of result
// codes, operations and events. Pure functions, so the output can be checked without a camera.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsptp {

// Exit statuses, one per kind of failure a script may want to tell apart.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,
    kExitUsage = 2,
    kExitUnreachable = 3,
    kExitRefused = 4,
    kExitBusy = 5,
    kExitWrongMode = 6,
    kExitInterrupted = 130,
};

// Rows of text under a header, columns padded to their widest cell, two spaces apart.
std::string formatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);

std::string formatBytes(uint64_t bytes);          // "512 B", "1.5 KiB", "64.0 MiB"
std::string formatRate(double bytesPerSecond);    // "12.3 MiB/s"
std::string formatDuration(double seconds);       // "0:07", "12:03", "1:02:03"; "--:--" when unknown
std::string hex(uint64_t value, int digits = 4);  // "0x1001"

// One state of a download, for the bar and the plain lines.
struct Progress {
    uint64_t done = 0;
    uint64_t total = 0;
    double elapsedSeconds = 0;
};

// "[######......]  32.0 MiB / 64.0 MiB  50%  120.0 MiB/s  0:01 left", exactly width columns wide at most.
std::string progressBar(const Progress& p, int width);
// "received 33554432 of 67108864 bytes (50%), 120.0 MiB/s, 0:01 left": for logs and pipes.
std::string progressLine(const Progress& p);

// UTF-16 (host texts) to UTF-8, stopping at the first NUL or after maxUnits; bad surrogates become U+FFFD.
std::string toUtf8(const char16_t* text, size_t maxUnits);
std::string toUtf8(const std::u16string& text);

// "ErrDeviceBusy" for a host result code, "" when unknown.
const char* resultName(uint32_t code);
// "ErrDeviceBusy (0x870C)", or just the number.
std::string describeResult(uint32_t code);
// The exit status for a failing slot's result.
int exitForResult(uint32_t code);

// The operation's name in the catalogue (standard and vendor), "" when it has none.
const char* operationName(uint16_t code);
// The event's name ("ObjectAdded", "network down"), "" when unknown.
const char* eventName(uint16_t code);

// Bytes as rows of "0000  01 02 ...  ascii".
std::string hexDump(const uint8_t* data, size_t size);

// What a description blob inside a camera record says about where the camera is; a camera is outside
// input, so every length is checked against the blob's size.
struct BlobAddress {
    bool ok = false;
    uint32_t ip = 0;  // first octet in the lowest byte
    std::string location;
};
BlobAddress readBlobAddress(const uint8_t* blob, uint32_t size);
std::string dottedIp(uint32_t ip);
// The port of "http://host:port/..." or 0.
uint16_t urlPort(const std::string& url);

}  // namespace tsptp
