// Discovery on its real path: the adaptor's side has two adapters (a bridge with two cameras behind
// it, and a veth pair with a third), each camera lives in a namespace of its own with its own
// address, and EnumCameraObjects runs inside the adaptor's namespace through the loaded library.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "emulator/http_server.h"
#include "emulator/ssdp_responder.h"
#include "host/adaptor_loader.h"
#include "netns/netns_bed.h"

namespace {

using vantor_kestrel::CameraObjectInfo;

// Builds a small network out of Linux namespaces, runs the adaptor's search inside one of them and
// compares the records with the cameras that live in the others. SetUp lays the links and prepares
// the cameras without starting them, so a test can still change their documents. startCameras
// copies the documents into the servers and writes a new SSDP configuration; changes to documents
// therefore belong before it, changes to SSDP behaviour after it. Where namespaces or bridges
// cannot be made, the tests are skipped, not failed.
std::uint32_t ipOf(const std::string& dotted) {
    unsigned a, b, c, d;
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return a | b << 8 | c << 16 | d << 24;
}

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// A description server and an SSDP responder that share one address. A socket belongs to the
// namespace it was created in, so both have to be started from inside ns.
struct EmulatedCamera {
    std::string ns;
    std::string address;
    emu::DescriptionDocs docs;
    emu::HttpServer http;
    emu::SsdpResponder ssdp;

    bool start() {
        // Stays false if the lambda never runs, so a namespace that cannot be entered counts as a
        // failed start.
        bool ok = false;
        netns::runIn(ns, [&] {
            http.setDescription(docs);
            emu::SsdpConfig c;
            c.location = "http://" + address + ":64321/dd.xml";
            c.udn = docs.udn.value_or("none");
            ssdp.setConfig(c);
            // The responder starts only once the HTTP server listens, so the location it announces
            // can already be fetched.
            ok = http.start(address, 64321) && ssdp.start(address);
        });
        return ok;
    }
};

class DiscoveryNetns : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = netns::Bed::unavailableReason();
        if (!why.empty()) GTEST_SKIP() << why;
        bed = std::make_unique<netns::Bed>("tsdisc");
        host = bed->add("host");
        const std::string c[3] = {bed->add("cam1"), bed->add("cam2"), bed->add("cam3")};
        if (host.empty() || c[0].empty() || c[1].empty() || c[2].empty())
            GTEST_SKIP() << "cannot create namespaces";
        // Adapter 1: a bridge with two cameras behind it.
        if (!bed->run("ip -n " + host + " link add br1 type bridge"))
            GTEST_SKIP() << "no bridge devices here: " << bed->firstFailure();
        // With snooping on, a bridge may hold multicast back from ports it has not learned as
        // members, and the search could miss a camera. The result is deliberately kept out of ok.
        bed->run("ip -n " + host + " link set br1 type bridge mcast_snooping 0");
        bool ok = bed->run("ip -n " + host + " addr add 10.231.1.1/24 dev br1") &&
                  bed->run("ip -n " + host + " link set br1 up");
        const char* camAddr[3] = {"10.231.1.2", "10.231.1.3", "10.231.2.2"};
        // One end of each pair becomes a port of the bridge, the other appears as eth0 in the
        // camera's namespace. The first two cameras thus share one network segment with br1.
        for (int i = 0; i < 2 && ok; ++i) {
            const std::string port = "v" + std::to_string(i + 1);
            ok =
                bed->run("ip -n " + host + " link add " + port + " type veth peer name eth0 netns " + c[i]) &&
                bed->run("ip -n " + host + " link set " + port + " master br1") &&
                bed->run("ip -n " + host + " link set " + port + " up");
        }
        // Adapter 2: a veth pair straight to the third camera.
        ok = ok && bed->run("ip -n " + host + " link add h3 type veth peer name eth0 netns " + c[2]) &&
             bed->run("ip -n " + host + " addr add 10.231.2.1/24 dev h3") &&
             // A second address on the same adapter: only the first is searched from.
             bed->run("ip -n " + host + " addr add 10.231.3.1/24 dev h3") &&
             bed->run("ip -n " + host + " link set h3 up");
        // Each camera gets its address, a multicast route and a default route through the
        // adaptor's address on its own segment.
        for (int i = 0; i < 3 && ok; ++i) {
            const std::string gw = i < 2 ? "10.231.1.1" : "10.231.2.1";
            ok = bed->run("ip -n " + c[i] + " addr add " + std::string(camAddr[i]) + "/24 dev eth0") &&
                 bed->run("ip -n " + c[i] + " link set eth0 up") &&
                 bed->run("ip -n " + c[i] + " route add 224.0.0.0/4 dev eth0") &&
                 bed->run("ip -n " + c[i] + " route add default via " + gw);
        }
        // Multicast routes on both adapters; the default interface for the group is the bridge.
        ok = ok && bed->run("ip -n " + host + " route add 224.0.0.0/4 dev br1 metric 10") &&
             bed->run("ip -n " + host + " route add 224.0.0.0/4 dev h3 metric 20");
        // From here on a failure is an error and no longer a reason to skip: the namespaces and
        // the bridge could be made.
        ASSERT_TRUE(ok) << "test bed: " << bed->firstFailure();

