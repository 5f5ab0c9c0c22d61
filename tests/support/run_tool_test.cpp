/*
 * Checks two halves of running an outside tool: run_tool, which starts a command and reports how
 * it ended, and exit_on_tool_failure, which turns that report into a message and an exit status.
 * The first half runs real processes, mostly small sh scripts. The second feeds hand-made
 * ToolStatus values through judge, so no tool has to fail in just that way. The last test joins
 * the halves by judging the status of a real failed start.
 */
#include "support/run_tool.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "testlib/captured_output.hpp"
#include "testlib/file_text.hpp"
#include "testlib/process.hpp"
#include "testlib/run_exit.hpp"

using namespace plk;
using plk::test::CapturedOutput;
using plk::test::run_exit;

namespace {

struct Judged {
    std::optional<RunExit> exit;
    std::string err;
};

// The capture starts before the call and is read only after run_exit has caught the RunExit, so a
// message written before the throw is kept. `exit` stays empty when the call returns normally.
Judged judge(const ToolStatus& status, const std::string& word) {
    CapturedOutput captured_err(stderr);
    Judged judged;
    judged.exit = run_exit([&] { exit_on_tool_failure(status, word); });
    judged.err = captured_err.text();
    return judged;
}

}  // namespace

TEST(RunTool, EveryWordReachesTheToolAsOneArgument) {
    plk::test::TempDir dir;
    std::string record = dir.file("args");
    // The setting is split (quotes honoured); the other words pass untouched, empty ones too.
    std::string setting = "sh -c 'printf \"%s\\0\" \"$@\" > \"$0\"' " + record;
    // The setting splits into sh, -c, the script and the record path, which the script sees as $0;
    // the seven words after it become "$@".
    const std::vector<std::string> words = {setting,
                                            "a b",
                                            "x;touch " + dir.file("pwned"),
                                            "$(touch " + dir.file("pwned") + ")",
                                            "",
                                            "q'uote",
                                            "new\nline",
                                            "-leading.o"};
    ToolStatus status = run_tool(words);
    ASSERT_TRUE(status.succeeded());
    std::string expected;
    // Word 0 is the command itself. Each argument ends in a zero byte, which no argument can
    // contain, so spaces, newlines and empty words stay distinct.
    for (size_t i = 1; i < words.size(); ++i) expected += words[i] + '\0';
    EXPECT_EQ(test::read_text(record), expected);
    // A shell that interpreted the words would have run one of the touch commands.
    EXPECT_FALSE(dir.exists("pwned"));
}

TEST(RunTool, ReportsHowTheToolEnded) {
    ToolStatus exited = run_tool({"sh -c 'exit 3'"});
    EXPECT_EQ(exited.kind, ToolStatus::Kind::exited);
    EXPECT_EQ(exited.code, 3);

    ToolStatus missing = run_tool({"/nonexistent/plk-no-such-tool", "a.o"});
    EXPECT_EQ(missing.kind, ToolStatus::Kind::not_started);
    EXPECT_EQ(missing.error, ENOENT);

    ToolStatus unnamed = run_tool({"", "a.o"});
    EXPECT_EQ(unnamed.kind, ToolStatus::Kind::not_started);

    // $$ is the shell's own process id, so it kills itself; `code` then holds the signal number.
    ToolStatus killed = run_tool({"sh -c 'kill -9 $$'"});
    EXPECT_EQ(killed.kind, ToolStatus::Kind::signaled);
    EXPECT_EQ(killed.code, 9);
}

TEST(ExitOnToolFailure, StatusAndMessagePerOutcome) {
    using Kind = ToolStatus::Kind;
    struct Case {
        ToolStatus status;
        std::optional<int> exit_status;  // none: returns
        std::string err;
    };
    // A signal gives 128 plus its number: 9 becomes 137 and 15 becomes 143. A tool that exited by
    // itself gets no added message.
    const Case cases[] = {
        {{Kind::exited, 0, 0}, std::nullopt, ""},
        {{Kind::exited, 1, 0}, 1, ""},
        {{Kind::exited, 7, 0}, 7, ""},
        {{Kind::exited, 255, 0}, 255, ""},
        {{Kind::not_started, 0, ENOENT}, -1, "ld: No such file or directory\n"},
        {{Kind::not_started, 0, EACCES}, -1, "ld: Permission denied\n"},
        {{Kind::signaled, 9, 0}, 137, "ld: terminated by signal 9\n"},
        {{Kind::signaled, 15, 0}, 143, "ld: terminated by signal 15\n"},
    };
    for (const Case& c : cases) {
        Judged judged = judge(c.status, "ld");
        std::string label =
            std::to_string(static_cast<int>(c.status.kind)) + "/" + std::to_string(c.status.code);
        EXPECT_EQ(judged.err, c.err) << label;
        if (!c.exit_status) {
            EXPECT_FALSE(judged.exit) << label;
            continue;
        }
        // Must stop the test here, because the next line dereferences the optional.
        ASSERT_TRUE(judged.exit) << label;
        EXPECT_EQ(judged.exit->status, *c.exit_status) << label;
    }
}

TEST(ExitOnToolFailure, ReportsUnderTheRunsWordNotTheSetting) {
    Judged judged = judge(run_tool({"/nonexistent/i586-ld", "a.o"}), "ld");
    EXPECT_EQ(judged.err, "ld: No such file or directory\n");
}
