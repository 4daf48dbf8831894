#include "proxy/http/body_budget.h"

#include <malloc.h>
#include <unistd.h>

#include <utility>

namespace hearthkin::proxy {
namespace {

// Large freed blocks stay with the allocator (its mmap threshold rises after each one);
// handing them back costs a walk of the heap, so only after this much was freed, and
// while bodies are still held, at most once a second.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;
constexpr auto trim_interval = std::chrono::seconds(1);

// The allocator's header and alignment: a chunk is at most this much larger than asked.
constexpr std::size_t chunk_overhead = 32;
constexpr std::size_t disk_block = 4096;

std::size_t round_up(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

std::size_t BodyBudget::allocation(std::size_t bytes) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes == 0 ? 0 : round_up(bytes + chunk_overhead, page);
}

std::size_t BodyBudget::blocks(std::size_t bytes) {
  return round_up(bytes, disk_block);
}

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

bool BodyBudget::Share::grow_to(std::size_t total) {
  return total <= bytes_ || grow(total - bytes_);
}

void BodyBudget::Share::shrink_to(std::size_t total) {
  if (total >= bytes_)
    return;
  if (budget_ != nullptr)
    budget_->give_back(bytes_ - total);
  bytes_ = total;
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
    if (holds_ == Holds::disk)
      return;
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
