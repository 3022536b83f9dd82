// tsptp on the rig bed, run in the adaptor side's namespace: the search's cameras all answer with their
// own serial numbers, a synchronized capture leaves every camera's new picture whole in its own folder,
// and a setting set on all reads back on all.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/cli_child.h"
#include "integration/cli_fixture.h"
#include "netns/rig_bed.h"

namespace {

using namespace cli;

// Runs the tsptp program against twelve emulated cameras and checks what it prints and the files
// it writes. One bed serves the whole suite: it is built once, and if that fails the stored reason
// makes each test skip. The tests start the tool through tsptp(), which enters the bed's host
// namespace, and recognize cameras by the name and serial number that belong to their numbers 1 to
// 12.
constexpr int kCameras = 12;

// Only text ended by a newline counts: "a\nb\nc" gives "a" and "b", and an empty line is kept as
// an empty string.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Pads with zeros to 32 digits, so camera 12 gives thirty zeros and then 12; with the ending null
// that takes 33 of the 40 bytes.
std::string serialOf(int k) {
    char s[40];
    std::snprintf(s, sizeof s, "%032d", k);
    return s;
}

class RigCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string why = netns::RigBed::unavailableReason();
        if (!why.empty()) {
            skip_ = why;
            return;
        }
        bed_ = new netns::RigBed("tsrigcli");
        // A bed that failed to come up is kept too, so its error can be read here and
        // TearDownTestSuite still deletes it.
        if (!bed_->up(kCameras)) skip_ = "the rig bed could not be built: " + bed_->error();
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }
    void SetUp() override {
        // Skipping here keeps the test body from using bed_, which is null when the bed is
        // unavailable.
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    void TearDown() override {
        // dir_ stays empty in a test that never called dir() or was skipped, and then there is
        // nothing to remove.
        if (!dir_.empty()) {
            ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        }
    }
    // tsptp in the adaptor side's namespace.
    Outcome tsptp(std::vector<std::string> args) {
        std::vector<std::string> all = {"netns", "exec", bed_->hostNamespace(), kTsptp};
        all.insert(all.end(), args.begin(), args.end());
        Child child("ip", all);
        int status = child.wait(120000);
        return {status, child.out(), child.err()};
    }
    const std::string& dir() {
        // Made on first use; later calls in the same test return the same folder.
        if (dir_.empty()) dir_ = tempDir();
        return dir_;
    }

    // Static because the suite's set-up is static and GoogleTest makes a new fixture object for
    // each test.
    static netns::RigBed* bed_;
    static std::string skip_;
    std::string dir_;
};

netns::RigBed* RigCli::bed_ = nullptr;
std::string RigCli::skip_;

TEST_F(RigCli, InfoOnTheSearchsCamerasGivesEverySerialOnce) {
    Outcome r = tsptp({"info", "--cameras", "discover", "--discover-wait", "2", "--json", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = lines(r.out);
    EXPECT_EQ(out.size(), static_cast<size_t>(kCameras)) << r.out;
    std::set<std::string> serials;
    // The quote that closes the name in the pattern keeps camera 1 from matching "TS Camera 12".
    // The line count and the set work together: if camera 3 answered twice and camera 5 not at
    // all, there would be 12 lines but only 11 serials.
    for (const std::string& line : out)
        for (int k = 1; k <= kCameras; ++k)
            if (contains(line,
                         "\"name\":\"TS Camera " + std::to_string(k) + "\",\"serial\":\"" + serialOf(k)))
                serials.insert(serialOf(k));
    EXPECT_EQ(serials.size(), static_cast<size_t>(kCameras));
}

TEST_F(RigCli, SyncCaptureLeavesEveryNewPictureInItsFolderAndSettingsReadBack) {
    const std::string shots = dir() + "/shots", again = dir() + "/again";
    Outcome shot = tsptp({"capture", "--cameras", "discover", "--discover-wait", "2", "--sync", "--out-dir",
                          shots, "--quiet"});
    ASSERT_EQ(shot.status, 0) << shot.err;
    // The captured image, read by another path (the image slots), is the picture each folder holds.
    Outcome image =
        tsptp({"get", "--cameras", "discover", "--discover-wait", "2", "--out-dir", again, "--quiet"});
    ASSERT_EQ(image.status, 0) << image.err;
    for (int k = 1; k <= kCameras; ++k) {
        const std::string folder = "/TS Camera " + std::to_string(k) + "-" + serialOf(k);
        std::vector<uint8_t> taken, captured;
        ASSERT_TRUE(readFile(shots + folder + "/capture.jpg", &taken)) << folder;
        ASSERT_TRUE(readFile(again + folder + "/image.jpg", &captured)) << folder;
        // An ASSERT, since taken[0] is read next and must exist.
        ASSERT_GT(taken.size(), 2u);
        EXPECT_EQ(taken[0], 0xFF);
        EXPECT_EQ(taken, captured) << folder;
    }

    Outcome set = tsptp({"config", "--cameras", "discover", "--discover-wait", "2", "set", "ownername",
                         "rig owner", "--quiet"});
    ASSERT_EQ(set.status, 0) << set.err;
    Outcome get =
        tsptp({"config", "--cameras", "discover", "--discover-wait", "2", "get", "ownername", "--json"});
    ASSERT_EQ(get.status, 0) << get.err;
    std::vector<std::string> out = lines(get.out);
    // Without this count, the loop below would pass on empty output.
    EXPECT_EQ(out.size(), static_cast<size_t>(kCameras));
    for (const std::string& line : out) EXPECT_TRUE(contains(line, "\"value\":\"rig owner\"")) << line;
}

}  // namespace
