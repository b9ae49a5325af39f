// HTTP tunnels of the development edge: visitor requests on the main listener carried as HTTP
// frames over client slots that the test drives by hand, the tunnel policy, and WebSocket
// upgrades carried as raw byte streams.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.hpp"
#include "edge/edge_http_policy.hpp"
#include "edge/edge_server.hpp"
#include "protocol/binary_frames.hpp"
#include "protocol/http_start_documents.hpp"
#include "protocol/messages.hpp"
#include "unit/edge_test_peer.hpp"

namespace vantro::edge {
namespace {

using namespace test_peer;
using protocol::HeaderFields;

// Largest payload of one HTTP frame: ReadBody checks request chunks against it and Answer cuts
// response bodies at it.
constexpr std::size_t kMaxChunk = 32 * 1024;

// ---- policy, without sockets ------------------------------------------------------------

TEST(EdgeHTTPPolicyTest, AddressAllowedMatchesRangesOfTheSameFamily) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string visitor;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, "203.0.113.9", true},
      {{"10.0.0.0/8"}, "10.200.1.1", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.1.2.0/23"}, "10.1.3.255", true},  // a length off the byte boundary
      {{"10.1.2.0/23"}, "10.1.4.0", false},
      {{"192.168.1.7/32"}, "192.168.1.8", false},
      {{"2001:db8::/32"}, "2001:db8:1::5", true},
      {{"2001:db8::/32"}, "2001:db9::", false},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},  // a dual-stack listener's view of IPv4
      {{"0.0.0.0/0"}, "::1", false},
      {{"::/0"}, "10.0.0.1", false},
      {{"10.0.0.0/8", "127.0.0.0/8"}, "127.0.0.1", true},
      {{"not a range"}, "127.0.0.1", false},  // a broken list lets nobody in
  };
  for (const auto& c : cases) {
    // The failure message shows only the first range of each case.
    EXPECT_EQ(AddressAllowed(c.cidrs, boost::asio::ip::make_address(c.visitor)), c.want)
        << c.visitor << " in " << (c.cidrs.empty() ? "(none)" : c.cidrs[0]);
  }
}

TEST(EdgeHTTPPolicyTest, BasicAuthComparesTheDigestOfTheExactHeaderValue) {
  // The stored digest is of the whole header value, scheme included, so a lower-case "basic", one
  // changed password letter or a shortened digest all fail.
  const std::string header = "Basic " + base::Base64Encode(std::string_view("user:pass"));
  const std::string digest = base::Sha256Hex(header);
  EXPECT_TRUE(BasicAuthMatches(digest, header));
  EXPECT_FALSE(BasicAuthMatches(digest, std::nullopt));
  EXPECT_FALSE(BasicAuthMatches(digest, "basic " + header.substr(6)));
  EXPECT_FALSE(
      BasicAuthMatches(digest, "Basic " + base::Base64Encode(std::string_view("user:pasS"))));
  EXPECT_FALSE(BasicAuthMatches(digest.substr(1), header));
}

TEST(EdgeHTTPPolicyTest, RateLimiterCountsFixedWindowsPerVisitor) {
  RateLimiter limiter;
  const auto t0 = RateLimiter::Clock::now();
  const auto window = std::chrono::seconds(10);
  // Admit returns 0 when it admits, otherwise the whole seconds until the visitor's window closes.
  // The window opens at t0, so the third request at t0+1s waits 10 - 1 = 9 s, and one at t0+9.5s
  // waits the remaining half second rounded up to 1.
  EXPECT_EQ(limiter.Admit("t", "a", 2, window, t0), 0);
  EXPECT_EQ(limiter.Admit("t", "a", 2, window, t0 + 1s), 0);
  EXPECT_EQ(limiter.Admit("t", "a", 2, window, t0 + 1s), 9);  // until the window closes
  EXPECT_EQ(limiter.Admit("t", "a", 2, window, t0 + 9500ms), 1);
  EXPECT_EQ(limiter.Admit("t", "b", 2, window, t0 + 1s), 0);   // another visitor
  EXPECT_EQ(limiter.Admit("u", "a", 2, window, t0 + 1s), 0);   // another tunnel
  EXPECT_EQ(limiter.Admit("t", "a", 2, window, t0 + 10s), 0);  // a new window
  // Dropping tunnel t removes its windows for a and b, leaving only u's window for a.
  limiter.ForgetTunnel("t");
  EXPECT_EQ(limiter.Size(), 1u);

  // Windows of visitors long gone do not pile up.
  for (int i = 0; i < 5000; ++i) limiter.Admit("v", std::to_string(i), 1, window, t0);
  // After 11 s every window from t0 has closed; if none were dropped the limiter would hold 1 +
  // 5000 + 3500 = 8501 entries, so under 5000 shows expired ones are pruned as new visitors
  // arrive.
  for (int i = 0; i < 3500; ++i) limiter.Admit("w", std::to_string(i), 1, window, t0 + 11s);
  EXPECT_LT(limiter.Size(), 5000u);
}

