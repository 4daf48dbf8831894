#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "proxy/core/secrets.h"
#include "proxy/storage/open_storage.h"

namespace hearthkin::proxy::testing {

// The two storage engines every storage and account test runs against. PostgreSQL runs
// when HEARTHKIN_TEST_POSTGRES_URL names a throwaway cluster
// (tests/proxy/support/with_postgres.sh).
enum class Engine { Sqlite, Postgres };

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

inline const char* postgres_url() {
  return std::getenv("HEARTHKIN_TEST_POSTGRES_URL");
}

// Empties the cluster's database, so that each test starts from no schema at all.
inline bool reset_postgres(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  // Its own statement: a read-only default applies to the transaction it starts.
  for (const char* sql : {"SET default_transaction_read_only = off",
                          "SET client_min_messages = warning; DROP SCHEMA public CASCADE; "
                          "CREATE SCHEMA public; ALTER DATABASE postgres RESET "
                          "default_transaction_read_only"}) {
    if (!ok)
      break;
    PGresult* r = PQexec(conn, sql);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_secrets());
    if (GetParam() == Engine::Postgres) {
      if (postgres_url() == nullptr)
        GTEST_SKIP() << "no PostgreSQL cluster (run under with_postgres.sh)";
      url_ = postgres_url();
      ASSERT_TRUE(reset_postgres(url_));
    } else {
      folder_ = std::filesystem::temp_directory_path() /
                ("hearthkin-proxy-test-" + new_secret_key().substr(0, 12));
      std::filesystem::create_directories(folder_);
      url_ = "sqlite://" + (folder_ / "proxy.db").string();
    }
    auto opened = open_storage(url_);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    storage_ = std::move(*opened);
  }

  void TearDown() override {
    storage_.reset();
    if (!folder_.empty())
      std::filesystem::remove_all(folder_);
  }

  std::unique_ptr<Storage> open_again() {
    auto opened = open_storage(url_);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  std::string url_;
  std::filesystem::path folder_;
  std::unique_ptr<Storage> storage_;
};

}  // namespace hearthkin::proxy::testing
