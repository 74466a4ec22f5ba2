// The process runner: the real POSIX one, and the Windows command-line quoting.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"

namespace quorvel::platform {
namespace {

TEST(WindowsCommandLine, QuotesAsTheCRuntimeSplits) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"schtasks", "/Query", "/TN", "QuorvelEPOSPrinter"}, R"(schtasks /Query /TN QuorvelEPOSPrinter)"},
        {{"tasklist", "/FI", "IMAGENAME eq QuorvelEPOSPrinter.exe"}, R"(tasklist /FI "IMAGENAME eq QuorvelEPOSPrinter.exe")"},
        {{"x", ""}, R"(x "")"},
        {{"tab\there"}, "\"tab\there\""},
        {{R"(say "hi")"}, R"("say \"hi\"")"},
        {{R"(a"b)"}, R"(a\"b)"},
        {{R"(C:\dir\)"}, R"(C:\dir\)"},
        {{R"(C:\Program Files\)"}, R"("C:\Program Files\\")"},
        {{R"(a\\"b)"}, R"(a\\\\\"b)"},
        {{R"(\\server\share\x.pem)"}, R"(\\server\share\x.pem)"},
        {{R"(C:\R&D <x>|y)"}, R"("C:\R&D <x>|y")"},
        {{"certutil", "-addstore", "-f", "Root", R"(C:\Program Files\Quorvel\cert.pem)"},
         R"(certutil -addstore -f Root "C:\Program Files\Quorvel\cert.pem")"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.args), c.line) << c.line;
}

TEST(RunProcess, ArgumentsArriveUnchangedWithoutAShell) {
    const CommandResult r =
        run_process({"printf", "[%s]", "a b", R"(say "hi" 'x')", "x;y", "$(echo no)", "", "*", "a\\b", "&|<>"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, R"([a b][say "hi" 'x'][x;y][$(echo no)][][*][a\b][&|<>])");
    EXPECT_EQ(r.err, "");
}

TEST(RunProcess, StatusAndBothOutputsAreCaptured) {
    const CommandResult r = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    // Both pipes filled well past their buffers at once: neither may stall the tool.
    const CommandResult big = run_process(
        {"/bin/sh", "-c", "head -c 1000000 /dev/zero & head -c 700000 /dev/zero >&2; wait"});
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.out.size(), 1000000u);
    EXPECT_EQ(big.err.size(), 700000u);

    // A tool never reads our input: one that asks reads end-of-file at once.
    EXPECT_EQ(run_process({"cat"}).out, "");

    EXPECT_EQ(run_process({"/bin/sh", "-c", "kill -TERM $$"}).status, -15);
}

// The service blocks SIGINT and SIGTERM in its own threads; its tools must not
// inherit that, or `taskkill`-like stops and Ctrl+C would not reach them.
TEST(RunProcess, ToolsStartWithInterruptsUnblocked) {
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupts, &previous), 0);
    const auto result = run_process({"/bin/sh", "-c", "grep SigBlk /proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(result.out, "SigBlk:\t0000000000000000\n");
}

TEST(RunProcess, ProgramThatCannotStartIsACommandError) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"quorvel-no-such-tool", "/F"}, {"/nonexistent/schtasks"}, {"/etc/hostname"}, {}}) {
        EXPECT_THROW(run_process(args), CommandError) << (args.empty() ? "(empty)" : args[0]);
    }
}

}  // namespace
}  // namespace quorvel::platform
