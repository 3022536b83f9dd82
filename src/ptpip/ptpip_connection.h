// The PTP/IP transport: the command and event channels to one camera, the Init handshakes, the session
// opening with the vendor start-up, the transaction engine with its data phases, the event thread, and
// the device-information caches. The operation catalogue (operations*.h) is built on sendCmdReq,
// sendCmdData and receive. One class, its members in one file per concern: ptpip_connection.cpp
// (settings), establishment.cpp, ssh_path.cpp, transactions.cpp, event_channel.cpp, device_info.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "ptpip/packet_reader.h"
#include "ptpip/ptpip_result.h"
#include "ssh/tunnel.h"
#include "ts_ptp_ip/result_codes.h"

namespace ts {

struct LogTarget;
namespace ptpip {
class ReplyWait;
}

// What openSession returns when the device-information read fails: that read's host code, passed up
// unchanged in place of a transport result.
constexpr PtpipResult kSessionDeviceInfoFailed = static_cast<PtpipResult>(vantor_kestrel::ErrOperationFailed);

// Network-state pseudo events, delivered through the event callback as (context, code, 0, 0, 0).
constexpr uint16_t PTPIP_NOTIFY_NETWORK_DOWN = 0xFFF4;
constexpr uint16_t PTPIP_NOTIFY_NETWORK_RECOVERED = 0xFFF5;
constexpr uint16_t PTPIP_NOTIFY_NETWORK_STALLED = 0xFFF6;

// Last response code after a data phase that ended short of its announced total.
constexpr uint32_t PTPIP_RESPONSE_INCOMPLETE_DATA = 0xFFFFFFFE;

// Standard time-outs of a transaction.
constexpr uint32_t PTPIP_TIMEOUT_DEFAULT_MS = 60000;
constexpr uint32_t PTPIP_TIMEOUT_LONG_MS = 300000;

// Size of the block the supported-operation list is read into (slot 80).
constexpr uint32_t PTPIP_OPERATION_LIST_BYTES = 16384;

// Same signature as the host's EventCallback.
using PtpEventCallback = void (*)(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3);

// Every wait of the transport. The defaults are the product's values; unit tests shorten the long ones
// through ptpipTiming(), which the exports never reach.
struct PtpipTiming {
    uint32_t connectSliceMs = 1000;       // one wait for the non-blocking connect to finish
    uint32_t connectSlices = 5;           // number of such waits
    uint32_t socketRecvTimeoutMs = 2000;  // SO_RCVTIMEO of both sockets
    uint32_t sendTimeoutMs = 2000;        // SO_SNDTIMEO of both sockets: a camera that stops reading
                                          // cannot hold a send for longer than this per attempt
    uint32_t initWaitMs = 5000;           // InitCommandAck wait without pairing
    uint32_t pairingWaitMs = 180000;      // InitCommandAck wait while the user confirms pairing
    uint32_t selectSliceMs = 100;         // one readiness wait in receive
    uint32_t selectSlices = 10;           // waits that make one idle second
    uint32_t stallMs = 5000;              // idle time before the stalled pseudo event
    uint32_t probeBackoffMs = 10;         // pause of an idle second while a probe is outstanding
    uint32_t sendAttempts = 5;            // send attempts in a row that move no bytes before a send fails
    uint32_t sendRetrySleepMs = 10;       // pause after a timed-out send
    uint32_t eventWaitMs = 1000;          // readiness wait of the event reader
    uint32_t threadStopSliceMs = 33;      // disconnect's wait slice for the event thread
    uint32_t threadStopMs = 12000;        // longest wait for the event thread to end
    uint32_t dataPauseMs = 1;             // pause between the packets of a data-out phase
    bool quickAckKept = true;             // quick ACK on the command socket for good, not only at first
};

PtpipTiming& ptpipTiming();                             // the values in force (test seam)
void resetPtpipTiming();                                // back to the product's values
constexpr uint64_t kPtpipMaxDataPhase = 0xFFFFFFFFull;  // largest data-in phase accepted (host sizes are u32)

class ptpipconnection {
  public:
    ptpipconnection();
    ~ptpipconnection();  // disconnects, then releases buffers, caches and SSH settings
    ptpipconnection(const ptpipconnection&) = delete;
    ptpipconnection& operator=(const ptpipconnection&) = delete;

