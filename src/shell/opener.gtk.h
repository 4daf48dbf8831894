#pragma once

#include <string>

#include "commands/invoke.h"

namespace hearthkin {

// Hands a URL whose scheme the opener's scope allows to the system's default handler;
// answers null, or the refusal or the launcher's error text.
void open_url(const std::string& url, Responder done);

}  // namespace hearthkin
