// The emulated camera's PTP/IP responder: a command and an event channel on real TCP sockets, the Init
// handshakes, sessions, the vendor start-up operations, scripted answers for every operation, data phases
// of any size cut into any number of packets and TCP segments, events and probes, and faults on demand.
// Everything it receives is recorded so that tests can check what the initiator sent, without sleeps.
//
// The camera is written from the published PTP/IP packet layout on its own; it shares no code with the
// adaptor, so the two check each other.
//
// Vocabulary in framing.h (packets, requests, answers) and storage.h (objects). The sources are cut by
// concern: session.cpp, recording.cpp, storage.cpp, properties.cpp, events.cpp, camera.cpp (start, stop,
// scripts). Servers beside the responder (description, SSDP, SSH, live view) implement SideServer below
// and live in their own files.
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

#include "emulator/framing.h"
#include "emulator/description_docs.h"
#include "emulator/storage.h"

namespace emu {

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
    // As a camera's firmware may: Nagle's algorithm left on (no TCP_NODELAY on either channel) and each
    // packet of an answer (StartData, every Data, EndData, the response) written with its own send, so a
    // packet after the first waits for the initiator's ACK of the one before.
    bool naglePerPacket = false;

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
    std::vector<uint16_t> events = {0x4002, 0x4004, 0x4006, 0x400D, 0xC201, 0xC203};
    std::vector<uint16_t> properties;  // empty = the property table's properties (controls left out)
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

    // What GetDeviceDescriptionFile 0x923A serves (kind 1: dd.xml, kind 2: DigitalImagingDesc.xml; also
    // before a session) and what a DescriptionServer beside the camera serves.
    DescriptionDocs description;
    // true: sets and controls are checked against the property table, kept and answered with
    // DevicePropChanged, the release control takes a picture, unknown codes get DeviceProp Not
    // Supported (what tscam runs with). false: every set or control, and every read of a code outside
    // the table, gets a bare OK, so tests can use the camera as a plain responder for any code and data.
    bool keepProperties = false;
    StorageInfo storage;
    uint32_t pictureWidth = 640;  // pictures the release control and InitiateCapture take
    uint32_t pictureHeight = 480;

    Faults faults;
};

// The operation codes the camera lists by default: the standard ones it serves and the vendor catalogue.
std::vector<uint16_t> defaultOperations();

// Builds a DeviceInfo dataset from a configuration (the operations list as given, or the default).
std::vector<uint8_t> buildDeviceInfo(const CameraConfig& config);

class Camera;

// A server that runs beside the PTP/IP responder on the camera's address: the description web server,
// the SSDP responder, the SSH server, the live-view server. Each takes its port from its own settings
// (0 = a free one) and reports the one it got. Camera::start starts the added servers after the PTP/IP
// listener is up, in the order added (so a server may ask the camera for ptpipPort() or an earlier
// server's port); when one fails, start stops what it started and fails. Camera::stop stops them first,
// in reverse order.
class SideServer {
  public:
    virtual ~SideServer() = default;
    virtual const char* name() const = 0;  // "description", "ssdp", "ssh", "liveview", ...
    virtual bool start(Camera& camera) = 0;
    virtual void stop() = 0;
    virtual uint16_t port() const = 0;
};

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
    CameraConfig config() const;

    // Servers beside the responder. Add them before start(); the camera owns them.
    void addServer(std::unique_ptr<SideServer> server);
    SideServer* server(const std::string& name) const;   // null when none has that name
    uint16_t serverPort(const std::string& name) const;  // 0 when none has that name

    // Scripting. Precedence: queued one-shot answers, then the handler, then the fixed answer, then the
    // camera's own behaviour (sessions, DeviceInfo, start-up, objects), then OK with no data.
    void setAnswer(uint16_t code, Answer answer);
    void setHandler(uint16_t code, Handler handler);
    void pushAnswer(uint16_t code, Answer answer);  // used once, in order, before anything else
    void clearScript(uint16_t code);
    void setObject(uint32_t handle, ObjectEntry entry);
    void removeObject(uint32_t handle);
    // Storage: adds an object under the next free handle (1, 2, ...) and returns it.
    uint32_t addObject(ObjectEntry entry);
    std::vector<uint32_t> objectHandles() const;               // the storage's, in order
    std::optional<ObjectEntry> object(uint32_t handle) const;  // none for an unknown handle
    // An object's bytes as the camera serves them; empty for an unknown handle.
    std::vector<uint8_t> objectBytes(uint32_t handle) const;
    // Takes a picture as the release control does: a new object that also becomes the captured image
    // 0xFFFFC001; with notify it sends ObjectAdded. Returns its handle.
    uint32_t takePicture(bool notify = true);

    // Properties: one kept value per code of the property table (facts/property_table.h, shared with
    // tsptp: it fixes names, types, choices and the value layout), answered by GetDevicePropDesc 0x1014,
    // GetDevicePropValue 0x1015, the vendor get 0x9209 and single get 0x9251 (code first), set by
    // SetDevicePropValue 0x1016 and the vendor set 0x9205, controlled by 0x9207 (code first, value as
    // data). An accepted set or control sends DevicePropChanged (0x4006, the code); read-only gets Access
    // Denied, a value outside the choices or range or of the wrong size Invalid DeviceProp Value (0x201C),
    // an unknown code DeviceProp Not Supported (0x200A). The release control (value 1) and InitiateCapture
    // 0x100E take a picture and send ObjectAdded (0x4002, the handle); InitiateCapture then also sends
    // CaptureComplete (0x400D) with its transaction id.
    std::vector<uint8_t> propertyValue(uint16_t code) const;           // empty for an unknown code
    bool setPropertyValue(uint16_t code, std::vector<uint8_t> value);  // no checks, no event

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
    // Schedules: the event (or a probe request) every intervalMs on the event channel while one is up,
    // count times (0: until changed); an interval of 0 ends the schedule.
    void scheduleEvents(uint16_t code, std::vector<uint32_t> params, uint32_t intervalMs, uint32_t count = 0);
    void scheduleProbes(uint32_t intervalMs, uint32_t count = 0);
    uint32_t scheduledSent() const;  // events and probes the schedules sent so far
    // A picture taken every intervalMs, count times (0: until changed), as takePicture(true) takes it:
    // announced with ObjectAdded when an event channel is up, kept on the storage either way.
    void schedulePictures(uint32_t intervalMs, uint32_t count = 0);
    uint32_t scheduledPictures() const;  // pictures the schedule took so far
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
    // When each release request arrived (the release control 0x9207 for the release code, and
    // InitiateCapture 0x100E): the kernel's receive time of its first packet's first bytes. The steady clock
    // is the machine's monotonic clock, one clock for every camera and process, so arrivals of several
    // cameras compare.
    std::vector<std::chrono::steady_clock::time_point> releaseArrivals() const;
    // Runs on the camera's command thread at each release's arrival; set before start().
    void onRelease(std::function<void(std::chrono::steady_clock::time_point)> callback);
    uint64_t commandBytesRead() const;    // bytes read so far on the most recent command channel
    uint64_t commandBytesSent() const;    // bytes sent so far on it (what disconnectAfterBytes counts)
    uint32_t commandConnections() const;  // command channels accepted so far
    bool sessionOpen() const;
    bool eventChannelUp() const;
    uint32_t lastSessionId() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
