#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace hearthkin::proxy {

// The bytes of request bodies held in memory, over all connections, at most so many:
// a body that would pass the budget is refused (503) instead of growing the process.
// After a burst of large bodies the freed memory is handed back to the system.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // One body's part of the budget; given back when it ends.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

    // False, with the share unchanged, when the budget cannot take `more` bytes.
    bool grow(std::size_t more);
    void release();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // None when the budget cannot take `bytes` more.
  std::optional<Share> take(std::size_t bytes);
  std::size_t held() const;

 private:
  bool add(std::size_t bytes);
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t freed_since_trim_ = 0;
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace hearthkin::proxy
