/*
 * Router answers requests in two stages. admit works from the header alone: it checks path and
 * method, then credentials, upload slots and the day's transcription count. handle runs once the
 * body is read: it sends the two auth calls to the storage or mail pool, and chat and
 * transcription to the upstream client. Each blocking step goes through run_on, which turns a full
 * or shedding pool into a 503 through the same answer callback. A daily count taken for a call
 * that brings no usable answer is given back through give_back, and only then does the reply
 * leave.
 */
#include "proxy/service/router.h"

#include <memory>

#include "proxy/accounts/basic_auth.h"
#include "proxy/core/address_block.h"
#include "proxy/core/json_body.h"
#include "proxy/core/log_line.h"
#include "proxy/upstream/forwarding.h"

namespace hearthkin::proxy {
namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

// The 401 given when no Basic credentials parse or they are wrong; the WWW-Authenticate challenge
// names the realm the client should sign in to.
ServiceReply unauthorized() {
  ServiceReply reply = text_reply(401, "Unauthorized");
  reply.www_authenticate = "Basic realm=\"hearthkin-proxy\"";
  return reply;
}

ServiceReply with_account(ServiceReply reply, const std::string& account_id) {
  reply.account_id = account_id;
  return reply;
}

// An admission that already holds its answer, so the server replies without reading the body.
// account_id stays empty for refusals made before any account is known.
Admission answered(ServiceReply reply, std::string account_id = {}) {
  Admission admission;
  admission.answer = std::move(reply);
  admission.account_id = std::move(account_id);
  return admission;
}

// What the log may show of an upstream's answer: its start, one line of printable
// text, the service's key masked wherever it is quoted.
std::string loggable(std::string text, const std::string& key) {
  // The key is masked before the text is cut to 300 bytes, so a key that spans the cut is already
  // hidden. An empty key is skipped because find("") matches at every position and this loop would
  // never end.
  if (!key.empty()) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), "***");
  }
  std::string out;
  // Keeps the first 300 bytes and turns every control byte, and every byte from 0x7f up (each byte
  // of a multibyte character too), into '?'. So "a\nb" logs as "a?b" and the entry stays on one
  // line.
  for (char c : text.substr(0, 300)) {
    auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte >= 0x7f ? '?' : c);
  }
  return out;
}

// A shedding pool means the service is stopping, so the client gets stopping_reply; otherwise the
// pool was full and it gets busy_reply.
ServiceReply not_now(const WorkPool& pool) {
  return pool.shedding() ? stopping_reply() : busy_reply();
}

// Runs `work` on the pool; answers 503 through `refuse` when the pool cannot take it or
// sheds it at stop.
template <class Refuse, class Work>
void run_on(WorkPool& pool, Refuse refuse, Work work) {
  // One refuse object serves both refusal paths: inside the job, when the pool hands it run ==
  // false, and below, when post returns false. The pool is captured by reference, so it must
  // outlive every job posted to it.
  auto shared_refuse = std::make_shared<Refuse>(std::move(refuse));
  bool posted = pool.post([&pool, shared_refuse, work = std::move(work)](bool run) mutable {
    if (!run)
      return (*shared_refuse)(not_now(pool));
    work();
  });
  // A post that returns false is refused here, on the calling thread.
  if (!posted)
    (*shared_refuse)(not_now(pool));
}

// Only an answered 2xx counts as success; a 3xx or any other status is handled like a refusal.
bool succeeded(const UpstreamAnswer& answer) {
  return answer.kind == UpstreamAnswer::Kind::Answered && answer.status >= 200 &&
         answer.status <= 299;
}

