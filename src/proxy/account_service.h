#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "proxy/basic_auth.h"
#include "proxy/credential_cache.h"
#include "proxy/mailer.h"
#include "proxy/proxy_settings.h"
#include "proxy/service_reply.h"
#include "proxy/storage.h"

namespace hearthkin::proxy {

inline constexpr int max_code_tries = 5;
inline constexpr std::size_t min_password_chars = 8;

// Registration by e-mailed code, credential checks and the daily chat count. Every
// call blocks (storage, Argon2id, mail) and runs on a worker thread.
class AccountService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  AccountService(const ProxySettings& settings, Storage& storage, Mailer& mailer,
                 CredentialCache& cache, Clock clock = std::chrono::system_clock::now);

  ServiceReply request_code(const std::string& body, const std::string& client_address);
  ServiceReply verify_code(const std::string& body);
  ServiceReply validate(const std::optional<BasicCredentials>& credentials);

  // The account the credentials belong to, none for wrong ones.
  StoreResult<std::optional<std::string>> authenticate(const BasicCredentials& credentials);
  // Counts one chat turn for today (UTC); false when the account is at its limit.
  StoreResult<bool> take_chat_turn(const std::string& account_id);
  StoreResult<std::int64_t> chat_turns_today(const std::string& account_id);
  StoreResult<void> give_back_chat_turn(const std::string& account_id);
  StoreResult<bool> take_transcription(const std::string& account_id);
  StoreResult<void> give_back_transcription(const std::string& account_id);

 private:
  std::int64_t now_seconds() const;
  std::string today() const;
  StoreResult<std::string> code_key();
  // At most once an hour: forget counters of earlier days and expired codes.
  void sweep();

  const ProxySettings& settings_;
  Storage& storage_;
  Mailer& mailer_;
  CredentialCache& cache_;
  Clock clock_;
  std::mutex key_mutex_;
  std::string code_key_;
  std::atomic<std::int64_t> next_sweep_{0};
};

// The answer for a storage failure: 503 while the database is busy or read-only.
ServiceReply storage_failure_reply(const StoreError& error);

}  // namespace hearthkin::proxy
