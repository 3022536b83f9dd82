// Reading the description documents, bytes in: the element table, its special rules and broken
// documents. The fetch over sockets is tested in fetch_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "discovery/description_fetch.h"
#include "emulator/description_docs.h"

namespace {

using ts::DescriptionFields;

struct Read {
    bool ok = false;
    // Starts zeroed, so a field the reader does not fill shows up as an empty text or 0.
    DescriptionFields f{};
};

// Turns the structured documents into their two texts and reads them without a socket. The tests
// change a member of the structure and look at what comes out here.
Read readDocs(const emu::DescriptionDocs& docs) {
    Read r;
    const std::string dd = docs.ddXml();
    const std::string im = docs.imagingXml();
    r.ok = ts::readDescriptionDocuments(dd.c_str(), im.c_str(), &r.f);
    return r;
}

TEST(DescriptionDocuments, DefaultCameraReadsWhole) {
    emu::DescriptionDocs docs;
    // The blank behind the function name is needed for the flag to be set; WakeOnLanFunctionRule
    // shows what happens without it.
    docs.wakeOnLan = "<X_Function >Enable</X_Function>";
    docs.sshSupport = "Enable";
    Read r = readDocs(docs);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.f.friendlyName, "Emulated Camera");
    EXPECT_STREQ(r.f.udn, "00000000-0000-1010-8000-0123456789ab");
    EXPECT_STREQ(r.f.modelName, "ZRDA-2");
    const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(std::memcmp(r.f.macAddress, mac, 6), 0);
    EXPECT_STREQ(r.f.pairingNecessity, "Necessary");
    EXPECT_STREQ(r.f.firmwareVersion, "2.00");
    EXPECT_STREQ(r.f.mediaServerSupport, "Enable");
    EXPECT_STREQ(reinterpret_cast<const char*>(r.f.serialVersion), "SN0001");
    EXPECT_EQ(r.f.sshSupport, 1u);
    EXPECT_EQ(r.f.wakeOnLan, 1u);
}

// Required and optional elements: which absences fail the description.
TEST(DescriptionDocuments, MissingElements) {
    struct Case {
        const char* name;
        // A pointer to a member lets one loop remove a different element per row.
        std::optional<std::string> emu::DescriptionDocs::*field;
        bool ok;
    } cases[] = {
        {"friendlyName", &emu::DescriptionDocs::friendlyName, true},
        {"udn", &emu::DescriptionDocs::udn, false},
        {"modelName", &emu::DescriptionDocs::modelName, false},
        {"pairing", &emu::DescriptionDocs::pairingNecessity, true},
        {"firmware", &emu::DescriptionDocs::firmwareVersion, false},
        {"mediaServer", &emu::DescriptionDocs::mediaServerSupport, true},
        {"ssh", &emu::DescriptionDocs::sshSupport, true},
        {"serial", &emu::DescriptionDocs::serialVersion, true},
        {"wakeOnLan", &emu::DescriptionDocs::wakeOnLan, true},
    };
    // Each row starts from complete documents, so one element is absent at a time. The MAC element
    // is not in the table because its absence has a rule of its own, the fallback to the UDN.
    for (const Case& c : cases) {
        emu::DescriptionDocs docs;
        docs.*(c.field) = std::nullopt;
        EXPECT_EQ(readDocs(docs).ok, c.ok) << c.name;
    }
    emu::DescriptionDocs docs;
    docs.friendlyName.reset();
    docs.pairingNecessity.reset();
    docs.mediaServerSupport.reset();
    Read r = readDocs(docs);
    EXPECT_STREQ(r.f.friendlyName, "");
    // An absent pairing element is read as a definite "Unnecessary", while the other two optional
    // texts stay empty.
    EXPECT_STREQ(r.f.pairingNecessity, "Unnecessary");
    EXPECT_STREQ(r.f.mediaServerSupport, "");
}

