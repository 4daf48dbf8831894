#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hearthkin::proxy {

struct StoreError {
  // Unavailable: the database cannot be reached at all.
  enum class Kind { Busy, ReadOnly, Unavailable, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

template <class T>
using StoreResult = Result<T, StoreError>;

struct AccountRecord {
  std::string id;
  std::string email;
  std::string password_hash;
};

// A code's stored hash after one more try has been counted against it.
struct CodeTry {
  std::string code_hash;
  int tries = 0;
};

enum class CreateOutcome { Created, CodeGone, EmailTaken };

// Where accounts, codes and counters are kept. Every operation is one atomic step of
// the engine, safe to call from several threads and from several service instances
// sharing one database. Times are Unix seconds.
class Storage {
 public:
  virtual ~Storage() = default;

  virtual StoreResult<std::optional<AccountRecord>> account_by_id(std::string_view id) = 0;
  virtual StoreResult<std::optional<AccountRecord>> account_by_email(std::string_view email) = 0;

  // Replaces any earlier code of the address, with no tries counted.
  virtual StoreResult<void> put_code(std::string_view email, std::string_view code_hash,
                                     std::int64_t expires_at) = 0;
  virtual StoreResult<void> drop_code(std::string_view email) = 0;
  // Counts one try against a live code that has seen fewer than max_tries; none when
  // there is no such code.
  virtual StoreResult<std::optional<CodeTry>> count_code_try(std::string_view email,
                                                             std::int64_t now, int max_tries) = 0;
  // Consumes the code (when it is still the one given and live) and creates the account,
  // both or neither.
  virtual StoreResult<CreateOutcome> create_account(const AccountRecord& account,
                                                    std::string_view code_hash,
                                                    std::int64_t now) = 0;

  // Adds one to a counter unless it has reached `limit`; the new count, or none at the
  // limit. Counters are kept per (key, period).
  virtual StoreResult<std::optional<std::int64_t>> take_from_counter(std::string_view key,
                                                                     std::string_view period,
                                                                     std::int64_t limit) = 0;
  // take_from_counter, done only when it can be done at once, without waiting for any
  // lock; none when it would have to wait, and the caller then calls take_from_counter
  // from a thread that may wait. An engine whose every call waits on the network always
  // answers none.
  virtual std::optional<StoreResult<std::optional<std::int64_t>>> take_from_counter_at_once(
      std::string_view /*key*/, std::string_view /*period*/, std::int64_t /*limit*/) {
    return std::nullopt;
  }
  // Takes one back from a counter that is above zero (a turn whose call failed).
  virtual StoreResult<void> give_back_to_counter(std::string_view key, std::string_view period) = 0;
  virtual StoreResult<std::int64_t> counter_value(std::string_view key,
                                                  std::string_view period) = 0;

  // Drops counters of periods before `period` (texts compare in time order) and codes
  // that expired by `now`: nothing the service still reads.
  virtual StoreResult<void> forget_before(std::string_view period, std::int64_t now) = 0;

  // A random key made at the first start and shared by every instance.
  virtual StoreResult<std::string> service_key() = 0;
  // Drops the key of earlier versions, which kept it here; it now lives apart from the
  // database.
  virtual StoreResult<void> forget_service_key() = 0;
  // The check value of the code key that every instance on this database must hold:
  // `proposed` is stored when there is none yet (the first instance to ask wins), and the
  // stored value is answered.
  virtual StoreResult<std::string> code_key_check(std::string_view proposed) = 0;

  // The engine and where its data is, for the log: never a password.
  virtual std::string location() const = 0;
};

}  // namespace hearthkin::proxy
