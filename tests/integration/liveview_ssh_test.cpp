// HTTP live view through the SSH tunnel, through the loaded adaptor: the stream runs over the tunnel's
// local live-view forward, which is pointed at the URL's port first when the configured port leaves the
// choice to the URL.
#include <unistd.h>

#include <cstring>

#include "common/free_port.h"
#include "connect_fixture.h"
#include "emulator/liveview_server.h"
#include "emulator/ssh_server.h"

using namespace conntest;

namespace {

// An address of this process's own: the cases need the camera's live view on fixed ports, which another
// run of these tests must not hold.
const std::string& cameraAddress() {
    static const std::string address =
        "127." + std::to_string(180 + ::getpid() % 70) + "." + std::to_string(::getpid() / 70 % 250) + ".1";
    return address;
}
#define kCamera cameraAddress().c_str()

// kCamera as the sockets take it.
uint32_t cameraIPv4() {
    uint32_t address = 0;
    plat::parseIPv4(kCamera, &address);
    return address;
}

class LiveViewSsh : public HostSide {
  protected:
    // Camera, SSH server and live view on kCamera; the live view listens on streamPort.
    void startCamera(uint16_t streamPort, uint32_t configuredPort) {
        const uint32_t address = cameraIPv4();
        emu::CameraConfig cc;
        cc.address = kCamera;
        cam = std::make_unique<emu::Camera>(cc);
        emu::SshServerConfig sc;
        sc.cameraAddress = address;
        cam->addServer(emu::makeSshSideServer(sc));
        emu::LiveViewConfig lc;
        lc.port = streamPort;
        lc.fps = 60;
        lc.width = 160;
        lc.height = 120;
        lc.distinctFrames = 2;
        auto server = std::make_unique<emu::LiveViewServer>(lc);
        live = server.get();
        cam->addServer(std::move(server));
        ASSERT_TRUE(cam->start()) << "the camera's ports on " << kCamera << " are taken";
        ssh = emu::sshServerOf(*cam);
        handMade(cam->ptpipPort());
        ts::DescriptionBlob head;
        std::memcpy(&head, blob.data(), sizeof head);
        head.ipAddress = address;
        std::memcpy(blob.data(), &head, sizeof head);
        record.sshSupport = 1;
        record.sshPort = ssh->port();
        record.liveViewPort = configuredPort;
        ConnectionSettings* s = &settings;
        const std::string fp = ssh->fingerprint();
        conn = adaptor.Connect(&record, &context, &s, ConnectModeRemote, "admin", "camera-pass", fp.c_str(),
                               static_cast<uint32_t>(fp.size()), 0);
        ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    }
    void TearDown() override {
        if (conn) {
            EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
        }
        if (cam) cam->stop();
        HostSide::TearDown();
    }
    // Whether the SSH server opened a channel to this camera port.
    bool channelTo(uint16_t port) const {
        for (const auto& r : ssh->channelRequests())
            if (r.port == port && r.accepted) return true;
        return false;
    }

    std::unique_ptr<emu::Camera> cam;
    emu::SshServer* ssh = nullptr;
    emu::LiveViewServer* live = nullptr;
    IDeviceConnection* conn = nullptr;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kHttpLiveViewBufferSize);
};

void streamFrames(IDeviceConnection* conn, CameraObjectInfo* record, const std::string& url,
                  emu::LiveViewServer& live, std::vector<uint8_t>& frame) {
    ASSERT_EQ(conn->StartHttpLiveView(url.c_str(), record), ErrNone) << url;
    ASSERT_EQ(conn->WaitHttpLiveViewReady(), ErrNone) << url;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize), ErrNone) << i;
        const auto want = live.frame(i);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), frame.begin())) << i;
    }
    EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
}

TEST_F(LiveViewSsh, Configured8080AndUrlPort60152RedirectTheForwardFirst) {
    startCamera(60152, 8080);
    streamFrames(conn, &record, "http://" + std::string(kCamera) + ":60152/liveview", *live, frame);
    EXPECT_TRUE(channelTo(60152));
    // The Host header still names the URL's port; the connect went to the tunnel's local end.
    ASSERT_FALSE(live->requests().empty());
    EXPECT_NE(live->requests()[0].text.find("Host: 127.0.0.1:60152\r\n"), std::string::npos)
        << live->requests()[0].text;
}

// After a redirect to the URL's port, a later URL on the configured port points the forward back.
TEST_F(LiveViewSsh, AUrlOnTheConfiguredPortAfterARedirectPointsTheForwardBack) {
    startCamera(8080, 8080);
    const std::string host = "http://" + std::string(kCamera);
    ASSERT_EQ(conn->StartHttpLiveView((host + ":60152/liveview").c_str(), &record), ErrNone);
    EXPECT_EQ(conn->WaitHttpLiveViewReady(), ErrConnection);  // nothing streams on 60152 here
    bool asked = false;
    for (const auto& r : ssh->channelRequests()) asked = asked || r.port == 60152;
    EXPECT_TRUE(asked) << "the forward was not redirected";
    EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
    streamFrames(conn, &record, host + ":8080/liveview", *live, frame);
    EXPECT_TRUE(channelTo(8080));
}

TEST_F(LiveViewSsh, Configured8080AndUrlPort8080NeedNoRedirect) {
    startCamera(8080, 8080);
    streamFrames(conn, &record, "http://" + std::string(kCamera) + ":8080/liveview", *live, frame);
    EXPECT_TRUE(channelTo(8080));
}

TEST_F(LiveViewSsh, AnyOtherConfiguredPortIsForwardedWhateverTheUrlSays) {
    const uint16_t port = testutil::freePortOn(cameraIPv4());
    startCamera(port, port);
    // Through the tunnel the stream can only come from the camera: the URL's host is not checked.
    streamFrames(conn, &record, "https://192.0.2.9:60152/liveview", *live, frame);
    EXPECT_TRUE(channelTo(port));
    EXPECT_FALSE(channelTo(60152)) << "no redirect to the URL's port";
}

}  // namespace
