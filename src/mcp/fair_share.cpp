#include "mcp/fair_share.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zrv::mcp {

namespace {

// SHA-256 of a text on a digest context this thread keeps: with the algorithm fetched once, a
// digest neither looks it up in OpenSSL's provider store (under a read lock every thread shares)
// nor counts a reference to it, nor allocates a context. False when OpenSSL fails.
bool Sha256(std::string_view text, unsigned char* out, unsigned int* size) {
  struct Context {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local const Context c;
  return c.md && c.ctx && EVP_DigestInit_ex2(c.ctx, c.md, nullptr) == 1 &&
         EVP_DigestUpdate(c.ctx, text.data(), text.size()) == 1 &&
         EVP_DigestFinal_ex(c.ctx, out, size) == 1;
}

// The credential of an Authorization value, worked out.
std::string Fingerprint(std::string_view authorization) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!Sha256(authorization, digest.data(), &size)) size = 0;
  // Six bits a character: fifteen characters, which a string keeps inline. "none" cannot be one.
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
  std::string out;
  for (unsigned int i = 0; i + 2 < std::min(size, 24u) && out.size() < 15; i += 3) {
    const unsigned bits = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int shift = 18; shift >= 0 && out.size() < 15; shift -= 6) {
      out.push_back(kDigits[(bits >> shift) & 63]);
    }
  }
  return out;
}

}  // namespace

std::string CredentialOf(std::string_view authorization) {
  if (authorization.empty()) return "none";
  // The last few worked out on this thread, by value: one call asks twice (for the request budget
  // and for the call limits), and a client's calls come in turn on the loop that serves its
  // connection. A bearer token of a few hundred bytes costs more to hash than the rest of the
  // check. Kept in memory only, as the sessions keep the headers of their clients.
  struct Known {
    std::string authorization, credential;
  };
  thread_local std::array<Known, 4> known;
  thread_local size_t next = 0;
  for (const Known& k : known) {
    if (!k.credential.empty() && k.authorization == authorization) return k.credential;
  }
  Known& k = known[next];
  next = (next + 1) % known.size();
  k.authorization.assign(authorization);
  k.credential = Fingerprint(authorization);
  return k.credential;
}

bool FairShareAdmits(size_t held, size_t used, size_t wanted, size_t capacity, size_t share) {
  if (wanted > capacity || used > capacity - wanted) return false;
  if (held + wanted <= share) return true;
  // Past its share, a credential leaves a share free for the others.
  return share < capacity && used + wanted <= capacity - share;
}

FairShare::Hold::Hold(Hold&& other) noexcept
    : owner_(std::move(other.owner_)),
      credential_(std::move(other.credential_)),
      entry_(std::exchange(other.entry_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

FairShare::Hold& FairShare::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    credential_ = std::move(other.credential_);
    entry_ = std::exchange(other.entry_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool FairShare::Hold::Grow(size_t more) {
  if (!owner_ || more == 0) return more == 0;
  std::lock_guard lock(owner_->mu_);
  auto* entry = entry_;
  if (!entry) entry = &*owner_->held_.try_emplace(credential_, 0).first;
  if (!owner_->GrowLocked(*entry, more)) {
    if (entry->second == 0) owner_->held_.erase(owner_->held_.find(entry->first));
    return false;
  }
  entry_ = entry;
  size_ += more;
  return true;
}

void FairShare::Hold::Shrink(size_t to) {
  if (!owner_ || to >= size_) return;
  owner_->Give(*entry_, size_ - to);
  size_ = to;
  if (size_ == 0) entry_ = nullptr;
}

bool FairShare::Hold::Resize(size_t to) {
  if (to <= size_) {
    Shrink(to);
    return true;
  }
  return Grow(to - size_);
}

void FairShare::Hold::Release() {
  if (owner_ && size_ > 0) owner_->Give(*entry_, size_);
  size_ = 0;
  entry_ = nullptr;
}

std::optional<FairShare::Hold> FairShare::Take(const std::string& credential, size_t amount) {
  Hold hold;
  hold.owner_ = shared_from_this();
  hold.credential_ = credential;
  if (!hold.Grow(amount)) {
    hold.owner_.reset();
    return std::nullopt;
  }
  return hold;
}

size_t FairShare::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool FairShare::GrowLocked(Hold::Entry& entry, size_t amount) {
  if (!FairShareAdmits(entry.second, used_, amount, capacity_, share_)) return false;
  entry.second += amount;
  used_ += amount;
  return true;
}

void FairShare::Give(Hold::Entry& entry, size_t amount) {
  std::lock_guard lock(mu_);
  used_ -= amount;
  entry.second -= amount;
  if (entry.second == 0) held_.erase(held_.find(entry.first));
}

std::shared_ptr<FairShare> NewRequestBudget(size_t bytes, size_t share) {
  return std::make_shared<FairShare>(bytes, share);
}

}  // namespace zrv::mcp
