#include "fake_chat_proxy.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"

namespace hearthkin::fakes {

namespace {

using json = nlohmann::json;

// The size check comes first, so names of different length never match. Casting to unsigned char
// keeps std::tolower defined for bytes above 0x7F.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// nlohmann builds the body, so quotes or control characters in text come out escaped.
std::string error_json(const std::string& text) {
  return json{{"error", text}}.dump();
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name))
      return value;
  }
  return std::nullopt;
}

FakeChatProxy::FakeChatProxy() : server_(std::make_unique<httplib::Server>()) {
  // Idle keep-alive connections each hold a worker; enough workers for parallel tests.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Routes are installed before start binds, so the server never answers a request without them.
  install_routes();
}

FakeChatProxy::~FakeChatProxy() {
  // Joining here means the serving thread has ended before server_ is destroyed.
  stop();
}

bool FakeChatProxy::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // A non-positive port counts as failure, and then no thread starts, so a later stop does
  // nothing.
  if (port_ <= 0)
    return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop that comes before the loop runs would be lost and the join would hang.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeChatProxy::stop() {
  // Acts only if start launched a thread, so calling it twice, or without start, does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeChatProxy::base_url() const {
  // Before start, port_ is still 0 and the URL names port 0.
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeChatProxy::set_fixed_code(std::string code) {
  std::lock_guard<std::mutex> hold(mutex_);
  fixed_code_ = std::move(code);
}

void FakeChatProxy::set_daily_limit(std::optional<int> chats_per_account) {
  std::lock_guard<std::mutex> hold(mutex_);
  // nullopt turns the limit off, and chat skips the check.
  daily_limit_ = chats_per_account;
}

void FakeChatProxy::set_chat_reply(std::string content) {
  std::lock_guard<std::mutex> hold(mutex_);
  chat_reply_ = std::move(content);
}

void FakeChatProxy::set_transcript(std::string text) {
  std::lock_guard<std::mutex> hold(mutex_);
  transcript_ = std::move(text);
}

void FakeChatProxy::set_canned_reply(const std::string& path, CannedReply reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Setting a path again replaces its reply. handle checks these before any method or path rule,
  // so a canned reply also applies to GET or unknown paths.
  canned_[path] = std::move(reply);
}

void FakeChatProxy::clear_canned_reply(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  canned_.erase(path);
}

void FakeChatProxy::add_account(const std::string& account_id, const std::string& password) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An existing id is overwritten and its chat count goes back to 0.
  accounts_[account_id] = Account{account_id + "@example.test", password, 0};
}

void FakeChatProxy::set_observer(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard<std::mutex> hold(mutex_);
  observer_ = std::move(observer);
}

// Codes are keyed by the exact e-mail. A later /auth/request replaces the code, and a successful
// /auth/verify removes it, after which this gives nullopt.
std::optional<std::string> FakeChatProxy::issued_code(const std::string& email) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = codes_.find(email);
  if (it == codes_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeChatProxy::account_for_email(const std::string& email) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Scans in id order, so if two accounts shared an e-mail the smaller id would be returned.
  for (const auto& [id, account] : accounts_) {
    if (account.email == email)
      return id;
  }
  return std::nullopt;
}

std::vector<LoggedRequest> FakeChatProxy::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Returns a copy, so the caller can keep it while workers go on appending.
  return log_;
}

std::vector<LoggedRequest> FakeChatProxy::requests_to(std::string_view path) const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<LoggedRequest> out;
  for (const LoggedRequest& r : log_) {
    // Matches the path alone, because the query was split off into its own field.
    if (r.path == path)
      out.push_back(r);
  }
  return out;
}

void FakeChatProxy::clear_log() {
  std::lock_guard<std::mutex> hold(mutex_);
  log_.clear();
}

