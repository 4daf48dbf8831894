/*
 * Serves the embedded assets, which are stored brotli-compressed. resolve_asset maps a request
 * path to a table entry, and serve_asset decompresses the entry to its recorded size. The content
 * type comes from the file extension or, for unknown names, from whether the bytes look like text.
 */
#include "shell/asset_server.h"

#include <brotli/decode.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/unicode_text.h"
#include "shell/uri_text.h"

namespace hearthkin {

namespace {

constexpr std::string_view kDocument = "index.html";

// Extensions are compared after lowercasing, so "PNG" matches "png".
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
    {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"gif", "image/gif"},         {"webp", "image/webp"},
    {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"vrm", "model/gltf-binary"},
    {"glb", "model/gltf-binary"}, {"wasm", "application/wasm"}, {"woff2", "font/woff2"},
    {"wav", "audio/wav"},         {"mp3", "audio/mpeg"},        {"md", "text/markdown"},
    {"txt", "text/plain"},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const AssetEntry* lookup(const AssetTable& table, std::string_view path) {
  return table.find("/" + std::string(path));
}

}  // namespace

// Example: "/docs/" loses its trailing slash and its leading slash, then "/docs", "/docs.html" and
// "/docs/index.html" are tried, then "/index.html". Any unknown path falls back to the document,
// so the result is null only when the table has no "/index.html".
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') {
    request_path.remove_suffix(1);
  }
  std::string path = percent_decode(request_path);
  // An empty path, from "" or "/", goes straight to the document.
  if (path.empty()) {
    path = kDocument;
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string(kDocument)}) {
    if (const AssetEntry* entry = lookup(table, candidate)) {
      return entry;
    }
  }
  return nullptr;
}

Result<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                             std::string_view request_path) {
  const AssetEntry* entry = resolve_asset(table, request_path);
  if (entry == nullptr) {
    return fail("asset not found: " + std::string(request_path));
  }
  auto body = brotli_decompress(entry->brotli, entry->size);
  if (!body) {
    return fail(std::string(entry->key) + ": " + body.error());
  }
  ServedAsset served;
  served.key = std::string(entry->key);
  served.content_type = content_type_for(entry->key, *body);
  served.body = std::move(body).value();
  return served;
}

Result<std::string, std::string> brotli_decompress(std::span<const unsigned char> packed,
                                                   std::size_t size) {
  // The buffer is exactly the recorded size. Output larger than that makes decompression fail, and
  // smaller output fails the length check below.
  std::string out(size, '\0');
  std::size_t written = size;
  auto* target = reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(packed.size(), packed.data(), &written, target) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return fail(std::string("brotli data is corrupt"));
  }
  if (written != size) {
    return fail(std::string("brotli data has the wrong length"));
  }
  return out;
}

std::string content_type_for(std::string_view key, std::string_view body) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  // A name ending in "." has no extension. A leading dot, as in ".gitattributes", yields an
  // extension that is not in the table.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string extension = lower(name.substr(dot + 1));
    for (const auto& [known, type] : kTypes) {
      if (known == extension) {
        return std::string(type);
      }
    }
  }
  // Unknown names (".gitattributes", "LICENSE"): text when the bytes are UTF-8 without NUL.
  bool text = is_valid_utf8(body) && body.find('\0') == std::string_view::npos;
  return text ? "text/plain" : "application/octet-stream";
}

}  // namespace hearthkin