// The upstream's own refusals never reach the page as ours: its 401 would ask the user
// to sign in again and its 429 would read as the daily limit, and its body may quote
// the service's key. They become one plain 502.
ServiceReply from_upstream(UpstreamAnswer answer, const std::string& account_id,
                           const std::string& key) {
  ServiceReply reply;
  switch (answer.kind) {
    // A 2xx passes through with its own status and body. A missing content type is sent as
    // application/octet-stream.
    case UpstreamAnswer::Kind::Answered:
      if (succeeded(answer)) {
        reply.status = answer.status;
        reply.body = std::move(answer.body);
        reply.content_type = answer.content_type.empty() ? "application/octet-stream"
                                                         : std::move(answer.content_type);
      } else {
        write_log("upstream answered " + std::to_string(answer.status) + ": " +
                  loggable(answer.body, key));
        reply = text_reply(502, "the upstream model server refused the call");
      }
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
  // Every kind other than Answered also logs the client's detail; answered refusals were already
  // logged above, with the body masked.
  if (answer.kind != UpstreamAnswer::Kind::Answered)
    write_log("upstream: " + answer.detail);
  // Every outcome, success or failure, carries the account id.
  reply.account_id = account_id;
  return reply;
}

// A 2xx chat answer that is no chat completion fails like a refusal: the desktop program
// could not read it.
ServiceReply no_chat_completion(const UpstreamAnswer& answer, const std::string& account_id,
                                const std::string& key) {
  // Logged the same way as a refusal: the status and at most 300 printable bytes, with the key
  // masked.
  write_log("upstream answered " + std::to_string(answer.status) +
            " with no chat completion: " + loggable(answer.body, key));
  return with_account(text_reply(502, "the upstream model server sent no chat completion"),
                      account_id);
}

}  // namespace

// Only references are kept, so the settings, account service, pools and upstream client must
// outlive the router. uploads_ is sized from the per-account and per-client upload limits.
Router::Router(const ProxySettings& settings, AccountService& accounts, Pools pools,
               UpstreamClient& upstream)
    : settings_(settings),
      accounts_(accounts),
      pools_(pools),
      upstream_(upstream),
      uploads_(settings.uploads_per_account, settings.uploads_per_client) {}

// Transcription is bounded by max_upload_bytes and chat by max_json_bytes. Every other path gets
// the smaller of 16 KiB and max_json_bytes: with max-json-bytes 4096, an auth body may be 4096
// bytes.
std::size_t Router::body_limit(const std::string& path) const {
  if (path == transcription_path)
    return settings_.max_upload_bytes;
  if (path == chat_path)
    return settings_.max_json_bytes;
  return std::min(auth_body_limit, settings_.max_json_bytes);
}

// An upload keeps 64 KiB in memory and the rest goes to a temporary file; every other path keeps
// its whole body in memory, up to its limit.
std::size_t Router::body_in_memory(const std::string& path) const {
  return path == transcription_path ? upload_in_memory : body_limit(path);
}

// The path is checked before the method, so a GET on an unknown path gets 404, not 405. Each
// refusal here is decided without reading the body.
void Router::admit(const RequestHead& head, std::function<void(Admission)> done) {
  const std::string& path = head.path;
  bool chat = path == chat_path;
  bool upload = path == transcription_path;
  bool known = path == "/auth/request" || path == "/auth/verify" || path == "/auth/validate" ||
               chat || upload;
  if (!known)
    return done(answered(text_reply(404, "Not Found")));
  if (head.method != "POST")
    return done(answered(text_reply(405, "Method Not Allowed")));
  // These two carry no credentials: an empty Admission lets the body be read with no account
  // attached.
  if (path == "/auth/request" || path == "/auth/verify")
    return done(Admission{});
  check_credentials(head, std::move(done));
}

void Router::check_credentials(const RequestHead& head, std::function<void(Admission)> done) {
  bool validate = head.path == "/auth/validate";
  auto credentials = parse_basic_authorization(head.authorization);
  if (!credentials) {
    // /auth/validate always answers through validation_reply, with an empty CredentialCheck when
    // nothing parsed; every other path gets a 401 here.
    return done(answered(validate ? validation_reply(CredentialCheck{}) : unauthorized()));
  }
  // The check may wait on the hashing pool, so the callback keeps its own copy of the head and
  // runs later, possibly on another thread.
  accounts_.check_credentials(
      *credentials, head.client_address, pools_.hashing,
      [this, head, validate, done = std::move(done)](CredentialCheck check) mutable {
        if (validate)
          return done(answered(validation_reply(check), check.account_id));
        // Valid goes on to the per-path checks and Wrong gets a 401; any other kind is answered by
        // check_refusal_reply.
        if (check.kind == CredentialCheck::Kind::Valid)
          return admit_account(head, check.account_id, std::move(done));
        if (check.kind == CredentialCheck::Kind::Wrong)
          return done(answered(unauthorized()));
        done(answered(check_refusal_reply(check)));
      });
}

