/*
 * Serves account registration and sign-in for the proxy. A caller asks for a code by e-mail, then
 * sends the code with a password to create an account; later sign-ins are checked against the
 * stored password hash, with a credential cache in front. Codes are kept only as a keyed hash of
 * e-mail and code, under a service key read once from storage and held under a mutex. Hourly and
 * daily limits are storage counters named by a key and a period text, and sweep drops old ones at
 * most hourly. Storage failures turn into 503 or 500 replies through storage_failure_reply.
 */
#include "proxy/account_service.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "core/unicode_text.h"
#include "proxy/email_address.h"
#include "proxy/secrets.h"

namespace hearthkin::proxy {
namespace {

using json = nlohmann::ordered_json;

ServiceReply json_reply(int status, const json& body) {
  return ServiceReply{status, body.dump(), "application/json", {}};
}

ServiceReply account_reply(bool ok, const std::string& account_id) {
  // A failed check still answers 200, with ok false and an empty accountId, so callers tell the
  // outcomes apart by the body, not the status.
  ServiceReply reply = json_reply(200, json{{"ok", ok}, {"accountId", ok ? account_id : ""}});
  reply.account_id = ok ? account_id : "";
  return reply;
}

ServiceReply validation_error(const std::string& message) {
  return json_reply(400, json{{"error", "validation_error"}, {"message", message}});
}

// The body as a JSON object whose listed members are all strings.
std::optional<json> object_with_strings(const std::string& body,
                                        std::initializer_list<const char*> members) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so bad JSON and a non-object both give none.
  json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_object())
    return std::nullopt;
  for (const char* member : members) {
    auto found = parsed.find(member);
    if (found == parsed.end() || !found->is_string())
      return std::nullopt;
  }
  return parsed;
}

// An address with an "@" names the account by e-mail, anything else by its id.
StoreResult<std::optional<AccountRecord>> find_account(Storage& storage, const std::string& user) {
  // A text with an @ that normalize_email rejects finds no account; it is never looked up as an
  // id.
  if (user.find('@') != std::string::npos) {
    auto email = normalize_email(user);
    if (!email)
      return std::optional<AccountRecord>();
    return storage.account_by_email(*email);
  }
  return storage.account_by_id(user);
}

std::string utc_text(std::time_t when, const char* format) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  // The longer format used here, "%Y-%m-%dT%H", gives 13 characters for a four-digit year, well
  // within 32 bytes.
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

}  // namespace

