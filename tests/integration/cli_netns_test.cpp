// tsptp on a real network path: the program runs in a namespace of its own with one adapter, the
// emulated camera (PTP/IP, description server, SSDP responder) in another behind a veth pair, so the
// SSDP search of `discover` finds it and `info` reaches it at its own address.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "emulator/camera.h"
#include "emulator/http_server.h"
#include "emulator/ssdp_responder.h"
#include "integration/cli_child.h"
#include "netns/netns_bed.h"

namespace {

using namespace cli;

// Each test gets a fresh bed: SetUp lays the link, fills docs_ and starts the three servers, a
// test starts the program through runInHost, and TearDown takes it all down again. The tests judge
// the program by its status and output and by what the servers saw. A machine without namespaces
// or veth pairs skips the tests, while servers that do not start fail them. The UDN in docs_ feeds
// both the SSDP answer and the expected table row, so the two stay in step.
constexpr const char* kHostAddress = "10.232.1.1";
constexpr const char* kCameraAddress = "10.232.1.2";

class CliNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = netns::Bed::unavailableReason();
        if (!why.empty()) GTEST_SKIP() << why;
        bed_ = std::make_unique<netns::Bed>("tscli");
        host_ = bed_->add("host");
        cam_ = bed_->add("cam");
        if (host_.empty() || cam_.empty()) GTEST_SKIP() << "cannot create namespaces";
        bool ok = bed_->run("ip -n " + host_ + " link add eth0 type veth peer name eth0 netns " + cam_) &&
                  bed_->run("ip -n " + host_ + " addr add " + kHostAddress + "/24 dev eth0") &&
                  bed_->run("ip -n " + host_ + " link set eth0 up") &&
                  bed_->run("ip -n " + host_ + " route add 224.0.0.0/4 dev eth0") &&
                  bed_->run("ip -n " + cam_ + " addr add " + kCameraAddress + "/24 dev eth0") &&
                  bed_->run("ip -n " + cam_ + " link set eth0 up") &&
                  bed_->run("ip -n " + cam_ + " route add 224.0.0.0/4 dev eth0");
        if (!ok) GTEST_SKIP() << "no veth pairs here: " << bed_->firstFailure();

        docs_.friendlyName = "Rooftop";
        docs_.modelName = "TS-7";
        docs_.pairingNecessity = "NotNecessary";
        bool started = false;
        // A socket stays in the namespace it was created in, so the servers are started inside
        // cam_. Their result comes back through started, apart from what runIn itself returns.
        ASSERT_TRUE(netns::runIn(cam_, [&] {
            emu::CameraConfig config;
            config.address = kCameraAddress;
            config.port = 15740;
            camera_ = std::make_unique<emu::Camera>(config);
            http_.setDescription(docs_);
            emu::SsdpConfig ssdp;
            ssdp.location = std::string("http://") + kCameraAddress + ":64321/dd.xml";
            ssdp.udn = *docs_.udn;
            ssdp_.setConfig(ssdp);
            started = camera_->start() && http_.start(kCameraAddress, 64321) && ssdp_.start(kCameraAddress);
        }));
        ASSERT_TRUE(started);
    }

    // GoogleTest calls this even after SetUp skipped or failed, so camera_ and bed_ may still be
    // null.
    void TearDown() override {
        ssdp_.stop();
        http_.stop();
        if (camera_) camera_->stop();
        if (bed_) bed_->tearDown();
    }

    // tsptp inside the host namespace.
    Outcome runInHost(std::vector<std::string> args) {
        std::vector<std::string> all = {"netns", "exec", host_, kTsptp};
        all.insert(all.end(), args.begin(), args.end());
        Child child("ip", all);
        int status = child.wait(30000);
        return {status, child.out(), child.err()};
    }

    std::unique_ptr<netns::Bed> bed_;
    std::string host_, cam_;
    emu::DescriptionDocs docs_;
    std::unique_ptr<emu::Camera> camera_;
    emu::HttpServer http_;
    emu::SsdpResponder ssdp_;
};

TEST_F(CliNetns, DiscoverListsTheCameraAndInfoReachesIt) {
    Outcome found = runInHost({"discover", "--wait", "1"});
    ASSERT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_EQ(found.out.find("NAME"), 0u) << found.out;
    // Cells are padded to the widest entry plus two spaces: "TS-7" gets three because its header
    // MODEL has five letters, and "no" gets three under SSH.
    const std::string row =
        std::string("Rooftop  TS-7   ") + kCameraAddress + ":64321  " + *docs_.udn + "  no   NotNecessary\n";
    EXPECT_NE(found.out.find(row), std::string::npos) << found.out;
    EXPECT_TRUE(ssdp_.waitForSearches(1, 1000));

    // The default ports all the way: description 64321, PTP/IP 15740.
    Outcome info = runInHost({"info", kCameraAddress});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("camera                      Rooftop (TS-7) at 10.232.1.2:64321"),
              std::string::npos)
        << info.out;
    EXPECT_TRUE(camera_->waitRequest(0x1003, std::chrono::milliseconds(5000)));
}

TEST_F(CliNetns, DiscoverWithNoAnswerSaysSo) {
    // SetUp has already started the responder, so this silences a running one and leaves the link
    // and the other servers as they were.
    emu::SsdpConfig quiet = ssdp_.config();
    quiet.answer = false;
    ssdp_.setConfig(quiet);
    Outcome r = runInHost({"discover", "--wait", "1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("no camera answered"), std::string::npos) << r.out;
}

}  // namespace
