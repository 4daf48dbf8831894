#include "proxy/accounts/account_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>

#include "core/unicode_text.h"
#include "proxy/accounts/code_key_file.h"
#include "proxy/accounts/email_address.h"
#include "proxy/core/address_block.h"
#include "proxy/core/json_body.h"
#include "proxy/core/log_line.h"

namespace hearthkin::proxy {
namespace {

using json = nlohmann::ordered_json;
using Kind = CredentialCheck::Kind;

constexpr std::int64_t seconds_per_hour = 3600;
constexpr std::int64_t seconds_per_minute = 60;
constexpr std::size_t sign_in_history_capacity = 100000;
// What the check value of the code key is the keyed hash of.
constexpr std::string_view code_key_check_text = "hearthkin-proxy code key check";

ServiceReply json_reply(int status, const json& body) {
  return ServiceReply{status, body.dump(), "application/json", {}, {}};
}

ServiceReply account_reply(bool ok, const std::string& account_id) {
  ServiceReply reply = json_reply(200, json{{"ok", ok}, {"accountId", ok ? account_id : ""}});
  reply.account_id = ok ? account_id : "";
  return reply;
}

ServiceReply validation_error(const std::string& message) {
  return json_reply(400, json{{"error", "validation_error"}, {"message", message}});
}

// The body as a JSON object whose listed members are all strings.
std::optional<JsonBody> object_with_strings(const std::string& body,
                                            std::initializer_list<const char*> members) {
  auto parsed = parse_json_body(body);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  for (const char* member : members) {
    auto found = parsed->find(member);
    if (found == parsed->end() || !found->is_string())
      return std::nullopt;
  }
  return parsed;
}

std::string utc_text(std::time_t when, const char* format) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

// Hour counters are named so that they sort between the day counters around them.
std::string hour_period(std::int64_t hour_index) {
  return utc_text(static_cast<std::time_t>(hour_index * seconds_per_hour), "%Y-%m-%dT%H");
}

std::string new_accounts_key(const std::string& client) {
  return "new-accounts:client:" + client;
}

// Failed sign-ins are counted under a hash of the name: short, whatever was sent.
std::string signin_counter_key(const std::string& name) {
  return "signin-failed:" + keyed_hash({}, name);
}

}  // namespace

bool password_acceptable(std::string_view password) {
  if (password.size() > max_password_bytes || char_count(password) < min_password_chars)
    return false;
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

// The failure itself was logged by the storage (LoggedStorage), once for many.
ServiceReply storage_failure_reply(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::Busy:
      return text_reply(503, "the service's storage is busy; try again shortly");
    case StoreError::Kind::ReadOnly:
      return text_reply(503, "the service's storage is read-only");
    case StoreError::Kind::Unavailable:
      return text_reply(503, "the service's storage cannot be reached; try again shortly");
    case StoreError::Kind::Failed:
      break;
  }
  return text_reply(500, "the service's storage failed");
}

ServiceReply check_refusal_reply(const CredentialCheck& check) {
  switch (check.kind) {
    case Kind::Throttled:
      return text_reply(429, signin_throttled_message);
    case Kind::TooMany:
      return text_reply(429, signins_at_once_message);
    case Kind::Busy:
      return busy_reply();
    case Kind::Shed:
      return stopping_reply();
    case Kind::StorageFailed:
      return storage_failure_reply(check.error);
    case Kind::Valid:
    case Kind::Wrong:
      break;
  }
  return text_reply(500, "the credential check gave no answer");
}

WorkPool::Reserve hash_pool_reserve(std::size_t queue_limit) {
  return WorkPool::Reserve{queue_limit / 8, queue_limit * 3 / 8};
}

ServiceReply validation_reply(const CredentialCheck& check) {
  if (check.kind == Kind::Valid || check.kind == Kind::Wrong)
    return account_reply(check.kind == Kind::Valid, check.account_id);
  return check_refusal_reply(check);
}

AccountService::AccountService(const ProxySettings& settings, Storage& storage, Mailer& mailer,
                               CredentialCache& cache, Clock clock, PasswordHashing hashing)
    : settings_(settings),
      storage_(storage),
      mailer_(mailer),
      cache_(cache),
      clock_(std::move(clock)),
      hashing_(std::move(hashing)),
      dummy_hash_(hashing_.hash(new_secret_key())),
      client_failures_(settings.failed_signins_per_client, seconds_per_minute),
      refusals_(settings.failed_signins_per_client, seconds_per_minute),
      failing_clients_(std::numeric_limits<std::int64_t>::max(), seconds_per_minute),
      history_(sign_in_history_capacity) {}

Result<void, std::string> AccountService::open(
    std::function<StoreResult<void>()> forget_database_key) {
  std::lock_guard hold(key_mutex_);
  if (code_key_.empty()) {
    auto key = load_code_key(settings_.code_key_file, [this]() { return storage_.service_key(); });
    if (!key)
      return fail(key.error());
    if (auto matched = match_code_key(*key); !matched)
      return matched;
    code_key_ = *key;
  }
  if (forget_database_key) {
    if (auto forgotten = forget_database_key(); !forgotten) {
      write_log("the database still holds the old code key (tried again at the next start): " +
                forgotten.error().message);
    }
  }
  return {};
}

// A code hashed with one key never matches under another, so an instance whose key
// differs from the others' would silently refuse every code they mailed. The first
// instance leaves a check value of its key in the database; the others compare theirs.
Result<void, std::string> AccountService::match_code_key(const std::string& key) {
  std::string mine = keyed_hash(key, code_key_check_text);
  auto stored = storage_.code_key_check(mine);
  if (!stored) {
    // A read-only database that never held one cannot take it; nothing is registered
    // through it either.
    if (stored.error().kind == StoreError::Kind::ReadOnly)
      return {};
    return fail("code key file " + settings_.code_key_file +
                ": cannot be checked against the database: " + stored.error().message);
  }
  if (!equal_in_constant_time(*stored, mine)) {
    return fail("code key file " + settings_.code_key_file +
                " does not match the key of the other instances on this database; copy their "
                "code key file there");
  }
  return {};
}

std::int64_t AccountService::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

std::string AccountService::today() const {
  return utc_text(static_cast<std::time_t>(now_seconds()), "%Y-%m-%d");
}

Result<std::string, ServiceReply> AccountService::code_key() {
  {
    std::lock_guard hold(key_mutex_);
    if (!code_key_.empty())
      return code_key_;
  }
  auto opened = open();
  if (!opened) {
    write_log(opened.error());
    return fail(text_reply(500, "the service's code key cannot be read"));
  }
  std::lock_guard hold(key_mutex_);
  return code_key_;
}

void AccountService::sweep() {
  std::int64_t now = now_seconds();
  std::int64_t due = next_sweep_.load();
  if (now < due || !next_sweep_.compare_exchange_strong(due, now + seconds_per_hour))
    return;
  // Day counters are named by the day, hour counters by the hour, so both sort before
  // the day of an hour ago: the previous hour's counters stay for the sliding windows.
  std::string before = utc_text(static_cast<std::time_t>(now - seconds_per_hour), "%Y-%m-%d");
  (void)storage_.forget_before(before, now);
  mailer_.forget_expired();
}

StoreResult<std::optional<std::string>> AccountService::take_in_hour(const std::string& key,
                                                                     int limit) {
  SlidingWindow hour{seconds_per_hour};
  std::int64_t now = now_seconds();
  std::int64_t index = hour.index(now);
  auto previous = storage_.counter_value(key, hour_period(index - 1));
  if (!previous)
    return fail(previous.error());
  std::string period = hour_period(index);
  return storage_.take_from_counter(key, period, hour.room(limit, *previous, now))
      .transform([&period](const std::optional<std::int64_t>& taken) {
        return taken ? std::optional<std::string>(period) : std::nullopt;
      });
}

ServiceReply AccountService::request_code(const std::string& body,
                                          const std::string& client_address) {
  sweep();
  auto request = object_with_strings(body, {"email"});
  if (!request)
    return validation_error("a JSON object with the string member \"email\" is required");
  auto email = normalize_email((*request)["email"].get<std::string>());
  if (!email) {
    return validation_error(
        "Invalid `to` field. The email address needs to follow the `email@example.com` format.");
  }

  const std::string address_key = "code-request:email:" + *email;
  auto by_address = take_in_hour(address_key, settings_.code_requests_per_address);
  if (!by_address)
    return storage_failure_reply(by_address.error());
  if (!by_address->has_value())
    return text_reply(429, "rate limit: too many code requests; try again later");
  auto by_client = take_in_hour("code-request:client:" + client_key(client_address),
                                settings_.code_requests_per_client);
  if (!by_client || !by_client->has_value()) {
    // The address did not get a code: its request does not count.
    (void)storage_.give_back_to_counter(address_key, **by_address);
    if (!by_client)
      return storage_failure_reply(by_client.error());
    return text_reply(429, "rate limit: too many code requests; try again later");
  }

  auto existing = storage_.account_by_email(*email);
  if (!existing)
    return storage_failure_reply(existing.error());
  if (existing->has_value())
    return text_reply(409, "Account already exists");
  // Refused before any mail is sent; verify_code counts the account itself.
  auto created_today =
      storage_.counter_value(new_accounts_key(client_key(client_address)), today());
  if (!created_today)
    return storage_failure_reply(created_today.error());
  if (*created_today >= settings_.new_accounts_per_client)
    return text_reply(429, new_accounts_message);

  auto key = code_key();
  if (!key)
    return key.error();
  std::string code = new_code();
  std::int64_t expires = now_seconds() + static_cast<std::int64_t>(settings_.code_minutes) * 60;
  if (auto stored = storage_.put_code(*email, keyed_hash(*key, *email + "\n" + code), expires);
      !stored)
    return storage_failure_reply(stored.error());

  auto sent = mailer_.send_code(*email, code, settings_.code_minutes);
  if (!sent) {
    // A code that never reached its owner must not stay usable.
    (void)storage_.drop_code(*email);
    write_log(sent.error().message);
    if (sent.error().recipient_rejected) {
      return validation_error("Invalid `to` field. The mail server refused this address.");
    }
    return text_reply(502, "the code could not be mailed; try again later");
  }
  return json_reply(200, json{{"ok", true}});
}

std::variant<ServiceReply, AccountService::NewAccount> AccountService::check_registration(
    const std::string& body, const std::string& client_address) {
  auto request = object_with_strings(body, {"code", "email", "password"});
  if (!request) {
    return validation_error(
        "a JSON object with the string members \"code\", \"email\" and \"password\" is required");
  }
  const std::string code = (*request)["code"].get<std::string>();
  std::string password = (*request)["password"].get<std::string>();
  auto email = normalize_email((*request)["email"].get<std::string>());
  if (!email || !password_acceptable(password))
    return account_reply(false, "");

  auto key = code_key();
  if (!key)
    return key.error();
  // The try is counted before the comparison, so parallel guesses cannot pass the limit.
  auto attempt = storage_.count_code_try(*email, now_seconds(), max_code_tries);
  if (!attempt)
    return storage_failure_reply(attempt.error());
  if (!attempt->has_value())
    return account_reply(false, "");
  std::string given = keyed_hash(*key, *email + "\n" + code);
  if (!equal_in_constant_time((*attempt)->code_hash, given))
    return account_reply(false, "");
  // Counted before the account is made, so that parallel registrations cannot pass the
  // limit; given back when none is made.
  std::string client = client_key(client_address);
  std::string day = today();
  auto counted =
      storage_.take_from_counter(new_accounts_key(client), day, settings_.new_accounts_per_client);
  if (!counted)
    return storage_failure_reply(counted.error());
  if (!counted->has_value())
    return text_reply(429, new_accounts_message);
  return NewAccount{*email, std::move(password), std::move(given), std::move(client),
                    std::move(day)};
}

void AccountService::give_back_new_account(const NewAccount& account) {
  // A failure is logged by the storage.
  (void)storage_.give_back_to_counter(new_accounts_key(account.client), account.counted_day);
}

ServiceReply AccountService::create_account(const NewAccount& account) {
  std::string hash = hashing_.hash(account.password);
  if (hash.empty()) {
    give_back_new_account(account);
    return text_reply(500, "the password could not be hashed");
  }
  AccountRecord record{new_account_id(), account.email, hash};
  auto created = storage_.create_account(record, account.code_hash, now_seconds());
  if (!created || *created != CreateOutcome::Created)
    give_back_new_account(account);
  if (!created)
    return storage_failure_reply(created.error());
  if (*created != CreateOutcome::Created)
    return account_reply(false, "");
  // The program signs in with the new password next: that check goes first.
  history_.succeeded({record.id, record.email}, account.client);
  return account_reply(true, record.id);
}

void AccountService::verify_code(const std::string& body, const std::string& client_address,
                                 WorkPool& hash_pool, ReplyDone done) {
  auto checked = check_registration(body, client_address);
  if (auto* reply = std::get_if<ServiceReply>(&checked))
    return done(std::move(*reply));
  // Shared, so that both are still at hand when the pool refuses the job.
  auto answer = std::make_shared<ReplyDone>(std::move(done));
  auto account = std::make_shared<NewAccount>(std::get<NewAccount>(std::move(checked)));
  bool posted = hash_pool.post([this, account, answer](bool run) {
    if (run)
      return (*answer)(create_account(*account));
    give_back_new_account(*account);
    (*answer)(stopping_reply());
  });
  if (!posted) {
    give_back_new_account(*account);
    (*answer)(hash_pool.shedding() ? stopping_reply() : busy_reply());
  }
}

ServiceReply AccountService::verify_code(const std::string& body,
                                         const std::string& client_address) {
  auto checked = check_registration(body, client_address);
  if (auto* reply = std::get_if<ServiceReply>(&checked))
    return std::move(*reply);
  return create_account(std::get<NewAccount>(checked));
}

AccountService::SigninName AccountService::signin_name(const std::string& user) {
  if (user.find('@') == std::string::npos)
    return SigninName{user, true, false};
  if (auto email = normalize_email(user))
    return SigninName{std::move(*email), true, true};
  return SigninName{user, false, true};
}

StoreResult<std::optional<AccountRecord>> AccountService::find_account(const SigninName& name) {
  if (!name.valid)
    return std::optional<AccountRecord>();
  return name.email ? storage_.account_by_email(name.text) : storage_.account_by_id(name.text);
}

CredentialCheck AccountService::check_now(const SigninName& name, const std::string& password,
                                          const std::string& cache_key, const std::string& client) {
  // A slot is taken before hashing, so parallel guesses cannot pass the limit, and given
  // back when the password was right.
  const std::string counter = signin_counter_key(name.text);
  auto slot = take_in_hour(counter, settings_.failed_signins_per_account);
  // A read-only database can still tell who is who: sign-ins go on with the client
  // throttle alone rather than locking everyone out.
  bool counted = true;
  if (!slot && slot.error().kind == StoreError::Kind::ReadOnly) {
    counted = false;
  } else if (!slot) {
    return CredentialCheck{Kind::StorageFailed, {}, slot.error()};
  } else if (!slot->has_value()) {
    return CredentialCheck{Kind::Throttled, {}, {}};
  }
  auto give_back = [&]() {
    if (!counted)
      return;
    (void)storage_.give_back_to_counter(counter, **slot);
  };

  auto account = find_account(name);
  if (!account) {
    give_back();
    return CredentialCheck{Kind::StorageFailed, {}, account.error()};
  }
  if (!account->has_value()) {
    (void)hashing_.verify(dummy_hash_, password);
    return CredentialCheck{Kind::Wrong, {}, {}};
  }
  if (!hashing_.verify((*account)->password_hash, password)) {
    history_.failed(name.text);
    return CredentialCheck{Kind::Wrong, {}, {}};
  }
  cache_.remember(cache_key, **account);
  history_.succeeded({(*account)->id, (*account)->email}, client);
  give_back();
  return CredentialCheck{Kind::Valid, (*account)->id, {}};
}

void AccountService::start_turns(const std::string& client, Answers& answers) {
  auto turns = client_turns_.find(client);
  if (turns == client_turns_.end())
    return;
  std::deque<std::string>& queued = turns->second.queued;
  while (!queued.empty()) {
    auto window = client_failures_.take(client, now_seconds());
    if (!window) {
      // Failures alone fill the budget when none running can give its turn back.
      if (turns->second.running > 0)
        break;
      for (const std::string& key : queued) {
        auto check = checks_in_flight_.find(key);
        for (CheckDone& done : check->second.waiting)
          answers.emplace_back(std::move(done), CredentialCheck{Kind::Throttled, {}, {}});
        checks_in_flight_.erase(check);
      }
      queued.clear();
      break;
    }
    std::string key = std::move(queued.front());
    queued.pop_front();
    Check& check = checks_in_flight_.at(key);
    check.window = *window;
    std::int64_t now = now_seconds();
    // A refusal is answered without a hash or storage, so past a client's allowance of
    // them its checks are refused before trying the queue: hammering a full queue wins
    // no place that frees.
    if (refusals_.count(client, now) >= settings_.failed_signins_per_client) {
      refuse(key, client, Kind::Busy, answers);
      continue;
    }
    // A client failing lately waits behind those that are not, whatever names it has
    // signed in with before.
    bool first =
        history_.goes_first(check.name.text, client) && failing_clients_.count(client, now) == 0;
    WorkPool::Lane lane = first ? WorkPool::Lane::First : WorkPool::Lane::Yielding;
    if (!take_share(*check.pool, lane, client)) {
      (void)refusals_.take(client, now);
      refuse(key, client, Kind::TooMany, answers);
      continue;
    }
    if (post_check(key, check, lane)) {
      check.lane = lane;
      ++turns->second.running;
      continue;
    }
    give_back_share(lane, client);
    bool stopping = check.pool->shedding();
    if (!stopping)
      (void)refusals_.take(client, now);
    refuse(key, client, stopping ? Kind::Shed : Kind::Busy, answers);
  }
  if (turns->second.running == 0 && queued.empty())
    client_turns_.erase(turns);
}

void AccountService::refuse(const std::string& key, const std::string& client, Kind kind,
                            Answers& answers) {
  auto found = checks_in_flight_.find(key);
  if (found == checks_in_flight_.end())
    return;
  // Not a failure of the password, but a client refused lately yields, so that its
  // checks still waiting in the first lane move behind those of other clients.
  if (kind != Kind::Shed)
    (void)failing_clients_.take(client, now_seconds());
  if (found->second.window)
    client_failures_.give_back(client, *found->second.window);
  for (CheckDone& done : found->second.waiting)
    answers.emplace_back(std::move(done), CredentialCheck{kind, {}, {}});
  checks_in_flight_.erase(found);
}

bool AccountService::post_check(const std::string& key, const Check& check, WorkPool::Lane lane) {
  return check.pool->post(
      [this, key, name = check.name, password = check.password, client = check.client,
       lane](bool run) {
        if (!run)
          return finish_check(key, CredentialCheck{Kind::Shed, {}, {}});
        // The client began failing while this waited (its other guesses were answered):
        // it goes behind those that are not failing now, or, with no place there, is
        // refused as a full queue refuses it.
        if (lane == WorkPool::Lane::First && failing_clients_.count(client, now_seconds()) > 0) {
          if (move_to_yielding(key))
            return;
          (void)refusals_.take(client, now_seconds());
          return finish_check(key, CredentialCheck{Kind::Busy, {}, {}});
        }
        finish_check(key, check_now(name, password, key, client));
      },
      lane);
}

bool AccountService::move_to_yielding(const std::string& key) {
  std::lock_guard hold(checks_mutex_);
  auto found = checks_in_flight_.find(key);
  if (found == checks_in_flight_.end())
    return false;
  Check& check = found->second;
  if (!post_check(key, check, WorkPool::Lane::Yielding))
    return false;
  give_back_share(check.lane, check.client);
  ++lane_shares_[static_cast<std::size_t>(WorkPool::Lane::Yielding)][check.client];
  check.lane = WorkPool::Lane::Yielding;
  return true;
}

bool AccountService::take_share(const WorkPool& pool, WorkPool::Lane lane,
                                const std::string& client) {
  auto& holders = lane_shares_[static_cast<std::size_t>(lane)];
  auto held = holders.find(client);
  std::size_t clients = holders.size() + (held == holders.end() ? 1 : 0);
  std::size_t share = std::max<std::size_t>(1, pool.places(lane) / clients);
  int holds = held == holders.end() ? 0 : held->second;
  // A client alone in the lane is bounded by the queue and its budget only.
  if (clients > 1 && static_cast<std::size_t>(holds) >= share)
    return false;
  ++holders[client];
  return true;
}

void AccountService::give_back_share(WorkPool::Lane lane, const std::string& client) {
  auto& holders = lane_shares_[static_cast<std::size_t>(lane)];
  auto held = holders.find(client);
  if (held != holders.end() && --held->second <= 0)
    holders.erase(held);
}

void AccountService::finish_check(const std::string& cache_key, const CredentialCheck& outcome) {
  Answers answers;
  {
    std::lock_guard hold(checks_mutex_);
    auto found = checks_in_flight_.find(cache_key);
    if (found == checks_in_flight_.end())
      return;
    Check check = std::move(found->second);
    checks_in_flight_.erase(found);
    // A wrong password keeps its turn, and so does a guess the account's throttle
    // refused; a right one, a stop or a storage failure is none of the client's doing.
    bool failed = outcome.kind == Kind::Wrong || outcome.kind == Kind::Throttled;
    if (!failed && check.window)
      client_failures_.give_back(check.client, *check.window);
    if (failed)
      (void)failing_clients_.take(check.client, now_seconds());
    give_back_share(check.lane, check.client);
    if (auto turns = client_turns_.find(check.client); turns != client_turns_.end())
      --turns->second.running;
    for (CheckDone& done : check.waiting)
      answers.emplace_back(std::move(done), outcome);
    start_turns(check.client, answers);
  }
  for (auto& [done, answer] : answers)
    done(answer);
}

void AccountService::check_credentials(const BasicCredentials& credentials,
                                       const std::string& client_address, WorkPool& hash_pool,
                                       CheckDone done) {
  SigninName name = signin_name(credentials.user);
  std::string key = cache_.key_for(name.text, credentials.password);
  // Before any throttle: nobody else's failures lock the owner out.
  if (auto hit = name.valid ? cache_.use(key) : std::nullopt) {
    if (hit->recheck)
      start_recheck(key, hit->account_id, credentials.password, hash_pool);
    return done(CredentialCheck{Kind::Valid, hit->account_id, {}});
  }
  Answers answers;
  {
    std::lock_guard hold(checks_mutex_);
    // The same credentials waiting or running: one hash answers both.
    if (auto found = checks_in_flight_.find(key); found != checks_in_flight_.end()) {
      found->second.waiting.push_back(std::move(done));
      return;
    }
    std::string client = client_key(client_address);
    ClientTurns& turns = client_turns_[client];
    // A client waits for no more checks than the connections it may hold.
    if (turns.queued.size() >= static_cast<std::size_t>(settings_.max_connections_per_client)) {
      answers.emplace_back(std::move(done), CredentialCheck{Kind::Busy, {}, {}});
    } else {
      Check& check = checks_in_flight_[key];
      check = Check{std::move(name), credentials.password,     client, std::nullopt,
                    &hash_pool,      WorkPool::Lane::Yielding, {}};
      check.waiting.push_back(std::move(done));
      turns.queued.push_back(key);
      start_turns(client, answers);
    }
  }
  for (auto& [answer_to, answer] : answers)
    answer_to(answer);
}

void AccountService::recheck(const std::string& cache_key, const std::string& account_id,
                             const std::string& password) {
  auto account = storage_.account_by_id(account_id);
  if (!account)
    return cache_.recheck_not_started(cache_key);
  if (!account->has_value())
    return cache_.forget(cache_key);
  // The same stored hash and the same password give the same answer: hash again only
  // when the stored hash changed.
  if (cache_.bound_to(cache_key, **account) ||
      hashing_.verify((*account)->password_hash, password)) {
    cache_.renew(cache_key, **account);
  } else {
    cache_.forget(cache_key);
  }
}

void AccountService::start_recheck(const std::string& cache_key, const std::string& account_id,
                                   const std::string& password, WorkPool& hash_pool) {
  bool posted = hash_pool.post(
      [this, cache_key, account_id, password](bool run) {
        if (run)
          recheck(cache_key, account_id, password);
        else
          cache_.recheck_not_started(cache_key);
      },
      WorkPool::Lane::Top);
  if (!posted)
    cache_.recheck_not_started(cache_key);
}

CredentialCheck AccountService::check_here(const BasicCredentials& credentials) {
  SigninName name = signin_name(credentials.user);
  std::string key = cache_.key_for(name.text, credentials.password);
  if (auto hit = name.valid ? cache_.use(key) : std::nullopt) {
    if (hit->recheck)
      recheck(key, hit->account_id, credentials.password);
    return CredentialCheck{Kind::Valid, hit->account_id, {}};
  }
  return check_now(name, credentials.password, key, {});
}

ServiceReply AccountService::validate(const std::optional<BasicCredentials>& credentials) {
  if (!credentials)
    return account_reply(false, "");
  return validation_reply(check_here(*credentials));
}

namespace {

// The day a count went into, or none at the limit.
std::optional<std::string> day_taken(const std::optional<std::int64_t>& taken,
                                     const std::string& day) {
  return taken ? std::optional<std::string>(day) : std::nullopt;
}

}  // namespace

StoreResult<std::optional<std::string>> AccountService::take_chat_turn(
    const std::string& account_id) {
  std::string day = today();
  return storage_.take_from_counter("chat:" + account_id, day, settings_.daily_limit)
      .transform(
          [&day](const std::optional<std::int64_t>& taken) { return day_taken(taken, day); });
}

std::optional<StoreResult<std::optional<std::string>>> AccountService::take_chat_turn_at_once(
    const std::string& account_id) {
  std::string day = today();
  auto taken = storage_.take_from_counter_at_once("chat:" + account_id, day, settings_.daily_limit);
  if (!taken)
    return std::nullopt;
  return taken->transform(
      [&day](const std::optional<std::int64_t>& count) { return day_taken(count, day); });
}

StoreResult<void> AccountService::give_back_chat_turn(const std::string& account_id,
                                                      const std::string& day) {
  return storage_.give_back_to_counter("chat:" + account_id, day);
}

StoreResult<std::int64_t> AccountService::chat_turns_today(const std::string& account_id) {
  return storage_.counter_value("chat:" + account_id, today());
}

StoreResult<std::optional<std::string>> AccountService::take_transcription(
    const std::string& account_id) {
  std::string day = today();
  return storage_
      .take_from_counter("transcription:" + account_id, day, settings_.daily_transcription_limit)
      .transform(
          [&day](const std::optional<std::int64_t>& taken) { return day_taken(taken, day); });
}

StoreResult<void> AccountService::give_back_transcription(const std::string& account_id,
                                                          const std::string& day) {
  return storage_.give_back_to_counter("transcription:" + account_id, day);
}

}  // namespace hearthkin::proxy
