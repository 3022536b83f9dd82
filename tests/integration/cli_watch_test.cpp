// Tethered shooting with tsptp: file name templates, the registry of downloads, the hook's words, and
// `watch` against the emulated camera taking pictures on a schedule, a restart, --skip-existing, a link
// dropped mid-download, hostile names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/description_server.h"
#include "integration/cli_fixture.h"
#include "tools/file_template.h"
#include "tools/hook.h"
#include "tools/registry.h"

namespace {

using namespace cli;
using tsptp::FileTemplate;
using tsptp::TemplateFields;

// A file that is absent or cannot be opened yields an empty string, so a caller's comparison fails
// with a readable difference instead of an exception.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is closed at the end of its statement, so the text is on disk before chmod
// runs. chmod sets the mode regardless of the umask; the hook scripts need 0755 to be run
// directly.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A final newline adds no empty line, and a last line without one still counts: "a\nb\n" and
// "a\nb" both give two entries. The counts of hook and registry lines below rest on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Every file below dir (relative names), hidden ones included.
void listFiles(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
    DIR* d = opendir(dir.c_str());
    // A folder that does not exist counts as an empty one.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Without this the recursion would enter the same folder again and climb into its parent.
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string path = dir + "/" + name;
        // lstat does not follow symbolic links, so a link is listed as an entry of its own and a
        // link to a folder is not descended into.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            listFiles(path, prefix + name + "/", out);
        else
            out->push_back(prefix + name);
    }
    closedir(d);
}

TEST(TetherParts, TemplatesAreCheckedAndExpandedWithTheCamerasTextsCleaned) {
    struct Refused {
        const char* text;
        const char* reason;
    } refused[] = {
        {"../{name}", "leaves --out-dir"},
        {"a/../{name}", "leaves --out-dir"},
        {"/tmp/{name}", "absolute path"},
        {"{nope}", "unknown field {nope}"},
        {"{name", "without its '}'"},
        {"name}", "without its '{'"},
        {"{seq:0}", "width from 1 to 12"},
        {"{name:x}", "takes no ':'"},
        {"", "empty"},
    };
    // parse answers with the reason for a refusal and with an empty string on success, so a
    // template accepted by mistake fails here too: the reason is not found in "".
    for (const Refused& r : refused) {
        FileTemplate t;
        std::string why = FileTemplate::parse(r.text, &t);
        EXPECT_NE(why.find(r.reason), std::string::npos) << r.text << ": " << why;
    }

    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 23 December 2026, 10:11.
    when.tm_year = 2026 - 1900, when.tm_mon = 11, when.tm_mday = 23, when.tm_hour = 10, when.tm_min = 11;
    when.tm_isdst = -1;
    TemplateFields f;
    f.camera = "Studio/A-0001";
    // The slashes belong to the camera's name for the object: {name} keeps just the part after the
    // last one. Quote, space and $(...) stay as they are, since the hook gets the path as one word
    // and not through a shell.
    f.objectName = "DCIM/100/a b'$(touch x);.jpg";
    f.sequence = 7;
    // The capture time is built as UTC, the download time below as local time. timegm may also set
    // tm_isdst, so it goes back to -1 before mktime; otherwise a zone with summer time in December
    // would be an hour off.
    f.captured = timegm(&when);
    when.tm_isdst = -1;
    // One hour after 10:11 local time, so {downloaded:%H%M} has to give 1111 in whatever zone the
    // test runs.
    f.downloaded = std::mktime(&when) + 3600;
    struct Case {
        const char* text;
        std::string path;
    } cases[] = {
        {"{name}", "a b'$(touch x);.jpg"},
        {"{camera}/{seq:3}-{stem}.{ext}", "Studio_A-0001/007-a b'$(touch x);.jpg"},
        {"{captured:%Y/%m-%d}/{downloaded:%H%M}_{seq}", "2026/12-23/1111_0007"},
        {"{{x}}//./{name}", "{x}/a b'$(touch x);.jpg"},
    };
    // The cases also fix the defaults: {seq} without a width pads 7 to 0007, {seq:3} to 007. A
    // slash in the template makes a folder while one in the camera's name becomes '_', doubled
    // braces stand for one, and empty or '.' elements vanish.
    for (const Case& c : cases) {
        FileTemplate t;
        ASSERT_EQ(FileTemplate::parse(c.text, &t), "") << c.text;
        std::string why;
        EXPECT_EQ(t.expand(f, &why), c.path) << c.text << " " << why;
    }
    // A format may spell '..' once expanded; the path is checked again then.
    FileTemplate dots;
    // The format holds no conversion, so the date expands to '..' itself. parse lets it through
    // because the dots are inside a field; expand has to catch them, and reports that by an empty
    // path and a filled reason.
    ASSERT_EQ(FileTemplate::parse("{captured:..}/{name}", &dots), "");
    std::string why;
    EXPECT_EQ(dots.expand(f, &why), "");
    EXPECT_NE(why.find("leave the folder"), std::string::npos) << why;

    // An element that would be '..' as a whole is replaced by the fallback in the second argument.
    EXPECT_EQ(tsptp::cleanPathElement("..", "x"), "x");
    // The leading dash is replaced as well, so that a program given the name cannot take it for an
    // option.
    EXPECT_EQ(tsptp::cleanPathElement("-rf\x01/\\", "x"), "_rf__");
    // The number goes before the extension of the last element. The dot in the folder d.x must not
    // be taken for one, which the README case shows: with no extension the number goes at the end.
    EXPECT_EQ(tsptp::numberedPath("d.x/IMG.JPG", 2), "d.x/IMG-2.JPG");
    EXPECT_EQ(tsptp::numberedPath("d.x/README", 3), "d.x/README-3");
}

