// The request inspector: its ring of entries, its JSON API and page over real loopback HTTP, the
// host guard, and the lifecycle of its web application.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "base/time_format.hpp"
#include "client/inspector.hpp"
#include "client_test_support.hpp"
#include "net/http_fetch.hpp"
#include "support/net_env_guard.hpp"

namespace vantro::client {
namespace {

using nlohmann::json;

// Sends one request through net::PerformHTTP with a 10 s timeout. An empty `host` sets no headers
// at all, and a non-empty one becomes the only header, Host.
Result<net::HTTPResponse> Fetch(const std::string& url, const std::string& host = "",
                                const std::string& method = "GET") {
  net::HTTPRequest request;
  request.Method = method;
  request.URL = url;
  if (!host.empty()) request.Headers = {{"Host", host}};
  request.Timeout = std::chrono::seconds(10);
  return net::PerformHTTP(request);
}

// This process's listening socket on `port`, or -1.
int ListeningSocket(std::uint16_t port) {
  // Walks this process's open descriptors by their names under /proc/self/fd, each of which is a
  // decimal descriptor number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        local.ss_family != AF_INET) {
      continue;
    }
    // sin_port is in network byte order, so it goes through ntohs before being compared with the
    // host-order `port`.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) == port) return fd;
  }
  return -1;
}

// The local time zone for one test; the C library rereads it both ways.
class LocalZone {
 public:
  // Sets TZ through the EnvGuard, then calls tzset so the C library's local-time conversions use
  // the new zone at once.
  explicit LocalZone(const char* tz) {
    env_->Set("TZ", tz);
    tzset();
  }
  // Resetting the optional destroys the EnvGuard first, which restores TZ. Only then does tzset
  // reread the restored value; in the reverse order the test zone would stay in effect.
  ~LocalZone() {
    env_.reset();
    tzset();
  }

 private:
  // Held in an optional built in place so the destructor body can end the guard before calling
  // tzset. A plain member would only be destroyed after the destructor body had run.
  std::optional<vantro::testing::EnvGuard> env_{std::in_place};
};

class InspectorTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. Serve returns the address actually bound, and every
  // test connects to that address.
  void SetUp() override {
    auto bound = inspector.Serve("127.0.0.1:0");
    ASSERT_TRUE(bound) << bound.error().message();
    addr = *bound;
  }

  // The default Host is a loopback name the host guard accepts. A failed fetch is reported and
  // yields a default response, so the test still reaches its own checks.
  net::HTTPResponse Get(const std::string& path, const std::string& host = "127.0.0.1:4040") {
    auto reply = Fetch("http://" + addr + path, host);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : net::HTTPResponse{};
  }

  // Records a bare GET with no tunnel name, remote address, headers or body and returns the new
  // id. In a fresh inspector ids start at 1, which the next test counts on.
  std::int64_t Record(const std::string& path) {
    return inspector.recordStartForTunnel("", "GET", path, "", {}, "", false);
  }

  Inspector inspector;
  std::string addr;
};

// 101 records go into a ring of 100, so id 1 is evicted. The list then reports a total of 100,
// with id 101 first and id 2 last.
TEST_F(InspectorTest, KeepsTheLastHundredNewestFirst) {
  for (int i = 1; i <= 101; ++i) EXPECT_EQ(Record("/r" + std::to_string(i)), i);

  auto list = json::parse(Get("/api/entries").Body);
  ASSERT_EQ(list["total"], 100);
  ASSERT_EQ(list["entries"].size(), 100u);
  EXPECT_EQ(list["entries"][0]["id"], 101);
  EXPECT_EQ(list["entries"][0]["path"], "/r101");
  EXPECT_EQ(list["entries"][99]["id"], 2);

  // An evicted entry answers with the same plain-text 404 as an unknown path.
  const auto gone = Get("/api/entries/1");
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Body, "404 page not found\n");
  EXPECT_EQ(Get("/api/entries/2").Status, 200);

  // Finishing an entry that has left the ring changes nothing.
  inspector.patchRequestBody(1, "late", false);
  // Patching and finishing an id that has left the ring must neither fail nor re-create it: get(1)
  // stays empty and the snapshot still holds exactly 100.
  inspector.recordFinish(1, 200, {}, "", false, "", std::chrono::system_clock::now());
  EXPECT_FALSE(inspector.get(1));
  EXPECT_EQ(inspector.snapshot().size(), 100u);
}