    // --- Settings from the connection request --------------------------------------------------
    void setInitiatorGuid(const uint8_t guid[16]);
    // length 0 selects "TSSDK"; at most 43 code units are kept.
    void setFriendlyName(const char16_t* name, uint16_t length);
    void setHostValue(uint64_t value) { hostValue_ = value; }
    uint64_t hostValue() const { return hostValue_; }
    void setLogTarget(const LogTarget* target) { log_ = target; }
    const LogTarget* logTarget() const { return log_; }
    // Marks SSH enabled. User, password and fingerprint (length bytes) are copied; the password copy is
    // wiped once the log-in has used it or the connection closes.
    void setSshSettings(const char* user, const char* password, const char* fingerprint,
                        uint32_t fingerprintLength);
    bool sshEnabled() const { return sshEnabled_ != 0; }
    // Test seam: the tunnel the SSH path builds (the SSH facade unless set).
    void setSshTunnelFactory(ssh::SshTunnelFactory factory) { sshFactory_ = std::move(factory); }

    // --- Connection establishment --------------------------------------------------------------
    // ports: SSH, description HTTP, PTP/IP, live-view HTTP (count 4). Returns a transport result.
    PtpipResult openPTPIP(const char* address, uint8_t pairingWait, uint32_t connectMode,
                          const uint16_t* ports, uint32_t portCount, uint16_t portBase);
    // Transport result, or the host code ErrOperationFailed from the device-information read; PTPIP_ERR_DATA
    // when memory ran out, PTPIP_ERR_EVENT_CHANNEL when the event thread could not be started.
    PtpipResult openSession(uint32_t connectMode);
    PtpipResult disconnect();  // 0 or PTPIP_ERR_CLOSE_SESSION
    void close();              // both sockets and the SSH tunnel

    // Responder GUID and InitFail reason; returns the command-channel-up (Init acknowledged) flag.
    bool connectionFacts(uint8_t responderGuid[16], uint32_t* initFailReason) const;
    bool initAcknowledged() const { return commandUp_ != 0; }
    uint32_t initFailReason() const { return initFailReason_; }
    uint32_t connectionNumber() const { return connectionNumber_; }
    // which: 0 camera ports, 1 connect ports; index 0..3.
    uint16_t port(uint32_t which, uint32_t index) const;
    // -1 without an SSH tunnel.
    int32_t retargetForward(uint16_t localPort, uint16_t destinationPort);

    // --- Cancel, events --------------------------------------------------------------------------
    void setcancelreceiveretry();
    bool cancelRequested() const { return cancel_.load(); }
    // Replaces both values; a null function disables notifications.
    void setEventCallback(uint64_t context, PtpEventCallback callback);

