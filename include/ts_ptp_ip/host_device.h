// The host objects the adaptor calls back into.
#pragma once

#include <cstdint>

namespace vantor_kestrel {

class IDeviceConnection;

// The host's device object; the adaptor uses its first two virtual slots only.
class HostDevice {
  public:
    virtual IDeviceConnection* GetDeviceConnection() = 0;                 // slot 0
    virtual void SetDeviceConnection(IDeviceConnection* connection) = 0;  // slot 1

  protected:
    // Not virtual: a destructor here would take the first slots. The adaptor never destroys it.
    ~HostDevice() = default;
};

// Registered through slot 21. Called from the event thread for every camera event, and on the
// calling thread for the network-state codes 0xFFF4..0xFFF6. Must return promptly.
using EventCallback = void (*)(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3);

// Network-state pseudo events delivered beside the camera's own event codes.
constexpr uint16_t kEventNetworkDown = 0xFFF4;
constexpr uint16_t kEventNetworkRecovered = 0xFFF5;
constexpr uint16_t kEventNetworkStalled = 0xFFF6;

}  // namespace vantor_kestrel
