#include "config/endpoints.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vantro::config {
namespace {

EnvLookup env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ServiceOrigin, HttpsAnywhereHttpOnlyOnLoopback) {
  struct Case {
    std::string input;
    std::string want;  // empty: rejected
  };
  const std::vector<Case> cases = {
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com"},
      {"HTTPS://Example.com:8443", "https://Example.com:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.45.0.9", "http://127.45.0.9"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://LocalHost", "http://LocalHost"},
      {"http://example.com", ""},
      {"http://128.0.0.1", ""},
      {"http://10.0.0.1:80", ""},
      {"http://[::2]", ""},
      {"http://localhost.example.com", ""},
      {"http://127.0.0.1.nip.io", ""},
      {"ftp://example.com", ""},
      {"ws://localhost", ""},
      {"https://example.com/path", ""},
      {"https://example.com?q=1", ""},
      {"https://example.com#f", ""},
      {"https://user:pw@example.com", ""},
      {"https://example.com:notaport", ""},
      {"https://", ""},
      {"example.com", ""},
      {"/relative", ""},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = ParseServiceOrigin(c.input);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResolveEndpoints, DefaultsWithoutOverrides) {
  auto got = ResolveEndpoints(env({{"VANTRO_SITE_ORIGIN", ""}, {"VANTRO_APP_ORIGIN", "  "}}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->SiteOrigin, VANTRO_DEFAULT_SITE_ORIGIN);
  EXPECT_EQ(got->AppOrigin, VANTRO_DEFAULT_APP_ORIGIN);
  EXPECT_EQ(got->PublicDomain, VANTRO_DEFAULT_PUBLIC_DOMAIN);
  EXPECT_EQ(got->SupportEmail, VANTRO_DEFAULT_SUPPORT_EMAIL);
}

TEST(ResolveEndpoints, OverridesApplied) {
  auto got = ResolveEndpoints(env({{"VANTRO_SITE_ORIGIN", " http://127.0.0.1:5000/ "},
                                   {"VANTRO_APP_ORIGIN", "https://app.test"},
                                   {"VANTRO_PUBLIC_DOMAIN", "tunnels.test"}}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->SiteOrigin, "http://127.0.0.1:5000");
  EXPECT_EQ(got->AppOrigin, "https://app.test");
  EXPECT_EQ(got->PublicDomain, "tunnels.test");
  EXPECT_EQ(got->SupportEmail, VANTRO_DEFAULT_SUPPORT_EMAIL);
}

TEST(ResolveEndpoints, InvalidOverrideNamesTheVariable) {
  for (const std::string name : {"VANTRO_SITE_ORIGIN", "VANTRO_APP_ORIGIN"}) {
    auto got = ResolveEndpoints(env({{name, "http://example.com"}}));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_TRUE(got.error().message().starts_with(name + ": ")) << got.error().message();
    EXPECT_NE(got.error().message().find("\"http://example.com\""), std::string::npos);
  }
}

TEST(Endpoints, InstalledValuesAreServed) {
  SetEndpoints({"https://site.test", "https://app.test", "pub.test", "help@site.test"});
  EXPECT_EQ(SiteOrigin(), "https://site.test");
  EXPECT_EQ(AppOrigin(), "https://app.test");
  EXPECT_EQ(PublicDomain(), "pub.test");
  EXPECT_EQ(SupportEmail(), "help@site.test");
  SetEndpoints(DefaultEndpoints());
}

}  // namespace
}  // namespace vantro::config
