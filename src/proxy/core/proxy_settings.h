#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hearthkin::proxy {

// Everything the service is started with. Each member has a flag and a
// HEARTHKIN_PROXY_* environment variable; the flag wins.
struct ProxySettings {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8790;
  std::string database;  // "sqlite://PATH" or "postgresql://..."
  std::string data_dir;

  std::string upstream_url;  // an OpenAI-compatible base, e.g. http://host:port/v1
  std::string upstream_key;
  std::string chat_model;
  std::string transcription_url;
  std::string transcription_key;
  std::string transcription_model;

  std::string mail = "outbox";
  std::string mail_user;
  std::string mail_password;
  std::string mail_from;
  std::string mail_ca;  // PEM file of the CAs the SMTP server's certificate is checked against

  int daily_limit = 100;
  int daily_transcription_limit = 100;
  int code_minutes = 10;
  int code_requests_per_address = 5;  // per hour
  int code_requests_per_client = 30;  // per hour

  // Failed credential checks allowed before 429: per client address and minute (this
  // instance), per account name and hour (every instance, counted in storage).
  int failed_signins_per_client = 10;
  int failed_signins_per_account = 50;
  // Accounts created per client address and UTC day, all instances (counted in storage).
  int new_accounts_per_client = 5;
  // Peers whose X-Forwarded-For names the client (addresses or CIDR blocks).
  std::vector<std::string> trusted_proxies;
  // The key of the code hashes; kept out of the database. Default: <data>/code.key.
  std::string code_key_file;

  std::string tls_cert;
  std::string tls_key;

  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_json_bytes = 1024 * 1024;
  std::size_t max_upload_bytes = 25 * 1024 * 1024;
  // The memory of request bodies, over all connections, their buffers counted whole;
  // past it, 503. An upload beyond a small part goes to a temporary file in $TMPDIR and
  // counts only that part here, and its file against body_disk; past that, 503.
  std::size_t body_memory = 128 * 1024 * 1024;
  std::size_t body_disk = 1024 * 1024 * 1024;
  // Transcription uploads under way at once, per account and per client; past it, 429.
  int uploads_per_account = 2;
  int uploads_per_client = 4;
  std::chrono::seconds header_timeout{10};
  // The longest wait for the next part of a body, and to send an answer.
  std::chrono::seconds idle_timeout{60};
  // Between requests; short, as such connections are the first to close when slots run out.
  std::chrono::seconds keep_alive_timeout{15};
  std::chrono::seconds upstream_timeout{120};
  std::chrono::seconds drain_timeout{30};
  int max_connections = 4096;
  int max_connections_per_client = 64;
  std::chrono::seconds credential_cache_lifetime{300};
  std::string upstream_ca;  // PEM file of the CAs an https:// upstream is checked against
  int threads = 0;          // 0: one per core, at most 4
  int workers = 16;         // storage: each call may wait up to 5 s for a lock
  int hash_threads = 2;     // Argon2id, apart from everything else
  int hash_queue = 64;      // checks waiting for a hash thread, all lanes; past it, 503
  int mail_workers = 2;     // mail delivery, so a slow mail server holds up only code requests
};

}  // namespace hearthkin::proxy
