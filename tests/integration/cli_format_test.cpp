// The pure parts of tsptp: command line, the printed figures, the device-information decoder (fed with
// datasets the emulator builds on its own), and how connect failures are told to the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "emulator/camera.h"
#include "emulator/liveview_server.h"
#include "tools/cli_args.h"
#include "tools/cli_format.h"
#include "tools/demo_image.h"
#include "tools/device_info.h"
#include "tools/session.h"
#include "ts_ptp_ip/result_codes.h"

namespace {

using namespace tsptp;

TEST(CliArgs, Endpoints) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t ip;
        uint16_t port;
    };
    const Case cases[] = {
        {"10.0.0.7", true, 0x0700000A, 0},
        {"10.0.0.7:8080", true, 0x0700000A, 8080},
        {"255.255.255.255:65535", true, 0xFFFFFFFF, 65535},
        {"127.0.0.1:1", true, 0x0100007F, 1},
        {"10.0.0", false, 0, 0},
        {"10.0.0.7.1", false, 0, 0},
        {"256.0.0.1", false, 0, 0},
        {"1..3.4", false, 0, 0},
        {"0001.1.1.1", false, 0, 0},
        {"a.b.c.d", false, 0, 0},
        {"1.2.3.4:", false, 0, 0},
        {"1.2.3.4:0", false, 0, 0},
        {"1.2.3.4:65536", false, 0, 0},
        {"1.2.3.4:80x", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        auto ep = parseEndpoint(c.text);
        // An assertion, because the code below dereferences ep whenever the case is meant to
        // parse.
        ASSERT_EQ(ep.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(ep->ip, c.ip) << c.text;
        EXPECT_EQ(ep->port, c.port) << c.text;
    }
}

// The second argument is the largest value allowed. The cases sit at that limit and just above it,
// in decimal and in hex.
TEST(CliArgs, Numbers) {
    EXPECT_EQ(parseNumber("0x10", 0xFF), 16u);
    EXPECT_EQ(parseNumber("0XfF", 0xFF), 255u);
    EXPECT_EQ(parseNumber("4294967295", 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(parseNumber("18446744073709551615", UINT64_MAX), UINT64_MAX);
    // One more than the largest 64-bit value; arithmetic that wrapped would turn it into 0 and
    // accept it.
    EXPECT_FALSE(parseNumber("18446744073709551616", UINT64_MAX));
    EXPECT_FALSE(parseNumber("0x100000000", 0xFFFFFFFF));
    // A single digit above the limit.
    EXPECT_FALSE(parseNumber("3", 2));
    // 10 against a limit of 9, so hex digits are held to the limit too.
    EXPECT_FALSE(parseNumber("0xA", 9));
    EXPECT_FALSE(parseNumber("", 10));
    EXPECT_FALSE(parseNumber("0x", 10));
    EXPECT_FALSE(parseNumber("-1", 10));
    EXPECT_FALSE(parseNumber("12 ", 100));
}

// Accepted lines check only the options they are about; refused ones need only some error text.
// Cases that give no port also pin the default, which differs between the description port and the
// SSH port of fingerprint.
TEST(CliArgs, CommandLines) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::function<void(const Options&)> check;
    };
    const std::vector<Case> cases = {
        {{"get", "1.2.3.4", "--out", "f.jpg", "--chunk", "4096"},
         true,
         [](const Options& o) {
             EXPECT_EQ(o.command, "get");
             EXPECT_EQ(o.camera->port, kDefaultDescriptionPort);
             EXPECT_EQ(o.outPath, "f.jpg");
             EXPECT_EQ(o.chunkSize, 4096u);
             EXPECT_FALSE(o.progressBar.has_value());
         }},
        {{"info", "1.2.3.4:99", "--mode=1", "--pairing-wait", "--ptp-port", "15741", "--log-mask=0x3000"},
         true,
         [](const Options& o) {
             EXPECT_EQ(o.camera->port, 99);
             EXPECT_EQ(o.mode, 1u);
             EXPECT_TRUE(o.pairingWait);
             EXPECT_EQ(o.ptpPort, 15741);
             EXPECT_EQ(o.logMask, 0x3000u);
         }},
        {{"property", "1.2.3.4", "0x5007"},
         true,
         [](const Options& o) {
             EXPECT_EQ(o.code, 0x5007u);
             EXPECT_FALSE(o.value.has_value());
         }},
        {{"property", "1.2.3.4", "0x5007", "255", "--size", "1"},
         true,
         [](const Options& o) {
             EXPECT_EQ(o.value, 255u);
             EXPECT_EQ(o.valueBytes, 1u);
             EXPECT_EQ(dataTypeForBytes(o.valueBytes), 1u);
         }},
        {{"control", "1.2.3.4", "0xD2C1", "0xFFFFFFFFFFFFFFFF", "--size", "8"},
         true,
         [](const Options& o) { EXPECT_EQ(o.value, UINT64_MAX); }},
        {{"discover", "--wait", "2", "--default-adapter"},
         true,
         [](const Options& o) {
             EXPECT_EQ(o.waitSeconds, 2u);
             EXPECT_FALSE(o.allAdapters);
             EXPECT_FALSE(o.camera.has_value());
         }},
        {{"demo"}, true, [](const Options& o) { EXPECT_FALSE(o.camera.has_value()); }},
        {{"fingerprint", "10.0.0.7"},
         true,
         [](const Options& o) { EXPECT_EQ(o.camera->port, kDefaultSshPort); }},
        {{"liveview", "10.0.0.7", "--frames", "4"}, true, [](const Options& o) { EXPECT_EQ(o.frames, 4u); }},
        {{"events", "1.2.3.4", "--for", "5", "--count", "2"},
         true,
         [](const Options& o) {
             EXPECT_EQ(o.eventSeconds, 5u);
             EXPECT_EQ(o.eventCount, 2u);
         }},
        // The value must fit the chosen size.
        {{"property", "1.2.3.4", "0x5007", "256", "--size", "1"}, false, nullptr},
        {{"property", "1.2.3.4", "0x5007", "1", "--size", "3"}, false, nullptr},
        {{"get", "1.2.3.4", "--chunk", "0", "--out", "x"}, false, nullptr},
        {{"info", "1.2.3.4", "--progress=1"}, false, nullptr},
        {{"info", "1.2.3.4", "--mode"}, false, nullptr},
        {{"info", "1.2.3.4", "--ptp-port", "0"}, false, nullptr},
        {{"discover", "1.2.3.4"}, false, nullptr},
        {{"events"}, false, nullptr},
        // SSH without --fingerprint checks the known cameras; a fingerprint without a user is no SSH.
        {{"info", "1.2.3.4", "--ssh-user", "admin"},
         true,
         [](const Options& o) { EXPECT_TRUE(o.fingerprint.empty()); }},
        {{"info", "1.2.3.4", "--fingerprint", "SHA256:x"}, false, nullptr},
        {{"info", "1.2.3.4", "--accept-new"}, false, nullptr},
        {{"info", "1.2.3.4", "--ssh-password", "secret"}, false, nullptr},
        {{"get", "1.2.3.4", "--unknown"}, false, nullptr},
    };
    // check is called only for accepted lines, because the refused cases carry nullptr and calling
    // an empty std::function throws.
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        ParseResult r = parseArguments(c.args);
        ASSERT_EQ(r.ok, c.ok) << line << ": " << r.error;
        if (c.ok) {
            c.check(r.options);
        } else {
            EXPECT_FALSE(r.error.empty()) << line;
        }
    }
}

