// Writes the seed corpora from valid examples: fuzz_seeds <corpus dir> fills <dir>/<target>/seed-*.
// Every seed is what a well-behaved camera (or host, for the blob) sends to that parser.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/description.h"
#include "fake_camera.h"

using namespace ts::ptpip;
using Bytes = std::vector<uint8_t>;

namespace {

// Every put builds its path from this root, so main sets it before the first seed is written.
std::string g_root;

// Only the last directory level is made here, so g_root must exist already. The mkdir result is
// ignored because the directory is normally there from an earlier seed of the same target; a real
// failure shows up at fopen. Opening with "wb" truncates, so a repeated target and number replaces
// the earlier seed. With n = 7 the name ends in seed-07.
void put(const char* target, int n, const Bytes& b) {
    const std::string dir = g_root + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    char name[32];
    std::snprintf(name, sizeof name, "/seed-%02d", n);
    FILE* f = std::fopen((dir + name).c_str(), "wb");
    if (!f) fuzz::die("fopen");
    // An empty vector may have a null data pointer, so the write is skipped and the file stays
    // empty.
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The copy runs over the string's full length, so NUL bytes inside it reach the file; the
// description_xml and liveview_stream seeds depend on that.
void putText(const char* target, int n, const std::string& s) {
    put(target, n, Bytes(s.begin(), s.end()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The layout shared by OperationResponse and Event: length at 0, type at 4, code at 8, transaction
// at 10 and the parameters from 14. No count is stored; a parser derives it from the length, so
// three parameters give 26 bytes and (26 - 14) / 4 = 3.
Bytes withParams(uint32_t type, uint16_t code, uint32_t tid, std::initializer_list<uint32_t> params) {
    Bytes p(14 + 4 * params.size());
    writeU32(p.data(), static_cast<uint32_t>(p.size()));
    writeU32(p.data() + 4, type);
    writeU16(p.data() + 8, code);
    writeU32(p.data() + 10, tid);
    size_t at = 14;
    for (uint32_t v : params) {
        writeU32(p.data() + at, v);
        at += 4;
    }
    return p;
}

Bytes initFail(uint32_t reason) {
    Bytes p(12);
    writeU32(p.data(), 12);
    writeU32(p.data() + 4, kInitFail);
    writeU32(p.data() + 8, reason);
    return p;
}

// The name must end in NUL. Its count, terminator included, is stored in one byte, so at most 254
// characters fit. "DSC00001.JPG" counts 13 units and gives 53 + 26 + 4 = 83 bytes; an empty name
// still counts 1 and gives 59. Whatever isn't written stays zero, including the four bytes after
// the name.
Bytes objectInfo(uint16_t format, uint32_t size, const char16_t* name) {
    size_t units = 0;
    while (name[units]) ++units;
    ++units;  // the terminator is counted
    Bytes p(53 + 2 * units + 4, 0);
    writeU32(p.data(), 0x10001);
    writeU16(p.data() + 4, format);
    writeU32(p.data() + 8, size);
    p[52] = static_cast<uint8_t>(units);
    for (size_t i = 0; i < units; ++i) writeU16(p.data() + 53 + 2 * i, name[i]);
    return p;
}

// The header holds the image's offset, the image's size and the info's offset, in that order. A
// 40-byte image gives 12, 40 and 52; an empty one puts the info at 12, directly behind the header.
Bytes container(const Bytes& image, const Bytes& info) {
    Bytes p(12);
    writeU32(p.data(), 12);
    writeU32(p.data() + 4, static_cast<uint32_t>(image.size()));
    writeU32(p.data() + 8, static_cast<uint32_t>(12 + image.size()));
    return cat({p, image, info});
}

// The code list has no fixed place, because it follows the text. "Cam" counts 4 units with its
// terminator, so the text ends at 17, two zero bytes follow, the list's count sits at 19 and its
// codes start at 23. With six codes and the tail the dataset is 43 bytes long.
Bytes deviceInfoWithText(const char16_t* text, std::initializer_list<uint16_t> codes) {
    size_t units = 0;
    while (text[units]) ++units;
    // Unlike in objectInfo, an empty text is stored as a zero count alone, without a terminator.
    if (units) ++units;
    Bytes p(9 + 2 * units + 2 + 4 + 2 * codes.size(), 0);
    writeU16(p.data(), 100);
    writeU32(p.data() + 2, 0x11);
    writeU16(p.data() + 6, 300);
    p[8] = static_cast<uint8_t>(units);
    for (size_t i = 0; i < units; ++i) writeU16(p.data() + 9 + 2 * i, text[i]);
    size_t at = 9 + 2 * units + 2;
    writeU32(p.data() + at, static_cast<uint32_t>(codes.size()));
    at += 4;
    for (uint16_t c : codes) {
        writeU16(p.data() + at, c);
        at += 2;
    }
    Bytes tail(8, 0);  // the fields after the list, which nothing reads
    return cat({p, tail});
}

// Joins two answers so that a target can split them again: transport_init reads the u16, takes
// that many bytes for the command channel and leaves the rest to the event channel. The first part
// must stay below 65536 bytes, or the cast would wrap the length and move the split.
Bytes lengthPrefixed(const Bytes& first, const Bytes& rest) {
    Bytes p(2);
    writeU16(p.data(), static_cast<uint16_t>(first.size()));
    return cat({p, first, rest});
}

Bytes selector(uint8_t op, const Bytes& reply) {
    // The braces make a vector holding the one byte op; parentheses would make op zero bytes
    // instead.
    return cat({Bytes{op}, reply});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <corpus dir>\n");
        return 2;
    }
    g_root = argv[1];
    ::mkdir(g_root.c_str(), 0755);

    const Bytes ack = fuzz::initCommandAck(7);
    const Bytes evAck = fuzz::headerOnly(kInitEventAck);
    const Bytes ok2 = fuzz::response(0x2001, 2);
    const Bytes info = deviceInfoWithText(u"Cam", {0x1001, 0x1002, 0x1008, 0x1009, 0x9201, 0x9216});
    // The announced size, 40, is that of the image built below, so the object info and the image
    // in the container agree.
    const Bytes obj = objectInfo(0x3801, 40, u"DSC00001.JPG");
    Bytes image(40);
    // Multiplying by 7 gives 40 different bytes even after the cast wraps (i = 37 gives 259,
    // stored as 3), so a payload byte that lands in the wrong place is noticed when compared.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
    const Bytes box = container(image, obj);

    // PTP/IP packets of every type.
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<Bytes> packets = {
        buildInitCommandRequest(guid, u"TSSDK", 6),
        ack,
        buildInitEventRequest(7),
        evAck,
        initFail(1),
        buildOperationRequest(1, 0x1001, 2, nullptr, 0),
        withParams(kOperationResponse, 0x2001, 2, {}),
        withParams(kOperationResponse, 0x2001, 2, {1, 2, 3, 4, 5}),
        withParams(kEvent, 0xC203, 0, {0x5004, 1, 2}),
        buildStartData(2, 40),
        buildData(2, image.data(), image.size()),
        buildEndData(2),
        buildProbeRequest(),
        buildProbeResponse(),
        withParams(kOperationResponse, 0x2019, 9, {1, 2, 3, 4, 5, 6, 7}),
    };
    // The position in the list is the seed's number, so inserting a packet in the middle renumbers
    // all those after it.
    for (size_t i = 0; i < packets.size(); ++i) put("ptpip_packets", static_cast<int>(i), packets[i]);

    put("device_info", 0, info);
    put("device_info", 1, fuzz::deviceInfo({}));
    put("device_info", 2, fuzz::deviceInfo({0x1001, 0x9216, 0x9202}));
    // The longer text moves the code list: 26 units put its count at 9 + 52 + 2 = 63, against 19
    // in info.
    put("device_info", 3, deviceInfoWithText(u"A longer description text", {0x1001}));

    put("object_info", 0, obj);
    put("object_info", 1, objectInfo(0x3000, 0xFFFFFFFF, u"A.RAW"));
    put("object_info", 2, objectInfo(0, 0, u""));

    put("image_with_info", 0, box);
    put("image_with_info", 1, container(Bytes{}, objectInfo(0x3000, 0, u"E.JPG")));

    // Handshake answers: command-channel part, then event-channel part.
    put("transport_init", 0, lengthPrefixed(ack, evAck));
    // The prefix is 12 and nothing follows the InitFail, so the event channel's part is empty.
    put("transport_init", 1, lengthPrefixed(initFail(1), Bytes{}));
    // On both channels another packet comes before the acknowledgement: a probe request on the
    // first, an InitFail on the second.
    put("transport_init", 2, lengthPrefixed(cat({buildProbeRequest(), ack}), cat({initFail(2), evAck})));
    put("transport_init", 3, lengthPrefixed(ack, initFail(3)));

    // Replies to the first operation (transaction 2); the first byte picks the operation.
    put("transport_receive", 0, selector(0, cat({fuzz::dataPhase(2, info), ok2})));
    put("transport_receive", 1, selector(1, cat({fuzz::dataPhase(2, obj), ok2})));
    put("transport_receive", 2, selector(2, cat({fuzz::dataPhase(2, box), ok2})));
    put("transport_receive", 3, selector(3, cat({fuzz::dataPhase(2, image), ok2})));
    put("transport_receive", 4, selector(4, cat({fuzz::dataPhase(2, image), ok2})));
    put("transport_receive", 5, selector(5, withParams(kOperationResponse, 0x2001, 2, {1, 2, 3, 4, 5})));
    put("transport_receive", 6, selector(6, ok2));
    put("transport_receive", 7,
        selector(7, cat({fuzz::dataPhase(2, image), withParams(kOperationResponse, 0x2001, 2, {10, 20})})));
    put("transport_receive", 8, selector(5, withParams(kOperationResponse, 0x2019, 2, {})));
    // A data phase in several Data packets, with a stray packet of another transaction between them.
    put("transport_receive", 9,
        selector(0, cat({buildStartData(2, info.size()), buildData(2, info.data(), 10),
                         buildData(5, info.data(), 4), buildData(2, info.data() + 10, info.size() - 10),
                         buildEndData(2), ok2})));

    // Failure responses the transport maps onto its own results, each to a later retry of the partial
    // read (transactions 2, 3, ...), so one input walks through several of them.
    {
        Bytes replies;
        uint32_t tid = 2;
        for (uint16_t code :
             {0x201E, 0x200F, 0x201D, 0xA102, 0xA103, 0xA104, 0xA105, 0xA106, 0xAFFF, 0x2002}) {
            // Each response takes the next transaction, so the ten codes answer 2 to 11 in list
            // order. A gap would leave a retry without its matching answer.
            const Bytes r = fuzz::response(code, tid++);
            replies.insert(replies.end(), r.begin(), r.end());
        }
        put("transport_receive", 10, selector(5, replies));
        // The same run of failures is replayed against a second operation.
        put("transport_receive", 11, selector(3, replies));
    }
    // DeviceInfo at session opening: it offers the vendor version operation, which comes next (tid 3).
    put("transport_receive", 12,
        selector(8, cat({fuzz::dataPhase(2, info), ok2, withParams(kOperationResponse, 0x2001, 3, {310})})));
    put("transport_receive", 13, selector(9, cat({fuzz::dataPhase(2, Bytes{0x2C, 0x01, 1, 2}), ok2})));

    // The framing alone: rules byte (0 command, 1 event, 2 Init), chunk seed, then the stream.
    put("packet_reader", 0,
        cat({Bytes{0, 3}, buildStartData(2, 40), buildData(2, image.data(), 20),
             buildData(3, image.data(), 8), buildData(2, image.data() + 20, 20), buildEndData(2), ok2}));
    // Chunk seed 0 makes the target ask for chunks of 1, 18, 35 and so on, so the first header
    // arrives in pieces. The eight raw bytes are a bare header of type 8 announcing 0x200000 bytes
    // that never come; the next event follows it at once.
    put("packet_reader", 1,
        cat({Bytes{1, 0}, withParams(kEvent, 0xC203, 0, {1, 2, 3, 4}), buildProbeRequest(),
             Bytes{0, 0, 0x20, 0, 8, 0, 0, 0}, withParams(kEvent, 0xC201, 0, {})}));
    put("packet_reader", 2, cat({Bytes{2, 9}, buildProbeRequest(), ack, evAck}));
    {
        Bytes longCancel(5000, 0);  // longer than the staging room: kept in part, skipped to its end
        // The length field must equal the bytes really present, since the skip to the packet's end
        // has to stop exactly where ok2 begins.
        writeU32(longCancel.data(), static_cast<uint32_t>(longCancel.size()));
        writeU32(longCancel.data() + 4, kCancel);
        // Chunks are at most 97 bytes, so the 5000-byte packet is spread over more than fifty
        // feeds.
        put("packet_reader", 3, cat({Bytes{0, 200}, longCancel, ok2}));
    }

    // These seeds carry no selector or size byte, because the target writes its whole input to the
    // event socket.
    put("transport_events", 0, withParams(kEvent, 0xC203, 0, {0x5004, 1, 2}));
    put("transport_events", 1,
        cat({buildProbeRequest(), buildProbeResponse(), withParams(kEvent, 0xC201, 0, {})}));
    put("transport_events", 2,
        cat({withParams(kEvent, 0xC202, 0, {1}), withParams(kEvent, 0xC204, 0, {1, 2, 3, 4})}));

    // The in-process waits: a read-size byte first.
    put("reply_wait", 0, cat({Bytes{0, 5}, fuzz::dataPhase(2, info), ok2}));
    // Mode 2 picks the 100-byte host buffer without the exact flag, so the 40-byte phase fits into
    // it.
    put("reply_wait", 1,
        cat({Bytes{2, 90}, fuzz::dataPhase(2, image), withParams(kOperationResponse, 0x2001, 2, {1, 2})}));
    // Mode 6 is the same 100-byte buffer (6 % 4 = 2) with the exact flag (6 & 4) set. A 40-byte
    // phase isn't exactly 100, so it may not land there.
    put("reply_wait", 2, cat({Bytes{6, 1}, fuzz::dataPhase(2, image), ok2}));
    // Mode 1 offers 16 bytes for a phase of 43, which is too small. The phase is split after 10
    // bytes, with a packet of transaction 5 in between and an event before the response.
    put("reply_wait", 3,
        cat({Bytes{1, 7}, buildStartData(2, info.size()), buildData(2, info.data(), 10),
             buildData(5, info.data(), 4), buildData(2, info.data() + 10, info.size() - 10), buildEndData(2),
             withParams(kEvent, 0xC201, 0, {}), ok2}));
    // StartData announces 41 bytes, but 40 arrive and the response comes without an EndData: the
    // phase that stays incomplete.
    put("reply_wait", 4, cat({Bytes{3, 3}, buildStartData(2, 41), buildData(2, image.data(), 40), ok2}));
    put("init_waits", 0, cat({Bytes{4}, lengthPrefixed(ack, evAck)}));
    put("init_waits", 1,
        cat({Bytes{0}, lengthPrefixed(cat({buildProbeRequest(), ack}), cat({initFail(2), evAck}))}));
    put("init_waits", 2, cat({Bytes{9}, lengthPrefixed(initFail(1), Bytes{})}));
    put("event_channel", 0, cat({Bytes{3}, withParams(kEvent, 0xC203, 0, {0x5004, 1, 2})}));
    put("event_channel", 1,
        cat({Bytes{0}, buildProbeRequest(), buildProbeResponse(), withParams(kEvent, 0xC201, 0, {}),
             withParams(kEvent, 0xC204, 0, {1, 2, 3, 4})}));

    putText("ssdp_reply", 0,
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT: \r\n"
            "LOCATION: http://192.168.122.1:64321/dd.xml\r\n"
            "SERVER: Linux/5.10 UPnP/1.0 Vantor Corporation VantorImagingDevice/1.0\r\n"
            "ST: urn:schemas-vantor-com:service:VantorImagingDevice:1\r\n"
            "USN: uuid:00000000-0000-0000-0000-0123456789ab::urn:schemas-vantor-com:service:1\r\n\r\n");
    // Header names are in lower case, the order is reversed and no line end follows the location,
    // so its value runs to the end of the text rather than to a CR.
    putText("ssdp_reply", 1,
            "NOTIFY * HTTP/1.1\r\nserver: UPnP/1.0 Vantor Corporation VantorImagingDevice/2.0\r\n"
            "location: http://10.0.0.2:8080/dd.xml");

    const std::string dd =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n<device>\r\n"
        "  <friendlyName>Studio Camera</friendlyName>\r\n  <manufacturer>Vantor "
        "Corporation</manufacturer>\r\n"
        "  <UDN>uuid:00000000-0000-0000-0000-0123456789ab</UDN>\r\n</device>\r\n</root>\r\n";
    const std::string imaging =
        "<?xml version=\"1.0\"?>\r\n<X_DigitalImagingDesc>\r\n  <X_ModelName>KX-100</X_ModelName>\r\n"
        "  <X_MacAddress>01:23:45:67:89:ab</X_MacAddress>\r\n"
        "  <X_PTP_PairingNecessity>Necessary</X_PTP_PairingNecessity>\r\n"
        "  <X_FirmwareVersion>1.02</X_FirmwareVersion>\r\n"
        "  <X_PTP_MediaServerSupport>Enable</X_PTP_MediaServerSupport>\r\n"
        "  <X_SSH_Support>Enable</X_SSH_Support>\r\n  <X_SerialVersion>0001</X_SerialVersion>\r\n"
        "  <X_WakeOnLAN><X_Function >Enable</X_Function></X_WakeOnLAN>\r\n</X_DigitalImagingDesc>\r\n";
    const std::string imagingNoMac =
        "<X_DigitalImagingDesc><X_ModelName>KX</X_ModelName><X_FirmwareVersion>1.0</X_FirmwareVersion>"
        "</X_DigitalImagingDesc>";
    // The NUL separates the two documents. It is built as a one-character string because appending
    // the literal "\0" would add nothing.
    putText("description_xml", 0, dd + std::string(1, '\0') + imaging);
    putText("description_xml", 1, dd + std::string(1, '\0') + imagingNoMac);
    {
        // This header announces a length of 0 whatever body is appended; the http_reply seed built
        // from sized carries the true length, so both forms are covered.
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n";
        const std::string first = ok + dd;
        const Bytes a(first.begin(), first.end());
        const std::string second = ok + imaging;
        put("description_fetch", 0, lengthPrefixed(a, Bytes(second.begin(), second.end())));
        const std::string sized =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(dd.size()) + "\r\n\r\n" + dd;
        put("http_reply", 0, cat({Bytes{7}, Bytes(sized.begin(), sized.end())}));
        put("http_reply", 1, cat({Bytes{0}, Bytes(second.begin(), second.end())}));
        const std::string third = ok + imagingNoMac;
        put("description_fetch", 1, lengthPrefixed(a, Bytes(third.begin(), third.end())));
    }

    ts::DeviceDescription desc;
    // The braces zero the whole struct, so text fields not filled below are empty strings.
    ts::DescriptionFields f{};
    std::strcpy(f.friendlyName, "Studio Camera");
    std::strcpy(f.modelName, "KX-100");
    std::strcpy(f.udn, "00000000-0000-0000-0000-0123456789ab");
    std::strcpy(f.pairingNecessity, "Necessary");
    std::strcpy(f.firmwareVersion, "1.02");
    std::strcpy(f.mediaServerSupport, "Enable");
    // The same six bytes that the imaging document spells as text.
    const uint8_t mac[6] = {1, 0x23, 0x45, 0x67, 0x89, 0xab};
    std::memcpy(f.macAddress, mac, 6);
    f.sshSupport = 1;
    f.wakeOnLan = 1;
    // Taken from the lowest byte up, the number is C0 A8 00 01, the four parts of the host in the
    // URL.
    ts::fillDescription(desc, 0x0100A8C0, f, "http://192.168.0.1:64321/dd.xml");
    uint32_t blobSize = 0;
    uint8_t* blob = ts::serializeDescription(desc, &blobSize);
    put("description_blob", 0, Bytes(blob, blob + blobSize));
    // The blob belongs to the caller and is released with free. The seed has its own copy by now,
    // and the pointer is reused for the second blob.
    std::free(blob);
    desc.setLocation(nullptr);
    blob = ts::serializeDescription(desc, &blobSize);
    put("description_blob", 1, Bytes(blob, blob + blobSize));
    std::free(blob);

    putText("port_from_url", 0, "http://192.168.0.1:64321/dd.xml");
    // No port is named here, so the target's two calls may return their different defaults and its
    // comparison is skipped. Seed 0 names 64321, one of those defaults, yet is still compared
    // because the other call doesn't return 1.
    putText("port_from_url", 1, "http://10.0.0.2/dd.xml");
    putText("port_from_url", 2, "http://127.0.0.1:8080/liveview/stream");
    // The bracketed host has colons of its own ahead of the one that starts the port.
    putText("port_from_url", 3, "http://[::1]:15740/");

    // Live-view streams: capacity (u16), frame count, then headers and chunks; frames of 16 + 8 + 4 bytes.
    const std::string lvFrame = std::string("\x10\0\0\0\x08\0\0\0\x18\0\0\0\x04\0\0\0", 16) + "JPEGJPEGxtra";
    // The prefix needs its explicit length because it starts with a NUL. Its bytes give a capacity
    // of 0x0400 = 1024 and 1 + 3 % 8 = 4 reads, more than the frames in any of these seeds.
    const std::string lvHead = std::string("\x00\x04\x03", 3) + "\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 1c is 28, one whole frame. If lvFrame changes length, the sizes
    // in all three seeds must change with it.
    putText("liveview_stream", 0, lvHead + "1c\r\n" + lvFrame + "\r\n" + "1c\r\n" + lvFrame + "\r\n");
    // 38 is 56, two frames in one chunk, so reading the first leaves bytes to carry over. The
    // third frame is split into 5 and 17 (23) bytes, inside its 16-byte header, and a zero chunk
    // ends the stream.
    putText("liveview_stream", 1,
            lvHead + "38\r\n" + lvFrame + lvFrame + "\r\n" + "5\r\n" + lvFrame.substr(0, 5) + "\r\n17\r\n" +
                lvFrame.substr(5) + "\r\n0\r\n\r\n");
    // The split is a (10) plus 12 (18) bytes, again inside the frame header, and the second size
    // line carries a chunk extension after the semicolon.
    putText("liveview_stream", 2,
            lvHead + "a\r\n" + lvFrame.substr(0, 10) + "\r\n12;x=y\r\n" + lvFrame.substr(10) + "\r\n");

    putText("camera_text", 0, "Studio Camera");
    putText("camera_text", 1, "Kamera \xc3\xa9\xe2\x82\xac \xf0\x9f\x93\xb7");
    // The previous seed has complete UTF-8 sequences of two, three and four bytes; this one has a
    // lead byte followed by a space and ends in the middle of a sequence.
    putText("camera_text", 2, "broken \xc3 \xed\xa0\x80 \xf4\x90\x80\x80 \xe0\x80");
    return 0;
}
