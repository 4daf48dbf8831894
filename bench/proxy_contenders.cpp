#include "proxy_contenders.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <thread>

#include "core/base64.h"
#include "open_loop_load.h"

extern char** environ;

namespace hearthkin::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Used both for nginx's password file and for the account the service registers, so both
// contenders check the same credentials.
const char* const kPassword = "bench password of the load account";

struct Answer {
  int status = 0;
  std::string body;
};

// Opens a fresh connection for a single request and reads one response; any exception becomes
// failure text that starts with the target.
Result<Answer, std::string> post_once(unsigned short port, const std::string& target,
                                      const std::string& body, const std::string& authorization) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(socket, asio::buffer(http_post(target, body, authorization)));
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return Answer{static_cast<int>(response.result_int()), response.body()};
  } catch (const std::exception& error) {
    return fail(target + ": " + error.what());
  }
}

// Makes one connect attempt and reports success without throwing, for use in polling loops.
bool accepts_connections(unsigned short port) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Binds port 0 so the kernel picks a free port, and releases it when the acceptor goes out of
// scope for nginx to bind.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

// Points HOME and XDG_DATA_HOME at the scratch folder and passes on only PATH from this process's
// environment.
std::vector<std::string> base_environment(const std::string& home) {
  std::vector<std::string> environment = {"HOME=" + home, "XDG_DATA_HOME=" + home};
  if (const char* path = std::getenv("PATH"))
    environment.push_back(std::string("PATH=") + path);
  return environment;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& prefix) {
  // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty, which the starters check
  // before use.
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (const char* made = ::mkdtemp(pattern.data()))
    path_ = made;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Removes the whole tree, ignoring errors, and does nothing when creation failed.
  if (!path_.empty())
    std::filesystem::remove_all(path_, ignored);
}