// Start tag present, end tag missing: which ones fail.
TEST(DescriptionDocuments, MissingEndTags) {
    struct Case {
        const char* doc;  // "dd" or "im"
        const char* endTag;
        bool ok;
    } cases[] = {
        {"dd", "</friendlyName>", false},      {"dd", "</UDN>", false},
        {"im", "</X_ModelName>", false},       {"im", "</X_PTP_PairingNecessity>", true},
        {"im", "</X_FirmwareVersion>", false}, {"im", "</X_PTP_MediaServerSupport>", false},
        {"im", "</X_SSH_Support>", true},      {"im", "</X_SerialVersion>", false},
        {"im", "</X_MacAddress>", false},
    };
    for (const Case& c : cases) {
        emu::DescriptionDocs docs;
        // Filled in so that the element, and with it an end tag to remove, is in the document.
        docs.sshSupport = "Enable";
        std::string dd = docs.ddXml(), im = docs.imagingXml();
        // A reference, so the erase below changes the very text that is handed to the reader.
        std::string& target = std::strcmp(c.doc, "dd") == 0 ? dd : im;
        const std::size_t at = target.find(c.endTag);
        // Stops the test when the tag is not in the document; erasing at npos would throw.
        ASSERT_NE(at, std::string::npos) << c.endTag;
        // The start tag and the content stay, so the reader finds an element that begins and does
        // not end.
        target.erase(at, std::strlen(c.endTag));
        DescriptionFields f{};
        EXPECT_EQ(ts::readDescriptionDocuments(dd.c_str(), im.c_str(), &f), c.ok) << c.endTag;
        // An unfinished pairing element is tolerated but gives an empty text. "Unnecessary" is
        // kept for a document without the start tag.
        if (std::strcmp(c.endTag, "</X_PTP_PairingNecessity>") == 0) {
            EXPECT_STREQ(f.pairingNecessity, "");
        }
        // The content "Enable" is still there, but without its end tag it does not set the flag.
        if (std::strcmp(c.endTag, "</X_SSH_Support>") == 0) {
            EXPECT_EQ(f.sshSupport, 0u);
        }
    }
}

// The whole content has to match: a shorter prefix such as "En", a longer word, a leading blank or
// another case all give 0, and none of them fails the description.
TEST(DescriptionDocuments, SshFlagNeedsExactlyEnable) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"Enable", 1}, {"Disable", 0}, {"En", 0}, {"", 0}, {"Enabled", 0}, {" Enable", 0}, {"enable", 0}};
    for (const auto& [content, flag] : cases) {
        emu::DescriptionDocs docs;
        docs.sshSupport = content;
        Read r = readDocs(docs);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.f.sshSupport, flag) << content;
    }
}

TEST(DescriptionDocuments, SerialVersionIsStoredWholeOrNotAtAll) {
    // The lengths lie on both sides of the limit: 63 characters and a terminator fill the 64-byte
    // field, 64 no longer fit.
    for (std::size_t len : {0u, 1u, 63u, 64u, 200u}) {
        emu::DescriptionDocs docs;
        docs.serialVersion = std::string(len, 'S');
        Read r = readDocs(docs);
        ASSERT_TRUE(r.ok);
        // The search for the end stops at 64 because the field may be full without a terminator,
        // as in the description object's tests.
        const std::string got(reinterpret_cast<const char*>(r.f.serialVersion),
                              strnlen(reinterpret_cast<const char*>(r.f.serialVersion), 64));
        // Too long a value leaves the field empty instead of being cut as the other texts are, yet
        // the description still succeeds.
        EXPECT_EQ(got, len <= 63 ? std::string(len, 'S') : std::string()) << len;
    }
}

// The content must begin with the function element at its first character, so a blank or line
// break before it gives 0. In the row without a blank after the name the first '>' is passed over;
// the next one closes the end tag, and no "Enable" follows it.
TEST(DescriptionDocuments, WakeOnLanFunctionRule) {
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"<X_Function >Enable</X_Function>", 1},
        {"<X_Function id=\"1\">Enable</X_Function>", 1},
        {"<X_Function>Enable</X_Function>", 0},  // '>' right after the name is passed over
        {" <X_Function >Enable</X_Function>", 0},
        {"\r\n<X_Function >Enable</X_Function>", 0},
        {"<X_Function >Disable</X_Function>", 0},
        {"<X_Function >Enable", 0},
        {"<X_Function", 0},
        {"<X_Function >Enable</X_Function><X_Function >Disable</X_Function>", 1},
        {"<X_Function >Disable</X_Function><X_Function >Enable</X_Function>", 0},  // first only
        {"", 0},
    };
    for (const auto& [content, flag] : cases) {
        emu::DescriptionDocs docs;
        docs.wakeOnLan = content;
        Read r = readDocs(docs);
        // A malformed function turns the flag off and does not fail the description.
        ASSERT_TRUE(r.ok) << content;
        EXPECT_EQ(r.f.wakeOnLan, flag) << content;
    }
}

// Each text keeps one byte of its field for the terminator, which leaves 7 characters for the
// firmware version, 255 for the friendly name, 29 for pairing and 15 for the media server.
// Overlong text is cut and is no failure.
TEST(DescriptionDocuments, TextsAreCutToTheirFields) {
    emu::DescriptionDocs docs;
    docs.firmwareVersion = "1.23456789";
    docs.friendlyName = std::string(300, 'F');
    docs.pairingNecessity = std::string(40, 'P');
    docs.mediaServerSupport = "EnableEnableEnableEnable";
    Read r = readDocs(docs);
    ASSERT_TRUE(r.ok);
    EXPECT_STREQ(r.f.firmwareVersion, "1.23456");
    EXPECT_EQ(std::string(r.f.friendlyName), std::string(255, 'F'));
    EXPECT_EQ(std::string(r.f.pairingNecessity), std::string(29, 'P'));
    EXPECT_STREQ(r.f.mediaServerSupport, "EnableEnableEna");
}