TEST(EdgeHTTPPolicyTest, GateChecksNetworkThenRateThenCredentials) {
  const std::string good = "Basic " + base::Base64Encode(std::string_view("u:p"));
  protocol::HTTPPolicy policy;
  policy.AllowCIDRs = {"127.0.0.0/8"};
  policy.BasicAuthSHA256 = base::Sha256Hex(good);
  policy.RateLimitCount = 2;
  policy.RateLimitWindowS = 60;
  PolicyGate gate;
  const auto inside = boost::asio::ip::make_address("127.0.0.1");
  const auto outside = boost::asio::ip::make_address("192.0.2.1");
  const auto t0 = RateLimiter::Clock::now();
  struct Step {
    boost::asio::ip::address visitor;
    std::optional<std::string> authorization;
    int want;
  };
  // The steps share one gate and one instant, so each step's count carries over to the next.
  const std::vector<Step> steps = {
      {outside, good, 403},         // refused networks use up nothing
      {outside, good, 403},         //
      {outside, good, 403},         //
      {inside, std::nullopt, 401},  // a missing password counts against the rate
      {inside, good, 0},            //
      {inside, good, 429},          // so the right one is now too many
  };
  int n = 0;
  for (const auto& s : steps) {
    const auto verdict = gate.Check("t", policy, s.visitor, s.authorization, t0);
    EXPECT_EQ(verdict.Status, s.want) << "step " << n++;
  }
  // All steps fell at t0 in a 60 s window, so the wait is the full 60 seconds.
  EXPECT_EQ(gate.Check("t", policy, inside, good, t0).RetryAfterSeconds, 60);
}

// ---- visitors over real sockets ---------------------------------------------------------

