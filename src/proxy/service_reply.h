#pragma once

#include <string>

namespace hearthkin::proxy {

// One answer of the service. account_id names the caller for the request log only.
struct ServiceReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string account_id;
};

inline ServiceReply text_reply(int status, std::string text) {
  return ServiceReply{status, std::move(text), "text/plain; charset=utf-8", {}};
}

}  // namespace hearthkin::proxy