TEST(TetherParts, HookWordsKnowQuotesAndBackslashOnly) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"prog {}", {"prog", "{}"}},
        {"  a   'b c'  \"d e\" ", {"a", "b c", "d e"}},
        {"a\\ b 'it''s' \"x\\\"y\\\\z\\n\"", {"a b", "its", "x\"y\\z\\n"}},
        {"echo $HOME ~ * `id` $(id) ;", {"echo", "$HOME", "~", "*", "`id`", "$(id)", ";"}},
        {"p pre{}post ''", {"p", "pre{}post", ""}},
    };
    // Neighbouring quoted pieces join into one word, so 'it''s' is its, and '' alone is a word
    // that is empty. Inside double quotes a backslash escapes a quote or a backslash but stays
    // before an n. Dollar, tilde, star, backticks and semicolon are plain characters.
    for (const Case& c : cases) {
        std::string error;
        auto words = tsptp::splitCommandWords(c.text, &error);
        ASSERT_TRUE(words) << c.text << ": " << error;
        EXPECT_EQ(*words, c.words) << c.text;
    }
    // An open quote, a backslash with nothing after it, and text without a single word are errors;
    // each has to come with a message.
    for (const char* bad : {"a 'b", "a \"b", "a\\", "", "   "}) {
        std::string error;
        EXPECT_FALSE(tsptp::splitCommandWords(bad, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // {} is replaced inside a word as well as alone, after the splitting, so the space in the path
    // does not make two arguments.
    EXPECT_EQ(tsptp::hookArguments({"p", "--in={}", "{}"}, "/d/x y"),
              (std::vector<std::string>{"p", "--in=/d/x y", "/d/x y"}));
    // With no {} in any word the path is added as the last argument.
    EXPECT_EQ(tsptp::hookArguments({"p", "-v"}, "/d/f"), (std::vector<std::string>{"p", "-v", "/d/f"}));
}

TEST(TetherParts, HookRunsWithoutThePasswordAndATimeOutEndsItsWholeGroup) {
    const std::string dir = tempDir();
    // Set in the test's own environment, from where a child would inherit it unless runHook takes
    // it out. ${...-unset} prints "unset" for a variable that is missing but not for one that is
    // merely empty, so blanking the value would not pass.
    setenv("TSPTP_SSH_PASSWORD", "secret", 1);
    tsptp::HookResult r =
        tsptp::runHook({"/bin/sh", "-c",
                        "read line; echo \"[$line][${TSPTP_SSH_PASSWORD-unset}]\" > " + dir + "/env; exit 3"},
                       std::chrono::seconds(10));
    // Taken out again so that programs started by later tests do not inherit it.
    unsetenv("TSPTP_SSH_PASSWORD");
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 3);
    // The empty first bracket shows that the hook's input held nothing to read: read came back at
    // once and did not wait on the test's own input.
    EXPECT_EQ(readText(dir + "/env"), "[][unset]\n");

    // A hook that ignores SIGTERM and leaves a child behind: both gone once it was stopped.
    const auto start = std::chrono::steady_clock::now();
    // An ignored signal stays ignored in the processes a shell starts, so the sleep outlives
    // SIGTERM as well and SIGKILL has to reach both. wait keeps the shell alive beyond the limit
    // of 300 ms.
    r = tsptp::runHook({"/bin/sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + dir + "/child; wait"},
                       std::chrono::milliseconds(300));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    // The hook must get time between SIGTERM and SIGKILL: 2.2 s less the limit of 0.3 s leaves at
    // least 1.9 s. The upper bound lies below the child's 30 s, so a runHook that merely waited
    // for the sleep to end would fail.
    EXPECT_GE(took, 2.2);
    EXPECT_LT(took, 20);
    const pid_t child = static_cast<pid_t>(std::stol(readText(dir + "/child")));
    bool gone = false;
    // Gone, or a zombie that its new parent has not reaped yet.
    auto ended = [&] {
        // Signal 0 delivers nothing and just asks whether the process exists.
        if (kill(child, 0) != 0) return true;
        const std::string stat = readText("/proc/" + std::to_string(child) + "/stat");
        // The program name in /proc/PID/stat stands in parentheses and may itself contain ')', so
        // the search starts from the end. The state letter follows after one space, as in "123
        // (sleep) Z", hence paren + 2.
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    };
    // Polls for about two seconds at most, 200 times 10 ms, since the kernel may need a moment to
    // end the child.
    for (int i = 0; i < 200 && !gone; ++i, usleep(10000)) gone = ended();
    EXPECT_TRUE(gone) << "the hook's child " << child << " still runs";

    // A program that cannot be started is told apart from one that ran and failed: started is
    // false and error holds the text.
    r = tsptp::runHook({dir + "/missing"}, std::chrono::seconds(1));
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("cannot run"), std::string::npos) << r.error;
    std::system(("rm -rf " + dir).c_str());
}

TEST(TetherParts, RegistryRoundTripsAndADamagedOneIsRebuiltFromDisk) {
    // Tab and newline separate fields and lines in the registry and '%' introduces an escape, so
    // this name comes back whole only if all three are escaped.
    tsptp::RegistryEntry e{0x00010001, "a\tb%c\n.JPG", 5, "20261223T101112", "sub/a b.JPG"};
    tsptp::RegistryEntry back;
    // parseLine takes a line without its end, so the last character of formatLine's text is cut
    // off.
    ASSERT_TRUE(tsptp::Registry::parseLine(
        tsptp::Registry::formatLine(e).substr(0, tsptp::Registry::formatLine(e).size() - 1), &back));
    EXPECT_EQ(back.name, e.name);
    EXPECT_EQ(back.path, e.path);
    EXPECT_EQ(back.size, 5u);
    // In turn: a field too few, a number one digit short, a size that is no number, a path with
    // '..', an absolute path, a broken escape and an empty name. The two paths matter because
    // entries are looked up below the download folder.
    for (const char* bad :
         {"00010001\t5\td\tn", "0001000\t5\td\tn\tp", "00010001\tx\td\tn\tp", "00010001\t5\td\tn\t../p",
          "00010001\t5\td\tn\t/p", "00010001\t5\td\t%4\tp", "00010001\t5\td\t\tp"})
        EXPECT_FALSE(tsptp::Registry::parseLine(bad, &back)) << bad;

    const std::string dir = tempDir();
    writeText(dir + "/kept.JPG", "12345");
    writeText(dir + "/shorter.JPG", "123");
    const std::string file = tsptp::Registry::fileFor(dir, "Cam-1");
    writeText(file,
              "# tsptp downloads 1\n"
              "00010001\t5\t20261223T101112\tkept.JPG\tkept.JPG\n"
              "00010001\t5\t20261223T101112\tshorter.JPG\tshorter.JPG\n"
              "00010001\t5\t20261223T101112\tgone.JPG\tgone.JPG\n"
              "garbage\n"
              "00010001\t5\t2026");  // cut off while written
    tsptp::Registry registry;
    std::string notice, error;
    ASSERT_TRUE(registry.load(dir, "Cam-1", &notice, &error)) << error;
    EXPECT_NE(notice.find("is damaged (line 5, 2 bad lines)"), std::string::npos) << notice;
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_TRUE(registry.contains(0x00010001, "kept.JPG", 5, "20261223T101112"));
    // A first argument of 0 matches an entry whatever its own number is; name, size and date must
    // still agree.
    EXPECT_TRUE(registry.contains(0, "kept.JPG", 5, "20261223T101112"));
    // One byte more makes it another picture, which would have to be downloaded.
    EXPECT_FALSE(registry.contains(0x00010001, "kept.JPG", 6, "20261223T101112"));
    // The file was rewritten: it reads cleanly now.
    tsptp::Registry again;
    notice.clear();
    // load speaks through the notice when it had to repair, so an empty one shows that the first
    // load wrote its repaired list back.
    ASSERT_TRUE(again.load(dir, "Cam-1", &notice, &error));
    EXPECT_EQ(notice, "");
    EXPECT_EQ(again.size(), 1u);
    std::system(("rm -rf " + dir).c_str());
}

// Gives each test a folder of its own, with the output folder, the hook script and its log below
// it, and runs tsptp as a child process against the emulated camera. The hook's log is the
// evidence for what was handed over, how often and in what order.
class CliWatch : public CliTest {
  protected:
    void SetUp() override {
        dir_ = tempDir();
        // Only the path is set; the folder is left for tsptp to make, which the test of refused
        // arguments relies on.
        out_ = dir_ + "/out";
        hookLog_ = dir_ + "/hook.log";
        // The hook notes how many arguments it got and the first.
        hook_ = dir_ + "/hook";
        // One line per call, such as "1|/dir/out/DSC00001.JPG". A path split at a space would
        // raise the number in front. The log is appended to, so the order of lines is the order of
        // calls.
        writeText(hook_, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + hookLog_ + "'\n", 0755);
    }
    void TearDown() override {
        CliTest::TearDown();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::vector<std::string> watchArgs(std::vector<std::string> more) const {
        std::vector<std::string> a = connectArgs("watch");
        a.insert(a.end(), {"--out-dir", out_, "--no-progress"});
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Waits until the text shows up on either stream and returns false if readUntil gives up after
    // ms. The tests use it to hold back the camera's next step until tsptp has reached a known
    // point.
    static bool saw(Child& child, const std::string& text, int ms = 20000) {
        return child.readUntil(
            [&](const std::string& out, const std::string& err) {
                return contains(err, text) || contains(out, text);
            },
            ms);
    }
    // The camera's bytes of an object.
    std::vector<uint8_t> objectBytes(uint32_t handle) const { return objectBytes(*camera_, handle); }
    // Takes the camera as an argument for tests that run several. An unknown handle gives no
    // bytes, which then differ from any downloaded file that has content.
    static std::vector<uint8_t> objectBytes(const emu::Camera& camera, uint32_t handle) {
        auto entry = camera.object(handle);
        if (!entry) return {};
        std::vector<uint8_t> b(entry->content.size);
        entry->content.fill(0, b.data(), b.size());
        return b;
    }
    // The friendly name and serial number joined by a dash, the form under which tsptp names the
    // camera's registry file and expands {camera}.
    std::string folder() const { return "Emulated Camera-00000000000000000000000000000001"; }
    std::vector<std::string> files() const {
        std::vector<std::string> f;
        listFiles(out_, "", &f);
        // readdir gives no fixed order. After sorting, the registry stands before the pictures,
        // because '.' comes before 'D'.
        std::sort(f.begin(), f.end());
        return f;
    }

    std::string dir_, out_, hook_, hookLog_;
};

TEST_F(CliWatch, ScheduledPicturesArriveWholeInOrderToTheHookAndARestartTakesNothingAgain) {
    startCamera();
    Child child(kTsptp, watchArgs({"--count", "30", "--filename", "{seq:3}-{stem}.{ext}", "--exec", hook_}));
    // The schedule starts after this message, so the pictures are taken while the watch is already
    // running.
    ASSERT_TRUE(saw(child, "watching")) << child.err();
    camera_->schedulePictures(60, 30);
    ASSERT_EQ(child.wait(60000), 0) << child.err();
    EXPECT_TRUE(contains(child.err(), "30 files downloaded")) << child.err();

    const std::vector<uint32_t> handles = camera_->objectHandles();
    ASSERT_EQ(handles.size(), 30u);
    std::string expectedLog;
    for (size_t i = 0; i < handles.size(); ++i) {
        char name[64];
        // Both numbers start at 1, so the first handle belongs to 001-DSC00001.JPG. This ties the
        // sequence number to the order in which the pictures were taken.
        std::snprintf(name, sizeof name, "%03zu-DSC%05zu.JPG", i + 1, i + 1);
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFile(out_ + "/" + name, &got)) << name;
        EXPECT_EQ(got, objectBytes(handles[i])) << name;
        expectedLog += "1|" + out_ + "/" + name + "\n";
    }
    EXPECT_EQ(readText(hookLog_), expectedLog);
    // Nothing but the pictures and the registry: no temporary file stays.
    EXPECT_EQ(files().size(), 31u);

    // A restart finds everything in the registry.
    const std::string registry = readText(tsptp::Registry::fileFor(out_, folder()));
    // A heading and one line for each of the 30 pictures.
    EXPECT_EQ(lines(registry).size(), 31u);
    // Forgets the first run's requests, so those looked at below belong to the restart.
    camera_->clearReceived();
    // --for ends this run, as there is nothing new that could fulfil a --count.
    Outcome again =
        runTsptp(watchArgs({"--for", "1", "--filename", "{seq:3}-{stem}.{ext}", "--exec", hook_}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.err, "0 files downloaded")) << again.err;
    for (const emu::Packet& p : camera_->requests()) EXPECT_NE(p.code, 0x9211) << "a download began";
    // Compared as a whole text: a restart must neither add entries nor write the old ones
    // differently.
    EXPECT_EQ(readText(tsptp::Registry::fileFor(out_, folder())), registry);
    EXPECT_EQ(lines(readText(hookLog_)).size(), 30u);
}

TEST_F(CliWatch, SkipExistingLeavesWhatTheCameraHeldAndGetNewTakesOnlyWhatIsMissing) {
    startCamera();
    for (int i = 0; i < 3; ++i) camera_->takePicture(false);
    Child child(kTsptp, watchArgs({"--skip-existing", "--count", "2"}));
    ASSERT_TRUE(saw(child, "watching")) << child.err();
    // The new pictures must come after this listing, or they would be among those left alone and
    // --count 2 would not be reached.
    ASSERT_TRUE(saw(child, "leaving the 3 objects")) << child.err();
    camera_->takePicture();
    camera_->takePicture();
    ASSERT_EQ(child.wait(30000), 0) << child.err();
    EXPECT_EQ(files(), (std::vector<std::string>{".tsptp-" + folder() + ".downloads", "DSC00004.JPG",
                                                 "DSC00005.JPG"}));

    // get --all --new takes the three that were left, and nothing twice.
    auto args = connectArgs("get");
    // --new goes by the registry that watch left in the same folder. It knows pictures 4 and 5, so
    // 1 to 3 are fetched: five pictures and the registry make the 6 files below.
    args.insert(args.end(), {"--all", "--new", "--out-dir", out_, "--no-progress"});
    Outcome got = runTsptp(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(files().size(), 6u);
    got = runTsptp(args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(contains(got.out, "0 files written")) << got.out;
    EXPECT_EQ(files().size(), 6u);
}

TEST_F(CliWatch, ALinkDroppedMidDownloadIsReconnectedAndEveryPictureArrivesOnce) {
    emu::CameraConfig config;
    config.pictureWidth = 1600;  // pictures of some 100 KiB, read in small chunks
    config.pictureHeight = 1200;
    startCamera(config);
    // A chunk of 8192 bytes spreads each picture over many reads, so the cut below can fall
    // between the first and the last.
    Child child(kTsptp, watchArgs({"--count", "8", "--chunk", "8192", "--exec", hook_}));
    ASSERT_TRUE(saw(child, "watching")) << child.err();
    for (int i = 0; i < 2; ++i) camera_->takePicture();
    // The second picture has to be through before the bytes are counted, or the rest of it would
    // use up part of the allowance for the third.
    ASSERT_TRUE(saw(child, "DSC00002.JPG: ")) << child.err();

    // The next download breaks off after a few KiB of its bytes.
    emu::Faults cut;
    // The limit is a total for the command connection, hence the bytes sent so far plus 20000:
    // room for about two chunks of the next picture.
    cut.disconnectAfterBytes = camera_->commandBytesSent() + 20000;
    camera_->setFaults(cut);
    camera_->takePicture();
    ASSERT_TRUE(saw(child, "connection lost")) << child.err();
    // The words in brackets show that the link broke while picture data was read and not in some
    // other request.
    EXPECT_TRUE(contains(child.err(), "connection lost (reading bytes")) << child.err();
    // Lifted before tsptp comes back, so the new connection is not cut as well.
    camera_->setFaults({});
    // Pictures taken while the link is down are announced to nobody.
    for (int i = 0; i < 3; ++i) camera_->takePicture();
    ASSERT_TRUE(saw(child, "reconnected")) << child.err();
    // These two complete the count: 2 before the cut, 1 cut off, 3 while the link was down and 2
    // now make 8.
    for (int i = 0; i < 2; ++i) camera_->takePicture();
    ASSERT_EQ(child.wait(60000), 0) << child.err();

    const std::vector<uint32_t> handles = camera_->objectHandles();
    ASSERT_EQ(handles.size(), 8u);
    std::vector<std::string> expected = {".tsptp-" + folder() + ".downloads"};
    std::map<std::string, int> hooked;
    for (const std::string& line : lines(readText(hookLog_))) ++hooked[line];
    for (size_t i = 0; i < handles.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DSC%05zu.JPG", i + 1);
        expected.push_back(name);
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFile(out_ + "/" + name, &got)) << name;
        EXPECT_EQ(got, objectBytes(handles[i])) << name;
        // Exactly one call per picture: the one cut off must not reach the hook half done and then
        // again. A missing name would be added here with 0, and a foreign line makes the size
        // checked below exceed 8.
        EXPECT_EQ(hooked["1|" + out_ + "/" + name], 1) << name;
    }
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(hooked.size(), 8u);
}

TEST_F(CliWatch, HostileNamesAreCleanedReachTheHookAsOneWordAndSameNamesNeverOverwrite) {
    // Both a slash and '..' in the camera's own name, which {camera} puts into the path.
    docs_.friendlyName = "Studio/../A";
    startCamera();
    const std::string evil = "a b'$(touch x);.jpg";
    // The seed changes both size and bytes, so the two SAME.JPG objects can be told apart on disk
    // although name and date agree.
    auto add = [&](const std::string& name, uint32_t seed) {
        emu::ObjectEntry e;
        e.content = emu::DataSource::pattern(3000 + seed, seed);
        // Widens character by character, which is right for the plain ASCII names used here.
        e.filename = std::u16string(name.begin(), name.end());
        e.captureDate = e.modificationDate = "20261223T101112";
        return camera_->addObject(e);
    };
    const uint32_t first = add(evil, 1);
    const uint32_t twin1 = add("SAME.JPG", 2);
    const uint32_t twin2 = add("SAME.JPG", 3);
    // tsptp and its hook run in a folder of their own, where an expanded $(touch x) would leave its file.
    const std::string work = dir_ + "/work";
    mkdir(work.c_str(), 0755);
    // The word after the script becomes $0 and the rest "$@", so tsptp gets its arguments
    // untouched by this shell. exec puts tsptp in the shell's place, and wait sees its exit
    // status.
    std::vector<std::string> args = {"-c", "cd '" + work + "' && exec \"$@\"", "sh", kTsptp};
    for (const std::string& a :
         watchArgs({"--for", "3", "--filename", "{camera}/{name}", "--exec", "'" + hook_ + "' {}"}))
        args.push_back(a);
    Child child("/bin/sh", args);
    ASSERT_EQ(child.wait(30000), 0) << child.err();
    // The slashes became '_', so the dots are part of one longer element and no longer lead
    // upwards.
    const std::string sub = out_ + "/Studio_.._A-00000000000000000000000000000001/";
    std::vector<uint8_t> got;
    ASSERT_TRUE(readFile(sub + evil, &got)) << child.err();
    EXPECT_EQ(got, objectBytes(first));
    ASSERT_TRUE(readFile(sub + "SAME.JPG", &got));
    EXPECT_EQ(got, objectBytes(twin1));
    // The second object of the same name gets a number instead of replacing the first.
    ASSERT_TRUE(readFile(sub + "SAME-2.JPG", &got));
    EXPECT_EQ(got, objectBytes(twin2));
    EXPECT_EQ(readText(hookLog_), "1|" + sub + evil + "\n1|" + sub + "SAME.JPG\n1|" + sub + "SAME-2.JPG\n");
    std::vector<std::string> left;
    listFiles(work, "", &left);
    // left[0] is evaluated just when the check fails, and then the list has an element.
    EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(CliWatch, TemplatesLeavingTheFolderAndBadHooksAreRefusedBeforeConnecting) {
    // Nothing listens at the camera's address: a refusal that tried to connect would say so with 3.
    const std::string nowhere = "127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--filename", "../{name}"}, "leaves --out-dir with '..'"},
        {{"--filename", "/etc/{name}"}, "is an absolute path"},
        {{"--exec", "prog 'open"}, "without its closing quote"},
        {{nowhere, "--filename", "{seq}-{name}"}, "needs {camera}"},
    };
    // Status 2 stands for refused arguments. The last case passes a second address: {seq}-{name}
    // could give two cameras the same path, so {camera} is required.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"watch", nowhere, "--out-dir", out_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = runTsptp(args);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_TRUE(contains(o.err, c.says)) << o.err;
    }
    // One folder down and two up still ends outside, so counting on the first element is not
    // enough; get applies the rule as watch does.
    Outcome get = runTsptp({"get", nowhere, "--all", "--out-dir", out_, "--filename", "a/../../b"});
    EXPECT_EQ(get.status, 2) << get.err;
    struct stat st {};
    // The refusal must also come before anything is written.
    EXPECT_NE(stat(out_.c_str(), &st), 0) << "the folder was made";
}

