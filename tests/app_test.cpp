// The program's entry: its options, and its start where no display can be opened. The program
// itself runs in a child process, with the environment each case names.

#include "application.h"
#include "command_line.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the option table: the arguments after the program name and what handleCommandLine
// must return and print for them. An empty outStart or errStart means that the stream must stay
// empty, not that it goes unchecked.
struct OptionCase
{
    const char *name;
    std::vector<const char *> arguments;
    // No value means that the viewer goes on to run. Otherwise it is the exit status: 0 after help
    // or version, 2 for a usage error.
    std::optional<int> status;
    std::string outStart; // what stdout starts with
    std::string errStart;
    std::string table = {}; // the table the viewer opens; empty for the one beside the program
};

const std::string usageLine = "Usage: plexora [--compare OLD] [TABLE | --help | --version]\n";

// GoogleTest finds this by argument lookup, and PrintToStringParamName builds the test's name from
// it. Names must therefore be unique and hold only letters, digits and underscores.
void PrintTo(const OptionCase &c, std::ostream *out)
{
    *out << c.name;
}

class Options : public testing::TestWithParam<OptionCase>
{
};

TEST_P(Options, PrintAndEndOrRunTheViewer)
{
    // The first entry stands for the program name, as in main. No null pointer follows the last
    // argument, so the parser must go by the count.
    std::vector<const char *> argv { "plexora" };
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::ostringstream out, err;
    const CommandLine commandLine
        = handleCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(commandLine.exitStatus, GetParam().status);
    EXPECT_EQ(commandLine.table, GetParam().table);
    EXPECT_EQ(out.str().substr(0, GetParam().outStart.size()), GetParam().outStart);
    EXPECT_EQ(err.str().substr(0, GetParam().errStart.size()), GetParam().errStart);
    // An empty prefix matches any output in the comparison above, so the expected silence needs
    // this check of the whole text.
    if (GetParam().outStart.empty()) {
        EXPECT_EQ(out.str(), "");
    }
    if (GetParam().errStart.empty()) {
        EXPECT_EQ(err.str(), "");
    } else {
        // The newline in front makes sure that the usage begins a line of its own after the
        // message.
        EXPECT_NE(err.str().find("\n" + usageLine), std::string::npos);
    }
}

// Help and version must stand alone: any other argument beside them gives status 2, in either
// order. Table names pass through byte for byte, but a refused name is escaped in the message, so
// byte 1B is printed as \x1B. Rows with only "plexora: " leave the wording of the message open.
INSTANTIATE_TEST_SUITE_P(CommandLine, Options,
    testing::Values(OptionCase { "none", {}, std::nullopt, "", "" },
        OptionCase { "help", { "--help" }, 0, usageLine + "\nShows the IP address ranges of", "" },
        OptionCase {
            "short_help", { "-h" }, 0, usageLine + "\nShows the IP address ranges of", "" },
        OptionCase { "version", { "--version" }, 0, "plexora 1.0\n", "" },
        OptionCase {
            "unknown_option", { "--reload" }, 2, "", "plexora: unknown option \"--reload\"\n" },
        OptionCase { "a_table", { "tables/dbip.txt" }, std::nullopt, "", "", "tables/dbip.txt" },
        OptionCase {
            "a_table_named_like_an_option", { "--", "-style" }, std::nullopt, "", "", "-style" },
        OptionCase { "a_table_with_an_odd_name", { "\xFF\x1B\u202E.txt" }, std::nullopt, "", "",
            "\xFF\x1B\u202E.txt" },
        OptionCase { "two_tables", { "a.txt", "b.txt" }, 2, "",
            "plexora: one TABLE at most; \"b.txt\" is a second one\n" },
        OptionCase { "a_second_table_with_control_characters", { "a.txt", "\x1B[2J\xFF" }, 2, "",
            "plexora: one TABLE at most; \"\\x1B[2J\\xFF\" is a second one\n" },
        OptionCase { "an_option_after_the_end_of_options", { "--", "-x", "-y" }, 2, "",
            "plexora: unknown option \"-y\"\n" },
        OptionCase { "an_empty_table_name", { "" }, 2, "", "plexora: " },
        OptionCase { "table_and_help", { "a.txt", "--help" }, 2, "", "plexora: " },
        OptionCase { "qt_option", { "-platform", "offscreen" }, 2, "", "plexora: " },
        OptionCase { "version_then_more", { "--version", "extra" }, 2, "", "plexora: " },
        OptionCase { "more_then_version", { "extra", "--version" }, 2, "", "plexora: " },
        OptionCase { "version_twice", { "--version", "--version" }, 2, "", "plexora: " },
        OptionCase { "help_then_more", { "--help", "extra" }, 2, "", "plexora: " },
        OptionCase { "help_and_version", { "-h", "--version" }, 2, "", "plexora: " }),
    testing::PrintToStringParamName());

