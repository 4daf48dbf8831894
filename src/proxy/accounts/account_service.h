#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/result.h"
#include "proxy/accounts/basic_auth.h"
#include "proxy/accounts/credential_cache.h"
#include "proxy/accounts/sign_in_history.h"
#include "proxy/accounts/sliding_window.h"
#include "proxy/core/proxy_settings.h"
#include "proxy/core/secrets.h"
#include "proxy/core/service_reply.h"
#include "proxy/core/work_pool.h"
#include "proxy/mail/mailer.h"
#include "proxy/storage/storage.h"

namespace hearthkin::proxy {

inline constexpr int max_code_tries = 5;
inline constexpr std::size_t min_password_chars = 8;
// Longer passwords could be registered but never sent back in a header we accept.
inline constexpr std::size_t max_password_bytes = 1024;

inline constexpr const char* signin_throttled_message =
    "rate limit: too many failed sign-ins; try again later";
inline constexpr const char* signins_at_once_message =
    "rate limit: too many sign-ins at once; try again shortly";
inline constexpr const char* new_accounts_message =
    "rate limit: too many new accounts from this address today; try again tomorrow";

// Whether a new password may be registered: at least min_password_chars characters, at
// most max_password_bytes bytes, and no control character, since a sign-in could not
// carry it.
bool password_acceptable(std::string_view password);

// The outcome of a credential check.
struct CredentialCheck {
  enum class Kind {
    Valid,          // account_id names the account
    Wrong,          // wrong password or no such account
    Throttled,      // too many failed sign-ins for this client or this account: 429
    TooMany,        // this client holds its share of the hash queue's lane already: 429
    Busy,           // the hash queue, or this client's queue of checks, is full: 503
    Shed,           // the service is stopping: 503
    StorageFailed,  // error says what
  };
  Kind kind = Kind::Wrong;
  std::string account_id;
  StoreError error;
};

// The Argon2id calls, replaceable so that tests can count and hold them.
struct PasswordHashing {
  std::function<std::string(std::string_view password)> hash = hash_password;
  std::function<bool(std::string_view hash, std::string_view password)> verify = verify_password;
};

// Registration by e-mailed code, credential checks and the daily counts.
//
// Threads: request_code blocks on storage and mail (run it on the mail pool);
// check_credentials answers from the cache on the calling thread and hashes on the
// hash pool; verify_code checks the code on the calling thread (storage) and hashes the
// new password on the hash pool; the counts block on storage.
//
// Hashing order: re-checks of remembered credentials take the hash pool's top lane,
// with places of the queue kept for them (hash_pool_reserve), so that no flood of
// sign-ins lets a busy user's remembered sign-in run out. Checks of names that signed in
// here before (and have not failed repeatedly since, or come from a client they signed
// in from) and new accounts take the first lane, unless the client asking failed or was
// refused within the last minute or so; everything else takes the lane that yields to
// it, and a check still waiting in the first lane when its client begins failing moves
// there too, so that an account of one's own buys no place ahead for guesses. When
// nothing waits, all are hashed at once, so an unknown name costs what a wrong password
// costs. A client holds at most its fair share of a lane's places (queued or running,
// over the clients holding some), so that a few clients cannot fill it for the others.
class AccountService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using CheckDone = std::function<void(CredentialCheck)>;
  using ReplyDone = std::function<void(ServiceReply)>;

  AccountService(const ProxySettings& settings, Storage& storage, Mailer& mailer,
                 CredentialCache& cache, Clock clock = std::chrono::system_clock::now,
                 PasswordHashing hashing = {});

  // Loads the code key from settings.code_key_file, moving the database's old key into
  // the file on the first start. Call once before serving; the message says what is
  // wrong with the file. `forget_database_key` then drops the database's copy (left in
  // place when not given; a failure is reported on stderr and tried again next start).
  // A key that does not match the one the database was first used with is refused.
  Result<void, std::string> open(std::function<StoreResult<void>()> forget_database_key = {});

  // Refused with 429 when the client created its day's new accounts already.
  ServiceReply request_code(const std::string& body, const std::string& client_address);

