// The static handler over a small site: methods, directories and their redirects, hidden
// segments, the single-page fallback, representations chosen by Accept-Encoding, per-
// representation ETags and If-None-Match before anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "staticsite/static_handler.hpp"
#include "staticsite_test_support.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::staticsite {
namespace {

using testing::BodyOf;
using testing::Header;
using testing::Request;

// The single-page fallback serves the root index, so the fallback cases expect this body.
constexpr const char* kIndex = "<!doctype html><title>home</title>";
// Each sibling's content differs from this text, so the body alone shows which representation was
// served.
constexpr const char* kAppJS = "console.log('identity');";

// Builds a site in a temporary directory that covers every case in the tables below. Each test
// changes options_ before its first request.
class StaticHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ".Well-Known" differs from ".well-known" only in case, so the test shows that the exemption
    // for the well-known directory is case-sensitive. "app" exists, but "/app/route" does not, so
    // that request reaches the fallback.
    for (auto dir : {"docs", "empty", ".git", "a", ".well-known", ".Well-Known", "app"}) {
      std::filesystem::create_directory(dir_.path() + "/" + dir);
    }
    dir_.WriteFile("index.html", kIndex);
    dir_.WriteFile("docs/index.html", "docs index");
    dir_.WriteFile("docs/a.html", "page a");
    dir_.WriteFile("app.js", kAppJS);
    // "BROTLI-BYTES" is 12 bytes and differs from the gzip sibling, so a body or length names the
    // chosen encoding.
    dir_.WriteFile("app.js.br", "BROTLI-BYTES");
    // This body is 11 bytes, which is where the Content-Length of 11 and the "bytes 0-3/11" range
    // later come from.
    dir_.WriteFile("app.js.gz", "GZIP-BYTES!");
    // Only a sibling exists here, with no "only.js" beside it. The table expects 404 even when
    // gzip is accepted.
    dir_.WriteFile("only.js.gz", "orphan");
    dir_.WriteFile(".git/config", "secret");
    dir_.WriteFile("a/.env", "secret");
    dir_.WriteFile(".well-known/x", "known");
    dir_.WriteFile(".Well-Known/x", "known");
    // The root is opened after every file is written. The ETag test later rewrites app.js through
    // the same root.
    root_ = *StaticRoot::Open(dir_.path());
  }
  // Builds a new handler on each call, so option changes made in a test body take effect. The
  // method comes last because most calls use GET.
  net::HTTPServerResponse Get(std::string target, HeaderList headers = {},
                              std::string method = "GET") {
    auto handler = staticHandler(root_, options_);
    return handler(Request(std::move(method), std::move(target), std::move(headers)));
  }

  vantro::testing::ScopedTempDir dir_;
  std::shared_ptr<StaticRoot> root_;
  staticOptions options_;
};

struct Case {
  const char* what;
  std::string method;
  std::string target;
  HeaderList headers;
  int status;
  std::string body;                           // "" to skip
  std::map<std::string, std::string> expect;  // header → value; "" means absent
};

// SCOPED_TRACE tags every failure with the case name. Because an empty body skips the comparison,
// a case that needs an empty body, such as HEAD, must check it itself.
void Check(const net::HTTPServerResponse& reply, const Case& c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(reply.status, c.status);
  if (!c.body.empty()) {
    EXPECT_EQ(BodyOf(reply), c.body);
  }
  for (const auto& [name, value] : c.expect) {
    EXPECT_EQ(Header(reply, name), value) << name;
  }
}

