#pragma once

#include <memory>
#include <string>

#include "proxy/storage/storage.h"

namespace hearthkin::proxy {

// "sqlite://PATH" (its folder is created) or "postgresql://..."; migrated on opening.
StoreResult<std::unique_ptr<Storage>> open_storage(const std::string& url);

}  // namespace hearthkin::proxy