// A visitor of the edge's main listener. Its socket runs on a thread of its own and, unless
// paused, reads everything that arrives; the test looks at what came.
class HttpVisitor {
 public:
  // The receive buffer is set before connecting so it applies to the connection from the start; a
  // small buffer with reading off makes the edge's writes stop draining quickly. The work guard
  // keeps ioc_.run() alive while no read is pending.
  explicit HttpVisitor(std::uint16_t port, bool reading = true, int receive_buffer = 0)
      : work_(ioc_.get_executor()) {
    error_code ec;
    socket_.open(tcp::v4(), ec);
    if (receive_buffer > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // A failed connect is only recorded; the thread still starts so the destructor always has one
    // to join.
    connected_ = !ec;
    thread_ = std::thread([this] { ioc_.run(); });
    if (reading) Resume();
  }
  ~HttpVisitor() {
    // The close runs on the socket's own thread so it never races a pending read; releasing the
    // guard then lets run() return once the cancelled read's handler has run.
    asio::post(ioc_, [this] {
      error_code ignored;
      socket_.close(ignored);
    });
    work_.reset();
    thread_.join();
  }

  bool connected() const { return connected_; }

  bool Send(std::string bytes) {
    // The bytes live in a shared_ptr that the handler holds until the write completes, and the
    // write is posted so the socket is only touched on its own thread. Returns false on a write
    // error or when kWait passes first.
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(ioc_, [this, data, done] {
      asio::async_write(socket_, asio::buffer(*data),
                        [data, done](error_code ec, std::size_t) { done->set_value(!ec); });
    });
    return result.wait_for(kWait) == std::future_status::ready && result.get();
  }

  // Starts the read loop; a visitor made with reading off needs exactly one call, since each loop
  // keeps a read of its own on the socket.
  void Resume() {
    asio::post(ioc_, [this] { ReadMore(); });
  }

  std::string Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::size_t ReceivedSize() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  bool WaitForEnd(std::chrono::milliseconds timeout = kWait) {
    return WaitUntil([&] { return ended_.load(); }, timeout);
  }

  // The next whole response after the ones taken before.
  std::optional<http::response<http::string_body>> NextResponse(bool head_request = false) {
    std::optional<http::response<http::string_body>> out;
    WaitUntil([&] {
      out = ParseAt(head_request);
      return out.has_value() || ended_.load();
    });
    if (!out) out = ParseAt(head_request);
    return out;
  }

 private:
  // Parses from taken_, the end of the last response handed out; taken_ moves only when a whole
  // response parsed, so a partial one is parsed again from its start next time. Eager parsing
  // takes the body in the same put calls, no body limit allows the 32 MiB response, and skip(true)
  // lets a HEAD reply with Content-Length 1234 finish without body bytes.
  std::optional<http::response<http::string_body>> ParseAt(bool head_request) {
    const std::string raw = Received();
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    if (head_request) parser.skip(true);
    std::size_t at = taken_;
    error_code ec;
    while (!parser.is_done() && at < raw.size()) {
      at += parser.put(asio::buffer(raw.data() + at, raw.size() - at), ec);
      // A parse error counts the same as no response yet.
      if (ec) return std::nullopt;
    }
    if (!parser.is_done()) return std::nullopt;
    taken_ = at;
    return parser.release();
  }

  void ReadMore() {
    // Only one read is outstanding at a time; each completion appends its bytes under mu_ and
    // issues the next read. Any error, end of stream included, sets ended_ and stops the loop.
    socket_.async_read_some(asio::buffer(buffer_), [this](error_code ec, std::size_t n) {
      {
        std::lock_guard lock(mu_);
        received_.append(buffer_.data(), n);
      }
      if (ec) {
        ended_ = true;
        return;
      }
      ReadMore();
    });
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::socket socket_{ioc_};
  std::thread thread_;
  bool connected_ = false;
  std::array<char, 64 * 1024> buffer_{};
  mutable std::mutex mu_;
  std::string received_;  // guarded by mu_
  std::atomic<bool> ended_{false};
  std::size_t taken_ = 0;  // test thread only
};

// Builds a response-start frame whose JSON payload carries the status, the headers (nullopt sends
// none) and the offline flag.
std::string StartFrame(const std::string& id, int status, std::optional<HeaderFields> headers,
                       bool offline = false) {
  return Text(protocol::EncodeBinaryHTTPResponseStart(
      id, protocol::EncodeJSON(protocol::HTTPResponseStartPayload{status, headers, offline})));
}

// One response chunk; eof marks the last, which may be empty.
std::string ChunkFrame(const std::string& id, const std::string& bytes, bool eof) {
  return Text(protocol::EncodeBinaryHTTPChunk(protocol::FrameHTTPResponseChunk, id,
                                              protocol::AsBytes(bytes), eof));
}

// extra must be whole header lines, each ending in CRLF, before the final CRLF that closes the
// head; Get("a.edge.test") gives "GET / HTTP/1.1\r\nHost: a.edge.test\r\n\r\n".
std::string Get(const std::string& host, const std::string& target = "/",
                const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

struct RequestStart {
  std::string tunnel;
  std::string id;
  protocol::HTTPRequestStartPayload head;
};

class EdgeHTTPTest : public EdgeTestBase {
 protected:
  static protocol::TunnelCreateResponseData Create(TestClient& client,
                                                   std::optional<protocol::HTTPPolicy> policy = {},
                                                   const std::string& proto = "http") {
    protocol::TunnelCreateData req;
    req.Protocol = proto;
    req.HTTPPolicy = std::move(policy);
    return CreateTunnel(client, std::move(req));
  }

  // The next message must be a request start.
  static std::optional<RequestStart> NextStart(TestClient& client,
                                               std::chrono::milliseconds timeout = kWait) {
    // nullopt means nothing arrived within the timeout.
    auto raw = client.ReadRaw(timeout);
    if (!raw) return std::nullopt;
    auto frame = protocol::DecodeBinaryHTTPRequestStart(protocol::AsBytes(*raw));
    if (!frame) {
      // A frame of any other kind fails the test, showing its size and first 80 bytes.
      ADD_FAILURE() << "expected a request start, got " << raw->size()
                    << " bytes: " << raw->substr(0, 80);
      return std::nullopt;
    }
    auto head = protocol::DecodeHTTPRequestStartDocument(protocol::AsText(frame->JSONPayload));
    EXPECT_TRUE(head) << protocol::AsText(frame->JSONPayload);
    if (!head) return std::nullopt;
    return RequestStart{std::string(frame->TunnelID), std::string(frame->RequestID),
                        std::move(*head)};
  }

  // Request-body chunks of one request until the flagged one; each within the frame size.
  static std::string ReadBody(TestClient& client, const std::string& id) {
    std::string out;
    for (;;) {
      auto raw = client.ReadRaw();
      if (!raw) {
        ADD_FAILURE() << "the body ended without its last chunk";
        break;
      }
      auto chunk = protocol::DecodeBinaryHTTPChunk(protocol::AsBytes(*raw));
      // A frame must decode as a chunk and its first byte must also name a request chunk.
      if (!chunk || raw->front() != protocol::FrameHTTPRequestChunk) {
        ADD_FAILURE() << "expected a request chunk, got " << raw->substr(0, 80);
        break;
      }
      EXPECT_EQ(chunk->RequestID, id);
      EXPECT_LE(chunk->Payload.size(), kMaxChunk);
      out.append(protocol::AsText(chunk->Payload));
      if (chunk->Eof) break;
    }
    return out;
  }

  // Sends the start, the body in kMaxChunk pieces and a closing empty chunk with eof set; a 100
  // KiB body goes as three 32 KiB pieces, one of 4 KiB, then the eof chunk. An empty body sends
  // only the start and the eof chunk.
  static void Answer(TestClient& client, const std::string& id, int status,
                     std::optional<HeaderFields> headers, const std::string& body,
                     bool offline = false) {
    ASSERT_TRUE(client.Send(StartFrame(id, status, std::move(headers), offline), true));
    for (std::size_t at = 0; at < body.size(); at += kMaxChunk) {
      ASSERT_TRUE(client.Send(ChunkFrame(id, body.substr(at, kMaxChunk), false), true));
    }
    ASSERT_TRUE(client.Send(ChunkFrame(id, "", true), true));
  }

  // The edge answers a health check after everything it queued before: the next message must be
  // that answer, so nothing else was on its way. Also proves the slot's reader got this far.
  static void ExpectNothingMore(TestClient& client) {
    ASSERT_TRUE(
        client.Send(Encode(MessageType::HealthCheck, "req_sync", protocol::HealthCheckData{true})));
    auto raw = client.ReadRaw();
    ASSERT_TRUE(raw);
    // A binary frame still queued ahead of the health answer would arrive first and fail to decode
    // as a message.
    auto msg = protocol::DecodeMessage(*raw);
    ASSERT_TRUE(msg) << "unexpected frame of " << raw->size() << " bytes";
    EXPECT_EQ(msg->Type, MessageType::HealthCheckResponse);
  }
};

TEST_F(EdgeHTTPTest, RequestsTravelAsFramesAndAnswersStreamBack) {
  auto client = Login("vantro-http");
  const auto tunnel = Create(*client);
  HttpVisitor visitor(edge_->Port());
  ASSERT_TRUE(visitor.connected());

  // Repeated names keep their order; fields about the connection stay at the edge.
  const std::string body = Pattern(300 * 1024 + 7, 1);
  ASSERT_TRUE(visitor.Send("POST /up/load?x=1&y=two HTTP/1.1\r\nHost: " + tunnel.SubDomain +
                           ":8443\r\nX-Tag: a\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\nX-Tag: b\r\n\r\n" + body));
  // Connection and Keep-Alive never reach the client, while Host keeps its :8443 port.
  auto start = NextStart(*client);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->tunnel, tunnel.TunnelID);
  EXPECT_EQ(start->head.Method, "POST");
  EXPECT_EQ(start->head.Path, "/up/load?x=1&y=two");
  // Lines of one name keep their order; the parser files a repeat next to its first line.
  const HeaderFields want_fields = {{"Host", tunnel.SubDomain + ":8443"},
                                    {"X-Tag", "a"},
                                    {"X-Tag", "b"},
                                    {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(start->head.Headers, want_fields);
  EXPECT_TRUE(start->head.HasBody);
  EXPECT_EQ(start->head.RemoteAddr, "127.0.0.1");
  EXPECT_TRUE(ReadBody(*client, start->id) == body);
  // The request stays in flight until the client answers it.
  EXPECT_EQ(edge_->HTTPRequestsInFlight(), 1u);

  // No length from the client: chunked to the visitor; its framing fields are the edge's own.
  const std::string answer = Pattern(100 * 1024, 2);
  // The "Bad Name" field and the value holding a CRLF are dropped whole, and the client's own
  // Transfer-Encoding gives way to the edge's chunked framing.
  Answer(*client, start->id, 201,
         HeaderFields{{"X-Reply", "1"},
                      {"Transfer-Encoding", "chunked"},
                      {"Bad Name", "x"},
                      {"X-Split", "a\r\nInjected: yes"},
                      {"X-Reply", "2"}},
         answer);
  auto res = visitor.NextResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 201);
  EXPECT_TRUE(res->body() == answer);
  EXPECT_TRUE(res->chunked());
  std::vector<std::string> replies;
  for (const auto& f : *res) {
    if (f.name_string() == "X-Reply") replies.emplace_back(f.value());
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(res->count("Injected"), 0u);
  EXPECT_EQ(res->count("X-Split"), 0u);

  // The same connection carries the next request; a chunked upload arrives as plain bytes.
  ASSERT_TRUE(
      visitor.Send("PUT /c HTTP/1.1\r\nHost: " + tunnel.SubDomain +
                   "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto second = NextStart(*client);
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, start->id);
  EXPECT_EQ(second->head.Headers, (HeaderFields{{"Host", tunnel.SubDomain}}));
  EXPECT_TRUE(second->head.HasBody);
  EXPECT_EQ(ReadBody(*client, second->id), "helloabc");
  // With a Content-Length from the client the reply is passed on unchunked.
  Answer(*client, second->id, 200, HeaderFields{{"Content-Length", "2"}}, "ok");
  res = visitor.NextResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_FALSE(res->chunked());
  EXPECT_EQ((*res)[http::field::content_length], "2");
  EXPECT_EQ(res->body(), "ok");

  // Without a body nothing follows the start; HEAD gets the length but no bytes.
  ASSERT_TRUE(visitor.Send("HEAD /h HTTP/1.1\r\nHost: " + tunnel.SubDomain + "\r\n\r\n"));
  auto third = NextStart(*client);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->head.HasBody);
  Answer(*client, third->id, 200, HeaderFields{{"Content-Length", "1234"}}, "");
  res = visitor.NextResponse(true);
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)[http::field::content_length], "1234");
  // Nothing else reached the client, all three requests leave the in-flight count, and the edge
  // received exactly three response starts.
  ExpectNothingMore(*client);
  EXPECT_TRUE(WaitUntil([&] { return edge_->HTTPRequestsInFlight() == 0; }));
  EXPECT_EQ(edge_->ReceivedFrames(protocol::FrameHTTPResponseStart), 3u);
}

TEST_F(EdgeHTTPTest, TunnelHostsNeverReachTheControlEndpoint) {
  auto client = Login("vantro-hosts");
  const auto http_tunnel = Create(*client);
  const auto tcp_tunnel = Create(*client, std::nullopt, "tcp");

  HttpVisitor visitor(edge_->Port());
  // /ws on a tunnel's host is a tunnel request answered by the client, not by the edge's own
  // control endpoint.
  ASSERT_TRUE(visitor.Send(Get(http_tunnel.SubDomain, "/ws")));
  auto start = NextStart(*client);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->head.Path, "/ws");
  Answer(*client, start->id, 200, HeaderFields{}, "from the tunnel");
  auto res = visitor.NextResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "from the tunnel");

