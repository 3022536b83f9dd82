// Reference-counted strings: the capacity rule, sharing, appends, formatting, conversion and paths.
#include <gtest/gtest.h>

#include <string>

#include "support/ref_string.h"

using ts::RefString;
using ts::RefWString;

// A capacity is the length plus one for the terminator, rounded up to a multiple of 64: length 63
// needs 64 units and stays at 64, length 64 needs 65 and takes 128.
TEST(RefString, CapacityRule) {
    struct Case {
        int length;
        int capacity;
    };
    for (Case c : {Case{0, 64}, Case{1, 64}, Case{63, 64}, Case{64, 128}, Case{127, 128}, Case{128, 192}}) {
        std::string text(static_cast<size_t>(c.length), 'x');
        RefString s(text.c_str());
        EXPECT_EQ(s.length(), c.length);
        EXPECT_EQ(s.capacity(), c.capacity) << c.length;
        EXPECT_EQ(s.data()[c.length], '\0');
        // The wide string gets the same numbers, so capacity counts characters, not bytes. The
        // temporary u16string lives until the end of the statement, so c_str() is still valid
        // while the constructor reads it.
        RefWString w(std::u16string(static_cast<size_t>(c.length), u'y').c_str());
        EXPECT_EQ(w.capacity(), c.capacity) << c.length;
    }
}

TEST(RefString, AppendGrowsByTheRuleAndReusesTheBuffer) {
    RefString s(std::string(62, 'a').c_str());
    // Kept because the capacity alone cannot tell a reused buffer from a new one of the same size.
    const char* before = s.data();
    s.Append("b");  // 63 characters still fit in 64
    EXPECT_EQ(s.capacity(), 64);
    EXPECT_EQ(s.data(), before);

    // 127 characters and the terminator fill 128 exactly. One more needs 129, which gives 192:
    // growth goes by steps of 64, not by doubling.
    RefString t(std::string(127, 'a').c_str());
    ASSERT_EQ(t.capacity(), 128);
    t.Append("b");
    EXPECT_EQ(t.capacity(), 192);
    EXPECT_EQ(t.length(), 128);
    EXPECT_EQ(std::string(t.data()), std::string(127, 'a') + "b");

    RefWString w(u"ab");
    w.Append(u"cd");
    // A null text appends nothing; the count in the next call takes just the first character of
    // "ef".
    w.Append(nullptr);
    w.Append(u"ef", 1);
    EXPECT_TRUE(w == u"abcde");
}

TEST(RefString, CopiesShareAndAppendMakesUnique) {
    RefWString a(u"camera");
    RefWString b = a;
    EXPECT_TRUE(a.sharesWith(b));
    EXPECT_EQ(a.data(), b.data());
    EXPECT_EQ(a.refCount(), 2u);

    // Writing into the shared block would change a as well, so b moves to its own block first and
    // gives up its reference, which brings both counts to 1.
    b.Append(u" one");
    EXPECT_TRUE(a == u"camera");
    EXPECT_TRUE(b == u"camera one");
    EXPECT_FALSE(a.sharesWith(b));
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_EQ(b.refCount(), 1u);

    // Releasing one sharer drops its reference and leaves the block to a. The released string
    // still reads as an empty, terminated text.
    RefWString c = a;
    c.Release();
    EXPECT_EQ(c.length(), 0);
    EXPECT_EQ(c.data()[0], u'\0');
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_TRUE(a == u"camera");

    // A move hands the reference over instead of adding one, so the count stays 1.
    RefWString moved = std::move(a);
    EXPECT_TRUE(moved == u"camera");
    EXPECT_EQ(moved.refCount(), 1u);
    c = moved;
    // Self-assignment must neither add nor drop a reference: the two owners are moved and c.
    c = c;
    EXPECT_EQ(moved.refCount(), 2u);
}

TEST(RefString, AppendingItsOwnTextWorks) {
    RefString s(std::string(60, 'z').c_str());
    s.Append(s.data());  // the buffer moves while the text is read from it
    EXPECT_EQ(std::string(s.data()), std::string(120, 'z'));
    // Sharing, not size, now forces the new block: 123 characters and the terminator would still
    // fit in 128. The source text again lies in the block being left.
    RefString shared = s;
    s.Append(s.data(), 3);
    EXPECT_EQ(s.length(), 123);
    EXPECT_EQ(shared.length(), 120);
}

TEST(RefString, NullAndEmptyTexts) {
    // A null text acts as an empty one and still gets a buffer, unlike the default constructor,
    // which has capacity 0 but a readable terminator.
    RefString n(nullptr);
    EXPECT_EQ(n.length(), 0);
    EXPECT_EQ(n.capacity(), 64);
    RefString none;
    EXPECT_EQ(none.length(), 0);
    EXPECT_EQ(none.capacity(), 0);
    EXPECT_EQ(none.data()[0], '\0');
    none.Append("x");
    EXPECT_TRUE(none == "x");
    EXPECT_EQ(none.capacity(), 64);
}