TEST_F(CliWatch, TimeLapseTakesAPictureEveryIntervalOverOneConnection) {
    emu::CameraConfig config;
    config.keepProperties = true;  // the release control takes a picture
    startCamera(config);
    auto args = connectArgs("capture");
    args.insert(args.end(), {"--interval", "1", "--count", "3", "--out-dir", out_, "--filename",
                             "{seq:2}.{ext}", "--exec", hook_});
    const auto start = std::chrono::steady_clock::now();
    Outcome o = runTsptp(args);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(o.status, 0) << o.err;
    // Three pictures have two intervals of one second between them.
    EXPECT_GE(took, 2.0);
    const std::vector<uint32_t> handles = camera_->objectHandles();
    ASSERT_EQ(handles.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string path = out_ + "/0" + std::to_string(i + 1) + ".JPG";
        std::vector<uint8_t> got;
        ASSERT_TRUE(readFile(path, &got)) << path;
        EXPECT_EQ(got, objectBytes(handles[i])) << path;
    }
    EXPECT_EQ(readText(hookLog_), "1|" + out_ + "/01.JPG\n1|" + out_ + "/02.JPG\n1|" + out_ + "/03.JPG\n");
    size_t opened = 0;
    // Adds 1 for each matching request. A single opening for three pictures shows that the
    // connection was kept between the shots.
    for (const emu::Packet& p : camera_->requests()) opened += p.code == 0x1002;
    EXPECT_EQ(opened, 1u);
}

