/*
 * Resolves the server's settings from values already taken off the command line and from
 * environment variables, and refuses combinations that cannot be served. Four entry points each
 * build one part: the base configuration, the exposure, the limits and the operations settings.
 * They share small parsers and report failures through validationError as an invalid-argument
 * error. A malformed value generally stops its function at once, while checks on the finished base
 * settings and on the limits' ranges gather their faults and report them together. Nothing is
 * cached, so each call reads the environment anew.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "util/posix.h"
#include "util/strings.h"

namespace zrv::config {
namespace {

// The variable's value, or the empty text when it is unset.
std::string_view Env(const char* name) {
  // A variable set to the empty text is indistinguishable from an unset one. The view points into
  // the environment itself, so it holds only while that variable is not changed.
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// A non-empty field wins over the variable, so an empty flag value falls through to the
// environment here, unlike in the functions that take optionals.
void FillFromEnv(std::string& field, const char* name) {
  if (!field.empty()) return;
  if (auto v = Env(name); !v.empty()) field = v;
}

std::string Invalid(std::string_view name, std::string_view value) {
  std::string msg = "invalid ";
  msg.append(name).append(": ").append(value);
  return msg;
}

// A base-10 count of seconds with an optional sign, as the TIMEOUT variable holds it.
std::optional<int64_t> ParseSeconds(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped first: "+15" is read as
  // 15. Negative numbers pass, and callers do their own range checks.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be consumed: "10s" stops at the "s" and is refused, as is a number too
  // large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A URI scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool HasScheme(std::string_view s) {
  // The cast matters: isalpha and isalnum are undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return false;
}

// Why the value is not a request target (an absolute URI or an absolute path), or nothing.
std::optional<std::string> RequestTargetError(std::string_view url) {
  // Stays empty as long as the URL is acceptable. For example, "/api" is parsed as an origin form,
  // while "example.com/api" meets "/" before any colon, has no scheme and is refused.
  std::string why;
  if (url.starts_with('/')) {
    if (auto r = boost::urls::parse_origin_form(url); !r) why = r.error().message();
  } else if (!HasScheme(url)) {
    why = "invalid URI for request";
  } else if (auto r = boost::urls::parse_uri(url); !r) {
    why = r.error().message();
  }
  if (why.empty()) return std::nullopt;
  std::string text = "parse \"";
  // The URL is quoted in an error users will see, so it goes through the password masking first.
  text.append(util::MaskURLPassword(url)).append("\": ").append(why);
  return text;
}

// "stat <path>: <reason>" with the reason in lower case, or nothing when the path exists.
std::optional<std::string> StatError(const std::string& path) {
  // Only existence is tested; a directory or an unreadable file passes here.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  return "stat " + path + ": " + util::ErrnoText(errno);
}

}  // namespace

// Joins the messages with "; " into one error, so "a" and "b" give "a; b". An empty list still
// yields an error, with a general text.
util::Error validationError(const std::vector<std::string>& msgs) {
  if (msgs.empty()) return util::Error(util::ErrorKind::kInvalidArgument, "validation failed");
  std::string text;
  for (const auto& m : msgs) {
    if (!text.empty()) text.append("; ");
    text.append(m);
  }
  return util::Error(util::ErrorKind::kInvalidArgument, std::move(text));
}

// Only these exact spellings count; "yes" or "tRUE" gives nothing, which lets callers tell a
// malformed value from false.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Precedence differs by kind: a non-empty text argument beats its variable, a non-empty boolean
// variable replaces its argument, and TIMEOUT is read only when the timeout argument is not
// positive.
std::expected<AppConfig, util::Error> WithEnvDefaults(
    std::string sseAddr, std::string httpAddr, bool disableStdio, std::string baseURL,
    bool insecureTLS, std::string caCertPath, std::chrono::nanoseconds timeout,
    std::shared_ptr<const util::HeaderSet> customHeaders) {
  AppConfig cfg{std::move(sseAddr), std::move(httpAddr),   disableStdio, std::move(baseURL),
                insecureTLS,        std::move(caCertPath), timeout,      std::move(customHeaders)};
  auto fail = [](std::string msg) { return std::unexpected(validationError({std::move(msg)})); };

  FillFromEnv(cfg.SSEAddr, "SSE_ADDR");
  FillFromEnv(cfg.HTTPAddr, "HTTP_ADDR");
  FillFromEnv(cfg.ZRVBaseURL, "BASE_URL");
  FillFromEnv(cfg.ZRVCACertPath, "TLS_CA_CERT");

  // The argument is a plain bool, so whether it was given is unknown here; a variable reading
  // "false" turns a true argument off.
  if (auto v = Env("TLS_SKIP_VERIFY"); !v.empty()) {
    auto b = ParseBool(v);
    if (!b) return fail(Invalid("TLS_SKIP_VERIFY", v));
    cfg.ZRVInsecureTLS = *b;
  }
  if (auto v = Env("DISABLE_STDIO"); !v.empty()) {
    auto b = ParseBool(v);
    if (!b) return fail(Invalid("DISABLE_STDIO", v));
    cfg.DisableStdio = *b;
  }
  if (cfg.ZRVDefaultTimeout.count() <= 0) {
    if (auto v = Env("TIMEOUT"); !v.empty()) {
      // More seconds than the duration holds are as invalid as a malformed number.
      auto secs = ParseSeconds(v);
      // The upper bound is checked before the conversion to nanoseconds, which could otherwise
      // overflow.
      if (!secs || *secs < 1 || *secs > kMaxTimeoutSeconds) return fail(Invalid("TIMEOUT", v));
      cfg.ZRVDefaultTimeout = std::chrono::seconds(*secs);
    }
  }

  // From here on the resolved values are judged, wherever each came from, and every fault is kept
  // so that one run shows them all.
  std::vector<std::string> faults;
  if (cfg.SSEAddr.empty() && cfg.HTTPAddr.empty() && cfg.DisableStdio) {
    faults.push_back("at least one of SSE_ADDR, HTTP_ADDR, or stdio server must be enabled");
  }
  if (cfg.ZRVBaseURL.empty()) {
    faults.push_back("BASE_URL is required");
  } else if (auto why = RequestTargetError(cfg.ZRVBaseURL)) {
    faults.push_back("BASE_URL is invalid: " + *why);
  }
  if (!cfg.ZRVCACertPath.empty()) {
    if (auto why = StatError(cfg.ZRVCACertPath)) {
      faults.push_back("TLS_CA_CERT points to invalid path: " + *why);
    }
  }
  // Both values are final by now, so a flag for one and a variable for the other conflict too.
  if (cfg.ZRVInsecureTLS && !cfg.ZRVCACertPath.empty()) {
    faults.push_back("only one of TLS_SKIP_VERIFY or TLS_CA_CERT may be set");
  }
  // Reached when the argument was not positive and TIMEOUT is unset or empty.
  if (cfg.ZRVDefaultTimeout.count() <= 0) faults.push_back("TIMEOUT must be > 0 (seconds)");

  if (!faults.empty()) return std::unexpected(validationError(faults));
  return cfg;
}

// Splits at commas, trims spaces only and drops empty items: "a, ,b c," gives "a" and "b c". Order
// and duplicates are kept.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    // Without a comma left, the rest becomes empty and the loop ends; substr(npos + 1) would wrap
    // to 0 and repeat the same item forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return items;
}

// A given optional wins even when it is false or empty, so an empty flag keeps its variable from
// being read.
std::expected<AppConfig::Exposure, util::Error> WithEnvExposure(const GivenExposure& given) {
  AppConfig::Exposure exposure;
  if (given.readOnly) {
    exposure.ReadOnly = *given.readOnly;
  } else if (auto v = Env("READ_ONLY"); !v.empty()) {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(validationError({Invalid("READ_ONLY", v)}));
    exposure.ReadOnly = *b;
  }
  auto text = [](const std::optional<std::string>& flag, const char* env) {
    return flag ? *flag : std::string(Env(env));
  };
  // A list that names nothing counts as not given.
  auto list = [&](const std::optional<std::string>& flag, const char* env) {
    auto items = SplitList(text(flag, env));
    return items.empty() ? std::nullopt : std::optional(std::move(items));
  };
  exposure.Toolsets = list(given.toolsets, "TOOLSETS");
  exposure.Tools = list(given.tools, "TOOLS");
  exposure.ExcludeTools = SplitList(text(given.excludeTools, "EXCLUDE_TOOLS"));
  exposure.AuditLog = text(given.auditLog, "AUDIT_LOG");
  exposure.ListenTLSCert = text(given.listenTLSCert, "LISTEN_TLS_CERT");
  exposure.ListenTLSKey = text(given.listenTLSKey, "LISTEN_TLS_KEY");
  // True when exactly one of the pair is empty; both set or both empty pass.
  if (exposure.ListenTLSCert.empty() != exposure.ListenTLSKey.empty()) {
    return std::unexpected(validationError(
        {exposure.ListenTLSCert.empty() ? "LISTEN_TLS_KEY is set without LISTEN_TLS_CERT"
                                        : "LISTEN_TLS_CERT is set without LISTEN_TLS_KEY"}));
  }
  return exposure;
}

std::expected<AppConfig::Limits, util::Error> WithEnvLimits(const GivenLimits& given) {
  AppConfig::Limits limits;
  // Each row refers to the caller's flag and to the field inside limits, so writing c.field fills
  // limits directly and the later range check sees the final values.
  struct Count {
    const char* env;
    const std::optional<int64_t>& flag;
    int64_t& field;
  } counts[] = {
      {"SESSION_IDLE_TIMEOUT", given.sessionIdleTimeout, limits.SessionIdleTimeoutSeconds},
      {"MAX_SESSIONS", given.maxSessions, limits.MaxSessions},
      {"MAX_CALLS_PER_SESSION", given.maxCallsPerSession, limits.MaxCallsPerSession},
      {"MAX_CALLS", given.maxCalls, limits.MaxCalls},
      {"MAX_CALLS_PER_CREDENTIAL", given.maxCallsPerCredential, limits.MaxCallsPerCredential},
  };
  bool perCredentialGiven = false;
  for (auto& c : counts) {
    // The row is recognized by its field's address, as this limit alone has a default derived from
    // another.
    const bool perCredential = &c.field == &limits.MaxCallsPerCredential;
    if (c.flag) {
      c.field = *c.flag;
      perCredentialGiven |= perCredential;
    } else if (auto v = Env(c.env); !v.empty()) {
      // Used as a plain integer parser for counts too; zero and negative values are accepted here
      // and refused by the range check below.
      auto n = ParseSeconds(v);
      if (!n) return std::unexpected(validationError({Invalid(c.env, v)}));
      c.field = *n;
      perCredentialGiven |= perCredential;
    }
  }
  // Runs after the loop because it needs the final MaxCalls: 2048 gives 512. With MaxCalls at 3
  // the division gives 0, which is raised to 1 so that the derived value never fails the check for
  // positive limits.
  if (!perCredentialGiven) limits.MaxCallsPerCredential = std::max<int64_t>(1, limits.MaxCalls / 4);
  auto list = [](const std::optional<std::string>& flag, const char* env) {
    return SplitList(flag ? std::string_view(*flag) : Env(env));
  };
  limits.AllowedHosts = list(given.allowedHosts, "ALLOWED_HOSTS");
  limits.AllowedOrigins = list(given.allowedOrigins, "ALLOWED_ORIGINS");
  if (given.stdioKeepAuthorization) {
    limits.StdioKeepAuthorization = *given.stdioKeepAuthorization;
  } else if (auto v = Env("STDIO_KEEP_AUTHORIZATION"); !v.empty()) {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(validationError({Invalid("STDIO_KEEP_AUTHORIZATION", v)}));
    limits.StdioKeepAuthorization = *b;
  }

  std::vector<std::string> faults;
  for (const auto& c : counts) {
    // The message names the variable even when the value came from a flag.
    if (c.field <= 0) faults.push_back(std::string(c.env) + " must be > 0");
  }
  // The timeout is compared as nanoseconds since the loop's clock started.
  if (limits.SessionIdleTimeoutSeconds > kMaxTimeoutSeconds) {
    faults.push_back("SESSION_IDLE_TIMEOUT must be at most " + std::to_string(kMaxTimeoutSeconds) +
                     " (seconds)");
  }
  if (!faults.empty()) return std::unexpected(validationError(faults));
  return limits;
}

std::expected<AppConfig::Operations, util::Error> WithEnvOperations(const GivenOperations& given) {
  AppConfig::Operations ops;
  if (given.opsAddr) {
    // An address given as empty stays empty, whatever OPS_ADDR holds.
    ops.OpsAddr = *given.opsAddr;
  } else {
    ops.OpsAddr = Env("OPS_ADDR");
  }
  // A given flag is taken as it is, so an empty one is refused below; an empty variable means
  // "text".
  const std::string_view format = given.logFormat             ? std::string_view(*given.logFormat)
                                  : Env("LOG_FORMAT").empty() ? std::string_view("text")
                                                              : Env("LOG_FORMAT");
  if (given.propagateTraceContext) {
    ops.PropagateTraceContext = *given.propagateTraceContext;
  } else if (auto v = Env("PROPAGATE_TRACE_CONTEXT"); !v.empty()) {
    auto b = ParseBool(v);
    if (!b) return std::unexpected(validationError({Invalid("PROPAGATE_TRACE_CONTEXT", v)}));
    ops.PropagateTraceContext = *b;
  }
  if (format == "json") {
    ops.JSONLogs = true;
  } else if (format != "text") {
    return std::unexpected(validationError({"LOG_FORMAT must be text or json"}));
  }
  return ops;
}

}  // namespace zrv::config
