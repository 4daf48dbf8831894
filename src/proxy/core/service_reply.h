#pragma once

#include <string>

namespace hearthkin::proxy {

// One answer of the service. account_id names the caller for the request log only.
struct ServiceReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string account_id;
  // Sent as WWW-Authenticate when set: the challenge a 401 must carry.
  std::string www_authenticate;
};

inline ServiceReply text_reply(int status, std::string text) {
  return ServiceReply{status, std::move(text), "text/plain; charset=utf-8", {}, {}};
}

// Work the service could not take now: a full queue, or a stop under way.
inline ServiceReply busy_reply() {
  return text_reply(503, "the service is busy; try again shortly");
}
inline ServiceReply stopping_reply() {
  return text_reply(503, "the service is stopping; try again shortly");
}

}  // namespace hearthkin::proxy
