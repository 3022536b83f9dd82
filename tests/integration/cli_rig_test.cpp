// tsptp on several cameras at once: the camera list and its refusals, every result named by its camera,
// one folder per camera, a failing camera that leaves the others whole, and the synchronized release.
// The cameras are whole emulated cameras in this process, each with its description server.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process_counts.h"
#include "emulator/description_server.h"
#include "integration/cli_fixture.h"
#include "tools/os.h"
#include "tools/rig.h"

namespace {

using namespace cli;
using Clock = std::chrono::steady_clock;

// Returns the text between newlines, without them. An unfinished last line is dropped: "a\nb"
// gives just "a", so the line counts below are counts of finished lines. Empty lines are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Recomputes in the test what a camera object made by emu::DataSource::pattern with the same size
// and seed should hold, so a download can be compared byte for byte.
std::vector<uint8_t> patternBytes(uint64_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    for (uint64_t i = 0; i < size; ++i) out[i] = emu::patternByte(seed, i);
    return out;
}

// Removes a folder tree the test made.
void removeTree(const std::string& dir) {
    // The quotes keep a path with spaces in one piece; the path must not hold a single quote
    // itself.
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Holds the emulated cameras and one scratch folder for a test. A test adds its cameras, lets
// listFile() write their ports into a camera list, runs tsptp on that list, then looks at both the
// output and what the cameras recorded.
class CliRig : public ::testing::Test {
  protected:
    // The cameras stop before the folder goes. An empty dir_ means the test never asked for a
    // folder, so there is nothing to remove.
    void TearDown() override {
        for (auto& c : cameras_) c->stop();
        if (!dir_.empty()) removeTree(dir_);
    }

    // Starts a camera and keeps it for the test. The config is a copy: its serial, friendly name
    // and keepProperties are overwritten here, while faults or delays set by the caller stay. The
    // returned reference outlives later calls, because the vector holds pointers and growing it
    // does not move the cameras.
    emu::Camera& addCamera(const std::string& name, const std::string& serial,
                           emu::CameraConfig config = {}) {
        config.keepProperties = true;
        // Each char is widened on its own to a 16-bit unit, so serials are meant to be plain
        // ASCII.
        config.serialNumber = std::u16string(serial.begin(), serial.end());
        config.description.friendlyName = name;
        auto camera = std::make_unique<emu::Camera>(config);
        camera->addServer(std::make_unique<emu::DescriptionServer>());
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // method must return a reference.
        EXPECT_TRUE(camera->start());
        cameras_.push_back(std::move(camera));
        return *cameras_.back();
    }
    static std::string where(const emu::Camera& camera) {
        return "127.0.0.1:" + std::to_string(camera.serverPort("description"));
    }
    // A camera list line: the PTP port has to be spelled out, since each emulated camera listens
    // on a port of its own.
    static std::string lineOf(const emu::Camera& camera) {
        return where(camera) + " --ptp-port " + std::to_string(camera.ptpipPort());
    }
    // The camera list of every camera (and the extra lines), in a file of the test's folder.
    std::string listFile(const std::vector<std::string>& extra = {}) {
        std::string path = dir() + "/cameras.txt";
        std::ofstream out(path);
        out << "# the rig\n";
        for (auto& c : cameras_) out << lineOf(*c) << "\n";
        for (const std::string& line : extra) out << line << "\n";
        return path;
    }
    // Creates the folder on first use and returns the same one from then on, so the list file and
    // the downloads of a test share it.
    const std::string& dir() {
        if (dir_.empty()) dir_ = tempDir();
        return dir_;
    }
    Outcome run(std::vector<std::string> args, int timeoutMs = 60000) { return runTsptp(args, timeoutMs); }

    // Kept in the order of the addCamera calls; tests rely on it when they index a camera or work
    // out the seed of its files.
    std::vector<std::unique_ptr<emu::Camera>> cameras_;
    std::string dir_;
};

TEST(CliRigList, CameraListLinesAndTheirRefusals) {
    std::vector<tsptp::RigCamera> cams;
    // One text covers a comment, an empty line, a CRLF ending, leading blanks and repeated blanks
    // between words. The empty string returned means success.
    ASSERT_EQ(tsptp::parseCameraList("# rig\n\n10.0.0.1\n10.0.0.2:8080 --ptp-port 15000 --ssh-port 2222\r\n"
                                     "  10.0.0.3   --ssh-port 22\n",
                                     64321, &cams),
              "");
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].camera.text, "10.0.0.1");
    // A line without a port takes the default passed to the parser, here 64321.
    EXPECT_EQ(cams[0].camera.port, 64321);
    // Zero stands for an option that was not given, which is why "--ptp-port 0" is refused below.
    EXPECT_EQ(cams[0].ptpPort, 0);
    EXPECT_EQ(cams[1].camera.port, 8080);
    EXPECT_EQ(cams[1].ptpPort, 15000);
    EXPECT_EQ(cams[1].sshPort, 2222);
    EXPECT_EQ(cams[2].sshPort, 22);

