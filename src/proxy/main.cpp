/*
 * Starts the proxy and keeps it running until its event loop runs out of work. main sets a
 * restrictive file mask, ignores SIGPIPE and makes stderr line-buffered. It then reads settings
 * from the arguments and the environment, exiting with 2 on a settings error or printing the help
 * text. run brings up libsodium, libcurl, the storage, the mailer and the account service, then
 * the io_context, the worker pool, the router and the HTTP server. It runs the io_context on
 * `threads` threads and joins them and the workers before returning 0; any startup failure returns
 * 1.
 */
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proxy/account_service.h"
#include "proxy/credential_cache.h"
#include "proxy/http_server.h"
#include "proxy/mailer.h"
#include "proxy/open_storage.h"
#include "proxy/proxy_settings.h"
#include "proxy/router.h"
#include "proxy/secrets.h"

// Passed to read_settings so settings can come from environment variables as well as from the
// command line.
extern char** environ;

namespace {

using namespace hearthkin::proxy;

// Every connection takes a descriptor, a forwarded one two: use what the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  // Only the soft limit is raised, and only up to the hard limit; if either call fails, the limit
  // stays as it was.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int run(const ProxySettings& settings) {
  if (!init_secrets()) {
    std::fprintf(stderr, "hearthkin-proxy: libsodium could not start\n");
    return 1;
  }
  // Called before any I/O or worker thread exists, because libcurl's global initialisation is not
  // thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto storage = open_storage(settings.database);
  if (!storage) {
    std::fprintf(stderr, "hearthkin-proxy: --database: %s\n", storage.error().message.c_str());
    return 1;
  }
  auto mailer = make_mailer(settings);
  CredentialCache cache(std::chrono::minutes(5), 100000);
  AccountService accounts(settings, **storage, *mailer, cache);

  // A positive setting wins; otherwise the hardware count is used, floored at 1 because
  // hardware_concurrency may report 0. For example, 0 on an 8-core machine gives 8 threads.
  int threads = settings.threads > 0
                    ? settings.threads
                    : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  boost::asio::io_context io(threads);
  boost::asio::thread_pool workers(static_cast<std::size_t>(settings.workers));
  Router router(settings, accounts, workers, io.get_executor());
  HttpServer server(io, settings, router);
  if (auto listening = server.listen(); !listening) {
    std::fprintf(stderr, "hearthkin-proxy: %s\n", listening.error().c_str());
    return 1;
  }
  raise_descriptor_limit();
  server.start();
  std::fprintf(stderr, "hearthkin-proxy: listening on %s://%s:%u\n",
               settings.tls_cert.empty() ? "http" : "https", settings.listen_host.c_str(),
               static_cast<unsigned>(server.port()));
  if (settings.upstream_url.empty())
    std::fprintf(stderr, "hearthkin-proxy: no upstream configured; chat answers 503\n");
  // Flushed so the startup lines are out before this thread blocks in io.run.
  std::fflush(stderr);

  std::vector<std::thread> pool;
  // The count starts at 1 because the calling thread also runs the loop, so `threads` threads run
  // it in all.
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&io]() { io.run(); });
  io.run();
  for (auto& t : pool)
    t.join();
  // Waits for the work already posted to the worker pool to finish.
  workers.join();
  std::fprintf(stderr, "hearthkin-proxy: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The database holds addresses and password hashes, the outbox holds codes: owner only.
  ::umask(077);
  // A write to a socket the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Each log line reaches stderr whole.
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto outcome = read_settings(args, environ);
  if (!outcome) {
    std::fprintf(stderr, "hearthkin-proxy: %s\n", outcome.error().c_str());
    return 2;
  }
  if (outcome->show_help) {
    std::fputs(settings_help().c_str(), stdout);
    return 0;
  }
  return run(outcome->settings);
}
