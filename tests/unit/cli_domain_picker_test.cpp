// The domain picker of interactive mode: which names are offered, how the account's lists are
// read, and which answers pick one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/domain_picker.hpp"

namespace vantro::cli {
namespace {

TEST(DomainPicker, ReservedNamesFirstThenVerifiedCustomDomains) {
  // Reserved subdomains come first, labelled with the base domain; one with a TunnelID stays
  // selectable but is marked in use. Only verified custom domains follow, so a list holding only
  // unverified ones yields no entries.
  const std::vector<domainInfo> domains = {{.ID = 1, .SubDomain = "shop", .TunnelID = ""},
                                           {.ID = 2, .SubDomain = "api", .TunnelID = "tun_9"}};
  const std::vector<customDomainInfo> customs = {
      {.ID = 1, .Domain = "pending.example.com", .Verified = false},
      {.ID = 2, .Domain = "www.example.com", .Verified = true}};
  const auto entries = pickerEntries(domains, customs, "vantro.dev");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "shop.vantro.dev");
  EXPECT_EQ(entries[0].subdomain, "shop");
  EXPECT_EQ(entries[0].custom, "");
  EXPECT_EQ(entries[1].label, "api.vantro.dev (in use)");
  EXPECT_EQ(entries[1].subdomain, "api");
  EXPECT_EQ(entries[2].label, "www.example.com (custom)");
  EXPECT_EQ(entries[2].subdomain, "");
  EXPECT_EQ(entries[2].custom, "www.example.com");
  EXPECT_TRUE(pickerEntries({}, {customs[0]}, "vantro.dev").empty());
}

TEST(DomainPicker, ListsDecodeUpToTheFirstElementThatDoesNotFit) {
  // Decoding keeps the elements before the first one with a wrong field type ("id":"three") and
  // drops it and everything after. A null tunnel_id reads as empty.
  const auto domains = decodeUserDomains(
      R"([{"id":1,"subdomain":"shop","tunnel_id":null},{"id":2,"subdomain":"api","tunnel_id":"t1"},)"
      R"({"id":"three","subdomain":"x"},{"id":4,"subdomain":"late"}])");
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].SubDomain, "shop");
  EXPECT_EQ(domains[0].TunnelID, "");
  EXPECT_EQ(domains[1].ID, 2);
  EXPECT_EQ(domains[1].TunnelID, "t1");

  // A missing verified field reads as false.
  const auto customs = decodeCustomDomains(
      R"([{"id":1,"domain":"a.example","verified":true},{"id":2,"domain":"b.example"}])");
  ASSERT_EQ(customs.size(), 2u);
  EXPECT_TRUE(customs[0].Verified);
  EXPECT_FALSE(customs[1].Verified);

  // An empty body, text that is not JSON, an object instead of an array, and an array of
  // non-objects all give an empty list.
  for (const char* body : {"", "not json", R"({"message":"unauthorized"})", "[1,2]"}) {
    EXPECT_TRUE(decodeUserDomains(body).empty()) << body;
    EXPECT_TRUE(decodeCustomDomains(body).empty()) << body;
  }
}

// The picker reads the answer from a pipe standing in for the console.
PickedDomain Answer(const std::vector<pickerEntry>& entries, const std::string& typed,
                    std::string* shown) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  // The write end is already closed, so the reader reaches end of input once the typed text is
  // used up, which is how the case with no input at all finishes.
  LineReader reader{.fd = fds[0], .buffer = {}, .eof = false};
  ::testing::internal::CaptureStdout();
  // The prompt is printed to stdout, which is captured around this call so the menu text can be
  // compared.
  PickedDomain picked = pickFrom(reader, entries);
  *shown = ::testing::internal::GetCapturedStdout();
  ::close(fds[0]);
  return picked;
}

TEST(DomainPicker, OnlyANumberInRangePicks) {
  const std::vector<pickerEntry> entries = {
      {.label = "shop.vantro.dev", .subdomain = "shop", .custom = ""},
      {.label = "www.example.com (custom)", .subdomain = "", .custom = "www.example.com"}};
  struct Case {
    std::string typed;
    std::string subdomain;
    std::string custom;
  };
  // Only a decimal number from 1 to the entry count picks, and a leading plus and surrounding
  // spaces are accepted. Zero, out of range, negative, words, trailing junk, a number too big to
  // hold, an empty line, or no input all pick nothing, leaving the random choice.
  const std::vector<Case> cases = {
      {"1\n", "shop", ""},  {" 2 \n", "", "www.example.com"},
      {"+1\n", "shop", ""}, {"\n", "", ""},
      {"0\n", "", ""},      {"3\n", "", ""},
      {"-1\n", "", ""},     {"shop\n", "", ""},
      {"1x\n", "", ""},     {"99999999999999999999\n", "", ""},
      {"", "", ""},
  };
  ASSERT_EQ(cases.size(), 11u);
  for (const auto& c : cases) {
    std::string shown;
    const auto picked = Answer(entries, c.typed, &shown);
    EXPECT_EQ(picked.subdomain, c.subdomain) << c.typed;
    EXPECT_EQ(picked.custom, c.custom) << c.typed;
    EXPECT_EQ(shown,
              "\n  Pick a domain (or press Enter for random):\n"
              "    1. shop.vantro.dev\n"
              "    2. www.example.com (custom)\n"
              "\n  Choose: ");
  }

  std::string shown;
  // With no entries the picker shows no prompt and picks nothing.
  const auto none = Answer({}, "1\n", &shown);
  EXPECT_EQ(none.subdomain, "");
  EXPECT_EQ(shown, "");
}

}  // namespace
}  // namespace vantro::cli
