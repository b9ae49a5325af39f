// Build identity: version, commit and build date, fixed when the program is built.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vantro::version {

struct Info {
  std::string Version;     // "2.9.15", no leading "v"
  std::string CommitHash;  // first eight hex digits of the source revision
  std::string BuildDate;   // YYYY-MM-DD
};

// The identity of this build.
Info Get();

// "Vantro v<version> (commit: <commit>, built: <date>)"
std::string String(const Info& info);

std::string Version();
std::string CommitHash();
std::string BuildDate();

// JSON keys version, commit, build_date, in that order (with ordered_json).
template <typename BasicJson>
void to_json(BasicJson& j, const Info& info) {
  j = BasicJson::object();
  j["version"] = info.Version;
  j["commit"] = info.CommitHash;
  j["build_date"] = info.BuildDate;
}

// Missing or null keys leave the field empty; a key of another type throws
// nlohmann::json::type_error, which the caller turns into an Error.
template <typename BasicJson>
void from_json(const BasicJson& j, Info& info) {
  (void)j.template get_ref<const typename BasicJson::object_t&>();  // throws unless an object
  auto text = [&j](const char* key) -> std::string {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    return it->template get<std::string>();
  };
  info.Version = text("version");
  info.CommitHash = text("commit");
  info.BuildDate = text("build_date");
}

}  // namespace vantro::version