  // A TCP tunnel's name answers no HTTP, and without the no-tunnel marker: it is bound.
  auto reply = HttpRequest(edge_->Port(), tcp_tunnel.SubDomain, http::verb::get, "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->marker, "");
  ExpectNothingMore(*client);
}

TEST_F(EdgeHTTPTest, PolicyIsEnforcedBeforeAnythingReachesTheClient) {
  const std::string good = "Basic " + base::Base64Encode(std::string_view("user:pass"));
  struct Attempt {
    std::string authorization;  // empty: none sent
    int want;                   // 0: passes to the client
  };
  struct Case {
    std::string name;
    protocol::HTTPPolicy policy;
    std::vector<Attempt> attempts;
  };
  protocol::HTTPPolicy far_network, near_network, auth, rate;
  far_network.AllowCIDRs = {"10.0.0.0/8", "192.168.0.0/16"};
  near_network.AllowCIDRs = {"10.0.0.0/8", "127.0.0.0/8"};
  auth.BasicAuthSHA256 = base::Sha256Hex(good);
  rate.RateLimitCount = 2;
  rate.RateLimitWindowS = 60;
  // A want of 0 means the client must answer before the visitor gets its 200; any other want is
  // the edge's own refusal.
  const std::vector<Case> cases = {
      {"network refused", far_network, {{"", 403}}},
      {"network allowed", near_network, {{"", 0}}},
      {"credentials",
       auth,
       {{"", 401},
        {"Basic " + base::Base64Encode(std::string_view("user:wrong")), 401},
        {good, 0}}},
      {"rate", rate, {{"", 0}, {"", 0}, {"", 429}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh client, tunnel and visitor, so rate counts from one case cannot carry
    // into the next.
    auto client = Login("vantro-policy-" + std::to_string(++n));
    const auto tunnel = Create(*client, c.policy);
    HttpVisitor visitor(edge_->Port());
    for (const auto& a : c.attempts) {
      const std::string extra =
          a.authorization.empty() ? "" : "Authorization: " + a.authorization + "\r\n";
      ASSERT_TRUE(visitor.Send(Get(tunnel.SubDomain, "/", extra)));
      // Only passing requests reach the client; refused ones are answered by the edge alone.
      if (a.want == 0) {
        auto start = NextStart(*client);
        ASSERT_TRUE(start);
        Answer(*client, start->id, 200, HeaderFields{}, "in");
      }
      auto res = visitor.NextResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), a.want == 0 ? 200 : a.want);
      if (a.want == 401) {
        EXPECT_EQ((*res)[http::field::www_authenticate], "Basic realm=\"vantro\"");
      }
      if (a.want == 429) {
        const int retry = std::stoi(std::string((*res)[http::field::retry_after]));
        EXPECT_GE(retry, 1);
        EXPECT_LE(retry, 60);
      }
    }
    // Proves none of the refused requests reached the client.
    ExpectNothingMore(*client);
  }
}

TEST_F(EdgeHTTPTest, HostRewriteReplacesTheHostInPlace) {
  protocol::HTTPPolicy policy;
  policy.HostRewrite = "internal.example:8080";
  auto client = Login("vantro-rewrite");
  const auto tunnel = Create(*client, policy);
  HttpVisitor visitor(edge_->Port());
  ASSERT_TRUE(visitor.Send("GET /r HTTP/1.1\r\nX-Before: 1\r\nHost: " + tunnel.SubDomain +
                           "\r\nX-After: 2\r\n\r\n"));
  auto start = NextStart(*client);
  ASSERT_TRUE(start);
  // The rewritten Host stays between X-Before and X-After, where the original stood.
  EXPECT_EQ(start->head.Headers,
            (HeaderFields{{"X-Before", "1"}, {"Host", "internal.example:8080"}, {"X-After", "2"}}));
}

TEST_F(EdgeHTTPTest, UpstreamFailuresShowTheEdgesOfflinePage) {
  struct Case {
    std::string name;
    int status;
    std::optional<HeaderFields> headers;
    bool offline;
    bool want_page;
  };
  // A start with no headers, or with the offline flag set, gets the edge's own HTML page and
  // status 502, even when the client said 503; a 502 that carries headers passes through with the
  // client's body.
  const std::vector<Case> cases = {
      {"502 without headers", 502, std::nullopt, false, true},
      {"upstream offline", 503, HeaderFields{}, true, true},
      {"the upstream's own 502", 502, HeaderFields{{"Content-Type", "text/plain"}}, false, false},
  };
  auto client = Login("vantro-offline");
  const auto tunnel = Create(*client);
  HttpVisitor visitor(edge_->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(visitor.Send(Get(tunnel.SubDomain)));
    auto start = NextStart(*client);
    ASSERT_TRUE(start);
    // The body is sent in every case but only shows when the edge does not use its page.
    Answer(*client, start->id, c.status, c.headers, "the client's body", c.offline);
    auto res = visitor.NextResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 502);
    if (c.want_page) {
      EXPECT_NE(res->body().find("502 Bad Gateway"), std::string::npos) << res->body();
      EXPECT_EQ((*res)[http::field::content_type], "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(res->body(), "the client's body");
    }
  }
  ExpectNothingMore(*client);
  EXPECT_TRUE(WaitUntil([&] { return edge_->HTTPRequestsInFlight() == 0; }));
}

TEST_F(EdgeHTTPTest, AnswersCountOnlyFromTheSlotThatCarriesTheRequest) {
  // One loop: requests then take turns over the slots whatever loop a visitor lands on.
  auto options = Options();
  options.Loops = 1;
  StartEdge(options);
  // Two logins under one client id are two slots of the same client.
  auto first = Login("vantro-slots");
  auto second = Login("vantro-slots");
  auto stranger = Login("vantro-stranger", "tok-other");
  const auto tunnel = Create(*first);

  // Requests take turns over the client's slots.
  HttpVisitor a(edge_->Port()), b(edge_->Port());
  ASSERT_TRUE(a.Send(Get(tunnel.SubDomain, "/a")));
  auto on_first = NextStart(*first);
  ASSERT_TRUE(on_first);
  ASSERT_TRUE(b.Send(Get(tunnel.SubDomain, "/b")));
  auto on_second = NextStart(*second);
  ASSERT_TRUE(on_second);
  EXPECT_EQ(on_first->head.Path, "/a");
  EXPECT_EQ(on_second->head.Path, "/b");

  // Frames for /a's request id sent from the client's other slot and from another account are
  // ignored; the visitor later receives only the genuine answer.
  for (TestClient* intruder : {second.get(), stranger.get()}) {
    ASSERT_TRUE(intruder->Send(StartFrame(on_first->id, 418, HeaderFields{}), true));
    ASSERT_TRUE(intruder->Send(ChunkFrame(on_first->id, "injected", true), true));
    ExpectNothingMore(*intruder);  // its reader has handled both
  }
  Answer(*first, on_first->id, 200, HeaderFields{}, "genuine");
  auto res = a.NextResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "genuine");
  // /a is forgotten once its response is written, which may be just after the visitor has it;
  // /b is still waiting.
  EXPECT_TRUE(WaitUntil([&] { return edge_->HTTPRequestsInFlight() == 1u; }))
      << edge_->HTTPRequestsInFlight() << " requests in flight";
}