void Router::admit_account(const RequestHead& head, const std::string& id,
                           std::function<void(Admission)> done) {
  // Chat needs only an upstream address here. Its turn is counted in start_chat once the body is
  // read, and is refused there if the body is invalid.
  if (head.path == chat_path) {
    if (settings_.upstream_url.empty())
      return done(answered(text_reply(503, "no upstream model is configured"), id));
    Admission admission;
    admission.account_id = id;
    return done(std::move(admission));
  }
  // Transcription needs both an address and a model; this is checked before any slot is taken or
  // any count made.
  if (settings_.transcription_url.empty() || settings_.transcription_model.empty())
    return done(answered(text_reply(503, "no upstream model is configured"), id));
  // The slot handle goes into the admission's upload_slot, so it lives as long as the admission's
  // copies do. A refusal from Full::client names the address; any other refusal is per account.
  auto taken = uploads_.take(id, client_key(head.client_address));
  if (!taken) {
    const char* why = taken.error() == UploadSlots::Full::client
                          ? "rate limit: too many uploads at once from this address"
                          : "rate limit: too many uploads at once";
    return done(answered(text_reply(429, why), id));
  }
  std::shared_ptr<void> slot = std::move(*taken);
  // done is shared by the refusal and the work lambdas, and only one of them runs.
  auto shared_done = std::make_shared<std::function<void(Admission)>>(std::move(done));
  run_on(
      pools_.storage,
      [shared_done, id](ServiceReply refusal) { (*shared_done)(answered(std::move(refusal), id)); },
      [this, shared_done, id, slot = std::move(slot)]() {
        // This gives a storage error, an empty optional once the day's limit is reached, or the
        // day it was counted on. That day is kept in the admission so abandon gives back to the
        // same day, even across midnight.
        auto counted = accounts_.take_transcription(id);
        if (!counted)
          return (*shared_done)(answered(storage_failure_reply(counted.error()), id));
        if (!*counted)
          return (*shared_done)(answered(text_reply(429, "Daily limit exceeded"), id));
        Admission admission;
        admission.account_id = id;
        // A non-empty transcription_day is the only thing that marks this admission as holding a
        // count that abandon must return.
        admission.transcription_day = std::move(**counted);
        admission.upload_slot = slot;
        (*shared_done)(std::move(admission));
      });
}

// Only transcription counts are taken at admission; chat turns are given back in answer_chat. then
// runs after the give-back, or at once when there is nothing to return.
void Router::abandon(const Admission& admission, std::function<void()> then) {
  if (!admission.transcription_day.empty())
    return give_back("transcription", admission.account_id, admission.transcription_day,
                     std::move(then));
  if (then)
    then();
}

// "chat" returns a chat turn; any other value returns a transcription. then runs only after the
// storage call, so any reply it sends leaves with the counter already put right.
void Router::give_back(const std::string& counter_of, const std::string& account_id,
                       const std::string& day, std::function<void()> then) {
  auto given_back = [this, counter_of, account_id, day, then = std::move(then)]() {
    // A failure is logged by the storage.
    (void)(counter_of == "chat" ? accounts_.give_back_chat_turn(account_id, day)
                                : accounts_.give_back_transcription(account_id, day));
    if (then)
      then();
  };
  // Even at stop the count is put right.
  auto shared = std::make_shared<decltype(given_back)>(std::move(given_back));
  // The job ignores the run flag, so it runs even when the pool sheds it. When post fails, it runs
  // here on the calling thread.
  if (!pools_.storage.post([shared](bool) { (*shared)(); }))
    (*shared)();
}

