// The emulated camera's PTP/IP responder: a command and an event channel on real TCP sockets, the Init
// handshakes, sessions, the vendor start-up operations, scripted answers for every operation, data phases
// of any size cut into any number of packets and TCP segments, events and probes, and faults on demand.
// Everything it receives is recorded so that tests can check what the initiator sent, without sleeps.
//
// The camera is written from the published PTP/IP packet layout on its own; it shares no code with the
// adaptor, so the two check each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// PTP/IP packet types.
enum PacketType : uint32_t {
    kInitCommandRequest = 1,
    kInitCommandAck = 2,
    kInitEventRequest = 3,
    kInitEventAck = 4,
    kInitFail = 5,
    kOperationRequest = 6,
    kOperationResponse = 7,
    kEvent = 8,
    kStartData = 9,
    kData = 10,
    kCancel = 11,
    kEndData = 12,
    kProbeRequest = 13,
    kProbeResponse = 14,
};

// Response codes the camera uses on its own.
enum ResponseCode : uint16_t {
    kRespOk = 0x2001,
    kRespGeneralError = 0x2002,
    kRespSessionNotOpen = 0x2003,
    kRespOperationNotSupported = 0x2005,
    kRespInvalidObjectHandle = 0x2009,
    kRespAccessDenied = 0x200F,
    kRespDeviceBusy = 0x2019,
    kRespInvalidParameter = 0x201D,
    kRespSessionAlreadyOpen = 0x201E,
};

// Special object handles.
constexpr uint32_t kHandleCapturedImage = 0xFFFFC001;
constexpr uint32_t kHandleLiveView = 0xFFFFC002;
constexpr uint32_t kHandleImageWithInfo = 0xFFFFC003;
constexpr uint32_t kHandleSetupFile = 0xFFFFC004;
constexpr uint32_t kHandleFtpSettingFile = 0xFFFFC005;

enum class Channel : uint8_t { Command, Event };

// One packet as the camera received it.
struct Packet {
    Channel channel = Channel::Command;
    uint32_t connection = 0;   // number of the TCP connection it came on (1, 2, ... per accept)
    uint32_t length = 0;       // the length field
    uint32_t type = 0;         // the type field
    std::vector<uint8_t> raw;  // the whole packet (cut to CameraConfig::maxRecordedRaw)
    // Parsed fields, where the type has them.
    uint32_t dataPhase = 0;      // OperationRequest
    uint16_t code = 0;           // OperationRequest operation code
    uint32_t transactionId = 0;  // OperationRequest, StartData, Data, EndData
    std::vector<uint32_t> params;
    uint64_t dataTotal = 0;  // StartData
    // OperationRequest with a data-out phase: the whole payload once EndData arrived.
    std::vector<uint8_t> dataOut;
    bool dataOutComplete = false;
    // InitCommandRequest / InitEventRequest
    std::vector<uint8_t> guid;  // 16 bytes
    std::u16string name;        // friendly name without its terminator
    uint32_t protocolVersion = 0;
    uint32_t connectionNumber = 0;  // InitEventRequest
};

// A request as handed to scripts.
struct Request {
    uint16_t code = 0;
    uint32_t transactionId = 0;
    uint32_t dataPhase = 0;
    std::vector<uint32_t> params;
    uint32_t param(size_t i) const { return i < params.size() ? params[i] : 0; }
};

// Bytes of a data-in phase produced on demand, so a huge object needs no copy in memory.
// fill(offset, dst, n) writes bytes [offset, offset + n) of the payload.
struct DataSource {
    uint64_t size = 0;
    std::function<void(uint64_t offset, uint8_t* dst, size_t n)> fill;

    static DataSource bytes(std::vector<uint8_t> data);
    // Deterministic bytes: patternByte(seed, offset).
    static DataSource pattern(uint64_t size, uint32_t seed);
};

// The byte a pattern source holds at an offset; tests use it to check what they received.
uint8_t patternByte(uint32_t seed, uint64_t offset);

// How a data-in phase goes onto the wire.
struct DataLayout {
    uint32_t dataPackets = 1;   // the payload (less the EndData part) is cut into this many Data packets
    uint64_t endDataBytes = 0;  // the last bytes carried by EndData (0: EndData is 12 bytes)
    size_t segmentSize = 0;     // TCP write size; 0 = as large as possible
    bool endData = true;        // false: no EndData packet (the whole payload goes into Data packets)
};

// The camera's answer to one operation.
struct Answer {
    uint16_t responseCode = kRespOk;
    std::vector<uint32_t> params;      // response parameters, 0 to 5 (more are sent as given)
    std::optional<DataSource> data;    // data-in payload; none = no data phase
    bool emptyDataPhase = false;       // with no data: still send StartData(0) and EndData
    std::optional<DataLayout> layout;  // overrides CameraConfig::dataLayout
    // Faults for this answer.
    uint32_t delayMs = 0;                     // wait before the answer
    bool silent = false;                      // never answer
    std::optional<uint32_t> transactionId;    // id put into StartData/Data/EndData/response
    std::optional<uint64_t> announcedTotal;   // StartData total that differs from the payload
    std::optional<std::vector<uint8_t>> raw;  // send these bytes instead of the answer
    bool closeAfter = false;                  // close the command channel after answering

