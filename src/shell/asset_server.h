#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/asset_table.h"

namespace hearthkin {

// One answer of the page's own origin.
struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
};

// Finds the entry that answers a request path (still percent-encoded): one trailing "/"
// dropped, percent-decoded, "" meaning index.html, then the path itself, the path + ".html",
// the path + "/index.html" and finally the document. Null only when the table has no document.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view request_path);

// Answers a request path; every call decompresses its entry again.
Result<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                             std::string_view request_path);

Result<std::string, std::string> brotli_decompress(std::span<const unsigned char> packed,
                                                   std::size_t size);

// The Content-Type of an entry, from its name and, for names we do not know, its content.
std::string content_type_for(std::string_view key, std::string_view body);

}  // namespace hearthkin
