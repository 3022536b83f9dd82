// The log formatter: filtering, line heads, the compact form, cutting, and whole lines from threads.
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/log.h"

using ts::LogTarget;
using ts::LogWrite;

namespace {

// Shape match: '#' is one digit, '*' one or more digits, everything else stands for itself.
bool shaped(const std::string& text, const char* pattern) {
    // i is the position in the text, moved on by each pattern character that matches.
    size_t i = 0;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '#' || *p == '*') {
            // The length test comes first so that text[i] is never read past the end. The cast is
            // needed because isdigit is undefined for negative char values.
            if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            ++i;
            // '*' takes every digit it can and never gives one back, so a '#' directly after it
            // could not match. "##*" asks for at least three digits.
            if (*p == '*')
                while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        } else {
            if (i >= text.size() || text[i] != *p) return false;
            ++i;
        }
    }
    // Leftover text is a mismatch, so a pattern describes the whole line and not just its start.
    return i == text.size();
}

// Takes the debug-output lines for the length of a test.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { plat::setDebugSink(&LogTest::take, this); }
    void TearDown() override { plat::setDebugSink(nullptr, nullptr); }

    // Lines are kept in UTF-16 as they arrive, which lets the cutting test count units. The lock
    // matters because several threads may write at once.
    static void take(const char16_t* line, std::size_t len, void* self) {
        auto* t = static_cast<LogTest*>(self);
        std::lock_guard<std::mutex> lock(t->mutex_);
        t->wide_.emplace_back(line, len);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& w : wide_) out.push_back(plat::wideToNarrow(w.data(), w.size()));
        return out;
    }
    std::vector<std::u16string> wide() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wide_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::u16string> wide_;
};

}  // namespace

// A line is written when mask and category share a bit among the lower 24. 0x1000 with 0x3000
// shares 0x1000 and passes; 0x3000000 with 0x2000000 shares only a higher bit and does not.
TEST_F(LogTest, FilterByCategoryAndMask) {
    struct Case {
        uint32_t mask;
        uint32_t category;
        bool written;
    };
    const Case cases[] = {
        {0, 0x1000, false},
        {0, 0x2000, false},
        {0, 0xFFFFFFFF, false},
        {0x1000, 0x3000, true},  // the failure bit passes
        {0x1000, 0x2000, false},
        {0x2000, 0x4000, false},
        {0xFFFFFFFF, 0x1000000, false},  // bits above 23 alone select nothing
        {0xFFFFFFFF, 0x6000000, false},
        {0x3000000, 0x2000000, false},
        {0x400000, 0x400000, true},
        {0x1, 0x1, true},
    };
    LogTarget t;
    for (const Case& c : cases) {
        t.mask = c.mask;
        // Lines pile up over the cases, so each case is judged by the growth and not by the total.
        size_t before = lines().size();
        LogWrite(&t, c.category, "x");
        EXPECT_EQ(lines().size() - before, c.written ? 1u : 0u) << std::hex << c.mask << " " << c.category;
    }
    // A null target is allowed and writes nothing.
    LogWrite(nullptr, 0x2000, "nothing");
    EXPECT_EQ(lines().size(), 3u);  // the three passing cases only
}

// Bit 0x1000000 in the mask alone adds the numeric stamp, while local time wants 0x2000000 in mask
// and category. The device head shows the low 32 bits in hex without leading zeros, but is left
// out only when the whole 64-bit id is 0.
TEST_F(LogTest, HeadsInOrder) {
    struct Case {
        uint32_t mask;
        uint32_t category;
        uint64_t device;
        const char* pattern;
    };
    const Case cases[] = {
        {0x3000, 0x2000, 0, "[Tessaly SDK -Adaptor] Connect."},
        {0x3000, 0x3000, 0x1234567890abcdefULL, "[Tessaly SDK -Adaptor][Dev:90abcdef] Connect."},
        {0x2000, 0x2000, 0x100000000ULL, "[Tessaly SDK -Adaptor][Dev:0] Connect."},  // an id, low half 0
        {0x2003000, 0x2000, 0xABCDEF, "[Tessaly SDK -Adaptor][Dev:abcdef] Connect."},
        {0x2003000, 0x2002000, 0xABCDEF, "[Tessaly SDK -Adaptor][##:##:##.###][Dev:abcdef] Connect."},
        {0x3000, 0x2002000, 0xABCDEF,
         "[Tessaly SDK -Adaptor][Dev:abcdef] Connect."},  // local time needs both
        {0x1002000, 0x2000, 0, "[Tessaly SDK -Adaptor][############*] Connect."},
        {0xFFF, 0x41, 0, "[Tessaly SDK -Core][############*] Connect."},
        {0xFFFFFF, 0x2001, 0, "[Tessaly SDK -Core] Connect."},  // a core bit wins
        {0x3002000, 0x2042000, 5, "[Tessaly SDK -Adaptor][############*][##:##:##.###][Dev:5] Connect."},
        {0xFF000000u, 0x40, 0, ""},  // no selecting bit: nothing
    };
    for (const Case& c : cases) {
        LogTarget t{c.device, c.mask};
        size_t before = lines().size();
        LogWrite(&t, c.category, "Connect.");
        auto all = lines();
        // An empty pattern stands for a case that must write no line, so there is no last line to
        // match.
        if (!*c.pattern) {
            EXPECT_EQ(all.size(), before);
            continue;
        }
        // This has to stop the test on failure, because all.back() below would otherwise read an
        // older line or an empty list.
        ASSERT_EQ(all.size(), before + 1) << c.pattern;
        EXPECT_TRUE(shaped(all.back(), c.pattern)) << all.back();
    }
}

