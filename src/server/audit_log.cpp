/*
 * Writes one JSON line for an audited tool call to a file or to standard error. Audit builds the
 * two callbacks: covers selects tools through ChangesPlatform, and record turns a finished call
 * into a line with CredentialFingerprint and AuditLine, then passes it to Write. The record
 * callback shares ownership of the log, so the descriptor stays open as long as the callback
 * exists. Write holds the mutex for the whole line, so calls ending on different threads don't mix
 * their output.
 */
#include "server/audit_log.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "server/tool_filter.h"
#include "util/json_writer.h"
#include "util/logger.h"
#include "util/posix.h"

namespace zrv::server {
namespace {

// Bounds on what one line repeats of the client's input and of an error text, so that a line
// stays short (one write of a pipe's atomic size, at most) whatever the call carried.
constexpr size_t kMaxValueBytes = 256;
constexpr size_t kMaxErrorBytes = 1024;

// The text cut to at most max bytes, at a UTF-8 character boundary.
std::string_view Bounded(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back to the lead byte. With max 256 and a three-byte character
  // at bytes 254 to 256, end goes 256, 255, 254 and the whole character is dropped.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The argument keys that name what a call acts on.
bool IsTarget(std::string_view key) {
  for (std::string_view target :
       {"organization_id", "user_id", "cluster_id", "node_id", "instance_id", "name", "action"}) {
    if (key == target) return true;
  }
  return false;
}

std::string_view OutcomeName(mcp::AuditedCall::Outcome outcome) {
  switch (outcome) {
    case mcp::AuditedCall::Outcome::kOk:
      return "ok";
    case mcp::AuditedCall::Outcome::kFailed:
      return "failed";
    case mcp::AuditedCall::Outcome::kRefused:
      return "refused";
  }
  return "failed";
}

// RFC 3339 in UTC with milliseconds: "2027-01-03T18:45:12.345Z".
std::string Timestamp(std::chrono::system_clock::time_point at) {
  // Split into whole seconds for gmtime_r and a remainder for the fraction: 1234567 ms gives 1234
  // s and 567, written as 1970-01-01T00:20:34.567Z.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

std::expected<std::shared_ptr<AuditLog>, util::Error> AuditLog::Open(const std::string& path) {
  // Standard error belongs to the process, so the log is marked as not owning it and the
  // destructor leaves it open.
  if (path == "-") return std::shared_ptr<AuditLog>(new AuditLog(STDERR_FILENO, false));
  // O_APPEND puts new lines after those already in the file. Mode 0600 applies only when the file
  // is created here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        util::Error(util::ErrorKind::kInvalidArgument,
                    "AUDIT_LOG cannot be opened: open " + path + ": " + util::ErrnoText(errno)));
  }
  return std::shared_ptr<AuditLog>(new AuditLog(fd, true));
}

AuditLog::~AuditLog() {
  if (owned_) ::close(fd_);
}

void AuditLog::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  const int err = util::WriteAll(fd_, line);
  // Only the first failure of a run is logged; a write that succeeds clears failing_, so a later
  // failure is reported again.
  if (err != 0 && !failing_) {
    util::Log("audit: write failed: " + util::ErrnoText(err));
  }
  failing_ = err != 0;
}

mcp::ToolCallAudit AuditLog::Audit(std::shared_ptr<AuditLog> log, std::string stdioAuthorization) {
  mcp::ToolCallAudit audit;
  audit.covers = [](std::string_view tool) { return ChangesPlatform(tool); };
  audit.record = [log = std::move(log),
                  stdio = std::move(stdioAuthorization)](const mcp::AuditedCall& call) {
    std::string_view authorization = call.authorization;
    // A stdio call without its own authorization is attributed to the one given to Audit. Other
    // transports get no such fallback and show "none".
    if (authorization.empty() && call.ctx.transport == "stdio") authorization = stdio;
    std::string line =
        AuditLine(call, std::chrono::system_clock::now(), CredentialFingerprint(authorization));
    line.push_back('\n');
    log->Write(line);
  };
  return audit;
}

std::string CredentialFingerprint(std::string_view authorization) {
  if (authorization.empty()) return "none";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(authorization.data(), authorization.size(), digest.data(), &size, EVP_sha256(),
                 nullptr) != 1 ||
      size < 6) {
    return "unknown";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  // Six digest bytes make 12 hex digits: the same credential gives the same mark on every line,
  // without the credential itself being written.
  for (size_t i = 0; i < 6; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string AuditLine(const mcp::AuditedCall& call, std::chrono::system_clock::time_point at,
                      std::string_view credential) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("time");
  w.String(Timestamp(at));
  w.Key("transport");
  w.String(call.ctx.transport);
  w.Key("session");
  w.String(call.ctx.session ? Bounded(call.ctx.session->id, kMaxValueBytes) : std::string_view());
  w.Key("tool");
  w.String(Bounded(call.tool, kMaxValueBytes));
  w.Key("targets");
  w.BeginObject();
  if (const auto* args = call.arguments.if_object()) {
    for (const auto& [key, value] : *args) {
      const auto* text = value.if_string();
      // Arguments outside the target list are left out of the line, and so is a listed one that is
      // not a string, such as a numeric node_id.
      if (!text || !IsTarget(key)) continue;
      w.Key(key);
      w.String(Bounded(std::string_view(text->data(), text->size()), kMaxValueBytes));
    }
  }
  w.EndObject();
  w.Key("outcome");
  w.String(OutcomeName(call.outcome));
  if (call.outcome != mcp::AuditedCall::Outcome::kOk) {
    w.Key("error");
    w.String(Bounded(call.error, kMaxErrorBytes));
  }
  w.Key("credential");
  w.String(credential);
  w.EndObject();
  return w.Take();
}

}  // namespace zrv::server
