/*
 * Drives the command line as a whole, from a list of words to the exit status, the text for both
 * output streams and the flag values that reach the serve action. Execute hands ExecuteArgs an
 * action that only records the ServeFlags and returns a chosen result, so no server starts and a
 * failing action can be tried at will. The tests then examine the Outcome: parsed values on
 * success, error text and usage on failure, help and completion text otherwise. Where an expected
 * error contains the usage, ServeUsage cuts it out of the program's own help. The last test leaves
 * the command line aside and checks CustomHeaders directly.
 */
#include "cmd/root.h"

#include <gtest/gtest.h>

#include <optional>

namespace zrv::cmd {
namespace {

using Headers = std::map<std::string, std::string>;

struct Outcome {
  // Neither 0 nor 1, the two statuses the tests accept.
  int status = -1;
  Output out;
  std::optional<ServeFlags> served;  // what reached the serve action
};

// Runs one command line. The default result is a success; pass an unexpected error to see how a
// failing action is reported. The lambda refers to the locals r and result, so it must not be
// called after this function has returned.
Outcome Execute(std::vector<std::string> args, std::expected<void, util::Error> result = {}) {
  Outcome r;
  r.status = ExecuteArgs(std::move(args), r.out,
                         [&](const ServeFlags& f) -> std::expected<void, util::Error> {
                           // Copied, so that the tests can look at the flags once ExecuteArgs is
                           // done. If the action isn't reached, served stays empty, which is how
                           // the tests tell help and failures from a real run.
                           r.served = f;
                           return result;
                         });
  return r;
}

// The help of serve from "Usage:" on, without the description in front of it, which is the part
// that error reports repeat. A null action will do because a help run doesn't reach it. If the
// word were missing, find would give npos and substr would throw std::out_of_range.
std::string ServeUsage() {
  Output out;
  ExecuteArgs({"serve", "--help"}, out, nullptr);
  return out.out.substr(out.out.find("Usage:"));
}

// A bare serve succeeds although BaseURL is empty: parsing does not ask for the base URL, and its
// absence is left to the action to report.
TEST(ServeFlags, Defaults) {
  Outcome r = Execute({"serve"});
  ASSERT_EQ(r.status, 0) << r.out.err;
  // Must be an ASSERT, because the lines below dereference served, which is undefined on an empty
  // optional.
  ASSERT_TRUE(r.served);
  EXPECT_EQ(r.served->SSEAddr, ":2222");
  EXPECT_EQ(r.served->HTTPAddr, ":2223");
  EXPECT_FALSE(r.served->DisableStdio);
  EXPECT_EQ(r.served->BaseURL, "");
  EXPECT_FALSE(r.served->TLSSkipVerify);
  EXPECT_EQ(r.served->TLSCACert, "");
  EXPECT_EQ(r.served->TimeoutSeconds, 10);
  EXPECT_TRUE(r.served->Headers.empty());
  EXPECT_EQ(r.out.out, "");
  EXPECT_EQ(r.out.err, "");
}

// Integers follow their prefix: 0x1e is 16 + 14 = 30, 010 is octal and gives 8, 0b101 gives 5. A
// value may follow as the next word or after an equals sign, and the last of several --timeout
// flags wins. Positional words are ignored, and after a bare "--" everything is positional, so the
// timeout there stays at 10.
TEST(ServeFlags, ValuesAreParsed) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const ServeFlags&)> check;
  } cases[] = {
      {{"serve", "--timeout", "0x1e"}, [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, 30); }},
      {{"serve", "--timeout=010"}, [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, 8); }},
      {{"serve", "--timeout=0b101"}, [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, 5); }},
      {{"serve", "--timeout", "-3"}, [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, -3); }},
      {{"serve", "--timeout", "1", "--timeout", "2"},
       [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, 2); }},
      {{"serve", "--sse-addr", "", "--http-addr=127.0.0.1:9"},
       [](auto& f) {
         // An empty word is a value like any other, not a missing one; this is how a user turns
         // the SSE server off.
         EXPECT_EQ(f.SSEAddr, "");
         EXPECT_EQ(f.HTTPAddr, "127.0.0.1:9");
       }},
      {{"serve", "--base-url", "--tls-ca-cert"},  // a value may look like a flag
       [](auto& f) { EXPECT_EQ(f.BaseURL, "--tls-ca-cert"); }},
      // A word after a bare boolean is a positional argument, not its value.
      {{"serve", "--disable-stdio", "false"}, [](auto& f) { EXPECT_TRUE(f.DisableStdio); }},
      {{"serve", "--disable-stdio=false"}, [](auto& f) { EXPECT_FALSE(f.DisableStdio); }},
      {{"serve", "--tls-skip-verify=T"}, [](auto& f) { EXPECT_TRUE(f.TLSSkipVerify); }},
      {{"serve", "extra", "--timeout", "7", "words"},
       [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, 7); }},
      {{"serve", "--", "--timeout=7"}, [](auto& f) { EXPECT_EQ(f.TimeoutSeconds, 10); }},
      // A limit given here is noted as given, so that the environment cannot override it.
      {{"serve", "--max-calls", "5", "--allowed-hosts="},
       [](auto& f) {
         // The value in force and the record of what was typed are separate. --max-calls fills
         // both, while the untouched --max-sessions shows its default of 10000 with nothing
         // recorded.
         EXPECT_EQ(f.MaxCalls, 5);
         EXPECT_EQ(f.Given.maxCalls, 5);
         // Given but empty, which differs from not given, as allowedOrigins is below.
         EXPECT_EQ(f.Given.allowedHosts, "");
         EXPECT_EQ(f.MaxSessions, 10000);
         EXPECT_FALSE(f.Given.maxSessions);
         EXPECT_FALSE(f.Given.allowedOrigins);
       }},
      // So is an exposure setting, empty or not.
      {{"serve", "--read-only", "--toolsets", "node, user", "--exclude-tools=", "--audit-log", "-"},
       [](auto& f) {
         // Compared with true on purpose: EXPECT_TRUE on an optional asks only whether a value is
         // there, and would pass for a given false too.
         EXPECT_EQ(f.GivenExposure.readOnly, true);
         // Kept as typed, space included; splitting the list is the work of the configuration
         // step.
         EXPECT_EQ(f.GivenExposure.toolsets, "node, user");
         EXPECT_EQ(f.GivenExposure.excludeTools, "");
         EXPECT_EQ(f.GivenExposure.auditLog, "-");
         EXPECT_FALSE(f.GivenExposure.tools);
         EXPECT_FALSE(f.GivenExposure.listenTLSCert);
       }},
      {{"serve", "--headers", "X-A=1", "--headers", "X-A=2"},
       [](auto& f) {
         // The same key twice: the later flag replaces the earlier value.
         EXPECT_EQ(f.Headers, (Headers{{"X-A", "2"}}));
       }},
      {{"serve", "--headers", "X-A=1,X-B=2"},
       [](auto& f) {
         EXPECT_EQ(f.Headers, (Headers{{"X-A", "1"}, {"X-B", "2"}}));
       }},
      {{"serve", "--headers", "X-A=a,b"},
       [](auto& f) {
         // With a single equals sign in the text, the comma belongs to the value. The malformed
         // "a=1,b,c=2" has two and is split, so its piece "b" fails.
         EXPECT_EQ(f.Headers, (Headers{{"X-A", "a,b"}}));
       }},
      {{"serve", "--headers", R"(""X-A=1")"},
       [](auto& f) {
         // Quotes around a single pair are dropped, even when their numbers differ in front and
         // behind.
         EXPECT_EQ(f.Headers, (Headers{{"X-A", "1"}}));
       }},
      {{"serve", "--headers", R"("X-A=a,b",X-B=c=d)"},
       [](auto& f) {
         // With several pairs, quotes protect a comma inside one of them, and each pair is cut at
         // its first equals sign, so X-B keeps "c=d".
         EXPECT_EQ(f.Headers, (Headers{{"X-A", "a,b"}, {"X-B", "c=d"}}));
       }},
      {{"serve", "--headers=X-A=", "--headers", "X-B=1,X-A=2"},
       [](auto& f) {
         // Separate flags add to one map. X-A starts out with an empty value, which is allowed,
         // and the second flag replaces it with 2 and adds X-B.
         EXPECT_EQ(f.Headers, (Headers{{"X-A", "2"}, {"X-B", "1"}}));
       }},
  };
  for (const auto& c : cases) {
    Outcome r = Execute(c.args);
    // An ASSERT in this loop ends the test at the first failing row; the row's last word
    // identifies it.
    ASSERT_EQ(r.status, 0) << c.args.back() << "\n" << r.out.err;
    ASSERT_TRUE(r.served);
    c.check(*r.served);
  }
}