// SPA is on, so a miss can fall back to the index, but only when the request's Accept takes
// text/html with q above 0.
TEST_F(StaticHandlerTest, RoutesPathsLikeAStaticServer) {
  options_.SPA = true;
  const HeaderList html = {{"Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8"}};
  // Some outcomes need tracing. "/docs?x=1" redirects to "/docs/" without the query.
  // "/%2e%2e/%2e%2e/etc/passwd" decodes to dot segments that clean back to the root; "/etc/passwd"
  // is not in the site, so an HTML request gets the index with 200. The second-to-last case shows
  // that a malformed escape gives 400 before any lookup.
  const std::vector<Case> cases = {
      {"root index", "GET", "/", {}, 200, kIndex, {{"Content-Type", "text/html; charset=utf-8"}}},
      {"index itself is not redirected", "GET", "/index.html", {}, 200, kIndex, {}},
      {"directory without slash", "GET", "/docs?x=1", {}, 301, "", {{"Location", "/docs/"}}},
      {"directory index", "GET", "/docs/", {}, 200, "docs index", {}},
      {"directory without index, no fallback",
       "GET",
       "/empty/",
       html,
       404,
       "404 page not found\n",
       {}},
      {"file with a slash", "GET", "/docs/a.html/", {}, 301, "", {{"Location", "/docs/a.html"}}},
      {"redirect target is cleaned",
       "GET",
       "/docs//a.html/",
       {},
       301,
       "",
       {{"Location", "/docs/a.html"}}},
      {"lower-case method", "get", "/", {}, 405, "Method not allowed\n", {{"Allow", "GET, HEAD"}}},
      {"POST", "POST", "/", {}, 405, "Method not allowed\n", {{"Allow", "GET, HEAD"}}},
      {".git", "GET", "/.git/config", html, 404, "404 page not found\n", {}},
      {"hidden file below", "GET", "/a/.env", html, 404, "404 page not found\n", {}},
      {"hidden after ..", "GET", "/docs/../a/.env", html, 404, "404 page not found\n", {}},
      {".well-known", "GET", "/.well-known/x", {}, 200, "known", {}},
      {".Well-Known is hidden", "GET", "/.Well-Known/x", html, 404, "404 page not found\n", {}},
      {"fallback for a navigation", "GET", "/app/route", html, 200, kIndex, {}},
      {"no fallback for */*", "GET", "/app/route", {{"Accept", "*/*"}}, 404, "", {}},
      {"no fallback for text/*", "GET", "/app/route", {{"Accept", "text/*"}}, 404, "", {}},
      {"no fallback for text/html;q=0",
       "GET",
       "/app/route",
       {{"Accept", "text/html;q=0"}},
       404,
       "",
       {}},
      {"fallback from a second Accept line",
       "GET",
       "/missing",
       {{"Accept", "image/png"}, {"Accept", "TEXT/HTML"}},
       200,
       kIndex,
       {}},
      {"no fallback through a file", "GET", "/docs/a.html/x", html, 404, "", {}},
      {"no fallback for a backslash", "GET", "/docs\\a.html", html, 404, "", {}},
      {"no fallback for a NUL byte", "GET", "/x%00.html", html, 404, "", {}},
      {"dot-dot stays inside the root", "GET", "/%2e%2e/%2e%2e/etc/passwd", html, 200, kIndex, {}},
      {"bad escape", "GET", "/%zz", {}, 400, "", {}},
      {"sibling without its file", "GET", "/only.js", {{"Accept-Encoding", "gzip"}}, 404, "", {}},
  };
  // Pins the table's length, so a case that is lost or duplicated by mistake fails here.
  ASSERT_EQ(cases.size(), 25u);
  for (const auto& c : cases) Check(Get(c.target, c.headers, c.method), c);
}

