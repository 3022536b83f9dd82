// Many cameras under chaos: connections, direct and through the SSH tunnel, connect, download and
// release over and over while their cameras drop the link, stall, send garbage or drip bytes at random.
// Nothing may crash or wait past its bound, every completed download is exact, and after release the
// process holds what it held before. TS_CHAOS_SEED, TS_CHAOS_CONNECTIONS and TS_CHAOS_SECONDS set the run
// (soak/chaos.sh runs the long one, with garbage: TS_CHAOS_GARBAGE=1); the seed is printed.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/process_counts.h"
#include "connect_fixture.h"
#include "emulator/framing.h"
#include "emulator/ssh_server.h"
#include "emulator/storage.h"

using namespace conntest;

namespace {

using Clock = std::chrono::steady_clock;

unsigned long envNumber(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

enum Fault { None, Drop, Stall, Slow, Garbage, kFaults };
const char* const kFaultNames[] = {"none", "drop", "stall", "slow", "garbage"};

struct Tally {
    std::atomic<unsigned> cycles{0}, connected{0}, downloaded{0}, corrupt{0}, overBound{0};
    std::atomic<unsigned> byFault[kFaults] = {};
    std::atomic<long long> longestMs{0};
};

// The longest any call may take: a stall of at most 400 ms per answer over a connect of a dozen
// operations, or a 256 KiB image dripped at 4 KiB per 2 ms, with room for a loaded machine. Garbage (answers
// under another transaction id) is never taken for the answer: the reply wait runs out at 60 s.
constexpr long long kBoundMs = 45000;
constexpr long long kGarbageBoundMs = 75000;

class Chaos : public HostSide {};

struct Worker {
    std::unique_ptr<emu::Camera> cam;
    emu::SshServer* ssh = nullptr;
    host::HostDeviceImpl device;
    ConnectContext context{};
    ConnectionSettings settings{};
    CameraObjectInfo record{};
    std::vector<uint8_t> blob;
};

void noteTime(Tally& t, Clock::time_point t0, Fault fault) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    if (ms > (fault == Garbage ? kGarbageBoundMs : kBoundMs)) ++t.overBound;
    long long seen = t.longestMs.load();
    while (ms > seen && !t.longestMs.compare_exchange_weak(seen, ms)) {
    }
}

}  // namespace

