#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "proxy/storage/failure_log.h"
#include "proxy_process.h"
#include "raw_http_server.h"
#include "service_fixture.h"
#include "smtp_sink.h"

namespace hearthkin::proxy {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::post;
using testing::postgres_url;
using testing::ProxyProcess;
using testing::ProxyServiceTest;
using testing::SmtpSink;

void write_key(const std::filesystem::path& path, const std::string& key) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << key << "\n";
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Every line the service writes starts with its time to the millisecond; its own lines
// then name it, a request's line names the client, the request, the status, the time taken
// and the account.
const std::regex service_line(
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z hearthkin-proxy: \\S.*");
const std::regex request_line(
    "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z \\S+ \\S+ \\S+ [0-9]{3} "
    "[0-9]+ms \\S+$");

void expect_one_form(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, service_line) || std::regex_match(line, request_line))
        << line;
  }
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// Runs one statement on the database the service uses.
bool run_sql(const std::string& database, const std::string& sql) {
  if (database.starts_with("sqlite://")) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(database.substr(9).c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  PGconn* conn = PQconnectdb(database.c_str());
  PGresult* result = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  PQclear(result);
  PQfinish(conn);
  return ok;
}

class OperatorTest : public ProxyServiceTest {
 protected:
  // The database of a case: a SQLite file every instance opens, or the test cluster.
  std::optional<std::string> shared_database(bool postgres) {
    if (!postgres)
      return "sqlite://" + (home_ / "shared" / "proxy.db").string();
    const char* url = postgres_url();
    if (url == nullptr || !testing::reset_postgres(url))
      return std::nullopt;
    return std::string(url);
  }
  // Starts an instance that is expected to refuse; answers its exit status and lines.
  std::pair<int, std::vector<std::string>> refused_start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    ProxyProcess proxy(args, home_);
    bool started = proxy.start();
    EXPECT_FALSE(started) << "the service started";
    int status = started ? proxy.stop() : proxy.wait_exit();
    return {status, proxy.lines()};
  }
  void check_code_keys_are_matched(const std::string& database);
  void check_one_timestamp_form(const std::string& database, bool outage);
};

// Instances on one database whose code keys differ: a code mailed by one never matches
// on the other, so the other refuses to start and names its key file.
void OperatorTest::check_code_keys_are_matched(const std::string& database) {
  const std::filesystem::path& home = home_;
  const std::filesystem::path first_key = home / "first" / "code.key";
  const std::filesystem::path own_key = home / "third" / "code.key";
  const std::filesystem::path other_key = home / "other" / "code.key";
  const std::filesystem::path copied_key = home / "copied" / "code.key";
  write_key(other_key, std::string(64, 'a'));

  auto first = start({"--database", database, "--code-key-file", first_key.string()});
  ASSERT_TRUE(std::filesystem::exists(first_key));

  // An instance with its own new key file, and one with another key in place.
  for (const auto& key : {own_key, other_key}) {
    auto [status, lines] = refused_start({"--database", database, "--code-key-file", key.string()});
    EXPECT_NE(status, 0);
    EXPECT_TRUE(any_line_has(lines, "code key file " + key.string() + " does not match"))
        << key << ": " << (lines.empty() ? "" : lines.back());
  }

  // The same key: a code mailed by the first instance registers through the second.
  std::filesystem::create_directories(copied_key.parent_path());
  std::filesystem::copy_file(first_key, copied_key);
  auto second = start({"--database", database, "--code-key-file", copied_key.string()});
  Answer requested = post(first->base_url(), "/auth/request", R"({"email":"key@example.com"})");
  ASSERT_EQ(requested.status, 200) << requested.body;
  auto code = first->code_for("key@example.com");
  ASSERT_TRUE(code.has_value());
  Answer verified = post(
      second->base_url(), "/auth/verify",
      json{{"code", *code}, {"email", "key@example.com"}, {"password", "secret password"}}.dump());
  EXPECT_EQ(json::parse(verified.body)["ok"], true) << verified.body;
  EXPECT_EQ(first->stop(), 0);
  EXPECT_EQ(second->stop(), 0);

  // A database of an earlier version holds accounts but no check value: the first
  // instance to start stores its own, and the others are held to it.
  ASSERT_TRUE(run_sql(database, "DELETE FROM service_keys WHERE name = 'code-check'"));
  auto upgraded = start({"--database", database, "--code-key-file", other_key.string()});
  EXPECT_EQ(upgraded->stop(), 0);
  auto [status, lines] =
      refused_start({"--database", database, "--code-key-file", first_key.string()});
  EXPECT_NE(status, 0);
  EXPECT_TRUE(any_line_has(lines, "code key file " + first_key.string() + " does not match"));
}

