// Inside of SshClient, shared between the client and its tunnel thread: when StopTunnel gives up on a
// thread that does not end, the thread keeps this alive and the last of the two to finish frees it.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_library.h"
#include "support/sync.h"

namespace ts::ssh {

struct ListenSocket {
    plat::SocketHandle socket;
    std::string srcHost;
    uint32_t srcPort = 0;
    std::string dstHost;
    uint32_t dstPort = 0;
    uint16_t boundPort = 0;  // the port the listener really has (srcPort is cut to 16 bits, 0 picks one)
};

struct SocketChannel {
    bool closed = false;
    uint32_t waitEofCount = 0;
    plat::SocketHandle socket;
    LibChannel* channel = nullptr;
    // Local bytes the channel has not taken yet (its window is closed); the local socket is not read
    // until they are gone.
    std::vector<char> upload;
    std::size_t uploadDone = 0;
    // Channel bytes the local socket has not taken yet (its reader is slow); the channel is not read
    // until they are gone, so the SSH window holds the camera back.
    std::vector<char> download;
    std::size_t downloadDone = 0;

    bool uploadPending() const { return uploadDone < upload.size(); }
    bool downloadPending() const { return downloadDone < download.size(); }
};

using ChannelList = std::list<std::unique_ptr<SocketChannel>>;

// CloseChannel's outcome.
enum class CloseResult {
    Closed = 0,    // closed now, or nothing to close
    Retrying = 1,  // the server has not answered the close yet
    Failed = 2,    // the library refused the close: the channel can only be freed at once
};

// Overwrites the text's whole buffer before it is emptied.
void wipeText(std::string& text);

struct SshClient::Core {
    explicit Core(const LogTarget* logger);
    ~Core();  // releases whatever is still held (a thread that outlived StopTunnel ends here)

    ts::XpCriticalSection lock;  // guards the listen records
    SshLibrary lib;
    LogTarget log;
    const std::atomic<bool>* cancel = nullptr;
    bool libraryInitialised = false;
    plat::SocketHandle socket;  // the SSH server connection
    LibSession* session = nullptr;
    bool handshaken = false;  // the key exchange completed: the session can speak to the server
    std::vector<std::unique_ptr<ListenSocket>> listens;
    ChannelList active;
    ChannelList unused;
    std::string user;
    std::string password;
    bool answerLost = false;  // the keyboard-interactive answer could not be allocated
    std::mutex mutex;         // guards stopRequested
    bool stopRequested = false;
    bool tunnelStarted = false;

    const LogTarget* logger() const { return &log; }
    bool cancelled() const { return cancel && cancel->load(); }
    bool stopFlag();

    // Session (ssh_client.cpp).
    int32_t SetAlgorithmsOnlyNeeded();
    int32_t SetAlgorithmsCore(int type, const char* list);
    void CheckCurrentAlgorithms();
    void closeSession();
    // Waits for the SSH socket until the slice or the deadline ends; false when the deadline passed
    // or the cancel flag is up.
    bool waitTurn(uint64_t deadline, const char* op);

    // Tunnel (ssh_tunnel.cpp).
    std::unique_ptr<ListenSocket> PrepareTunnelPort(const TunnelPortInfo& info);
    void RunTunnel();
    void RunTunnelCore();
    LibChannel* CreateChannel(const ListenSocket& listen);
    CloseResult CloseChannel(SocketChannel& record);
    // At most ms: until the SSH socket takes more when the library holds part of a packet, else a sleep.
    void waitToSend(uint32_t ms);
    bool FreeChannelSafety(SocketChannel& record, bool immediate);
    void FreeChannelImmediately(SocketChannel& record);
    bool ReleaseSocketChannel(SocketChannel& record);
    ChannelList::iterator TryToRemoveSocketChannel(ChannelList::iterator position);
    void TryToRemoveUnusedSocketChannel();
    // StopTunnel's release of the three lists once no thread uses them.
    void releaseTunnelLists();
};

}  // namespace ts::ssh