// The order br then gzip decides ties between equal weights.
TEST_F(StaticHandlerTest, ChoosesRepresentationsByAcceptEncodingWeights) {
  options_.Precompressed = {"br", "gzip"};
  // Traces: for "br;q=0.5", identity is not listed and keeps its implicit weight of 1, which beats
  // 0.5. For "identity;q=0.1" plus "GZIP;Q=0.2", the lines are merged and names are matched
  // regardless of case, so gzip wins with 0.2. index.html has no siblings, so its 406 carries no
  // Vary.
  const std::vector<Case> cases = {
      {"no header gets identity",
       "GET",
       "/app.js",
       {},
       200,
       kAppJS,
       {{"Content-Encoding", ""}, {"Vary", "Accept-Encoding"}}},
      {"equal weights: br first",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "gzip, br"}},
       200,
       "BROTLI-BYTES",
       {{"Content-Encoding", "br"}}},
      {"gzip heavier",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "gzip;q=1, br;q=0.9"}},
       200,
       "GZIP-BYTES!",
       {{"Content-Encoding", "gzip"}}},
      {"br at 0.5 loses to implicit identity",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "br;q=0.5"}},
       200,
       kAppJS,
       {{"Content-Encoding", ""}}},
      {"identity refused alone",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "identity;q=0"}},
       406,
       "No acceptable representation\n",
       {{"Vary", "Accept-Encoding"}}},
      {"wildcard at 0",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "*;q=0"}},
       406,
       "No acceptable representation\n",
       {{"Vary", "Accept-Encoding"}}},
      {"wildcard picks br", "GET", "/app.js", {{"Accept-Encoding", "*"}}, 200, "BROTLI-BYTES", {}},
      {"case and second line",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "identity;q=0.1"}, {"Accept-Encoding", "GZIP;Q=0.2"}},
       200,
       "GZIP-BYTES!",
       {}},
      {"no sibling: 406 without Vary",
       "GET",
       "/index.html",
       {{"Accept-Encoding", "identity;q=0"}},
       406,
       "No acceptable representation\n",
       {{"Vary", ""}}},
      {"HEAD of gzip",
       "HEAD",
       "/app.js",
       {{"Accept-Encoding", "gzip"}},
       200,
       "",
       {{"Content-Length", "11"},
        {"Content-Encoding", "gzip"},
        {"Content-Type", "text/javascript; charset=utf-8"}}},
      {"range counts compressed bytes",
       "GET",
       "/app.js",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}},
       206,
       "GZIP",
       {{"Content-Range", "bytes 0-3/11"}, {"Content-Encoding", "gzip"}}},
  };
  ASSERT_EQ(cases.size(), 11u);
  for (const auto& c : cases) {
    const auto reply = Get(c.target, c.headers, c.method);
    Check(reply, c);
    // Check treats an empty expected body as "skip", so this line verifies that HEAD sends no
    // bytes.
    if (c.method == "HEAD") {
      EXPECT_EQ(BodyOf(reply), "");
    }
  }
}

