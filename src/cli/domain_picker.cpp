/*
 * Fetches the account's reserved subdomains and custom domains from the app origin with the saved
 * session, decodes them leniently and turns them into a numbered list the user picks from.
 * pickSubdomain runs the chain: two fetches, pickerEntries merges their results, and pickFrom
 * prints the list and reads one line. A missing session, no reply, a body that is not JSON or a
 * misfitting element shrinks the list instead of raising an error. An empty list or an unusable
 * answer gives a PickedDomain with both fields empty.
 */
#include "cli/domain_picker.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/session.hpp"
#include "config/endpoints.hpp"
#include "mcp/api_client.hpp"

namespace vantro::cli {
namespace {

using nlohmann::json;

// The body of GET `path` with the saved session; empty when there is no session or no answer.
// The status is not looked at: an error reply simply does not decode into a list.
std::string fetchAccountList(std::string_view path, const DomainLookupTimings& timings) {
  // An absent or empty token returns an empty body before any request is made, and an empty body
  // decodes to no entries.
  auto token = client::LoadSessionToken();
  if (!token || token->empty()) return {};
  // Both the base and the app origin are the app origin; only the request timeout of `timings` is
  // passed on to the client.
  mcp::mcpAPIClient api{.base = config::AppOrigin(),
                        .token = *token,
                        .app_origin = config::AppOrigin(),
                        .timings = {.RequestTimeout = timings.RequestTimeout}};
  auto reply = api.doRequest(nullptr, "GET", path);
  if (!reply) return {};
  return std::move(reply->Body);
}

// Calls `decode` on every element of a JSON array until one does not fit.
template <class T, class Decode>
std::vector<T> decodeArray(std::string_view body, Decode decode) {
  std::vector<T> out;
  // Parsing without exceptions turns a malformed or empty body into a discarded value, which is
  // not an array, so the result is empty.
  const json parsed = json::parse(body, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    T value;
    // Decoding stops rather than skips: for [good, bad, good] only the first element is returned.
    if (!item.is_object() || !decode(item, value)) break;
    out.push_back(std::move(value));
  }
  return out;
}

// Reads an optional key of type `T`: false when it is there with another type.
template <class T>
bool field(const json& object, const char* key, T& out) {
  const auto it = object.find(key);
  // A missing or null key leaves `out` at its default and still counts as fitting.
  if (it == object.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

std::vector<domainInfo> decodeUserDomains(std::string_view body) {
  return decodeArray<domainInfo>(body, [](const json& item, domainInfo& d) {
    // A present id must be a JSON integer; the explicit check refuses other numbers such as 2.5,
    // which the conversion in field could otherwise accept.
    return (!item.contains("id") || item["id"].is_null() || item["id"].is_number_integer()) &&
           field(item, "id", d.ID) && field(item, "subdomain", d.SubDomain) &&
           field(item, "tunnel_id", d.TunnelID);
  });
}

std::vector<customDomainInfo> decodeCustomDomains(std::string_view body) {
  return decodeArray<customDomainInfo>(body, [](const json& item, customDomainInfo& d) {
    return (!item.contains("id") || item["id"].is_null() || item["id"].is_number_integer()) &&
           field(item, "id", d.ID) && field(item, "domain", d.Domain) &&
           field(item, "verified", d.Verified);
  });
}

std::vector<domainInfo> fetchUserDomains(const DomainLookupTimings& timings) {
  return decodeUserDomains(fetchAccountList("/api/domains", timings));
}

std::vector<customDomainInfo> fetchCustomDomains(const DomainLookupTimings& timings) {
  return decodeCustomDomains(fetchAccountList("/api/custom-domains", timings));
}

std::vector<pickerEntry> pickerEntries(const std::vector<domainInfo>& domains,
                                       const std::vector<customDomainInfo>& customs,
                                       std::string_view public_domain) {
  std::vector<pickerEntry> entries;
  for (const auto& d : domains) {
    // The label joins the subdomain and the public suffix, e.g. "myapp" becomes "myapp.<public
    // domain>", and gets " (in use)" when a tunnel holds it.
    std::string label = d.SubDomain + "." + std::string(public_domain);
    if (!d.TunnelID.empty()) label += " (in use)";
    entries.push_back({.label = std::move(label), .subdomain = d.SubDomain, .custom = {}});
  }
  for (const auto& c : customs) {
    // Unverified custom domains are left out entirely rather than listed as unusable.
    if (!c.Verified) continue;
    entries.push_back({.label = c.Domain + " (custom)", .subdomain = {}, .custom = c.Domain});
  }
  return entries;
}

PickedDomain pickFrom(LineReader& reader, const std::vector<pickerEntry>& entries) {
  // With nothing to offer, nothing is printed and no input is read.
  if (entries.empty()) return {};
  std::string out = "\n  Pick a domain (or press Enter for random):\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out += fmt::format("    {}. {}\n", i + 1, entries[i].label);
  }
  out += "\n  Choose: ";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  std::string answer = readLine(reader);
  // A decimal number (a leading "+" allowed) names an entry; anything else means a random name.
  if (answer.starts_with('+')) answer.erase(0, 1);
  // At most nine digits keeps stoul within range. For example, "+3" is read as 3, while "-1",
  // "abc" and "" fall through to a random name.
  if (answer.empty() || answer.size() > 9 ||
      answer.find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  const std::size_t n = std::stoul(answer);
  if (n < 1 || n > entries.size()) return {};
  // The shown numbers start at 1, so "2" selects entries[1]. The entry carries either a subdomain
  // or a custom domain, never both.
  return {.subdomain = entries[n - 1].subdomain, .custom = entries[n - 1].custom};
}

PickedDomain pickSubdomain(LineReader& reader, const DomainLookupTimings& timings) {
  const auto domains = fetchUserDomains(timings);
  const auto customs = fetchCustomDomains(timings);
  return pickFrom(reader, pickerEntries(domains, customs, config::PublicDomain()));
}

}  // namespace vantro::cli