TEST_F(EdgeHTTPTest, LargeResponsesStreamWhileTheyArrive) {
  auto client = Login("vantro-large");
  const auto tunnel = Create(*client);
  HttpVisitor visitor(edge_->Port());
  ASSERT_TRUE(visitor.Send(Get(tunnel.SubDomain, "/big")));
  auto start = NextStart(*client);
  ASSERT_TRUE(start);

  // 32 MiB of response, sent in 1024 frames of 32 KiB.
  const std::string body = Pattern(32 * 1024 * 1024, 5);
  ASSERT_TRUE(client->Send(
      StartFrame(start->id, 200, HeaderFields{{"Content-Length", std::to_string(body.size())}}),
      true));
  ASSERT_TRUE(client->Send(ChunkFrame(start->id, body.substr(0, kMaxChunk), false), true));
  // The visitor has the head and the first piece long before the client has sent the rest.
  EXPECT_TRUE(WaitUntil([&] { return visitor.ReceivedSize() > kMaxChunk; }));
  for (std::size_t at = kMaxChunk; at < body.size(); at += kMaxChunk) {
    ASSERT_TRUE(client->Send(ChunkFrame(start->id, body.substr(at, kMaxChunk), false), true));
  }
  ASSERT_TRUE(client->Send(ChunkFrame(start->id, "", true), true));
  auto res = visitor.NextResponse();
  ASSERT_TRUE(res);
  // Sizes are compared first so a mismatch prints two numbers rather than two huge bodies.
  EXPECT_EQ(res->body().size(), body.size());
  EXPECT_TRUE(res->body() == body);
}

