#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace hearthkin::proxy {

// What request bodies hold, over all connections, at most so many bytes: their buffers in
// memory, or their temporary files on disk. A body the budget cannot take is refused
// instead of growing the process or filling the disk. After a burst of large bodies in
// memory, the freed memory is handed back to the system.
class BodyBudget {
 public:
  enum class Holds { memory, disk };

  BodyBudget(std::size_t limit, Holds holds) : limit_(limit), holds_(holds) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // What a heap buffer of `bytes` may take from the allocator: its whole pages, its
  // header and alignment included, whether it comes from the heap or a mapping of its own.
  static std::size_t allocation(std::size_t bytes);
  // What a file of `bytes` takes on disk: whole blocks.
  static std::size_t blocks(std::size_t bytes);

  // One body's part of the budget; given back when it ends.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share() { release(); }

    // False, with the share unchanged, when the budget cannot take `more` bytes. A share
    // of no budget grows without bound.
    bool grow(std::size_t more);
    // To `total`, if larger; false as grow().
    bool grow_to(std::size_t total);
    // Gives back what is past `total`.
    void shrink_to(std::size_t total);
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
  std::size_t limit() const { return limit_; }

 private:
  bool add(std::size_t bytes);
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  const Holds holds_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t freed_since_trim_ = 0;
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace hearthkin::proxy