// admit has already refused every other path, so what is left here is /auth/request and
// /auth/verify.
void Router::handle(IncomingRequest request, Respond respond) {
  const std::string& path = request.head.path;
  if (path == chat_path)
    return forward_chat(std::move(request), std::move(respond));
  if (path == transcription_path)
    return forward_transcription(std::move(request), std::move(respond));
  auto shared = std::make_shared<Respond>(std::move(respond));
  auto refuse = [shared](ServiceReply reply) { (*shared)(std::move(reply)); };
  // Shared: a body may not be copied, and the pools keep copyable jobs.
  auto body = std::make_shared<RequestBody>(std::move(request.body));
  const std::string client = request.head.client_address;
  if (path == "/auth/request") {
    // Mail may take long; only other code requests wait for it. A body that is not even
    // JSON never sends mail: it is answered without a place in the mail queue.
    WorkPool& pool = parse_json_body(body->text()) ? pools_.mail : pools_.storage;
    return run_on(pool, refuse, [this, shared, body, client]() {
      (*shared)(accounts_.request_code(body->text(), client));
    });
  }
  // verify_code runs on a storage thread, is given the hashing pool for the password hash, and
  // answers through its own callback.
  run_on(pools_.storage, refuse, [this, shared, body, client]() {
    accounts_.verify_code(body->text(), client, pools_.hashing,
                          [shared](ServiceReply reply) { (*shared)(std::move(reply)); });
  });
}

// A body of at most json_on_loop bytes (64 KiB) is turned into the upstream body on the event
// loop; a body one byte longer goes to a storage worker.
void Router::forward_chat(IncomingRequest request, Respond respond) {
  auto shared = std::make_shared<Respond>(std::move(respond));
  const std::string account_id = request.admission.account_id;
  // Called with on_worker false: the turn is first tried without blocking.
  if (request.body.text().size() <= json_on_loop) {
    return start_chat(request.head, upstream_chat_body(request.body.text(), settings_.chat_model),
                      account_id, shared, false);
  }
  // A larger body may be of many thousands of values: it is read on a worker, as a form
  // is, and the turn is counted there.
  auto refuse = [shared, account_id](ServiceReply reply) {
    (*shared)(with_account(std::move(reply), account_id));
  };
  // The body moves into a shared_ptr because the job must be copyable and the body cannot be
  // copied.
  auto body = std::make_shared<RequestBody>(std::move(request.body));
  run_on(pools_.storage, refuse,
         [this, shared, account_id, body, head = std::move(request.head)]() mutable {
           auto upstream_body = upstream_chat_body(body->text(), settings_.chat_model);
           // Its memory is not held while the turn is counted.
           body.reset();
           start_chat(head, std::move(upstream_body), account_id, shared, true);
         });
}

// A body that failed to convert is answered 400 before any turn is counted, so an invalid request
// costs nothing.
void Router::start_chat(const RequestHead& head, Result<std::string, std::string> body,
                        const std::string& account_id, std::shared_ptr<Respond> respond,
                        bool on_worker) {
  if (!body) {
    return (*respond)(
        with_account(text_reply(400, "validation_error: " + body.error()), account_id));
  }
  // proceed answers a storage error with storage_failure_reply and a spent daily limit with 429.
  // Otherwise it sends the call and keeps the counted day for any give-back.
  auto proceed = [this, head, body = std::move(*body), account_id,
                  respond](StoreResult<std::optional<std::string>> turn) mutable {
    if (!turn)
      return (*respond)(with_account(storage_failure_reply(turn.error()), account_id));
    if (!*turn)
      return (*respond)(with_account(text_reply(429, "Daily limit exceeded"), account_id));
    // The chat call goes to the upstream base address plus /chat/completions, with the service's
    // key and JSON content type.
    UpstreamRequest upstream{without_trailing_slashes(settings_.upstream_url) + "/chat/completions",
                             settings_.upstream_key, std::move(body), "application/json"};
    // The call runs on the connection's executor and loop. The day travels with the callback so
    // that a failed answer returns the turn it took.
    upstream_.post(head.executor, head.loop, std::move(upstream),
                   [this, respond, account_id, day = std::move(**turn)](UpstreamAnswer answer) {
                     answer_chat(std::move(answer), respond, account_id, day);
                   });
  };
  // Already on a worker, the count may block, so take_chat_turn is called directly.
  if (on_worker)
    return proceed(accounts_.take_chat_turn(account_id));
  // Most turns are counted on the spot; only one that would wait for a lock goes to the
  // storage threads.
  if (auto at_once = accounts_.take_chat_turn_at_once(account_id))
    return proceed(std::move(*at_once));
  auto refuse = [respond, account_id](ServiceReply reply) {
    (*respond)(with_account(std::move(reply), account_id));
  };
  // proceed moves into the job. On refusal the client gets 503 and no turn has been taken.
  run_on(pools_.storage, refuse, [this, account_id, proceed = std::move(proceed)]() mutable {
    proceed(accounts_.take_chat_turn(account_id));
  });
}

