// The built tsptp program run against an emulated camera on loopback: exit statuses, the camera table,
// downloads that match the camera's object byte for byte, and a clean release on Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "integration/cli_child.h"
#include "netns/netns_bed.h"
#include "integration/cli_fixture.h"

namespace {

using namespace cli;

// Each argument list must be turned down with status 2, one line on stderr that starts with
// "tsptp: " and points at the help, and nothing on stdout. No camera is started, so these lists
// have to fail on their text alone.
TEST(CliUsage, BadCommandLinesExitWithOneLine) {
    // The lists mix missing arguments, surplus ones, options that clash and values out of range.
    // 70000, for example, is above 65535, the highest port number, and the first list has no
    // command at all.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"info"},
        {"info", "127.0.0"},
        {"info", "127.0.0.1:70000"},
        {"info", "127.0.0.1", "--mode", "3"},
        {"info", "127.0.0.1", "--out", "x"},  // an option of another command
        {"get", "127.0.0.1"},
        {"get", "127.0.0.1", "--all", "--object", "1", "--out-dir", "d"},
        {"get", "127.0.0.1", "--all"},
        {"get", "127.0.0.1", "--out", "-", "--json"},
        {"describe", "127.0.0.1", "extra"},
        {"control", "127.0.0.1", "0x1234"},
        {"config", "127.0.0.1", "frobnicate"},
        {"config", "127.0.0.1", "set", "iso"},
        {"discover", "--wait", "0"},
        {"events", "127.0.0.1", "--json=1"},
    };
    for (const auto& args : cases) {
        Outcome r = runTsptp(args, 10000);
        // The arguments are joined into one string so that a failure names the list that caused
        // it. For the empty list the string stays empty.
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.status, 2) << line;
        // rfind with position 0 can match at the very start and nowhere else, so it returns 0 or
        // npos. A plain find would also scan the rest of the text.
        EXPECT_EQ(r.err.rfind("tsptp: ", 0), 0u) << line << r.err;
        // One line that points at the help, not the help itself.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << line << r.err;
        EXPECT_TRUE(contains(r.err, "--help')")) << line << r.err;
        EXPECT_TRUE(r.out.empty()) << line << r.out;
    }
}

TEST(CliUsage, HelpAndVersion) {
    Outcome overview = runTsptp({"--help"}, 10000);
    EXPECT_EQ(overview.status, 0);
    // The newline and two spaces in front and the space behind tie the match to an entry of the
    // command list. The bare word "get" could turn up in any sentence of the help.
    for (const char* command : {"discover", "list", "get", "capture", "config", "events"})
        EXPECT_TRUE(contains(overview.out, std::string("\n  ") + command + " ")) << command << overview.out;
    // A command's help lists its own options and not those of others.
    Outcome get = runTsptp({"get", "--help"}, 10000);
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out.rfind("usage: tsptp get CAMERA", 0), 0u) << get.out;
    for (const char* option : {"--force", "--object H", "--all", "--out PATH", "--json", "--quiet", "--mode"})
        EXPECT_TRUE(contains(get.out, option)) << option << get.out;
    // --wait belongs to discover. The check is mirrored below, where the help of discover must
    // have --wait and must not have --mode.
    EXPECT_FALSE(contains(get.out, "--wait")) << get.out;
    Outcome discover = runTsptp({"help", "discover"}, 10000);
    EXPECT_TRUE(contains(discover.out, "--wait S")) << discover.out;
    EXPECT_FALSE(contains(discover.out, "--mode")) << discover.out;
    Outcome version = runTsptp({"--version"}, 10000);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tsptp ", 0), 0u) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
}

// A library that fails to load gives status 1, not the 2 of a bad command line, and the message
// has to carry the path that was tried.
TEST(CliUsage, AdaptorThatCannotBeLoadedIsNamed) {
    Outcome r = runTsptp({"describe", "127.0.0.1", "--adaptor", "/nonexistent/libTs_PTP_IP.so"}, 10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "/nonexistent/libTs_PTP_IP.so")) << r.err;
}