TEST_F(CliWatch, EightCamerasAtOnceEachDeliverTheirScheduledPicturesInOrder) {
    constexpr int kCameras = 8, kPictures = 30;
    std::vector<std::unique_ptr<emu::Camera>> cameras;
    std::string list;
    for (int i = 0; i < kCameras; ++i) {
        emu::CameraConfig config;
        // Name and serial number together give folders such as "Cam 0-SN100". All cameras number
        // their pictures from DSC00001, so these folders keep the files apart.
        const std::string serial = "SN" + std::to_string(100 + i);
        config.serialNumber = std::u16string(serial.begin(), serial.end());
        config.description.friendlyName = "Cam " + std::to_string(i);
        auto camera = std::make_unique<emu::Camera>(config);
        camera->addServer(std::make_unique<emu::DescriptionServer>());
        ASSERT_TRUE(camera->start());
        // One line per camera with its address and options. The ports are read after start, when
        // the servers have them.
        list += "127.0.0.1:" + std::to_string(camera->serverPort("description")) + " --ptp-port " +
                std::to_string(camera->ptpipPort()) + "\n";
        cameras.push_back(std::move(camera));
    }
    writeText(dir_ + "/cameras", list);
    Child child(kTsptp, {"watch", "--cameras", dir_ + "/cameras", "--out-dir", out_, "--count",
                         std::to_string(kPictures), "--exec", hook_, "--json"});
    // Every camera listens once its event channel is up; then they all shoot.
    for (auto& c : cameras)
        ASSERT_TRUE(c->waitState([&] { return c->eventChannelUp(); }, std::chrono::seconds(30)));
    // With the cameras shooting at the same time, downloads and hook calls of all eight overlap.
    for (auto& c : cameras) c->schedulePictures(60, kPictures);
    ASSERT_EQ(child.wait(120000), 0) << child.err();
    const std::vector<std::string> hooked = lines(readText(hookLog_));
    EXPECT_EQ(hooked.size(), static_cast<size_t>(kCameras * kPictures));
    for (int i = 0; i < kCameras; ++i) {
        const std::string folder = out_ + "/Cam " + std::to_string(i) + "-SN" + std::to_string(100 + i) + "/";
        const std::vector<uint32_t> handles = cameras[i]->objectHandles();
        ASSERT_EQ(handles.size(), static_cast<size_t>(kPictures));
        std::vector<std::string> expected, seen;
        for (int k = 0; k < kPictures; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "DSC%05d.JPG", k + 1);
            std::vector<uint8_t> got;
            ASSERT_TRUE(readFile(folder + name, &got)) << folder + name;
            EXPECT_EQ(got, objectBytes(*cameras[i], handles[k])) << folder + name;
            expected.push_back("1|" + folder + name);
        }
        // The log mixes the cameras, so order is checked within each one's lines. rfind with
        // position 0 tests for a prefix.
        for (const std::string& line : hooked)
            if (line.rfind("1|" + folder, 0) == 0) seen.push_back(line);
        EXPECT_EQ(seen, expected) << folder;
    }
    // One closing line per camera, each with its 30 downloads.
    size_t closing = 0;
    // Both texts must be on the same line, so a camera that ended well but with fewer pictures is
    // not counted.
    for (const std::string& line : lines(child.out()))
        closing += contains(line, "\"exitCode\":0") && contains(line, "\"downloaded\":30");
    EXPECT_EQ(closing, static_cast<size_t>(kCameras)) << child.out();
    for (auto& c : cameras) c->stop();
}

