// Collects the events the adaptor delivers through the host's EventCallback. Register
// EventRecorder::callback with context() of a recorder; events whose context names no live recorder
// go to the process-wide strays() recorder, so a wrong context is seen, not a crash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ts_ptp_ip/host_device.h"

namespace host {

struct RecordedEvent {
    uint64_t context;
    uint16_t code;
    uint32_t p1, p2, p3;
    bool operator==(const RecordedEvent&) const = default;
};

class EventRecorder {
  public:
    EventRecorder();
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    // The host's EventCallback; safe to call from any thread.
    static void callback(uint64_t context, uint16_t code, uint32_t p1, uint32_t p2, uint32_t p3);
    static constexpr vantor_kestrel::EventCallback function() { return &EventRecorder::callback; }
    static EventRecorder& strays();

    uint64_t context() const { return reinterpret_cast<uint64_t>(this); }

    // Waits until at least n events are recorded or timeoutMs passes; true when they are there.
    bool waitFor(std::size_t n, uint32_t timeoutMs) const;
    // Same, counting only events with the given code.
    bool waitForCode(uint16_t code, std::size_t n, uint32_t timeoutMs) const;

    std::vector<RecordedEvent> events() const;
    std::size_t count() const;
    std::size_t countCode(uint16_t code) const;
    void clear();

  private:
    void add(const RecordedEvent& event);
    std::size_t countCodeLocked(uint16_t code) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

}  // namespace host
