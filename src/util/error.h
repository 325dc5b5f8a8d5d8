#pragma once

#include <memory>
#include <string>

namespace zrv::util {

// An error value: its text, and the error it wraps, if any. An error that adds context reads
// "context: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: cause", keeping the cause.
  static Error Wrap(std::string_view context, Error cause) {
    std::string text(context);
    text.append(": ").append(cause.text());
    return Error(std::move(text), std::move(cause));
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zrv::util
