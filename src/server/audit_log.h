#pragma once

// The audit log: one JSON line for every call of a tool that may change the platform, however it
// ends, with who (the transport, the session and a fingerprint of the credential, never the
// credential), what (the tool and the target ids of its arguments) and how it ended.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "util/error.h"

namespace zrv::server {

class AuditLog {
 public:
  // Opens path for appending, made with mode 0600 when missing; "-" is standard error. A path
  // that cannot be opened fails with "AUDIT_LOG cannot be opened: open <path>: <reason>".
  static std::expected<std::shared_ptr<AuditLog>, util::Error> Open(const std::string& path);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends one line in one write, under a lock: lines of concurrent calls never interleave. A
  // failed write is logged once per run of failures.
  void Write(std::string_view line);

  // The server's audit: calls of the tools that may change the platform are written here. A
  // stdio call that carries no Authorization is fingerprinted with stdioAuthorization (the one
  // its platform requests send, when stdio keeps the configured credential).
  static mcp::ToolCallAudit Audit(std::shared_ptr<AuditLog> log, std::string stdioAuthorization);

 private:
  AuditLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  std::mutex mu_;
  int fd_;
  bool owned_;
  bool failing_ = false;  // under mu_
};

// "sha256:" and the first 12 hex digits of the SHA-256 of the value; "none" for no value.
std::string CredentialFingerprint(std::string_view authorization);

// The line of one call, without its line break.
std::string AuditLine(const mcp::AuditedCall& call, std::chrono::system_clock::time_point at,
                      std::string_view credential);

}  // namespace zrv::server
