#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/result.h"

namespace hearthkin::bench {

// A folder under /tmp removed with everything in it when this goes out of scope.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Something the load is sent to, with the processes whose processor time it costs.
struct Contender {
  unsigned short port = 0;
  std::string authorization;  // Authorization header of every call; empty for none
  std::unique_ptr<ChildProcess> process;
  std::unique_ptr<ScratchFolder> folder;
};

// A private nginx instance (its own configuration, pid, logs and temporary paths in a fresh
// folder, on a free loopback port): Basic credentials checked against a one-entry htpasswd
// file on every call, then proxy_pass over kept-alive connections to the upstream.
Result<Contender, std::string> start_nginx(const std::string& nginx_binary,
                                           unsigned short upstream_port);

struct ServiceOptions {
  std::string binary;
  std::string upstream_url;
  std::string database;  // empty: SQLite in the data folder
  std::vector<std::string> extra_arguments;
  std::string email;  // the account registered for the load
};

// The service with a fresh data folder and outbox mail, one account registered through the
// e-mailed code, and its credentials checked once so that the cache holds them.
Result<Contender, std::string> start_service(const ServiceOptions& options);

struct TestCertificates {
  std::string ca_file;
  std::string certificate_file;  // for 127.0.0.1, signed by the CA
  std::string key_file;
};
// A test CA and a server certificate made with the openssl program in `folder`.
Result<TestCertificates, std::string> make_test_certificates(const std::string& folder);

// The postmaster of a cluster reached through a Unix socket folder, from its pid file.
std::optional<pid_t> postmaster_of(const std::string& postgres_url);

}  // namespace hearthkin::bench
