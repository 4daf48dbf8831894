#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hearthkin::proxy {

// An IPv4 or IPv6 address, or a block of them in CIDR notation. IPv4-mapped IPv6
// addresses (::ffff:a.b.c.d) count as the IPv4 address they carry.
struct AddressBlock {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int prefix = 32;
};

// "ADDR" (a block of one) or "ADDR/BITS"; none when it is neither.
std::optional<AddressBlock> parse_address_block(std::string_view text);
bool block_contains(const AddressBlock& block, std::string_view address);

// The key a client is counted under: an IPv4 address as it is, an IPv6 address by its
// /64, the block one subscriber usually holds, so that hopping through its addresses gains
// nothing. Anything that is no single address is its own key.
std::string client_key(std::string_view address);

}  // namespace hearthkin::proxy
