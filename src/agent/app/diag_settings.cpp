#include "agent/app/diag_settings.hpp"

#include <fmt/format.h>

#include "agent/app/settings_reader.hpp"
#include "agent/core/identity.hpp"
#include "agent/service/service_settings.hpp"

namespace tw {

namespace {

constexpr std::string_view kPlaceOption = "--service-settings=";

}  // namespace

Result<DiagArgs> parseDiagArgs(const std::vector<std::string>& args) {
  DiagArgs out;
  for (const std::string& a : args) {
    if (a == "--service") {
      out.service = true;
    } else if (a.starts_with(kPlaceOption)) {
      out.place = a.substr(kPlaceOption.size());
      out.service = true;
    } else if (a.starts_with("--")) {
      return Unexpected(Error(fmt::format("unknown option {} (-diag [--service] [folder])", a)));
    } else if (!out.folder.empty()) {
      return Unexpected(Error(fmt::format("one report folder only, not {} and {}", out.folder, a)));
    } else {
      out.folder = a;
    }
  }
  return out;
}

Result<DiagSettings> diagSettings(const DiagArgs& args) {
  const std::string place = args.place.empty() ? serviceSettingsPlace() : args.place;
  auto console = [](std::string why) {
    return DiagSettings{readSettings(), settingsTable(),
                        fmt::format("this console's environment ({})", why)};
  };
  if (!args.service && !serviceSettingsByDefault(place)) {
    // Only Linux leaves the choice to the user: the file is root's alone.
    return console(fmt::format("the service's settings are checked by: sudo {} -diag --service",
                               identity::kProgramName));
  }
  auto service = readServiceSettings(place);
  if (!service && args.service) {
    return Unexpected(wrap("cannot read the service's settings", service.error()));
  }
  if (!service) return console("the service's are not readable: " + service.error().message());
  DiagSettings out{readSettingsFrom(service->values), settingsTable(), service->whose};
  for (const auto& p : service->problems) out.settings.Warnings.push_back(p);
  return out;
}

}  // namespace tw