        const char* names[3] = {"Camera One", "Camera Two", "Camera Three"};
        for (int i = 0; i < 3; ++i) {
            auto cam = std::make_unique<EmulatedCamera>();
            cam->ns = c[i];
            cam->address = camAddr[i];
            cam->docs.friendlyName = names[i];
            cam->docs.modelName = "ZRDA-" + std::to_string(i + 2);
            // Ten zeros and two digits complete the last group of twelve: the cameras end in 11,
            // 22 and 33.
            cam->docs.udn = "00000000-0000-1010-8000-0000000000" + std::to_string(11 * (i + 1));
            // The last byte is 1, 2 or 3, which expectMatches uses to tell whose address ended up
            // in a blob.
            cam->docs.macAddress = "02:00:00:00:00:0" + std::to_string(i + 1);
            cam->docs.firmwareVersion = "3.0" + std::to_string(i);
            cameras.push_back(std::move(cam));
        }
        ASSERT_TRUE(adaptor.load(TS_ADAPTOR_PATH)) << adaptor.error();
        ASSERT_TRUE(adaptor.Init());
    }

    // Also runs after a skip or a failed SetUp, when there may be no bed and no loaded library.
    void TearDown() override {
        cameras.clear();  // stops their threads before the namespaces go
        if (adaptor.loaded()) adaptor.Release();
        if (bed) bed->tearDown();
    }

    bool startCameras() {
        for (auto& cam : cameras)
            if (!cam->start()) return false;
        return true;
    }

    // The second camera on the bridge answers 300 ms after the first, so that the responders' order is
    // known.
    static void answerLate(EmulatedCamera& cam) {
        emu::SsdpConfig late = cam.ssdp.config();
        late.replyDelayMs = 300;
        cam.ssdp.setConfig(late);
    }

    // EnumCameraObjects inside the adaptor's namespace.
    int32_t enumerate(CameraObjectInfo** out, uint8_t wait = 1, uint8_t allAdapters = 1) {
        // A value the tests do not expect, so a call that never ran cannot pass for an empty
        // result.
        int32_t n = -2;
        EXPECT_TRUE(netns::runIn(host, [&] { n = adaptor.EnumCameraObjects(out, wait, allAdapters, 0); }));
        return n;
    }

    // The address is at bytes 4 to 7 of the blob and is copied out without regard to alignment.
    // The record must carry a blob.
    static std::uint32_t blobIp(const CameraObjectInfo& r) {
        std::uint32_t ip;
        std::memcpy(&ip, r.blob + 4, 4);
        return ip;
    }

    // The camera's friendly name, model name and UDN must be set, since the optionals are read
    // unchecked. A failed assertion here leaves only this helper, not the calling test.
    void expectMatches(const CameraObjectInfo& r, const EmulatedCamera& cam) {
        ASSERT_NE(r.blob, nullptr);
        EXPECT_EQ(r.blobKind, 2u);
        EXPECT_EQ(blobIp(r), ipOf(cam.address));
        EXPECT_EQ(std::u16string(r.friendlyName), wide(*cam.docs.friendlyName));
        EXPECT_EQ(std::u16string(r.modelName), wide(*cam.docs.modelName));
        EXPECT_EQ(std::u16string(r.udn), wide(*cam.docs.udn));
        EXPECT_EQ(std::u16string(r.connectionTypeName), u"IP");
        EXPECT_EQ(std::u16string(r.adaptorName), u"Ts_PTP_IP");
        const std::string url = "http://" + cam.address + ":64321/dd.xml";
        ASSERT_EQ(r.blobSize, 696u + url.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.blob + 696), url.size()), url);
        EXPECT_EQ(r.blob[520 + 5], static_cast<std::uint8_t>(cam.address == "10.231.1.2"   ? 1
                                                             : cam.address == "10.231.1.3" ? 2
                                                                                           : 3));
    }

    std::unique_ptr<netns::Bed> bed;
    std::string host;
    std::vector<std::unique_ptr<EmulatedCamera>> cameras;
    host::AdaptorLoader adaptor;
};

