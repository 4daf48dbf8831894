#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "proxy/accounts/account_service.h"
#include "proxy/accounts/upload_slots.h"
#include "proxy/core/proxy_settings.h"
#include "proxy/core/service_reply.h"
#include "proxy/core/work_pool.h"
#include "proxy/http/request_handler.h"
#include "proxy/upstream/upstream_client.h"

namespace hearthkin::proxy {

inline constexpr const char* chat_path = "/v1/chat/completions";
inline constexpr const char* transcription_path = "/v1/audio/transcriptions";

// The sign-in and registration calls carry a few hundred bytes at most.
inline constexpr std::size_t auth_body_limit = 16 * 1024;
// An upload keeps this much in memory; the rest goes to a temporary file.
inline constexpr std::size_t upload_in_memory = 64 * 1024;
// A chat body or upstream answer up to this size is read on its event loop, in a fraction
// of a millisecond; a larger one on a worker, so that none holds up a loop for longer.
inline constexpr std::size_t json_on_loop = 64 * 1024;

// Answers each request exactly once, from any thread. Credentials, the daily limits and
// anything else that can refuse a request are settled from the header alone, so that a
// refused upload is never read. Blocking work runs on the worker pools; upstream calls
// are asynchronous on the connection's executor.
class Router final : public RequestHandler {
 public:
  // Storage, Argon2id and mail each wait on threads of their own, so that none of them
  // holds up the others.
  struct Pools {
    WorkPool& storage;
    WorkPool& hashing;
    WorkPool& mail;
  };

  Router(const ProxySettings& settings, AccountService& accounts, Pools pools,
         UpstreamClient& upstream);

  void admit(const RequestHead& head, std::function<void(Admission)> done) override;
  void handle(IncomingRequest request, Respond respond) override;
  void abandon(const Admission& admission, std::function<void()> then = {}) override;
  std::size_t body_limit(const std::string& path) const override;
  std::size_t body_in_memory(const std::string& path) const override;

 private:
  void check_credentials(const RequestHead& head, std::function<void(Admission)> done);
  void admit_account(const RequestHead& head, const std::string& account_id,
                     std::function<void(Admission)> done);
  void forward_chat(IncomingRequest request, Respond respond);
  // Counts the turn for a chat body read (or refused), and calls the upstream.
  void start_chat(const RequestHead& head, Result<std::string, std::string> body,
                  const std::string& account_id, std::shared_ptr<Respond> respond, bool on_worker);
  void answer_chat(UpstreamAnswer answer, std::shared_ptr<Respond> respond,
                   const std::string& account_id, const std::string& day);
  void forward_transcription(IncomingRequest request, Respond respond);
  void give_back(const std::string& counter_of, const std::string& account_id,
                 const std::string& day, std::function<void()> then = {});

  const ProxySettings& settings_;
  AccountService& accounts_;
  Pools pools_;
  UpstreamClient& upstream_;
  UploadSlots uploads_;
};

}  // namespace hearthkin::proxy
