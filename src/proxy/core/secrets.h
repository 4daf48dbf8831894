#pragma once

#include <string>
#include <string_view>

namespace hearthkin::proxy {

// libsodium set up once; false when the library cannot start (no random source).
bool init_secrets();

// Six decimal digits, uniform, from the system's CSPRNG.
std::string new_code();
// "acc_" and 20 random hexadecimal digits.
std::string new_account_id();
// 32 random bytes as hexadecimal text.
std::string new_secret_key();

// Argon2id string (salt and parameters included); empty when hashing fails.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view hash, std::string_view password);

// BLAKE2b keyed with `key`, as hexadecimal text: one-way and only comparable by
// someone holding the key.
std::string keyed_hash(std::string_view key, std::string_view message);

// Compares in time that depends only on the lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace hearthkin::proxy