TEST_F(CliTest, DescribePrintsTheCameraTable) {
    docs_.friendlyName = "Studio Left";
    docs_.modelName = "TS-9";
    docs_.pairingNecessity = "Necessary";
    docs_.sshSupport = "Enable";
    startCamera();
    // The adaptor named explicitly, as a host would.
    Outcome r = runTsptp({"describe", cameraArg(), "--adaptor", TS_ADAPTOR_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text that ends in a newline becomes a line: "a\nb\n" gives "a" and "b", and the loop
    // ends when find returns npos. A last line without its newline would be dropped, and the size
    // check below would then fail.
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.out.substr(start, nl - start));
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Columns line up under the header.
    EXPECT_EQ(lines[0].find("NAME"), 0u);
    // SSH support is set as "Enable" but shown as "yes", while the pairing text is printed as it
    // was set.
    const std::vector<std::pair<std::string, std::string>> columns = {{"MODEL", "TS-9"},
                                                                      {"ADDRESS", cameraArg()},
                                                                      {"UDN", *docs_.udn},
                                                                      {"SSH", "yes"},
                                                                      {"PAIRING", "Necessary"}};
    for (const auto& [title, value] : columns) {
        // The offset of a title in the header is where the value in the second line has to begin.
        // The assertion must come before compare, because compare throws when its position lies
        // beyond the end of the string.
        size_t at = lines[0].find(title);
        ASSERT_NE(at, std::string::npos) << title;
        EXPECT_EQ(lines[1].compare(at, value.size(), value), 0) << title << ": " << lines[1];
    }
    EXPECT_EQ(lines[1].find("Studio Left"), 0u);
}

// The three commands hit a closed port at different points: fetching the description, reading the
// SSH host key and opening PTP/IP. They share status 3 and are told apart by their messages.
TEST_F(CliTest, UnreachableCamerasFailQuicklyWithAReason) {
    startCamera();
    const uint16_t nothing = closedPort();
    auto begin = std::chrono::steady_clock::now();
    Outcome noDescription = runTsptp({"describe", "127.0.0.1:" + std::to_string(nothing)});
    EXPECT_EQ(noDescription.status, 3);
    EXPECT_TRUE(contains(noDescription.err, "connection refused")) << noDescription.err;

    Outcome noSsh = runTsptp({"fingerprint", "127.0.0.1:" + std::to_string(nothing)});
    EXPECT_EQ(noSsh.status, 3);
    EXPECT_TRUE(contains(noSsh.err, "no SSH host key could be read from 127.0.0.1:")) << noSsh.err;

    // The description answers, the PTP/IP port does not.
    Outcome noPtp = runTsptp({"info", cameraArg(), "--ptp-port", std::to_string(nothing)});
    EXPECT_EQ(noPtp.status, 3);
    EXPECT_TRUE(contains(noPtp.err, "nothing listens on 127.0.0.1:" + std::to_string(nothing))) << noPtp.err;
    // The clock was read once before the first command, so the 20 seconds are a limit for the
    // three runs together, not for each.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    // "terminate" is the word the C++ runtime prints when an uncaught exception ends a program, so
    // its absence shows that the failure was handled and reported.
    for (const Outcome* r : {&noDescription, &noPtp}) {
        EXPECT_FALSE(contains(r->err, "terminate")) << r->err;
        EXPECT_TRUE(r->out.empty()) << r->out;
    }
}

// Each case changes the camera's configuration, runs info and expects a status of its own kind: 4
// for a refusal, 5 for a busy camera in either of its two forms, and 6 for a mode the camera does
// not offer.
TEST_F(CliTest, RefusedBusyAndWrongModeHaveTheirOwnStatus) {
    struct Case {
        const char* what;
        std::function<void(emu::CameraConfig&)> configure;
        std::vector<std::string> extra;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"init fail",
         [](emu::CameraConfig& c) { c.initReply = emu::InitReply::Fail, c.initFailReason = 1; },
         {},
         4,
         "rejected"},
        {"init fail busy",
         [](emu::CameraConfig& c) { c.initReply = emu::InitReply::Fail, c.initFailReason = 2; },
         {},
         5,
         "busy"},
        {"session already open",
         [](emu::CameraConfig& c) { c.sessionAlreadyOpen = true; },
         {},
         5,
         "already has a session open"},
        {"no contents transfer",
         [](emu::CameraConfig& c) {
             // The default list is taken first so that the camera differs from the usual one in
             // this single operation. The command must then fail because 0x923A is absent, not
             // because some other operation is.
             c.operations = emu::defaultOperations();
             std::erase(c.operations, static_cast<uint16_t>(0x923A));
         },
         {"--mode", "2"},
         6,
         "contents transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new configuration is made on each pass, so that a setting of one case, such as the
        // failing init reply, does not carry over into the next.
        emu::CameraConfig config;
        c.configure(config);
        // The description server and the camera of the previous pass are stopped before
        // startCamera() runs again. camera_ can still be null on the first pass, hence the test.
        http_.stop();
        if (camera_) camera_->stop();
        startCamera(config);
        std::vector<std::string> args = connectArgs("info");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Outcome r = runTsptp(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST_F(CliTest, InfoDecodesTheDeviceInformation) {
    emu::CameraConfig config;
    config.vendorProtocolVersion = 310;
    // The tail holds 10 bytes, while the expected output speaks of 12 bytes in all. Whoever
    // changes its length has to change that number too.
    config.extendedInfoTail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    config.vendorExtensionId = 0x00000042;
    config.vendorExtensionDesc = u"ts.cam: 2.5";
    // Eight codes, matching the "(8)" in the expected output. 0x9999 is there for the case without
    // a name: its expected line ends right after the code.
    config.operations = {0x1001, 0x1002, 0x1003, 0x101B, 0x9216, 0x9201, 0x9202, 0x9999};
    startCamera(config);
    Outcome r = runTsptp(connectArgs("info"));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"standard version            1.00",
          "vendor extension            0x00000042 version 100 \"ts.cam: 2.5\"",
          "vendor protocol version     310", "extended device info        12 bytes, version 300",
          "supported operations (8):", "  0x101B  GetPartialObject\n", "  0x9216  GetVendorProtocolVersion\n",
          "  0x9999\n", "model                       TS-1\n"}) {
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    }
    // 0x1003 is CloseSession. The request is waited for because the emulated camera may record it
    // slightly after the program has exited.
    EXPECT_TRUE(camera_->waitRequest(0x1003, std::chrono::milliseconds(5000)));
}

TEST_F(CliTest, GetWritesTheCamerasObjectWithAProgressBar) {
    startCamera();
    // 64 << 20 is 67108864, the byte count expected in the "saved" line and the 64.0 MiB expected
    // in the progress bar.
    constexpr uint64_t kSize = 64ull << 20;
    emu::ObjectEntry object;
    // The seed 42 must be the same as in the patternByte() call below, which works out the
    // expected content again byte by byte.
    object.content = emu::DataSource::pattern(kSize, 42);
    object.filename = u"BIG00001.JPG";
    camera_->setObject(emu::kHandleCapturedImage, object);
    const std::string dir = tempDir();
    const std::string file = dir + "/big.jpg";
    std::vector<std::string> args = connectArgs("get");
    args.insert(args.end(), {"--out", file, "--progress"});
    Outcome r = runTsptp(args, 50000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "BIG00001.JPG")) << r.err;
    EXPECT_TRUE(contains(r.err, "[###")) << r.err;
    // A failure prints only the last 400 characters of stderr, where the end of the progress
    // output is. The size is compared first because subtracting 400 from a smaller unsigned size
    // would wrap round.
    EXPECT_TRUE(contains(r.err, "#]    64.0 MiB / 64.0 MiB  100%"))
        << r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
    // The rate's unit follows the speed: a fast loopback may show GiB/s.
    EXPECT_TRUE(contains(r.err, "MiB/s") || contains(r.err, "GiB/s")) << r.err;
    EXPECT_TRUE(contains(r.err, " left")) << r.err;
    EXPECT_TRUE(contains(r.out, "saved " + file + ": 67108864 bytes")) << r.out;

    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile(file, &got));
    ASSERT_EQ(got.size(), kSize);
    // The loop stops at the first wrong byte. A file shifted by one byte would otherwise report
    // millions of failures.
    for (uint64_t i = 0; i < kSize; ++i) {
        if (got[i] != emu::patternByte(42, i)) {
            ADD_FAILURE() << "byte " << i << " differs";
            break;
        }
    }
    // 1 MiB partial reads, in order, with nothing left over.
    uint64_t next = 0;
    // Parameter 1 is the offset and parameter 2 the length of a partial read. Each offset must
    // equal the sum of the lengths before it: 0, then 1048576, then 2097152. A gap, an overlap or
    // a repeated read breaks the equality, and a short total is caught by the check after the
    // loop.
    for (const emu::Packet& p : camera_->requests()) {
        if (p.code != 0x101B) continue;
        EXPECT_EQ(p.params.at(1), next);
        next += p.params.at(2);
    }
    EXPECT_EQ(next, kSize);
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(CliTest, GetWithoutATerminalPrintsPlainLinesAndFailsCleanly) {
    startCamera();
    std::vector<uint8_t> bytes(100000);
    // The values repeat after 256 bytes. The chunk of 30000 is not a multiple of 256 (117 * 256 +
    // 48), so a chunk written in the place of another would show up in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    emu::ObjectEntry object;
    object.content = emu::DataSource::bytes(bytes);
    camera_->setObject(emu::kHandleCapturedImage, object);
    const std::string dir = tempDir();
    const std::string file = dir + "/small.jpg";
    std::vector<std::string> args = connectArgs("get");
    // 100000 bytes in chunks of 30000 take three full reads and a last one of 10000, so the first
    // progress line stands at 30% and the last at 100%.
    args.insert(args.end(), {"--out", file, "--chunk", "30000"});
    Outcome r = runTsptp(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "[#")) << r.err;
    EXPECT_TRUE(contains(r.err, "received 30000 of 100000 bytes (30%)")) << r.err;
    EXPECT_TRUE(contains(r.err, "received 100000 of 100000 bytes (100%)")) << r.err;
    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile(file, &got));
    EXPECT_EQ(got, bytes);

    // A camera that fails the partial read half way leaves no file behind.
    const std::string broken = dir + "/broken.jpg";
    // The read at offset 0 succeeds with as many bytes as were asked for, and a read at any other
    // offset fails. With chunks of 30000 the second read breaks, which is the "30000+30000"
    // (offset and length) in the expected message.
    camera_->setHandler(0x101B, [](const emu::Request& req, const std::vector<uint8_t>&) {
        return req.param(1) == 0 ? emu::Answer::withData(std::vector<uint8_t>(req.param(2), 1))
                                 : emu::Answer::code(emu::kRespGeneralError);
    });
    args = connectArgs("get");
    args.insert(args.end(), {"--out", broken, "--chunk", "30000"});
    r = runTsptp(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "reading bytes 30000+30000 of the image failed: ErrImage (0x8709)")) << r.err;
    struct stat st;
    // stat must fail for both names: the requested file and the one with ".part" added. One chunk
    // had already arrived by then, so there was data that could have been left on disk.
    EXPECT_NE(stat(broken.c_str(), &st), 0);
    EXPECT_NE(stat((broken + ".part").c_str(), &st), 0);

    // No captured image at all.
    camera_->removeObject(emu::kHandleCapturedImage);
    args = connectArgs("get");
    args.insert(args.end(), {"--out", broken});
    r = runTsptp(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no captured image")) << r.err;
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

TEST_F(CliTest, PropertyAndControlReachTheCamera) {
    startCamera();
    // The answer starts with the property code 0x5007 in little-endian order, 07 50. The command
    // is expected to show these bytes as a hex dump, unchanged.
    camera_->setAnswer(0x9251, emu::Answer::withData({0x07, 0x50, 0x04, 0x00, 0xAB}));
    Outcome read = runTsptp([&] {
        auto a = connectArgs("property");
        a.push_back("0x5007");
        return a;
    }());
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_TRUE(contains(read.out, "0000  07 50 04 00 ab")) << read.out;
    // Picks the parameters of the first 0x9251 request. If none was sent the result is empty, and
    // the comparison below fails instead of passing unnoticed.
    auto single = [&] {
        for (const emu::Packet& p : camera_->requests())
            if (p.code == 0x9251) return p.params;
        return std::vector<uint32_t>{};
    }();
    EXPECT_EQ(single, std::vector<uint32_t>{0x5007});

    auto set = connectArgs("property");
    // A second value after the property code turns the read into a write. 0x0102 is given without
    // a size and must go out as two bytes, low byte first: 02 01.
    set.insert(set.end(), {"0x5007", "0x0102"});
    Outcome written = runTsptp(set);
    ASSERT_EQ(written.status, 0) << written.err;
    auto control = connectArgs("control");
    // With --size 4 the value 0x11223344 must be sent as four bytes, low byte first: 44 33 22 11.
    control.insert(control.end(), {"0xD2C1", "0x11223344", "--size", "4"});
    Outcome sent = runTsptp(control);
    ASSERT_EQ(sent.status, 0) << sent.err;
    // The checks in the loop run only for requests that were found. Without these two flags the
    // test would also pass if neither command had reached the camera.
    bool sawSet = false, sawControl = false;
    for (const emu::Packet& p : camera_->requests()) {
        if (p.code == 0x9205) {
            sawSet = true;
            EXPECT_EQ(p.params, std::vector<uint32_t>{0x5007});
            EXPECT_EQ(p.dataOut, (std::vector<uint8_t>{0x02, 0x01}));
        }
        if (p.code == 0x9207) {
            sawControl = true;
            EXPECT_EQ(p.params, std::vector<uint32_t>{0xD2C1});
            EXPECT_EQ(p.dataOut, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
        }
    }
    EXPECT_TRUE(sawSet);
    EXPECT_TRUE(sawControl);

    // The slot reports any failure of the command with its own code.
    camera_->setAnswer(0x9207, emu::Answer::code(emu::kRespGeneralError));
    Outcome failed = runTsptp(control);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(contains(failed.err, "control command 0xD2C1 failed: ErrCommandFailed")) << failed.err;
}

TEST_F(CliTest, EventsUntilCtrlCThenReleases) {
    startCamera();
    // The command runs as a child in the background, because the test has to send events and a
    // signal while it is still working. Events are sent only after the "until Ctrl-C" line has
    // appeared.
    Child child(kTsptp, connectArgs("events"));
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return contains(err, "until Ctrl-C"); }, 20000))
        << child.err();
    ASSERT_TRUE(camera_->sendEvent(0x4002, {0xFFFFC001}));
    ASSERT_TRUE(camera_->sendEvent(0xC203, {1, 2, 3}));
    // Waiting for the second event is enough: it was sent after 0x4002, so the line of the first
    // is expected to be in the output by then.
    ASSERT_TRUE(child.readUntil(
        [](const std::string& out, const std::string&) { return contains(out, "0xC203"); }, 10000))
        << child.out();
    EXPECT_TRUE(contains(child.out(), "event 0x4002 ObjectAdded          0xFFFFC001")) << child.out();
    EXPECT_TRUE(contains(child.out(), "0x00000001 0x00000002 0x00000003")) << child.out();
    // The session must still be open here, so that the CloseSession found at the end can be put
    // down to the interrupt.
    EXPECT_TRUE(camera_->sessionOpen());
    child.signal(SIGINT);
    // For events Ctrl-C is the normal way to end, so the status is 0. An interrupted download
    // gives 130 instead.
    EXPECT_EQ(child.wait(20000), 0) << child.err();
    EXPECT_TRUE(contains(child.err(), "connection released")) << child.err();
    EXPECT_TRUE(camera_->waitRequest(0x1003, std::chrono::milliseconds(5000)));
}