TEST_F(LogTest, TimeStampIsUtcMilliseconds) {
    LogTarget t{0, 0x1002000};
    // Clock readings on both sides of the call bracket the stamp, so no tolerance is needed.
    uint64_t before = plat::wallMs();
    LogWrite(&t, 0x2000, "t");
    uint64_t after = plat::wallMs();
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(shaped(all[0], "[Tessaly SDK -Adaptor][*] t")) << all[0];
    // The number starts right behind the opening bracket, and stoull stops at the closing one. The
    // shape check above makes sure that digits stand there.
    uint64_t stamp = std::stoull(all[0].substr(std::string("[Tessaly SDK -Adaptor][").size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

// Bit 0x4000000 in the category is enough to choose this form: the second target's mask lacks it.
// The 0x2000 bit still has to pass the filter. Here the device id is decimal, and 0 is printed
// rather than left out.
TEST_F(LogTest, CompactForm) {
    LogTarget t{1234567, 0xFFFFFFFF};
    LogWrite(&t, 0x4002000, "step %d", 3);
    LogTarget zero{0, 0x2000};
    LogWrite(&zero, 0x4002000, "m");
    auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(shaped(all[0], "##:##.###,1234567,step 3")) << all[0];
    EXPECT_TRUE(shaped(all[1], "##:##.###,0,m")) << all[1];
}

TEST_F(LogTest, MessageTextIsNotFormattedAgain) {
    LogTarget t{0, 0x2000};
    // The percent signs arrive as an argument and must come out unchanged. A second formatting
    // pass would look for arguments that were never given.
    LogWrite(&t, 0x2000, "%s", "100% done %d %s %n");
    LogWrite(&t, 0x2000, "rate %d%%", 5);
    LogWrite(&t, 0x2000, "name %s", "caf\xC3\xA9");
    auto all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "[Tessaly SDK -Adaptor] 100% done %d %s %n");
    EXPECT_EQ(all[1], "[Tessaly SDK -Adaptor] rate 5%");
    // Compared in UTF-16, where the two UTF-8 bytes C3 A9 have become the single unit 00E9.
    EXPECT_EQ(wide()[2], u"[Tessaly SDK -Adaptor] name caf\u00e9");
}

// The limit of 16383 units applies to the message alone; the head comes on top of it.
TEST_F(LogTest, LongMessagesAreCut) {
    const std::u16string head = u"[Tessaly SDK -Adaptor] ";
    LogTarget t{0, 0x2000};
    LogWrite(&t, 0x2000, "%s", std::string(20000, 'a').c_str());
    // Two-byte characters: the cut counts UTF-16 units, not bytes.
    std::string accents;
    // 20000 characters are 40000 bytes here, so a cut by bytes would keep far fewer than 16383
    // characters.
    for (int i = 0; i < 20000; ++i) accents += "\xC3\xA9";
    LogWrite(&t, 0x2000, "%s", accents.c_str());
    // A surrogate pair across the limit is dropped whole.
    LogWrite(&t, 0x2000, "%s%s", std::string(ts::kLogMaxChars - 1, 'b').c_str(), "\xF0\x9F\x98\x80");
    // A message of exactly the limit stays whole.
    LogWrite(&t, 0x2000, "%s", std::string(ts::kLogMaxChars, 'c').c_str());

    auto w = wide();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], head + std::u16string(16383, u'a'));
    EXPECT_EQ(w[1], head + std::u16string(16383, u'\u00e9'));
    // 16382 units plus the pair's two would make 16384, one too many. Keeping half of the pair
    // would leave an invalid character, so the line ends after the last 'b'.
    EXPECT_EQ(w[2], head + std::u16string(16382, u'b'));
    EXPECT_EQ(w[3], head + std::u16string(16383, u'c'));
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
    LogTarget t{7, 0x2000};
    // Keep the thread count at ten or below: the pattern and the parsing further down take the
    // thread number as one digit.
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kLines; ++k) LogWrite(&t, 0x2000, "thread %d line %d %s", i, k, "payload");
        });
    for (auto& th : threads) th.join();
    auto all = lines();
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    const std::string head = "[Tessaly SDK -Adaptor][Dev:7] thread ";
    for (const auto& l : all) {
        // Lines mixed together by two threads would break this shape. It also has to hold before
        // the fixed offsets below are used.
        ASSERT_TRUE(shaped(l, (head + "# line * payload").c_str())) << l;
        int th = l[head.size()] - '0';
        // Seven characters lie between the head and the line number: the thread digit and " line
        // ".
        int k = std::stoi(l.substr(head.size() + 7));
        // Checked before th is used as an index into next.
        ASSERT_LT(th, kThreads);
        EXPECT_EQ(k, next[th]++);  // each thread's lines in its own order
    }
}

// This call takes no target, so there is no filter and no head. A null text adds no line, which
// leaves the count at one.
TEST_F(LogTest, DebugOutputWritesTheTextAsOneLine) {
    ts::DebugOutput(u"plain \u00e9 line");
    ts::DebugOutput(nullptr);
    auto w = wide();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], u"plain \u00e9 line");
}
