/*
 * Routes requests for five known POST paths: any other path gets 404, and a known path with
 * another method gets 405. The three auth paths are posted to the worker pool and answered by
 * AccountService. Chat and transcription go through forward, which on a worker checks Basic
 * credentials, builds the upstream request and hands it to post_upstream on a fresh strand of the
 * network executor. from_upstream turns the upstream answer into a reply tagged with the account
 * id.
 */
#include "proxy/router.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/basic_auth.h"
#include "proxy/forwarding.h"
#include "proxy/upstream_client.h"

namespace hearthkin::proxy {
namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

ServiceReply unauthorized() {
  return text_reply(401, "Unauthorized");
}

// A real answer passes its status and body through, with application/octet-stream when the content
// type is missing. Failures become 502 or 504, and their detail goes to stderr only, never to the
// client.
ServiceReply from_upstream(UpstreamAnswer answer, const std::string& account_id) {
  ServiceReply reply;
  switch (answer.kind) {
    case UpstreamAnswer::Kind::Answered:
      reply.status = answer.status;
      reply.body = std::move(answer.body);
      reply.content_type =
          answer.content_type.empty() ? "application/octet-stream" : std::move(answer.content_type);
      break;
    case UpstreamAnswer::Kind::Unreachable:
      reply = text_reply(502, "the upstream model server could not be reached");
      break;
    case UpstreamAnswer::Kind::Broken:
      reply = text_reply(502, "the upstream model server broke off its answer");
      break;
    case UpstreamAnswer::Kind::TimedOut:
      reply = text_reply(504, "the upstream model server took too long to answer");
      break;
  }
  if (answer.kind != UpstreamAnswer::Kind::Answered)
    std::fprintf(stderr, "hearthkin-proxy: upstream: %s\n", answer.detail.c_str());
  reply.account_id = account_id;
  return reply;
}

}  // namespace

Router::Router(const ProxySettings& settings, AccountService& accounts,
               boost::asio::thread_pool& workers, boost::asio::any_io_executor network)
    : settings_(settings),
      accounts_(accounts),
      workers_(workers),
      network_(std::move(network)),
      upstream_tls_(boost::asio::ssl::context::tls_client) {
  // Upstream certificates are checked against the system's default CA paths.
  upstream_tls_.set_default_verify_paths();
  upstream_tls_.set_verify_mode(boost::asio::ssl::verify_peer);
}

std::size_t Router::body_limit(const std::string& path) const {
  return path == transcription_path ? settings_.max_upload_bytes : settings_.max_json_bytes;
}

void Router::handle(IncomingRequest request, Respond respond) {
  const std::string& path = request.path;
  // The path is checked before the method, so an unknown path gets 404 whatever its method.
  bool known = path == "/auth/request" || path == "/auth/verify" || path == "/auth/validate" ||
               path == chat_path || path == transcription_path;
  if (!known)
    return respond(text_reply(404, "Not Found"));
  if (request.method != "POST")
    return respond(text_reply(405, "Method Not Allowed"));
  if (path == chat_path || path == transcription_path)
    return forward(std::move(request), std::move(respond), path == chat_path);
  // The auth calls may wait on storage, hashing or mail, so they run on workers rather than
  // network threads, and respond is called from there. validate is given the parsed header, which
  // may be empty.
  boost::asio::post(workers_, [this, request = std::move(request), respond = std::move(respond)]() {
    if (request.path == "/auth/request")
      respond(accounts_.request_code(request.body, request.client_address));
    else if (request.path == "/auth/verify")
      respond(accounts_.verify_code(request.body));
    else
      respond(accounts_.validate(parse_basic_authorization(request.authorization)));
  });
}

void Router::forward(IncomingRequest request, Respond respond, bool chat) {
  boost::asio::post(
      workers_, [this, request = std::move(request), respond = std::move(respond), chat]() mutable {
        auto credentials = parse_basic_authorization(request.authorization);
        // A missing or unparseable Authorization header gets 401 before any storage lookup.
        if (!credentials)
          return respond(unauthorized());
        auto account = accounts_.authenticate(*credentials);
        // account holds an optional account id: a storage error gives a storage failure reply, and
        // no account gives 401.
        if (!account)
          return respond(storage_failure_reply(account.error()));
        if (!account->has_value())
          return respond(unauthorized());
        const std::string account_id = **account;
        // Every reply after authentication carries the account id.
        auto with_account = [&account_id](ServiceReply reply) {
          reply.account_id = account_id;
          return reply;
        };

        UpstreamRequest upstream;
        // The configuration and the body are checked before take_chat_turn, so a request that
        // cannot be served does not use up a daily turn.
        if (chat) {
          if (settings_.upstream_url.empty())
            return respond(with_account(text_reply(503, "no upstream model is configured")));
          auto body = upstream_chat_body(request.body, settings_.chat_model);
          if (!body) {
            return respond(with_account(text_reply(
                400, "validation_error: a chat completion with a \"messages\" list is required")));
          }
          auto turn = accounts_.take_chat_turn(account_id);
          if (!turn)
            return respond(with_account(storage_failure_reply(turn.error())));
          // A refused turn, where the daily limit is reached, gets 429.
          if (!*turn)
            return respond(with_account(text_reply(429, "Daily limit exceeded")));
          upstream = UpstreamRequest{
              without_trailing_slashes(settings_.upstream_url) + "/chat/completions",
              settings_.upstream_key, std::move(*body), "application/json"};
        } else {
          // Transcription needs both a URL and a model; this path takes no daily turn.
          if (settings_.transcription_url.empty() || settings_.transcription_model.empty())
            return respond(with_account(text_reply(503, "no upstream model is configured")));
          auto form = upstream_transcription_form(request.body, request.content_type,
                                                  settings_.transcription_model);
          if (!form) {
            return respond(with_account(text_reply(
                400, "validation_error: a multipart form with a \"file\" part is required")));
          }
          upstream = UpstreamRequest{
              without_trailing_slashes(settings_.transcription_url) + "/audio/transcriptions",
              settings_.transcription_key, std::move(form->body), std::move(form->content_type)};
        }
        // Each call gets a new strand on the network executor and shares upstream_tls_. The
        // callback copies account_id because it outlives this worker task.
        post_upstream(boost::asio::make_strand(network_), upstream_tls_, std::move(upstream),
                      settings_.upstream_timeout, settings_.max_upload_bytes,
                      [respond = std::move(respond), account_id](UpstreamAnswer answer) {
                        respond(from_upstream(std::move(answer), account_id));
                      });
      });
}

}  // namespace hearthkin::proxy
