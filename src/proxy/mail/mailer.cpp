/*
 * Delivers registration-code mail either to a local outbox folder or over SMTP through libcurl, as
 * make_mailer chooses from the settings. Both mailers build the same message with code_message.
 * The outbox writes each message to a new file named by its write time, prints the code to the
 * log, and before each send deletes files older than the code lifetime. The SMTP mailer makes one
 * blocking libcurl transfer per send and turns a failure into a MailError, flagging a refused
 * recipient. mail_description sums up the settings for the log without the password.
 */
#include "proxy/mail/mailer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "proxy/core/log_line.h"
#include "proxy/core/secrets.h"

namespace hearthkin::proxy {
namespace {

// The Date header is always in UTC with a +0000 zone; gmtime_r fills a local struct instead of
// shared static storage.
std::string mail_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

using MailClock = std::function<std::chrono::system_clock::time_point()>;

std::int64_t milliseconds_of(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// The write time in an outbox file name "<milliseconds>-<random>.eml"; none for others.
std::optional<std::int64_t> outbox_stamp(const std::string& name) {
  // "123-ab.eml" gives 123. "-ab.eml", "12a-ab.eml" and names not ending in ".eml" give none,
  // because the digits must fill everything before the first dash.
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string::npos || !name.ends_with(".eml"))
    return std::nullopt;
  std::int64_t stamp = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + dash, stamp);
  if (error != std::errc() || end != name.data() + dash)
    return std::nullopt;
  return stamp;
}

class OutboxMailer final : public Mailer {
 public:
  OutboxMailer(std::string folder, int code_minutes, MailClock clock)
      : folder_(std::move(folder)), code_minutes_(code_minutes), clock_(std::move(clock)) {}

  Result<void, MailError> send_code(const std::string& email, const std::string& code,
                                    int minutes) override {
    // Expired files go first, so the outbox never holds more than the live codes plus this one.
    forget_expired();
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error)
      return fail(MailError{false, "outbox: " + error.message()});
    auto stamp = milliseconds_of(clock_());
    // The name is the millisecond stamp plus 8 characters of a fresh key. O_EXCL makes a clash
    // fail rather than overwrite, and mode 0600 keeps the file to its owner.
    std::string path =
        folder_ + "/" + std::to_string(stamp) + "-" + new_secret_key().substr(0, 8) + ".eml";
    std::string message = code_message("hearthkin-proxy@localhost", email, code, minutes);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return fail(MailError{false, "outbox: cannot create " + path});
    // A short write counts as failure.
    bool written =
        ::write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    ::close(fd);
    if (!written)
      return fail(MailError{false, "outbox: cannot write " + path});
    // The one place a code is shown: the outbox is for a person running everything on
    // one machine.
    write_log("registration code for " + email + ": " + code);
    std::fflush(stderr);
    return {};
  }