// --compare names the old table beside an optional TABLE; without a value it is a usage error.
TEST(CompareOption, NamesTheOldTableBesideTheTable)
{
    struct Case
    {
        std::vector<const char *> arguments;
        std::optional<int> status;
        std::filesystem::path table;
        std::filesystem::path compare;
    };
    for (const Case &c :
        std::vector<Case> { { { "--compare", "old.txt" }, std::nullopt, "", "old.txt" },
            { { "--compare", "old.txt", "new.txt" }, std::nullopt, "new.txt", "old.txt" },
            { { "new.txt", "--compare=old.txt" }, std::nullopt, "new.txt", "old.txt" },
            { { "--compare" }, 2, "", "" }, { { "--compare", "" }, 2, "", "" },
            { { "--compare", "old.txt", "--help" }, 2, "", "" } }) {
        std::vector<const char *> argv { "plexora" };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::ostringstream out, err;
        const CommandLine commandLine
            = handleCommandLine(static_cast<int>(argv.size()), argv.data(), out, err);
        // The argument count is printed on failure to help tell the rows apart, since these cases
        // have no names.
        EXPECT_EQ(commandLine.exitStatus, c.status) << c.arguments.size();
        EXPECT_EQ(out.str(), "");
        if (c.status) {
            EXPECT_TRUE(err.str().starts_with("plexora: ")) << err.str();
            EXPECT_NE(err.str().find(usageLine), std::string::npos) << err.str();
            // After a refusal the paths are not compared; the empty ones in those rows only fill
            // the fields.
            continue;
        }
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(commandLine.table, c.table);
        EXPECT_EQ(commandLine.compare, c.compare);
    }
}

struct ProcessRun
{
    // The -1 stays only when no pipe could be made, so it cannot be taken for a real end of the
    // program.
    int status = -1; // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

// Takes over the descriptor and closes it after the last read. The end of the text comes only when
// every write end of the pipe is closed, which is why runPlexora closes its own copies before
// calling this.
std::string readAll(int fd)
{
    std::string text;
    std::array<char, 4096> buffer;
    for (ssize_t got; (got = read(fd, buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// The real program, with only the environment given (and the PATH).
ProcessRun runPlexora(std::vector<std::string> environment, std::vector<std::string> arguments = {})
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // The cast only satisfies execve's parameter type. The other pointers lead into the
        // strings of this function's own vectors, which stay in place until the call.
        std::vector<char *> argv { const_cast<char *>(PLEXORA_BINARY) };
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The display variables of the session running the tests are not passed on. Both strings
        // are added before any pointer is taken, because a growing vector moves its strings and
        // would leave earlier pointers dangling.
        environment.push_back("PATH=/usr/bin:/bin");
        environment.push_back("XDG_RUNTIME_DIR=/tmp");
        std::vector<char *> envp;
        for (std::string &variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails. _exit skips the exit handlers and buffered output that the
        // child has copied from the test program; 127 is the shell's status for a command it
        // cannot find.
        _exit(127);
    }
    // While the parent holds a write end, readAll would wait for ever, even after the child has
    // ended.
    close(out[1]);
    close(err[1]);
    ProcessRun run;
    run.out = readAll(out[0]);
    run.err = readAll(err[0]);
    int status = 0;
    // Waiting comes after reading: a child blocked on a full pipe would never end if the parent
    // waited first.
    waitpid(child, &status, 0);
    // An abort, signal 6, gives 134 and so cannot pass for the status 1 that the display tests
    // expect.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST(NoDisplay, OneLineAndStatusOneInsteadOfACoreDump)
{
    // With no variables given, neither DISPLAY nor WAYLAND_DISPLAY is set in the child.
    const ProcessRun run = runPlexora({});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
        "plexora: cannot open a display: DISPLAY is not set; run plexora in a "
        "desktop session\n");
    EXPECT_EQ(run.out, "");
}

TEST(NoDisplay, ADisplayThatDoesNotAnswerIsNamed)
{
    // The case relies on no server listening on this display number.
    const ProcessRun run = runPlexora({ "DISPLAY=:4711" });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(
        run.err, "plexora: cannot open a display: no window system answers at DISPLAY=:4711\n");
}

TEST(NoDisplay, HelpAndVersionNeedNone)
{
    const ProcessRun help = runPlexora({}, { "--help" });
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, usageLine.size()), usageLine);
    EXPECT_EQ(help.err, "");
    const ProcessRun version = runPlexora({}, { "--version" });
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "plexora 1.0\n");
    // Status 2 rather than 1 shows that the options are judged before a display is looked for.
    const ProcessRun wrong = runPlexora({}, { "--frobnicate" });
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
}

TEST(NoDisplay, TheTextQuotesAHostileDisplayName)
{
    // Called directly, with the values of DISPLAY and WAYLAND_DISPLAY. A null pointer and an empty
    // string both count as not set, and control bytes come out as visible escapes, so the message
    // cannot steer the terminal it is printed on.
    EXPECT_EQ(noDisplayText(":0\x1b]0;owned\x07", nullptr),
        "plexora: cannot open a display: no window system answers at DISPLAY=:0\\x1B]0;owned\\x07");
    EXPECT_EQ(noDisplayText(nullptr, "wayland-9"),
        "plexora: cannot open a display: no window system answers at WAYLAND_DISPLAY=wayland-9");
    EXPECT_EQ(noDisplayText("", ""),
        "plexora: cannot open a display: DISPLAY is not set; run plexora in a desktop session");
}

} // namespace
