// Diagnostic lines: one formatter that filters by category bits against the target's mask, prefixes the
// line and hands it to the debug output.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/attributes.h"

namespace ts {

struct LogTarget {
    uint64_t deviceId = 0;  // printed as "[Dev:%lx]" (low 32 bits) when not 0
    uint32_t mask = 0;      // categories the host wants; 0 writes nothing
};

// Category bits of a call (the same bits select in the mask).
namespace logcat {
constexpr uint32_t kCoreMask = 0x00000FFFu;     // any of these: "[Tessaly SDK -Core]"
constexpr uint32_t kAdaptorMask = 0x00FFF000u;  // any of these: "[Tessaly SDK -Adaptor]"
constexpr uint32_t kFilterMask = 0x00FFFFFFu;   // a line passes when category & mask has one of these
constexpr uint32_t kFailure = 0x1000u;
constexpr uint32_t kProgress = 0x2000u;
constexpr uint32_t kTransport = 0x4000u;
constexpr uint32_t kPacketTrace = 0x10000u;
constexpr uint32_t kSshDetail = 0x100000u;
constexpr uint32_t kSshProgress = 0x200000u;
constexpr uint32_t kSshFailure = 0x400000u;
constexpr uint32_t kTimestampCall = 0x40u;       // in the call: add "[%llu]" UTC milliseconds
constexpr uint32_t kTimestampMask = 0x1000000u;  // in the mask: the same for every line
constexpr uint32_t kLocalTime = 0x2000000u;      // in call and mask: add the local time
constexpr uint32_t kCompact = 0x4000000u;        // in the call: "mm:ss.mmm,<dev>," then the message
}  // namespace logcat

// A connection's target gets its id and mask while a cancel on another thread may already log through
// it, so both fields are read and written as atomics (plain moves on x86-64).
inline uint32_t LogMaskOf(const LogTarget& target) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(target.mask)).load(std::memory_order_acquire);
}
inline uint64_t LogDeviceIdOf(const LogTarget& target) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(target.deviceId)).load(std::memory_order_relaxed);
}
// The id is in place before the mask lets a line through.
inline void AssignLogTarget(LogTarget& target, uint64_t deviceId, uint32_t mask) {
    std::atomic_ref<uint64_t>(target.deviceId).store(deviceId, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(target.mask).store(mask, std::memory_order_release);
}

// Longest message (and line) in UTF-16 units; longer text is cut.
constexpr int kLogMaxChars = 16383;

// Formats one line and writes it, or nothing when the category does not meet the mask or target is
// null. The format is narrow UTF-8 printf-style (%s takes narrow text); the line goes out as UTF-16.
void LogWrite(const LogTarget* target, uint32_t category, const char* fmt, ...) TS_PRINTF_FORMAT(3, 4);

// The filter of LogWrite on its own, for callers that would pay to build the arguments.
inline bool LogEnabled(const LogTarget* target, uint32_t category) {
    return target && (category & LogMaskOf(*target) & logcat::kFilterMask) != 0;
}

// Writes the text as one debug-output line.
void DebugOutput(const char16_t* text);

}  // namespace ts
