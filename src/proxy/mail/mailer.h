#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "proxy/core/proxy_settings.h"

namespace hearthkin::proxy {

struct MailError {
  bool recipient_rejected = false;  // the server refused the address itself
  std::string message;
};

// Sends the registration code to an address. Blocking; called on a worker thread.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual Result<void, MailError> send_code(const std::string& email, const std::string& code,
                                            int minutes) = 0;
  // Drops every kept copy of a code that has expired. Blocking, like send_code.
  virtual void forget_expired() {}
};

// The outbox (an .eml file per message under <data>/outbox, and one line on stderr) or
// SMTP submission through libcurl, as the settings say. The outbox deletes a message once
// its code has expired (settings.code_minutes after it was written), at the next send
// or forget_expired().
std::unique_ptr<Mailer> make_mailer(
    const ProxySettings& settings,
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now);

// What the log says of the mail settings: the outbox folder, or the SMTP server with its
// TLS and, when set, the user and CA file; never a password.
std::string mail_description(const ProxySettings& settings);

// The RFC 5322 message of a code mail.
std::string code_message(const std::string& from, const std::string& to, const std::string& code,
                         int minutes);

}  // namespace hearthkin::proxy
