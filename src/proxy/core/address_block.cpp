/*
 * Parses IPv4 and IPv6 addresses and CIDR blocks into one 16-byte form, tests an address against a
 * block, and derives the key a client address is counted under. Every public function parses
 * through parse_address, so an IPv4-mapped IPv6 address is stored, compared and keyed as plain
 * IPv4.
 */
#include "proxy/core/address_block.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace hearthkin::proxy {
namespace {

std::optional<AddressBlock> parse_address(std::string_view text) {
  std::string z(text);
  AddressBlock out;
  in_addr v4{};
  if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, out.bytes.begin());
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, z.c_str(), &v6) != 1)
    return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v6);
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A mapped address keeps v4 and the default prefix of 32, so it matches IPv4 blocks and never
  // IPv6 ones.
  if (std::equal(mapped, mapped + 12, b)) {
    std::copy_n(b + 12, 4, out.bytes.begin());
    return out;
  }
  out.v4 = false;
  out.prefix = 128;
  std::copy_n(b, 16, out.bytes.begin());
  return out;
}

}  // namespace

std::optional<AddressBlock> parse_address_block(std::string_view text) {
  std::size_t slash = text.find('/');
  // With no slash, substr(0, npos) is the whole text, which then stands as a block of one.
  auto block = parse_address(text.substr(0, slash));
  if (!block || slash == std::string_view::npos)
    return block;
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  int most = block->v4 ? 32 : 128;
  if (bits.empty() || error != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
      prefix > most)
    return std::nullopt;
  block->prefix = prefix;
  return block;
}

bool block_contains(const AddressBlock& block, std::string_view address) {
  auto given = parse_address(address);
  if (!given || given->v4 != block.v4)
    return false;
  int whole = block.prefix / 8;
  if (!std::equal(block.bytes.begin(), block.bytes.begin() + whole, given->bytes.begin()))
    return false;
  int rest = block.prefix % 8;
  if (rest == 0)
    return true;
  // For prefix 20, whole is 2 and rest is 4, giving the mask 0xf0, so the third bytes must agree
  // in their top four bits.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (block.bytes[static_cast<std::size_t>(whole)] & mask) ==
         (given->bytes[static_cast<std::size_t>(whole)] & mask);
}

std::string client_key(std::string_view address) {
  auto block = parse_address_block(address);
  if (!block || block->prefix != (block->v4 ? 32 : 128))
    return std::string(address);
  if (block->v4) {
    // An IPv4-mapped IPv6 address is the IPv4 address it carries.
    const auto& b = block->bytes;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  // The first 8 bytes become four groups of four hex digits: 2001:db8:1:2::5 gives
  // "2001:0db8:0001:0002::/64".
  for (std::size_t i = 0; i < 8; ++i) {
    key.push_back(digits[block->bytes[i] >> 4]);
    key.push_back(digits[block->bytes[i] & 0xf]);
    if (i % 2 == 1)
      key.push_back(':');
  }
  return key + ":/64";
}

}  // namespace hearthkin::proxy