// Cache-Control is set so the test can confirm that a 304 keeps it.
TEST_F(StaticHandlerTest, EachRepresentationHasItsOwnStrongTag) {
  options_.Precompressed = {"br"};
  options_.CacheControl = "public, max-age=60";
  const auto identity = Get("/app.js");
  const auto br = Get("/app.js", {{"Accept-Encoding", "br"}});
  const auto tag = Header(identity, "ETag");
  // The tag is 64 characters between two double quotes. There is no "W/" prefix, so it is a strong
  // tag.
  ASSERT_EQ(tag.size(), 66u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_NE(tag, Header(br, "ETag"));

  // A tag gives 304 only for the representation it names; "*" always; weak tags never.
  EXPECT_EQ(Get("/app.js", {{"If-None-Match", tag}}).status, 304);
  // The identity tag does not name the br representation, so the full response comes back.
  EXPECT_EQ(Get("/app.js", {{"If-None-Match", tag}, {"Accept-Encoding", "br"}}).status, 200);
  // A list matches when any of its tags matches. The "x" entry is ignored, and the br tag names
  // the br representation.
  EXPECT_EQ(
      Get("/app.js", {{"If-None-Match", "\"x\", " + Header(br, "ETag")}, {"Accept-Encoding", "br"}})
          .status,
      304);
  EXPECT_EQ(Get("/app.js", {{"If-None-Match", "*"}}).status, 304);
  // A weak tag of the same value never matches here.
  EXPECT_EQ(Get("/app.js", {{"If-None-Match", "W/" + tag}}).status, 200);

  // A match wins over Range and If-Match, and the 304 keeps the tag, Cache-Control and Vary.
  const auto not_modified =
      Get("/app.js", {{"If-None-Match", tag}, {"Range", "bytes=0-1"}, {"If-Match", "\"x\""}});
  // The expected value "" for Content-Length means the header must be absent.
  Check(not_modified, {"304",
                       "GET",
                       "",
                       {},
                       304,
                       "",
                       {{"ETag", tag},
                        {"Cache-Control", "public, max-age=60"},
                        {"Vary", "Accept-Encoding"},
                        {"Content-Length", ""}}});
  EXPECT_EQ(BodyOf(not_modified), "");

  // A tag that does not match makes the date meaningless.
  const auto date = Header(identity, "Last-Modified");
  // With no tag sent, the date alone gives 304. This is the baseline for the next line.
  EXPECT_EQ(Get("/app.js", {{"If-Modified-Since", date}}).status, 304);
  EXPECT_EQ(Get("/app.js", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", date}}).status, 200);

  // The tag follows the content, not the modification time.
  dir_.WriteFile("app.js", "changed");
  EXPECT_NE(Header(Get("/app.js"), "ETag"), tag);
}

TEST(StaticHandlerParts, HiddenSegmentsAndAcceptAndQualities) {
  EXPECT_TRUE(hasBlockedHiddenSegment("/a/../.env"));
  EXPECT_TRUE(hasBlockedHiddenSegment("//x/.hidden/"));
  EXPECT_FALSE(hasBlockedHiddenSegment("/.well-known/acme"));
  EXPECT_TRUE(hasBlockedHiddenSegment("/a/..b"));  // not "..": a name that starts with "."
  EXPECT_FALSE(hasBlockedHiddenSegment("/a/b.c/"));
  // Dot-dot segments are not hidden names, so this path passes here; confinement to the root is
  // handled elsewhere.
  EXPECT_FALSE(hasBlockedHiddenSegment("/../../x"));

  // A quality outside 0..1, a quality that is not a number, or a repeated parameter rejects the
  // element. Any later element with q above 0 accepts, and an empty list accepts nothing.
  EXPECT_TRUE(acceptsHTML({"text/html"}));
  EXPECT_TRUE(acceptsHTML({"text/html;q=0.001"}));
  EXPECT_FALSE(acceptsHTML({"text/html;q=1.5"}));
  EXPECT_FALSE(acceptsHTML({"text/html;q=abc"}));
  EXPECT_FALSE(acceptsHTML({"text/html;level=1;level=2"}));  // a repeated parameter
  EXPECT_TRUE(acceptsHTML({"text/html;q=0, text/html;q=0.5"}));
  EXPECT_FALSE(acceptsHTML({}));

  // Qualities must fall in 0..1 and be plain decimals. Anything else is refused rather than
  // clamped.
  EXPECT_EQ(parseQuality("0.0001"), 0.0001);
  EXPECT_EQ(parseQuality("1"), 1.0);
  EXPECT_FALSE(parseQuality("1.01"));
  EXPECT_FALSE(parseQuality("-0.1"));
  EXPECT_FALSE(parseQuality("inf"));
  EXPECT_FALSE(parseQuality(""));

  // gzip is named on two header lines. The later "GZIP;q=oops" replaces 0.5, and its bad q counts
  // as 0. For br, the first of its three q values, 0.2, is kept. The wildcard is recorded
  // separately with its own weight.
  const auto w = parseAcceptEncoding({"gzip;q=0.5, br;x=1;q=0.2;q=0.9", "GZIP;q=oops, *;q=0.3"});
  EXPECT_EQ(w.weights.at("gzip"), 0.0);  // the later element replaces, an invalid q is 0
  EXPECT_EQ(w.weights.at("br"), 0.2);    // the first q decides
  EXPECT_TRUE(w.wildcard);
  EXPECT_EQ(w.wildcard_weight, 0.3);

  // Tokens are compared regardless of case, so the existing "accept-encoding" blocks a duplicate.
  // "*" already covers everything. Otherwise a second Vary header is appended instead of being
  // merged in.
  HeaderList headers = {{"Vary", "Origin, accept-encoding"}};
  addVary(headers, "Accept-Encoding");
  EXPECT_EQ(headers.size(), 1u);
  headers = {{"Vary", "*"}};
  addVary(headers, "Accept-Encoding");
  EXPECT_EQ(headers.size(), 1u);
  headers = {{"Vary", "Origin"}};
  addVary(headers, "Accept-Encoding");
  EXPECT_EQ(headers.size(), 2u);
}

}  // namespace
}  // namespace vantro::staticsite
