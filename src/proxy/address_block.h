#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

}  // namespace hearthkin::proxy
