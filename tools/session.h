// The host side of tsptp: finding and loading the adaptor, building a camera record through the
// detector export, connecting, and turning every failure into one clear sentence and an exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/adaptor_loader.h"
#include "host/host_device_impl.h"
#include "tools/cli_args.h"
#include "tools/cli_format.h"
#include "tools/initiator_guid.h"

namespace tsptp {

// Where to look for the adaptor library: the build tree keeps it one folder above tools/.
std::vector<std::string> adaptorCandidates(const std::string& exeDir, const std::string& fileName);
// The folder of the running executable ("" when unknown).
std::string executableDir();

// The SSH password from TSPTP_SSH_PASSWORD, else asked on the terminal without echo; false when there is
// neither.
bool readSshPassword(std::string* out);

// A failure as the user reads it.
struct Failure {
    int exitCode = kExitFailed;
    std::string message;
};

// What a TCP connect to the camera showed, used to tell why a connection failed.
enum class Probe { NotTried, Connected, Refused, NoAnswer };
Probe probeTcp(uint32_t ip, uint16_t port, int timeoutMs);

// What Connect left in the settings after a failure. initAcknowledged is preset by the caller to
// kUntouched: the adaptor writes it only once the camera was reached.
struct ConnectOutcome {
    static constexpr uint8_t kUntouched = 0xFF;
    uint32_t errorCode = 0;
    uint8_t initAcknowledged = kUntouched;
    uint32_t initFailReason = 0;
};
Failure explainConnectFailure(const ConnectOutcome& outcome, uint32_t mode, Probe probe,
                              const std::string& address, uint16_t ptpPort);
Failure explainDescribeFailure(const std::string& address, uint16_t port, Probe probe);

// The loaded adaptor, started with Init and stopped with Release.
class Adaptor {
  public:
    Adaptor() = default;
    ~Adaptor();
    Adaptor(const Adaptor&) = delete;
    Adaptor& operator=(const Adaptor&) = delete;

    // path empty: the candidates beside the executable. False with failure set.
    bool load(const std::string& path, Failure* failure);
    host::AdaptorLoader& api() { return loader_; }
    const std::string& path() const { return path_; }

  private:
    host::AdaptorLoader loader_;
    std::string path_;
    bool started_ = false;
};

// One camera record, owned; released through the adaptor's ReleaseEnum.
class CameraRecord {
  public:
    CameraRecord(Adaptor& adaptor, vantor_kestrel::CameraObjectInfo* record)
        : adaptor_(&adaptor), record_(record) {}
    ~CameraRecord();
    CameraRecord(const CameraRecord&) = delete;
    CameraRecord& operator=(const CameraRecord&) = delete;
    vantor_kestrel::CameraObjectInfo* get() const { return record_; }

  private:
    Adaptor* adaptor_;
    vantor_kestrel::CameraObjectInfo* record_;
};

// The table row of a record: name, model, address, UDN, SSH, pairing.
std::vector<std::string> recordRow(const vantor_kestrel::CameraObjectInfo& record);
std::vector<std::string> recordHeader();

// Builds the record of the camera whose description server is at the endpoint.
std::unique_ptr<CameraRecord> describeCamera(Adaptor& adaptor, const Endpoint& camera, Failure* failure);

// An open connection; the destructor releases it.
class Connection {
  public:
    Connection(Adaptor& adaptor, const Options& options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Builds the record (unless given), connects; false with failure set.
    bool open(const Endpoint& camera, Failure* failure, vantor_kestrel::CameraObjectInfo* record = nullptr);
    // Asks the adaptor to give up the running call (connect or slot); any thread.
    void cancel();
    // Releases the connection; returns true when there was one and the adaptor released it.
    bool release();

    vantor_kestrel::IDeviceConnection* device() const { return connection_; }
    vantor_kestrel::ConnectContext* context() { return &context_; }
    vantor_kestrel::CameraObjectInfo* record() const { return record_; }
    std::string cameraName() const;
    // The initiator GUID presented to the camera (see initiator_guid.h).
    const Guid& guid() const { return guid_; }

  private:
    Adaptor& adaptor_;
    const Options& options_;
    std::unique_ptr<CameraRecord> owned_;
    vantor_kestrel::CameraObjectInfo* record_ = nullptr;
    host::HostDeviceImpl hostDevice_;
    vantor_kestrel::ConnectContext context_{};
    vantor_kestrel::ConnectionSettings settings_{};
    vantor_kestrel::IDeviceConnection* connection_ = nullptr;
    std::mutex cancelMutex_;
    Guid guid_{};
};

}  // namespace tsptp
