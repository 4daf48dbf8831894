/*
 * One table of options, each with a name, value name, help text and an apply function that parses
 * into ProxySettings, drives environment reading, flag parsing and --help alike. read_settings
 * gathers values from environment variables named after each flag, lets command-line flags
 * override them, then applies every given value in table order and stops at the first failure. It
 * then derives defaults from other settings, checks settings that must go together, and places the
 * database and code key in the data folder. SettingsOutcome records which options came from the
 * environment, so later messages name the variable the user actually set.
 */
#include "proxy/service/settings_reader.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#include "proxy/core/address_block.h"

namespace hearthkin::proxy {
namespace {

// apply returns nullopt when the value is taken, or the problem as text, which read_settings
// prefixes with the option's name.
struct Option {
  const char* name;  // without the leading dashes
  const char* value_name;
  const char* help;
  std::function<std::optional<std::string>(ProxySettings&, const std::string&)> apply;
};

// The whole text must be a base-10 integer. "12" gives 12, while "12s", " 12", "+12", "" and
// values past long long all give nullopt.
std::optional<long long> to_integer(const std::string& text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Both bounds are inclusive and the cast comes after the check, so T must be able to hold every
// value from low to high.
template <class T>
std::function<std::optional<std::string>(ProxySettings&, const std::string&)> number(
    T ProxySettings::*member, long long low, long long high) {
  return [member, low, high](ProxySettings& s,
                             const std::string& text) -> std::optional<std::string> {
    auto value = to_integer(text);
    if (!value || *value < low || *value > high) {
      return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    }
    s.*member = static_cast<T>(*value);
    return std::nullopt;
  };
}

// Unlike number, the lower bound is fixed at 1 second: a time-out of zero is refused.
std::function<std::optional<std::string>(ProxySettings&, const std::string&)> seconds(
    std::chrono::seconds ProxySettings::*member, long long high) {
  return [member, high](ProxySettings& s, const std::string& text) -> std::optional<std::string> {
    auto value = to_integer(text);
    if (!value || *value < 1 || *value > high)
      return "must be a number of seconds from 1 to " + std::to_string(high);
    s.*member = std::chrono::seconds(*value);
    return std::nullopt;
  };
}

// Any text is accepted, the empty one included.
std::function<std::optional<std::string>(ProxySettings&, const std::string&)> text(
    std::string ProxySettings::*member) {
  return [member](ProxySettings& s, const std::string& value) -> std::optional<std::string> {
    s.*member = value;
    return std::nullopt;
  };
}

std::optional<std::string> check_url(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return "must be an http:// or https:// address";
  if (url.size() <= url.find("//") + 2)
    return "must name a host";
  return std::nullopt;
}

// Where the service listens and where it keeps its accounts.
std::vector<Option> listening_and_storage_options() {
  return {
      {"listen", "HOST:PORT", "address to listen on (default 127.0.0.1:8790)",
       [](ProxySettings& s, const std::string& value) -> std::optional<std::string> {
         // rfind splits at the last colon, so "[::1]:8790" keeps "[::1]" as its host. ":8790" is
         // refused because its host would be empty.
         std::size_t colon = value.rfind(':');
         if (colon == std::string::npos || colon == 0)
           return "must be HOST:PORT";
         auto port = to_integer(value.substr(colon + 1));
         if (!port || *port < 0 || *port > 65535)
           return "must end in a port from 0 (any free port) to 65535";
         // The desktop program takes this port for its placeholder address.
         if (*port == 8787)
           return "port 8787 is reserved; choose another";
         std::string host = value.substr(0, colon);
         // Brackets are stripped only around a non-empty host: "[::1]" becomes "::1", while "[]"
         // is kept as given.
         if (host.size() > 2 && host.front() == '[' && host.back() == ']')
           host = host.substr(1, host.size() - 2);
         s.listen_host = host;
         s.listen_port = static_cast<std::uint16_t>(*port);
         return std::nullopt;
       }},
      {"database", "URL",
       "sqlite://PATH (default: proxy.db in the data folder) or postgresql://...",
       [](ProxySettings& s, const std::string& value) -> std::optional<std::string> {
         if (value.starts_with("sqlite://") && value.size() > 9) {
           s.database = value;
           return std::nullopt;
         }
         if (value.starts_with("postgresql://") || value.starts_with("postgres://")) {
           s.database = value;
           return std::nullopt;
         }
         return "must be sqlite://PATH or postgresql://...";
       }},
  };
}

// The model servers the chat and transcription calls go to.
std::vector<Option> upstream_options() {
  return {
      {"upstream-url", "URL", "OpenAI-compatible base address, e.g. https://api.example/v1",
       [](ProxySettings& s, const std::string& value) {
         auto bad = check_url(value);
         if (!bad)
           s.upstream_url = value;
         return bad;
       }},
      {"upstream-key", "KEY", "API key sent to the upstream as a Bearer token",
       text(&ProxySettings::upstream_key)},
      {"chat-model", "NAME", "model name of every chat call", text(&ProxySettings::chat_model)},
      {"transcription-url", "URL", "transcription base address (default: the upstream's)",
       [](ProxySettings& s, const std::string& value) {
         auto bad = check_url(value);
         if (!bad)
           s.transcription_url = value;
         return bad;
       }},
      {"transcription-key", "KEY", "transcription API key (default: the upstream's)",
       text(&ProxySettings::transcription_key)},
      {"transcription-model", "NAME", "model name of every transcription call",
       text(&ProxySettings::transcription_model)},
  };
}

// How the registration codes are sent.
std::vector<Option> mail_options() {
  return {
      {"mail", "URL", "outbox (default), smtp://HOST:PORT or smtps://HOST:PORT",
       [](ProxySettings& s, const std::string& value) -> std::optional<std::string> {
         // "outbox" must match exactly; for the SMTP forms only the prefix is checked here, not
         // the host or port.
         if (value != "outbox" && !value.starts_with("smtp://") && !value.starts_with("smtps://"))
           return "must be outbox, smtp://HOST:PORT or smtps://HOST:PORT";
         s.mail = value;
         return std::nullopt;
       }},
      {"mail-user", "NAME", "SMTP user name", text(&ProxySettings::mail_user)},
      {"mail-password", "TEXT", "SMTP password", text(&ProxySettings::mail_password)},
      {"mail-from", "ADDRESS", "sender address of the code mails", text(&ProxySettings::mail_from)},
      {"mail-ca", "FILE",
       "PEM CA certificates for the SMTP server's TLS, e.g. a private CA (default: the system's)",
       text(&ProxySettings::mail_ca)},
  };
}

// What one account or client may use, and which reverse proxies name the client
// that the per-client limits count.
std::vector<Option> account_limit_options() {
  return {
      {"daily-limit", "N", "chat turns per account and UTC day (default 100)",
       number(&ProxySettings::daily_limit, 0, 1000000)},
      {"daily-transcription-limit", "N", "transcriptions per account and UTC day (default 100)",
       number(&ProxySettings::daily_transcription_limit, 0, 1000000)},
      {"failed-sign-ins-per-client", "N",
       "failed credential checks per client address and minute, and as many refused by a full "
       "hash queue or past the client's share of it (default 10)",
       number(&ProxySettings::failed_signins_per_client, 1, 1000000)},
      {"failed-sign-ins-per-account", "N",
       "failed credential checks per account name and hour, all instances (default 50)",
       number(&ProxySettings::failed_signins_per_account, 1, 1000000)},
      {"new-accounts-per-client", "N",
       "accounts created per client address and UTC day, all instances (default 5)",
       number(&ProxySettings::new_accounts_per_client, 1, 1000000)},
      {"trusted-proxy", "ADDR[,ADDR...]",
       "reverse proxies (addresses or CIDR blocks) whose X-Forwarded-For names the client",
       [](ProxySettings& s, const std::string& value) -> std::optional<std::string> {
         // Each use replaces the whole list. Items are split at commas and trimmed of spaces, and
         // empty items are skipped, so "a, ,b," gives a and b, and an empty value clears the list.
         // A single bad item fails the option.
         s.trusted_proxies.clear();
         std::size_t start = 0;
         while (start <= value.size()) {
           std::size_t comma = value.find(',', start);
           std::string item =
               value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
           while (!item.empty() && item.front() == ' ')
             item.erase(0, 1);
           while (!item.empty() && item.back() == ' ')
             item.pop_back();
           if (!item.empty()) {
             if (!parse_address_block(item))
               return "must be addresses or CIDR blocks separated by commas";
             s.trusted_proxies.push_back(item);
           }
           if (comma == std::string::npos)
             break;
           start = comma + 1;
         }
         return std::nullopt;
       }},
  };
}

// The e-mailed codes: their key, their lifetime, how often they may be asked for.
std::vector<Option> code_options() {
  return {
      {"code-key-file", "FILE",
       "key of the stored code hashes, made 0600 at the first start (default: code.key in the "
       "data folder); instances sharing a database need the same key",
       text(&ProxySettings::code_key_file)},
      {"code-minutes", "N", "lifetime of an e-mailed code (default 10)",
       number(&ProxySettings::code_minutes, 1, 1440)},
      {"code-requests-per-address", "N", "code requests per e-mail address and hour (default 5)",
       number(&ProxySettings::code_requests_per_address, 1, 100000)},
      {"code-requests-per-client", "N", "code requests per client address and hour (default 30)",
       number(&ProxySettings::code_requests_per_client, 1, 100000)},
  };
}

// HTTPS on the listening port.
std::vector<Option> tls_options() {
  return {
      {"tls-cert", "FILE", "PEM certificate chain; with --tls-key the service speaks HTTPS",
       text(&ProxySettings::tls_cert)},
      {"tls-key", "FILE", "PEM private key", text(&ProxySettings::tls_key)},
  };
}

// How large a request may be, and how much of the bodies is held in memory.
std::vector<Option> request_limit_options() {
  return {
      {"max-header-bytes", "N", "largest request header (default 16384)",
       number(&ProxySettings::max_header_bytes, 1024, 1 << 20)},
      {"max-json-bytes", "N", "largest JSON body (default 1048576)",
       number(&ProxySettings::max_json_bytes, 1024, 1LL << 30)},
      {"max-upload-bytes", "N", "largest transcription upload (default 26214400)",
       number(&ProxySettings::max_upload_bytes, 1024, 1LL << 32)},
      {"body-memory", "N",
       "memory of request bodies at once, all connections, whole buffers (default 134217728)",
       number(&ProxySettings::body_memory, 1 << 20, 1LL << 40)},
      {"body-disk", "N",
       "bytes of upload temporary files in $TMPDIR at once, all connections (default "
       "1073741824)",
       number(&ProxySettings::body_disk, 1 << 20, 1LL << 50)},
      {"uploads-per-account", "N", "transcription uploads of one account at once (default 2)",
       number(&ProxySettings::uploads_per_account, 1, 100000)},
      {"uploads-per-client", "N",
       "transcription uploads from one client address or IPv6 /64 at once (default 4)",
       number(&ProxySettings::uploads_per_client, 1, 100000)},
  };
}

// How long each part of a request, an upstream call and a drain may take.
std::vector<Option> timeout_options() {
  return {
      {"header-timeout", "SECONDS", "time to receive a request header (default 10)",
       seconds(&ProxySettings::header_timeout, 3600)},
      {"idle-timeout", "SECONDS",
       "longest wait for the next part of a body, and time to send an answer (default 60)",
       seconds(&ProxySettings::idle_timeout, 3600)},
      {"keep-alive-timeout", "SECONDS",
       "time a kept-alive connection may wait for its next request (default 15)",
       seconds(&ProxySettings::keep_alive_timeout, 3600)},
      {"upstream-timeout", "SECONDS", "time the upstream may take to answer (default 120)",
       seconds(&ProxySettings::upstream_timeout, 3600)},
      {"drain-timeout", "SECONDS",
       "time SIGTERM waits for requests in flight and connections kept alive (default 30)",
       seconds(&ProxySettings::drain_timeout, 3600)},
  };
}

// How many connections the service holds, in all and per client.
std::vector<Option> connection_options() {
  return {
      {"max-connections", "N",
       "concurrent connections; past it, those idle longest close first (default 4096)",
       number(&ProxySettings::max_connections, 1, 1000000)},
      {"max-connections-per-client", "N",
       "concurrent connections per client address or IPv6 /64; behind a trusted proxy, "
       "concurrent requests per client (default 64)",
       number(&ProxySettings::max_connections_per_client, 1, 1000000)},
  };
}

// How long checked credentials count, and which CAs an https:// upstream's
// certificate may come from.
std::vector<Option> trust_options() {
  return {
      {"credential-cache-seconds", "N",
       "how long checked credentials are remembered, renewed by use (default 300)",
       seconds(&ProxySettings::credential_cache_lifetime, 86400)},
      {"upstream-ca", "FILE",
       "PEM CA certificates for an https:// upstream (default: the system's)",
       text(&ProxySettings::upstream_ca)},
  };
}

// The threads of each kind.
std::vector<Option> thread_options() {
  return {
      {"threads", "N", "network threads (default: one per core, at most 4)",
       number(&ProxySettings::threads, 0, 256)},
      {"workers", "N", "storage threads (default 16)", number(&ProxySettings::workers, 1, 256)},
      {"hash-threads", "N", "password-hashing threads (default 2)",
       number(&ProxySettings::hash_threads, 1, 256)},
      {"hash-queue", "N",
       "credential checks waiting for a hashing thread, all kinds together (default 64); an "
       "eighth is kept for re-checks of remembered sign-ins and three eighths more for names "
       "that signed in before",
       number(&ProxySettings::hash_queue, 1, 1000000)},
      {"mail-workers", "N", "mail delivery threads (default 2)",
       number(&ProxySettings::mail_workers, 1, 64)},
  };
}

// In the order --help lists them.
const std::vector<Option>& options() {
  // Built once, on first use, in the order the groups are listed. That order is both the --help
  // order and the order read_settings applies values and reports the first problem.
  static const std::vector<Option> table = [] {
    std::vector<Option> rows;
    for (const auto& group :
         {listening_and_storage_options(), upstream_options(), mail_options(),
          account_limit_options(), code_options(), tls_options(), request_limit_options(),
          timeout_options(), connection_options(), trust_options(), thread_options()})
      rows.insert(rows.end(), group.begin(), group.end());
    return rows;
  }();
  return table;
}

// Upper-cases ASCII letters and turns '-' into '_' after the fixed prefix: "max-json-bytes" ends
// in MAX_JSON_BYTES. Digits and other characters are kept.
std::string env_name(std::string_view flag) {
  std::string name = "HEARTHKIN_PROXY_";
  for (char c : flag)
    name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

std::map<std::string, std::string> environment_map(char** environment) {
  std::map<std::string, std::string> values;
  // A null environment gives an empty map.
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    std::size_t equals = line.find('=');
    // Each entry is split at its first '=', so a value may itself contain '='. An entry with no
    // '=' is skipped, and of two entries with the same name the first is kept, since emplace never
    // replaces.
    if (equals != std::string_view::npos)
      values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return values;
}

}  // namespace

std::optional<std::string> default_data_dir(char** environment) {
  auto env = environment_map(environment);
  std::string base;
  // A relative XDG_DATA_HOME is ignored as if unset, and HOME is then tried with /.local/share
  // appended. When neither is absolute there is no data folder.
  if (auto xdg = env.find("XDG_DATA_HOME"); xdg != env.end() && xdg->second.starts_with("/")) {
    base = xdg->second;
  } else if (auto home = env.find("HOME"); home != env.end() && home->second.starts_with("/")) {
    base = home->second + "/.local/share";
  } else {
    return std::nullopt;
  }
  return base + "/com.orrindale-v.hearthkin-proxy";
}

std::string SettingsOutcome::name_of(std::string_view flag) const {
  // Names the variable when the option came from the environment, otherwise the flag:
  // "max-connections" gives "--max-connections".
  if (auto variable = from_environment.find(flag); variable != from_environment.end())
    return variable->second;
  return "--" + std::string(flag);
}

// A message that starts with "--" has its flag, which runs up to the first space or colon, renamed
// through name_of. If the option came from the environment, "--database: x" comes back as the
// variable's name followed by ": x". Other messages are returned unchanged.
std::string SettingsOutcome::as_given(std::string message) const {
  if (!message.starts_with("--"))
    return message;
  std::size_t end = message.find_first_of(" :", 2);
  std::string flag = message.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  return name_of(flag) + message.substr(flag.size() + 2);
}

std::string settings_help() {
  std::ostringstream out;
  out << "Usage: hearthkin-proxy [OPTION]...\n"
         "The Hearthkin chat-proxy service: accounts by e-mailed code, chat and transcription\n"
         "forwarded to an OpenAI-compatible upstream.\n\n";
  for (const Option& option : options()) {
    std::string left = std::string("  --") + option.name + " " + option.value_name;
    out << left;
    // The help text starts at column 36. A flag and value name 36 characters or longer go on a
    // line of their own, and the help starts below at the same column.
    if (left.size() < 36)
      out << std::string(36 - left.size(), ' ');
    else
      out << "\n" << std::string(36, ' ');
    out << option.help << "\n" << std::string(36, ' ') << "[" << env_name(option.name) << "]\n";
  }
  out << "  --help                            this text\n";
  return out.str();
}

Result<SettingsOutcome, std::string> read_settings(const std::vector<std::string>& args,
                                                   char** environment) {
  SettingsOutcome outcome;
  ProxySettings& s = outcome.settings;

  auto env = environment_map(environment);
  std::map<std::string, std::string> given;  // flag name -> value; flags over environment
  // Environment values are gathered first, keyed by flag name, so that a flag given later
  // overwrites them.
  for (const Option& option : options()) {
    if (auto value = env.find(env_name(option.name)); value != env.end()) {
      given[option.name] = value->second;
      outcome.from_environment[option.name] = env_name(option.name);
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // --help stops parsing where it stands: the arguments after it are not looked at and no value
    // is applied or checked.
    if (arg == "--help" || arg == "-h") {
      outcome.show_help = true;
      return outcome;
    }
    // Both "--name=value" and "--name value" are taken; "--name=" gives an empty value.
    if (!arg.starts_with("--"))
      return fail("unexpected argument '" + arg + "' (see --help)");
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    bool known = false;
    for (const Option& option : options())
      known = known || name == option.name;
    if (!known)
      return fail("unknown option --" + name + " (see --help)");
    if (!value) {
      // The next argument is taken as the value whatever it looks like: "--chat-model --help" sets
      // the model to "--help".
      if (i + 1 >= args.size())
        return fail("--" + name + " needs a value");
      value = args[++i];
    }
    // If a flag is repeated, the last one wins. Erasing the environment mark makes later messages
    // name the flag, not the variable.
    given[name] = *value;
    outcome.from_environment.erase(name);
  }
  // Values are applied in table order, not command-line order, so when two values are bad, the one
  // earlier in --help is the one reported.
  for (const Option& option : options()) {
    auto value = given.find(option.name);
    if (value == given.end())
      continue;
    if (auto problem = option.apply(s, value->second))
      return fail(outcome.name_of(option.name) + " " + *problem);
  }

  // These fallbacks come after every value is applied, so a transcription address or key given on
  // its own always wins over the upstream's.
  if (s.transcription_url.empty())
    s.transcription_url = s.upstream_url;
  if (s.transcription_key.empty())
    s.transcription_key = s.upstream_key;
  auto named = [&outcome](std::string_view flag) { return outcome.name_of(flag); };
  if (!s.upstream_url.empty() && s.chat_model.empty())
    return fail("--chat-model is needed with " + named("upstream-url"));
  if (s.tls_cert.empty() != s.tls_key.empty())
    return fail(named("tls-cert") + " and " + named("tls-key") + " go together");
  // A sender address is needed only for SMTP; outbox mail needs none.
  if (s.mail != "outbox" && s.mail_from.empty())
    return fail("--mail-from is needed with an SMTP server");
  if (s.mail_user.empty() != s.mail_password.empty())
    return fail(named("mail-user") + " and " + named("mail-password") + " go together");

  // A temporary folder is no place for accounts: a reboot or a private /tmp loses them.
  if (auto data = default_data_dir(environment)) {
    s.data_dir = *data;
  } else {
    // Without a data folder, the database, the code key file and an SMTP mail server must each be
    // given explicitly.
    std::vector<std::string> wanted;
    if (s.database.empty())
      wanted.push_back("--database (HEARTHKIN_PROXY_DATABASE)");
    if (s.code_key_file.empty())
      wanted.push_back("--code-key-file (HEARTHKIN_PROXY_CODE_KEY_FILE)");
    if (s.mail == "outbox")
      wanted.push_back("--mail smtp://HOST:PORT (HEARTHKIN_PROXY_MAIL)");
    if (!wanted.empty()) {
      std::string list;
      for (std::size_t i = 0; i < wanted.size(); ++i)
        list += (i == 0 ? "" : i + 1 == wanted.size() ? " and " : ", ") + wanted[i];
      return fail(
          "no data folder: neither XDG_DATA_HOME nor HOME is an absolute path, and a temporary "
          "folder would lose every account at a reboot; set one of them, or give " +
          list);
    }
  }
  // Reached only with a data folder, or with both given explicitly when there is none; this fills
  // in the defaults inside the data folder.
  if (s.database.empty())
    s.database = "sqlite://" + s.data_dir + "/proxy.db";
  if (s.code_key_file.empty())
    s.code_key_file = s.data_dir + "/code.key";
  return outcome;
}

}  // namespace hearthkin::proxy