    static Answer ok() { return Answer{}; }
    static Answer code(uint16_t rc) {
        Answer a;
        a.responseCode = rc;
        return a;
    }
    static Answer withData(std::vector<uint8_t> bytes, uint16_t rc = kRespOk) {
        Answer a;
        a.responseCode = rc;
        a.data = DataSource::bytes(std::move(bytes));
        return a;
    }
};

// A script for one operation code: request and data-out payload (empty without one) -> answer. It runs
// on the connection's own thread; stop() waits for it, so it must not block for long.
using Handler = std::function<Answer(const Request&, const std::vector<uint8_t>& dataOut)>;

// An object served by GetObject 0x1009 (handle), GetPartialObject 0x101B (handle, offset, bytes; answers
// with the number of bytes sent), GetContentsData 0x923D (handle, -, offset, bytes or 0 for the rest, -;
// answers with the object's u64 size as two parameters, low half first) and described by GetObjectInfo
// 0x1008 (handle). An unknown handle gets Invalid Object Handle.
struct ObjectEntry {
    DataSource content;
    uint16_t format = 0x3801;  // EXIF/JPEG
    std::u16string filename = u"DSC00001.JPG";
    // Replaces the ObjectInfo dataset built from the fields above.
    std::optional<std::vector<uint8_t>> objectInfo;
};

// A standard ObjectInfo dataset (format at offset 4, size at 8, filename at 52).
std::vector<uint8_t> buildObjectInfo(uint16_t format, uint32_t compressedSize,
                                     const std::u16string& filename);
// The container of handle 0xFFFFC003: u32 image offset, u32 image size, u32 ObjectInfo offset, then both.
std::vector<uint8_t> buildImageWithInfo(const std::vector<uint8_t>& image, uint16_t format,
                                        const std::u16string& filename);

enum class InitReply { Ack, Fail, Silent, Close, Raw };

struct Faults {
    // Command channel: stop answering (but keep reading and recording) after this many packets of the
    // connection, its InitCommandRequest included.
    std::optional<uint32_t> silenceAfterPackets;
    uint32_t responseDelayMs = 0;  // wait before every operation answer
    // Slow drip: every write on the command channel is cut to dripBytes with dripIntervalMs between.
    size_t dripBytes = 0;
    uint32_t dripIntervalMs = 0;
    // Close the command channel once this many bytes were sent on it (the last write cut short).
    std::optional<uint64_t> disconnectAfterBytes;
    int32_t transactionIdDelta = 0;  // added to the id of every answer
    bool answerProbes = true;        // answer the initiator's ProbeRequests

    // Command channel reading, for a sender facing a camera whose receive window fills (see
    // CameraConfig::receiveBufferBytes). stopReading: take no bytes until the faults are set again
    // without it. stopReadingAfterBytes: the same once the connection has read this many bytes (its
    // InitCommandRequest included; see Camera::commandBytesRead), so the stop can fall inside a packet.
    // stopReadingMs: 0 = the stop lasts until the faults change; otherwise reading resumes by itself
    // this long after the stop began. Any setFaults call resumes a stopped reader at once when the new
    // faults no longer stop it.
    bool stopReading = false;
    std::optional<uint64_t> stopReadingAfterBytes;
    uint32_t stopReadingMs = 0;
    // Throttled reading: readChunkBytes at a time (0 = whatever one read returns), readPauseMs between.
    size_t readChunkBytes = 0;
    uint32_t readPauseMs = 0;
};

struct CameraConfig {
    std::string address = "127.0.0.1";  // IPv4 address to listen on
    uint16_t port = 0;                  // 0 = a free port
    // SO_RCVBUF of every accepted connection (set on the listener, so the window scale fits); 0 = the
    // system's. A small one makes the initiator's sends block soon after the camera stops reading.
    int receiveBufferBytes = 0;

    // Init handshake.
    InitReply initReply = InitReply::Ack;
    uint32_t initFailReason = 1;
    uint32_t pairingDelayMs = 0;        // wait before answering the InitCommandRequest
    std::vector<uint8_t> rawInitReply;  // InitReply::Raw
    std::vector<uint8_t> responderGuid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    std::u16string responderName = u"TS Camera";
    uint32_t firstConnectionNumber = 1;
    InitReply eventInitReply = InitReply::Ack;  // Ack, Fail, Silent, Close or Raw
    uint32_t eventInitFailReason = 1;
    std::vector<uint8_t> rawEventInitReply;
    bool checkEventConnectionNumber = true;  // a wrong number gets InitFail