// A text of 700 does not fit 256 or 512 but fits 1024, hence three attempts.
TEST(RefString, AppendFormatRetriesWithLargerScratch) {
    struct Case {
        int length;
        int attempts;
    };
    // 256 characters allow 255; then 512, 1024, 1536.
    for (Case c : {Case{10, 1}, Case{255, 1}, Case{256, 2}, Case{511, 2}, Case{700, 3}, Case{1100, 4}}) {
        // The two-character prefix shows that the result counts appended characters alone, and it
        // moves the last one to index length + 1.
        RefWString w(u"> ");
        std::string body(static_cast<size_t>(c.length), 'q');
        EXPECT_EQ(w.AppendFormat("%s", body.c_str()), c.length);
        EXPECT_EQ(ts::AppendFormatAttemptsForTest(), c.attempts) << c.length;
        EXPECT_EQ(w.length(), c.length + 2);
        EXPECT_EQ(w.data()[c.length + 1], u'q');
    }
    RefWString w(u"id=");
    EXPECT_EQ(w.AppendFormat("%d/%s/0x%x", 42, "caf\xC3\xA9", 255u), 12);  // UTF-16 units appended
    EXPECT_TRUE(w == u"id=42/caf\u00e9/0xff");
    RefString n("n=");
    n.AppendFormat("%05d", 7);
    EXPECT_TRUE(n == "n=00007");
}

TEST(RefString, ToWide) {
    EXPECT_TRUE(ts::ToWide("TSSDK") == u"TSSDK");
    RefWString w = ts::ToWide("\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7");
    // Three letters and a space take one unit each, and the camera sign takes a surrogate pair: 4
    // + 2 = 6.
    EXPECT_EQ(w.length(), 6);
    EXPECT_TRUE(w == u"\u00e9t\u00e9 \U0001F4F7");
    EXPECT_EQ(ts::ToWide(nullptr).length(), 0);
    EXPECT_EQ(ts::ToWide("").length(), 0);
    EXPECT_TRUE(ts::ToWide("abcdef", 3) == u"abc");
    EXPECT_TRUE(ts::ToWide("\xFF"
                           "x") == u"\uFFFDx");
}

TEST(RefString, FindLastAndRight) {
    RefWString path(u"a\\b\\file.txt");
    EXPECT_EQ(path.FindLast(u'\\'), 3);
    EXPECT_EQ(path.FindLast(u'a'), 0);
    EXPECT_EQ(path.FindLast(u'#'), -1);
    EXPECT_EQ(RefWString().FindLast(u'x'), -1);

    // A shorter tail is a new string. A count equal to or above the length gives the whole text,
    // so the block is shared instead of copied.
    EXPECT_TRUE(path.Right(3) == u"txt");
    EXPECT_FALSE(path.Right(3).sharesWith(path));
    RefWString whole = path.Right(path.length());
    EXPECT_TRUE(whole.sharesWith(path));
    EXPECT_TRUE(path.Right(1000).sharesWith(path));
    EXPECT_EQ(path.Right(0).length(), 0);
}

// One leading backslash is dropped from the name, and a separator is added unless the folder is
// empty or already ends in one.
TEST(RefString, JoinPath) {
    struct Case {
        const char16_t* folder;
        const char16_t* name;
        const char16_t* joined;
    };
    const Case cases[] = {
        {u"TsAdapter", u"libssh2.so", u"TsAdapter\\libssh2.so"},
        {u"C:\\data", u"\\img.jpg", u"C:\\data\\img.jpg"},
        {u"C:\\data\\", u"img.jpg", u"C:\\data\\img.jpg"},
        {u"C:\\data\\", u"\\img.jpg", u"C:\\data\\img.jpg"},
        {u"", u"\\img.jpg", u"img.jpg"},
        {u"", u"img.jpg", u"img.jpg"},
        {u"dir", u"", u"dir\\"},
        {u"dir", u"\\\\x", u"dir\\\\x"},  // only the first backslash is dropped
    };
    int index = 0;
    for (const Case& c : cases) {
        RefWString folder(c.folder);
        RefWString joined = ts::JoinPath(folder, RefWString(c.name));
        EXPECT_TRUE(joined == c.joined) << "case " << index++;
        EXPECT_EQ(folder.refCount(), 1u);  // the folder itself is not changed
    }
    EXPECT_TRUE(ts::JoinPath(RefString("a"), RefString("\\b")) == "a\\b");
}

TEST(FormatText, FitsOrGivesMinusOneAndEmpty) {
    char buf[8];
    EXPECT_EQ(ts::FormatText(buf, sizeof buf, "%d-%s", 12, "ab"), 5);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(ts::FormatText(buf, sizeof buf, "%s", "1234567"), 7);  // exactly fits with terminator
    EXPECT_STREQ(buf, "1234567");
    // Eight characters and the terminator need nine bytes. The buffer is left empty instead of
    // holding a cut text.
    EXPECT_EQ(ts::FormatText(buf, sizeof buf, "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ts::FormatText(buf, 0, "x"), -1);
    EXPECT_EQ(ts::FormatText(nullptr, 4, "x"), -1);
}