TEST_F(InspectorTest, EntryJSONKeepsKeyOrderAndEscapesMarkup) {
  const auto id = inspector.recordStartForTunnel(
      "<web>", "POST", "/a?x=1&y=<b>", "203.0.113.9",
      {{"Content-Type", "application/json"}, {"X-Tag", "a"}, {"X-Tag", "b"}}, "", false);
  // In progress: status and duration 0, no response keys, bodies left out.
  auto pending = json::parse(Get("/api/entries/" + std::to_string(id)).Body);
  // Before recordFinish the entry has status and duration 0 and no response_headers key.
  // request_body is absent too, although recordStartForTunnel received an empty body.
  EXPECT_EQ(pending["status"], 0);
  EXPECT_EQ(pending["duration_micros"], 0);
  EXPECT_FALSE(pending.contains("response_headers"));
  EXPECT_FALSE(pending.contains("request_body"));

  // The `true` flags here and in recordFinish mark the bodies as truncated. They come back below
  // as request_body_truncated and response_body_truncated.
  inspector.patchRequestBody(id, R"({"a":1})", true);
  inspector.recordFinish(id, 201, {{"Content-Type", "text/plain"}}, "done", true, "cut short",
                         std::chrono::system_clock::now() - std::chrono::milliseconds(3));
  const auto reply = Get("/api/entries/" + std::to_string(id));
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
  ASSERT_TRUE(reply.Body.ends_with("}\n"));
  // The raw text: "<", ">" and "&" never appear unescaped, keys come in their fixed order.
  EXPECT_EQ(reply.Body.find_first_of("<>&"), std::string::npos) << reply.Body;
  EXPECT_NE(reply.Body.find(R"("path":"/a?x=1\u0026y=\u003cb\u003e")"), std::string::npos);

  // ordered_json keeps keys in document order, whereas plain json would sort them and hide the
  // order being checked.
  const auto entry = nlohmann::ordered_json::parse(reply.Body);
  std::vector<std::string> keys;
  for (const auto& item : entry.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "tunnel_name", "method", "path", "request_headers", "request_body",
                      "request_body_truncated", "status", "response_headers", "response_body",
                      "response_body_truncated", "started_at", "duration_micros", "remote_addr",
                      "error"}));
  EXPECT_EQ(entry["tunnel_name"], "<web>");
  // Headers are an array of name/value pairs, so a repeated name like X-Tag keeps both values in
  // their order.
  EXPECT_EQ(entry["request_headers"],
            json::parse(R"([["Content-Type","application/json"],["X-Tag","a"],["X-Tag","b"]])"));
  // Bodies are base64 of the bytes passed in: {"a":1} becomes "eyJhIjoxfQ==" and "done" becomes
  // "ZG9uZQ==".
  EXPECT_EQ(entry["request_body"], "eyJhIjoxfQ==");
  EXPECT_EQ(entry["request_body_truncated"], true);
  EXPECT_EQ(entry["status"], 201);
  EXPECT_EQ(entry["response_body"], "ZG9uZQ==");
  EXPECT_GE(entry["duration_micros"].get<std::int64_t>(), 3000);
  EXPECT_EQ(entry["error"], "cut short");

  // The list holds the same entry without its bodies (their flags stay); headers missing
  // entirely read null.
  Record("/bare");
  auto list = json::parse(Get("/api/entries").Body);
  // An entry recorded with an empty header list reads null, not an empty array.
  EXPECT_EQ(list["entries"][0]["request_headers"], nullptr);
  // The list entry must equal the full entry with only the two body keys removed, so both
  // truncation flags stay in the list.
  json without_bodies = json::parse(reply.Body);
  without_bodies.erase("request_body");
  without_bodies.erase("response_body");
  EXPECT_EQ(list["entries"][1], without_bodies);
  const std::string started = list["started_at"];
  // The list-level started_at is exactly 20 characters: whole seconds with a Z suffix, no fraction
  // and no numeric offset.
  EXPECT_EQ(started.size(), 20u) << started;  // 2026-01-02T15:04:05Z
  EXPECT_EQ(started.back(), 'Z');
}

TEST_F(InspectorTest, StartTimeIsUTCWhateverTheLocalZone) {
  // The zones, in POSIX form, are nine hours east, three and a half hours west, and UTC. A local
  // time wrongly marked Z would parse hours away from now and fail the age bounds below.
  for (const char* tz : {"<+09>-9", "<-0330>3:30", "UTC"}) {
    LocalZone zone(tz);
    const auto list = json::parse(Get("/api/entries").Body);
    const auto started = base::ParseRFC3339(list["started_at"].get<std::string>());
    ASSERT_TRUE(started) << started.error().message();
    const auto age = std::chrono::system_clock::now() - *started;
    EXPECT_GE(age, std::chrono::seconds(0)) << tz << " " << list["started_at"];
    EXPECT_LT(age, std::chrono::minutes(1)) << tz << " " << list["started_at"];
  }
}