void Router::answer_chat(UpstreamAnswer answer, std::shared_ptr<Respond> respond,
                         const std::string& account_id, const std::string& day) {
  // ok requires a 2xx whose body is a chat completion. A 2xx that is not one becomes the 502 from
  // no_chat_completion, and anything else goes through from_upstream.
  auto check = [this, respond, account_id, day](UpstreamAnswer answer) {
    const std::string& key = settings_.upstream_key;
    bool answered = succeeded(answer);
    bool ok = answered && is_chat_completion(answer.body);
    // Held by shared_ptr so the give_back continuation can move the reply out when it finally
    // runs.
    auto reply = std::make_shared<ServiceReply>(
        answered && !ok ? no_chat_completion(answer, account_id, key)
                        : from_upstream(std::move(answer), account_id, key));
    if (ok)
      return (*respond)(std::move(*reply));
    // A call that brought no answer costs no turn, and the answer leaves only once the
    // turn is back, so that a retry finds it.
    give_back("chat", account_id, day, [respond, reply]() { (*respond)(std::move(*reply)); });
  };
  // Answers use the same 64 KiB threshold as request bodies.
  if (answer.body.size() <= json_on_loop)
    return check(std::move(answer));
  // A larger answer is checked on a worker. It is in hand: even at stop, or with every
  // worker taken, it is passed on.
  auto job = std::make_shared<std::function<void()>>(
      [check, answer = std::make_shared<UpstreamAnswer>(std::move(answer))]() {
        check(std::move(*answer));
      });
  // As in give_back, the run flag is ignored, and a failed post runs the check on this thread.
  if (!pools_.storage.post([job](bool) { (*job)(); }))
    (*job)();
}

void Router::forward_transcription(IncomingRequest request, Respond respond) {
  // A form may be large and of many parts: it is read on a worker, not the event loop.
  auto shared = std::make_shared<Respond>(std::move(respond));
  Admission admission = request.admission;
  // Gives back the admission's transcription count, if it has one, before any reply other than a
  // success. account_id is set first, so every answer carries it.
  auto answer_after_abandon = [this, shared, admission](ServiceReply reply) {
    reply.account_id = admission.account_id;
    auto kept = std::make_shared<ServiceReply>(std::move(reply));
    abandon(admission, [shared, kept]() { (*shared)(std::move(*kept)); });
  };
  auto body = std::make_shared<RequestBody>(std::move(request.body));
  run_on(pools_.storage, answer_after_abandon,
         [this, shared, admission, answer_after_abandon, body,
          head = std::move(request.head)]() mutable {
           // A body that cannot be viewed is logged and answered as busy; the count is still
           // returned.
           auto whole = body->view();
           if (!whole) {
             write_log(whole.error());
             return answer_after_abandon(busy_reply());
           }
           // The form is rebuilt around the client's file with the configured model. file_offset
           // and file_size locate the file bytes inside the body.
           auto form = upstream_transcription_form(*whole, head.content_type,
                                                   settings_.transcription_model);
           // The view is given up once the form is parsed. The upload is then sent from body
           // itself: the form head, file_size bytes from file_offset, then the tail.
           body->unmap();
           if (!form)
             return answer_after_abandon(text_reply(400, "validation_error: " + form.error()));
           OutgoingBody out(std::move(form->head));
           out.source = body;
           out.offset = form->file_offset;
           out.length = form->file_size;
           out.tail = std::move(form->tail);
           UpstreamRequest upstream{
               without_trailing_slashes(settings_.transcription_url) + "/audio/transcriptions",
               settings_.transcription_key, std::move(out), std::move(form->content_type)};
           upstream_.post(
               head.executor, head.loop, std::move(upstream),
               [this, shared, admission, answer_after_abandon](UpstreamAnswer answer) mutable {
                 // Success is read before answer is moved into from_upstream. Only a 2xx keeps the
                 // counted transcription.
                 bool ok = succeeded(answer);
                 ServiceReply reply = from_upstream(std::move(answer), admission.account_id,
                                                    settings_.transcription_key);
                 if (ok)
                   return (*shared)(std::move(reply));
                 answer_after_abandon(std::move(reply));
               });
         });
}

}  // namespace hearthkin::proxy