  void forget_expired() override {
    // With code_minutes 10 and a clock at 1,000,000 ms, oldest_live is 400,000, so a file stamped
    // 399,999 is removed.
    std::int64_t oldest_live =
        milliseconds_of(clock_()) - static_cast<std::int64_t>(code_minutes_) * 60 * 1000;
    std::error_code error;
    // A folder that does not exist yet means there is nothing to delete.
    std::filesystem::directory_iterator entries(folder_, error);
    if (error)
      return;
    for (const auto& entry : entries) {
      // Files whose names do not match the outbox pattern are never removed.
      auto stamp = outbox_stamp(entry.path().filename().string());
      if (stamp && *stamp < oldest_live) {
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }

 private:
  std::string folder_;
  int code_minutes_;
  MailClock clock_;
};

bool is_loopback_host(const std::string& url) {
  std::size_t start = url.find("://");
  std::string host = url.substr(start == std::string::npos ? 0 : start + 3);
  if (host.starts_with("[")) {
    return host.starts_with("[::1]");
  }
  host = host.substr(0, host.find_first_of(":/"));
  return host == "localhost" || host.starts_with("127.");
}

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(const ProxySettings& s)
      : url_(s.mail),
        user_(s.mail_user),
        password_(s.mail_password),
        from_(s.mail_from),
        ca_file_(s.mail_ca) {}

  Result<void, MailError> send_code(const std::string& email, const std::string& code,
                                    int minutes) override {
    struct Reader {
      std::string text;
      std::size_t offset = 0;
    } reader{code_message(from_, email, code, minutes), 0};
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
      return fail(MailError{false, "mail: libcurl did not start"});
    // The angle brackets form the SMTP envelope address.
    curl_slist* recipients = curl_slist_append(nullptr, ("<" + email + ">").c_str());
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    // Credentials never travel in the clear: STARTTLS is required, except on loopback.
    if (url_.starts_with("smtp://")) {
      curl_easy_setopt(curl, CURLOPT_USE_SSL,
                       static_cast<long>(is_loopback_host(url_) ? CURLUSESSL_TRY : CURLUSESSL_ALL));
    }
    // A server with a certificate of a private CA.
    if (!ca_file_.empty())
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    if (!user_.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + from_ + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // NOSIGNAL is set because this runs on a worker thread. The 10 s connect and 30 s total limits
    // bound how long a send blocks.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        curl, CURLOPT_READFUNCTION,
        +[](char* buffer, std::size_t size, std::size_t count, void* data) -> std::size_t {
          auto* r = static_cast<Reader*>(data);
          // Once offset reaches the end, n is 0, which tells libcurl the upload is complete.
          std::size_t n = std::min(size * count, r->text.size() - r->offset);
          std::copy_n(r->text.data() + r->offset, n, buffer);
          r->offset += n;
          return n;
        });
    // The reader lives on the stack; that holds because curl_easy_perform blocks until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
    CURLcode result = curl_easy_perform(curl);
    long response = 0;
    // The SMTP reply code is read before cleanup; it stays 0 when the server never answered.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    if (result == CURLE_OK)
      return {};
    MailError error;
    // libcurl reports a refused RCPT TO as a send error naming the command.
    error.recipient_rejected = result == CURLE_SEND_ERROR &&
                               std::string_view(error_text).find("RCPT") != std::string_view::npos;
    error.message =
        std::string("mail: ") + (error_text[0] ? error_text : curl_easy_strerror(result));
    if (response != 0)
      error.message += " (server answered " + std::to_string(response) + ")";
    return fail(error);
  }

 private:
  std::string url_;
  std::string user_;
  std::string password_;
  std::string from_;
  std::string ca_file_;
};

}  // namespace

// Lines end in CRLF as SMTP requires. The transfer encoding is 8bit because the last line carries
// non-ASCII UTF-8 text.
std::string code_message(const std::string& from, const std::string& to, const std::string& code,
                         int minutes) {
  std::string text;
  text += "Date: " + mail_date() + "\r\n";
  text += "From: Hearthkin <" + from + ">\r\n";
  text += "To: <" + to + ">\r\n";
  text += "Subject: Hearthkin registration code\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=utf-8\r\n";
  text += "Content-Transfer-Encoding: 8bit\r\n";
  text += "\r\n";
  text += "Your Hearthkin registration code is " + code + ".\r\n";
  text += "It is valid for " + std::to_string(minutes) + " minutes.\r\n";
  text += "\r\n";
  text += "Hearthkin の登録コード: " + code + "\r\n";
  return text;
}

std::string mail_description(const ProxySettings& settings) {
  if (settings.mail == "outbox")
    return "outbox " + settings.data_dir + "/outbox (registration codes are printed here)";
  bool implicit_tls = settings.mail.starts_with("smtps://");
  std::string server = settings.mail.substr(settings.mail.find("://") + 3);
  server = server.substr(0, server.find_first_of("/?#"));
  // An address may carry "user:password@" before the host.
  if (std::size_t at = server.rfind('@'); at != std::string::npos)
    server = server.substr(at + 1);
  std::string text = "SMTP server " + server;
  if (implicit_tls)
    text += ", TLS from the start";
  else if (is_loopback_host(settings.mail))
    text += ", STARTTLS when offered (loopback)";
  else
    text += ", STARTTLS required";
  if (!settings.mail_user.empty())
    text += ", user " + settings.mail_user;
  if (!settings.mail_ca.empty())
    text += ", CA file " + settings.mail_ca;
  return text;
}

std::unique_ptr<Mailer> make_mailer(const ProxySettings& settings, MailClock clock) {
  // Only the exact value "outbox" selects the outbox; any other value is taken as an SMTP URL.
  if (settings.mail == "outbox") {
    return std::make_unique<OutboxMailer>(settings.data_dir + "/outbox", settings.code_minutes,
                                          std::move(clock));
  }
  return std::make_unique<SmtpMailer>(settings);
}

}  // namespace hearthkin::proxy