TEST_F(Chaos, ConnectionsSurviveRandomFaultsAndLeaveNothingBehind) {
    const unsigned long seed = envNumber(
        "TS_CHAOS_SEED", static_cast<unsigned long>(Clock::now().time_since_epoch().count() & 0xFFFFFFFF));
    const unsigned connections = static_cast<unsigned>(envNumber("TS_CHAOS_CONNECTIONS", 16));
    const unsigned seconds = static_cast<unsigned>(envNumber("TS_CHAOS_SECONDS", 25));
    // Garbage costs a whole reply wait: only in the long run (soak/chaos.sh).
    const unsigned faults = envNumber("TS_CHAOS_GARBAGE", 0) != 0 ? kFaults : kFaults - 1;
    std::printf("chaos seed %lu, %u connections, %u s\n", seed, connections, seconds);
    const uint32_t size = 256u << 10;

    const size_t heapBefore = mallinfo2().uordblks;
    const testutil::ProcessCounts before = testutil::ProcessCounts::now();
    Tally tally;
    {
        std::vector<std::unique_ptr<Worker>> workers;
        for (unsigned i = 0; i < connections; ++i) {
            auto w = std::make_unique<Worker>();
            w->cam = std::make_unique<emu::Camera>();
            if (i % 2 == 1) w->cam->addServer(emu::makeSshSideServer({}));
            ASSERT_TRUE(w->cam->start());
            emu::ObjectEntry image;
            image.content = emu::DataSource::pattern(size, i + 1);
            w->cam->setObject(emu::kHandleCapturedImage, image);
            w->blob = makeBlob("");
            w->record.blob = w->blob.data();
            w->record.blobSize = static_cast<uint32_t>(w->blob.size());
            w->record.blobKind = kBlobKindDescription;
            w->record.ptpipPort = w->cam->ptpipPort();
            if (i % 2 == 1) {
                w->ssh = emu::sshServerOf(*w->cam);
                ASSERT_NE(w->ssh, nullptr);
                w->record.sshSupport = 1;
                w->record.sshPort = w->ssh->port();
            }
            w->context = ConnectContext{&w->device, 0, 0, nullptr};
            workers.push_back(std::move(w));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < connections; ++i) {
            threads.emplace_back([&, i] {
                Worker& w = *workers[i];
                std::mt19937_64 rng(seed * 1000003u + i);
                std::vector<uint8_t> buf(size);
                const std::string fingerprint = w.ssh ? w.ssh->fingerprint() : "";
                while (Clock::now() < deadline) {
                    const Fault fault = static_cast<Fault>(rng() % faults);
                    emu::Faults f;
                    switch (fault) {
                        case Drop:
                            f.disconnectAfterBytes = rng() % (size + 4096);
                            break;
                        case Stall:
                            f.responseDelayMs = static_cast<uint32_t>(rng() % 400);
                            break;
                        case Garbage:
                            f.transactionIdDelta = 1 + static_cast<int32_t>(rng() % 7);
                            break;
                        case Slow:
                            f.dripBytes = 4096;
                            f.dripIntervalMs = 2;
                            break;
                        default:
                            break;
                    }
                    w.cam->setFaults(f);
                    ++tally.cycles;
                    ++tally.byFault[fault];
                    std::memset(&w.settings, 0, sizeof w.settings);
                    ConnectionSettings* s = &w.settings;
                    auto t0 = Clock::now();
                    IDeviceConnection* conn =
                        w.ssh ? adaptor.Connect(&w.record, &w.context, &s, ConnectModeRemote, "admin",
                                                "camera-pass", fingerprint.c_str(),
                                                static_cast<uint32_t>(fingerprint.size()),
                                                static_cast<uint16_t>(300 + 8 * i))
                              : adaptor.Connect(&w.record, &w.context, &s, ConnectModeRemote, nullptr,
                                                nullptr, nullptr, 0, 0);
                    noteTime(tally, t0, fault);
                    if (!conn) continue;
                    ++tally.connected;
                    std::memset(buf.data(), 0, size);
                    DataRecord rec{0, size, buf.data()};
                    t0 = Clock::now();
                    const uint32_t code = conn->GetImage(&rec);
                    noteTime(tally, t0, fault);
                    if (code == ErrNone) {
                        ++tally.downloaded;
                        size_t bad = rec.size == size ? 0 : 1;
                        for (uint32_t k = 0; k < size && bad == 0; ++k)
                            bad += buf[k] != emu::patternByte(i + 1, k);
                        if (bad) ++tally.corrupt;
                    }
                    t0 = Clock::now();
                    adaptor.ReleaseConnection(&conn);
                    noteTime(tally, t0, fault);
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    std::printf("chaos seed %lu: %u cycles (", seed, tally.cycles.load());
    for (int f = 0; f < kFaults; ++f)
        std::printf("%s%s %u", f ? ", " : "", kFaultNames[f], tally.byFault[f].load());
    std::printf("), %u connected, %u downloads complete, %u corrupt, %u past the bound, longest %lld ms\n",
                tally.connected.load(), tally.downloaded.load(), tally.corrupt.load(), tally.overBound.load(),
                tally.longestMs.load());
    EXPECT_EQ(tally.corrupt.load(), 0u) << "seed " << seed;
    EXPECT_EQ(tally.overBound.load(), 0u) << "seed " << seed;
    // Healthy rounds come up about one time in five: some of them must have downloaded.
    EXPECT_GT(tally.downloaded.load(), 0u) << "seed " << seed;
    EXPECT_TRUE(testutil::eventually([&] { return testutil::ProcessCounts::now() == before; }, 15000))
        << "seed " << seed << ": fds " << testutil::ProcessCounts::now().fds << " vs " << before.fds
        << ", threads " << testutil::ProcessCounts::now().threads << " vs " << before.threads;
    // The heap in use back where it was (the sanitizers' allocators report 0 here: nothing to compare).
    const size_t heapAfter = mallinfo2().uordblks;
    std::printf("heap in use: %zu -> %zu bytes\n", heapBefore, heapAfter);
    if (heapBefore != 0) {
        EXPECT_LE(heapAfter, heapBefore + (1u << 20)) << "seed " << seed;
    }
}
