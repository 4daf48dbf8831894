/*
 * Looks a key up by scanning the entries in order, returning the first exact match or null.
 */
#include "shell/asset_table.h"

namespace hearthkin {

const AssetEntry* AssetTable::find(std::string_view key) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.key == key) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace hearthkin
