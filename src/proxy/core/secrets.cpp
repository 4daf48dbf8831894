/*
 * Wraps libsodium for random codes, account ids and keys, Argon2id password hashes, keyed BLAKE2b
 * digests and length-only-timed comparison. sodium_init, called through init_secrets(), must
 * succeed before the other functions use the library.
 */
#include "proxy/core/secrets.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace hearthkin::proxy {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex writes a terminating NUL, hence the extra byte, which is dropped after.
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

}  // namespace

bool init_secrets() {
  return sodium_init() >= 0;
}

std::string new_code() {
  std::uint32_t value = randombytes_uniform(1000000);
  std::string code = std::to_string(value);
  // randombytes_uniform gives 0 to 999999 without modulo bias; a value of 42 is padded to
  // "000042".
  return std::string(6 - code.size(), '0') + code;
}

std::string new_account_id() {
  std::array<unsigned char, 10> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return "acc_" + hex(bytes.data(), bytes.size());
}

std::string new_secret_key() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return hex(bytes.data(), bytes.size());
}

std::string hash_password(std::string_view password) {
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // The interactive limits keep one check cheap enough for a sign-in; a nonzero return, such as
  // failing to get the memory, yields the empty string.
  if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return {};
  }
  return std::string(out.data());
}

bool verify_password(std::string_view hash, std::string_view password) {
  // A stored hash must fit crypto_pwhash_STRBYTES with its terminator, and it is copied into a
  // NUL-terminated string because libsodium reads a C string.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES)
    return false;
  std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

std::string keyed_hash(std::string_view key, std::string_view message) {
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  std::size_t key_size = key.size();
  // BLAKE2b keys are at most 64 bytes; a longer key is hashed down first.
  std::array<unsigned char, crypto_generichash_KEYBYTES_MAX> short_key{};
  if (key_size > crypto_generichash_KEYBYTES_MAX) {
    crypto_generichash(short_key.data(), short_key.size(), key_bytes, key_size, nullptr, 0);
    key_bytes = short_key.data();
    key_size = short_key.size();
  }
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), key_size == 0 ? nullptr : key_bytes, key_size);
  return hex(out.data(), out.size());
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // Only the lengths can be learned from the timing.
  if (a.size() != b.size())
    return false;
  if (a.empty())
    return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hearthkin::proxy
