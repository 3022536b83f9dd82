// Dynamic loading and folders, the debug output, and UTF-8/UTF-16 conversion.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/platform.h"

using namespace plat;

// Checks library loading, folder queries, debug output and text conversion of the platform layer
// on Linux. The debug output test changes process-wide state, first the sink and then descriptor
// 2, and puts both back before it ends. The text tests send the same input through the string,
// sizing and buffer forms of narrowToWide and expect them to agree. Malformed text becomes U+FFFD,
// and a buffer that is too small is left unwritten except by the prefix form, which stops at a
// whole character.
TEST(DynLoad, LoadFindAndFree) {
    void* lib = loadLibrary("libm.so.6");
    ASSERT_NE(lib, nullptr);
    using Fn = double (*)(double);
    Fn fn = reinterpret_cast<Fn>(findSymbol(lib, "fabs"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(-2.5), 2.5);
    EXPECT_EQ(findSymbol(lib, "no_such_symbol_here"), nullptr);
    freeLibrary(lib);
    EXPECT_EQ(loadLibrary("/no/such/library.so"), nullptr);
    EXPECT_EQ(loadLibrary(""), nullptr);
    EXPECT_EQ(findSymbol(nullptr, "fabs"), nullptr);
    freeLibrary(nullptr);
}

TEST(DynLoad, Folders) {
    std::string prog = programDir();
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog[0], '/');
    EXPECT_NE(prog.back(), '/');
    // Ties the test to its executable's name: the folder found must hold an executable file called
    // unit_platform.
    EXPECT_EQ(access((prog + "/unit_platform").c_str(), X_OK), 0) << prog;
    // Linked into the test program, the module is the program itself.
    EXPECT_EQ(moduleDir(), prog);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(currentDir(), cwd);
}

namespace {
void collect(const char16_t* line, std::size_t len, void* context) {
    static_cast<std::vector<std::u16string>*>(context)->emplace_back(line, len);
}
}  // namespace

TEST(DebugOutput, SinkTakesWholeLinesAndDefaultWritesUtf8ToStderr) {
    std::vector<std::u16string> lines;
    setDebugSink(&collect, &lines);
    debugOutput(u"first line", 10);
    debugOutput(u"h\u00e9", 2);
    // The sink was given the address of a local vector, so it must be removed before that vector
    // goes away. This also brings back the default output tested next.
    setDebugSink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"first line");
    EXPECT_EQ(lines[1], u"h\u00e9");

    // Default: stderr, UTF-8, one line end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(2);
    ASSERT_EQ(dup2(fds[1], 2), 2);
    // The length counts UTF-16 units: four letters, a space and a surrogate pair make 7. In UTF-8
    // that is 10 bytes, plus the line end.
    debugOutput(u"caf\u00e9 \U0001F600", 7);
    // Descriptor 2 and fds[1] both refer to the pipe's write end. Both must be let go before the
    // read, or missing output would block it instead of giving end of file.
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "caf\xC3\xA9 \xF0\x9F\x98\x80\n");
}

TEST(Text, Utf8ToUtf16Cases) {
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;
    };
    const std::u16string bad(1, u'\uFFFD');
    // One U+FFFD replaces the longest start of a valid sequence: E2 82 gives one. In E0 80 AF the
    // 80 may not follow E0, so each of the three bytes is replaced on its own.
    const Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "\xC3\xA9", u"\u00e9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20ac"},
        {"surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"stray continuation", "a\x80z", u"a" + bad + u"z"},
        {"invalid lead", "\xFF", bad},
        {"cut short", "\xE2\x82", bad},
        {"cut short then ascii", "\xE2\x82z", bad + u"z"},
        {"overlong", "\xC0\xAF", bad + bad},
        {"overlong three", "\xE0\x80\xAF", bad + bad + bad},
        {"encoded surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"above range", "\xF4\x90\x80\x80", bad + bad + bad + bad},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(narrowToWide(c.in.data(), c.in.size()), c.out) << c.name;
        // No case has 99 units, so a call that failed to set needed would show.
        std::size_t needed = 99;
        EXPECT_EQ(narrowToWide(c.in.data(), c.in.size(), nullptr, 0, &needed), 0u) << c.name;
        EXPECT_EQ(needed, c.out.size()) << c.name;
        std::vector<char16_t> dst(c.out.size());
        EXPECT_EQ(narrowToWide(c.in.data(), c.in.size(), dst.data(), dst.size()), c.out.size()) << c.name;
        EXPECT_EQ(std::u16string(dst.begin(), dst.end()), c.out) << c.name;
    }
}

TEST(Text, RoundTripAndLoneSurrogates) {
    const std::string text = "Kamera \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7 end";
    std::u16string wide = narrowToWide(text.data(), text.size());
    EXPECT_EQ(wide, u"Kamera \u00e9t\u00e9 \u20ac \U0001F4F7 end");
    EXPECT_EQ(wideToNarrow(wide.data(), wide.size()), text);

    // The high half 0xD83D and the low half 0xDE00 have a letter between them and form no pair, so
    // each becomes U+FFFD, bytes EF BF BD.
    const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDE00};
    EXPECT_EQ(wideToNarrow(lone, 4),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(wideToNarrow(nullptr, 3), "");
    EXPECT_EQ(narrowToWide(nullptr, 3), u"");
}

TEST(Text, ConversionIntoTooSmallBufferWritesNothing) {
    char16_t dst[4] = {u'x', u'x', u'x', u'x'};
    std::size_t needed = 0;
    EXPECT_EQ(narrowToWide("hello", 5, dst, 4, &needed), 0u);
    EXPECT_EQ(needed, 5u);
    EXPECT_EQ(dst[0], u'x');
}

TEST(Text, PrefixNeverSplitsASurrogatePair) {
    const std::string text =
        "ab\xF0\x9F\x98\x80"
        "c";
    char16_t dst[8] = {};
    // The text is 5 units long: a, b, a pair and c. Room for 3 would cut the pair in half, so only
    // 2 are written; room for 4 takes it whole.
    EXPECT_EQ(narrowToWidePrefix(text.data(), text.size(), dst, 3), 2u);
    EXPECT_EQ(narrowToWidePrefix(text.data(), text.size(), dst, 4), 4u);
    EXPECT_EQ(dst[2], 0xD83D);
    EXPECT_EQ(dst[3], 0xDE00);
    EXPECT_EQ(narrowToWidePrefix(text.data(), text.size(), dst, 8), 5u);
    EXPECT_EQ(narrowToWidePrefix(text.data(), text.size(), dst, 0), 0u);
}
