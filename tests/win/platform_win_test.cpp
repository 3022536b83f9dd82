// The win32 platform on the Windows APIs themselves (under Wine): time-outs, refused connects, the wake-up
// beside a blocking socket, the adapter list, the debug output, the ANSI code page and the host's heap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <iphlpapi.h>
#include "support/log.h"

namespace {

constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first octet lowest

// A listener on a free loopback port.
struct Listener {
    plat::SocketHandle s{plat::tcpSocket()};
    std::uint16_t port = 0;
    Listener() {
        EXPECT_TRUE(plat::bindTo(s.get(), kLoopback, 0));
        EXPECT_TRUE(plat::listenOn(s.get(), 4));
        port = plat::localPort(s.get());
    }
};

// A connected pair on loopback: client and the accepted end.
struct Pair {
    Listener listener;
    plat::SocketHandle client{plat::tcpSocket()};
    plat::SocketHandle server;
    Pair() {
        EXPECT_EQ(plat::NetError::None, plat::connectTo(client.get(), kLoopback, listener.port));
        server.reset(plat::acceptFrom(listener.s.get()));
        EXPECT_TRUE(server.valid());
    }
};

// A port nobody listens on: bound once, then closed.
std::uint16_t closedPort() {
    plat::SocketHandle s{plat::tcpSocket()};
    EXPECT_TRUE(plat::bindTo(s.get(), kLoopback, 0));
    return plat::localPort(s.get());
}

TEST(WinSockets, ReceiveTimeOutIsTimedOutNotAnError) {
    Pair p;
    ASSERT_TRUE(plat::setRecvTimeout(p.client.get(), 300));
    char buf[8];
    const std::uint64_t start = plat::monotonicMs();
    plat::IoResult r = plat::recvBytes(p.client.get(), buf, sizeof buf);
    const std::uint64_t took = plat::monotonicMs() - start;
    EXPECT_EQ(-1, r.n);
    EXPECT_EQ(plat::NetError::TimedOut, r.err);
    EXPECT_GE(took, 250u);  // SO_RCVTIMEO is in milliseconds here, not seconds
    EXPECT_LT(took, 3000u);
    // The socket is still usable after the time-out.
    ASSERT_EQ(1, plat::sendAll(p.server.get(), "x", 1).n);
    r = plat::recvBytes(p.client.get(), buf, sizeof buf);
    EXPECT_EQ(1, r.n);
}

// The command socket's ACK frequency, kept for good: the system takes the option or refuses it (the
// transport then logs the refusal), and the socket carries data both ways after it either way.
TEST(WinSockets, KeptAckFrequencyLeavesTheSocketWorking) {
    Pair p;
    const bool taken = plat::keepQuickAck(p.client.get());
    const int error = taken ? 0 : plat::lastSocketError();
    std::printf("SIO_TCP_SET_ACK_FREQUENCY on the command socket here: %s (error %d)\n",
                taken ? "taken" : "refused", error);
    char buf[4];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, plat::sendAll(p.server.get(), "a", 1).n);
        ASSERT_EQ(1, plat::recvBytes(p.client.get(), buf, sizeof buf).n);
        ASSERT_EQ(1, plat::sendAll(p.client.get(), "b", 1).n);
        ASSERT_EQ(1, plat::recvBytes(p.server.get(), buf, sizeof buf).n);
    }
    EXPECT_FALSE(plat::keepQuickAck(plat::kInvalidSocket));
}

TEST(WinSockets, NonBlockingReceiveWouldBlockAndTheModeIsKnown) {
    Pair p;
    EXPECT_FALSE(plat::isNonBlocking(p.client.get()));
    ASSERT_TRUE(plat::setNonBlocking(p.client.get(), true));
    EXPECT_TRUE(plat::isNonBlocking(p.client.get()));
    char buf[8];
    plat::IoResult r = plat::recvBytes(p.client.get(), buf, sizeof buf);
    EXPECT_EQ(-1, r.n);
    EXPECT_EQ(plat::NetError::WouldBlock, r.err);
    EXPECT_EQ(0, plat::waitReadable(p.client.get(), 50));
    ASSERT_TRUE(plat::setNonBlocking(p.client.get(), false));
    EXPECT_FALSE(plat::isNonBlocking(p.client.get()));
}

TEST(WinSockets, RefusedConnectIsReportedAsSuchAndQuickly) {
    const std::uint16_t port = closedPort();
    {
        plat::SocketHandle s{plat::tcpSocket()};
        const std::uint64_t start = plat::monotonicMs();
        plat::NetError e = plat::connectBounded(s.get(), kLoopback, port, 5000, 1000, nullptr);
        EXPECT_EQ(plat::NetError::Other, e);  // refused, not "timed out"
        EXPECT_LT(plat::monotonicMs() - start, 4500u);
        EXPECT_FALSE(plat::isNonBlocking(s.get()));  // the blocking mode is restored
    }
    {
        plat::SocketHandle s{plat::tcpSocket()};
        EXPECT_EQ(plat::NetError::Other, plat::connectTo(s.get(), kLoopback, port));
        EXPECT_EQ(WSAECONNREFUSED, plat::lastSocketError());  // the number log lines print
    }
}