    // --- Transactions ----------------------------------------------------------------------------
    // The only way packets are written, on either socket: 0 or PTPIP_ERR_SEND. A send that fails after
    // part of a packet went out on the command channel closes that channel (its framing is lost).
    PtpipResult sendcommand(plat::Socket socket, const void* bytes, uint32_t length);
    // Operation without data-out. *data receives a malloc'ed block with the data-in phase (null when
    // none came); the caller frees it with releaseData, also after a failure. respParams needs room for 5.
    PtpipResult sendCmdReq(uint16_t code, const uint32_t* params, uint32_t count, uint8_t** data,
                           uint64_t* size, uint32_t timeoutMs, uint32_t* respParams = nullptr,
                           uint32_t* respCount = nullptr);
    // Operation with a data-out phase; the reply wait is 60000 ms and data coming back is released.
    PtpipResult sendCmdData(uint16_t code, const uint32_t* params, uint32_t count, const void* data,
                            uint64_t size, uint32_t* respParams = nullptr, uint32_t* respCount = nullptr);
    // Increments the transaction counter and sends one OperationRequest (dataPhase 1 or 2) on the
    // command channel; *transactionId gets the id. For operations that build their request themselves.
    PtpipResult sendOperationRequest(uint16_t code, const uint32_t* params, uint32_t count,
                                     uint32_t dataPhase, uint32_t* transactionId);
    // The reply wait of one transaction.
    PtpipResult receive(uint32_t transactionId, uint8_t** data, uint64_t* size, uint32_t timeoutMs,
                        uint32_t* respParams, uint32_t* respCount);
    // Tells the owner about the link's health after a transaction, through the pseudo events.
    void reportNetworkState(PtpipResult result);
    static void releaseData(uint8_t* data);  // free() of a block handed out by the transport

    // The host's buffer for the data-in phases of the next transactions (DataDestination sets and clears
    // it): a phase whose StartData total fits capacity is received straight into buffer, the data out
    // stays null and dataLanded() is true; a larger one takes the usual block.
    // exact: only a total of exactly capacity fits (a slot that fails any other size).
    void setDataDestination(uint8_t* buffer, uint64_t capacity, bool exact = false) {
        intoBuffer_ = buffer;
        intoCapacity_ = buffer ? capacity : 0;
        intoExact_ = exact;
    }
    bool dataLanded() const { return landed_; }

    uint32_t transactionCounter() const { return transactionId_; }
    uint32_t lastResponseCode() const { return lastResponseCode_; }
    PtpipResult networkState() const { return networkState_; }
    // Set by disconnect; read and cleared by the partial object read.
    std::atomic<bool>& partialReadAbort() { return partialReadAbort_; }

    // Live-view object cache of the operation catalogue (size and format of 0xFFFFC002).
    uint32_t liveViewSize = 0;
    uint16_t liveViewFormat = 0;

    // --- Device information --------------------------------------------------------------------
    // 0 with pointer and size into the cache (owned here), or PTPIP_ERR_DATA when nothing is cached.
    PtpipResult getDeviceInfo(const uint8_t** data, uint32_t* size) const;
    PtpipResult getExtDeviceInfo(const uint8_t** data, uint32_t* size) const;
    PtpipResult getExtDeviceInfoVersion(uint32_t* version) const;
    uint32_t vendorProtocolVersion() const { return vendorProtocolVersion_; }
    // On-demand read of the operation list (u32 count, then u16 codes) into block of capacity bytes
    // (normally PTPIP_OPERATION_LIST_BYTES): 0, ErrGetFailed or ErrNoVendorExtension.
    uint32_t readSupportedOperations(uint8_t* block, uint32_t capacity);
    // Session-opening reads; public so tests can run them on their own.
    uint32_t readDeviceInfoAtOpen();  // 0 or ErrOperationFailed
    PtpipResult readExtDeviceInfoAtOpen();

    // State shared with the event thread. It owns the event socket, so a thread that outlives
    // disconnect (a callback that never returns) never reads a closed or reused descriptor.
    struct EventChannel;

  private:
    PtpipResult sendPacket(plat::Socket socket, const uint8_t* head, uint32_t headLength, const uint8_t* body,
                           uint32_t bodyLength);
    PtpipResult openChannels(const char* address, uint8_t pairingWait, uint32_t connectMode,
                             const uint16_t* ports, uint32_t portCount, uint16_t portBase);
    PtpipResult openSessionSteps(uint32_t connectMode);
    PtpipResult openSshPath(const char* address, uint16_t portBase);
    void closeSshPath();
    PtpipResult openTo(const char* address, uint8_t pairingWait);
    PtpipResult connectCommandChannel(uint32_t addr, uint16_t port);
    PtpipResult awaitInitCommandAck(uint8_t pairingWait, uint32_t limit, uint64_t connectedAt);
    PtpipResult openEventChannel(uint32_t addr, uint16_t port, uint32_t limit);
    PtpipResult failOpen(PtpipResult result, bool closeSession);
    PtpipResult closeSessionRequest();
    void closeSockets();
    void reportStalled();  // pseudo event 0xFFF6 on the caller's thread
    PtpipResult awaitReply(ptpip::ReplyWait& wait, uint32_t timeoutMs);
    bool idleEnds(ptpip::ReplyWait& wait, uint32_t timeoutMs, bool logCancel);
    bool startEventThread();
    void stopEventThread();
    void sendProbe();

