#include "proxy/storage/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstring>

#include "proxy/core/log_line.h"
#include "proxy/storage/failure_log.h"

namespace hearthkin::proxy {
namespace {

bool ok(const PGresult* result) {
  auto status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string sqlstate_of(const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

// The server ended the session (an administrator's shutdown or a crash elsewhere) before
// it answered: a statement it ends that way is rolled back, and an answer that was ready
// goes out before the goodbye.
bool ended_before_answering(const PGresult* result) {
  std::string state = sqlstate_of(result);
  return state == "57P01" || state == "57P02";
}

StoreError unavailable(pg_conn* conn) {
  StoreError error = postgres_error(nullptr, conn);
  error.kind = StoreError::Kind::Unavailable;
  return error;
}

// libpq may quote a malformed address whole, password and all.
std::string without_password(std::string text, const std::string& url) {
  std::string password;
  char* problem = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(url.c_str(), &problem)) {
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr)
        password = option->val;
    }
    PQconninfoFree(options);
  } else {
    PQfreemem(problem);
    // Not even parsed: "scheme://user:password@host...".
    std::size_t start = url.find("://");
    std::size_t at = url.find('@', start == std::string::npos ? 0 : start);
    std::size_t colon = url.find(':', start == std::string::npos ? 0 : start + 3);
    if (start != std::string::npos && at != std::string::npos && colon < at)
      password = url.substr(colon + 1, at - colon - 1);
  }
  if (password.empty())
    return text;
  for (std::size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + 3))
    text.replace(at, password.size(), "***");
  return text;
}

}  // namespace

StoreError postgres_error(const PGresult* result, PGconn* conn) {
  StoreError error;
  std::string sqlstate = sqlstate_of(result);
  if (sqlstate == "25006")
    error.kind = StoreError::Kind::ReadOnly;
  else if (sqlstate == "55P03" || sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "57014")
    error.kind = StoreError::Kind::Busy;
  else if (conn && PQstatus(conn) != CONNECTION_OK)
    error.kind = StoreError::Kind::Unavailable;
  const char* text = result ? PQresultErrorMessage(result) : PQerrorMessage(conn);
  // libpq's messages run over several lines ("...failed: ...\n\tIs the server running");
  // the log takes one line per failure.
  error.message = "postgresql: " + one_line(text && *text ? text : "connection failed");
  return error;
}

PostgresConnection::PostgresConnection(PGconn* conn) : conn_(conn) {
  PQsetNoticeReceiver(conn_, &PostgresConnection::on_notice, this);
}

PostgresConnection::~PostgresConnection() {
  PQfinish(conn_);
}

void PostgresConnection::on_notice(void* self, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  // A FATAL message outside a statement is the server ending the session.
  if (severity && std::strcmp(severity, "FATAL") == 0)
    static_cast<PostgresConnection*>(self)->ended_by_server_ = true;
  else
    write_log("postgresql: " + one_line(PQresultErrorMessage(notice)));
}

StoreResult<std::unique_ptr<PostgresConnection>> PostgresConnection::connect(
    const std::string& url) {
  // A time-out of its own unless the address sets one.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (PQstatus(conn) != CONNECTION_OK) {
    StoreError error = unavailable(conn);
    error.message = without_password(std::move(error.message), url);
    PQfinish(conn);
    return fail(error);
  }
  std::unique_ptr<PostgresConnection> made(new PostgresConnection(conn));
  auto setup = made->exec("SET lock_timeout = '5s'; SET statement_timeout = '30s'");
  if (!setup)
    return fail(setup.error());
  return made;
}

bool PostgresConnection::reusable() const {
  return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         !ended_by_server_;
}

bool PostgresConnection::usable() {
  if (!reusable())
    return false;
  // Nothing should arrive while idle but a notice or the server's goodbye; a few rounds
  // read it all, up to the end of file.
  for (int round = 0; round < 8; ++round) {
    pollfd waiting{PQsocket(conn_), POLLIN, 0};
    int ready = poll(&waiting, 1, 0);
    if (ready == 0)
      return true;
    if (ready < 0 || !PQconsumeInput(conn_))
      return false;
    // Parses what came, which hands a goodbye to on_notice.
    (void)PQisBusy(conn_);
    if (PQstatus(conn_) != CONNECTION_OK || ended_by_server_)
      return false;
  }
  return false;
}

PostgresAnswer PostgresConnection::run(std::size_t slot, const char* sql,
                                       std::span<const std::string> params) {
  std::string name = "hk" + std::to_string(slot);
  if (slot >= prepared_.size())
    prepared_.resize(slot + 1, false);
  if (!prepared_[slot]) {
    PostgresResult made(
        PQprepare(conn_, name.c_str(), sql, static_cast<int>(params.size()), nullptr), &PQclear);
    if (!ok(made.get())) {
      // Nothing but the preparation was sent yet.
      if (PQstatus(conn_) != CONNECTION_OK)
        return {Delivery::NotRun, fail(unavailable(conn_))};
      return {Delivery::Answered, fail(postgres_error(made.get(), conn_))};
    }
    prepared_[slot] = true;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params)
    values.push_back(p.c_str());
  if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                           nullptr, nullptr, 0))
    return {Delivery::NotRun, fail(unavailable(conn_))};
  PostgresResult first(nullptr, &PQclear);
  while (PGresult* next = PQgetResult(conn_)) {
    if (!first)
      first.reset(next);
    else
      PQclear(next);
  }
  if (first && ok(first.get()))
    return {Delivery::Answered, std::move(first)};
  if (PQstatus(conn_) == CONNECTION_OK)
    return {Delivery::Answered, fail(postgres_error(first.get(), conn_))};
  Delivery delivery = ended_before_answering(first.get()) ? Delivery::NotRun : Delivery::Unknown;
  return {delivery, fail(unavailable(conn_))};
}

StoreResult<PostgresResult> PostgresConnection::exec(const std::string& sql) {
  PostgresResult result(PQexec(conn_, sql.c_str()), &PQclear);
  if (!ok(result.get()))
    return fail(postgres_error(result.get(), conn_));
  return result;
}

}  // namespace hearthkin::proxy
