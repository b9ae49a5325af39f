// The static origin over real loopback sockets: option and directory errors, a body streamed
// plain or chunked, a multipart body read by libcurl, and a close that runs once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "net/http_fetch.hpp"
#include "staticsite/static_origin.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::staticsite {
namespace {

net::HTTPResponse Fetch(const std::string& url, net::HTTPHeaders headers = {},
                        std::string method = "GET") {
  net::HTTPRequest request;
  request.URL = url;
  request.Method = std::move(method);
  request.Headers = std::move(headers);
  request.Timeout = std::chrono::seconds(20);
  request.FollowRedirects = false;
  auto reply = net::PerformHTTP(request);
  EXPECT_TRUE(reply) << reply.error().message();
  return reply ? *reply : net::HTTPResponse{};
}

TEST(StaticOptionsTest, RefusesBadOptionsWithTheirOwnWords) {
  EXPECT_EQ(normalizeStaticOptions(false, "", {"br", "br"}).error().message(),
            "precompressed format \"br\" is duplicated");
  EXPECT_EQ(normalizeStaticOptions(false, "", {"zstd", "br"}).error().message(),
            "precompressed[0] must be br or gzip");
  EXPECT_EQ(normalizeStaticOptions(false, "", {"br,", "gzip"}).error().message(),
            "precompressed[1] must be br or gzip");
  EXPECT_EQ(normalizeStaticOptions(false, "max-age=1\nX: y", {}).error().message(),
            "cache_control must be a single valid header line");
  auto ok = normalizeStaticOptions(true, "no-cache", {"gzip, br"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Precompressed, (std::vector<std::string>{"gzip", "br"}));
  EXPECT_EQ(prepareStaticOrigin(".", {.SPA = false, .CacheControl = "", .Precompressed = {"x"}})
                .error()
                .message(),
            "static options: precompressed[0] must be br or gzip");
}

TEST(StaticOriginTest, DirectoryErrorsQuoteTheArgumentAsTyped) {
  vantro::testing::ScopedTempDir dir;
  dir.WriteFile("file.txt", "x");
  const auto missing = prepareStaticOrigin(dir.path() + "/nope", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("static directory \"" + dir.path() + "/nope\": stat "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  const auto file = prepareStaticOrigin(dir.path() + "/file.txt", {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "static path \"" + dir.path() + "/file.txt\" is not a directory");
}

TEST(StaticOriginTest, ServesOverLoopbackAndClosesOnce) {
  vantro::testing::ScopedTempDir dir;
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + "\n";
  dir.WriteFile("big.txt", big);
  dir.WriteFile("big.txt.gz", big.substr(0, 100000));  // any bytes do: never decoded here
  auto origin = prepareStaticOrigin(dir.path(),
                                    {.SPA = false, .CacheControl = "", .Precompressed = {"gzip"}});
  ASSERT_TRUE(origin) << origin.error().message();
  auto other = prepareStaticOrigin(dir.path(), {});
  ASSERT_TRUE(other);
  EXPECT_TRUE((*origin)->Addr.starts_with("127.0.0.1:"));
  EXPECT_NE((*origin)->Addr, (*other)->Addr);
  const std::string base = "http://" + (*origin)->Addr;

  auto whole = Fetch(base + "/big.txt");
  EXPECT_EQ(whole.Status, 200);
  EXPECT_EQ(whole.Body, big);
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(big.size()));

  // No length with Content-Encoding: the body goes chunked.
  auto gz = Fetch(base + "/big.txt", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(gz.Body, big.substr(0, 100000));

  auto parts = Fetch(base + "/big.txt", {{"Range", "bytes=0-3,2000000-2000003"}});
  EXPECT_EQ(parts.Status, 206);
  EXPECT_NE(parts.Body.find(big.substr(2000000, 4)), std::string::npos);
  EXPECT_EQ(parts.Header("Content-Length"), std::to_string(parts.Body.size()));

  auto head = Fetch(base + "/big.txt", {}, "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(big.size()));

  // Concurrent closers all get the first call's result; the port is released.
  Status first, second;
  std::thread t([&] { first = (*origin)->Close(); });
  second = (*origin)->Close();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_TRUE((*origin)->Close());
  net::HTTPRequest after;
  after.URL = base + "/big.txt";
  after.Timeout = std::chrono::seconds(5);
  EXPECT_FALSE(net::PerformHTTP(after));
  EXPECT_TRUE(Close(nullptr));
  EXPECT_TRUE((*other)->Close());
}

TEST(StaticOriginTest, WithStaticServerReturnsTheBodysError) {
  vantro::testing::ScopedTempDir dir;
  std::string seen;
  auto result = withStaticServerOptions(dir.path(), {}, [&](const std::string& addr) -> Status {
    seen = addr;
    return Fail("body failed");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "body failed");
  EXPECT_TRUE(seen.starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace vantro::staticsite