TEST_F(CliTest, EventsReconnectWhenTheCameraComesBack) {
    startCamera();
    Child child(kTsptp, connectArgs("events"));
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return contains(err, "until Ctrl-C"); }, 20000))
        << child.err();
    // The port is kept because the camera object is replaced further down, and the child goes on
    // trying the address it was started with.
    const uint16_t port = camera_->ptpipPort();
    camera_->stop();
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return contains(err, "connection lost"); }, 30000))
        << child.err();
    EXPECT_TRUE(contains(child.err(),
                         "connection lost (the camera stopped answering); reconnecting, waiting 1 s "
                         "at first and up to 30 s between attempts\n"))
        << child.err();
    // The same camera on the same address again, after a few of the attempts have failed.
    usleep(2500 * 1000);
    emu::CameraConfig again;
    again.port = port;
    camera_ = std::make_unique<emu::Camera>(again);
    ASSERT_TRUE(camera_->start());
    // The limit of 40 seconds is longer than the 30 seconds that may lie between two attempts.
    ASSERT_TRUE(child.readUntil(
        [](const std::string&, const std::string& err) { return contains(err, "reconnected after "); },
        40000))
        << child.err();
    // The camera was away for 2.5 seconds and the first attempt is due after about 1 second, so
    // that attempt should have failed and the count must be above one.
    EXPECT_FALSE(contains(child.err(), "reconnected after 1 attempt\n")) << child.err();
    ASSERT_TRUE(camera_->waitState([&] { return camera_->eventChannelUp(); }));
    // The event channel is up before tsptp has its callback on the new connection, and an event that
    // comes before the callback is heard by nobody: the camera repeats it until tsptp prints it.
    bool heard = false;
    // At most 40 rounds of 250 ms, about 10 seconds. The event may be printed more than once,
    // which does no harm as one sighting is enough.
    for (int i = 0; i < 40 && !heard; ++i) {
        ASSERT_TRUE(camera_->sendEvent(0xC203, {7, 8, 9}));
        heard = child.readUntil(
            [](const std::string& out, const std::string&) { return contains(out, "0x00000007"); }, 250);
    }
    EXPECT_TRUE(heard) << child.out();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(20000), 0) << child.err();
    EXPECT_TRUE(contains(child.err(), "connection released")) << child.err();
}