// Padding counts characters and not bytes: "Kamera Süd" has 10 characters but 11 bytes in UTF-8,
// and its row must still line up. The last column gets no trailing spaces.
TEST(CliFormat, TableColumnsLineUp) {
    std::string t =
        formatTable({"NAME", "MODEL", "SSH"}, {{"Kamera Süd", "TS-1", "no"}, {"A", "TS-10", "yes"}});
    EXPECT_EQ(t,
              "NAME        MODEL  SSH\n"
              "Kamera Süd  TS-1   no\n"
              "A           TS-10  yes\n");
}

TEST(CliFormat, SizesAndTimes) {
    // Units change at powers of 1024, and 1023 still prints as whole bytes. The last entry is half
    // of 5 GiB, which gives 2.5 GiB.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0 B"},        {1023, "1023 B"},          {1024, "1.0 KiB"},
        {1536, "1.5 KiB"}, {64ull << 20, "64.0 MiB"}, {(5ull << 30) / 2, "2.5 GiB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatBytes(bytes), text);
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds. A negative or absurdly long time prints as
    // dashes, since it is no usable estimate.
    const std::pair<double, const char*> times[] = {{0, "0:00"},       {59.4, "0:59"}, {61, "1:01"},
                                                    {3723, "1:02:03"}, {-1, "--:--"},  {1e9, "--:--"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(formatDuration(seconds), text) << seconds;
    // A negative rate stands for "not known yet" and prints as dashes.
    EXPECT_EQ(formatRate(-1), "-- B/s");
    EXPECT_EQ(formatRate(3.5 * 1048576), "3.5 MiB/s");
    EXPECT_EQ(hex(0x1001), "0x1001");
    EXPECT_EQ(hex(0xFFFFC001, 8), "0xFFFFC001");
}

TEST(CliFormat, ProgressBarShowsBytesRateAndTimeLeft) {
    // Half of 64 MiB in 10 seconds: 32 / 10 gives 3.2 MiB/s, and the other 32 MiB at that rate
    // take 10 more seconds, shown as 0:10.
    Progress half{32ull << 20, 64ull << 20, 10.0};
    std::string bar = progressBar(half, 100);
    EXPECT_LE(bar.size(), 100u);
    EXPECT_NE(bar.find("]    32.0 MiB / 64.0 MiB   50%     3.2 MiB/s   0:10 left"), std::string::npos) << bar;
    size_t open = bar.find('['), close = bar.find(']');
    ASSERT_EQ(open, 0u);
    ASSERT_NE(close, std::string::npos);
    // The text between the brackets. The next two checks together show that half the cells are
    // filled and that the filled ones are contiguous from the left.
    std::string cells = bar.substr(1, close - 1);
    size_t filled = std::count(cells.begin(), cells.end(), '#');
    EXPECT_EQ(filled, cells.size() / 2) << bar;
    EXPECT_EQ(cells.find('.'), filled) << bar;

    // No time has passed: no rate, no estimate, an empty bar.
    std::string start = progressBar({0, 1000, 0}, 80);
    EXPECT_NE(start.find("[...."), std::string::npos) << start;
    EXPECT_NE(start.find("-- B/s  --:-- left"), std::string::npos) << start;

    // Too narrow for a bar: the figures, cut to the width.
    std::string narrow = progressBar(half, 30);
    // At 30 columns the figures alone do not fit either, so the text must be cut and not merely
    // lose its bar.
    EXPECT_EQ(narrow.find('['), std::string::npos);
    EXPECT_LE(narrow.size(), 30u);

    // Every state of a download draws a bar of the same length.
    EXPECT_EQ(progressBar({1, 64ull << 20, 0}, 100).size(), bar.size());
    // "1 B" with no rate and "64.0 MiB" with one differ in length, so equal bars mean that the
    // figures are padded to fixed widths.
    EXPECT_EQ(progressBar({64ull << 20, 64ull << 20, 0.5}, 100).size(), bar.size());

    EXPECT_EQ(progressLine(half), "received 33554432 of 67108864 bytes (50%), 3.2 MiB/s, 0:10 left");
    // 100 bytes in 0.01 s are 10000 bytes a second, and 10000 / 1024 rounds to 9.8 KiB/s.
    EXPECT_EQ(progressLine({100, 100, 0.01}), "received 100 of 100 bytes (100%), 9.8 KiB/s, 0:00 left");
}

TEST(CliFormat, Utf16ToUtf8) {
    // D83D DCF7 is a surrogate pair for one character, U+1F4F7, which takes four bytes in UTF-8.
    // The DC00 after it has no partner and becomes the replacement character EF BF BD. The 0 ends
    // the text, so x is not reached although the limit is 8.
    const char16_t text[] = {u'a', 0x00E9, 0xD83D, 0xDCF7, 0xDC00, u'z', 0, u'x'};
    EXPECT_EQ(toUtf8(text, 8), "a\xC3\xA9\xF0\x9F\x93\xB7\xEF\xBF\xBDz");
    EXPECT_EQ(toUtf8(text, 2), "a\xC3\xA9");
    // A pair cut by the limit is not joined with what lies beyond it.
    EXPECT_EQ(toUtf8(text, 3), "a\xC3\xA9\xEF\xBF\xBD");
    // A null pointer gives an empty string whatever the length says.
    EXPECT_EQ(toUtf8(nullptr, 5), "");
}

TEST(CliFormat, NamesOfCodes) {
    EXPECT_STREQ(operationName(0x101B), "GetPartialObject");
    EXPECT_STREQ(operationName(0x9251), "GetSingleProperty");
    // An unknown code gives an empty string and not a null pointer, so callers can print it
    // directly.
    EXPECT_STREQ(operationName(0x9999), "");
    EXPECT_STREQ(eventName(0xFFF6), "network stalled");
    EXPECT_EQ(describeResult(vantor_kestrel::ErrDeviceBusy), "ErrDeviceBusy (0x870C)");
    // A result without a known name is shown as its number alone.
    EXPECT_EQ(describeResult(0x1234), "0x1234");
    EXPECT_EQ(exitForResult(vantor_kestrel::ErrDeviceBusy), kExitBusy);
    EXPECT_EQ(exitForResult(vantor_kestrel::ErrContentsTransferUnsupported), kExitWrongMode);
    EXPECT_EQ(exitForResult(vantor_kestrel::ErrImage), kExitFailed);
    // A line has room for 16 bytes. With 3 present, the 13 missing ones take three columns each,
    // plus two spaces before the text column, where the unprintable 01 shows as a dot.
    EXPECT_EQ(hexDump(reinterpret_cast<const uint8_t*>("AB\x01"), 3),
              "0000  41 42 01" + std::string(13 * 3 + 2, ' ') + "AB.\n");
}

// A blob as the record carries it: size, address, ..., location length at 692, location at 696.
std::vector<uint8_t> blobWith(uint32_t ip, const std::string& location, uint32_t claimedLength) {
    // claimedLength is written separately from the real length of location, so a test can build a
    // blob that lies about it. The size field always holds the true size.
    std::vector<uint8_t> b(696 + location.size(), 0);
    uint32_t size = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &size, 4);
    std::memcpy(b.data() + 4, &ip, 4);
    std::memcpy(b.data() + 692, &claimedLength, 4);
    std::memcpy(b.data() + 696, location.data(), location.size());
    return b;
}

TEST(CliFormat, BlobAddressIsReadWithinTheBlob) {
    const std::string url = "http://10.0.0.7:64321/dd.xml";
    auto good = blobWith(0x0700000A, url, static_cast<uint32_t>(url.size()));
    // The size passed in limits what may be read, whatever the lengths inside the blob claim.
    BlobAddress a = readBlobAddress(good.data(), static_cast<uint32_t>(good.size()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(dottedIp(a.ip), "10.0.0.7");
    EXPECT_EQ(a.location, url);
    EXPECT_EQ(urlPort(a.location), 64321);

    // A location length beyond the blob is not followed.
    auto lying = blobWith(0x0700000A, url, 100000);
    a = readBlobAddress(lying.data(), static_cast<uint32_t>(lying.size()));
    // The address is still good when only the location is bad, so the result is ok with an empty
    // location.
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.location, "");
    // 695 is one byte less than the fixed part, which ends where the location begins, at 696.
    EXPECT_FALSE(readBlobAddress(good.data(), 695).ok);
    EXPECT_FALSE(readBlobAddress(nullptr, 1000).ok);

    // 0 means no usable port: none written, one above 65535, or digits followed by something other
    // than the path. A port at the very end of the URL is fine.
    EXPECT_EQ(urlPort("http://10.0.0.7/dd.xml"), 0);
    EXPECT_EQ(urlPort("http://10.0.0.7:99999/dd.xml"), 0);
    EXPECT_EQ(urlPort("http://10.0.0.7:8080"), 8080);
    EXPECT_EQ(urlPort("http://10.0.0.7:80a/"), 0);
}

// The emulator builds the dataset from a known configuration, and the decoder must give the same
// values back. The second half then decodes every shorter prefix of it.
TEST(CliDeviceInfo, DecodesTheEmulatorsDataset) {
    emu::CameraConfig c;
    c.standardVersion = 110;
    c.vendorExtensionDesc = u"ts.cam: 1.0";
    c.operations = {0x1001, 0x101B, 0x9216};
    c.manufacturer = u"Tessera";
    c.serialNumber = u"42";
    std::vector<uint8_t> raw = emu::buildDeviceInfo(c);
    DecodeResult r = decodeDeviceInfo(raw.data(), raw.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.info.standardVersion, 110);
    // The version is stored in hundredths, so 110 prints as 1.10.
    EXPECT_EQ(formatStandardVersion(r.info.standardVersion), "1.10");
    EXPECT_EQ(r.info.vendorExtensionId, c.vendorExtensionId);
    EXPECT_EQ(r.info.vendorExtensionDesc, "ts.cam: 1.0");
    EXPECT_EQ(r.info.operations, c.operations);
    ASSERT_TRUE(r.info.complete);
    EXPECT_EQ(r.info.events, c.events);
    EXPECT_EQ(r.info.imageFormats, c.imageFormats);
    EXPECT_EQ(r.info.manufacturer, "Tessera");
    EXPECT_EQ(r.info.serialNumber, "42");

    // The figures passed next to the dataset come back as the protocol version 310 and as 12
    // bytes, version 300, of extended information.
    std::string text = formatDeviceInfo(r.info, {310, true, 12, 300});
    EXPECT_NE(text.find("vendor protocol version     310\n"), std::string::npos) << text;
    EXPECT_NE(text.find("extended device info        12 bytes, version 300\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  0x101B  GetPartialObject\n"), std::string::npos) << text;

    // Every cut of the dataset: an answer or a clean refusal, never a read past the end. It decodes
    // once the list of operations is whole.
    // The description's count byte sits at offset 8 (the emulator counts its terminator too).
    const size_t opsEnd = 9 + 2 * size_t{raw[8]} + 2 + 4 + 2 * c.operations.size();
    // Here opsEnd is 45: 9 bytes up to the description, 24 for its 11 characters and terminator, 2
    // more, 4 for the count and 6 for three codes. So 44 bytes are refused and 45 decode.
    for (size_t n = 0; n < raw.size(); ++n) {
        // Each prefix gets a buffer of exactly its own length, so a memory checker can notice a
        // read beyond the cut.
        std::vector<uint8_t> cut(raw.begin(), raw.begin() + static_cast<long>(n));
        DecodeResult part = decodeDeviceInfo(cut.data(), cut.size());
        EXPECT_EQ(part.ok, n >= opsEnd) << n;
        if (part.ok) {
            EXPECT_EQ(part.info.operations, c.operations);
            // n never reaches the full size, so something is missing each time and complete must
            // be false even when the operations are whole.
            EXPECT_FALSE(part.info.complete);
        } else {
            EXPECT_FALSE(part.error.empty());
        }
    }
}

TEST(CliDeviceInfo, EdgesOfTheDataset) {
    // No description: the operation list starts at byte 11.
    std::vector<uint8_t> raw = {100, 0, 0x11, 0, 0, 0, 100, 0, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x10, 0x1B, 0x10};
    // Byte 8 is the description's count, 0. Two bytes follow, then the count 2 at offset 11 and
    // two codes, 19 bytes in all. The data ends there, which is enough for ok.
    DecodeResult r = decodeDeviceInfo(raw.data(), raw.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.info.vendorExtensionDesc, "");
    EXPECT_EQ(r.info.operations, (std::vector<uint16_t>{0x1001, 0x101B}));

    // A count far beyond the bytes that follow.
    raw[11] = raw[12] = raw[13] = raw[14] = 0xFF;
    // The count now claims 4294967295 codes while four bytes follow. The error must name the list,
    // so the user learns which part is damaged.
    r = decodeDeviceInfo(raw.data(), raw.size());
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("list of operations"), std::string::npos) << r.error;

    // A description whose count runs past the end.
    std::vector<uint8_t> shortDesc = {100, 0, 0x11, 0, 0, 0, 100, 0, 200, 'a', 0};
    // The count promises 200 characters of two bytes each, and only two bytes follow.
    EXPECT_FALSE(decodeDeviceInfo(shortDesc.data(), shortDesc.size()).ok);
    EXPECT_FALSE(decodeDeviceInfo(nullptr, 0).ok);
}

TEST(CliSession, ConnectFailuresAreExplained) {
    using vantor_kestrel::ErrPairingTimeout;
    using vantor_kestrel::ErrSessionAlreadyOpen;
    // outcome is what Connect left behind: its result code, the camera's answer or kUntouched when
    // none was stored, and the reason for a rejection. probe tells what a separate connection
    // attempt found, which matters when the first three give no explanation.
    struct Case {
        ConnectOutcome outcome;
        uint32_t mode;
        Probe probe;
        int exitCode;
        const char* phrase;
    };
    const uint8_t untouched = ConnectOutcome::kUntouched;
    const Case cases[] = {
        {{ErrSessionAlreadyOpen, 1, 0}, 0, Probe::NotTried, kExitBusy, "already has a session open"},
        {{ErrPairingTimeout, 0, 0}, 0, Probe::NotTried, kExitRefused, "pairing"},
        {{vantor_kestrel::ErrDeviceChanged, 1, 0},
         0,
         Probe::NotTried,
         kExitFailed,
         "a different camera answers at 10.0.0.7 (its MAC address changed)"},
        {{vantor_kestrel::ErrSshAuth, untouched, 0}, 0, Probe::NotTried, kExitRefused, "SSH"},
        {{0, 0, 1}, 0, Probe::NotTried, kExitRefused, "rejected"},
        {{0, 0, 2}, 0, Probe::NotTried, kExitBusy, "busy"},
        {{0, 0, 7}, 0, Probe::NotTried, kExitRefused, "reason 7"},
        // Connect returned before the camera's answer was stored: the mode check refused it.
        {{0, untouched, 0}, 1, Probe::NotTried, kExitWrongMode, "media-server"},
        {{0, untouched, 0}, 2, Probe::NotTried, kExitWrongMode, "contents transfer"},
        {{0, 1, 0}, 0, Probe::NotTried, kExitFailed, "session could not be opened"},
        {{0, 0, 0}, 0, Probe::Refused, kExitUnreachable, "nothing listens on 10.0.0.7:15740"},
        {{0, 0, 0}, 0, Probe::Connected, kExitUnreachable, "did not answer the PTP/IP handshake"},
        {{0, 0, 0}, 0, Probe::NoAnswer, kExitUnreachable, "cannot be reached"},
    };
    // The exit code serves scripts and the phrase serves people, so both are checked for each
    // case.
    for (const Case& c : cases) {
        Failure f = explainConnectFailure(c.outcome, c.mode, c.probe, "10.0.0.7", 15740);
        EXPECT_EQ(f.exitCode, c.exitCode) << c.phrase;
        EXPECT_NE(f.message.find(c.phrase), std::string::npos) << f.message;
    }
    // The same request fails for different reasons: a refused port means that nothing was reached,
    // while an open one means that something answered but gave no usable description.
    EXPECT_EQ(explainDescribeFailure("10.0.0.7", 64321, Probe::Refused).exitCode, kExitUnreachable);
    EXPECT_EQ(explainDescribeFailure("10.0.0.7", 64321, Probe::Connected).exitCode, kExitFailed);
}

// The order of the candidates is the order of preference: the library next to the build comes
// first and the bare name last. With no folder known, only the bare name is left.
TEST(CliSession, AdaptorIsLookedForInTheBuildTreeFirst) {
    auto c = adaptorCandidates("/b/tools", "libTs_PTP_IP.so");
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], "/b/tools/../libTs_PTP_IP.so");
    EXPECT_EQ(c.back(), "libTs_PTP_IP.so");
    EXPECT_EQ(adaptorCandidates("", "x.so"), std::vector<std::string>{"x.so"});
}

TEST(CliDemoImage, IsABaselineJpegOfTheAskedSizeThatDecodes) {
    std::vector<uint8_t> j = demoJpeg(100, 60);
    // Must hold before the bytes are indexed; the limit also rules out a file that is little more
    // than headers.
    ASSERT_GT(j.size(), 200u);
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    // FF C0 starts the frame header of a baseline JPEG; a progressive one uses FF C2.
    const uint8_t baseline[] = {0xFF, 0xC0};
    EXPECT_NE(std::search(j.begin(), j.end(), std::begin(baseline), std::end(baseline)), j.end());
    int w = 0, h = 0;
    // The emulator's own parser reads the size back, so width and height are checked by code other
    // than the generator, and 100 by 60 would show a swap of the two.
    ASSERT_TRUE(emu::jpegSize(j.data(), j.size(), &w, &h));
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 60);
}

}  // namespace
