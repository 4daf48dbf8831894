#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "proxy/core/proxy_settings.h"

namespace hearthkin::proxy {

// The help text that --help prints.
std::string settings_help();

struct SettingsOutcome {
  bool show_help = false;
  ProxySettings settings;
};

// Reads the flags and the environment. A missing or wrong value is a message
// naming the flag.
Result<SettingsOutcome, std::string> read_settings(const std::vector<std::string>& args,
                                                   char** environment);

// $XDG_DATA_HOME (else ~/.local/share) + "/com.orrindale-v.hearthkin-proxy".
std::string default_data_dir(char** environment);

}  // namespace hearthkin::proxy
