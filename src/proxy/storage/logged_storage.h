#pragma once

#include "proxy/storage/failure_log.h"
#include "proxy/storage/storage.h"

namespace hearthkin::proxy {

// Storage that writes its failures to a FailureLog as they happen, so that a database
// that is gone leaves one line every few seconds, not one per request. Every call goes
// on to `inner` unchanged.
class LoggedStorage final : public Storage {
 public:
  LoggedStorage(Storage& inner, FailureLog& log) : inner_(inner), log_(log) {}

  StoreResult<std::optional<AccountRecord>> account_by_id(std::string_view id) override;
  StoreResult<std::optional<AccountRecord>> account_by_email(std::string_view email) override;
  StoreResult<void> put_code(std::string_view email, std::string_view code_hash,
                             std::int64_t expires_at) override;
  StoreResult<void> drop_code(std::string_view email) override;
  StoreResult<std::optional<CodeTry>> count_code_try(std::string_view email, std::int64_t now,
                                                     int max_tries) override;
  StoreResult<CreateOutcome> create_account(const AccountRecord& account,
                                            std::string_view code_hash, std::int64_t now) override;
  StoreResult<std::optional<std::int64_t>> take_from_counter(std::string_view key,
                                                             std::string_view period,
                                                             std::int64_t limit) override;
  std::optional<StoreResult<std::optional<std::int64_t>>> take_from_counter_at_once(
      std::string_view key, std::string_view period, std::int64_t limit) override;
  StoreResult<void> give_back_to_counter(std::string_view key, std::string_view period) override;
  StoreResult<std::int64_t> counter_value(std::string_view key, std::string_view period) override;
  StoreResult<void> forget_before(std::string_view period, std::int64_t now) override;
  StoreResult<std::string> service_key() override;
  StoreResult<void> forget_service_key() override;
  StoreResult<std::string> code_key_check(std::string_view proposed) override;
  std::string location() const override;

 private:
  template <class T>
  StoreResult<T> noted(StoreResult<T> result);

  Storage& inner_;
  FailureLog& log_;
};

// The log's name of a failure: "storage busy", "storage unavailable", ...
const char* storage_failure_kind(StoreError::Kind kind);

}  // namespace hearthkin::proxy