TEST_F(EdgeHTTPTest, VisitorThatStopsReadingEndsOnlyItsOwnRequest) {
  auto options = Options();
  // Short timings let the edge give up on the stalled visitor within the loop below.
  options.Timings.VisitorQueueWait = 50ms;
  options.Timings.WriteTimeout = 1s;
  StartEdge(options);
  auto client = Login("vantro-slow");
  const auto tunnel = Create(*client);
  // Reading is off and the receive buffer is 4 KiB, so the edge's writes to this visitor soon stop
  // draining.
  HttpVisitor slow(edge_->Port(), /*reading=*/false, 4096);
  ASSERT_TRUE(slow.Send(Get(tunnel.SubDomain, "/slow")));
  auto start = NextStart(*client);
  ASSERT_TRUE(start);

  ASSERT_TRUE(client->Send(StartFrame(start->id, 200, HeaderFields{}), true));
  const std::string piece = Pattern(kMaxChunk, 6);
  int sent = 0;
  // Keeps pushing 32 KiB pieces until the edge drops the request, at most 4000 pieces (125 MiB);
  // every send that succeeds shows the slot is still being read.
  while (edge_->HTTPRequestsInFlight() > 0 && sent < 4000) {
    ASSERT_TRUE(client->Send(ChunkFrame(start->id, piece, false), true));
    ++sent;
  }
  EXPECT_EQ(edge_->HTTPRequestsInFlight(), 0u) << "the slow request was never ended";
  // Once resumed, the visitor must see its connection close having received less than was sent.
  slow.Resume();
  EXPECT_TRUE(slow.WaitForEnd());
  EXPECT_LT(slow.ReceivedSize(), sent * kMaxChunk);

  // The slot kept going for everyone else.
  HttpVisitor next(edge_->Port());
  ASSERT_TRUE(next.Send(Get(tunnel.SubDomain, "/next")));
  auto other = NextStart(*client);
  ASSERT_TRUE(other);
  Answer(*client, other->id, 200, HeaderFields{}, "fine");
  auto res = next.NextResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
}