ServiceReply storage_failure_reply(const StoreError& error) {
  std::fprintf(stderr, "hearthkin-proxy: storage: %s\n", error.message.c_str());
  // Busy, read-only and unreachable storage answer 503; Failed, and any value outside the enum,
  // reach the 500 at the end.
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

AccountService::AccountService(const ProxySettings& settings, Storage& storage, Mailer& mailer,
                               CredentialCache& cache, Clock clock)
    : settings_(settings),
      storage_(storage),
      mailer_(mailer),
      cache_(cache),
      clock_(std::move(clock)) {}

std::int64_t AccountService::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

std::string AccountService::today() const {
  return utc_text(static_cast<std::time_t>(now_seconds()), "%Y-%m-%d");
}

StoreResult<std::string> AccountService::code_key() {
  // The mutex is held across the storage read, so callers arriving together on first use make one
  // read. A failed read leaves the cached key empty, so the next call tries again.
  std::lock_guard hold(key_mutex_);
  if (!code_key_.empty())
    return code_key_;
  return storage_.service_key().transform([this](const std::string& key) {
    code_key_ = key;
    return key;
  });
}

void AccountService::sweep() {
  std::int64_t now = now_seconds();
  std::int64_t due = next_sweep_.load();
  // The compare-exchange lets only one thread move the due time forward: a caller that loaded the
  // same due value fails the exchange and returns. The initial 0 makes the first call sweep.
  if (now < due || !next_sweep_.compare_exchange_strong(due, now + 3600))
    return;
  // Day counters are named by the day, hour counters by the hour: both sort before today.
  if (auto swept = storage_.forget_before(today(), now); !swept)
    std::fprintf(stderr, "hearthkin-proxy: storage: %s\n", swept.error().message.c_str());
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

  // The counters are named by UTC hour, so each limit applies per calendar hour of the clock.
  std::string hour = utc_text(static_cast<std::time_t>(now_seconds()), "%Y-%m-%dT%H");
  for (const auto& [key, limit] :
       {std::pair{"code-request:email:" + *email, settings_.code_requests_per_address},
        std::pair{"code-request:client:" + client_address, settings_.code_requests_per_client}}) {
    // An empty optional means the counter is at its limit and answers 429; a storage error answers
    // through storage_failure_reply.
    auto taken = storage_.take_from_counter(key, hour, limit);
    if (!taken)
      return storage_failure_reply(taken.error());
    if (!taken->has_value())
      return text_reply(429, "rate limit: too many code requests; try again later");
  }

  auto existing = storage_.account_by_email(*email);
  if (!existing)
    return storage_failure_reply(existing.error());
  // An address that already has an account stops here, before any code is stored or mailed.
  if (existing->has_value())
    return text_reply(409, "Account already exists");

  auto key = code_key();
  if (!key)
    return storage_failure_reply(key.error());
  std::string code = new_code();
  // For example, a code_minutes of 15 puts the expiry 900 seconds after now.
  std::int64_t expires = now_seconds() + static_cast<std::int64_t>(settings_.code_minutes) * 60;
  // Only a keyed hash of the e-mail, a newline and the code is stored; verify_code builds the same
  // text to compare.
  if (auto stored = storage_.put_code(*email, keyed_hash(*key, *email + "\n" + code), expires);
      !stored)
    return storage_failure_reply(stored.error());

  auto sent = mailer_.send_code(*email, code, settings_.code_minutes);
  if (!sent) {
    // A code that never reached its owner must not stay usable.
    (void)storage_.drop_code(*email);
    std::fprintf(stderr, "hearthkin-proxy: %s\n", sent.error().message.c_str());
    // A recipient refused by the mail server answers as a 400 validation error; any other mail
    // failure answers 502.
    if (sent.error().recipient_rejected) {
      return validation_error("Invalid `to` field. The mail server refused this address.");
    }
    return text_reply(502, "the code could not be mailed; try again later");
  }
  return json_reply(200, json{{"ok", true}});
}

ServiceReply AccountService::verify_code(const std::string& body) {
  auto request = object_with_strings(body, {"code", "email", "password"});
  if (!request) {
    return validation_error(
        "a JSON object with the string members \"code\", \"email\" and \"password\" is required");
  }
  const std::string code = (*request)["code"].get<std::string>();
  const std::string password = (*request)["password"].get<std::string>();
  auto email = normalize_email((*request)["email"].get<std::string>());
  // A malformed address, or a password with fewer than min_password_chars characters as char_count
  // counts them, gets the same ok-false reply as a wrong code.
  if (!email || char_count(password) < min_password_chars)
    return account_reply(false, "");

  auto key = code_key();
  if (!key)
    return storage_failure_reply(key.error());
  std::int64_t now = now_seconds();
  // The try is counted before the comparison, so parallel guesses cannot pass the limit.
  auto attempt = storage_.count_code_try(*email, now, max_code_tries);
  if (!attempt)
    return storage_failure_reply(attempt.error());
  // No value from count_code_try gives the plain ok-false reply, the same as a wrong code.
  if (!attempt->has_value())
    return account_reply(false, "");
  // The same hash is passed to create_account, which ties the new account to the code that was
  // checked.
  std::string given = keyed_hash(*key, *email + "\n" + code);
  if (!equal_in_constant_time((*attempt)->code_hash, given))
    return account_reply(false, "");

  std::string hash = hash_password(password);
  // An empty string from hash_password is taken as a failed hash.
  if (hash.empty())
    return text_reply(500, "the password could not be hashed");
  AccountRecord account{new_account_id(), *email, hash};
  auto created = storage_.create_account(account, given, now);
  if (!created)
    return storage_failure_reply(created.error());
  // Any outcome other than Created, as storage decides it, answers ok false rather than an error.
  if (*created != CreateOutcome::Created)
    return account_reply(false, "");
  return account_reply(true, account.id);
}

StoreResult<std::optional<std::string>> AccountService::authenticate(
    const BasicCredentials& credentials) {
  // The cache is consulted before the slow password verification, and a verified password is
  // remembered under a key made from the user and the password.
  return find_account(storage_, credentials.user)
      .transform([&](const std::optional<AccountRecord>& account) -> std::optional<std::string> {
        if (!account)
          return std::nullopt;
        std::string key = cache_.key_for(credentials.user, credentials.password);
        // A cache match skips verify_password; a wrong password never enters the cache, so each
        // wrong try is verified again.
        if (cache_.matches(key, *account))
          return account->id;
        if (!verify_password(account->password_hash, credentials.password))
          return std::nullopt;
        cache_.remember(key, *account);
        return account->id;
      });
}

ServiceReply AccountService::validate(const std::optional<BasicCredentials>& credentials) {
  if (!credentials)
    return account_reply(false, "");
  auto account = authenticate(*credentials);
  // A storage error becomes a 503 or 500 reply, while unknown or wrong credentials answer 200 with
  // ok false.
  if (!account)
    return storage_failure_reply(account.error());
  if (!account->has_value())
    return account_reply(false, "");
  return account_reply(true, **account);
}

StoreResult<bool> AccountService::take_chat_turn(const std::string& account_id) {
  // Chat turns are counted per account and UTC day; the transform reduces the counter's answer to
  // whether a turn was taken.
  return storage_.take_from_counter("chat:" + account_id, today(), settings_.daily_limit)
      .transform([](const std::optional<std::int64_t>& taken) { return taken.has_value(); });
}

StoreResult<void> AccountService::give_back_chat_turn(const std::string& account_id) {
  // Gives one back to the same counter that take_chat_turn draws from, under the day text at the
  // time of this call.
  return storage_.give_back_to_counter("chat:" + account_id, today());
}

StoreResult<bool> AccountService::take_transcription(const std::string& account_id) {
  // Transcriptions have their own per-day counter and limit, kept apart from chat turns.
  return storage_
      .take_from_counter("transcription:" + account_id, today(),
                         settings_.daily_transcription_limit)
      .transform([](const std::optional<std::int64_t>& taken) { return taken.has_value(); });
}

StoreResult<void> AccountService::give_back_transcription(const std::string& account_id) {
  return storage_.give_back_to_counter("transcription:" + account_id, today());
}

StoreResult<std::int64_t> AccountService::chat_turns_today(const std::string& account_id) {
  // Reads today's count without taking from it.
  return storage_.counter_value("chat:" + account_id, today());
}

}  // namespace hearthkin::proxy
