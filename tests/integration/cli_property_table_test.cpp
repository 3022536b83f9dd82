// The property table that tsptp and the emulated camera share: its rows must be usable as they stand,
// and its value layout must round-trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "facts/property_table.h"

namespace {

using namespace tsprop;

// Walks kProperties once and fills both sets on the way, so a repeated code or name fails at the
// second row that carries it. The lookups are compared by address: they must return the row
// itself, not an equal copy.
TEST(PropertyTable, RowsAreUniqueAndTheirInitialValuesAreAccepted) {
    std::set<uint16_t> codes;
    std::set<std::string> names;
    for (const PropertyDef& p : kProperties) {
        EXPECT_TRUE(codes.insert(p.code).second) << "code twice: " << p.code;
        EXPECT_TRUE(names.insert(p.name).second) << "name twice: " << p.name;
        const std::string name = p.name;
        // find_first_of gives npos when none of these characters occurs, so "iso" passes while
        // "ISO" or "iso=800" would fail.
        EXPECT_EQ(name.find_first_of(" ABCDEFGHIJKLMNOPQRSTUVWXYZ="), std::string::npos) << name;
        EXPECT_EQ(findProperty(p.code), &p);
        EXPECT_EQ(findProperty(std::string_view(p.name)), &p);
        if (p.type == ValueType::String) {
            EXPECT_NE(p.initialText, nullptr) << name;
            EXPECT_TRUE(p.choices.empty()) << name;
            // A string row keeps its start value in initialText and has no choices, so the integer
            // checks below do not apply to it.
            continue;
        }
        // A control has no value to keep; every property starts on a value it accepts.
        if (p.kind == Kind::Property) {
            EXPECT_TRUE(acceptsValue(p, p.initial)) << name;
        }
        // Every choice fits the type's width.
        for (const Choice& c : p.choices) {
            // Eight bytes hold the widest integer type, UInt64.
            uint8_t bytes[8];
            encodeInteger(p.type, c.value, bytes);
            int64_t back = 0;
            ASSERT_TRUE(decodeInteger(p.type, bytes, valueSize(p.type), &back));
            // A choice of 300 in a UInt8 row could not come back from its single byte, so the
            // comparison fails for a value too wide for its type.
            EXPECT_EQ(back, c.value) << name << " " << c.label;
            EXPECT_EQ(findChoice(p, std::string_view(c.label)), &c);
        }
    }
    const PropertyDef* release = findProperty(kReleaseControl);
    // Ends the test on null, because the lines below dereference the row.
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->kind, Kind::Control);
    EXPECT_TRUE(acceptsValue(*release, kReleaseCapture));
}

// Each case is encoded, decoded back, then decoded with one byte too few, which for the one-byte
// types means no bytes at all. Negative values show the sign: -1000 in 16 bits is 65536 - 1000 =
// 0xFC18, stored as 0x18, 0xFC, and must decode to -1000 rather than 64536.
TEST(PropertyTable, IntegerLayoutIsLittleEndianAndSignExtends) {
    struct Case {
        ValueType type;
        int64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {ValueType::UInt8, 200, {0xC8}},
        {ValueType::UInt16, 0x1234, {0x34, 0x12}},
        {ValueType::Int16, -1000, {0x18, 0xFC}},
        {ValueType::UInt32, 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}},
        {ValueType::UInt64, 32000000000, {0x00, 0x40, 0x59, 0x73, 0x07, 0x00, 0x00, 0x00}},
        {ValueType::Int8, -1, {0xFF}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(valueSize(c.type));
        encodeInteger(c.type, c.value, out.data());
        EXPECT_EQ(out, c.bytes) << typeName(c.type);
        int64_t back = 0;
        ASSERT_TRUE(decodeInteger(c.type, c.bytes.data(), c.bytes.size(), &back));
        EXPECT_EQ(back, c.value) << typeName(c.type);
        EXPECT_FALSE(decodeInteger(c.type, c.bytes.data(), c.bytes.size() - 1, &back)) << typeName(c.type);
    }
}

TEST(PropertyTable, StringLayoutCountsTheTerminatorAndRejectsShortData) {
    // An empty string is the lone count 0, with no terminator after it.
    EXPECT_EQ(encodeString(u""), std::vector<uint8_t>({0}));
    // The count is in 16-bit units: 'A', 'b' and the terminator make 3, so the whole takes 1 + 3 *
    // 2 = 7 bytes.
    const std::vector<uint8_t> ab = {3, 'A', 0, 'b', 0, 0, 0};
    EXPECT_EQ(encodeString(u"Ab"), ab);
    std::u16string s;
    size_t used = 0;
    ASSERT_TRUE(decodeString(ab.data(), ab.size(), &s, &used));
    EXPECT_EQ(s, u"Ab");
    EXPECT_EQ(used, ab.size());
    // One byte less cuts the terminator in half; with no bytes, as in the next check, even the
    // count is absent.
    EXPECT_FALSE(decodeString(ab.data(), ab.size() - 1, &s));
    EXPECT_FALSE(decodeString(ab.data(), 0, &s));
    // A long string is cut so its count still fits one byte.
    std::vector<uint8_t> longOne = encodeString(std::u16string(300, u'x'));
    EXPECT_EQ(longOne[0], 255);
    // One count byte and 255 units of two bytes make 511 bytes.
    EXPECT_EQ(longOne.size(), 1u + 2 * 255);
}

// Builds the start of each row's Markdown line and searches the README for it character for
// character, so a changed name, code, type or access must be changed there too. Whatever follows
// the last bar is left unchecked.
TEST(PropertyTable, TheReadmeShowsEveryRow) {
    std::ifstream in(std::string(TS_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md";
    std::stringstream text;
    text << in.rdbuf();
    for (const PropertyDef& p : kProperties) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%04X", p.code);
        // A control is listed as "control" whatever its writable flag says.
        const char* access = p.kind == Kind::Control ? "control" : p.writable ? "rw" : "ro";
        const std::string row =
            std::string("| `") + p.name + "` | " + code + " | " + typeName(p.type) + " | " + access + " | ";
        EXPECT_NE(text.str().find(row), std::string::npos) << row;
    }
}

}  // namespace