// How a request ends when its tunnel, its slot or its client's answer goes missing.
TEST_F(EdgeHTTPTest, PendingRequestsAreAnsweredWhenTheirTunnelOrSlotEnds) {
  struct Case {
    std::string name;
    bool response_begun;
    std::function<void(EdgeServer&, std::unique_ptr<TestClient>&, const std::string& tunnel)> end;
    int want_status;  // 0: the connection closes mid-response
  };
  const auto destroy = [](EdgeServer&, std::unique_ptr<TestClient>& c, const std::string& t) {
    // Sends TunnelDestroy over the client's own slot.
    ASSERT_TRUE(
        c->Send(Encode(MessageType::TunnelDestroy, "req_destroy", protocol::TunnelDestroyData{t})));
  };
  const std::vector<Case> cases = {
      {"destroyed", false, destroy, 502},
      {"expired", false,
       [](EdgeServer& e, std::unique_ptr<TestClient>&, const std::string& t) {
         ASSERT_TRUE(e.ExpireTunnel(t));
       },
       502},
      {"slot dropped", false,
       [](EdgeServer&, std::unique_ptr<TestClient>& c, const std::string&) { c.reset(); }, 502},
      {"destroyed mid-response", true, destroy, 0},
      {"never answered", false, nullptr, 504},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Options();
    // Only the never-answered case shortens the response timeout, to 200 ms, so its 504 comes
    // quickly.
    if (!c.end) options.Timings.HTTPResponseTimeout = 200ms;
    // Each case starts a fresh edge.
    StartEdge(options);
    auto client = Login("vantro-end-" + std::to_string(++n));
    const auto tunnel = Create(*client);
    HttpVisitor visitor(edge_->Port());
    ASSERT_TRUE(visitor.Send(Get(tunnel.SubDomain)));
    auto start = NextStart(*client);
    ASSERT_TRUE(start);
    if (c.response_begun) {
      ASSERT_TRUE(client->Send(StartFrame(start->id, 200, HeaderFields{}), true));
      ASSERT_TRUE(client->Send(ChunkFrame(start->id, "part", false), true));
      // "part\r\n" ends the chunked encoding of the first piece, so the visitor already holds a
      // begun response before the tunnel goes.
      EXPECT_TRUE(WaitUntil([&] { return visitor.Received().ends_with("part\r\n"); }));
    }
    if (c.end) c.end(*edge_, client, tunnel.TunnelID);

    if (c.want_status == 0) {
      EXPECT_TRUE(visitor.WaitForEnd());
      // The begun response can never complete, so no whole response parses.
      EXPECT_FALSE(visitor.NextResponse().has_value());
    } else {
      auto res = visitor.NextResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), c.want_status);
    }
    EXPECT_TRUE(WaitUntil([&] { return edge_->HTTPRequestsInFlight() == 0; }));
  }
}