  // Registration: the code is checked on the calling thread, the new password hashed on
  // `hash_pool`, where `done` is then called (or at once on this thread when the request
  // is refused before hashing, or the pool is full or stopping). Exactly one call of done.
  // A client creates at most settings.new_accounts_per_client accounts a UTC day.
  void verify_code(const std::string& body, const std::string& client_address, WorkPool& hash_pool,
                   ReplyDone done);
  // The same, all on the calling thread.
  ServiceReply verify_code(const std::string& body, const std::string& client_address);

  // Answers from the cache inline (on the calling thread, no storage access) when it
  // can; otherwise the check runs on `hash_pool` and `done` is called there (or inline
  // when throttled or refused by the pool). Exactly one call of `done`.
  //
  // A check of credentials already in flight waits for that check's answer and takes
  // nothing of the client's budget. Otherwise each uncached check holds one of the
  // client's failed sign-ins while it runs, kept when the password was wrong or the
  // account's throttle refused it, and given back otherwise; checks past what is left of
  // the budget wait for a running one to end (at most max_connections_per_client of
  // them, then 503), and only once failures alone fill the budget are they refused with
  // 429. A check past the client's share of its lane is refused with 429, one finding
  // the queue full with 503; past failed_signins_per_client such refusals in a minute,
  // the client's checks are refused with 503 before trying the queue.
  void check_credentials(const BasicCredentials& credentials, const std::string& client_address,
                         WorkPool& hash_pool, CheckDone done);
  // The /auth/validate answer, checked on the calling thread without a client throttle.
  ServiceReply validate(const std::optional<BasicCredentials>& credentials);

  // Counts one for today (UTC); the day counted in ("YYYY-MM-DD"), or none when the
  // account is at its daily limit. A turn whose call failed upstream is given back to
  // that day, also when the call ends after midnight.
  StoreResult<std::optional<std::string>> take_chat_turn(const std::string& account_id);
  // take_chat_turn when storage can answer at once, on any thread; none when it would
  // have to wait.
  std::optional<StoreResult<std::optional<std::string>>> take_chat_turn_at_once(
      const std::string& account_id);
  StoreResult<void> give_back_chat_turn(const std::string& account_id, const std::string& day);
  StoreResult<std::int64_t> chat_turns_today(const std::string& account_id);
  StoreResult<std::optional<std::string>> take_transcription(const std::string& account_id);
  StoreResult<void> give_back_transcription(const std::string& account_id, const std::string& day);

 private:
  // The account name as every key uses it (an address in its normal form, an id as
  // given); valid is false for an address that does not normalise.
  struct SigninName {
    std::string text;
    bool valid = true;
    bool email = false;
  };
  // One uncached check, shared by every call with the same credentials.
  struct Check {
    SigninName name;
    std::string password;
    std::string client;                  // the key the client's failures are counted under
    std::optional<std::int64_t> window;  // the budget's window its turn counts in, once running
    WorkPool* pool = nullptr;
    WorkPool::Lane lane = WorkPool::Lane::Yielding;  // once posted
    std::vector<CheckDone> waiting;
  };
  // A client's uncached checks: how many hold a turn of its budget, and the cache keys of
  // those waiting for one, oldest first.
  struct ClientTurns {
    int running = 0;
    std::deque<std::string> queued;
  };
  using Answers = std::vector<std::pair<CheckDone, CredentialCheck>>;
  // A registration whose code matched, waiting for its password hash.
  struct NewAccount {
    std::string email;
    std::string password;
    std::string code_hash;
    std::string client;       // the key its new-account count is under
    std::string counted_day;  // the day that count was taken in
  };

  std::int64_t now_seconds() const;
  std::string today() const;
  // The code key, loaded by open() (or on first use when open() was never called).
  Result<std::string, ServiceReply> code_key();
  // Whether `key` is the key every instance on the database holds.
  Result<void, std::string> match_code_key(const std::string& key);
  // At most once an hour: forget counters of earlier days, expired codes and mail.
  void sweep();
  // Counts one in the sliding hour of `key` unless that reaches `limit`; the period
  // counted in, or none at the limit.
  StoreResult<std::optional<std::string>> take_in_hour(const std::string& key, int limit);

