// Sleeps and clocks: the performance counter for the monotonic clock, the system time for UTC and the
// local time.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

namespace plat {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

}  // namespace

void sleepMs(std::uint32_t ms) {
    ::Sleep(ms);
}

std::uint64_t monotonicMs() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
    // Split so that the product cannot overflow for any uptime.
    return ticks / frequency * 1000u + ticks % frequency * 1000u / frequency;
}

std::uint64_t wallMs() {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (ticks - kUnixEpochTicks) / 10000u;
}

LocalTime localTime() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return LocalTime{t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace plat
