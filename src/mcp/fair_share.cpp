#include "mcp/fair_share.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zrv::mcp {

std::string CredentialOf(std::string_view authorization) {
  if (authorization.empty()) return "none";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(authorization.data(), authorization.size(), digest.data(), &size, EVP_sha256(),
                 nullptr) != 1) {
    size = 0;
  }
  // Sixteen bytes tell credentials apart; "none" cannot be the text of one.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned int i = 0; i < std::min(size, 16u); ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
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
      size_(std::exchange(other.size_, 0)) {}

FairShare::Hold& FairShare::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    credential_ = std::move(other.credential_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool FairShare::Hold::Grow(size_t more) {
  if (!owner_ || more == 0) return more == 0;
  std::lock_guard lock(owner_->mu_);
  if (!owner_->TakeLocked(credential_, more)) return false;
  size_ += more;
  return true;
}

void FairShare::Hold::Shrink(size_t to) {
  if (!owner_ || to >= size_) return;
  owner_->Give(credential_, size_ - to);
  size_ = to;
}

bool FairShare::Hold::Resize(size_t to) {
  if (to <= size_) {
    Shrink(to);
    return true;
  }
  return Grow(to - size_);
}

void FairShare::Hold::Release() {
  if (owner_ && size_ > 0) owner_->Give(credential_, size_);
  size_ = 0;
}

std::optional<FairShare::Hold> FairShare::Take(const std::string& credential, size_t amount) {
  {
    std::lock_guard lock(mu_);
    if (!TakeLocked(credential, amount)) return std::nullopt;
  }
  Hold hold;
  hold.owner_ = shared_from_this();
  hold.credential_ = credential;
  hold.size_ = amount;
  return hold;
}

size_t FairShare::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool FairShare::TakeLocked(const std::string& credential, size_t amount) {
  auto it = held_.find(credential);
  const size_t held = it == held_.end() ? 0 : it->second;
  if (!FairShareAdmits(held, used_, amount, capacity_, share_)) return false;
  if (amount == 0) return true;
  if (it == held_.end()) it = held_.emplace(credential, 0).first;
  it->second += amount;
  used_ += amount;
  return true;
}

void FairShare::Give(const std::string& credential, size_t amount) {
  std::lock_guard lock(mu_);
  used_ -= amount;
  auto it = held_.find(credential);
  if (it == held_.end()) return;
  it->second -= amount;
  if (it->second == 0) held_.erase(it);
}

std::shared_ptr<FairShare> NewRequestBudget(size_t bytes, size_t share) {
  return std::make_shared<FairShare>(bytes, share);
}

}  // namespace zrv::mcp