    const LogTarget* log_ = nullptr;
    uint64_t hostValue_ = 0;
    uint8_t initiatorGuid_[16] = {};
    char16_t friendlyName_[44] = {};
    uint16_t friendlyNameCount_ = 0;  // code units including the terminating zero

    uint16_t cameraPorts_[4] = {};
    uint16_t connectPorts_[4] = {};
    uint32_t sshEnabled_ = 0;
    std::string sshUser_;
    std::string sshPassword_;
    std::vector<char> sshFingerprint_;
    std::unique_ptr<ssh::SshTunnel> ssh_;
    ssh::SshTunnelFactory sshFactory_;

    plat::SocketHandle commandSocket_;
    std::shared_ptr<EventChannel> events_;  // event socket, callback, probe and stop flags
    std::unique_ptr<plat::Thread> eventThread_;

    uint32_t connectionNumber_ = 0;
    uint8_t responderGuid_[16] = {};
    uint32_t initFailReason_ = 0;
    uint8_t commandUp_ = 0;
    uint32_t eventUp_ = 0;

    uint32_t transactionId_ = 0;
    uint32_t lastResponseCode_ = 0;
    PtpipResult networkState_ = PTPIP_OK;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> partialReadAbort_{false};
    // The command channel's framing; its 4096-byte staging holds headers and small packets, and bytes
    // that arrived beyond one transaction's reply stay for the next.
    ptpip::PacketReader commandReader_;
    uint8_t* intoBuffer_ = nullptr;  // the host's buffer for data-in phases (DataDestination)
    uint64_t intoCapacity_ = 0;
    bool intoExact_ = false;
    bool landed_ = false;  // the last data-in phase went into it

    std::vector<uint8_t> deviceInfo_;
    std::vector<uint8_t> extDeviceInfo_;
    uint32_t extDeviceInfoVersion_ = 0;
    uint32_t vendorProtocolVersion_ = 0;
};

// Owner of one received block.
class PtpData {
  public:
    PtpData() = default;
    ~PtpData() { ptpipconnection::releaseData(data_); }
    PtpData(const PtpData&) = delete;
    PtpData& operator=(const PtpData&) = delete;

    // For the data output of a read operation; releases what was held before.
    uint8_t** out() {
        reset();
        return &data_;
    }
    uint8_t* get() const { return data_; }
    uint8_t* release() {
        uint8_t* d = data_;
        data_ = nullptr;
        return d;
    }
    void reset() { ptpipconnection::releaseData(release()); }

  private:
    uint8_t* data_ = nullptr;
};

// The host's buffer as destination of the data-in phases while this lives.
class DataDestination {
  public:
    DataDestination(ptpipconnection& c, void* buffer, uint64_t capacity, bool exact = false) : c_(c) {
        c_.setDataDestination(static_cast<uint8_t*>(buffer), capacity, exact);
    }
    ~DataDestination() { c_.setDataDestination(nullptr, 0); }
    DataDestination(const DataDestination&) = delete;
    DataDestination& operator=(const DataDestination&) = delete;
    // The last transaction's data went into the buffer (no block was handed out).
    bool landed() const { return c_.dataLanded(); }

  private:
    ptpipconnection& c_;
};

}  // namespace ts
