#include "version/update_check.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <sstream>

#include "base/json_error.hpp"
#include "config/endpoints.hpp"
#include "net/http_fetch.hpp"
#include "version/build_info.hpp"

namespace vantro::version {
namespace {

constexpr std::chrono::milliseconds kCheckTimeout{5000};

// The leading number of a version part, like scanning it with %d: optional blanks, an optional
// sign, digits. Anything that does not start that way, or does not fit, reads as 0.
std::int64_t leadingNumber(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  const std::size_t start = i;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data() + start, part.data() + i, value);
  if (i == start || ec != std::errc()) return 0;
  return negative ? -value : value;
}

// The part at `index` of the dot-separated text, or "" when there are fewer parts.
std::string_view partAt(std::string_view text, int index) {
  for (int i = 0; i < index; ++i) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return {};
    text.remove_prefix(dot + 1);
  }
  return text.substr(0, text.find('.'));
}

// Reads the first JSON value of the body, as a streaming decoder would; later bytes are not
// looked at. A null reads as an empty record.
Result<Info> decodeInfo(const std::string& body) {
  try {
    std::istringstream in(body);
    nlohmann::json doc;
    in >> doc;
    Info info;
    if (!doc.is_null()) info = doc.get<Info>();
    return info;
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(base::JSONErrorText(e.what())));
  }
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    // A missing part and an empty one both read as 0, so partAt need not tell them apart.
    const std::int64_t x = leadingNumber(partAt(a, i));
    const std::int64_t y = leadingNumber(partAt(b, i));
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

Result<UpdateCheck> CheckForUpdate(std::string_view base_url) {
  return CheckForUpdate(base_url, Version());
}

Result<UpdateCheck> CheckForUpdate(std::string_view base_url, std::string_view current_version) {
  std::string base(base_url);
  while (base.ends_with('/')) base.pop_back();
  net::HTTPRequest request;
  request.URL = base + "/version";
  request.Timeout = kCheckTimeout;
  auto response = net::PerformHTTP(request);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->Status != 200) return Failf("version check failed: status {}", response->Status);
  auto info = decodeInfo(response->Body);
  if (!info) return std::unexpected(std::move(info).error());

  UpdateCheck check;
  check.CurrentVersion = std::string(current_version);
  check.LatestVersion = info->Version;
  check.UpdateAvailable = compareVersions(current_version, info->Version) < 0;
  check.DownloadURL = config::SiteOrigin() + "/download";
  return check;
}

}  // namespace vantro::version
