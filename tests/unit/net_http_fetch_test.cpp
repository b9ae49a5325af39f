// Request/response HTTP calls against real servers on loopback: what is sent and received, HEAD,
// redirects, time-outs, cancellation, the body cap and refused input.
#include <gtest/gtest.h>

#include "support/wait_until.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/context.hpp"
#include "net/http_fetch.hpp"
#include "support/http_test_server.hpp"
#include "support/net_env_guard.hpp"
#include "support/net_test_servers.hpp"

namespace vantro::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::SilentServer;

using vantro::testing::WaitUntil;

class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loopback servers must be reached directly, whatever the machine's proxy settings.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.Set(name, std::nullopt);
    }
  }
  testing::EnvGuard env_;
};

TEST_F(HttpFetchTest, SendsTheRequestAsGivenAndKeepsTheReplyHeadersInOrder) {
  HttpTestServer server([](const HttpTestRequest&) {
    return HttpTestReply{
        201,
        {{"X-Vantro-Edge", "no-tunnel"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
        "created"};
  });
  HTTPRequest req;
  req.Method = "POST";
  req.URL = server.origin() + "/submit?x=1";
  req.Headers = {{"X-Token", "abc"}, {"X-Empty", ""}};
  req.Body = "hello";
  req.Timeout = 10s;
  auto resp = PerformHTTP(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, "created");
  EXPECT_EQ(resp->Header("x-vantro-edge"), "no-tunnel");
  EXPECT_EQ(resp->Header("set-cookie"), "a=1");  // the first of two
  EXPECT_EQ(resp->Header("X-Missing"), std::nullopt);
  std::vector<std::string> cookies;
  for (const auto& [name, value] : resp->Headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/submit?x=1");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].Header("X-Token"), "abc");
  EXPECT_TRUE(seen[0].HasHeader("X-Empty"));
  // Only what the caller asked for: no form content type, no 100-continue, no Accept.
  EXPECT_FALSE(seen[0].HasHeader("Content-Type"));
  EXPECT_FALSE(seen[0].HasHeader("Expect"));
  EXPECT_FALSE(seen[0].HasHeader("Accept"));
}

TEST_F(HttpFetchTest, HeadGetsStatusAndHeadersWithoutBody) {
  HttpTestServer server([](const HttpTestRequest&) {
    return HttpTestReply{404, {{"X-Vantro-Edge", "no-tunnel"}}, "no tunnel is bound here"};
  });
  HTTPRequest req;
  req.Method = "HEAD";
  req.URL = server.origin() + "/";
  req.Timeout = 10s;
  auto resp = PerformHTTP(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 404);
  EXPECT_EQ(resp->Header("X-Vantro-Edge"), "no-tunnel");
  EXPECT_EQ(resp->Body, "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
}

TEST_F(HttpFetchTest, FollowsRedirectsOnlyWhenAsked) {
  HttpTestServer server([](const HttpTestRequest& r) {
    if (r.target == "/start") return HttpTestReply{302, {{"Location", "/final"}}, "moved"};
    return HttpTestReply{200, {{"X-Final", "yes"}}, "final"};
  });
  struct Case {
    bool follow;
    long status;
    std::string body;
    std::optional<std::string> final_header;
  };
  const std::vector<Case> cases = {{true, 200, "final", "yes"},
                                   {false, 302, "moved", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.follow);
    HTTPRequest req;
    req.URL = server.origin() + "/start";
    req.FollowRedirects = c.follow;
    req.Timeout = 10s;
    auto resp = PerformHTTP(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->Status, c.status);
    EXPECT_EQ(resp->Body, c.body);
    // Only the final response's head is kept.
    EXPECT_EQ(resp->Header("X-Final"), c.final_header);
    EXPECT_EQ(resp->Header("Location").has_value(), !c.follow);
  }
}

TEST_F(HttpFetchTest, TimeOutCoversTheWholeRequest) {
  SilentServer server;
  HTTPRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  req.Timeout = 200ms;
  const auto start = Clock::now();
  auto resp = PerformHTTP(req);
  ASSERT_FALSE(resp);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(resp.error().Is(ErrorKind::Timeout)) << resp.error().message();
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + req.URL + "\": "))
      << resp.error().message();
}

TEST_F(HttpFetchTest, CancellationEndsAWaitingRequestAtOnce) {
  SilentServer server;
  auto ctx = base::Context::WithCancel(nullptr);
  HTTPRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(server.port()) + "/wait";
  req.Timeout = 60s;
  req.Cancel = ctx;
  auto pending = std::async(std::launch::async, [req] { return PerformHTTP(req); });
  ASSERT_TRUE(WaitUntil([&] { return server.accepted() == 1; }));
  ctx->Cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto resp = pending.get();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + req.URL + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(ErrorKind::Cancelled));

  // Already cancelled: fails the same way without a connection.
  auto again = PerformHTTP(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::Cancelled));
}

TEST_F(HttpFetchTest, BodyOverTheCapFailsInsteadOfBeingCut) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  const std::vector<Case> cases = {
      {1024, false, true}, {1025, false, false}, {1024, true, true}, {1025, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.chunked ? " chunked" : " with length"));
    HttpTestServer server([&c](const HttpTestRequest&) {
      HttpTestReply reply;
      reply.body = std::string(c.size, 'x');
      reply.chunked = c.chunked;
      return reply;
    });
    HTTPRequest req;
    req.URL = server.origin() + "/big";
    req.Timeout = 10s;
    req.MaxBodyBytes = 1024;
    auto resp = PerformHTTP(req);
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->Body.size(), c.size);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(),
                "Get \"" + req.URL + "\": response body larger than 1024 bytes");
    }
  }
}

TEST_F(HttpFetchTest, RefusesInputThatWouldSplitTheRequest) {
  HttpTestServer server([](const HttpTestRequest&) { return HttpTestReply{}; });
  const std::string url = server.origin() + "/";
  struct Case {
    std::string method;
    HTTPHeaders headers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.1\r\nX:", {}, "net/http: invalid method \"GET /x HTTP/1.1\\r\\nX:\""},
      {"GET",
       {{"Bad Name", "v"}},
       "Get \"" + url + "\": net/http: invalid header field name \"Bad Name\""},
      {"POST",
       {{"X-Ok", "a\r\nInjected: 1"}},
       "Post \"" + url + "\": net/http: invalid header field value for \"X-Ok\""},
  };
  for (const auto& c : cases) {
    HTTPRequest req;
    req.Method = c.method;
    req.URL = url;
    req.Headers = c.headers;
    auto resp = PerformHTTP(req);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.error);
    EXPECT_TRUE(resp.error().Is(ErrorKind::Invalid));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpFetchTest, TransportErrorNamesTheURLButNotItsPassword) {
  HTTPRequest req;
  req.URL = "http://user:secret@127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/";
  req.Timeout = 10s;
  auto resp = PerformHTTP(req);
  ASSERT_FALSE(resp);
  const std::string& text = resp.error().message();
  EXPECT_TRUE(text.starts_with("Get \"http://user:xxxxx@127.0.0.1:")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_FALSE(resp.error().Is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace vantro::net
