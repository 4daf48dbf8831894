#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "proxy/account_service.h"
#include "proxy/proxy_settings.h"
#include "proxy/request_body.h"
#include "proxy/service_reply.h"
#include "proxy/upload_slots.h"
#include "proxy/upstream_client.h"
#include "proxy/work_pool.h"

namespace hearthkin::proxy {

// What the router sees of a request once its header is in.
struct RequestHead {
  std::string method;
  std::string path;  // without the query
  std::string authorization;
  std::string content_type;
  std::string client_address;
  boost::asio::any_io_executor executor;  // the connection's: upstream calls run there
  std::size_t loop = 0;                   // which event loop that executor belongs to
};

// The router's word on a header: an answer that ends the request before its body is
// read, or leave to read the body, with what was checked and counted on the way.
struct Admission {
  std::optional<ServiceReply> answer;
  std::string account_id;
  // The day a transcription was counted in, to give it back to; empty when none was.
  std::string transcription_day;
  std::shared_ptr<void> upload_slot;  // held until the request is done
};

struct IncomingRequest {
  RequestHead head;
  Admission admission;
  RequestBody body;
};

using Respond = std::function<void(ServiceReply)>;

inline constexpr const char* chat_path = "/v1/chat/completions";
inline constexpr const char* transcription_path = "/v1/audio/transcriptions";

// The sign-in and registration calls carry a few hundred bytes at most.
inline constexpr std::size_t auth_body_limit = 16 * 1024;
// An upload keeps this much in memory; the rest goes to a temporary file.
inline constexpr std::size_t upload_in_memory = 64 * 1024;

// Answers each request exactly once, from any thread. Credentials, the daily limits and
// anything else that can refuse a request are settled from the header alone, so that a
// refused upload is never read. Blocking work runs on the worker pools; upstream calls
// are asynchronous on the connection's executor.
class Router {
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

  void admit(const RequestHead& head, std::function<void(Admission)> done);
  void handle(IncomingRequest request, Respond respond);
  // The body of an admitted request could not be read: undo what admission counted.
  // `then`, when given, runs once the count is back.
  void abandon(const Admission& admission, std::function<void()> then = {});
  // The largest body accepted on a path, and how much of it is kept in memory.
  std::size_t body_limit(const std::string& path) const;
  std::size_t body_in_memory(const std::string& path) const;

 private:
  void check_credentials(const RequestHead& head, std::function<void(Admission)> done);
  void admit_account(const RequestHead& head, const std::string& account_id,
                     std::function<void(Admission)> done);
  void forward_chat(IncomingRequest request, Respond respond);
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
