#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace hearthkin::fakes {

// One part of a multipart/form-data body, in the order it was sent.
struct LoggedPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty for multipart/form-data bodies, which are logged as their parts.
  std::string body;
  std::vector<LoggedPart> parts;

  // The first value of a header, names compared without case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// A reply given instead of the service's own behaviour on one path.
struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The chat-proxy service on 127.0.0.1 and an ephemeral port: codes issued by
// /auth/request (read them with issued_code, no mail is sent), accounts created by
// /auth/verify, HTTP Basic checked on /auth/validate, chat and transcription for
// accounts, and a log of every request.
class FakeChatProxy {
 public:
  FakeChatProxy();
  ~FakeChatProxy();
  FakeChatProxy(const FakeChatProxy&) = delete;
  FakeChatProxy& operator=(const FakeChatProxy&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  bool start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;

  // Every issued code is this one instead of six random digits.
  void set_fixed_code(std::string code);
  // Chat calls per account beyond this answer 429 "Daily limit exceeded".
  void set_daily_limit(std::optional<int> chats_per_account);
  void set_chat_reply(std::string content);
  void set_transcript(std::string text);
  void set_canned_reply(const std::string& path, CannedReply reply);
  void clear_canned_reply(const std::string& path);
  // An account that exists from the start; its e-mail address is "<id>@example.test".
  void add_account(const std::string& account_id, const std::string& password);
  // Called after each request has been handled, before its reply is sent, on the
  // server's thread.
  void set_observer(std::function<void(const LoggedRequest&)> observer);

  std::optional<std::string> issued_code(const std::string& email) const;
  std::optional<std::string> account_for_email(const std::string& email) const;
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(std::string_view path) const;
  void clear_log();

  struct Account {
    std::string email;
    std::string password;
    int chats = 0;
  };

 private:
  struct Answer {
    int status;
    std::string body;
    std::string content_type;
  };
  void install_routes();
  Answer handle(const LoggedRequest& request);
  Answer auth_request(const LoggedRequest& request);
  Answer auth_verify(const LoggedRequest& request);
  Answer auth_validate(const LoggedRequest& request);
  Answer chat(const LoggedRequest& request);
  Answer transcription(const LoggedRequest& request);
  // The account id that the request's Basic authorization names with its password.
  std::optional<std::string> authorised_account(const LoggedRequest& request) const;
  std::string next_code();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<LoggedRequest> log_;
  std::map<std::string, std::string> codes_;   // e-mail -> issued code
  std::map<std::string, Account> accounts_;    // account id -> account
  std::map<std::string, CannedReply> canned_;  // path -> reply
  std::optional<std::string> fixed_code_;
  std::optional<int> daily_limit_;
  std::string chat_reply_ = "こんにちは、元気なのだ。";
  std::string transcript_ = "こんにちは";
  int next_account_ = 0;
  std::function<void(const LoggedRequest&)> observer_;
};

}  // namespace hearthkin::fakes
