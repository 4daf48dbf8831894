/*
 * Encodes bytes to standard base64 and decodes it back strictly, using a 64-character alphabet and
 * a 256-entry reverse table built at compile time. Encoding packs each three bytes into a 24-bit
 * number and emits four 6-bit characters. Decoding reverses this per four-character group and
 * rejects any input that a canonical encoder would not produce.
 */
#include "core/base64.h"

#include <array>

namespace hearthkin {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every entry starts at -1, so the decoder rejects characters outside the alphabet, including '='.
constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> table{};
  for (int& v : table) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return table;
}

constexpr std::array<int, 256> kReverse = make_reverse();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Sized once and written by index: per-character appends cost several times more on
  // the audio payloads that pass through here.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* dst = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *dst++ = kAlphabet[(n >> 18) & 63];
    *dst++ = kAlphabet[(n >> 12) & 63];
    *dst++ = kAlphabet[(n >> 6) & 63];
    *dst++ = kAlphabet[n & 63];
  }
  // Padding is already in place from the fill. For example, 5 bytes give 8 characters: the first 3
  // bytes fill four, the last 2 fill three, and one '=' remains.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    dst[0] = kAlphabet[(n >> 18) & 63];
    dst[1] = kAlphabet[(n >> 12) & 63];
    dst[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only trailing.
        if (!last || k < 2) {
          return std::nullopt;
        }
        ++padding;
        v[k] = 0;
        continue;
      }
      // A data character after '=' in the same group, as in "AB=C", is rejected.
      if (padding > 0) {
        return std::nullopt;
      }
      v[k] = kReverse[static_cast<unsigned char>(c)];
      if (v[k] < 0) {
        return std::nullopt;
      }
    }
    // Example: "QQ==" has values 16, 16, 0, 0, so n is 0x410000 and only the byte 0x41 is kept.
    // "QR==" leaves 0x1000 in the dropped bits and is rejected as non-canonical.
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                      (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) {
      out.push_back(static_cast<std::uint8_t>(n >> 8));
    } else if ((n & 0xffff) != 0) {
      return std::nullopt;
    }
    if (padding < 1) {
      out.push_back(static_cast<std::uint8_t>(n));
    } else if ((n & 0xff) != 0) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace hearthkin