TEST_F(CliTest, CtrlCDuringADownloadCancelsAndLeavesNoFile) {
    startCamera();
    emu::ObjectEntry object;
    // 16 MiB in chunks of 65536 bytes are 256 reads. With 100 ms of delay on each response the
    // download needs over 25 seconds, so the interrupt comes well before its end.
    object.content = emu::DataSource::pattern(16u << 20, 5);
    camera_->setObject(emu::kHandleCapturedImage, object);
    emu::Faults slow;
    slow.responseDelayMs = 100;
    camera_->setFaults(slow);
    const std::string dir = tempDir();
    const std::string file = dir + "/slow.jpg";
    auto args = connectArgs("get");
    args.insert(args.end(), {"--out", file, "--chunk", "65536"});
    Child child(kTsptp, args);
    // Interrupt once the download is under way.
    ASSERT_TRUE(camera_->waitReceived(
        [](const std::vector<emu::Packet>& packets) {
            // Counts the partial read requests, each match adding 1. Two are needed because the
            // second is sent after the first has been answered, so some data has then been
            // received.
            int reads = 0;
            for (const emu::Packet& p : packets)
                reads += p.type == emu::kOperationRequest && p.code == 0x101B;
            return reads >= 2;
        },
        std::chrono::milliseconds(20000)));
    child.signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, which is how shells report a program ended by
    // Ctrl-C.
    EXPECT_EQ(child.wait(20000), 130) << child.err();
    EXPECT_TRUE(contains(child.err(), "interrupted")) << child.err();
    EXPECT_TRUE(camera_->waitRequest(0x1003, std::chrono::milliseconds(5000)));
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_NE(stat((file + ".part").c_str(), &st), 0);
    rmdir(dir.c_str());
}