    struct Bad {
        const char* text;
        const char* error;
    };
    const Bad bad[] = {
        {"10.0.0.1\n10.0.0.300\n", "line 2: '10.0.0.300' is not an IPv4 address"},
        {"10.0.0.1 --ptp-port\n", "line 1: --ptp-port needs a port"},
        {"# c\n10.0.0.1 --ptp-port 0\n", "line 2: --ptp-port takes 1-65535, not '0'"},
        {"10.0.0.1 --ptp-port 70000\n", "line 1: --ptp-port takes 1-65535"},
        {"10.0.0.1 --mode 2\n", "line 1: '--mode' is not --ptp-port P or --ssh-port P"},
        {"\n\n\ncamera-one\n", "line 4: 'camera-one' is not an IPv4 address"},
    };
    for (const Bad& b : bad) {
        // Starts with one entry, so that a parser that cleared or extended the list before
        // refusing would show in the size.
        std::vector<tsptp::RigCamera> none = {tsptp::RigCamera{}};
        std::string error = tsptp::parseCameraList(b.text, 64321, &none);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(error.rfind(b.error, 0), 0u) << b.text << " -> " << error;
        EXPECT_EQ(none.size(), 1u) << "a refused list changes nothing";
    }
}

// Claims are remembered within one CameraFolders: the same name and serial a second time gets "-2"
// instead of the first folder. In the third claim the slash becomes an underscore, which keeps
// "../Cam" below the base, and the empty serial becomes "unknown".
TEST(CliRigList, CameraFoldersAreNeverShared) {
    const std::string base = tempDir();
    tsptp::CameraFolders folders(base);
    std::string a, b, c, error;
    ASSERT_TRUE(folders.claim("Cam", "SN1", &a, &error)) << error;
    ASSERT_TRUE(folders.claim("Cam", "SN1", &b, &error)) << error;
    ASSERT_TRUE(folders.claim("../Cam", "", &c, &error)) << error;
    EXPECT_EQ(a, base + "/Cam-SN1");
    EXPECT_EQ(b, base + "/Cam-SN1-2");
    EXPECT_EQ(c, base + "/.._Cam-unknown");
    struct stat st {};
    // claim() must have made the folders on disk, not merely chosen their names.
    for (const std::string* p : {&a, &b, &c}) EXPECT_TRUE(stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    // A file where a camera's folder would go is never taken for one.
    std::ofstream(base + "/Other-SN2") << "x";
    std::string d;
    // The claim fails outright here; it does not move on to "Other-SN2-2" as it would for a second
    // camera.
    EXPECT_FALSE(folders.claim("Other", "SN2", &d, &error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
    // This test has no fixture, so it removes its own folder.
    removeTree(base);
}

// Each row is a command line that must end with status 2 and a message holding the given text.
// Only that part is compared, so the wording around it may change.
TEST_F(CliRig, CommandLinesForSeveralCamerasAreCheckedFirst) {
    emu::Camera& cam = addCamera("Cam", "SN1");
    const std::string bad = dir() + "/bad.txt";
    // The first line names a running camera and only the third is malformed. If tsptp began work
    // before reading the whole list, that camera would count a connection. The temporary stream
    // closes at the end of the statement, so the file is complete before tsptp reads it.
    std::ofstream(bad) << lineOf(cam) << "\n# fine\n127.0.0.1 --ptp-port x\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {{"info", "--cameras", bad}, 2, "bad.txt, line 3: --ptp-port takes 1-65535, not 'x'"},
        {{"info", "--cameras", dir() + "/missing.txt"}, 2, "cannot read the camera list"},
        {{"info", "127.0.0.1", "--cameras", bad}, 2, "not both"},
        {{"get", "127.0.0.1", "127.0.0.2", "--out", "x.jpg"}, 2, "writes into --out-dir DIR"},
        {{"get", "127.0.0.1", "127.0.0.2", "--out", "-", "--out-dir", "d"}, 2, "--out - takes one camera"},
        {{"capture", "127.0.0.1", "--sync", "--out", "x.jpg"}, 2, "name them"},
        {{"capture", "127.0.0.1", "127.0.0.2", "--compensate", "--out-dir", "d"},
         2,
         "--compensate goes with --sync"},
        {{"info", "127.0.0.1", "--discover-wait", "2"}, 2, "goes with --cameras discover"},
        {{"property", "127.0.0.1", "--jobs", "2", "0x5001"}, 2, "does not apply to property"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
    }
    // The malformed line was refused before any camera was reached.
    EXPECT_EQ(cam.commandConnections(), 0u);
}

// Three working cameras and one address where nothing listens: the failure must show in the
// status, in its own JSON line and in the closing count, while the other three still deliver their
// results.
TEST_F(CliRig, InfoNamesEveryCameraAndTheOneThatFailed) {
    for (int k = 1; k <= 3; ++k) addCamera("TS Camera " + std::to_string(k), "SN000" + std::to_string(k));
    const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
    const std::string list = listFile({refused});

    Outcome json = run({"info", "--cameras", list, "--json", "--jobs", "2"});
    // The status is that of the one failed camera, although three succeeded.
    EXPECT_EQ(json.status, 3) << json.err;
    std::vector<std::string> out = lines(json.out);
    ASSERT_EQ(out.size(), 4u) << json.out;
    // A set, so a camera reported twice counts once and cannot hide another that is absent.
    std::set<std::string> serials;
    for (const std::string& line : out) {
        // The unreachable camera never told its name or serial, so its line is found by address.
        if (contains(line, "\"address\":\"" + refused + "\"")) {
            EXPECT_TRUE(contains(line, "\"exitCode\":3,\"error\":\"nothing answers at " + refused)) << line;
            continue;
        }
        EXPECT_TRUE(contains(line, "\"exitCode\":0,\"result\":{\"manufacturer\"")) << line;
        // Lines may come in any order, since two jobs run side by side; each is therefore compared
        // with all three cameras. Name and serial must stand together, so a mix of two cameras
        // would not count.
        for (int k = 1; k <= 3; ++k) {
            const std::string serial = "SN000" + std::to_string(k);
            if (contains(line,
                         "\"name\":\"TS Camera " + std::to_string(k) + "\",\"serial\":\"" + serial + "\""))
                serials.insert(serial);
        }
    }
    EXPECT_EQ(serials.size(), 3u) << json.out;
    EXPECT_TRUE(contains(json.err, "tsptp: " + refused + ": nothing answers")) << json.err;
    EXPECT_TRUE(contains(json.err, "tsptp: 1 of 4 cameras failed")) << json.err;
    EXPECT_TRUE(contains(json.err, "cameras 4/4 done, 1 failed")) << json.err;

    // As text every line of a camera's result carries its name; CAMERA repeated (one --ptp-port for all,
    // here the first camera's) names several too; all well gives 0.
    Outcome text = run({"info", where(*cameras_[0]), where(*cameras_[1]), "--ptp-port",
                        std::to_string(cameras_[0]->ptpipPort())});
    EXPECT_EQ(text.status, 0) << text.err;
    for (int k = 0; k < 2; ++k) {
        const std::string label = "TS Camera " + std::to_string(k + 1) + " (" + where(*cameras_[k]) + "): ";
        EXPECT_TRUE(contains(text.out, label + "serial number")) << text.out;
    }
    // Checks that no output line lacks a camera's name, including lines other than the serial
    // number.
    for (const std::string& line : lines(text.out)) EXPECT_EQ(line.rfind("TS Camera ", 0), 0u) << line;
    // listFile() without extras rewrites the list without the refused address, so this run has no
    // failure. With --quiet nothing at all may reach stderr.
    Outcome all = run({"info", "--cameras", listFile(), "--quiet"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_TRUE(all.err.empty()) << all.err;
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(contains(all.out, "(" + where(*cameras_[k - 1]) + "): serial number               SN000" +
                                          std::to_string(k)))
            << all.out;
}

// Five cameras share three jobs: three are whole, one drops its connection and one never answers.
// The files of the whole ones are checked by content, and the two failures by their own output
// lines.
TEST_F(CliRig, GetAllLeavesEveryOtherCameraWholeWhenOneDropsOrStalls) {
    // Two cameras that tell the same name and serial, one with a name that would leave the folder.
    std::vector<emu::Camera*> good = {&addCamera("Twin", "SN7"), &addCamera("Twin", "SN7"),
                                      &addCamera("../Evil/\x01", "SN9")};
    emu::CameraConfig dropping;
    // 1 MiB is less than the 3 MiB picture added below, so the connection breaks in the middle of
    // that download.
    dropping.faults.disconnectAfterBytes = 1u << 20;
    emu::Camera& drop = addCamera("Drop", "SN66", dropping);
    emu::CameraConfig silent;
    silent.initReply = emu::InitReply::Silent;
    emu::Camera& stall = addCamera("Stall", "SN67", silent);
    // Runs on across cameras and files, so no two files are alike: camera i gets 2 * i + 1 for its
    // picture and 2 * i + 2 for its data. The first has 1 and 2, the second 3 and 4.
    uint32_t seed = 1;
    for (auto& c : cameras_) {
        for (const char16_t* name : {u"DSC00001.JPG", u"DATA.BIN"}) {
            emu::ObjectEntry e;
            // Both names begin with D, so the second letter decides: the DSC file gets 3 MiB,
            // DATA.BIN 70000 bytes.
            e.content =
                emu::DataSource::pattern(name[0] == u'D' && name[1] == u'S' ? 3u << 20 : 70000, seed++);
            e.filename = name;
            c->addObject(e);
        }
    }
    const std::string out = dir() + "/out";
    Outcome r = run({"get", "--cameras", listFile(), "--all", "--out-dir", out, "--json", "--jobs", "3"});
    // The dropped camera ends with 1 and the silent one with 3; the run as a whole gives 1.
    EXPECT_EQ(r.status, 1) << r.err;

    // The second twin gets "-2". In the third name the slashes become underscores, and the final
    // slash with the control character after it leaves a single one.
    const std::string folders[3] = {out + "/Twin-SN7", out + "/Twin-SN7-2", out + "/.._Evil_-SN9"};
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        // Which twin took which folder depends on the order they connected: the contents tell.
        for (const std::string& folder : folders) {
            std::vector<uint8_t> got;
            // An unreadable picture is passed over here; the count of folders after the loops is
            // what catches it.
            if (!readFile(folder + "/DSC00001.JPG", &got)) continue;
            // The picture tells which camera filled the folder; DATA.BIN there must then come from
            // the same camera, so files of two twins cannot be mixed unnoticed.
            if (got == patternBytes(3u << 20, static_cast<uint32_t>(2 * i + 1))) {
                seen.insert(folder);
                std::vector<uint8_t> data;
                ASSERT_TRUE(readFile(folder + "/DATA.BIN", &data)) << folder;
                EXPECT_EQ(data, patternBytes(70000, static_cast<uint32_t>(2 * i + 2))) << folder;
            }
        }
    }
    EXPECT_EQ(seen.size(), 3u) << "each whole camera in a folder of its own";
    // The dropped download leaves nothing in its folder; both failures are named.
    struct stat st {};
    EXPECT_NE(stat((out + "/Drop-SN66/DSC00001.JPG").c_str(), &st), 0);
    std::vector<std::string> json = lines(r.out);
    ASSERT_EQ(json.size(), 5u) << r.out;
    // Counted so that the checks in the two failure branches cannot be skipped without notice.
    int failed = 0;
    for (const std::string& line : json) {
        if (contains(line, "\"address\":\"" + where(drop) + "\"")) {
            ++failed;
            EXPECT_TRUE(contains(line, "\"name\":\"Drop\",\"serial\":\"SN66\"},\"exitCode\":1,\"error\":"))
                << line;
        } else if (contains(line, "\"address\":\"" + where(stall) + "\"")) {
            ++failed;
            EXPECT_TRUE(contains(line, "\"exitCode\":3,\"error\":\"the camera at 127.0.0.1:" +
                                           std::to_string(stall.ptpipPort()) + " did not answer"))
                << line;
        } else {
            EXPECT_TRUE(contains(line, "\"exitCode\":0,\"result\":{\"files\":[")) << line;
        }
    }
    EXPECT_EQ(failed, 2);
    EXPECT_TRUE(contains(r.err, "tsptp: Drop (" + where(drop) + "): ")) << r.err;
    EXPECT_TRUE(contains(r.err, "tsptp: " + where(stall) + ": the camera at")) << r.err;
    // 0x1003 is PTP's CloseSession: the whole cameras must be properly released even though two
    // others failed. The wait allows for a request the camera records slightly late.
    for (emu::Camera* c : good) EXPECT_TRUE(c->waitRequest(0x1003, std::chrono::milliseconds(5000)));
}

// Checks the value at both ends: first in each camera's own store, then as a second tsptp run
// reads it back.
TEST_F(CliRig, ConfigSetOnEveryCameraReadsBackOnEvery) {
    for (int k = 1; k <= 4; ++k) addCamera("C" + std::to_string(k), "S" + std::to_string(k));
    const std::string list = listFile();
    Outcome set = run({"config", "--cameras", list, "set", "iso", "800", "--quiet"});
    ASSERT_EQ(set.status, 0) << set.err;
    // 800 is 0x0320, stored with the low byte first as 0x20, 0x03.
    for (auto& c : cameras_) EXPECT_EQ(c->propertyValue(0x500F), (std::vector<uint8_t>{0x20, 0x03}));
    Outcome get = run({"config", "--cameras", list, "get", "iso", "--json"});
    ASSERT_EQ(get.status, 0) << get.err;
    std::vector<std::string> out = lines(get.out);
    ASSERT_EQ(out.size(), 4u) << get.out;
    for (const std::string& line : out) EXPECT_TRUE(contains(line, "\"value\":800")) << line;
}

// Each camera sends its own number k as event parameter and serves its own live view frame, so
// output or files credited to the wrong camera would not match.
TEST_F(CliRig, EventsAndLiveViewNameTheirCamera) {
    for (int k = 1; k <= 3; ++k) {
        emu::Camera& c = addCamera("E" + std::to_string(k), "S" + std::to_string(k));
        c.scheduleEvents(0xC201, {static_cast<uint32_t>(k)}, 50);
        emu::ObjectEntry frame;
        // Both the size and the seed depend on k: camera 1 serves 5001 bytes from seed 1, camera 2
        // serves 5002 from seed 2.
        frame.content = emu::DataSource::pattern(5000 + k, static_cast<uint32_t>(k));
        c.setObject(emu::kHandleLiveView, frame);
    }
    const std::string list = listFile();
    Outcome events = run({"events", "--cameras", list, "--count", "2", "--json"});
    ASSERT_EQ(events.status, 0) << events.err;
    for (int k = 1; k <= 3; ++k) {
        const std::string who =
            "\"name\":\"E" + std::to_string(k) + "\",\"serial\":\"S" + std::to_string(k) + "\"";
        // With --count 2 each camera owes two event lines and then one closing line with its exit
        // code. Lines are sorted by name and serial, as those of several cameras may be
        // interleaved.
        size_t streamed = 0, closing = 0;
        for (const std::string& line : lines(events.out)) {
            if (!contains(line, who)) continue;
            if (contains(line, "\"event\":{")) {
                ++streamed;
                EXPECT_TRUE(contains(line, "\"code\":\"0xC201\"")) << line;
                // The camera sends one parameter, yet three are printed, the other two as 0.
                EXPECT_TRUE(contains(line, "\"params\":[" + std::to_string(k) + ",0,0]")) << line;
            } else {
                ++closing;
                EXPECT_TRUE(contains(line, "\"exitCode\":0")) << line;
            }
        }
        EXPECT_EQ(streamed, 2u) << events.out;
        EXPECT_EQ(closing, 1u) << events.out;
    }

    const std::string out = dir() + "/live";
    Outcome live = run({"liveview", "--cameras", list, "--ptp", "--frames", "2", "--out-dir", out});
    ASSERT_EQ(live.status, 0) << live.err;
    for (int k = 1; k <= 3; ++k) {
        const std::string folder = out + "/E" + std::to_string(k) + "-S" + std::to_string(k);
        for (const char* frame : {"/liveview-0001.jpg", "/liveview-0002.jpg"}) {
            std::vector<uint8_t> got;
            ASSERT_TRUE(readFile(folder + frame, &got)) << folder + frame;
            // The live view object does not change between requests, so both frames must equal the
            // same pattern.
            EXPECT_EQ(got, patternBytes(5000 + k, static_cast<uint32_t>(k)));
        }
        EXPECT_TRUE(contains(live.out, "E" + std::to_string(k) + " (127.0.0.1:")) << live.out;
    }
}

// Without --count the command has no end of its own, so it runs as a child that the test watches
// and then interrupts.
TEST_F(CliRig, EventsRunOnEveryCameraAtOnceUntilCtrlCReleasesThemAll) {
    for (int k = 1; k <= 3; ++k) {
        emu::Camera& c = addCamera("E" + std::to_string(k), "S" + std::to_string(k));
        c.scheduleEvents(0xC201, {static_cast<uint32_t>(k)}, 50);
    }
    // One job at a time does not hold events back: each camera runs until Ctrl-C.
    Child child(kTsptp, {"events", "--cameras", listFile(), "--jobs", "1"});
    // Waits up to ten seconds until all three names have appeared in the output. If --jobs 1
    // applied here, the first camera would hold the only place and the other two would never show.
    const bool all = child.readUntil(
        [](const std::string& out, const std::string&) {
            for (int k = 1; k <= 3; ++k)
                if (!contains(out, "E" + std::to_string(k) + " (127.0.0.1:")) return false;
            return true;
        },
        10000);
    // EXPECT rather than ASSERT, so that the child is still interrupted and waited for when a
    // camera did not show up.
    EXPECT_TRUE(all) << child.out();
    child.signal(SIGINT);
    // An interrupt is the normal way to end this command, so the status is 0; each camera must
    // then have seen its session closed.
    EXPECT_EQ(child.wait(15000), 0) << child.err();
    for (auto& c : cameras_) EXPECT_TRUE(c->waitRequest(0x1003, std::chrono::milliseconds(5000)));
}

TEST_F(CliRig, SyncCaptureReleasesOnlyOnceEveryCameraIsConnected) {
    for (int k = 1; k <= 3; ++k) addCamera("R" + std::to_string(k), "S" + std::to_string(k));
    // The last camera takes a second to accept: no release may go out before it is connected.
    emu::CameraConfig slow;
    slow.pairingDelayMs = 1000;
    addCamera("Slow", "S9", slow);
    // A camera that cannot be reached fails by itself and must not keep the others from releasing.
    const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
    const std::string out = dir() + "/shots";
    // Taken before tsptp starts, hence before the slow camera's delay begins. A release less than
    // 1000 ms after it would have gone out before that camera was connected.
    const auto start = Clock::now();
    Outcome r = run(
        {"capture", "--cameras", listFile({refused}), "--sync", "--compensate", "--out-dir", out, "--json"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "tsptp: " + refused + ": nothing answers")) << r.err;

    for (auto& c : cameras_) {
        std::vector<Clock::time_point> releases = c->releaseArrivals();
        // Exactly one release per camera: a second one would mean another picture taken.
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_GE(releases[0] - start, std::chrono::milliseconds(1000));
        // The new picture is in the camera's folder, byte for byte.
        const emu::CameraConfig config = c->config();
        // The folder is expected under "name-serial", for example "R1-S1", so both are read back
        // from the camera's config.
        const std::string name = config.description.friendlyName.value();
        const std::string serial(config.serialNumber.begin(), config.serialNumber.end());
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFile(out + "/" + name + "-" + serial + "/capture.jpg", &got)) << name;
        // The last handle is taken to be the new picture, and its bytes are what the download must
        // equal.
        std::vector<uint8_t> taken = c->objectBytes(c->objectHandles().back());
        EXPECT_EQ(got, taken) << name;
    }
    // Each matching line adds 1, since a bool converts to 0 or 1. The three quick cameras and the
    // slow one make 4; the refused address has no result.
    size_t ok = 0;
    for (const std::string& line : lines(r.out))
        ok += contains(line, "\"exitCode\":0,\"result\":{\"handle\":");
    EXPECT_EQ(ok, 4u) << r.out;
}

// --compensate takes the round trips once every camera is connected, all at once as the releases will go:
// taken beside a camera still connecting, a camera's samples could all hold that load.
TEST_F(CliRig, CompensateMeasuresTheRoundTripsOnceEveryCameraIsConnected) {
    std::vector<emu::Camera*> quick;
    for (int k = 1; k <= 2; ++k)
        quick.push_back(&addCamera("Q" + std::to_string(k), "S" + std::to_string(k)));
    emu::CameraConfig slow;
    slow.pairingDelayMs = 1000;
    // Its one-second delay gives the quick cameras time to connect first. Samples taken right
    // after connecting would therefore already be on record when this camera's session opens.
    emu::Camera& late = addCamera("Late", "S9", slow);
    // 0x1002 is PTP's OpenSession, so finding it among the requests means the camera is connected.
    auto sessionOpened = [](const emu::Camera& c) {
        for (const emu::Packet& p : c.requests())
            if (p.code == 0x1002) return true;
        return false;
    };
    auto samples = [](const emu::Camera& c) {  // the battery level's reads
        size_t n = 0;
        // The emptiness test comes first because params[0] must not be read from an empty list.
        for (const emu::Packet& p : c.requests()) n += !p.params.empty() && p.params[0] == 0x5001;
        return n;
    };
    // Written by the thread below and read only after join(), so it needs no lock. The atomic flag
    // lets the polling loop stop early if tsptp ends.
    Outcome r;
    std::atomic<bool> done{false};
    std::thread cli([&] {
        r = run(
            {"capture", "--cameras", listFile(), "--sync", "--compensate", "--out-dir", dir() + "/shots"});
        done = true;
    });
    // The moment the late camera's session opens, neither quick camera has been sampled.
    size_t early = SIZE_MAX;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done && Clock::now() < deadline) {
        if (sessionOpened(late)) {
            early = samples(*quick[0]) + samples(*quick[1]);
            break;
        }
        // Looks again every 2 ms, so the count is taken close to the moment the session opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Must come before r is read, and before the thread object is destroyed, which would end the
    // program if it were still joinable.
    cli.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(early, 0u);
    // Shows that the samples were taken after all, at least eight per camera; without this, a run
    // that never measured would pass the check above.
    for (emu::Camera* c : quick) EXPECT_GE(samples(*c), 8u);
}

// The release threads' wake-up: each is only moved to its processor, never kept there, and its slice is
// the shortest for the instant and the system's again after it, at the nice value it had.
TEST(CliRigRelease, InstantWakeLeavesTheThreadFreeAndItsNiceAsItWas) {
    // Runs in a thread of its own because on Linux the nice value and the processor mask belong to
    // a thread: the changes end with it and do not reach later tests.
    std::thread([] {
        // This thread's own: a higher nice is always allowed, and a lower one would need privileges.
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
        // The processors the thread may use at the start. The mask must be the same during the
        // instant, which shows that the thread was not left pinned to one.
        cpu_set_t before;
        ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
        // Reads through /proc/thread-self, so it reports on the thread that calls it.
        auto slice = [] { return testutil::schedSlice("/proc/thread-self/sched"); };
        const long long usual = slice();
        // The calls repeat on one thread, so each round also needs the previous one to have
        // restored it. The largest index lies far beyond the processors of an ordinary machine and
        // must still leave mask and nice value alone.
        for (size_t index : {size_t{0}, size_t{7}, size_t{100000}}) {
            tsptp::os::beginInstantWake(index);
            cpu_set_t during;
            ASSERT_EQ(sched_getaffinity(0, sizeof during, &during), 0);
            EXPECT_TRUE(CPU_EQUAL(&before, &during)) << "index " << index;
            EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 5);
            // A kernel without slices of its own per thread shows none.
            if (usual >= 0) {
                EXPECT_EQ(slice(), 100000);
            }
            tsptp::os::endInstantWake();
            EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 5);
            // Where the kernel shows no slice, both readings are the same negative value and the
            // check still holds.
            EXPECT_EQ(slice(), usual);
        }
    }).join();
}

}  // namespace