// Every malformed flag: "Error: <text>", the failing command's usage, the text again; exit 1.
TEST(ServeFlags, MalformedFlagsReportTheirError) {
  // Two timeouts are out of range for different reasons: 9223372036854775808 is one more than a
  // signed 64-bit integer holds, while 9223372037 fits but, times 1,000,000,000, passes that same
  // limit. In the header rows, the text before a colon or a tab is named, and a value with
  // neither, such as "abc", is not repeated. In "-hx" the valid h does not show the help, since
  // the x after it still fails.
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      // A --headers value may hold a credential: the text names the flag and the header, never
      // the value.
      {{"serve", "--headers", "Authorization: Bearer secret-token"},
       R"(invalid argument for "--headers" flag: header "Authorization" must be formatted as key=value)"},
      {{"serve", "--headers", "abc"},
       R"(invalid argument for "--headers" flag: header must be formatted as key=value)"},
      {{"serve", "--headers", "a=1,b,c=2"},
       R"(invalid argument for "--headers" flag: header must be formatted as key=value)"},
      {{"serve", "--headers", "a\tb"},
       R"(invalid argument for "--headers" flag: header "a" must be formatted as key=value)"},
      {{"serve", "--headers", R"(a="x",b=2)"},
       R"(invalid argument for "--headers" flag: parse error on line 1, column 3: bare " in non-quoted-field)"},
      {{"serve", "--timeout", "ten"},
       R"(invalid argument "ten" for "--timeout" flag: strconv.ParseInt: parsing "ten": invalid syntax)"},
      {{"serve", "--timeout="},
       R"(invalid argument "" for "--timeout" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"serve", "--timeout", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "--timeout" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      // More seconds than a duration of nanoseconds holds.
      {{"serve", "--timeout", "9223372037"},
       R"(invalid argument "9223372037" for "--timeout" flag: strconv.ParseInt: parsing "9223372037": value out of range)"},
      {{"serve", "--disable-stdio=yes"},
       R"(invalid argument "yes" for "--disable-stdio" flag: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {{"serve", "--help=maybe"},
       R"(invalid argument "maybe" for "-h, --help" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"serve", "--timeout"}, "flag needs an argument: --timeout"},
      {{"serve", "--nope=1"}, "unknown flag: --nope"},
      {{"serve", "--version"}, "unknown flag: --version"},
      {{"serve", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"serve", "-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"serve", "---x"}, "bad flag syntax: ---x"},
      {{"serve", "--=x"}, "bad flag syntax: --=x"},
  };
  // Taken once, before the loop, because each row fails in serve and so prints the same usage.
  const std::string usage = ServeUsage();
  for (const auto& c : cases) {
    Outcome r = Execute(c.args);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_FALSE(r.served) << c.text;
    EXPECT_EQ(r.out.out, "") << c.text;
    // Compares the whole stream, so stray output before, between or after the parts fails the row.
    EXPECT_EQ(r.out.err, "Error: " + c.text + "\n" + usage + "\n" + c.text + "\n");
  }
}

TEST(ServeFlags, HelpListsEveryFlagWithItsVariableAndDefault) {
  Outcome r = Execute({"serve", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.served);
  const std::string& help = r.out.out;
  EXPECT_TRUE(
      help.starts_with("Start the MCP server\n\nUsage:\n  zrv-mcp serve [flags]\n\nFlags:\n"))
      << help;
  // Neighbouring literals join into one string, and only the commas part the entries. A lost comma
  // would merge two help lines into one text that is not found. The padding is part of the check,
  // so a longer flag name that shifts the columns changes these lines.
  for (const char* line : {
           "      --base-url string                Zorvane(R) base URL (e.g., "
           "https://192.0.2.10:8443), "
           "overridable via BASE_URL env var\n",
           "      --disable-stdio                  Disable stdio server, overridable via "
           "DISABLE_STDIO "
           "env var\n",
           "      --headers stringToString         Custom headers to add to each ZRV API request, "
           "in "
           "key=value format, can be specified multiple times (default [])\n",
           "  -h, --help                           help for serve\n",
           "      --sse-addr string                SSE server listen address, set to empty string "
           "to "
           "disable, overridable via SSE_ADDR env var (default \":2222\")\n",
           "      --timeout int                    Timeout in seconds for Zorvane(R) API client "
           "requests, overridable via TIMEOUT env var (default 10)\n",
           "      --max-calls int                  Most tool calls in flight in the process, "
           "overridable via MAX_CALLS env var (default 2048)\n",
       }) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  for (const char* name : {"HTTP_ADDR", "TLS_SKIP_VERIFY", "TLS_CA_CERT", "SESSION_IDLE_TIMEOUT",
                           "MAX_SESSIONS", "MAX_CALLS_PER_SESSION", "MAX_CALLS_PER_CREDENTIAL",
                           "ALLOWED_HOSTS", "ALLOWED_ORIGINS", "STDIO_KEEP_AUTHORIZATION"}) {
    // The first letter is left out so that both "Overridable" and "overridable" match.
    EXPECT_NE(help.find(std::string("verridable via ") + name + " env var"), std::string::npos);
  }
  EXPECT_EQ(Execute({"help", "serve"}).out.out, help);
  // Help wins over the other flag, and the text still shows the default of 10, not the 5 given
  // here.
  EXPECT_EQ(Execute({"serve", "-h", "--timeout", "5"}).out.out, help);
}

TEST(Root, HelpGoesToStandardOutput) {
  Outcome none = Execute({});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out.err, "");
  EXPECT_EQ(none.out.out,
            "A production-ready MCP server for Zorvane(R).\n\n"
            "Usage:\n  zrv-mcp [command]\n\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  help        Help about any command\n"
            "  serve       Start the MCP server\n\n"
            "Flags:\n  -h, --help   help for zrv-mcp\n\n"
            "Use \"zrv-mcp [command] --help\" for more information about a command.\n");
  // The list's element type is deduced from the first entry, which therefore spells it out; the
  // plain braces after it have no type of their own.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"help"}}) {
    Outcome r = Execute(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.out, none.out.out) << args[0];
  }
  // Without a shell name, completion prints its own help and succeeds instead of failing for a
  // missing argument.
  Outcome completion = Execute({"completion"});
  EXPECT_EQ(completion.status, 0);
  EXPECT_TRUE(
      completion.out.out.find("  bash        Generate the autocompletion script for bash\n") !=
      std::string::npos)
      << completion.out.out;
}

// A near miss gets a suggestion: "srve" lacks one letter of serve, and "SER" is its beginning in
// another case, while "x" resembles nothing. In the last row the unknown word beats -h, so an
// error appears instead of the help.
TEST(Root, UnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"x"}, R"(unknown command "x" for "zrv-mcp")"},
      {{"srve"}, "unknown command \"srve\" for \"zrv-mcp\"\n\nDid you mean this?\n\tserve\n"},
      {{"SER"}, "unknown command \"SER\" for \"zrv-mcp\"\n\nDid you mean this?\n\tserve\n"},
      {{"-h", "x", "serve"}, R"(unknown command "x" for "zrv-mcp")"},
  };
  for (const auto& c : cases) {
    Outcome r = Execute(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.out, "");
    // A suggestion is part of the text, so it shows up in both copies. Unlike a flag error, this
    // report points to --help instead of printing the usage.
    EXPECT_EQ(r.out.err,
              "Error: " + c.text + "\nRun 'zrv-mcp --help' for usage.\n" + c.text + "\n");
  }
  // An unknown help topic is no error; the root usage follows the notice.
  Outcome topic = Execute({"help", "nope"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_TRUE(topic.out.err.starts_with("Unknown help topic [`nope`]\nUsage:\n")) << topic.out.err;
  // Below the root, extra words fail the command that takes none.
  Outcome extra = Execute({"completion", "bash", "extra"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_TRUE(extra.out.err.starts_with(
      "Error: unknown command \"extra\" for \"zrv-mcp completion bash\"\nUsage:\n"));
}

// An error returned by the action takes the same form as a malformed flag. The text here comes
// from the second argument of Execute, not from a check of the configuration.
TEST(Root, ServeErrorIsReportedWithUsage) {
  Outcome r = Execute({"serve"}, std::unexpected(util::Error("BASE_URL is required")));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.out, "");
  EXPECT_EQ(r.out.err, "Error: BASE_URL is required\n" + ServeUsage() + "\nBASE_URL is required\n");
}

TEST(Root, CompletionScriptsNameEveryServeFlag) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Outcome r = Execute({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_EQ(r.out.err, "");
    // Searched without leading dashes, so the check does not depend on how a shell's script writes
    // a flag.
    for (const char* flag : {"sse-addr",
                             "http-addr",
                             "disable-stdio",
                             "base-url",
                             "tls-skip-verify",
                             "tls-ca-cert",
                             "timeout",
                             "headers",
                             "session-idle-timeout",
                             "max-sessions",
                             "max-calls-per-session",
                             "max-calls",
                             "max-calls-per-credential",
                             "allowed-hosts",
                             "allowed-origins",
                             "stdio-keep-authorization",
                             "read-only",
                             "toolsets",
                             "tools",
                             "exclude-tools",
                             "audit-log",
                             "listen-tls-cert",
                             "listen-tls-key",
                             "ops-addr",
                             "log-format",
                             "propagate-trace-context"}) {
      EXPECT_NE(r.out.out.find(flag), std::string::npos) << shell << " " << flag;
    }
  }
}

// Arbitrary word sequences: every run ends with status 0 or 1, and a failing one writes nothing
// to standard output and starts its report with "Error: ".
TEST(Root, ArbitraryWordsNeverMisbehave) {
  // Pieces are joined without a separator, so "--timeout", "=" and "0x" can become "--timeout=0x".
  // Among them are an unclosed quote, line breaks and bytes that are not valid UTF-8.
  const std::vector<std::string> pieces = {
      "serve",
      "help",
      "completion",
      "bash",
      "-",
      "--",
      "-h",
      "--help",
      "=",
      "\"",
      ",",
      "x=1",
      "--headers",
      "--timeout",
      "0x",
      "0b1_0",
      "--disable-stdio",
      "--sse-addr",
      "true",
      "\xff",
      "\xed\xa0\x80",
      "\n",
      "\r\n",
      "--tls-ca-cert",
      "-hx",
      "--=",
      "\"a=1,b=2",
  };
  // A fixed seed gives the same sequences on each run, so a failure can be repeated. The generator
  // relies on unsigned arithmetic, which wraps around by definition.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> args;
    // Between 0 and 5 words, each made of 1 to 3 pieces; the empty command line is thus covered
    // too.
    for (uint32_t n = next() % 6; n > 0; --n) {
      std::string word;
      for (uint32_t k = next() % 3 + 1; k > 0; --k) word += pieces[next() % pieces.size()];
      args.push_back(std::move(word));
    }
    Outcome r = Execute(args);
    ASSERT_TRUE(r.status == 0 || r.status == 1);
    if (r.status == 1) {
      ASSERT_EQ(r.out.out, "");
      ASSERT_TRUE(r.out.err.starts_with("Error: ")) << r.out.err;
    }
  }
}

// Two spellings that differ only in case end up under one canonical name with both values kept, so
// three entries give two names.
TEST(ServeRun, HeaderSetHasCanonicalNamesWithEveryValue) {
  util::HeaderSet h = CustomHeaders({{"x-api-key", "a"}, {"X-API-KEY", "b"}, {"accept", "c"}});
  EXPECT_EQ(h.map().size(), 2u);
  ASSERT_NE(h.Values("X-Api-Key"), nullptr);
  auto values = *h.Values("X-Api-Key");
  // Sorted first, because the order of the two values is not what this test fixes.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("Accept"), "c");
}

}  // namespace
}  // namespace zrv::cmd
