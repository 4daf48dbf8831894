#include "proxy/storage/logged_storage.h"

namespace hearthkin::proxy {

const char* storage_failure_kind(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::Busy:
      return "storage busy";
    case StoreError::Kind::ReadOnly:
      return "storage read-only";
    case StoreError::Kind::Unavailable:
      return "storage unavailable";
    case StoreError::Kind::Failed:
      break;
  }
  return "storage failed";
}

template <class T>
StoreResult<T> LoggedStorage::noted(StoreResult<T> result) {
  if (result)
    log_.succeeded();
  else
    log_.failed(storage_failure_kind(result.error().kind), result.error().message);
  return result;
}

StoreResult<std::optional<AccountRecord>> LoggedStorage::account_by_id(std::string_view id) {
  return noted(inner_.account_by_id(id));
}

StoreResult<std::optional<AccountRecord>> LoggedStorage::account_by_email(std::string_view email) {
  return noted(inner_.account_by_email(email));
}

StoreResult<void> LoggedStorage::put_code(std::string_view email, std::string_view code_hash,
                                          std::int64_t expires_at) {
  return noted(inner_.put_code(email, code_hash, expires_at));
}

StoreResult<void> LoggedStorage::drop_code(std::string_view email) {
  return noted(inner_.drop_code(email));
}

StoreResult<std::optional<CodeTry>> LoggedStorage::count_code_try(std::string_view email,
                                                                  std::int64_t now, int max_tries) {
  return noted(inner_.count_code_try(email, now, max_tries));
}

StoreResult<CreateOutcome> LoggedStorage::create_account(const AccountRecord& account,
                                                         std::string_view code_hash,
                                                         std::int64_t now) {
  return noted(inner_.create_account(account, code_hash, now));
}

StoreResult<std::optional<std::int64_t>> LoggedStorage::take_from_counter(std::string_view key,
                                                                          std::string_view period,
                                                                          std::int64_t limit) {
  return noted(inner_.take_from_counter(key, period, limit));
}

std::optional<StoreResult<std::optional<std::int64_t>>> LoggedStorage::take_from_counter_at_once(
    std::string_view key, std::string_view period, std::int64_t limit) {
  auto answer = inner_.take_from_counter_at_once(key, period, limit);
  if (!answer)
    return answer;
  return noted(std::move(*answer));
}

StoreResult<void> LoggedStorage::give_back_to_counter(std::string_view key,
                                                      std::string_view period) {
  return noted(inner_.give_back_to_counter(key, period));
}

StoreResult<std::int64_t> LoggedStorage::counter_value(std::string_view key,
                                                       std::string_view period) {
  return noted(inner_.counter_value(key, period));
}

StoreResult<void> LoggedStorage::forget_before(std::string_view period, std::int64_t now) {
  return noted(inner_.forget_before(period, now));
}

StoreResult<std::string> LoggedStorage::service_key() {
  return noted(inner_.service_key());
}

StoreResult<void> LoggedStorage::forget_service_key() {
  return noted(inner_.forget_service_key());
}

StoreResult<std::string> LoggedStorage::code_key_check(std::string_view proposed) {
  return noted(inner_.code_key_check(proposed));
}

std::string LoggedStorage::location() const {
  return inner_.location();
}

}  // namespace hearthkin::proxy