TEST(WinSockets, BoundedConnectReachesAListenerOrStopsOnCancel) {
    Listener l;
    plat::SocketHandle s{plat::tcpSocket()};
    EXPECT_EQ(plat::NetError::None, plat::connectBounded(s.get(), kLoopback, l.port, 3000, 1000, nullptr));
    EXPECT_FALSE(plat::isNonBlocking(s.get()));

    std::atomic<bool> cancel{true};
    plat::SocketHandle c{plat::tcpSocket()};
    plat::NetError e = plat::connectBounded(c.get(), kLoopback, l.port, 3000, 1000, &cancel);
    // A loopback connect may finish before the first look at the flag.
    EXPECT_TRUE(e == plat::NetError::Cancelled || e == plat::NetError::None);
}

TEST(WinWake, WakesAWaitBesideABlockingSocketAndLeavesItsMode) {
    Pair p;
    plat::WakeEvent wake;
    ASSERT_TRUE(wake.valid());
    EXPECT_FALSE(wake.signalled());
    EXPECT_EQ(0, plat::waitReadableOrWake(p.client.get(), wake, 50));

    wake.signal();  // before the wait: not lost
    wake.signal();
    EXPECT_TRUE(wake.signalled());
    EXPECT_EQ(2, plat::waitReadableOrWake(p.client.get(), wake, 2000));
    EXPECT_EQ(2, plat::waitReadableOrWake(p.client.get(), wake, 2000));  // level-triggered
    wake.reset();
    EXPECT_FALSE(wake.signalled());

    ASSERT_EQ(1, plat::sendAll(p.server.get(), "y", 1).n);
    EXPECT_EQ(1, plat::waitReadableOrWake(p.client.get(), wake, 2000));
    EXPECT_FALSE(plat::isNonBlocking(p.client.get()));
    // Still blocking: a time-out is still a time-out.
    char buf[8];
    EXPECT_EQ(1, plat::recvBytes(p.client.get(), buf, sizeof buf).n);
    ASSERT_TRUE(plat::setRecvTimeout(p.client.get(), 100));
    EXPECT_EQ(plat::NetError::TimedOut, plat::recvBytes(p.client.get(), buf, sizeof buf).err);

    // A signal from another thread ends a wait without limit.
    plat::Thread t;
    ASSERT_TRUE(t.start([&] {
        plat::sleepMs(100);
        wake.signal();
    }));
    EXPECT_EQ(2, plat::waitReadableOrWake(p.client.get(), wake, UINT32_MAX));
    EXPECT_TRUE(t.join(5000));
}

TEST(WinWait, SelectSetsHoldSixtyFourSockets) {
    std::vector<plat::SocketHandle> owned;
    std::vector<plat::Socket> socks;
    for (int i = 0; i < 65; ++i) {
        owned.emplace_back(plat::udpSocket());
        ASSERT_TRUE(owned.back().valid());
        ASSERT_TRUE(plat::bindTo(owned.back().get(), kLoopback, 0));
        socks.push_back(owned.back().get());
    }
    std::vector<char> ready(65);
    bool* r = reinterpret_cast<bool*>(ready.data());
    EXPECT_EQ(-1, plat::waitAnyReadable(socks.data(), 65, r, 0));
    ASSERT_EQ(2, plat::sendTo(owned[0].get(), "hi", 2, kLoopback, plat::localPort(socks[63])).n);
    EXPECT_EQ(1, plat::waitAnyReadable(socks.data(), 64, r, 2000));
    EXPECT_TRUE(r[63]);
    EXPECT_FALSE(r[0]);
}

TEST(WinAdapters, TheListComesFromGetAdaptersInfo) {
    std::vector<plat::Adapter> list;
    ASSERT_TRUE(plat::ipv4Adapters(&list));
    for (const plat::Adapter& a : list) {
        EXPECT_FALSE(a.name.empty());
        EXPECT_FALSE(a.loopback);                       // the Windows list has no loopback adapter
        EXPECT_NE(0x7Fu, a.address & 0xFFu) << a.name;  // nor a 127.x address
    }
    // The same adapters in the same order as the system's own list.
    ULONG size = 0;
    ::GetAdaptersInfo(nullptr, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    ASSERT_EQ(static_cast<ULONG>(NO_ERROR),
              ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size));
    size_t k = 0;
    for (auto* p = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()); p; p = p->Next, ++k) {
        ASSERT_LT(k, list.size());
        EXPECT_EQ(std::string(p->AdapterName), list[k].name);
    }
    EXPECT_EQ(k, list.size());
}

