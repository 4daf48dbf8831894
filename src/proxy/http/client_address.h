#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proxy/core/address_block.h"

namespace hearthkin::proxy {

// Who a request comes from. From a trusted reverse proxy, the right-most X-Forwarded-For
// entry that is not itself trusted (the left-most when every entry is); from any other
// peer, the peer: a header anyone can write names nobody.
class ClientAddress {
 public:
  explicit ClientAddress(const std::vector<std::string>& trusted);

  bool trusted(std::string_view peer) const;
  std::string of(std::string_view peer, std::string_view forwarded_for) const;

 private:
  std::vector<AddressBlock> trusted_;
};

}  // namespace hearthkin::proxy