TEST(MacAddressRule, FromTheMacElement) {
    // Length decides: 17 characters are accepted with either separator and in either case, while
    // 16 or 18 are refused.
    const std::pair<const char*, bool> cases[] = {
        {"00:1A:2b:3C:4d:5E", true},   {"00-1A-2b-3C-4d-5E", true},
        {"00:1A:2b:3C:4d:5", false},  // 16 characters
        {"00:1A:2b:3C:4d:5E:", false}, {"", false},
    };
    for (const auto& [text, ok] : cases) {
        emu::DescriptionDocs docs;
        docs.macAddress = text;
        std::uint8_t mac[6] = {};
        EXPECT_EQ(ts::readMacAddress(docs.ddXml().c_str(), docs.imagingXml().c_str(), mac), ok) << text;
        if (ok) {
            const std::uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
            EXPECT_EQ(std::memcmp(mac, want, 6), 0) << text;
        }
        // A MAC element of the wrong length fails the whole description too. It does not lead to
        // the UDN, which is used only when the element is absent.
        EXPECT_EQ(readDocs(docs).ok, ok) << text;
    }
    // Characters that are no hexadecimal digit count as 0.
    emu::DescriptionDocs docs;
    docs.macAddress = "zz:1g:G1:ff:FF:0x";
    std::uint8_t mac[6] = {};
    ASSERT_TRUE(ts::readMacAddress(docs.ddXml().c_str(), docs.imagingXml().c_str(), mac));
    // Each digit is judged on its own: "1g" gives 0x10, "G1" gives 0x01, and "0x" gives 0x00.
    const std::uint8_t want[6] = {0x00, 0x10, 0x01, 0xff, 0xff, 0x00};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
}

