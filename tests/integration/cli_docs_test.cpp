// The manual pages of tsptp and tscam and the bash completion of tsptp, as the build makes them from
// the command and option tables: man renders them without a warning and the completion offers what the
// tables hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/cli_child.h"
#include "tools/command_table.h"

namespace {

using namespace cli;

// Uses bash because the completion script needs its arrays. The fixed locale and page width keep
// the rendered text the same on every machine.
Outcome runShell(const std::string& script) {
    Child child("/bin/bash", {"-c", script}, {"LC_ALL=C", "MANWIDTH=100", "MAN_KEEP_FORMATTING="});
    int status = child.wait(30000);
    return {status, child.out(), child.err()};
}

TEST(CliDocs, ManPagesRenderWithEveryCommandAndOption) {
    // A machine without man skips this test instead of failing it.
    if (std::system("command -v man > /dev/null 2>&1") != 0) GTEST_SKIP() << "man is not installed";
    const std::string build = TS_BUILD_DIR;
    // col -b removes the overstrikes man uses for bold, so names can be found as plain text. The
    // status of a pipe is that of its last command, col, so the check for an empty stderr is what
    // catches man's warnings.
    Outcome tsptp = runShell("man --warnings -l '" + build + "/tools/tsptp.1' | col -b");
    ASSERT_EQ(tsptp.status, 0) << tsptp.err;
    EXPECT_EQ(tsptp.err, "");
    EXPECT_TRUE(contains(tsptp.out, "TSPTP(1)")) << tsptp.out;
    for (const tsptp::CommandSpec& c : tsptp::commandTable())
        EXPECT_TRUE(contains(tsptp.out, std::string("tsptp ") + c.name)) << c.name;
    for (const tsptp::OptionSpec& o : tsptp::optionTable())
        EXPECT_TRUE(contains(tsptp.out, o.name)) << o.name;

    Outcome tscam = runShell("man --warnings -l '" + build + "/emulator/tscam.1' | col -b");
    ASSERT_EQ(tscam.status, 0) << tscam.err;
    EXPECT_EQ(tscam.err, "");
    // Every option --help lists is on the page.
    Outcome help = runShell("'" + build + "/emulator/tscam' --help");
    ASSERT_EQ(help.status, 0);
    size_t options = 0;
    // A match starts at the newline, so at + 3 skips it and two spaces and lands on the dashes.
    // The name ends at the next space or newline.
    for (size_t at = help.out.find("\n  --"); at != std::string::npos; at = help.out.find("\n  --", at + 1)) {
        const std::string name = help.out.substr(at + 3, help.out.find_first_of(" \n", at + 3) - at - 3);
        EXPECT_TRUE(contains(tscam.out, name)) << name;
        ++options;
    }
    // Guards the loop itself: if the help changed its indentation, no option would be found and
    // nothing would be compared.
    EXPECT_GT(options, 20u);
    EXPECT_TRUE(contains(tscam.out, "--take-every")) << tscam.out;
}

TEST(CliDocs, BashCompletionOffersTheCommandsAndEachCommandsOptions) {
    const std::string source = "source '" + std::string(TS_BUILD_DIR) + "/tools/tsptp.bash'; ";
    // Calls the completion function as bash would, with the words and the index of the one being
    // typed, and prints one offer per line. The count check avoids the blank line printf gives for
    // an empty list, and the final true keeps the status 0.
    auto complete = [&](const std::string& words, int index) {
        Outcome o = runShell(source + "COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(index) +
                             "; _tsptp; (( ${#COMPREPLY[@]} )) && printf '%s\\n' \"${COMPREPLY[@]}\"; true");
        EXPECT_EQ(o.status, 0) << o.err;
        return o.out;
    };
    std::string expected;
    for (const tsptp::CommandSpec& c : tsptp::commandTable()) expected += std::string(c.name) + "\n";
    EXPECT_EQ(complete("tsptp ''", 1), expected + "--help\n--version\n");
    EXPECT_EQ(complete("tsptp w", 1), "watch\n");
    // The same prefix is tried on two commands: watch has matching options and info has none, so
    // offers depend on the command.
    EXPECT_EQ(complete("tsptp watch 10.0.0.1 --ex", 3), "--exec\n--exec-timeout\n");
    EXPECT_EQ(complete("tsptp info 10.0.0.1 --ex", 3), "");
}

}  // namespace
