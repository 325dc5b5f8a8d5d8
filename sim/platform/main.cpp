// zrv-platform-sim: a platform installation of its own, served on loopback, so that zrv-mcp can
// be tried and tested end to end without a real platform. See Usage() below.

#include <signal.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "sim/platform/faults.h"
#include "sim/platform/model.h"
#include "sim/platform/server.h"

namespace {

// Goes to standard output for --help and to standard error after a usage error. The fault flags
// listed here have no branch of their own in main, which passes them on to SetFault by name, so
// this text has to be kept in step with the keys by hand.
constexpr char kUsage[] = R"(usage: zrv-platform-sim [flags]

Serves the platform's REST API for one simulated installation.

  --addr HOST:PORT       listen address (default 127.0.0.1:18006; port 0 picks a free one)
  --port N               the same as --addr 127.0.0.1:N
  --seed FILE            the installation to load (default: zrv-platform-sim.seed.json beside
                         the executable, else the installed share/zrv-platform-sim/
                         installation.json, else the repository's sim/seed/installation.json)
  --token T              every request needs "Authorization: Bearer T" (or set SIM_TOKEN);
                         otherwise 401 {"code":401,"message":"unauthorized"}
  --tls-cert FILE        serve HTTPS with this PEM certificate chain ...
  --tls-key FILE         ... and this PEM private key
  --admin                enable the admin endpoint under /_sim/ (faults, reset, stats)
  --tally-header NAME    count the requests by the value of header NAME, in /_sim/stats
  --threads N            threads serving requests (default 2)
  --answer-style STYLE   exact (default): JSON answers as the product's own writer writes them;
                         loose: the same values with spacing, members in reverse order and a
                         general-purpose serializer's number and string forms
  --stdin-eof            also stop when standard input ends

Faults (also settable through PUT/PATCH /_sim/faults with --admin, same names with "_"):
  --latency-ms N|MIN-MAX  added delay before every answer, fixed or uniform random
  --error-rate P          share (0..1) of requests answered with --error-status (default 503)
  --error-status N
  --error-body FORM       body of those answers: json (default), text or empty
  --malformed-rate P      share of answers whose JSON body is cut in half
  --reset-rate P          share of answers whose connection is reset mid-body
  --oversize-rate P       share of answers replaced by a JSON body of --oversize-bytes
  --oversize-bytes N      (default 67108864)
  --redirect MODE         same-host, other-host or loop
  --redirect-rate P       share of requests redirected (default 1)

Writes "zrv-platform-sim listening on URL" to standard output once listening; logs go to
standard error. Stops on SIGINT or SIGTERM.
)";

// Returns the exit status so that main can return the call directly: 2 for a bad command line,
// against 1 when the seed or the server fails.
int UsageError(const std::string& why) {
  std::fprintf(stderr, "zrv-platform-sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Gives nullopt only when the file does not open; an empty file gives an empty string, which main
// still hands to ParseSeed.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Looks beside the real executable, found through the /proc link, so the working directory plays
// no part in the first two choices. The last path is returned without a check that it exists; main
// reports it when the read fails.
std::string DefaultSeed() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "zrv-platform-sim.seed.json";
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing, and the search moves on.
    if (std::filesystem::exists(beside, ec)) return beside.string();
    // Where `cmake --install` and the package put it, relative to the installed executable.
    auto installed = (exe.parent_path() / ZRV_SIM_INSTALLED_SEED).lexically_normal();
    if (std::filesystem::exists(installed, ec)) return installed.string();
  }
  return ZRV_SIM_SEED;
}

// Accepts only a whole decimal number from 0 to 65535: "80x" fails because parsing stops before
// the end, and "", "-1" and "65536" fail too. The port is written on success only.
bool ParsePort(std::string_view text, uint16_t& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zrv::sim::ServerOptions options;
  options.port = 18006;
  std::string seedPath;
  bool stdinEof = false;
  // Read before the flags, so that a --token on the command line replaces it.
  if (const char* token = std::getenv("SIM_TOKEN")) options.token = token;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arg.starts_with("--")) return UsageError("unexpected argument " + std::string(arg));
    std::string name(arg.substr(2));
    std::optional<std::string> value;
    // Splits at the first "=", so "--token=a=b" gives the name "token" and the value "a=b". The
    // value is copied out before the name is cut. "--seed=" still counts as having a value, an
    // empty one.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Handled before a value is fetched; otherwise these switches would swallow the argument after
    // them.
    if (name == "admin" || name == "stdin-eof") {
      if (value) return UsageError("--" + name + " takes no value");
      (name == "admin" ? options.admin : stdinEof) = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return UsageError("--" + name + " needs a value");
      // Takes the next argument whatever it looks like, even one starting with "--", and steps
      // past it.
      value = argv[++i];
    }
    if (name == "addr") {
      // The last colon is the separator, because an IPv6 host holds colons itself: "[::1]:8080"
      // gives port 8080 and host "[::1]", which loses its brackets below to become "::1".
      auto colon = value->rfind(':');
      if (colon == std::string::npos ||
          !ParsePort(std::string_view(*value).substr(colon + 1), options.port))
        return UsageError("--addr wants HOST:PORT");
      options.host = value->substr(0, colon);
      if (options.host.starts_with('[') && options.host.ends_with(']'))
        options.host = options.host.substr(1, options.host.size() - 2);
    } else if (name == "port") {
      if (!ParsePort(*value, options.port)) return UsageError("--port wants a port number");
      options.host = "127.0.0.1";
    } else if (name == "seed") {
      seedPath = *value;
    } else if (name == "token") {
      options.token = *value;
    } else if (name == "tally-header") {
      options.tallyHeader = *value;
    } else if (name == "tls-cert") {
      options.tlsCert = *value;
    } else if (name == "tls-key") {
      options.tlsKey = *value;
    } else if (name == "answer-style") {
      if (*value == "exact") {
        options.answerStyle = zrv::sim::AnswerStyle::kExact;
      } else if (*value == "loose") {
        options.answerStyle = zrv::sim::AnswerStyle::kLoose;
      } else {
        return UsageError("--answer-style wants exact or loose");
      }
    } else if (name == "threads") {
      int n = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      if (ec != std::errc() || end != value->data() + value->size() || n < 1 || n > 64)
        return UsageError("--threads wants 1 to 64");
      options.threads = n;
    } else {
      // Any other name is tried as a fault key: "--error-rate 0.5" becomes "error_rate" with the
      // text "0.5". The test on the error's prefix relies on SetFault's wording; if that changes,
      // a mistyped flag is no longer reported as an unknown flag.
      std::string key = name;
      for (char& c : key)
        if (c == '-') c = '_';
      if (auto r = zrv::sim::SetFault(options.faults, key, boost::json::value(*value)); !r)
        return UsageError(r.error().starts_with("unknown fault") ? "unknown flag --" + name
                                                                 : "--" + r.error());
    }
  }

  // An empty --seed value also ends up here and gets the default search.
  if (seedPath.empty()) seedPath = DefaultSeed();
  auto text = ReadFile(seedPath);
  if (!text) {
    std::fprintf(stderr, "zrv-platform-sim: cannot read seed %s\n", seedPath.c_str());
    return 1;
  }
  auto seed = zrv::sim::ParseSeed(*text);
  if (!seed) {
    std::fprintf(stderr, "zrv-platform-sim: %s: %s\n", seedPath.c_str(), seed.error().c_str());
    return 1;
  }

  // Termination signals are taken by sigwait below, in this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the thread that starts them, so this must come before any thread
  // is started. A thread without the block could receive SIGTERM and end the process by the
  // default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without this, writing to a connection the client has closed could kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);

  // Declared ahead of the server, so it is destroyed after it.
  zrv::sim::Model model(std::move(*seed));
  auto server = zrv::sim::Server::Start(model, options);
  if (!server) {
    std::fprintf(stderr, "zrv-platform-sim: %s\n", server.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "zrv-platform-sim: seed %s%s%s\n", seedPath.c_str(),
               options.token.empty() ? "" : ", bearer token required",
               options.admin ? ", admin endpoint on /_sim/" : "");
  std::printf("zrv-platform-sim listening on %s\n", (*server)->BaseURL().c_str());
  // Standard output is fully buffered when it is a pipe, and main blocks in sigwait next, so
  // without the flush a parent process waiting for this line would not see it.
  std::fflush(stdout);

  if (stdinEof) {
    // Detached because the read may block forever. At end of input the thread sends the process
    // SIGTERM, which stays pending while blocked, so it is not lost even if main has not reached
    // sigwait yet.
    std::thread([] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // An interrupted read is retried; any other error counts as end of input. The bytes read
        // are dropped.
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
