#pragma once

// How long a password check takes on this machine, measured on the running service in the
// same run. Time-outs of answers that wait behind hashing scale with it, so that a test
// holds on a machine several times slower than a quiet one (a busy build machine) and
// still ends when the service hangs.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "raw_client.h"

namespace hearthkin::proxy::testing {

class HashPace {
 public:
  // Times `samples` checks, one after another, of a wrong password for names nobody has
  // (one hash each, like a wrong password of an account), sent from `source`: an address
  // the test sets aside, as each check counts as one of its failed sign-ins. None when a
  // check is not answered.
  static std::optional<HashPace> measure(int port, const std::string& source, int samples = 3) {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < samples; ++i) {
      std::string name = "pace-" + std::to_string(i) + "@example.com";
      auto begun = Clock::now();
      RawAnswer answer = exchange_from(
          source, port, raw_post("/auth/validate", {"Authorization: " + basic(name, "pace")}, ""),
          measure_limit);
      if (answer.status != 200)
        return std::nullopt;
      longest = std::max(
          longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun));
    }
    return HashPace(std::max(longest, std::chrono::milliseconds(1)));
  }

  std::chrono::milliseconds per_hash() const { return per_hash_; }

  // What to wait for an answer that comes after `hashes` checks: several times what they
  // take on this machine as measured, and never less than `at_least`, what a quiet machine
  // is given.
  std::chrono::milliseconds limit_for(int hashes, std::chrono::milliseconds at_least) const {
    return std::max(at_least, margin * hashes * per_hash_);
  }

 private:
  explicit HashPace(std::chrono::milliseconds per_hash) : per_hash_(per_hash) {}

  // The load of a busy machine comes and goes within a test.
  static constexpr int margin = 4;
  // Only ends a service that hangs: the measure is what tells slow from stuck.
  static constexpr std::chrono::milliseconds measure_limit = std::chrono::minutes(5);

  std::chrono::milliseconds per_hash_;
};

}  // namespace hearthkin::proxy::testing