TEST_F(CliTest, SilentCameraEndsAfterTheHandshakeWait) {
    emu::CameraConfig config;
    config.initReply = emu::InitReply::Silent;
    startCamera(config);
    // Both limits matter. An exit before 4.5 seconds would mean that the command gave up without
    // waiting for the answer, and one after 15 seconds that it waited far too long.
    auto begin = std::chrono::steady_clock::now();
    Outcome r = runTsptp(connectArgs("info"));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "did not answer the PTP/IP handshake")) << r.err;
    // The adaptor's own wait for the answer, not ours.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(CliTest, LiveViewFramesAreSavedWholeAsTheyGrow) {
    startCamera();
    // Size and seed both differ between the two frames, so a small frame saved in place of a big
    // one, or a big one cut short, cannot compare equal.
    auto frame = [](size_t n, uint8_t seed) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
        return b;
    };
    const std::vector<uint8_t> small = frame(1000, 1), big = frame(200000, 2);
    emu::ObjectEntry announced;
    announced.content = emu::DataSource::bytes(small);
    camera_->setObject(emu::kHandleLiveView, announced);
    // The big frame outgrows both what the connection knows and the first buffer: it is asked for
    // until it fits, then the next frame is small again.
    for (const auto* f : {&small, &big, &big, &big, &small})
        camera_->pushAnswer(0x1009, emu::Answer::withData(*f));
    const std::string dir = tempDir();
    auto args = connectArgs("liveview");
    args.insert(args.end(), {"--ptp", "--frames", "3", "--out-dir", dir});
    Outcome r = runTsptp(args);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t reads = 0;
    for (const emu::Packet& p : camera_->requests()) reads += p.code == 0x1009;
    // Five reads make three frames: one for the first small frame, three for the big one, whose
    // first two answers do not fit, and one for the last small frame. The answers that did not fit
    // must not be saved as files.
    EXPECT_EQ(reads, 5u);
    const std::vector<uint8_t>* expected[3] = {&small, &big, &small};
    for (int i = 0; i < 3; ++i) {
        // File numbers start at 1 and have four digits, so index 0 belongs to liveview-0001.jpg.
        const std::string file = dir + "/liveview-000" + std::to_string(i + 1) + ".jpg";
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFile(file, &got)) << file;
        EXPECT_EQ(got, *expected[i]) << file;
        std::remove(file.c_str());
    }
    rmdir(dir.c_str());
}