void FakeChatProxy::install_routes() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader* reader) {
    LoggedRequest logged;
    logged.method = req.method;
    logged.path = req.path;
    // The query is everything after the first '?' in the raw target: "/x?a=1&b=2" gives "a=1&b=2".
    // Without a '?' it stays empty.
    std::size_t question = req.target.find('?');
    if (question != std::string::npos)
      logged.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      // The server adds these itself; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      logged.headers.emplace_back(name, value);
    }
    // reader is non-null only on the POST route, so other methods fall to the last branch with
    // req.body already filled.
    if (reader != nullptr && req.is_multipart_form_data()) {
      // The server library hands multipart bodies over only part by part.
      (*reader)(
          [&logged](const httplib::MultipartFormData& part) {
            LoggedPart added;
            added.name = part.name;
            // An empty filename leaves file_name unset, which makes transcription reject a "file"
            // part sent without one.
            if (!part.filename.empty())
              added.file_name = part.filename;
            if (!part.content_type.empty())
              added.content_type = part.content_type;
            logged.parts.push_back(std::move(added));
            return true;
          },
          [&logged](const char* data, std::size_t size) {
            // Each data chunk belongs to the part whose header came last. Data arriving before any
            // header has no part and is dropped.
            if (!logged.parts.empty())
              logged.parts.back().data.append(data, size);
            return true;
          });
    } else if (reader != nullptr) {
      (*reader)([&logged](const char* data, std::size_t size) {
        logged.body.append(data, size);
        return true;
      });
    } else {
      logged.body = req.body;
    }
    std::function<void(const LoggedRequest&)> observer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      log_.push_back(logged);
      observer = observer_;
    }
    // handle takes mutex_ itself, so the lock above has to be released before this call.
    Answer answer = handle(logged);
    // The observer runs outside the lock because it may sleep to hold a reply back, which must not
    // block other requests or the setters.
    if (observer)
      observer(logged);
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type.c_str());
  };
  server_->Post(".*", [serve](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { serve(req, res, &reader); });
  auto plain = [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, nullptr);
  };
  // Catch-all patterns for every method send every path to handle, which answers unknown ones
  // itself.
  server_->Get(".*", plain);
  server_->Put(".*", plain);
  server_->Delete(".*", plain);
  server_->Patch(".*", plain);
}

// Canned replies win for any method. After that, non-POST gets 405, the five known paths are
// dispatched, and anything else gets 404.
FakeChatProxy::Answer FakeChatProxy::handle(const LoggedRequest& request) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto canned = canned_.find(request.path);
    if (canned != canned_.end()) {
      return {canned->second.status, canned->second.body, canned->second.content_type};
    }
  }
  if (request.method != "POST") {
    return {405, error_json("Method Not Allowed"), "application/json"};
  }
  if (request.path == "/auth/request")
    return auth_request(request);
  if (request.path == "/auth/verify")
    return auth_verify(request);
  if (request.path == "/auth/validate")
    return auth_validate(request);
  if (request.path == "/v1/chat/completions")
    return chat(request);
  if (request.path == "/v1/audio/transcriptions")
    return transcription(request);
  return {404, error_json("Not Found"), "application/json"};
}

std::string FakeChatProxy::next_code() {
  // The caller holds mutex_, which guards fixed_code_.
  if (fixed_code_)
    return *fixed_code_;
  // One generator per thread, seeded once, so concurrent workers share no generator state.
  static thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  std::string code;
  // Each digit is drawn separately, so leading zeros stay, e.g. "042913".
  for (int i = 0; i < 6; ++i)
    code += static_cast<char>('0' + digit(generator));
  return code;
}

FakeChatProxy::Answer FakeChatProxy::auth_request(const LoggedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
    return {400, json{{"error", "validation_error"}, {"message", "email is required"}}.dump(),
            "application/json"};
  }
  const std::string email = body["email"].get<std::string>();
  // Only the presence of '@' is checked, so "a@" passes and "abc" gets 422.
  if (email.find('@') == std::string::npos) {
    return {422,
            json{{"error", "validation_error"},
                 {"message",
                  "Invalid `to` field. The email address needs to follow the "
                  "`email@example.com` format."}}
                .dump(),
            "application/json"};
  }
  // The lock is held to the end because next_code reads fixed_code_ and codes_ is written.
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [id, account] : accounts_) {
    if (account.email == email) {
      return {409, error_json("Account already exists"), "application/json"};
    }
  }
  codes_[email] = next_code();
  return {200, json{{"ok", true}}.dump(), "application/json"};
}