TEST_F(DiscoveryNetns, FindsThreeCamerasOnTwoAdapters) {
    ASSERT_TRUE(startCameras());
    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs);
    ASSERT_EQ(n, 3);
    ASSERT_NE(recs, nullptr);
    std::map<std::uint32_t, int> seen;
    for (int i = 0; i < n; ++i) {
        const std::uint32_t ip = blobIp(recs[i]);
        ++seen[ip];
        for (auto& cam : cameras)
            if (ipOf(cam->address) == ip) expectMatches(recs[i], *cam);
    }
    EXPECT_EQ(seen.size(), 3u);  // each listed once
    // Three M-SEARCHes per adapter, from that adapter's address; two description requests per camera.
    for (auto& cam : cameras) {
        auto s = cam->ssdp.searches();
        ASSERT_EQ(s.size(), 3u) << cam->address;
        EXPECT_EQ(s[0].from, cam->address == "10.231.2.2" ? "10.231.2.1" : "10.231.1.1");
        EXPECT_NE(s[0].text.find("MX:1\r\n"), std::string::npos);
        EXPECT_EQ(cam->http.requests().size(), 2u) << cam->address;
    }
    // The third camera, behind the second adapter, is found by the second search.
    EXPECT_EQ(blobIp(recs[2]), ipOf("10.231.2.2"));
    EXPECT_TRUE(adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n)));
}

TEST_F(DiscoveryNetns, FailedResponderIsLeftOutAndTheArrayShrinks) {
    // The second responder (it answers later than the first) has a description that cannot be read.
    cameras[1]->docs.firmwareVersion.reset();
    ASSERT_TRUE(startCameras());
    answerLate(*cameras[1]);

    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs);
    ASSERT_EQ(n, 2);
    ASSERT_NE(recs, nullptr);
    EXPECT_EQ(cameras[1]->http.requests().size(), 2u);  // its description was asked for
    expectMatches(recs[0], *cameras[0]);
    expectMatches(recs[1], *cameras[2]);
    // Shrunk to two records.
    EXPECT_GE(malloc_usable_size(recs), 2 * sizeof(CameraObjectInfo));
    EXPECT_LT(malloc_usable_size(recs), 3 * sizeof(CameraObjectInfo));
    EXPECT_TRUE(adaptor.ReleaseEnum(recs, 2));
}

// The descriptions are fetched at the same time: the first responder's slow documents do not hold up
// the others, and the records still come in the responders' order.
TEST_F(DiscoveryNetns, ParallelFetchesKeepTheRespondersOrder) {
    ASSERT_TRUE(startCameras());
    answerLate(*cameras[1]);
    // About 2.4 s per document: four pieces, 0.8 s apart. The third camera is found by the second
    // adapter's search, a second after the first responder's fetch began.
    cameras[0]->http.setDelivery(emu::HttpDelivery::pieces(256, 800));

    CameraObjectInfo* recs = nullptr;
    auto search = std::async(std::launch::async, [&] { return enumerate(&recs); });
    // The last responder is described while the first is still on its first document.
    ASSERT_TRUE(cameras[2]->http.waitForRequests(2, 15000));
    EXPECT_EQ(cameras[0]->http.requests().size(), 1u);
    const int32_t n = search.get();
    ASSERT_EQ(n, 3);
    for (int i = 0; i < 3; ++i) expectMatches(recs[i], *cameras[i]);
    EXPECT_TRUE(adaptor.ReleaseEnum(recs, 3));
}

