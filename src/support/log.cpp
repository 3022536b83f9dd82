// The one formatter of diagnostic lines. Nothing here is shared between calls: the buffers live on the
// caller's stack, so every thread may log at once.
#include "support/log.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace ts {
namespace {

// Narrow scratch for one message. Every UTF-8 sequence of k bytes gives at least k/3 UTF-16 units, so
// with four bytes per unit the text that survives the kLogMaxChars cut (made after the conversion) is
// never the half sequence that vsnprintf may leave at its own limit.
constexpr int kNarrowScratch = kLogMaxChars * 4 + 1;
constexpr int kHeadMax = 128;

}  // namespace

void LogWrite(const LogTarget* target, uint32_t category, const char* fmt, ...) {
    if (!target) return;
    const uint32_t mask = LogMaskOf(*target);
    const uint32_t effective = category & mask;
    if ((effective & logcat::kFilterMask) == 0) return;
    if (!fmt) return;
    const uint64_t deviceId = LogDeviceIdOf(*target);

    char head[kHeadMax];
    int headLen = 0;
    if (category & logcat::kCompact) {
        plat::LocalTime t = plat::localTime();
        headLen = std::snprintf(head, sizeof head, "%02d:%02d.%03d,%lld,", t.minute, t.second, t.millisecond,
                                static_cast<long long>(deviceId));
    } else {
        const char* prefix = "";
        if (category & logcat::kCoreMask)
            prefix = "[Tessaly SDK -Core]";
        else if (category & logcat::kAdaptorMask)
            prefix = "[Tessaly SDK -Adaptor]";
        headLen = std::snprintf(head, sizeof head, "%s", prefix);
        if ((mask & logcat::kTimestampMask) || (category & logcat::kTimestampCall))
            headLen += std::snprintf(head + headLen, sizeof head - headLen, "[%llu]",
                                     static_cast<unsigned long long>(plat::wallMs()));
        if (effective & logcat::kLocalTime) {
            plat::LocalTime t = plat::localTime();
            headLen += std::snprintf(head + headLen, sizeof head - headLen, "[%02d:%02d:%02d.%03d]", t.hour,
                                     t.minute, t.second, t.millisecond);
        }
        if (deviceId != 0)
            headLen += std::snprintf(head + headLen, sizeof head - headLen, "[Dev:%lx]",
                                     static_cast<unsigned long>(deviceId & 0xFFFFFFFFu));
        headLen += std::snprintf(head + headLen, sizeof head - headLen, " ");
    }
    if (headLen < 0) headLen = 0;
    if (headLen >= kHeadMax) headLen = kHeadMax - 1;

    char message[kNarrowScratch];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (n < 0) return;
    size_t messageLen = n < kNarrowScratch ? static_cast<size_t>(n) : static_cast<size_t>(kNarrowScratch - 1);

    char16_t line[kHeadMax + kLogMaxChars + 1];
    size_t len = plat::narrowToWide(head, static_cast<size_t>(headLen), line, kHeadMax);
    // The message is cut at kLogMaxChars units (never inside a surrogate pair).
    size_t take = plat::narrowToWidePrefix(message, messageLen, line + len, kLogMaxChars);
    len += take;
    line[len] = u'\0';
    plat::debugOutput(line, len);
}

void DebugOutput(const char16_t* text) {
    if (!text) return;
    size_t len = 0;
    while (text[len] != u'\0') ++len;
    plat::debugOutput(text, len);
}

}  // namespace ts