// A picture taken while the first look lists the camera comes down once and counts once, though its
// ObjectAdded arrives after the listing took it.
TEST_F(CliWatch, APictureTakenDuringTheFirstLookCountsOnce) {
    startCamera();
    camera_->takePicture(false);
    std::atomic<bool> first{true};
    // The picture is taken before this answer goes back, so tsptp is still in its first look when
    // it appears. The exchange lets just the first call do so; later ones give the same answer
    // without a new picture.
    camera_->setHandler(0x1004, [&](const emu::Request&, const std::vector<uint8_t>&) {
        if (first.exchange(false)) camera_->takePicture(true);
        std::vector<uint8_t> ids = {1, 0, 0, 0, 0x01, 0x00, 0x01, 0x00};
        return emu::Answer::withData(ids);
    });
    Child child(kTsptp, watchArgs({"--count", "3"}));
    ASSERT_TRUE(saw(child, "DSC00002.JPG: ")) << child.err();
    // The third picture is the one --count waits for.
    usleep(300 * 1000);
    // The pause left time for the late event. Had it counted DSC00002 a second time, the count
    // would have reached 3 already, the watch would have ended and DSC00003.JPG would be missing.
    camera_->takePicture();
    ASSERT_EQ(child.wait(30000), 0) << child.err();
    std::vector<std::string> expected = {".tsptp-" + folder() + ".downloads", "DSC00001.JPG", "DSC00002.JPG",
                                         "DSC00003.JPG"};
    EXPECT_EQ(files(), expected) << child.err();
}