// Each description is fetched as soon as its camera has answered, while the search goes on listening
// for its MX seconds; the records keep the responders' order, also when a later responder is described
// first.
TEST_F(DiscoveryNetns, DescriptionsAreFetchedWhileTheSearchListens) {
    ASSERT_TRUE(startCameras());
    answerLate(*cameras[1]);
    cameras[0]->http.setDelivery(emu::HttpDelivery::pieces(512, 500));

    CameraObjectInfo* recs = nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto search = std::async(std::launch::async, [&] { return enumerate(&recs, 3, 0); });
    ASSERT_TRUE(cameras[1]->http.waitForRequests(2, 15000));
    const auto described = std::chrono::steady_clock::now();
    const int32_t n = search.get();
    const auto end = std::chrono::steady_clock::now();
    // Described about 0.3 s in, well inside the 3 s of listening, which still run whole.
    EXPECT_LT(described - start, std::chrono::seconds(2));
    EXPECT_GE(end - start, std::chrono::seconds(3));
    ASSERT_EQ(n, 2);
    expectMatches(recs[0], *cameras[0]);
    expectMatches(recs[1], *cameras[1]);
    EXPECT_TRUE(adaptor.ReleaseEnum(recs, 2));
}

// A lossy link that drops a camera's first three SYNs to its description port: the system's own
// retransmissions (after 1 s and 3 s) do not get through within the connect's 3 s, the connect made once
// more does.
TEST_F(DiscoveryNetns, CameraWhoseFirstConnectGoesUnansweredIsStillDescribed) {
    if (!netns::sh("command -v nft")) GTEST_SKIP() << "needs nft (Debian's nftables)";
    ASSERT_TRUE(startCameras());
    const std::string cam = "ip netns exec " + cameras[0]->ns + " nft ";
    ASSERT_TRUE(
        bed->run("printf '%s' 'table inet tsdrop { chain in { type filter hook input priority 0; "
                 "tcp dport 64321 tcp flags & (syn | ack) == syn numgen inc mod 1000000 < 3 counter "
                 "drop; }; }' | " +
                 cam + "-f -"))
        << bed->firstFailure();
    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs);
    ASSERT_EQ(n, 3);
    for (int i = 0; i < n; ++i)
        for (auto& c : cameras)
            if (ipOf(c->address) == blobIp(recs[i])) expectMatches(recs[i], *c);
    EXPECT_NE(netns::shOutput(cam + "list table inet tsdrop").find("packets 3 "), std::string::npos);
    EXPECT_EQ(cameras[0]->http.requests().size(), 2u);
    EXPECT_TRUE(adaptor.ReleaseEnum(recs, 3));
}

TEST_F(DiscoveryNetns, NoResponderLeavesTheOutPointerAlone) {
    for (auto& cam : cameras) cam->docs.friendlyName = "silent";
    ASSERT_TRUE(startCameras());
    for (auto& cam : cameras) {
        emu::SsdpConfig c = cam->ssdp.config();
        c.answer = false;
        cam->ssdp.setConfig(c);
    }
    CameraObjectInfo sentinel;
    CameraObjectInfo* recs = &sentinel;
    EXPECT_EQ(enumerate(&recs), 0);
    EXPECT_EQ(recs, &sentinel);
    for (auto& cam : cameras) EXPECT_EQ(cam->ssdp.searches().size(), 3u);
}

TEST_F(DiscoveryNetns, AllRespondersFailingGivesZeroAndNull) {
    // The cameras still answer the search, but their descriptions lack the model name.
    for (auto& cam : cameras) cam->docs.modelName.reset();
    ASSERT_TRUE(startCameras());
    CameraObjectInfo sentinel;
    CameraObjectInfo* recs = &sentinel;
    EXPECT_EQ(enumerate(&recs), 0);
    // Unlike the case without responders, the out pointer is overwritten here. A host therefore
    // has to go by the count and not by the pointer.
    EXPECT_EQ(recs, nullptr);
}

TEST_F(DiscoveryNetns, WithoutTheAdapterFlagOneSearchOnTheDefaultInterface) {
    ASSERT_TRUE(startCameras());
    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs, 1, 0);
    // The group's route leads to the bridge: the two cameras behind it answer, the third hears nothing.
    ASSERT_EQ(n, 2);
    for (int i = 0; i < n; ++i) EXPECT_NE(blobIp(recs[i]), ipOf("10.231.2.2"));
    EXPECT_EQ(cameras[0]->ssdp.searches().size(), 3u);
    EXPECT_EQ(cameras[1]->ssdp.searches().size(), 3u);
    EXPECT_EQ(cameras[2]->ssdp.searches().size(), 0u);
    adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n));
}

}  // namespace
