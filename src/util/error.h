#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zrv::util {

// What went wrong, in the few classes that decide how a client is told. The text says the rest.
enum class ErrorKind {
  kInternal,             // a fault of this process: encoding a result, a panic, out of memory
  kInvalidArgument,      // the caller's input: a tool argument, a setting, a value to send
  kPlatformRefused,      // the platform answered with a failure status
  kPlatformUnreachable,  // no answer: connect, TLS, time limit, transfer
  kBadAnswer,            // an answer that does not decode into what was asked for
  kNoSession,            // the call names no session, or one that is not known
  kLimit,                // a bound on size, count or time of the caller's own doing
};

std::string_view KindName(ErrorKind kind);

// The one error value that travels inside the process: its kind, its text, and the error it
// wraps, if any. An error that adds context reads "context: cause" and keeps the cause's kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : kind_(cause.kind_),
        text_(std::move(text)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: cause", keeping the cause and its kind.
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text.append(": ").append(cause.text());
    return Error(std::move(text), std::move(cause));
  }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  ErrorKind kind_ = ErrorKind::kInternal;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zrv::util
