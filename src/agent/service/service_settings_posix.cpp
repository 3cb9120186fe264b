#include <sys/stat.h>
#include <unistd.h>

#include "agent/core/identity.hpp"
#include "agent/service/service_settings.hpp"
#include "base/fs.hpp"

namespace tw {

std::string serviceSettingsPlace() { return std::string(identity::kServiceSettingsFile); }

bool serviceSettingsByDefault(std::string_view place) {
  struct stat st {};
  return geteuid() == 0 && ::stat(std::string(place).c_str(), &st) == 0;
}

Result<ServiceSettings> readServiceSettings(std::string_view place) {
  const std::string path(place);
  auto text = readFile(path);
  if (!text && isNotExist(text.error())) {
    // The unit names the file as optional: without it the service runs on
    // the defaults.
    return ServiceSettings{
        {}, "the service's (" + path + " does not exist: the built-in defaults)", {}};
  }
  if (!text) return Unexpected(text.error());
  EnvFile file = parseEnvFile(*text);
  ServiceSettings out{std::move(file.values), "the service's (" + path + ")", {}};
  for (const auto& p : file.problems) out.problems.push_back(path + ", " + p);
  return out;
}

}  // namespace tw