// A listener that fails for good ends serving, with one log line instead of endless retries.
TEST_F(InspectorTest, FailedListenerEndsServingWithALogLine) {
  testing::LogCapture logs;
  // The port is the text after the last colon of the bound address, which also works for a
  // bracketed IPv6 form.
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Finds the inspector's own listening descriptor so the test can break it from outside the
  // inspector.
  const int fd = ListeningSocket(port);
  ASSERT_GE(fd, 0);
  // Every accept on a listener shut down for reading fails with EINVAL.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  // Waits for the log line instead of sleeping, because the failure is noticed by the serving
  // side, not by this thread.
  ASSERT_TRUE(logs.WaitFor("[INSPECTOR] serve ended: "));
  // Exactly one inspector line is logged, carrying the accept error text, and no "Accept error"
  // line appears.
  EXPECT_EQ(logs.Matching("[INSPECTOR]"),
            std::vector<std::string>{"[INSPECTOR] serve ended: accept tcp " + addr +
                                     ": invalid argument"});
  EXPECT_EQ(logs.Count("Accept error"), 0u);
  // Close still reports success after the serve loop has already ended by itself.
  EXPECT_TRUE(inspector.Close());
}

TEST(InspectorHostGuardTest, AllowsOnlyLocalhostAndAddressLiterals) {
  struct Case {
    const char* host;
    bool allowed;
  };
  // Allowed are the name localhost in any letter case and IP literals, with or without a port,
  // including bracketed IPv6 with a zone. Any other name is refused, even one that starts with
  // localhost or embeds an IP, and so is an empty host.
  const std::vector<Case> cases = {
      {"localhost:4040", true},
      {"LocalHost", true},
      {"127.0.0.1:4040", true},
      {"[::1]:4040", true},
      {"::1", true},
      {"[fe80::1%eth0]:4040", true},
      {"10.1.2.3", true},
      {"evil.example:4040", false},
      {"localhost.evil.example", false},
      {"", false},
      {"127.0.0.1.nip.io:4040", false},
      {"[evil]:4040", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(inspectorHostAllowed(tc.host), tc.allowed) << tc.host;
  }
}

TEST_F(InspectorTest, ServesLocalNamesAndRefusesOthers) {
  for (const char* host : {"localhost:4040", "127.0.0.1:4040", "[::1]:4040"}) {
    const auto reply = Get("/api/entries", host);
    EXPECT_EQ(reply.Status, 200) << host;
    // Allowed replies carry the frame-ancestors policy; the refused reply below carries no
    // X-Frame-Options header at all.
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "frame-ancestors 'none'") << host;
  }
  const auto refused = Get("/api/entries", "attacker.example:4040");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "inspector: host not allowed\n");
  EXPECT_FALSE(refused.Header("X-Frame-Options"));
}

TEST_F(InspectorTest, RoutesThePageAndAnswersUnknownPathsWith404) {
  // A non-numeric, empty or partly numeric id gets a 404. So does a well-formed id with no entry,
  // and so does any path outside the page and API.
  for (const char* path :
       {"/api/entries/abc", "/api/entries/", "/favicon.ico", "/api/entries/1x", "/api/entries/7"}) {
    const auto reply = Get(path);
    EXPECT_EQ(reply.Status, 404) << path;
    EXPECT_EQ(reply.Body, "404 page not found\n") << path;
  }
  const auto page = Get("/");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_NE(page.Body.find("<title>Vantro Inspector</title>"), std::string::npos);
  // Methods are not told apart.
  auto head = Fetch("http://" + addr + "/api/entries", "localhost", "HEAD");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Status, 200);
}

TEST_F(InspectorTest, ServeTwiceKeepsOneServerAndCloseStopsIt) {
  // A second Serve, even asking for port 0, returns the first bound address instead of binding
  // again.
  auto again = inspector.Serve("127.0.0.1:0");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, addr);

  // After Close the port refuses connections, so the fetch fails. A second Close finds nothing to
  // do and still succeeds.
  ASSERT_TRUE(inspector.Close());
  auto after = Fetch("http://" + addr + "/");
  EXPECT_FALSE(after);
  EXPECT_TRUE(inspector.Close());  // again: nothing to do
}

TEST(InspectorListenTest, TakenPortFailsAndRecordingGoesOn) {
  boost::asio::io_context io;
  // A separate acceptor holds the port, so the inspector's bind fails with "address already in
  // use".
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  Inspector inspector;
  auto bound = inspector.Serve(address);
  ASSERT_FALSE(bound);
  // The listener's error text is nested under an "inspector listen <address>: " prefix.
  EXPECT_EQ(bound.error().message(), "inspector listen " + address + ": listen tcp " + address +
                                         ": bind: address already in use");
  // Recording does not depend on serving: after a failed Serve, ids still start at 1 and entries
  // are kept.
  EXPECT_EQ(inspector.recordStartForTunnel("web", "GET", "/", "", {}, "", false), 1);
  EXPECT_EQ(inspector.snapshot().size(), 1u);
  EXPECT_TRUE(inspector.Close());
}

