#pragma once

#include <array>
#include <string_view>

namespace hearthkin::proxy {

// The schema's versions, in order; version N is reached by running entry N-1. The same
// text serves SQLite and PostgreSQL. Never edit an entry: append a new one.
inline constexpr std::array<std::string_view, 1> schema_migrations = {
    R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE TABLE codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE counters (
  key TEXT NOT NULL,
  period TEXT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (key, period)
);
CREATE TABLE service_keys (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
};

}  // namespace hearthkin::proxy
