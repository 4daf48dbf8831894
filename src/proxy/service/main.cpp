#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/accounts/account_service.h"
#include "proxy/accounts/credential_cache.h"
#include "proxy/core/log_line.h"
#include "proxy/core/secrets.h"
#include "proxy/core/work_pool.h"
#include "proxy/http/event_loops.h"
#include "proxy/http/http_server.h"
#include "proxy/mail/mailer.h"
#include "proxy/service/router.h"
#include "proxy/service/service_clock.h"
#include "proxy/service/settings_reader.h"
#include "proxy/storage/logged_storage.h"
#include "proxy/storage/open_storage.h"
#include "proxy/upstream/upstream_client.h"

extern char** environ;

namespace {

using namespace hearthkin::proxy;

// Descriptors kept free of connections: storage, mail, the log, the listener.
constexpr rlim_t reserved_descriptors = 64;
// What one connection may hold at once: its socket, the temporary file of an upload too
// large for memory, and the upstream connection the upload is forwarded on.
constexpr rlim_t descriptors_per_connection = 3;
constexpr std::size_t max_default_threads = 4;

// The model servers the upstream client keeps connections to: each has its own pools.
std::size_t upstream_hosts(const ProxySettings& settings) {
  std::vector<std::string> hosts;
  for (const std::string& url : {settings.upstream_url, settings.transcription_url}) {
    if (auto parsed = parse_upstream_url(url)) {
      std::string key = (parsed->tls ? "s|" : "p|") + parsed->host + "|" + parsed->port;
      if (std::find(hosts.begin(), hosts.end(), key) == hosts.end())
        hosts.push_back(std::move(key));
    }
  }
  return std::max<std::size_t>(1, hosts.size());
}

// Use what the system allows, and take no more connections than it has descriptors for
// when each holds all it may, besides the upstream's kept-alive connections. A connection
// must never find itself without a descriptor it needs halfway through a request: better
// that a newcomer past the count is refused at once.
void fit_connections_to_descriptors(ProxySettings& settings, const SettingsOutcome& given,
                                    std::size_t upstream_idle) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY)
    return;
  rlim_t spare = reserved_descriptors + upstream_idle;
  rlim_t fits = limit.rlim_cur > spare ? (limit.rlim_cur - spare) / descriptors_per_connection : 0;
  // The count may pass the setting by a few for a moment (HttpServer::max_past_limit).
  rlim_t past = HttpServer::max_past_limit;
  fits = fits > past ? fits - past : 1;
  if (static_cast<rlim_t>(settings.max_connections) > fits) {
    write_log(given.name_of("max-connections") + " " + std::to_string(settings.max_connections) +
              " lowered to " + std::to_string(fits) + ": the descriptor limit is " +
              std::to_string(limit.rlim_cur) + ", and a connection may hold " +
              std::to_string(descriptors_per_connection));
    settings.max_connections = static_cast<int>(std::max<rlim_t>(1, fits));
  }
}

int run(SettingsOutcome given) {
  ProxySettings& settings = given.settings;
  if (!init_secrets()) {
    write_log("libsodium could not start");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto opened_storage = open_storage(settings.database);
  if (!opened_storage) {
    write_log(given.name_of("database") + ": " + opened_storage.error().message);
    return 1;
  }
  FailureLog storage_log;
  LoggedStorage storage(**opened_storage, storage_log);
  write_log("storage: " + storage.location());
  if (!settings.mail_ca.empty() && ::access(settings.mail_ca.c_str(), R_OK) != 0) {
    write_log(given.name_of("mail-ca") + " " + settings.mail_ca + ": cannot be read");
    return 1;
  }
  // Past a few loops, each one wakes for fewer events and a call costs more CPU.
  std::size_t threads =
      settings.threads > 0
          ? static_cast<std::size_t>(settings.threads)
          : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_default_threads);
  fit_connections_to_descriptors(
      settings, given, threads * upstream_hosts(settings) * UpstreamClient::idle_per_host);

  UpstreamClient::Options upstream_options;
  upstream_options.timeout = settings.upstream_timeout;
  upstream_options.max_answer_bytes = settings.max_upload_bytes;
  upstream_options.ca_file = settings.upstream_ca;
  upstream_options.loops = threads;
  auto upstream = UpstreamClient::make(upstream_options);
  if (!upstream) {
    write_log(given.as_given(upstream.error()));
    return 1;
  }

  auto mailer = make_mailer(settings);
  CredentialCache cache(settings.credential_cache_lifetime, 100000);
  AccountService accounts(settings, storage, *mailer, cache, service_clock(environ));
  if (auto opened = accounts.open([&] { return storage.forget_service_key(); }); !opened) {
    write_log(opened.error());
    return 1;
  }
  write_log("code key file: " + settings.code_key_file);
  write_log("mail: " + mail_description(settings));

  EventLoops loops(threads);
  // Queues long enough for a burst, short enough that a flood is refused at once.
  WorkPool storage_pool(static_cast<std::size_t>(settings.workers), 4096);
  const auto hash_queue = static_cast<std::size_t>(settings.hash_queue);
  WorkPool hash_pool(static_cast<std::size_t>(settings.hash_threads), hash_queue,
                     hash_pool_reserve(hash_queue));
  WorkPool mail_pool(static_cast<std::size_t>(settings.mail_workers), 256);
  Router router(settings, accounts, Router::Pools{storage_pool, hash_pool, mail_pool}, **upstream);
  // At stop, work not yet started is answered 503 at once.
  HttpServer server(loops, settings, router, [&] {
    hash_pool.shed();
    mail_pool.shed();
    storage_pool.shed();
  });
  if (auto listening = server.listen(); !listening) {
    write_log(given.as_given(listening.error()));
    return 1;
  }
  server.start();
  write_log(std::string("listening on ") + (settings.tls_cert.empty() ? "http" : "https") + "://" +
            settings.listen_host + ":" + std::to_string(server.port()));
  if (settings.upstream_url.empty()) {
    write_log(
        "no model server is set, so chat answers 503; set HEARTHKIN_PROXY_UPSTREAM_URL and "
        "HEARTHKIN_PROXY_CHAT_MODEL (README)");
  }
  std::fflush(stderr);

  loops.run();
  hash_pool.join();
  mail_pool.join();
  storage_pool.join();
  server.close();
  (*upstream)->close_idle();
  loops.destroy();
  // A supervisor or a rolling restart tells a drain that lost work by the exit status.
  if (long cut = server.requests_cut(); cut > 0) {
    write_log("stopped; the drain time-out cut " + std::to_string(cut) + " request(s)");
    return 1;
  }
  write_log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The database holds addresses and password hashes, the outbox holds codes: owner only.
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto outcome = read_settings(args, environ);
  if (!outcome) {
    write_log(outcome.error());
    return 2;
  }
  if (outcome->show_help) {
    std::fputs(settings_help().c_str(), stdout);
    return 0;
  }
  return run(std::move(*outcome));
}
