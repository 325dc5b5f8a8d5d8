// The built binary's command line: what reaches standard output and standard error, and the
// exit status.

#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/paths.h"
#include "fixtures/process.h"

namespace zrv {
namespace {

using testing::BinaryPath;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

// The binary run with the configuration variables unset and any extra ones given.
ProcessResult Zrv(std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  ProcessOptions options{.args = std::move(args)};
  for (const char* name : {"SSE_ADDR", "HTTP_ADDR", "DISABLE_STDIO", "BASE_URL", "TLS_SKIP_VERIFY",
                           "TLS_CA_CERT", "TIMEOUT"}) {
    // A nullopt entry removes the variable from the child's environment, so settings in the shell
    // that runs the tests can't change what the binary reports.
    options.env.emplace_back(name, std::nullopt);
  }
  // The extras go after the removals because a name can be in both lists: the TLS_SKIP_VERIFY=yes
  // case below needs its later entry to win over the nullopt one.
  options.env.insert(options.env.end(), env.begin(), env.end());
  return RunProcess(BinaryPath(), options);
}

std::string ServeUsage() {
  // Taken from the binary's own help, so the expected usage follows the flags as they change. The
  // help must contain "Usage:", since substr throws when find returns npos.
  std::string help = Zrv({"serve", "--help"}).out;
  return help.substr(help.find("Usage:"));
}

TEST(Cli, NoArgumentsPrintsHelp) {
  ProcessResult r = Zrv({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Only the start is fixed here, which leaves the command list free to grow; the serve row is
  // looked for separately.
  EXPECT_TRUE(r.out.starts_with("A production-ready MCP server for Zorvane(R).\n\nUsage:\n"))
      << r.out;
  EXPECT_NE(r.out.find("  serve       Start the MCP server\n"), std::string::npos);
}

// Flag and configuration faults: the text after "Error: ", the serve usage, the text alone.
TEST(Cli, ServeFaultsArePrintedTwiceAroundTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string text;
  } cases[] = {
      {{"serve", "--headers", "nokey"},
       {},
       R"(invalid argument for "--headers" flag: header must be formatted as key=value)"},
      {{"serve"}, {}, "BASE_URL is required"},
      {{"serve", "--base-url", "http://x"},
       {{"TLS_SKIP_VERIFY", "yes"}},
       "invalid TLS_SKIP_VERIFY: yes"},
      {{"serve", "--version"}, {}, "unknown flag: --version"},
  };
  const std::string usage = ServeUsage();
  ASSERT_TRUE(usage.starts_with("Usage:\n  zrv-mcp serve [flags]\n")) << usage;
  for (const auto& c : cases) {
    ProcessResult r = Zrv(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    // The whole stream is compared, so a stray log line on standard error fails the case too.
    EXPECT_EQ(r.err, "Error: " + c.text + "\n" + usage + "\n" + c.text + "\n");
  }
}

TEST(Cli, UnknownCommand) {
  ProcessResult r = Zrv({"bogus"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // Unlike the serve faults, this one prints a one-line hint where the usage would be.
  EXPECT_EQ(r.err,
            "Error: unknown command \"bogus\" for \"zrv-mcp\"\n"
            "Run 'zrv-mcp --help' for usage.\n"
            "unknown command \"bogus\" for \"zrv-mcp\"\n");
}

// The bash script, sourced in bash, completing the words with the cursor on the last one.
std::vector<std::string> BashComplete(const std::vector<std::string>& words) {
  // Static, so the binary generates the script once and later calls reuse it.
  static const std::string script = Zrv({"completion", "bash"}).out;
  std::string call = "\nCOMP_WORDS=(";
  // The quotes keep "" and "=" as words of their own. A word must not itself contain a single
  // quote.
  for (const auto& w : words) call += "'" + w + "' ";
  // {"zrv-mcp", "se"} becomes COMP_WORDS=('zrv-mcp' 'se' ) with COMP_CWORD=1. The list must not be
  // empty, or size() - 1 wraps around.
  call += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
          "\n__zrv_mcp_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  ProcessResult r = RunProcess("/bin/bash", {.args = {"--norc", "-s"}}, script + call);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    // With no candidates printf still prints one empty line; skipping it makes the result an empty
    // vector.
    if (nl > start) lines.push_back(r.out.substr(start, nl - start));
  }
  return lines;
}

TEST(Cli, BashCompletion) {
  using Words = std::vector<std::string>;
  const std::string src = testing::SourceDir();
  struct Case {
    // The last of words is the one being completed; want is compared in order. Bash normally
    // splits words at "=", so some cases pass it separately and another keeps flag and value in
    // one word.
    Words words, want;
  } cases[] = {
      {{"zrv-mcp", "serve", "--ti"}, {"--timeout"}},
      {{"zrv-mcp", "se"}, {"serve"}},
      {{"zrv-mcp", ""}, {"completion", "help", "serve"}},
      {{"zrv-mcp", "--help", "se"}, {"serve"}},
      {{"zrv-mcp", "completion", "b"}, {"bash"}},
      {{"zrv-mcp", "help", "s"}, {"serve"}},
      {{"zrv-mcp", "serve", "--timeout", "5", "--h"}, {"--headers", "--help", "--http-addr"}},
      {{"zrv-mcp", "serve", "--timeout", "=", "5", "--dis"}, {"--disable-stdio"}},
      {{"zrv-mcp", "serve", "--base-url", "--"}, {}},  // the flag's value
      {{"zrv-mcp", "serve", "--disable-stdio", "=", ""}, {"true", "false"}},
      {{"zrv-mcp", "serve", "--tls-ca-cert", src + "/CMakeLists.t"}, {src + "/CMakeLists.txt"}},
      {{"zrv-mcp", "serve", "--tls-ca-cert=" + src + "/CMakeLists.t"},
       {"--tls-ca-cert=" + src + "/CMakeLists.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(BashComplete(c.words), c.want) << c.words.back();
}

// The runner the end-to-end tests share: environment changes, both streams at once, signals.
TEST(ProcessRunner, RunsAndInteracts) {
  // ${ZRV_Y-unset} falls back only when the variable is unset, not when it is empty, so the output
  // tells removal from blanking. cat returns only once its input has ended.
  ProcessResult env = RunProcess("/bin/sh",
                                 {.args = {"-c", "echo \"$ZRV_X-${ZRV_Y-unset}\"; cat; exit 3"},
                                  .env = {{"ZRV_X", "1"}, {"ZRV_Y", std::nullopt}}},
                                 "in\n");
  EXPECT_EQ(env.out, "1-unset\nin\n");
  EXPECT_EQ(env.exitCode, 3);

  // A megabyte on standard error must not stall the line on standard output.
  testing::Process p = testing::Process::Start(
      "/bin/sh", {.args = {"-c",
                           "head -c 1048576 /dev/zero >&2; while read l; do echo \"out:$l\"; "
                           "done"}});
  ASSERT_TRUE(p.running()) << p.error();
  ASSERT_TRUE(p.Write("a\n"));
  // The shell starts reading only after head has written its whole megabyte, more than a pipe
  // normally holds, so this reply shows standard error being drained meanwhile.
  EXPECT_EQ(p.ReadLine(testing::Process::Stream::kOut), "out:a");
  EXPECT_EQ(p.ReadLine(testing::Process::Stream::kOut, std::chrono::milliseconds(50)),
            std::nullopt);
  // The loop would otherwise wait for more input, so the signal is what ends the shell.
  EXPECT_TRUE(p.Signal(SIGTERM));
  auto end = p.Wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGTERM);
  EXPECT_EQ(end->err.size(), 1048576u);
}

}  // namespace
}  // namespace zrv