// Run in a child process under the debugger below: writes lines through the debug output.
TEST(WinDebugOutput, ChildWritesLines) {
    if (!::IsDebuggerPresent()) GTEST_SKIP() << "run by LinesReachADebuggerAsOutputDebugStringW";
    plat::setDebugSink(nullptr, nullptr);
    ts::LogTarget target{0x1234ABCD, 0x3000};
    ts::LogWrite(&target, 0x2000, "Connect.");
    ts::LogWrite(&target, 0x4000, "filtered out");
    plat::debugOutput(u"caf\u00e9 100%", 9);
}

// A debugger, as a debug-output viewer is one: starts the child above and collects its debug strings.
TEST(WinDebugOutput, LinesReachADebuggerAsOutputDebugStringW) {
    wchar_t exe[MAX_PATH];
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, exe, MAX_PATH));
    std::wstring cmd = std::wstring(L"\"") + exe + L"\" --gtest_filter=WinDebugOutput.ChildWritesLines";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                                 nullptr, nullptr, &si, &pi));
    std::vector<std::u16string> lines;
    bool done = false;
    const std::uint64_t deadline = plat::monotonicMs() + 30000;
    while (!done && plat::monotonicMs() < deadline) {
        DEBUG_EVENT ev{};
        if (!::WaitForDebugEvent(&ev, 1000)) continue;
        DWORD status = DBG_CONTINUE;
        if (ev.dwDebugEventCode == OUTPUT_DEBUG_STRING_EVENT) {
            const OUTPUT_DEBUG_STRING_INFO& o = ev.u.DebugString;
            std::vector<char> raw(o.nDebugStringLength * (o.fUnicode ? 2 : 1));
            SIZE_T got = 0;
            ::ReadProcessMemory(pi.hProcess, o.lpDebugStringData, raw.data(), raw.size(), &got);
            if (o.fUnicode) {
                lines.emplace_back(reinterpret_cast<const char16_t*>(raw.data()), got / 2);
            } else {
                lines.emplace_back(plat::narrowToWide(raw.data(), got));
            }
            while (!lines.back().empty() && lines.back().back() == u'\0') lines.back().pop_back();
        } else if (ev.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                   ev.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
            status = DBG_EXCEPTION_NOT_HANDLED;
        } else if (ev.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
            done = true;
        }
        ::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ASSERT_TRUE(done);
    // Each line, then its line end with a second call; the filtered line is not there.
    const std::vector<std::u16string> want = {u"[Tessaly SDK -Adaptor][Dev:1234abcd] Connect.", u"\n",
                                              u"caf\u00e9 100%", u"\n"};
    EXPECT_EQ(want, lines);
}

TEST(WinText, NarrowTextIsInTheAnsiCodePage) {
    // Windows-1252, the ANSI code page Wine gives an English locale: 0xE9 is é, 0x80 the euro sign.
    if (::GetACP() != 1252) GTEST_SKIP() << "ANSI code page " << ::GetACP();
    std::size_t needed = 0;
    char16_t out[8] = {};
    EXPECT_EQ(0u, plat::narrowToWide("caf\xE9\x80", 5, out, 2, &needed));  // too small: the size it needs
    EXPECT_EQ(5u, needed);
    EXPECT_EQ(5u, plat::narrowToWide("caf\xE9\x80", 5, out, 8, nullptr));
    EXPECT_EQ(std::u16string(u"caf\u00e9\u20ac"), std::u16string(out, 5));
    EXPECT_EQ("caf\xE9\x80", plat::wideToNarrow(u"caf\u00e9\u20ac", 5));
}

TEST(WinHostHeap, BlocksComeFromUcrtbase) {
    HMODULE ucrt = ::LoadLibraryW(L"ucrtbase.dll");
    ASSERT_NE(nullptr, ucrt);
    auto ucrtMalloc =
        reinterpret_cast<void* (*)(size_t)>(reinterpret_cast<void*>(::GetProcAddress(ucrt, "malloc")));
    auto ucrtFree =
        reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(::GetProcAddress(ucrt, "free")));
    auto ucrtMsize =
        reinterpret_cast<size_t (*)(void*)>(reinterpret_cast<void*>(::GetProcAddress(ucrt, "_msize")));
    ASSERT_TRUE(ucrtMalloc && ucrtFree && ucrtMsize);
    // A block of the host's grows on the host's heap, and the host frees what we handed it.
    void* block = ucrtMalloc(16);
    std::memcpy(block, "0123456789abcdef", 16);
    void* grown = plat::hostRealloc(block, 1 << 20);
    ASSERT_NE(nullptr, grown);
    EXPECT_EQ(0, std::memcmp(grown, "0123456789abcdef", 16));
    EXPECT_EQ(static_cast<size_t>(1 << 20), ucrtMsize(grown));  // ucrtbase knows the block
    ucrtFree(grown);
    void* ours = plat::hostMalloc(64);
    ASSERT_NE(nullptr, ours);
    EXPECT_EQ(64u, ucrtMsize(ours));
    ucrtFree(ours);
    plat::hostFree(ucrtMalloc(8));
}

}  // namespace
