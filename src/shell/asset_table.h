#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace hearthkin {

// One file of the page build: its path key ("/index.html"), its Brotli-compressed bytes and
// the size they decompress to.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> brotli;
  std::size_t size;
};

// The page files compiled into the program, looked up by key.
class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  const AssetEntry* find(std::string_view key) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The table generated from the page build at build time.
AssetTable embedded_asset_table();

}  // namespace hearthkin
