// The substitute host's device object: it keeps the connection the adaptor hands it and counts how
// often each slot was called.
#pragma once

#include <atomic>

#include "ts_ptp_ip/device_connection.h"
#include "ts_ptp_ip/host_device.h"

namespace host {

class HostDeviceImpl final : public vantor_kestrel::HostDevice {
  public:
    HostDeviceImpl() = default;
    explicit HostDeviceImpl(vantor_kestrel::IDeviceConnection* connection) : connection_(connection) {}
    ~HostDeviceImpl() = default;
    HostDeviceImpl(const HostDeviceImpl&) = delete;
    HostDeviceImpl& operator=(const HostDeviceImpl&) = delete;

    vantor_kestrel::IDeviceConnection* GetDeviceConnection() override {
        getCalls_.fetch_add(1);
        return connection_.load();
    }
    void SetDeviceConnection(vantor_kestrel::IDeviceConnection* connection) override {
        setCalls_.fetch_add(1);
        connection_.store(connection);
    }

    // Host-side view, not counted.
    vantor_kestrel::IDeviceConnection* connection() const { return connection_.load(); }
    void clear() { connection_.store(nullptr); }
    int getCalls() const { return getCalls_.load(); }
    int setCalls() const { return setCalls_.load(); }

  private:
    std::atomic<vantor_kestrel::IDeviceConnection*> connection_{nullptr};
    std::atomic<int> getCalls_{0};
    std::atomic<int> setCalls_{0};
};

}  // namespace host