  static SigninName signin_name(const std::string& user);
  StoreResult<std::optional<AccountRecord>> find_account(const SigninName& name);
  // The throttled, uncached part of a check: the account throttle, the lookup, the hash.
  CredentialCheck check_now(const SigninName& name, const std::string& password,
                            const std::string& cache_key, const std::string& client);
  // The whole check on the calling thread, without the client throttle.
  CredentialCheck check_here(const BasicCredentials& credentials);
  // Starts the client's waiting checks while its budget has room (checks_mutex_ held);
  // what is answered on the way is added to `answers`, to be called without the lock.
  void start_turns(const std::string& client, Answers& answers);
  // Answers a check that is not run with `kind`, giving back its turn (checks_mutex_ held).
  void refuse(const std::string& key, const std::string& client, CredentialCheck::Kind kind,
              Answers& answers);
  // Posts the check to `lane` of its pool (checks_mutex_ held).
  bool post_check(const std::string& key, const Check& check, WorkPool::Lane lane);
  // Moves a check whose turn came in the first lane to the back of the yielding one;
  // false when that is full or the check was answered.
  bool move_to_yielding(const std::string& key);
  // Counts a place of `lane` for `client` unless it holds its fair share of the lane's
  // places already (checks_mutex_ held).
  bool take_share(const WorkPool& pool, WorkPool::Lane lane, const std::string& client);
  void give_back_share(WorkPool::Lane lane, const std::string& client);
  void finish_check(const std::string& cache_key, const CredentialCheck& outcome);
  void recheck(const std::string& cache_key, const std::string& account_id,
               const std::string& password);
  void start_recheck(const std::string& cache_key, const std::string& account_id,
                     const std::string& password, WorkPool& hash_pool);

  std::variant<ServiceReply, NewAccount> check_registration(const std::string& body,
                                                            const std::string& client_address);
  ServiceReply create_account(const NewAccount& account);
  // A registration that created nothing does not count against its client.
  void give_back_new_account(const NewAccount& account);

  const ProxySettings& settings_;
  Storage& storage_;
  Mailer& mailer_;
  CredentialCache& cache_;
  Clock clock_;
  PasswordHashing hashing_;
  // Unknown names are verified against this, so they cost what a wrong password costs.
  std::string dummy_hash_;
  SlidingCounters client_failures_;
  // Checks refused for a full queue or past the client's share, per client and minute.
  SlidingCounters refusals_;
  // Failures and refusals of each client over the last minute or so, without a limit: a
  // client with any has its checks yield to those of clients without.
  SlidingCounters failing_clients_;
  SignInHistory history_;

  std::mutex key_mutex_;
  std::string code_key_;
  std::atomic<std::int64_t> next_sweep_{0};

  std::mutex checks_mutex_;
  std::unordered_map<std::string, Check> checks_in_flight_;
  std::unordered_map<std::string, ClientTurns> client_turns_;
  // By lane (the top lane unused): the checks each client has queued or running there.
  std::array<std::unordered_map<std::string, int>, 3> lane_shares_;
};

// The hash pool's places kept from later lanes, of `queue_limit` in all: an eighth for
// re-checks of remembered credentials, and three more eighths for names that signed in
// here before, so that unknown names fill at most half the queue.
WorkPool::Reserve hash_pool_reserve(std::size_t queue_limit);

// The answer for a storage failure: 503 while the database is busy or read-only.
ServiceReply storage_failure_reply(const StoreError& error);
// The /auth/validate answer for a check: {"ok", "accountId"} for Valid and Wrong, else
// what check_refusal_reply says.
ServiceReply validation_reply(const CredentialCheck& check);
// The answer for a check that was not decided: Throttled 429, Busy and Shed 503, a
// storage failure as storage_failure_reply.
ServiceReply check_refusal_reply(const CredentialCheck& check);

}  // namespace hearthkin::proxy