    // Sessions.
    bool requireSession = true;              // operations outside a session get Session Not Open
    bool sessionAlreadyOpen = false;         // every session opening gets 0x201E
    uint16_t openSessionResponse = kRespOk;  // answer to 0x1002 / 0x9210 when not already open

    // DeviceInfo.
    uint16_t standardVersion = 100;
    uint32_t vendorExtensionId = 0x00005453;  // "TS"
    uint16_t vendorExtensionVersion = 100;
    std::u16string vendorExtensionDesc = u"ts.cam: 1.0";
    uint16_t functionalMode = 0;
    std::vector<uint16_t> operations;  // empty = defaultOperations()
    std::vector<uint16_t> events = {0x4002, 0x4004, 0x4006, 0xC201, 0xC203};
    std::vector<uint16_t> properties = {0x5001, 0x5003, 0x5005, 0x5007};
    std::vector<uint16_t> captureFormats = {0x3801};
    std::vector<uint16_t> imageFormats = {0x3801, 0x3000};
    std::u16string manufacturer = u"Tessera";
    std::u16string model = u"TS-1";
    std::u16string deviceVersion = u"1.00";
    std::u16string serialNumber = u"00000000000000000000000000000001";

    // Vendor start-up.
    uint32_t vendorProtocolVersion = 300;                  // response parameter of 0x9216
    uint16_t extendedInfoVersion = 300;                    // first u16 of the 0x9202 data
    std::vector<uint8_t> extendedInfoTail = {0, 0, 0, 0};  // bytes after that u16
    bool strictStartup = true;                             // 0x9201 steps out of order get General Error

    // Data-in phases.
    DataLayout dataLayout;
    size_t maxRecordedRaw = SIZE_MAX;  // raw bytes kept per recorded packet

    Faults faults;
};

// The operation codes the camera lists by default: the standard ones it serves and the vendor catalogue.
std::vector<uint16_t> defaultOperations();

// Builds a DeviceInfo dataset from a configuration (the operations list as given, or the default).
std::vector<uint8_t> buildDeviceInfo(const CameraConfig& config);

class Camera {
  public:
    explicit Camera(CameraConfig config = {});
    ~Camera();  // stops
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool start();  // binds and listens; false when the address cannot be bound
    void stop();   // closes every socket and joins every thread; returns promptly
    uint16_t ptpipPort() const;
    const std::string& address() const;

    // Scripting. Precedence: queued one-shot answers, then the handler, then the fixed answer, then the
    // camera's own behaviour (sessions, DeviceInfo, start-up, objects), then OK with no data.
    void setAnswer(uint16_t code, Answer answer);
    void setHandler(uint16_t code, Handler handler);
    void pushAnswer(uint16_t code, Answer answer);  // used once, in order, before anything else
    void clearScript(uint16_t code);
    void setObject(uint32_t handle, ObjectEntry entry);
    void removeObject(uint32_t handle);

    // Runtime switches.
    void setFaults(const Faults& faults);
    Faults faults() const;
    void setInitReply(InitReply reply, uint32_t reason = 1);
    void setEventInitReply(InitReply reply, uint32_t reason = 1);
    void setPairingDelay(uint32_t ms);
    void setSessionAlreadyOpen(bool on);

    // Event channel (the most recent one). False when no event channel is up.
    bool sendEvent(uint16_t code, std::vector<uint32_t> params = {}, uint32_t transactionId = 0xFFFFFFFF);
    bool sendProbeRequest();
    bool sendRawEvent(const std::vector<uint8_t>& bytes);
    // Command channel (the most recent one).
    bool sendRawCommand(const std::vector<uint8_t>& bytes);
    void closeCommandChannel();
    void closeEventChannel();

    // Recording.
    std::vector<Packet> received() const;
    std::vector<Packet> received(Channel channel) const;
    std::vector<Packet> requests() const;  // OperationRequests only, in order
    size_t receivedCount() const;
    void clearReceived();
    // Waits until pred holds for the recording (checked on every new packet and every change of channel
    // state). True when it did. pred runs under the recording's lock: it may call the state getters
    // (sessionOpen, eventChannelUp, commandConnections, lastSessionId) but not the recording getters.
    bool waitReceived(const std::function<bool(const std::vector<Packet>&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Waits until at least count packets were received.
    bool waitReceived(size_t count,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Waits for an OperationRequest with this code (and its data-out phase, if any) to be recorded.
    bool waitRequest(uint16_t code,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Waits until cond holds (checked on the same occasions as waitReceived).
    bool waitState(const std::function<bool()>& cond,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    uint32_t probeResponsesReceived() const;
    uint64_t commandBytesRead() const;    // bytes read so far on the most recent command channel
    uint32_t commandConnections() const;  // command channels accepted so far
    bool sessionOpen() const;
    bool eventChannelUp() const;
    uint32_t lastSessionId() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