TEST_F(EdgeHTTPTest, WebSocketUpgradeBecomesARawByteStream) {
  struct Case {
    std::string name;
    bool client_fails;
  };
  const std::vector<Case> cases = {{"carried", false}, {"client cannot connect", true}};
  protocol::HTTPPolicy policy;
  policy.HostRewrite = "ws.internal";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Login("vantro-ws-" + std::to_string(++n));
    const auto tunnel = Create(*client, policy);
    const std::string tail =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    HttpVisitor visitor(edge_->Port());
    // Bytes right behind the upgrade request are part of the stream too.
    ASSERT_TRUE(visitor.Send("GET /chat?room=1 HTTP/1.1\r\nHost: " + tunnel.SubDomain + "\r\n" +
                             tail + "early"));

    // An upgrade does not travel as HTTP frames: the client gets a connect event for a new
    // connection id, then the request bytes as data forwards, with Host rewritten to ws.internal.
    auto raw = client->ReadRaw();
    ASSERT_TRUE(raw);
    auto connect = protocol::DecodeBinaryConnectionEvent(protocol::AsBytes(*raw));
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->TunnelID, tunnel.TunnelID);
    EXPECT_EQ(connect->Event, protocol::kEventConnect);
    const std::string conn(connect->ConnectionID);
    const std::string want = "GET /chat?room=1 HTTP/1.1\r\nHost: ws.internal\r\n" + tail + "early";
    std::string got;
    // The bytes may arrive over several forwards, so reading goes on until the whole expected
    // length is in.
    while (got.size() < want.size()) {
      auto data = client->ReadRaw();
      ASSERT_TRUE(data);
      auto decoded = protocol::DecodeBinaryDataForward(protocol::AsBytes(*data));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->ConnectionID, conn);
      got.append(protocol::AsText(decoded->Payload));
    }
    EXPECT_EQ(got, want);
    // While upgraded, the visitor counts as an open visitor connection.
    EXPECT_EQ(edge_->OpenVisitorConnections(), 1u);

    // A connect failure answers the visitor with 502 and closes it.
    if (c.client_fails) {
      ASSERT_TRUE(client->Send(Text(protocol::EncodeBinaryConnectionEvent(
                                   tunnel.TunnelID, conn, protocol::kEventConnectFail)),
                               true));
      auto res = visitor.NextResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 502);
      EXPECT_TRUE(visitor.WaitForEnd());
    } else {
      // The 101 and the bytes after it reach the visitor raw, exactly as the client sent them.
      const std::string down = "HTTP/1.1 101 Switching Protocols\r\n\r\nframes";
      ASSERT_TRUE(client->Send(
          Text(protocol::EncodeBinaryDataForward(tunnel.TunnelID, conn, protocol::AsBytes(down))),
          true));
      EXPECT_TRUE(WaitUntil([&] { return visitor.Received() == down; }));
      ASSERT_TRUE(visitor.Send("up"));
      auto data = client->ReadRaw();
      ASSERT_TRUE(data);
      auto decoded = protocol::DecodeBinaryDataForward(protocol::AsBytes(*data));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(protocol::AsText(decoded->Payload), "up");
      // A disconnect event from the client closes the visitor.
      ASSERT_TRUE(client->Send(Text(protocol::EncodeBinaryConnectionEvent(
                                   tunnel.TunnelID, conn, protocol::kEventDisconnect)),
                               true));
      EXPECT_TRUE(visitor.WaitForEnd());
    }
    // The visitor connection is released in both cases, and nothing further is left queued for the
    // client.
    EXPECT_TRUE(WaitUntil([&] { return edge_->OpenVisitorConnections() == 0; }));
    ExpectNothingMore(*client);
  }
}

}  // namespace
}  // namespace vantro::edge
