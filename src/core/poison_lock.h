#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/result.h"

namespace hearthkin {

// A mutex around a value that becomes unusable for good when a holder leaves
// by an exception: the value may be half-changed, so nobody may see it again.
template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_ = true;
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}

    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonLock(T value, std::string poisoned_text)
      : value_(std::move(value)), poisoned_text_(std::move(poisoned_text)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Fails with the lock's own text once it is poisoned.
  Result<Guard, std::string> lock() {
    Guard guard(this);
    if (poisoned_) {
      return fail(poisoned_text_);
    }
    return guard;
  }

  bool poisoned() {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
  std::string poisoned_text_;
};

}  // namespace hearthkin