TEST_F(OperatorTest, AnInstanceWithAnotherCodeKeyRefusesToStartOnSqlite) {
  check_code_keys_are_matched(*shared_database(false));
}

TEST_F(OperatorTest, AnInstanceWithAnotherCodeKeyRefusesToStartOnPostgres) {
  if (postgres_url() == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  auto database = shared_database(true);
  ASSERT_TRUE(database.has_value());
  check_code_keys_are_matched(*database);
}

// What an operator reads at start: where the data is, how mail goes, which key file; and
// never a password, wherever it was given.
TEST_F(OperatorTest, StartupLinesNameStorageMailAndKeyButNoPassword) {
  const std::string mail_password = "mail-password-7731";
  const std::string data = (home_ / "com.orrindale-v.hearthkin-proxy").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {{},
       {"storage: SQLite, file " + data + "/proxy.db", "code key file: " + data + "/code.key",
        "mail: outbox " + data + "/outbox"}},
      {{"--mail", "smtp://127.0.0.1:2525", "--mail-from", "noreply@hearthkin.test", "--mail-user",
        "mailer", "--mail-password", mail_password},
       {"mail: SMTP server 127.0.0.1:2525, STARTTLS when offered (loopback), user mailer"}},
      {{"--mail", "smtp://mailer:" + mail_password + "@mail.example.org:587", "--mail-from",
        "noreply@hearthkin.test", "--mail-ca", "/etc/ssl/certs/ca-certificates.crt"},
       {"mail: SMTP server mail.example.org:587, STARTTLS required, CA file "
        "/etc/ssl/certs/ca-certificates.crt"}},
      {{"--mail", "smtps://mail.example.org:465", "--mail-from", "noreply@hearthkin.test",
        "--code-key-file", (home_ / "keys" / "hk.key").string(), "--database",
        "sqlite://" + (home_ / "keys" / "proxy.db").string()},
       {"mail: SMTP server mail.example.org:465, TLS from the start",
        "code key file: " + (home_ / "keys" / "hk.key").string()}},
  };
  std::string database_password = "db-password-5519";
  if (const char* url = postgres_url()) {
    // The cluster trusts every local connection, so a password given is simply unused.
    std::string with_password = url;
    with_password.replace(with_password.find(":///"), 4, "://postgres:" + database_password + "@/");
    ASSERT_TRUE(testing::reset_postgres(url));
    std::string socket_folder = std::regex_replace(url, std::regex(".*host=([^&]*).*"), "$1");
    cases.push_back({{"--database", with_password},
                     {"storage: PostgreSQL, database postgres on " + socket_folder +
                      " port 5432 as user postgres"}});
  }
  for (const Case& c : cases) {
    auto proxy = start(c.args);
    auto lines = proxy->lines();
    for (const std::string& text : c.expected)
      EXPECT_TRUE(any_line_has(lines, text)) << text;
    EXPECT_EQ(proxy->stop(), 0);
    for (const std::string& line : proxy->lines()) {
      EXPECT_EQ(line.find(mail_password), std::string::npos) << line;
      EXPECT_EQ(line.find(database_password), std::string::npos) << line;
    }
  }
  // Nor when the address cannot be used at all.
  const std::string bad = "postgresql://postgres:" + database_password + "@[::1/postgres";
  auto [status, lines] = refused_start({"--database", bad});
  EXPECT_NE(status, 0);
  EXPECT_TRUE(any_line_has(lines, "--database"));
  for (const std::string& line : lines)
    EXPECT_EQ(line.find(database_password), std::string::npos) << line;
}

