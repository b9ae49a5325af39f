// URL parsing with reasons a person can act on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/url_parse.hpp"

namespace vantro::net {
namespace {

TEST(ParseURLReference, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://[bad", R"(parse "http://[bad": missing ']' in host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://app:8o", R"(parse "http://app:8o": invalid port ":8o" after host)"},
      {"http://exa mple.com", R"(parse "http://exa mple.com": invalid character " " in host name)"},
      {"http://app/a b", R"(parse "http://app/a b": invalid character " " in URL)"},
      {"http://app/%zz", R"(parse "http://app/%zz": invalid URL escape "%zz")"},
      {"http://app/\x01", R"(parse "http://app/\x01": net/url: invalid control character in URL)"},
      {"://app", R"(parse "://app": missing protocol scheme)"},
      {"1http://app", R"(parse "1http://app": first path segment in URL cannot contain colon)"},
  };
  ASSERT_EQ(cases.size(), 9u);
  for (const auto& c : cases) {
    auto parsed = ParseURLReference(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(ParseURLReference, AcceptsServerURLs) {
  for (const char* text : {"https://vantro.dev", "http://127.0.0.1:8080/any/path?x=1",
                           "http://[::1]:4040", "ws://edge.example/ws", "relative/path"}) {
    auto parsed = ParseURLReference(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(std::string(parsed->buffer().data(), parsed->buffer().size()), text);
  }
}

}  // namespace
}  // namespace vantro::net
