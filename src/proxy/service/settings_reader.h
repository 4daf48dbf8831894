#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "proxy/core/proxy_settings.h"

namespace hearthkin::proxy {

// The help text that --help prints.
std::string settings_help();

struct SettingsOutcome {
  bool show_help = false;
  ProxySettings settings;
  // Flags whose value came from the environment, and their variables' names.
  std::map<std::string, std::string, std::less<>> from_environment;

  // How the operator gave a setting: "--flag", or its variable when it came from there.
  std::string name_of(std::string_view flag) const;
  // A message that starts with "--flag" starts with name_of(flag) instead.
  std::string as_given(std::string message) const;
};

// Reads the flags and the environment. A missing or wrong value is a message naming the
// flag, or the variable when it came from the environment.
Result<SettingsOutcome, std::string> read_settings(const std::vector<std::string>& args,
                                                   char** environment);

// $XDG_DATA_HOME (else ~/.local/share) + "/com.orrindale-v.hearthkin-proxy"; none when
// neither names an absolute folder.
std::optional<std::string> default_data_dir(char** environment);

}  // namespace hearthkin::proxy
