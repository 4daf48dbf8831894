#pragma once

#include <functional>
#include <string>

#include "core/result.h"
#include "proxy/storage/storage.h"

namespace hearthkin::proxy {

// The key of the registration code hashes lives in a file of its own, not next to the
// hashes in the database: 64 hexadecimal digits and a newline, readable by the owner only.
//
// When the file is missing it is made from `first_key` (the database's old key, so codes
// sent before keep working). The file is written under a temporary name and linked into
// place, which fails when another instance sharing the folder got there first; its key
// is then read instead, so every instance ends up with the same key.
Result<std::string, std::string> load_code_key(
    const std::string& path, const std::function<StoreResult<std::string>()>& first_key);

}  // namespace hearthkin::proxy