Result<Contender, std::string> start_nginx(const std::string& nginx_binary,
                                           unsigned short upstream_port) {
  Contender contender;
  contender.folder = std::make_unique<ScratchFolder>("hearthkin-bench-nginx");
  const std::string& dir = contender.folder->path();
  if (dir.empty())
    return fail(std::string("no scratch folder"));
  // The workers give up root and must still read the password file.
  ::chmod(dir.c_str(), 0755);

  // {SHA}: unsalted SHA-1, checked on every call at a cost of about a microsecond.
  std::string user = "bench";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(kPassword), std::strlen(kPassword), digest);
  // Writes one line, "bench:{SHA}" followed by the base64 of the 20-byte digest.
  std::string htpasswd =
      user + ":{SHA}" + base64_encode(std::span<const std::uint8_t>(digest, sizeof digest)) + "\n";
  if (!write_file(dir + "/htpasswd", htpasswd))
    return fail(std::string("cannot write the htpasswd file"));
  ::chmod((dir + "/htpasswd").c_str(), 0644);

  contender.port = free_port();
  std::string conf;
  // daemon off keeps the master in the foreground as the spawned child, so its process id is the
  // one charged and stopped.
  conf += "daemon off;\nmaster_process on;\nworker_processes auto;\n";
  if (::geteuid() == 0)
    conf += "user nobody nogroup;\n";
  conf += "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
  conf += "worker_rlimit_nofile 65536;\nevents { worker_connections 16384; }\n";
  conf += "http {\n  access_log off;\n";
  // Every temporary path points into the scratch folder, so nginx needs no writable system
  // folders.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
  conf += "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n";
  // Keeps up to 64 idle connections to the upstream; proxy_http_version 1.1 and the cleared
  // Connection header below are what let nginx reuse them.
  conf += "  upstream fake {\n    server 127.0.0.1:" + std::to_string(upstream_port) +
          ";\n    keepalive 64;\n    keepalive_requests 1000000;\n  }\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(contender.port) +
          " backlog=4096;\n    location / {\n      auth_basic \"bench\";\n"
          "      auth_basic_user_file " +
          dir +
          "/htpasswd;\n      proxy_pass http://fake;\n      proxy_http_version 1.1;\n"
          "      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
  if (!write_file(dir + "/nginx.conf", conf))
    return fail(std::string("cannot write nginx.conf"));

  auto process = ChildProcess::spawn(
      {nginx_binary, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/startup.log"},
      base_environment(dir));
  if (!process)
    return fail(process.error());
  contender.process = std::move(*process);
  contender.process->keep_draining();
  // Polls for up to 500 × 20 ms, about 10 s, before reading the startup log for the error.
  for (int i = 0; i < 500 && !accepts_connections(contender.port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!accepts_connections(contender.port)) {
    std::ifstream log(dir + "/startup.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return fail("nginx did not start: " + text + contender.process->last_lines());
  }
  contender.authorization = "Basic " + base64_encode(user + ":" + kPassword);
  return contender;
}

Result<Contender, std::string> start_service(const ServiceOptions& options) {
  Contender contender;
  contender.folder = std::make_unique<ScratchFolder>("hearthkin-bench-service");
  const std::string& dir = contender.folder->path();
  if (dir.empty())
    return fail(std::string("no scratch folder"));
  // Port 0 lets the system choose the port, which is read back from the service's "listening on"
  // log line.
  std::vector<std::string> argv = {
      options.binary, "--listen", "127.0.0.1:0", "--upstream-url", options.upstream_url,
      "--chat-model", "bench", "--mail", "outbox", "--daily-limit", "1000000",
      // Every call of the load comes from 127.0.0.1.
      "--max-connections", "100000", "--max-connections-per-client", "100000"};
  if (!options.database.empty()) {
    argv.push_back("--database");
    argv.push_back(options.database);
  }
  argv.insert(argv.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  auto process = ChildProcess::spawn(argv, base_environment(dir));
  if (!process)
    return fail(process.error());
  contender.process = std::move(*process);
  auto listening = contender.process->wait_for_line(
      std::regex("listening on https?://[^ ]+:([0-9]+)"), std::chrono::seconds(30));
  if (!listening)
    return fail("the service did not start (" + listening.error() +
                "): " + contender.process->last_lines());
  std::smatch port;
  std::regex_search(*listening, port, std::regex(":([0-9]+)\\s*$"));
  contender.port = static_cast<unsigned short>(std::stoi(port[1]));

  const std::string& email = options.email;
  auto requested = post_once(contender.port, "/auth/request", "{\"email\":\"" + email + "\"}", "");
  if (!requested)
    return fail(requested.error());
  // The registration code is read from the service's output; keep_draining starts only after this
  // line has been matched.
  auto code_line = contender.process->wait_for_line(
      std::regex("registration code for " + email + ": [0-9]{6}"), std::chrono::seconds(30));
  if (!code_line)
    return fail("no registration code (" + code_line.error() +
                "): " + contender.process->last_lines());
  contender.process->keep_draining();
  // The regex ends with exactly six digits, so the last six characters are the code.
  std::string code = code_line->substr(code_line->size() - 6);
  auto verified = post_once(
      contender.port, "/auth/verify",
      "{\"email\":\"" + email + "\",\"code\":\"" + code + "\",\"password\":\"" + kPassword + "\"}",
      "");
  if (!verified || verified->status != 200)
    return fail("/auth/verify failed: " + (verified ? verified->body : verified.error()));
  // Signed in by account id, as the desktop program does; by address if the answer has none.
  std::smatch id;
  std::string user =
      std::regex_search(verified->body, id, std::regex("\"accountId\"\\s*:\\s*\"([^\"]+)\""))
          ? std::string(id[1])
          : email;
  contender.authorization = "Basic " + base64_encode(user + ":" + kPassword);
  // A validation call with the final credentials confirms sign-in works before any load is sent.
  auto validated = post_once(contender.port, "/auth/validate", "", contender.authorization);
  if (!validated || validated->status != 200)
    return fail("/auth/validate failed: " + (validated ? validated->body : validated.error()));
  return contender;
}

Result<TestCertificates, std::string> make_test_certificates(const std::string& folder) {
  TestCertificates made{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  if (!write_file(folder + "/server.ext",
                  "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"))
    return fail(std::string("cannot write server.ext"));
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Makes a self-signed CA, then a server key and signing request, then signs the request with the
  // CA; all keys are P-256 and unencrypted.
  const std::vector<std::string> commands = {
      "openssl req -x509" + ec + " -keyout " + folder + "/ca.key -out " + made.ca_file +
          " -days 2 -subj /CN=hearthkin-bench-ca"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
      "openssl req" + ec + " -keyout " + made.key_file + " -out " + folder +
          "/server.csr -subj /CN=127.0.0.1",
      "openssl x509 -req -in " + folder + "/server.csr -CA " + made.ca_file + " -CAkey " + folder +
          "/ca.key -CAcreateserial -days 2 -out " + made.certificate_file + " -extfile " + folder +
          "/server.ext",
  };
  for (const auto& command : commands) {
    // Output is discarded; the first command that exits non-zero is reported and stops the rest.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      return fail("failed: " + command);
  }
  return made;
}

std::optional<pid_t> postmaster_of(const std::string& postgres_url) {
  std::smatch host;
  // Reads the host parameter as a folder and opens data/postmaster.pid beneath it, so
  // "?host=/tmp/pg" gives /tmp/pg/data/postmaster.pid; the first number there is the server's
  // process id.
  if (!std::regex_search(postgres_url, host, std::regex("[?&]host=([^&]+)")))
    return std::nullopt;
  std::ifstream pid_file(std::string(host[1]) + "/data/postmaster.pid");
  long pid = 0;
  if (!(pid_file >> pid) || pid <= 0)
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace hearthkin::bench
