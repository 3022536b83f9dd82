#include "discovery/description_fetch.h"

#include <cstring>

#include "discovery/discovery_timing.h"
#include "discovery/http_client.h"
#include "support/url.h"

namespace ts {

namespace {

// The content between a start tag (first occurrence) and an end tag (first occurrence from the
// start of the document). An end tag that lies before the content counts as missing.
ElementResult findContent(const char* doc, const char* startTag, const char* endTag, const char** content,
                          std::size_t* len) {
    const char* start = std::strstr(doc, startTag);
    if (!start) return ElementResult::NoStartTag;
    const char* begin = start + std::strlen(startTag);
    const char* end = std::strstr(doc, endTag);
    if (!end || end < begin) return ElementResult::NoEndTag;
    *content = begin;
    *len = static_cast<std::size_t>(end - begin);
    return ElementResult::Found;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

std::uint8_t hexPair(const char* p) {
    return static_cast<std::uint8_t>(hexDigit(p[0]) << 4 | hexDigit(p[1]));
}

bool contentIs(const char* content, std::size_t len, const char* text) {
    return len == std::strlen(text) && std::memcmp(content, text, len) == 0;
}

// The wake-on-LAN element holds an X_Function element; only "Enable" inside it turns the flag on.
std::uint32_t wakeOnLanFlag(const char* content, std::size_t len) {
    static const char kOpen[] = "<X_Function";
    static const char kClose[] = "</X_Function>";
    const std::size_t openLen = sizeof kOpen - 1;
    if (len < openLen || std::memcmp(content, kOpen, openLen) != 0) return 0;
    // The search for '>' starts one character past the tag name, so a bare "<X_Function>" is passed
    // over; everything stays inside the element's content.
    const char* endOfContent = content + len;
    const char* p = content + 12;
    if (p >= endOfContent) return 0;
    const char* gt =
        static_cast<const char*>(std::memchr(p, '>', static_cast<std::size_t>(endOfContent - p)));
    if (!gt) return 0;
    const char* value = gt + 1;
    const std::size_t closeLen = sizeof kClose - 1;
    for (const char* q = value; q + closeLen <= endOfContent; ++q) {
        if (std::memcmp(q, kClose, closeLen) == 0)
            return contentIs(value, static_cast<std::size_t>(q - value), "Enable") ? 1 : 0;
    }
    return 0;
}

}  // namespace

ElementResult extractElement(const char* doc, const char* startTag, const char* endTag, char* out,
                             std::size_t cap) {
    const char* content = nullptr;
    std::size_t len = 0;
    ElementResult r = findContent(doc, startTag, endTag, &content, &len);
    if (r != ElementResult::Found) return r;
    if (cap == 0) return r;
    const std::size_t n = len < cap - 1 ? len : cap - 1;
    std::memcpy(out, content, n);
    out[n] = '\0';
    return r;
}

bool readMacAddress(const char* ddXml, const char* imagingXml, std::uint8_t mac[6]) {
    const char* content = nullptr;
    std::size_t len = 0;
    ElementResult r = findContent(imagingXml, "<X_MacAddress>", "</X_MacAddress>", &content, &len);
    if (r != ElementResult::NoStartTag) {
        // "xx:xx:xx:xx:xx:xx": six pairs, the separators' values do not matter.
        if (r != ElementResult::Found || len != 17) return false;
        for (int i = 0; i < 6; ++i) mac[i] = hexPair(content + i * 3);
        return true;
    }
    // No MAC element: the last group of the UDN's UUID text is the address.
    if (findContent(ddXml, "<UDN>uuid:", "</UDN>", &content, &len) != ElementResult::Found) return false;
    char uuid[kUdnSize] = {};  // at most 36 characters; missing positions read as '\0', that is 0
    std::memcpy(uuid, content, len < kUdnSize - 1 ? len : kUdnSize - 1);
    for (int i = 0; i < 6; ++i) mac[i] = hexPair(uuid + 24 + i * 2);
    return true;
}

bool readDescriptionDocuments(const char* ddXml, const char* imagingXml, DescriptionFields* out) {
    std::memset(out, 0, sizeof *out);
    const char* content = nullptr;
    std::size_t len = 0;

    if (extractElement(ddXml, "<friendlyName>", "</friendlyName>", out->friendlyName, kFriendlyNameSize) ==
        ElementResult::NoEndTag)
        return false;
    if (extractElement(ddXml, "<UDN>uuid:", "</UDN>", out->udn, kUdnSize) != ElementResult::Found)
        return false;
    if (extractElement(imagingXml, "<X_ModelName>", "</X_ModelName>", out->modelName, kModelNameSize) !=
        ElementResult::Found)
        return false;
    if (!readMacAddress(ddXml, imagingXml, out->macAddress)) return false;

    ElementResult r = extractElement(imagingXml, "<X_PTP_PairingNecessity>", "</X_PTP_PairingNecessity>",
                                     out->pairingNecessity, kPairingNecessitySize);
    if (r == ElementResult::NoStartTag) std::strcpy(out->pairingNecessity, "Unnecessary");

    if (extractElement(imagingXml, "<X_FirmwareVersion>", "</X_FirmwareVersion>", out->firmwareVersion,
                       kFirmwareVersionSize) != ElementResult::Found)
        return false;
    if (extractElement(imagingXml, "<X_PTP_MediaServerSupport>", "</X_PTP_MediaServerSupport>",
                       out->mediaServerSupport, kMediaServerSupportSize) == ElementResult::NoEndTag)
        return false;

    if (findContent(imagingXml, "<X_SSH_Support>", "</X_SSH_Support>", &content, &len) ==
            ElementResult::Found &&
        contentIs(content, len, "Enable"))
        out->sshSupport = 1;

    r = findContent(imagingXml, "<X_SerialVersion>", "</X_SerialVersion>", &content, &len);
    if (r == ElementResult::NoEndTag) return false;
    // Never cut: a serial version that does not fit whole is left empty.
    if (r == ElementResult::Found && len + 1 <= kSerialVersionSize)
        std::memcpy(out->serialVersion, content, len);

    if (findContent(imagingXml, "<X_WakeOnLAN>", "</X_WakeOnLAN>", &content, &len) == ElementResult::Found)
        out->wakeOnLan = wakeOnLanFlag(content, len);
    return true;
}

namespace {

Timeout fetchTimeout() {
    const std::uint32_t ms = g_discoveryTiming.httpTimeoutMs;
    return Timeout{static_cast<std::int32_t>(ms / 1000), static_cast<std::int32_t>(ms % 1000) * 1000};
}

// One GET on a connection of its own. Both connections of a fetch are bounded the same way, so a
// camera that accepts and then stays silent cannot hold the caller; only the first asks for
// keep-alive.
std::int32_t fetchDocument(std::uint32_t ip, std::uint16_t port, const char* host, const char* path,
                           char* buf, bool keepAlive, bool* connected) {
    // The buffer is a terminated text on every path, also when nothing could be sent.
    std::memset(buf, 0, kDocumentCapacity + 1);
    ConnectResult c = connectWithTimeout(fetchTimeout(), ip, port, keepAlive);
    // The system repeats a SYN after 1 s and 2 s more, so its third goes out just as the 3 s wait ends:
    // two SYNs or answers lost on a lossy link would drop the camera. An unanswered connect goes again.
    if (c.timedOut) {
        c.socket.reset();
        c = connectWithTimeout(fetchTimeout(), ip, port, keepAlive);
    }
    *connected = c.connected;
    if (!c.connected) return 0;
    return requestDocument(c.socket.get(), path, host, port, buf, kDocumentCapacity);
}

}  // namespace

bool fetchDescription(std::uint32_t ipAddress, std::uint16_t defaultPort, const char* url,
                      DescriptionFields* out) {
    std::memset(out, 0, sizeof *out);
    const std::uint16_t port = portFromUrl(url, defaultPort);
    char host[64];
    dottedAddress(ipAddress, host, sizeof host);

    char ddXml[kDocumentCapacity + 1];
    char imagingXml[kDocumentCapacity + 1];
    bool connected = false;
    const std::int32_t ddLen = fetchDocument(ipAddress, port, host, "/dd.xml", ddXml, true, &connected);
    if (!connected) return false;
    const std::int32_t imagingLen =
        fetchDocument(ipAddress, port, host, "/DigitalImagingDesc.xml", imagingXml, false, &connected);
    if (ddLen == 0 || imagingLen == 0) return false;
    return readDescriptionDocuments(ddXml, imagingXml, out);
}

std::uint32_t fetchMacAddress(std::uint32_t ipAddress, std::uint16_t defaultPort, std::uint8_t mac[6],
                              const char* url) {
    std::memset(mac, 0, 6);
    const std::uint16_t port = portFromUrl(url, defaultPort);
    char host[64];
    dottedAddress(ipAddress, host, sizeof host);

    char ddXml[kDocumentCapacity + 1];
    char imagingXml[kDocumentCapacity + 1];
    bool connected = false;
    fetchDocument(ipAddress, port, host, "/dd.xml", ddXml, true, &connected);
    if (!connected) return 0;  // the comparison at connect time reports the all-zero address
    const std::int32_t imagingLen =
        fetchDocument(ipAddress, port, host, "/DigitalImagingDesc.xml", imagingXml, false, &connected);
    if (!connected || imagingLen == 0) return kResultDescriptionFetch;
    std::uint8_t read[6] = {};
    if (!readMacAddress(ddXml, imagingXml, read)) return kResultDescriptionParse;
    std::memcpy(mac, read, 6);
    return 0;
}

}  // namespace ts
