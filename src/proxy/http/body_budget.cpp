#include "proxy/http/body_budget.h"

#include <malloc.h>

#include <utility>

namespace hearthkin::proxy {
namespace {

// Large freed blocks stay with the allocator (its mmap threshold rises after each one);
// handing them back costs a walk of the heap, so only after this much was freed, and
// while bodies are still held, at most once a second.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;
constexpr auto trim_interval = std::chrono::seconds(1);

}  // namespace

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyBudget::Share::grow(std::size_t more) {
  if (budget_ == nullptr)
    return true;
  if (!budget_->add(more))
    return false;
  bytes_ += more;
  return true;
}

void BodyBudget::Share::release() {
  if (budget_ != nullptr && bytes_ > 0)
    budget_->give_back(bytes_);
  bytes_ = 0;
}

std::optional<BodyBudget::Share> BodyBudget::take(std::size_t bytes) {
  if (!add(bytes))
    return std::nullopt;
  return Share(this, bytes);
}

std::size_t BodyBudget::held() const {
  std::lock_guard hold(mutex_);
  return held_;
}

bool BodyBudget::add(std::size_t bytes) {
  std::lock_guard hold(mutex_);
  if (bytes > limit_ - held_)
    return false;
  held_ += bytes;
  return true;
}

void BodyBudget::give_back(std::size_t bytes) {
  bool trim = false;
  {
    std::lock_guard hold(mutex_);
    held_ -= bytes;
    freed_since_trim_ += bytes;
    auto now = std::chrono::steady_clock::now();
    if (freed_since_trim_ >= trim_after_bytes &&
        (held_ == 0 || now - last_trim_ >= trim_interval)) {
      trim = true;
      freed_since_trim_ = 0;
      last_trim_ = now;
    }
  }
  if (trim)
    ::malloc_trim(0);
}

}  // namespace hearthkin::proxy