TEST_F(CliTest, LogMaskShowsTheAdaptorsLines) {
    startCamera();
    // The run without a mask comes first, to show that "Connect." is absent by default and that
    // the option brings it out.
    Outcome quiet = runTsptp(connectArgs("info"));
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_FALSE(contains(quiet.err, "Connect.")) << quiet.err;
    auto args = connectArgs("info");
    args.insert(args.end(), {"--log-mask", "0x3000"});
    Outcome loud = runTsptp(args);
    ASSERT_EQ(loud.status, 0) << loud.err;
    EXPECT_TRUE(contains(loud.err, "Connect.")) << loud.err;
}

TEST(CliDemo, RunsTheWholePathAndLeavesTheImage) {
    const std::string dir = tempDir();
    auto begin = std::chrono::steady_clock::now();
    // The demo searches every adapter. Where namespaces can be made it runs in one that has loopback
    // alone, so a test run never sends its search out on the machine's own network.
    std::unique_ptr<netns::Bed> bed;
    // An empty name means that no namespace was made, and the demo is then run directly. The bed
    // is declared outside the if so that it lives until the end of the test, after the child has
    // finished.
    std::string ns;
    if (netns::Bed::unavailableReason().empty()) {
        bed = std::make_unique<netns::Bed>("tsdemo");
        ns = bed->add("lo");
    }
    Outcome r;
    if (ns.empty()) {
        r = runTsptp({"demo", "--out-dir", dir}, 60000);
    } else {
        Child child("ip", {"netns", "exec", ns, kTsptp, "demo", "--out-dir", dir});
        // The child is waited for before its output is read, so that the output covers the whole
        // run.
        const int status = child.wait(60000);
        r = {status, child.out(), child.err()};
    }
    // This is tighter than the 60 seconds the run is allowed, so a slow demo counts as a failure
    // but its output is still checked.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The parts are looked for anywhere in the output. Their order is not checked.
    for (const std::string& part : std::vector<std::string>{
             "== discover", "== describe", "== info", "== get", "== list", "== config",
             "whitebalance set to daylight (4)", "== capture",
             "saved " + std::string(dir) + "/demo-capture.jpg", "== events", "== release", "byte for byte",
             "ObjectAdded", "the camera saw CloseSession"}) {
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
    std::remove((dir + "/demo-capture.jpg").c_str());
    std::vector<uint8_t> image;
    ASSERT_TRUE(readFile(dir + "/demo-image.jpg", &image));
    // At least five bytes are required before the first two and the last two are indexed. On an
    // empty file size() - 2 would wrap round.
    ASSERT_GT(image.size(), 4u);
    // A JPEG file starts with FF D8 and ends with FF D9, so these four bytes show that neither end
    // of the image is missing.
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1], 0xD8);
    EXPECT_EQ(image[image.size() - 2], 0xFF);
    EXPECT_EQ(image[image.size() - 1], 0xD9);
    std::remove((dir + "/demo-image.jpg").c_str());
    rmdir(dir.c_str());
}

}  // namespace