TEST(InspectorListenTest, ReportsTheAddressTheListenerHas) {
  Inspector inspector;
  // An empty host binds the wildcard address. It is reported as the IPv6 or IPv4 any-address with
  // the real port in place of 0.
  auto wildcard = inspector.Serve(":0");
  ASSERT_TRUE(wildcard) << wildcard.error().message();
  EXPECT_TRUE(wildcard->starts_with("[::]:") || wildcard->starts_with("0.0.0.0:")) << *wildcard;
  EXPECT_FALSE(wildcard->ends_with(":0"));

  Inspector by_name;
  auto named = by_name.Serve("localhost:0");
  ASSERT_TRUE(named) << named.error().message();
  // The name localhost is reported as the IPv4 loopback address.
  EXPECT_TRUE(named->starts_with("127.0.0.1:")) << *named;

  Inspector broken;
  // An address without a port is a listen error; no default port is filled in.
  auto refused = broken.Serve("127.0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "inspector listen 127.0.0.1: listen tcp: address 127.0.0.1: missing port in address");
}

TEST_F(InspectorTest, RecordsAndServesConcurrently) {
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      auto reply = Fetch("http://" + addr + "/api/entries", "localhost");
      // ASSERT_TRUE inside the lambda only returns from the lambda, ending the poller; gtest still
      // records the failure.
      ASSERT_TRUE(reply && reply->Status == 200);
    }
  });
  std::vector<std::thread> proxies;
  // Four threads each record, patch and finish 150 entries, 600 in all, while the poller keeps
  // reading the API.
  for (int t = 0; t < 4; ++t) {
    proxies.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        const auto id =
            inspector.recordStartForTunnel("t", "GET", "/", "", {{"A", "b"}}, "", false);
        inspector.patchRequestBody(id, "body", false);
        inspector.recordFinish(id, 200, {{"C", "d"}}, "reply", false, "",
                               std::chrono::system_clock::now());
      }
    });
  }
  for (auto& p : proxies) p.join();
  done = true;
  poller.join();

  const auto entries = inspector.snapshot();
  // Of the 600 recorded, the ring keeps 100, each finished with 200. Distinct ids no larger than
  // 600 show that no id was handed out twice or skipped past the count.
  ASSERT_EQ(entries.size(), 100u);
  std::set<std::int64_t> ids;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Status, 200);
    ids.insert(e.ID);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_LE(*ids.rbegin(), 600);
}

}  // namespace
}  // namespace vantro::client

namespace vantro::client {
namespace {

// ?q= keeps the entries that hold the text anywhere a developer would look, in any letter case,
// bodies included although the list leaves them out.
TEST_F(InspectorTest, FilterMatchesEveryPartOfAnEntry) {
  const auto a = inspector.recordStartForTunnel("", "POST", "/hooks/stripe", "",
                                                {{"X-Kind", "Invoice"}}, "", false);
  inspector.patchRequestBody(a, R"({"customer":"ACME-42"})", false);
  inspector.recordFinish(a, 201, {{"Content-Type", "text/plain"}}, "created order 7", false, "",
                         std::chrono::system_clock::now());
  const auto b = inspector.recordStartForTunnel("", "GET", "/health", "", {}, "", false);
  inspector.recordFinish(b, 503, {}, "", false, "", std::chrono::system_clock::now());

  // Queries travel URL-encoded, so %20 is a space and %2F a slash. They match the method, path,
  // status, header names and values, and bodies, ignoring case. An empty query returns every
  // entry, newest first.
  const struct {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"post", {a}},           {"HEALTH", {b}},  {"503", {b}},       {"x-kind", {a}},
      {"invoice", {a}},        {"acme-42", {a}}, {"order%207", {a}}, {"text%2Fplain", {a}},
      {"nothing-like-it", {}}, {"", {b, a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto list = json::parse(Get("/api/entries?q=" + c.query).Body);
    std::vector<std::int64_t> ids;
    for (const auto& e : list["entries"]) {
      ids.push_back(e["id"]);
      // Even when the match was found in a body, list entries leave the bodies out.
      EXPECT_FALSE(e.contains("request_body"));
    }
    EXPECT_EQ(ids, c.ids);
    // total counts the entries that pass the filter, not the whole ring.
    EXPECT_EQ(list["total"], c.ids.size());
  }
}

}  // namespace
}  // namespace vantro::client
