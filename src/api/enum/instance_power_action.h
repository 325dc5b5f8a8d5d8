#pragma once

#include <string>
#include <string_view>

namespace zrv::api::enums {

// A power action on an instance, as the text the platform takes. Any text can be held; IsValid
// tells whether it is one of the four actions below.
class InstancePowerAction {
 public:
  InstancePowerAction() = default;
  explicit InstancePowerAction(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // True exactly for "start", "stop", "restart" and "kill", byte for byte.
  bool IsValid() const;

  friend bool operator==(const InstancePowerAction&, const InstancePowerAction&) = default;

 private:
  std::string text_;
};

inline constexpr std::string_view InstancePowerActionStart = "start";      // power on
inline constexpr std::string_view InstancePowerActionStop = "stop";        // graceful shutdown
inline constexpr std::string_view InstancePowerActionRestart = "restart";  // graceful reboot
inline constexpr std::string_view InstancePowerActionKill = "kill";        // immediate power off

}  // namespace zrv::api::enums
