// The static origin over real loopback sockets: option and directory errors, a body streamed
// plain or chunked, a multipart body read by libcurl, and a close that runs once.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "net/http_fetch.hpp"
#include "staticsite/static_origin.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::staticsite {
namespace {

// Redirects are not followed, so 3xx replies stay visible. A transport failure is reported and an
// empty response is returned, so the caller's checks fail instead of crashing.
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

// The arguments are the SPA flag, the Cache-Control value, and the precompressed list. Each
// refusal's exact wording is pinned.
TEST(StaticOptionsTest, RefusesBadOptionsWithTheirOwnWords) {
  EXPECT_EQ(normalizeStaticOptions(false, "", {"br", "br"}).error().message(),
            "precompressed format \"br\" is duplicated");
  EXPECT_EQ(normalizeStaticOptions(false, "", {"zstd", "br"}).error().message(),
            "precompressed[0] must be br or gzip");
  EXPECT_EQ(normalizeStaticOptions(false, "", {"br,", "gzip"}).error().message(),
            "precompressed[1] must be br or gzip");
  EXPECT_EQ(normalizeStaticOptions(false, "max-age=1\nX: y", {}).error().message(),
            "cache_control must be a single valid header line");
  // One element may hold a comma-separated list. It is split in order, so "gzip, br" becomes two
  // entries.
  auto ok = normalizeStaticOptions(true, "no-cache", {"gzip, br"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Precompressed, (std::vector<std::string>{"gzip", "br"}));
  // prepareStaticOrigin passes the option error through with a "static options: " prefix.
  EXPECT_EQ(prepareStaticOrigin(".", {.SPA = false, .CacheControl = "", .Precompressed = {"x"}})
                .error()
                .message(),
            "static options: precompressed[0] must be br or gzip");
}

// Both messages quote the path exactly as given. The missing case also keeps its NotExist kind, so
// callers can test for it.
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
  // Appends numbered lines until the body passes 3 MiB, so each offset holds distinct text and a
  // wrong range shows in the body.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + "\n";
  dir.WriteFile("big.txt", big);
  dir.WriteFile("big.txt.gz", big.substr(0, 100000));  // any bytes do: never decoded here
  auto origin = prepareStaticOrigin(dir.path(),
                                    {.SPA = false, .CacheControl = "", .Precompressed = {"gzip"}});
  ASSERT_TRUE(origin) << origin.error().message();
  // A second origin shows that each one gets its own loopback port.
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

  // Two ranges produce a multipart body. Its length must equal the declared Content-Length,
  // boundaries included.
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
  // Once closed, the port no longer answers, so the request fails.
  EXPECT_FALSE(net::PerformHTTP(after));
  // Closing a null origin counts as success.
  EXPECT_TRUE(Close(nullptr));
  EXPECT_TRUE((*other)->Close());
}

// withStaticServerOptions hands the body the server's address and returns the body's failure
// unchanged.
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

// Reads until the server closes the connection; false when it is still open after 10 s.
bool ClosedByServer(boost::asio::ip::tcp::socket& socket) {
  // SO_RCVTIMEO bounds the blocking read. A timeout ends in an error other than eof or reset,
  // which counts as still open.
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  boost::system::error_code ec;
  std::string sink;
  boost::asio::read(socket, boost::asio::dynamic_buffer(sink), ec);
  // A clean close and a reset both mean the server dropped the connection.
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

TEST(StaticOriginTest, SlowHeadsAndIdleConnectionsAreClosedApart) {
  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  vantro::testing::ScopedTempDir dir;
  dir.WriteFile("a.txt", "a");
  // The 200 ms head limit and the 600 ms idle limit are far enough apart that the test can tell
  // which one closed a connection.
  auto origin =
      prepareStaticOrigin(dir.path(), {}, {.HeaderReadTimeout = 200ms, .IdleTimeout = 600ms});
  ASSERT_TRUE(origin);
  const auto colon = (*origin)->Addr.rfind(':');
  const asio::ip::tcp::endpoint at(
      asio::ip::make_address("127.0.0.1"),
      static_cast<unsigned short>(std::stoi((*origin)->Addr.substr(colon + 1))));
  asio::io_context io;

  // A head that never ends is cut off.
  asio::ip::tcp::socket slow(io);
  slow.connect(at);
  // The head lacks its final blank line, so it never completes and only the head time-out can end
  // it.
  asio::write(slow, asio::buffer(std::string("GET /a.txt HTTP/1.1\r\nHost: x\r\n")));
  EXPECT_TRUE(ClosedByServer(slow));

  // A kept-alive connection may idle past the head time-out, not past the idle one.
  asio::ip::tcp::socket idle(io);
  idle.connect(at);
  asio::write(idle, asio::buffer(std::string("GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  // Returns once the first bytes of the reply arrive, which marks the start of the idle period.
  asio::read(idle, asio::dynamic_buffer(reply), asio::transfer_at_least(1), ec);
  ASSERT_FALSE(ec);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedByServer(idle));
  // 500 ms is well past the 200 ms head limit and just under the 600 ms idle limit, so the idle
  // timer must be the one that closed it.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 500ms);
  EXPECT_TRUE((*origin)->Close());
}

}  // namespace
}  // namespace vantro::staticsite