// A database that went away fails every request: the log takes one line for the first
// failure and counts the rest, rather than several lines per request.
TEST_F(OperatorTest, AStorageOutageLeavesOneLineAndACountOnPostgres) {
  const char* url = postgres_url();
  const char* ctl = std::getenv("HEARTHKIN_TEST_POSTGRES_CTL");
  if (url == nullptr || ctl == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  ASSERT_TRUE(testing::reset_postgres(url));
  auto proxy = start({"--database", url, "--code-requests-per-client", "1000"});
  ASSERT_EQ(post(proxy->base_url(), "/auth/request", R"({"email":"up@example.com"})").status, 200);
  ASSERT_EQ(std::system((std::string(ctl) + " stop fast >/dev/null 2>&1").c_str()), 0);
  constexpr int requests = 30;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) {
    Answer down = post(proxy->base_url(), "/auth/request",
                       json{{"email", "down" + std::to_string(i) + "@example.com"}}.dump());
    EXPECT_EQ(down.status, 503) << down.body;
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  ASSERT_EQ(std::system((std::string(ctl) + " start >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(proxy->stop(), 0);

  const std::regex failure_line(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]+\\.[0-9]{3}Z hearthkin-proxy: storage unavailable"
      "( \\(([0-9]+) more in the last [0-9]+ s\\))?: postgresql: .+");
  int failure_lines = 0;
  long long failures = 0;
  for (const std::string& line : proxy->lines()) {
    // libpq's second line ("\tIs the server running ...") stays on the first.
    EXPECT_FALSE(line.starts_with("\t") || line.starts_with(" ")) << line;
    std::smatch match;
    if (std::regex_match(line, match, failure_line)) {
      ++failure_lines;
      failures += 1 + (match[2].matched ? std::stoll(match[2]) : 0);
    } else {
      EXPECT_EQ(line.find("postgresql:"), std::string::npos) << line;
    }
  }
  EXPECT_GE(failures, requests);
  // A line at most every 10 s while it lasts, and the count written at the end.
  EXPECT_GE(failure_lines, 1);
  EXPECT_LE(failure_lines, 2 + seconds / 10);
}

// A STARTTLS server whose certificate comes from a private CA: trusted with --mail-ca,
// refused without it (also on loopback, where STARTTLS is taken when offered).
TEST_F(OperatorTest, MailCaTrustsAPrivateSmtpCertificate) {
  auto cert = home_ / "smtp-cert.pem";
  auto key = home_ / "smtp-key.pem";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  SmtpSink sink(home_ / "received", cert.string(), key.string());
  ASSERT_TRUE(sink.ready());
  std::vector<std::string> mail = {"--mail", sink.url(), "--mail-from", "noreply@hearthkin.test"};

  auto untrusting = start(mail);
  Answer refused = post(untrusting->base_url(), "/auth/request", R"({"email":"ca@example.com"})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  // The line may still be on its way from the pipe when the answer has come.
  EXPECT_TRUE(untrusting
                  ->wait_for_line(std::regex("mail: .*certificate", std::regex::icase),
                                  std::chrono::seconds(10))
                  .has_value())
      << "no line about the certificate";
  EXPECT_EQ(untrusting->stop(), 0);

  auto with_ca = mail;
  with_ca.insert(with_ca.end(), {"--mail-ca", cert.string()});
  auto trusting = start(with_ca);
  EXPECT_TRUE(any_line_has(trusting->lines(), "CA file " + cert.string()));
  Answer sent = post(trusting->base_url(), "/auth/request", R"({"email":"ca@example.com"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto code = sink.code_for("ca@example.com");
  ASSERT_TRUE(code.has_value());
  Answer verified = post(
      trusting->base_url(), "/auth/verify",
      json{{"code", *code}, {"email", "ca@example.com"}, {"password", "secret password"}}.dump());
  EXPECT_EQ(json::parse(verified.body)["ok"], true) << verified.body;
  EXPECT_EQ(trusting->stop(), 0);

  auto missing = mail;
  missing.insert(missing.end(), {"--mail-ca", (home_ / "none.pem").string()});
  auto [status, lines] = refused_start(missing);
  EXPECT_NE(status, 0);
  EXPECT_TRUE(any_line_has(lines, "--mail-ca"));
}

// A service run without HOME and XDG_DATA_HOME (a system service may be) has no folder for
// its data that outlasts a reboot: it refuses to start and names what to give, rather than
// keeping accounts in /tmp. Given those settings, it needs no data folder.
TEST_F(OperatorTest, WithoutHomeOrXdgDataHomeTheServiceRefusesToStartAndNamesTheSettings) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> named;
    std::vector<std::string> not_named;
  };
  const std::string database = "sqlite://" + (home_ / "given" / "proxy.db").string();
  const std::string key = (home_ / "given" / "code.key").string();
  const std::vector<Case> cases = {
      {{},
       {"XDG_DATA_HOME", "HOME", "--database (HEARTHKIN_PROXY_DATABASE)",
        "--code-key-file (HEARTHKIN_PROXY_CODE_KEY_FILE)", "--mail smtp://"},
       {}},
      // A relative folder would follow whatever the working directory is.
      {{"XDG_DATA_HOME=relative/data", "HOME=relative"}, {"XDG_DATA_HOME", "--database"}, {}},
      {{"HEARTHKIN_PROXY_DATABASE=" + database, "HEARTHKIN_PROXY_MAIL=smtp://127.0.0.1:2525",
        "HEARTHKIN_PROXY_MAIL_FROM=noreply@hearthkin.test"},
       {"--code-key-file"},
       {"--database", "--mail"}},
  };
  for (const Case& c : cases) {
    ProxyProcess proxy({"--listen", "127.0.0.1:0"}, home_, c.env);
    proxy.clear_environment();
    bool started = proxy.start();
    EXPECT_FALSE(started) << "the service started";
    int status = started ? proxy.stop() : proxy.wait_exit();
    EXPECT_EQ(status, 2);
    auto lines = proxy.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(any_line_has(lines, "no data folder")) << lines.back();
    for (const std::string& text : c.named)
      EXPECT_TRUE(any_line_has(lines, text)) << text << ": " << lines.back();
    for (const std::string& text : c.not_named)
      EXPECT_FALSE(any_line_has(lines, text)) << text << ": " << lines.back();
    EXPECT_FALSE(any_line_has(lines, "/tmp")) << lines.back();
  }

  ProxyProcess given(
      {"--listen", "127.0.0.1:0"}, home_,
      {"HEARTHKIN_PROXY_DATABASE=" + database, "HEARTHKIN_PROXY_CODE_KEY_FILE=" + key,
       "HEARTHKIN_PROXY_MAIL=smtp://127.0.0.1:2525",
       "HEARTHKIN_PROXY_MAIL_FROM=noreply@hearthkin.test"});
  given.clear_environment();
  ASSERT_TRUE(given.start());
  EXPECT_TRUE(any_line_has(given.lines(), "storage: SQLite, file " + database.substr(9)));
  EXPECT_TRUE(any_line_has(given.lines(), "code key file: " + key));
  EXPECT_EQ(given.stop(), 0);
  EXPECT_TRUE(std::filesystem::exists(key));
}

// A wrong value is named as the operator gave it: a variable by its name, a flag as a flag
// (which wins over the variable), also where the value is found wrong only at start.
TEST_F(OperatorTest, AWrongValueIsReportedUnderTheNameItWasGivenBy) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string named;
    std::string not_named;
  };
  const std::string missing = (home_ / "missing.pem").string();
  const std::vector<Case> cases = {
      {{"HEARTHKIN_PROXY_DAILY_LIMIT=ten"},
       {},
       "HEARTHKIN_PROXY_DAILY_LIMIT must be a whole number",
       "--daily-limit"},
      {{"HEARTHKIN_PROXY_DAILY_LIMIT=7"},
       {"--daily-limit", "ten"},
       "--daily-limit must be a whole number",
       "HEARTHKIN_PROXY_DAILY_LIMIT"},
      {{"HEARTHKIN_PROXY_TLS_CERT=" + missing}, {}, "HEARTHKIN_PROXY_TLS_CERT and --tls-key", ""},
      {{"HEARTHKIN_PROXY_DATABASE=postgresql://[::1/postgres"},
       {},
       "HEARTHKIN_PROXY_DATABASE: ",
       "--database"},
      {{"HEARTHKIN_PROXY_MAIL_CA=" + missing},
       {},
       "HEARTHKIN_PROXY_MAIL_CA " + missing + ": cannot be read",
       "--mail-ca"},
      {{"HEARTHKIN_PROXY_TLS_CERT=" + missing, "HEARTHKIN_PROXY_TLS_KEY=" + missing},
       {},
       "HEARTHKIN_PROXY_TLS_CERT " + missing,
       "--tls-cert"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProxyProcess proxy(args, home_, c.env);
    bool started = proxy.start();
    EXPECT_FALSE(started) << c.named;
    int status = started ? proxy.stop() : proxy.wait_exit();
    EXPECT_NE(status, 0);
    auto lines = proxy.lines();
    ASSERT_FALSE(lines.empty()) << c.named;
    EXPECT_TRUE(any_line_has(lines, c.named)) << c.named << ": " << lines.back();
    if (!c.not_named.empty()) {
      EXPECT_FALSE(any_line_has(lines, c.not_named)) << c.not_named << ": " << lines.back();
    }
    expect_one_form(lines);
  }
}

// Start-up, requests, a code from the outbox, an upstream and a mail failure, a storage
// failure, the drain and the stop, a refused start: one timestamp form on every line.
void OperatorTest::check_one_timestamp_form(const std::string& database, bool outage) {
  const int closed = ::hearthkin::testing::closed_loopback_port();
  std::vector<std::string> all;
  auto take = [&all](const std::vector<std::string>& lines) {
    all.insert(all.end(), lines.begin(), lines.end());
  };

  auto proxy = start({"--database", database, "--upstream-url",
                      "http://127.0.0.1:" + std::to_string(closed) + "/v1", "--chat-model", "m"});
  std::string id = register_account(*proxy, "form@example.com", "secret password");
  EXPECT_EQ(
      post(proxy->base_url(), "/v1/chat/completions", testing::chat_body(), id, "secret password")
          .status,
      502);
  ASSERT_TRUE(proxy->wait_for_line(std::regex("hearthkin-proxy: upstream: ")).has_value());
  if (outage) {
    const char* ctl = std::getenv("HEARTHKIN_TEST_POSTGRES_CTL");
    ASSERT_NE(ctl, nullptr);
    ASSERT_EQ(std::system((std::string(ctl) + " stop fast >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(post(proxy->base_url(), "/auth/request", R"({"email":"down@example.com"})").status,
              503);
    ASSERT_EQ(std::system((std::string(ctl) + " start >/dev/null 2>&1").c_str()), 0);
  }
  EXPECT_EQ(proxy->stop(), 0);
  auto lines = proxy->lines();
  for (const char* text :
       {"storage: ", "code key file: ", "mail: outbox", "listening on",
        "registration code for form@example.com", "upstream: ", "draining ", "stopped"})
    EXPECT_TRUE(any_line_has(lines, text)) << text;
  if (outage) {
    EXPECT_TRUE(any_line_has(lines, "hearthkin-proxy: storage unavailable: postgresql: "));
  }
  take(lines);

  // Too few descriptors for the default connections, and no mail server to take a code.
  ProxyProcess mailing(
      {"--listen", "127.0.0.1:0", "--database", database, "--mail",
       "smtp://127.0.0.1:" + std::to_string(closed), "--mail-from", "noreply@hearthkin.test"},
      home_, {}, 256);
  ASSERT_TRUE(mailing.start());
  EXPECT_EQ(post(mailing.base_url(), "/auth/request", R"({"email":"nomail@example.com"})").status,
            502);
  EXPECT_EQ(mailing.stop(), 0);
  auto mailed = mailing.lines();
  EXPECT_TRUE(any_line_has(mailed, "--max-connections 4096 lowered"));
  // The start-up line and the failure's.
  EXPECT_GE(std::count_if(mailed.begin(), mailed.end(),
                          [](const std::string& line) {
                            return line.find("hearthkin-proxy: mail: ") != std::string::npos;
                          }),
            2);
  take(mailed);

  auto [status, refused] = refused_start({"--database", database, "--daily-limit", "ten"});
  EXPECT_EQ(status, 2);
  take(refused);

  expect_one_form(all);
}

TEST_F(OperatorTest, EveryLogLineHasOneTimestampFormOnSqlite) {
  check_one_timestamp_form(*shared_database(false), false);
}

TEST_F(OperatorTest, EveryLogLineHasOneTimestampFormOnPostgres) {
  if (postgres_url() == nullptr || std::getenv("HEARTHKIN_TEST_POSTGRES_CTL") == nullptr)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  auto database = shared_database(true);
  ASSERT_TRUE(database.has_value());
  check_one_timestamp_form(*database, true);
}

// Two instances starting together on a new database: the second to take the migration's
// lock finds the schema made, and the server's notice about it goes to the log as a line
// of the service's, not as libpq's raw text.
TEST_F(OperatorTest, TwoInstancesStartingOnANewDatabaseLeaveNoRawNoticeOnPostgres) {
  auto database = shared_database(true);
  if (!database)
    GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
  // The test holds the instances' migration lock until both wait for it, so that they meet
  // there every time rather than by chance.
  PGconn* holder = PQconnectdb(database->c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  auto exec = [holder](const char* sql) {
    PGresult* result = PQexec(holder, sql);
    bool ok =
        PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    std::string value = ok && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return value;
  };
  exec("BEGIN");
  exec("SELECT pg_advisory_xact_lock(72410105)");

  std::vector<std::unique_ptr<ProxyProcess>> instances;
  std::vector<std::thread> starting;
  // One data folder, as instances on one machine have: a key file each would not match.
  for (std::size_t i = 0; i < 2; ++i) {
    instances.push_back(std::make_unique<ProxyProcess>(
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--database", *database}, home_));
  }
  std::vector<int> started(2, 0);
  for (std::size_t i = 0; i < 2; ++i)
    starting.emplace_back([&, i] { started[i] = instances[i]->start(); });
  bool both_waiting = false;
  for (int round = 0; round < 3000 && !both_waiting; ++round) {
    both_waiting =
        exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "2";
    if (!both_waiting)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exec("COMMIT");
  PQfinish(holder);
  for (auto& thread : starting)
    thread.join();
  EXPECT_TRUE(both_waiting) << "the instances did not meet at the migration's lock";
  std::vector<std::string> all;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(started[i]) << "instance " << i << " did not start: "
                            << (instances[i]->lines().empty() ? "" : instances[i]->lines().back());
    if (started[i]) {
      EXPECT_EQ(instances[i]->stop(), 0);
    }
    auto lines = instances[i]->lines();
    all.insert(all.end(), lines.begin(), lines.end());
  }
  for (const std::string& line : all)
    EXPECT_FALSE(line.starts_with("NOTICE") || line.starts_with("WARNING")) << line;
  expect_one_form(all);
  // The notice the waiting instance was given, as one line of the service's.
  EXPECT_TRUE(any_line_has(all, "hearthkin-proxy: postgresql: NOTICE: "));
}

// The summary itself, on a clock the test moves.
TEST(FailureLogTest, WritesTheFirstFailureAndCountsTheRepeatsOfEachKind) {
  using namespace std::chrono_literals;
  std::vector<std::string> written;
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  {
    FailureLog log([&](const std::string& line) { written.push_back(line); }, [&] { return now; });
    log.failed("storage unavailable", "postgresql: connection failed:\n\tIs the server running?");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].ends_with(
        " hearthkin-proxy: storage unavailable: postgresql: connection failed: Is the server "
        "running?\n"))
        << written[0];
    EXPECT_TRUE(written[0].starts_with("2024-10-04T00:00:00.000Z")) << written[0];
    for (int i = 0; i < 5; ++i) {
      now += 1s;
      log.failed("storage unavailable", "again " + std::to_string(i));
      log.succeeded();
    }
    // Another kind has a line of its own at once.
    log.failed("storage busy", "sqlite: no turn at the write connection within 5 s");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(written[1].find("storage busy: sqlite"), std::string::npos);

    now += 5s;
    log.succeeded();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_NE(written[2].find("storage unavailable (5 more in the last 10 s): again 4"),
              std::string::npos)
        << written[2];
    log.succeeded();
    EXPECT_EQ(written.size(), 3u);

    now += 1s;
    log.failed("storage unavailable", "late");
    EXPECT_EQ(written.size(), 3u);
  }
  // What is still counted goes out at the end.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_NE(written[3].find("storage unavailable (1 more in the last 1 s): late"),
            std::string::npos)
      << written[3];
}

}  // namespace
}  // namespace hearthkin::proxy