TEST(MacAddressRule, FallsBackToTheUdn) {
    struct Case {
        // No value means that the element is missing, which fails; an empty text is an element
        // without content, which gives six zero bytes.
        std::optional<std::string> udn;
        bool ok;
        // The bytes come from the twelve digits of the UDN's last group. In the short row the
        // group is "01234": the digit 4 pairs with a missing one and gives 0x40, and the remaining
        // bytes are 0.
        std::uint8_t mac[6];
    } cases[] = {
        {"00000000-0000-1010-8000-0123456789AB", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
        // Longer than 36: only the first 36 characters count.
        {"00000000-0000-1010-8000-0123456789ABCDEF", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
        // Shorter: missing positions are the digit 0.
        {"00000000-0000-1010-8000-01234", true, {0x01, 0x23, 0x40, 0, 0, 0}},
        {"", true, {0, 0, 0, 0, 0, 0}},
        {std::nullopt, false, {}},
    };
    for (const Case& c : cases) {
        emu::DescriptionDocs docs;
        docs.macAddress.reset();
        docs.udn = c.udn;
        // Filled with nines so that an expected zero must really have been written.
        std::uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
        ASSERT_EQ(ts::readMacAddress(docs.ddXml().c_str(), docs.imagingXml().c_str(), mac), c.ok);
        if (c.ok) {
            // The UDN may be dereferenced here because the row without one expects a failure and
            // does not get this far.
            EXPECT_EQ(std::memcmp(mac, c.mac, 6), 0) << *c.udn;
        }
    }
    // The UDN field itself keeps 36 characters of a longer UUID.
    emu::DescriptionDocs docs;
    docs.udn = std::string(80, 'a');
    Read r = readDocs(docs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::string(r.f.udn), std::string(36, 'a'));
}

// Documents that lie: end tags before start tags, nothing terminated where expected.
TEST(DescriptionDocuments, EndTagBeforeStartTagCountsAsMissing) {
    char out[16];
    // A fill that no expected text contains, so a write by a failing call would be seen.
    std::memset(out, 'x', sizeof out);
    // A proper end tag follows later in the text, but the one in front of the start tag decides.
    EXPECT_EQ(ts::extractElement("</a><a>text</a>", "<a>", "</a>", out, sizeof out),
              ts::ElementResult::NoEndTag);
    EXPECT_EQ(out[0], 'x');  // nothing written
    // An element with nothing in it counts as found and yields an empty text, which differs from
    // both kinds of missing tag.
    EXPECT_EQ(ts::extractElement("<a></a>", "<a>", "</a>", out, sizeof out), ts::ElementResult::Found);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ts::extractElement("<a>abc", "<a>", "</a>", out, sizeof out), ts::ElementResult::NoEndTag);
    EXPECT_EQ(ts::extractElement("abc</a>", "<a>", "</a>", out, sizeof out), ts::ElementResult::NoStartTag);

    // The MAC element with its end tag first, the UDN likewise: clean failures.
    const char* imaging =
        "</X_MacAddress><X_ModelName>M</X_ModelName><X_MacAddress>00:11:22:33:44:55"
        "<X_FirmwareVersion>1</X_FirmwareVersion>";
    const char* dd = "<friendlyName>n</friendlyName><UDN>uuid:00000000-0000-0000-0000-001122334455</UDN>";
    std::uint8_t mac[6];
    // The UDN in dd is usable, but the MAC element has begun in the other document, so its missing
    // end is a failure and no reason to fall back.
    EXPECT_FALSE(ts::readMacAddress(dd, imaging, mac));
    // Without any imaging text the UDN is the only source, and its end tag comes first, so this
    // fails as well.
    EXPECT_FALSE(ts::readMacAddress("</UDN><UDN>uuid:00000000-0000-0000-0000-001122334455", "", mac));
    DescriptionFields f{};
    EXPECT_FALSE(ts::readDescriptionDocuments("</UDN><UDN>uuid:x", imaging, &f));
    // An end tag before the friendly name is a broken friendly name.
    EXPECT_FALSE(ts::readDescriptionDocuments(
        "</friendlyName><friendlyName>n<UDN>uuid:u</UDN>",
        "<X_ModelName>M</X_ModelName><X_FirmwareVersion>1</X_FirmwareVersion>", &f));
}

TEST(DescriptionDocuments, TagsAreFoundAnywhereWithExactCase) {
    // No XML parsing: a tag inside a comment counts, a tag in another case does not.
    const char* dd = "<!-- <friendlyName>c</friendlyName> --><UDN>uuid:abc</UDN>";
    // The lower-case element stands first, so a search that ignored case would stop at the wrong
    // place.
    const char* im =
        "<x_modelname>m</x_modelname><X_ModelName>m</X_ModelName><X_FirmwareVersion>1"
        "</X_FirmwareVersion><X_MacAddress>01:02:03:04:05:06</X_MacAddress>";
    DescriptionFields f{};
    ASSERT_TRUE(ts::readDescriptionDocuments(dd, im, &f));
    EXPECT_STREQ(f.friendlyName, "c");
    // The "uuid:" in front of the identifier is not stored.
    EXPECT_STREQ(f.udn, "abc");
    EXPECT_STREQ(f.modelName, "m");
}

// Every cut of a document: never a read past the text, and no description from a document that
// lost one of its required end tags.
TEST(DescriptionDocuments, EveryCutOfTheDocumentsIsHandled) {
    emu::DescriptionDocs docs;
    docs.wakeOnLan = "<X_Function >Enable</X_Function>";
    const std::string dd = docs.ddXml(), im = docs.imagingXml();
    // Runs from the empty text up to and including the whole document.
    for (std::size_t cut = 0; cut <= im.size(); ++cut) {
        const std::string part = im.substr(0, cut);  // its own heap block, so an overread shows
        DescriptionFields f{};
        const bool ok = ts::readDescriptionDocuments(dd.c_str(), part.c_str(), &f);
        auto has = [&](const char* t) { return part.find(t) != std::string::npos; };
        // An element whose start tag was cut away counts as absent and does no harm; once the
        // start tag is there, the end tag must be too. A cut inside the serial version therefore
        // fails, while a cut just before it passes.
        auto whole = [&](const char* start, const char* end) { return !has(start) || has(end); };
        // The model name and the firmware version are required, so their end tags alone are
        // tested. Pairing, SSH and wake-on-LAN are left out because a cut inside them does not
        // fail the description.
        const bool expected = has("</X_ModelName>") && whole("<X_MacAddress>", "</X_MacAddress>") &&
                              has("</X_FirmwareVersion>") &&
                              whole("<X_PTP_MediaServerSupport>", "</X_PTP_MediaServerSupport>") &&
                              whole("<X_SerialVersion>", "</X_SerialVersion>");
        EXPECT_EQ(ok, expected) << cut;
        if (ok) {
            // The flag may be set only once the end tag of the enclosing element has arrived, even
            // if the function inside it is already complete.
            EXPECT_EQ(f.wakeOnLan, cut == im.size() || has("</X_WakeOnLAN>") ? 1u : 0u) << cut;
        }
    }
    for (std::size_t cut = 0; cut <= dd.size(); ++cut) {
        const std::string part = dd.substr(0, cut);
        DescriptionFields f{};
        const bool ok = ts::readDescriptionDocuments(part.c_str(), im.c_str(), &f);
        // The end of the UDN is the single condition. That holds because the friendly name comes
        // before it: a cut inside the name fails for lack of a UDN anyway.
        EXPECT_EQ(ok, part.find("</UDN>") != std::string::npos) << cut;
    }
}

}  // namespace
