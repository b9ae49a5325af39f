// The domain picker of interactive mode: the account's reserved subdomains and verified custom
// domains as a numbered list, one of which the next tunnel asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/login.hpp"

namespace vantro::cli {

struct domainInfo {
  std::int64_t ID = 0;
  std::string SubDomain;  // the label, without the public suffix
  std::string TunnelID;   // the tunnel using it; empty when none
};

struct customDomainInfo {
  std::int64_t ID = 0;
  std::string Domain;
  bool Verified = false;
};

struct pickerEntry {
  std::string label;      // as listed
  std::string subdomain;  // reserved label to ask for, or empty
  std::string custom;     // custom domain to ask for, or empty
};

struct DomainLookupTimings {
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(10)};  // whole request
};

// The account's lists at the app origin, with the saved session. Every failure gives what was
// read before it, usually nothing: the picker is a convenience and never stops a tunnel.
std::vector<domainInfo> fetchUserDomains(const DomainLookupTimings& timings = {});
std::vector<customDomainInfo> fetchCustomDomains(const DomainLookupTimings& timings = {});

// The JSON arrays of the two lookups; decoding stops at the first element that does not fit.
std::vector<domainInfo> decodeUserDomains(std::string_view body);
std::vector<customDomainInfo> decodeCustomDomains(std::string_view body);

// Reserved subdomains first, then verified custom domains, each in the order given.
std::vector<pickerEntry> pickerEntries(const std::vector<domainInfo>& domains,
                                       const std::vector<customDomainInfo>& customs,
                                       std::string_view public_domain);

struct PickedDomain {
  std::string subdomain;
  std::string custom;
};

// Shows the list and reads the choice; both empty (a random name) for an empty list, an empty
// answer or anything that is not one of the numbers.
PickedDomain pickSubdomain(LineReader& reader, const DomainLookupTimings& timings = {});
PickedDomain pickFrom(LineReader& reader, const std::vector<pickerEntry>& entries);

}  // namespace vantro::cli
