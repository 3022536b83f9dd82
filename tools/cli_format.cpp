/*
 * Turns sizes, rates, times, UTF-16 text and protocol codes into the text the tool prints, and
 * maps result codes to exit statuses. The functions keep no state between calls and mostly build
 * on one another: rates go through formatBytes, and both progress outputs take their numbers from
 * figures, so they agree for the same Progress. Values that cannot be shown become dashes, and
 * codes without a name become an empty string. Two functions also deal with camera addresses, one
 * reading them out of a description blob and one writing them in dotted form.
 */
#include "tools/cli_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstddef>

#include "src/support/little_endian.h"
#include "src/support/url.h"
#include "ts_ptp_ip/description_blob.h"
#include "ts_ptp_ip/result_codes.h"

namespace tsptp {

namespace {

// fmt must use up exactly one double; snprintf cuts a result longer than 63 characters.
std::string printf1(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// UTF-8 display width: count the code points, not the bytes.
size_t displayWidth(const std::string& s) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx, so counting the others counts code points: an e
    // with an acute accent is two bytes and counts as 1. Double-width and combining characters
    // also count as 1 each.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// Works in two passes, because the column widths must be known before the first line is built. The
// header fixes the number of columns: extra cells of a row are dropped, and missing ones are shown
// empty.
std::string formatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width(header.size(), 0);
    for (size_t c = 0; c < header.size(); ++c) width[c] = displayWidth(header[c]);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], displayWidth(row[c]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < width.size(); ++c) {
            std::string cell = c < cells.size() ? cells[c] : "";
            out += cell;
            // Fills up to the column width plus a gap of two: a cell of 2 in a column of 6 gets 6
            // spaces. The subtraction cannot wrap, since the width is the maximum over these same
            // cells. The last column gets no fill, and the loop below removes what empty cells
            // leave at the end of the line.
            if (c + 1 < width.size()) out.append(width[c] - displayWidth(cell) + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line(header);
    for (const auto& row : rows) out += line(row);
    return out;
}

std::string formatBytes(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(bytes) / 1024.0;
    int u = 0;
    // The bound on u keeps the index inside units, so larger amounts stay in TiB, such as "2048.0
    // TiB". Rounding happens after the unit is chosen: 1048575 bytes print as "1024.0 KiB".
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    return printf1("%.1f ", v) + units[u];
}

std::string formatRate(double bytesPerSecond) {
    // Written as a negated comparison so that NaN is caught as well as the -1 that figures uses
    // for an unknown rate.
    if (!(bytesPerSecond >= 0) || std::isinf(bytesPerSecond)) return "-- B/s";
    return formatBytes(static_cast<uint64_t>(bytesPerSecond)) + "/s";
}

std::string formatDuration(double seconds) {
    // The negated comparison also catches NaN. The upper limit of 360000 seconds is 100 hours.
    if (!(seconds >= 0) || seconds > 360000.0) return "--:--";
    // Rounds before the layout is chosen, so 3599.6 becomes 3600 and prints as "1:00:00", not as
    // 60 minutes.
    uint64_t s = static_cast<uint64_t>(std::llround(seconds));
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return buf;
}

// digits is a minimum: 0x1F with 4 digits gives "0x001F", and a longer value is printed in full.
std::string hex(uint64_t value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buf;
}

namespace {

// A rate or left of -1 means unknown; formatRate and formatDuration print it as dashes.
struct ProgressFigures {
    double fraction = 0;
    double rate = -1;
    double left = -1;
};

ProgressFigures figures(const Progress& p) {
    ProgressFigures f;
    // A total of 0 counts as complete, which also avoids dividing by zero.
    f.fraction = p.total ? static_cast<double>(p.done) / static_cast<double>(p.total) : 1.0;
    // More bytes than announced would otherwise give over 100 percent and a negative number of
    // empty cells in progressBar.
    if (f.fraction > 1) f.fraction = 1;
    // Too short a time gives a meaningless rate, except for the final figure.
    if (p.elapsedSeconds >= 0.05 || (p.done >= p.total && p.elapsedSeconds > 0)) {
        // This is the average since the start, not the current speed. With 50 of 200 bytes after 5
        // seconds the rate is 10, and 150 / 10 leaves 15 seconds.
        f.rate = static_cast<double>(p.done) / p.elapsedSeconds;
        // Tested before the subtraction below, because total - done is unsigned and would wrap
        // once done exceeds total.
        if (p.done >= p.total) {
            f.left = 0;
        } else if (f.rate > 0) {
            f.left = static_cast<double>(p.total - p.done) / f.rate;
        }
    } else if (p.done >= p.total) {
        // Finished in no measurable time: nothing is left, but the rate stays unknown.
        f.left = 0;
    }
    return f;
}

}  // namespace

std::string progressBar(const Progress& p, int width) {
    ProgressFigures f = figures(p);
    // Cuts off rather than rounds, so 99.9 percent still shows as 99%.
    int percent = static_cast<int>(f.fraction * 100.0);
    // Figures padded to their usual widest, so the bar keeps its length while it fills.
    auto pad = [](std::string s, size_t w) {
        if (s.size() < w) s.insert(0, w - s.size(), ' ');
        return s;
    };
    std::string tail = "  " + pad(formatBytes(p.done), 10) + " / " + formatBytes(p.total) + "  " +
                       pad(std::to_string(percent) + "%", 4) + "  " + pad(formatRate(f.rate), 12) + "  " +
                       pad(formatDuration(f.left), 5) + " left";
    // The 2 is for the brackets. A total of "10.0 MiB" makes the tail 55 characters, so a width of
    // 80 leaves 23 cells; at half way 11 are '#' and 12 are '.'. The tail is plain ASCII, so its
    // byte count equals its columns.
    int barCells = width - static_cast<int>(tail.size()) - 2;
    if (barCells < 10) {
        // A narrow terminal keeps the figures and drops the bar.
        std::string s = tail.substr(2);
        // A width of 0 or less does not cut the text.
        if (static_cast<int>(s.size()) > width && width > 0) s.resize(static_cast<size_t>(width));
        return s;
    }
    if (barCells > 50) barCells = 50;
    int filled = static_cast<int>(f.fraction * barCells);
    std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(barCells - filled), '.') + "]";
    return bar + tail;
}

// Unlike the bar, this gives exact byte counts and no padding, so its length changes as the
// numbers grow.
std::string progressLine(const Progress& p) {
    ProgressFigures f = figures(p);
    return "received " + std::to_string(p.done) + " of " + std::to_string(p.total) + " bytes (" +
           std::to_string(static_cast<int>(f.fraction * 100.0)) + "%), " + formatRate(f.rate) + ", " +
           formatDuration(f.left) + " left";
}

// Stops at the first zero unit or after maxUnits, whichever comes first, so a fixed-size field
// needs no terminator. A null pointer gives an empty string.
std::string toUtf8(const char16_t* text, size_t maxUnits) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; i < maxUnits && text[i]; ++i) {
        uint32_t cp = text[i];
        // The next unit is looked at only when it lies within maxUnits. D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i skips the second half.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < maxUnits && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // Half a surrogate pair has no valid UTF-8 form, so the replacement character U+FFFD
            // stands in for it.
            cp = 0xFFFD;
        }
        // The leading byte tells the length and each further byte carries six bits: U+00E9 becomes
        // C3 A9, and U+1F600 becomes F0 9F 98 80.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// A zero unit inside the string ends the conversion here too, although the full size is passed.
std::string toUtf8(const std::u16string& text) {
    return toUtf8(text.c_str(), text.size());
}

// Gives "" and not null for an unknown code, which lets describeResult test the first character
// without a null check.
const char* resultName(uint32_t code) {
    const vantor_kestrel::ResultCodeInfo* r = vantor_kestrel::resultCodeInfo(code);
    return r ? r->name : "";
}

std::string describeResult(uint32_t code) {
    const char* name = resultName(code);
    return *name ? std::string(name) + " (" + hex(code) + ")" : hex(code);
}

namespace {

// The exit status of the results a user can act on; every other failure exits with kExitFailed.
struct ResultExit {
    uint32_t code;
    int exit;
};
// Success needs its own row, since exitForResult returns kExitFailed for whatever is not listed.
constexpr ResultExit kResultExits[] = {
    {vantor_kestrel::ErrNone, kExitOk},
    {vantor_kestrel::ErrDeviceBusy, kExitBusy},
    {vantor_kestrel::ErrSessionAlreadyOpen, kExitBusy},
    {vantor_kestrel::ErrAccessDenied, kExitRefused},
    {vantor_kestrel::ErrMediaServerUnsupported, kExitWrongMode},
    {vantor_kestrel::ErrContentsTransferUnsupported, kExitWrongMode},
    {vantor_kestrel::ErrNoVendorExtension, kExitWrongMode},
    {vantor_kestrel::ErrDescriptionFetch, kExitUnreachable},
    {vantor_kestrel::ErrPairingTimeout, kExitUnreachable},
};

}  // namespace

int exitForResult(uint32_t code) {
    for (const ResultExit& e : kResultExits)
        if (e.code == code) return e.exit;
    return kExitFailed;
}

// Returns string literals, so the caller has nothing to free and the pointer stays valid. The
// codes have gaps, such as 0x9203 and 0x9208; those give "" like any other code without a case, so
// the caller decides how to show the bare number.
const char* operationName(uint16_t code) {
    switch (code) {
        // Standard operations.
        case 0x1001:
            return "GetDeviceInfo";
        case 0x1002:
            return "OpenSession";
        case 0x1003:
            return "CloseSession";
        case 0x1004:
            return "GetStorageIDs";
        case 0x1005:
            return "GetStorageInfo";
        case 0x1006:
            return "GetNumObjects";
        case 0x1007:
            return "GetObjectHandles";
        case 0x1008:
            return "GetObjectInfo";
        case 0x1009:
            return "GetObject";
        case 0x100A:
            return "GetThumb";
        case 0x100B:
            return "DeleteObject";
        case 0x100C:
            return "SendObjectInfo";
        case 0x100D:
            return "SendObject";
        case 0x100E:
            return "InitiateCapture";
        case 0x100F:
            return "FormatStore";
        case 0x1010:
            return "ResetDevice";
        case 0x1011:
            return "SelfTest";
        case 0x1012:
            return "SetObjectProtection";
        case 0x1013:
            return "PowerDown";
        case 0x1014:
            return "GetDevicePropDesc";
        case 0x1015:
            return "GetDevicePropValue";
        case 0x1016:
            return "SetDevicePropValue";
        case 0x1017:
            return "ResetDevicePropValue";
        case 0x1018:
            return "TerminateOpenCapture";
        case 0x1019:
            return "MoveObject";
        case 0x101A:
            return "CopyObject";
        case 0x101B:
            return "GetPartialObject";
        case 0x101C:
            return "InitiateOpenCapture";
        case 0x9801:
            return "GetObjectPropsSupported";
        case 0x9802:
            return "GetObjectPropDesc";
        case 0x9803:
            return "GetObjectPropValue";
        case 0x9804:
            return "SetObjectPropValue";
        case 0x9805:
            return "GetObjectPropList";
        // The vendor catalogue.
        case 0x9201:
            return "VendorStartup";
        case 0x9202:
            return "GetExtDeviceInfo";
        case 0x9205:
            return "SetProperty";
        case 0x9207:
            return "SendControlCommand";
        case 0x9209:
            return "GetProperty";
        case 0x920E:
            return "GetFtpDisplayNameList";
        case 0x920F:
            return "SetFTPSettingFilePassword";
        case 0x9210:
            return "OpenSessionWithMode";
        case 0x9211:
            return "GetContentsBody";
        case 0x9212:
            return "SetContentsTransferMode";
        case 0x9213:
            return "GetDeviceLog";
        case 0x9214:
            return "SetSdkOsInfo";
        case 0x9215:
            return "GetDisplayStringList";
        case 0x9216:
            return "GetVendorProtocolVersion";
        case 0x9217:
            return "GetFTPJobList";
        case 0x9218:
            return "SetFTPJobList";
        case 0x921A:
            return "SetUploadData";
        case 0x921B:
            return "ControlUploadData";
        case 0x921D:
            return "DownloadData";
        case 0x921F:
            return "GetFTPSettingList";
        case 0x9220:
            return "SetFTPSettingList";
        case 0x9223:
            return "GetLensInformation";
        case 0x9227:
            return "RequestFirmwareUpdateCheck";
        case 0x9228:
            return "SetFirmwareUpdateMode";
        case 0x9229:
            return "UploadPartialData";
        case 0x922A:
            return "SetEframingInfo";
        case 0x922F:
            return "GetOperationResultsSupported";
        case 0x9230:
            return "SetFTPSettingListWithResult";
        case 0x9231:
            return "GetPresetInfoList";
        case 0x9233:
            return "GetDisplayFTPResult";
        case 0x9235:
            return "ControlSynchronizedRelease";
        case 0x9236:
            return "SendSynchronizedReleaseInformation";
        case 0x9237:
            return "GetSynchronizedReleaseInformation";
        case 0x9238:
            return "GetOSDImage";
        case 0x9239:
            return "GetRestrictionInfo";
        case 0x923A:
            return "GetDeviceDescriptionFile";
        case 0x923B:
            return "GetCapturedDateList";
        case 0x923C:
            return "GetContentsInfoList";
        case 0x923D:
            return "GetContentsData";
        case 0x923E:
            return "GetContentsCompressedData";
        case 0x9241:
            return "GetStreamingSettingList";
        case 0x9242:
            return "SetStreamingSettingList";
        case 0x9243:
            return "ControlPlayback";
        case 0x9244:
            return "GetMoviePlaybackInfo";
        case 0x9245:
            return "ControlPTZF";
        case 0x9246:
            return "PresetPTZF";
        case 0x9247:
            return "GetFirmwareUpdaterInfo";
        case 0x9248:
            return "GetTimeZoneSetting";
        case 0x9249:
            return "SetTimeZoneSetting";
        case 0x9250:
            return "DeleteRemoteTransferContentsFile";
        case 0x9251:
            return "GetSingleProperty";
        default:
            return "";
    }
}

// Follows the same rule as operationName: a literal, or "" for a code without a case. The three
// codes from 0xFFF4 on give plain words about the network rather than an event's name.
const char* eventName(uint16_t code) {
    switch (code) {
        case 0x4001:
            return "CancelTransaction";
        case 0x4002:
            return "ObjectAdded";
        case 0x4003:
            return "ObjectRemoved";
        case 0x4004:
            return "StoreAdded";
        case 0x4005:
            return "StoreRemoved";
        case 0x4006:
            return "DevicePropChanged";
        case 0x4007:
            return "ObjectInfoChanged";
        case 0x4008:
            return "DeviceInfoChanged";
        case 0x4009:
            return "RequestObjectTransfer";
        case 0x400A:
            return "StoreFull";
        case 0x400B:
            return "DeviceReset";
        case 0x400C:
            return "StorageInfoChanged";
        case 0x400D:
            return "CaptureComplete";
        case 0x400E:
            return "UnreportedStatus";
        case 0xFFF4:
            return "network down";
        case 0xFFF5:
            return "network recovered";
        case 0xFFF6:
            return "network stalled";
        default:
            return "";
    }
}

// Each row holds an offset, 16 bytes in hexadecimal and the same bytes as text. A size of 0 gives
// an empty string, and data is then not read.
std::string hexDump(const uint8_t* data, size_t size) {
    std::string out;
    char buf[32];
    for (size_t row = 0; row < size; row += 16) {
        // Four digits are the minimum, so offsets from 0x10000 on widen the row.
        std::snprintf(buf, sizeof buf, "%04zx ", row);
        out += buf;
        for (size_t i = row; i < row + 16; ++i) {
            if (i < size) {
                std::snprintf(buf, sizeof buf, " %02x", data[i]);
                out += buf;
            } else {
                // As wide as one printed byte, which keeps the text column aligned in a short last
                // row: 18 bytes leave 2 in the second row and 14 of these blanks.
                out += "   ";
            }
        }
        out += "  ";
        for (size_t i = row; i < row + 16 && i < size; ++i)
            out += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
        out += "\n";
    }
    return out;
}

namespace {

// Offsets of the description blob's fields that a host may show.
constexpr uint32_t kBlobIpOffset = offsetof(vantor_kestrel::DescriptionBlob, ipAddress);
// Taken from the struct itself, so the offset follows any change to its layout.
constexpr uint32_t kBlobLocationLengthOffset = offsetof(vantor_kestrel::DescriptionBlob, locationLength);
constexpr uint32_t kBlobLocationOffset = vantor_kestrel::kBlobLocationOffset;

}  // namespace

BlobAddress readBlobAddress(const uint8_t* blob, uint32_t size) {
    BlobAddress a;
    // A blob that ends before the location is refused whole, without setting ok. This check also
    // keeps size - kBlobLocationOffset below from wrapping.
    if (!blob || size < kBlobLocationOffset) return a;
    a.ip = ts::readU32(blob + kBlobIpOffset);
    uint32_t n = ts::readU32(blob + kBlobLocationLengthOffset);
    // The length comes from the blob itself, so it is compared with the bytes that remain; adding
    // it to the offset instead could wrap. A length that is too large leaves the location empty,
    // while the address is still returned with ok set.
    if (n <= size - kBlobLocationOffset) {
        a.location.assign(reinterpret_cast<const char*>(blob + kBlobLocationOffset), n);
        // The location may carry its own terminator.
        size_t nul = a.location.find('\0');
        if (nul != std::string::npos) a.location.resize(nul);
    }
    a.ok = true;
    return a;
}

std::string dottedIp(uint32_t ip) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
    return buf;
}

uint16_t urlPort(const std::string& url) {
    return ts::urlHostPort(url);
}

}  // namespace tsptp