FakeChatProxy::Answer FakeChatProxy::auth_verify(const LoggedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  // Keys are checked in this order and the first missing or non-string one is named, so an empty
  // body reports "code is required".
  for (const char* key : {"code", "email", "password"}) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) {
      return {400,
              json{{"error", "validation_error"}, {"message", std::string(key) + " is required"}}
                  .dump(),
              "application/json"};
    }
  }
  const std::string email = body["email"].get<std::string>();
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [id, account] : accounts_) {
    if (account.email == email) {
      return {409, error_json("Account already exists"), "application/json"};
    }
  }
  auto code = codes_.find(email);
  // A wrong code, an unknown e-mail or an empty password all give status 200 with ok false. The
  // code is kept, so a retry with the right one still works.
  if (code == codes_.end() || code->second != body["code"].get<std::string>() ||
      body["password"].get<std::string>().empty()) {
    return {200, json{{"ok", false}, {"accountId", ""}}.dump(), "application/json"};
  }
  // Removing the code makes it single-use, so a second verify with it fails.
  codes_.erase(code);
  char id[32];
  // Ids run acct_0001, acct_0002 and on; the counter is never reset, not even by clear_log.
  std::snprintf(id, sizeof id, "acct_%04d", ++next_account_);
  accounts_[id] = Account{email, body["password"].get<std::string>(), 0};
  return {200, json{{"ok", true}, {"accountId", id}}.dump(), "application/json"};
}

std::optional<std::string> FakeChatProxy::authorised_account(const LoggedRequest& request) const {
  auto header = request.header("Authorization");
  if (!header || !header->starts_with("Basic "))
    return std::nullopt;
  // Skips the six characters of "Basic ". Text that is not valid base64 gives nullopt.
  auto decoded = base64_decode(std::string_view(*header).substr(6));
  if (!decoded)
    return std::nullopt;
  std::string pair(decoded->begin(), decoded->end());
  // The split is at the first colon, so ids cannot hold one but passwords can: "u1:a:b" gives id
  // "u1" and password "a:b".
  std::size_t colon = pair.find(':');
  if (colon == std::string::npos)
    return std::nullopt;
  std::string id = pair.substr(0, colon);
  std::string password = pair.substr(colon + 1);
  std::lock_guard<std::mutex> hold(mutex_);
  auto account = accounts_.find(id);
  if (account == accounts_.end() || account->second.password != password)
    return std::nullopt;
  return id;
}

FakeChatProxy::Answer FakeChatProxy::auth_validate(const LoggedRequest& request) {
  auto id = authorised_account(request);
  if (!id)
    return {401, error_json("Unauthorized"), "application/json"};
  return {200, json{{"ok", true}, {"accountId", *id}}.dump(), "application/json"};
}

FakeChatProxy::Answer FakeChatProxy::chat(const LoggedRequest& request) {
  auto id = authorised_account(request);
  if (!id)
    return {401, error_json("Unauthorized"), "application/json"};
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string() ||
      !body.contains("messages") || !body["messages"].is_array()) {
    return {400, error_json("invalid chat completion request"), "application/json"};
  }
  std::lock_guard<std::mutex> hold(mutex_);
  Account& account = accounts_[*id];
  // Only successful chats are counted. With a limit of 2, the first two calls pass and the third
  // gets 429; a limit of 0 refuses every call.
  if (daily_limit_ && account.chats >= *daily_limit_) {
    return {429, error_json("Daily limit exceeded"), "application/json"};
  }
  ++account.chats;
  json reply = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", body["model"]},
      {"choices", json::array({{{"index", 0},
                                {"message", {{"role", "assistant"}, {"content", chat_reply_}}},
                                {"finish_reason", "stop"}}})},
  };
  return {200, reply.dump(), "application/json"};
}

FakeChatProxy::Answer FakeChatProxy::transcription(const LoggedRequest& request) {
  auto id = authorised_account(request);
  if (!id)
    return {401, error_json("Unauthorized"), "application/json"};
  bool model = false;
  bool file = false;
  bool format = false;
  // Only the part names are checked, not their contents. The file part must carry a filename.
  for (const LoggedPart& part : request.parts) {
    model = model || part.name == "model";
    file = file || (part.name == "file" && part.file_name.has_value());
    format = format || part.name == "response_format";
  }
  if (!model || !file || !format) {
    return {400, error_json("model, file and response_format are required"), "application/json"};
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // The transcript goes back as plain text, not JSON.
  return {200, transcript_, "text/plain; charset=utf-8"};
}

}  // namespace hearthkin::fakes