// A hook that waits never holds the downloads, its own camera's or another's: every picture is on disk
// while the first hook of each camera still waits; then the hooks run in order.
TEST_F(CliWatch, WaitingHooksHoldNoDownloads) {
    std::vector<std::unique_ptr<emu::Camera>> cameras;
    std::string list;
    for (int i = 0; i < 2; ++i) {
        emu::CameraConfig config;
        // Both cameras bear the same friendly name, so the serial number alone separates the
        // folders Cam-A and Cam-B.
        config.serialNumber = i ? u"B" : u"A";
        config.description.friendlyName = "Cam";
        auto camera = std::make_unique<emu::Camera>(config);
        camera->addServer(std::make_unique<emu::DescriptionServer>());
        ASSERT_TRUE(camera->start());
        for (int k = 0; k < 3; ++k) camera->takePicture(false);
        list += "127.0.0.1:" + std::to_string(camera->serverPort("description")) + " --ptp-port " +
                std::to_string(camera->ptpipPort()) + "\n";
        cameras.push_back(std::move(camera));
    }
    writeText(dir_ + "/cameras", list);
    const std::string go = dir_ + "/go";
    // The path is logged before the waiting starts, so the log shows which hooks have begun. Each
    // then looks for the go file every 50 ms.
    writeText(hook_,
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + hookLog_ + "'\nwhile [ ! -e '" + go +
                  "' ]; do sleep 0.05; done\n",
              0755);
    Child child(kTsptp, {"watch", "--cameras", dir_ + "/cameras", "--out-dir", out_, "--count", "3", "--exec",
                         hook_});
    auto allThere = [&] {
        for (const char* cam : {"Cam-A", "Cam-B"})
            for (int k = 1; k <= 3; ++k) {
                struct stat st {};
                if (stat((out_ + "/" + cam + "/DSC0000" + std::to_string(k) + ".JPG").c_str(), &st) != 0)
                    return false;
            }
        return true;
    };
    bool there = false;
    // Allows about 30 seconds, 600 times 50 ms, for the six pictures.
    for (int i = 0; i < 600 && !there; ++i, usleep(50000)) there = allThere();
    ASSERT_TRUE(there) << child.err();
    // Each camera's first hook is still waiting, so no second one has begun.
    EXPECT_LE(lines(readText(hookLog_)).size(), 2u);
    // The file's existence releases the waiting hooks, and those started later pass straight
    // through.
    writeText(go, "");
    ASSERT_EQ(child.wait(60000), 0) << child.err();
    const std::vector<std::string> hooked = lines(readText(hookLog_));
    EXPECT_EQ(hooked.size(), 6u);
    for (const char* cam : {"Cam-A", "Cam-B"}) {
        std::vector<std::string> mine;
        // Sorts the mixed log by camera folder and keeps the bare file name, as the order between
        // the two cameras is open.
        for (const std::string& h : hooked)
            if (contains(h, std::string("/") + cam + "/")) mine.push_back(h.substr(h.rfind('/') + 1));
        EXPECT_EQ(mine, (std::vector<std::string>{"DSC00001.JPG", "DSC00002.JPG", "DSC00003.JPG"})) << cam;
    }
    for (auto& c : cameras) c->stop();
}

}  // namespace
