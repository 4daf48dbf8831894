/*
 * Works out a request's client address. Trusted blocks are parsed once, and a text that does not
 * parse is skipped. of() walks X-Forwarded-For from the right, since each entry was added by the
 * hop before it. It stops at the first entry outside the trusted blocks.
 */
#include "proxy/http/client_address.h"

namespace hearthkin::proxy {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

ClientAddress::ClientAddress(const std::vector<std::string>& trusted) {
  for (const std::string& text : trusted) {
    if (auto block = parse_address_block(text))
      trusted_.push_back(*block);
  }
}

bool ClientAddress::trusted(std::string_view peer) const {
  for (const AddressBlock& block : trusted_) {
    if (block_contains(block, peer))
      return true;
  }
  return false;
}

std::string ClientAddress::of(std::string_view peer, std::string_view forwarded_for) const {
  // No header, or an untrusted peer: the header is ignored.
  if (forwarded_for.empty() || !trusted(peer))
    return std::string(peer);
  std::string_view leftmost;
  std::string_view rest = forwarded_for;
  while (true) {
    std::size_t comma = rest.rfind(',');
    std::string_view entry =
        trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    // Something that is no address ends the chain: it cannot be trusted further.
    if (!parse_address_block(entry) || entry.find('/') != std::string_view::npos)
      return leftmost.empty() ? std::string(peer) : std::string(leftmost);
    // An entry with '/' is a block, not an address, so it ends the chain like garbage does.
    if (!trusted(entry))
      return std::string(entry);
    // Kept so that a bad entry further left falls back to the last trusted address.
    leftmost = entry;
    if (comma == std::string_view::npos)
      return std::string(entry);
    rest = rest.substr(0, comma);
  }
}

}  // namespace hearthkin::proxy
