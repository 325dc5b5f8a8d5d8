#pragma once

// Sharing what the process holds for its clients fairly between credentials: a credential (the
// Authorization value a request carries, or none) may hold up to its share of a capacity, and
// past its share only while a share's worth stays free for the others. So one client, whatever
// session ids it picks, cannot take everything while another waits, and a lone client still gets
// all but one share.
//
// Behind a load balancer or a proxy that sends every request with its own credential (or none),
// all clients are one credential here: the share then bounds them together.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zrv::mcp {

// The credential of a request: a fingerprint of its Authorization value (90 bits of a hash, so
// the map of holders keeps no secret, in a text short enough to need no allocation), or "none".
std::string CredentialOf(std::string_view authorization);

// Whether `wanted` more fits: `held` by the credential, `used` by everyone, of `capacity`, with
// `share` per credential.
bool FairShareAdmits(size_t held, size_t used, size_t wanted, size_t capacity, size_t share);

// A capacity shared fairly (counts of calls, or bytes), thread-safe.
class FairShare : public std::enable_shared_from_this<FairShare> {
 public:
  FairShare(size_t capacity, size_t share) : capacity_(capacity), share_(share) {}

  // What a holder has of it; given back when the hold goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { Release(); }

    // Takes `more` for the same credential; false (and nothing taken) when it does not fit.
    bool Grow(size_t more);
    // Gives back what it holds past `to`.
    void Shrink(size_t to);
    // Holds `to` from now on: Shrink or Grow in one step; false (and nothing changed) when more
    // does not fit.
    bool Resize(size_t to);
    size_t size() const { return size_; }
    void Release();

   private:
    friend class FairShare;
    using Entry = std::pair<const std::string, size_t>;
    std::shared_ptr<FairShare> owner_;
    std::string credential_;
    // The credential's entry in the owner's map while this holds something: it stays, and in
    // place, while any hold of the credential holds something.
    Entry* entry_ = nullptr;
    size_t size_ = 0;
  };

  // Takes `amount` for the credential, or nothing when it does not fit.
  std::optional<Hold> Take(const std::string& credential, size_t amount);

  size_t used() const;
  size_t capacity() const { return capacity_; }
  size_t share() const { return share_; }

 private:
  bool GrowLocked(Hold::Entry& entry, size_t amount);
  void Give(Hold::Entry& entry, size_t amount);

  const size_t capacity_;
  const size_t share_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> held_;  // by credential; none held: no entry
};

// The budget of bytes that requests in flight hold in the process (their bodies as read, and the
// values parsed from them), shared by the HTTP transports: 64 MiB, a quarter per credential.
inline constexpr size_t kRequestBudgetBytes = 64u << 20;
std::shared_ptr<FairShare> NewRequestBudget(size_t bytes = kRequestBudgetBytes,
                                            size_t share = kRequestBudgetBytes / 4);

}  // namespace zrv::mcp
