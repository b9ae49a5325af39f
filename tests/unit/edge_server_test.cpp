// The development edge over real loopback sockets, driven by a small Beast WebSocket peer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.hpp"
#include "edge/edge_server.hpp"
#include "protocol/binary_frames.hpp"
#include "protocol/messages.hpp"
#include "support/log_capture.hpp"
#include "unit/edge_test_peer.hpp"

namespace vantro::edge {
namespace {

using namespace test_peer;

// Builds the smallest well-formed tunnel request. It is for tests that send a TunnelCreate
// themselves rather than through Create, which would fill in these same defaults, such as a
// request sent before authentication or one the edge is told never to answer.
protocol::TunnelCreateData TcpCreate() {
  protocol::TunnelCreateData req;
  req.LocalAddr = "127.0.0.1:22";
  req.Protocol = "tcp";
  return req;
}

// Parses the payload as JSON so comparisons ignore key order and spacing. An empty Data gives a
// null json value instead of reaching parse, which would throw on empty input.
nlohmann::json DataOf(const protocol::Message& msg) {
  return msg.Data.empty() ? nlohmann::json() : nlohmann::json::parse(msg.Data);
}

// A self-signed certificate and key for 127.0.0.1, written as PEM files.
bool WriteSelfSignedCert(const std::string& cert_path, const std::string& key_path) {
  // Generates an EC key on the P-256 curve; null on failure. The certificate object is allocated
  // even if this fails, so both are checked together below.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    // X.509 versions are zero-based, so 2 here means a v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from now for 3600 seconds, one hour, which comfortably covers one
    // test run.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // The subject CN is the loopback address the TLS peer dials. Reusing the subject as the
    // issuer, then signing with the certificate's own key, makes it self-signed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // X509_sign returns the signature length, so any value above zero means success.
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    // Both files are opened before either is checked. Each handle that did open is closed, even
    // when the other open or a write failed. Because of short-circuiting, the key is not written
    // if the certificate write fails.
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  // These frees run on every path, including the early key or certificate allocation failure,
  // since both functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// Each test starts with a fresh edge built from Options() in SetUp. Tests that need other options
// call StartEdge again, which replaces the server held in edge_.
class EdgeServerTest : public ::testing::Test {
 protected:
  // The authentication test shows how each token entry reaches the grant. The second field becomes
  // max_tunnels, the third vpn_access and the fourth tunnel_duration_secs, and zero or false
  // values are left out of the reply. So tok-basic grants nothing beyond a session, and
  // tok-limited caps a client at two tunnels.
  static EdgeOptions Options() {
    EdgeOptions o;
    o.Domain = "edge.test";
    o.Tokens = {
        {"tok-basic", 0, false, 0ns},
        {"tok-limited", 2, false, 0ns},
        {"tok-vpn", 5, true, 1h},
        {"tok-short", 0, false, 200ms},
    };
    // These are the only custom domains a tunnel may bind. Any other name is refused with a
    // warning, as the tunnel tests show.
    o.CustomDomains = {"app.example.com", "shop.example.com"};
    o.Timings.StopGrace = 1s;
    return o;
  }

  // Every test begins with the default edge running, so edge_->Port() is usable right away.
  void SetUp() override { StartEdge(Options()); }

  // An ASSERT inside a helper returns only from the helper. The failure is still recorded, but the
  // calling test keeps running.
  void StartEdge(EdgeOptions options) {
    auto started = EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    // Move-assigning into edge_ destroys any edge started earlier. This is how the version test
    // gets a separately configured server for each case.
    edge_ = std::move(*started);
  }

  // Dial returns an empty string on success and an error text otherwise. EXPECT rather than ASSERT
  // records a failed dial but still hands back the client, so the test fails on its next read.
  std::unique_ptr<TestClient> Connect() {
    auto client = std::make_unique<TestClient>();
    const std::string error = client->Dial(edge_->Port());
    EXPECT_EQ(error, "");
    return client;
  }

  // Sends one request and returns the next message from the edge.
  template <class T>
  protocol::Message Call(TestClient& client, MessageType type, const std::string& id,
                         const T& payload) {
    // Call pairs a request with the next message read, not with the reply carrying its id. A
    // notice the edge pushes on its own, such as TunnelExpired, would be returned in the reply's
    // place.
    EXPECT_TRUE(client.Send(Encode(type, id, payload)));
    auto reply = client.Read();
    EXPECT_TRUE(reply) << "no reply to " << protocol::String(type);
    // With no reply, a default Message comes back, so the caller's type checks fail instead of
    // dereferencing an empty optional.
    return reply.value_or(protocol::Message{});
  }

  // Every login uses the fixed request id "req_auth", the version string "1.0.0" and 2 as the last
  // field. Only the token and the client id vary.
  protocol::AuthResponseData Auth(TestClient& client, const std::string& token,
                                  const std::string& client_id) {
    auto reply = Call(client, MessageType::AuthRequest, "req_auth",
                      protocol::AuthRequestData{token, client_id, "1.0.0", 2});
    EXPECT_EQ(reply.Type, MessageType::AuthResponse);
    protocol::AuthResponseData data;
    EXPECT_TRUE(protocol::UnmarshalData(reply, data));
    return data;
  }

  // Login connects and authenticates in one step, expecting success. The tunnel tests build on it
  // to get an authenticated peer.
  std::unique_ptr<TestClient> Login(const std::string& token, const std::string& client_id) {
    auto client = Connect();
    EXPECT_TRUE(Auth(*client, token, client_id).Success);
    return client;
  }

  // Protocol and local address are filled in only when empty. Tests can pass {} or WithLabel and
  // still send a valid tcp request, while explicit values such as "udp" or "http" go through
  // unchanged.
  protocol::TunnelCreateResponseData Create(TestClient& client, protocol::TunnelCreateData req) {
    if (req.Protocol.empty()) req.Protocol = "tcp";
    if (req.LocalAddr.empty()) req.LocalAddr = "127.0.0.1:22";
    auto reply = Call(client, MessageType::TunnelCreate, "req_create", req);
    // Printing reply.Data on a type mismatch shows the ErrorResponse text when the edge rejected
    // the request outright rather than answering it.
    EXPECT_EQ(reply.Type, MessageType::TunnelCreateResponse) << reply.Data;
    protocol::TunnelCreateResponseData data;
    EXPECT_TRUE(protocol::UnmarshalData(reply, data));
    return data;
  }

  // Only the names are set here; Create supplies the protocol and local address when the request
  // is sent.
  protocol::TunnelCreateData WithLabel(std::string label, std::string custom = "") {
    protocol::TunnelCreateData req;
    req.SubDomain = std::move(label);
    req.CustomDomain = std::move(custom);
    return req;
  }

  std::unique_ptr<EdgeServer> edge_;
};

// ---- authentication ----------------------------------------------------------------------

TEST_F(EdgeServerTest, AuthAnswersOnTheSameConnectionWithTheGrant) {
  // want_data is compared as exact JSON text, so key order and which optional fields are left out
  // are both part of what is checked.
  struct Case {
    std::string token;
    std::string want_data;  // "<session>" stands for the session id
  };
  const std::vector<Case> cases = {
      {"tok-basic", R"({"success":true,"session_id":"<session>"})"},
      {"tok-vpn",
       R"({"success":true,"session_id":"<session>","tunnel_duration_secs":3600,"max_tunnels":5,"vpn_access":true})"},
      // Sub-second grants still read as expiring.
      {"tok-short", R"({"success":true,"session_id":"<session>","tunnel_duration_secs":1})"},
      {"", R"({"success":false,"message":"session token is required"})"},
      {"tok-unknown", R"({"success":false,"message":"invalid session token"})"},
  };
  ASSERT_FALSE(cases.empty());
  int n = 0;
  for (const auto& c : cases) {
    auto client = Connect();
    // Every case gets its own id so the echo of reply.ID can be checked. For example, n = 1 gives
    // "req_1_00aa11bb22cc".
    const std::string id = "req_" + std::to_string(++n) + "_00aa11bb22cc";
    auto reply =
        Call(*client, MessageType::AuthRequest, id,
             protocol::AuthRequestData{c.token, "vantro-client-" + std::to_string(n), "1.0.0", 2});
    EXPECT_EQ(reply.Type, MessageType::AuthResponse) << c.token;
    EXPECT_EQ(reply.ID, id);
    std::string data = reply.Data;
    // Session ids are random. Any "sess_" id followed by 16 lowercase hex digits becomes the
    // placeholder before comparing, and an id in any other form stays as it is, failing the
    // compare.
    static const std::regex session(R"("session_id":"sess_[0-9a-f]{16}")");
    data = std::regex_replace(data, session, R"("session_id":"<session>")");
    EXPECT_EQ(data, c.want_data) << c.token;
  }
}

// Three connections authenticate with one token. The two presenting the same client id must land
// in one session, and the third, with another id, in its own.
TEST_F(EdgeServerTest, ConnectionsOfOneClientShareASession) {
  auto a = Connect();
  auto b = Connect();
  auto other = Connect();
  const auto first = Auth(*a, "tok-basic", "vantro-one");
  const auto second = Auth(*b, "tok-basic", "vantro-one");
  const auto third = Auth(*other, "tok-basic", "vantro-two");
  ASSERT_TRUE(first.Success && second.Success && third.Success);
  EXPECT_EQ(first.SessionID, second.SessionID);
  EXPECT_NE(first.SessionID, third.SessionID);

  // A client id is public; presenting it with another token must not join that client.
  auto intruder = Connect();
  // The same client id presented with a different token is refused. The message names the conflict
  // rather than calling the token bad, even though tok-vpn is a valid token.
  const auto refused = Auth(*intruder, "tok-vpn", "vantro-one");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "client_id is in use by another session");

  // Slots lists every open connection, authenticated or not, so the refused one still counts
  // toward four. The checks on slots[0] and slots[3] rely on Slots returning connections in the
  // order they were opened.
  ASSERT_TRUE(WaitUntil([&] { return edge_->Slots().size() == 4; }));
  const auto slots = edge_->Slots();
  EXPECT_EQ(slots[0].ClientID, "vantro-one");
  EXPECT_TRUE(slots[0].Authenticated);
  EXPECT_EQ(slots[3].ClientID, "vantro-one");
  EXPECT_FALSE(slots[3].Authenticated);
}

// The log is checked for both tokens: the accepted one and the rejected one.
TEST_F(EdgeServerTest, TokensNeverReachTheLogInTheClear) {
  testing::LogCapture log;

  auto ok = Connect();
  EXPECT_TRUE(Auth(*ok, "tok-basic", "vantro-log").Success);
  auto bad = Connect();
  EXPECT_FALSE(Auth(*bad, "wrong-secret-token-123", "vantro-log2").Success);
  ASSERT_TRUE(WaitUntil([&] {
    // WaitUntil polls because log lines can be written after the replies that the Auth calls
    // already received.
    return log.Lines().size() >= 4;  // two "opened" and two authentication lines
  }));
  bool saw_failure = false;
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("tok-basic"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-secret-token-123"), std::string::npos) << line;
    // The failure line shows only a masked token: its first four characters followed by four
    // asterisks. For example, "wrong-secret-token-123" is logged as "wron****".
    if (line.find("authentication failed for client vantro-log2") != std::string::npos) {
      saw_failure = true;
      EXPECT_NE(line.find("(token wron****)"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(saw_failure);
}

// ---- tunnels -----------------------------------------------------------------------------

TEST_F(EdgeServerTest, RequestedSubdomainIsGrantedWhenFreeAndValid) {
  // A free, valid label is granted under the edge's domain, and the tunnel id has the form "tun_"
  // plus 16 hex digits.
  auto owner = Login("tok-basic", "vantro-owner");
  auto got = Create(*owner, WithLabel("myapp"));
  ASSERT_TRUE(got.Success) << got.Message;
  EXPECT_EQ(got.SubDomain, "myapp.edge.test");
  EXPECT_TRUE(got.Warnings.empty());
  EXPECT_TRUE(std::regex_match(got.TunnelID, std::regex("tun_[0-9a-f]{16}"))) << got.TunnelID;

  // A request with no label gets a random 8-hex-digit label and no warning, because nothing was
  // asked for that could be refused.
  auto none = Create(*owner, protocol::TunnelCreateData{});
  ASSERT_TRUE(none.Success);
  EXPECT_TRUE(std::regex_match(none.SubDomain, std::regex("[0-9a-f]{8}\\.edge\\.test")));
  EXPECT_TRUE(none.Warnings.empty());

  const auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  // Tunnels() has no guaranteed order here, so the tunnel is picked out by its id instead of by
  // position.
  const auto& mine = tunnels[0].TunnelID == got.TunnelID ? tunnels[0] : tunnels[1];
  EXPECT_EQ(mine.ClientID, "vantro-owner");
  EXPECT_EQ(mine.SubDomain, "myapp.edge.test");
  // The tcp protocol and local address supplied by Create's defaults are stored with the tunnel.
  EXPECT_EQ(mine.Protocol, "tcp");
  EXPECT_EQ(mine.LocalAddr, "127.0.0.1:22");
}

// The first client holds "myapp" and "shop.example.com", so the second client's requests for them
// collide.
TEST_F(EdgeServerTest, UnavailableNamesGetARandomLabelAndWarningsInRequestOrder) {
  auto first = Login("tok-basic", "vantro-first");
  ASSERT_TRUE(Create(*first, WithLabel("myapp", "shop.example.com")).Success);

  auto second = Login("tok-basic", "vantro-second");
  struct Case {
    protocol::TunnelCreateData req;
    std::vector<std::string> want;  // "<label>" stands for the assigned random label
  };
  // In every case the tunnel is still created, under a random label, and the reasons come back as
  // warnings. The subdomain warning comes before the custom domain warning, and an empty label
  // adds no subdomain warning at all.
  const std::vector<Case> cases = {
      {WithLabel("myapp"),
       {R"(subdomain "myapp" is already in use; assigned random subdomain "<label>")"}},
      {WithLabel("My_App"),
       {R"(subdomain "My_App" is not a valid DNS label; assigned random subdomain "<label>")"}},
      {WithLabel("myapp", "shop.example.com"),
       {R"(subdomain "myapp" is already in use; assigned random subdomain "<label>")",
        R"(custom domain "shop.example.com" is already in use)"}},
      {WithLabel("", "evil.example.org"),
       {R"(custom domain "evil.example.org" is not configured on this edge)"}},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto got = Create(*second, c.req);
    ASSERT_TRUE(got.Success) << got.Message;
    // None of these custom domains can be bound, so CustomDomain stays empty even when one was
    // requested.
    EXPECT_EQ(got.CustomDomain, "");
    // The label is the text before the first dot. For example, "1a2b3c4d.edge.test" gives
    // "1a2b3c4d", which is then put into each expected warning.
    const std::string label = got.SubDomain.substr(0, got.SubDomain.find('.'));
    EXPECT_TRUE(std::regex_match(label, std::regex("[0-9a-f]{8}"))) << got.SubDomain;
    EXPECT_EQ(got.SubDomain, label + ".edge.test");
    std::vector<std::string> want = c.want;
    for (auto& w : want) {
      // Seven is the length of "<label>". Only the first placeholder in each warning is replaced,
      // and each expected warning holds at most one.
      if (auto at = w.find("<label>"); at != std::string::npos) w.replace(at, 7, label);
    }
    EXPECT_EQ(got.Warnings, want) << c.req.SubDomain;
  }
}

// The request uses mixed case, and the response reports the configured lowercase name, so domain
// matching ignores case.
TEST_F(EdgeServerTest, ConfiguredCustomDomainIsBound) {
  auto client = Login("tok-basic", "vantro-custom");
  auto got = Create(*client, WithLabel("", "APP.Example.com"));
  ASSERT_TRUE(got.Success) << got.Message;
  EXPECT_EQ(got.CustomDomain, "app.example.com");
  EXPECT_TRUE(got.Warnings.empty());
}

// An empty want_message means success. A failure must carry exactly the given reason in Message.
TEST_F(EdgeServerTest, CreateFailuresCarryAReason) {
  auto basic = Login("tok-basic", "vantro-basic");
  auto vpn = Login("tok-vpn", "vantro-vpn");
  protocol::TunnelCreateData udp;
  udp.Protocol = "udp";
  protocol::TunnelCreateData vpn_only;
  vpn_only.VPNOnly = true;
  struct Case {
    TestClient* client;
    protocol::TunnelCreateData req;
    std::string want_message;  // empty: success
  };
  const std::vector<Case> cases = {
      {basic.get(), udp, R"(unsupported protocol "udp" (want "tcp" or "http"))"},
      {basic.get(), vpn_only, "VPN-only tunnels are not available for this account"},
      {vpn.get(), vpn_only, ""},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto got = Create(*c.client, c.req);
    EXPECT_EQ(got.Success, c.want_message.empty());
    EXPECT_EQ(got.Message, c.want_message);
    // Only the VPN token's case succeeds, and its reply must echo back the VPN-only flag it asked
    // for.
    if (got.Success) {
      EXPECT_TRUE(got.VPNOnly);
    }
  }
}

// Because protocol and local address are already set, Create keeps "http" and the URL-style
// address. The whole policy must come back equal to what was sent.
TEST_F(EdgeServerTest, HTTPPolicyIsKeptWithTheTunnel) {
  auto client = Login("tok-basic", "vantro-http");
  protocol::TunnelCreateData req;
  req.Protocol = "http";
  req.LocalAddr = "http://localhost:3000";
  req.HTTPPolicy = protocol::HTTPPolicy{"app.internal", "ab12", {"10.0.0.0/8"}, 10, 60};
  ASSERT_TRUE(Create(*client, req).Success);
  const auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].HTTPPolicy, req.HTTPPolicy);
  EXPECT_EQ(tunnels[0].Protocol, "http");
}

// Both connections share the client id "vantro-limited", so their tunnels count toward one limit
// of two. The third create is refused, and the limit appears in the message.
TEST_F(EdgeServerTest, TunnelLimitHoldsPerClientAndFreesOnDestroy) {
  auto a = Login("tok-limited", "vantro-limited");
  auto b = Login("tok-limited", "vantro-limited");  // same client, second slot
  const auto t1 = Create(*a, {});
  ASSERT_TRUE(t1.Success);
  ASSERT_TRUE(Create(*b, {}).Success);
  const auto over = Create(*a, {});
  EXPECT_FALSE(over.Success);
  EXPECT_EQ(over.Message, "tunnel limit reached (2)");

  // Another client with the same token has its own allowance.
  auto other = Login("tok-limited", "vantro-limited-2");
  EXPECT_TRUE(Create(*other, {}).Success);

  // The destroy is sent on connection b for a tunnel created on a; one client's connections can
  // manage each other's tunnels. The exact reply text is checked, then the freed allowance is used
  // again from a.
  auto destroyed =
      Call(*b, MessageType::TunnelDestroy, "req_destroy", protocol::TunnelDestroyData{t1.TunnelID});
  EXPECT_EQ(destroyed.Type, MessageType::TunnelDestroyResponse);
  EXPECT_EQ(destroyed.ID, "req_destroy");
  EXPECT_EQ(destroyed.Data, R"({"success":true})");
  EXPECT_TRUE(Create(*a, {}).Success);
}

// A stranger asking to destroy someone else's tunnel gets the same reply as the owner asking for
// an id that does not exist. One expected form covers both cases in the loop.
TEST_F(EdgeServerTest, DestroyOnlyRemovesTheOwnersKnownTunnels) {
  auto owner = Login("tok-basic", "vantro-owner");
  auto stranger = Login("tok-basic", "vantro-stranger");
  const auto t = Create(*owner, WithLabel("kept"));
  ASSERT_TRUE(t.Success);

  for (const auto& [client, id] : std::vector<std::pair<TestClient*, std::string>>{
           {stranger.get(), t.TunnelID}, {owner.get(), "tun_nope"}}) {
    auto reply =
        Call(*client, MessageType::TunnelDestroy, "req_d", protocol::TunnelDestroyData{id});
    EXPECT_EQ(reply.Type, MessageType::TunnelDestroyResponse);
    // The message contains escaped quotes around the id, so both sides are parsed as JSON before
    // comparing rather than compared as raw text.
    EXPECT_EQ(
        DataOf(reply),
        nlohmann::json::parse(R"({"success":false,"message":"unknown tunnel \")" + id + R"(\""})"));
  }
  // Neither refused request removed anything.
  EXPECT_EQ(edge_->Tunnels().size(), 1u);

  auto reply =
      Call(*owner, MessageType::TunnelDestroy, "req_d", protocol::TunnelDestroyData{t.TunnelID});
  EXPECT_EQ(reply.Data, R"({"success":true})");
  EXPECT_TRUE(edge_->Tunnels().empty());
  // The name is free again.
  EXPECT_TRUE(Create(*stranger, WithLabel("kept")).Warnings.empty());
}

// The raw text is read because the check is that the "data" key is absent. A parsed Message would
// show an empty Data either way.
TEST_F(EdgeServerTest, HealthCheckIsAnsweredWithoutData) {
  auto client = Connect();
  ASSERT_TRUE(
      client->Send(Encode(MessageType::HealthCheck, "req_h", protocol::HealthCheckData{true})));
  auto raw = client->ReadRaw();
  ASSERT_TRUE(raw);
  auto json = nlohmann::json::parse(*raw);
  EXPECT_EQ(json["type"], 9);
  EXPECT_EQ(json["id"], "req_h");
  EXPECT_FALSE(json.contains("data")) << *raw;
  // ReceivedCount counts requests by type as the edge receives them, so this confirms the one
  // health check reached it.
  EXPECT_EQ(edge_->ReceivedCount(MessageType::HealthCheck), 1u);
}

// tok-short grants 200ms. After Create, the next message is the edge's own TunnelExpired notice,
// whose text states that duration.
TEST_F(EdgeServerTest, TunnelsExpireAfterTheGrantedDuration) {
  auto client = Login("tok-short", "vantro-short");
  const auto t = Create(*client, WithLabel("brief"));
  ASSERT_TRUE(t.Success);
  auto notice = client->Read();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Type, MessageType::TunnelExpired);
  EXPECT_EQ(DataOf(*notice),
            nlohmann::json({{"tunnel_id", t.TunnelID}, {"message", "tunnel expired after 200ms"}}));
  EXPECT_TRUE(edge_->Tunnels().empty());
  // An expired tunnel releases its name, so asking for "brief" again draws no warning.
  EXPECT_TRUE(Create(*client, WithLabel("brief")).Warnings.empty());
}

// If the destroyed tunnel's timer still fired, its notice would arrive before the later tunnel's
// notice and the id check below would fail.
TEST_F(EdgeServerTest, DestroyedTunnelDoesNotExpireLater) {
  auto client = Login("tok-short", "vantro-short");
  const auto t = Create(*client, {});
  ASSERT_TRUE(t.Success);
  auto reply =
      Call(*client, MessageType::TunnelDestroy, "req_d", protocol::TunnelDestroyData{t.TunnelID});
  EXPECT_EQ(reply.Type, MessageType::TunnelDestroyResponse);
  // A tunnel created after the destroyed one has expired proves enough time went by.
  const auto later = Create(*client, {});
  auto notice = client->Read();
  ASSERT_TRUE(notice);
  EXPECT_EQ(DataOf(*notice)["tunnel_id"], later.TunnelID);
}

// Two connections of one client. Closing either one must not remove the client's tunnels while the
// other is still open.
TEST_F(EdgeServerTest, TunnelsLiveUntilTheClientsLastConnectionCloses) {
  auto a = Login("tok-basic", "vantro-pool");
  auto b = Login("tok-basic", "vantro-pool");
  ASSERT_TRUE(Create(*a, WithLabel("pooled")).Success);
  ASSERT_EQ(edge_->Slots().size(), 2u);

  // Resetting the unique_ptr closes the peer's connection. The edge notices on its own schedule,
  // hence the polling below.
  a.reset();
  ASSERT_TRUE(WaitUntil([&] { return edge_->Slots().size() == 1; }));
  EXPECT_EQ(edge_->Tunnels().size(), 1u);

  b.reset();
  // Only after the last connection of "vantro-pool" closes are its tunnels removed, freeing the
  // name for another client.
  ASSERT_TRUE(WaitUntil([&] { return edge_->Tunnels().empty(); }));
  auto next = Login("tok-basic", "vantro-next");
  EXPECT_TRUE(Create(*next, WithLabel("pooled")).Warnings.empty());
}

// ---- bad input ---------------------------------------------------------------------------

TEST_F(EdgeServerTest, BadRequestsGetAnErrorResponseAndTheConnectionLives) {
  // All cases run on one connection. Every error must come back as a 400 ErrorResponse without
  // closing it, which the Auth call at the end confirms.
  struct Case {
    std::string name;
    std::string text;
    std::string want_id;
    std::string want_message;
  };
  // Non-JSON text carries no id, so the expected id is empty. Messages are compared by prefix
  // because parser details follow the fixed part.
  const std::vector<Case> cases = {
      {"not JSON", "hello", "", "invalid message: "},
      {"unknown type", R"({"type":12,"id":"req_x","timestamp":"2025-01-01T00:00:00Z"})", "req_x",
       "unexpected message type 12 (Unknown)"},
      {"edge-only type", R"({"type":1,"id":"req_y","timestamp":"2025-01-01T00:00:00Z"})", "req_y",
       "unexpected message type 1 (AuthResponse)"},
      {"payload of the wrong shape",
       R"({"type":0,"id":"req_z","timestamp":"2025-01-01T00:00:00Z","data":{"client_id":5}})",
       "req_z", "invalid AuthRequest payload: "},
      {"request before authentication", Encode(MessageType::TunnelCreate, "req_c", TcpCreate()),
       "req_c", "not authenticated"},
  };
  ASSERT_FALSE(cases.empty());
  auto client = Connect();
  for (const auto& c : cases) {
    ASSERT_TRUE(client->Send(c.text)) << c.name;
    auto reply = client->Read();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->Type, MessageType::ErrorResponse) << c.name;
    EXPECT_EQ(reply->ID, c.want_id) << c.name;
    protocol::ErrorResponseData err;
    ASSERT_TRUE(protocol::UnmarshalData(*reply, err));
    EXPECT_EQ(err.Code, 400) << c.name;
    EXPECT_EQ(err.Message.substr(0, c.want_message.size()), c.want_message) << c.name;
  }
  // The connection still works after every rejected request.
  EXPECT_TRUE(Auth(*client, "tok-basic", "vantro-survivor").Success);
}

// The data frame names a tunnel and connection that don't exist. It is counted as received, then
// dropped with no reply and without ending the connection.
TEST_F(EdgeServerTest, BinaryFramesWithoutAStreamAreDropped) {
  auto client = Login("tok-basic", "vantro-binary");
  auto frame = protocol::EncodeBinaryDataForward("tun_x", "conn_1", protocol::AsBytes("hi"));
  ASSERT_TRUE(frame);
  // The second argument sends the frame as a binary WebSocket message rather than as text.
  ASSERT_TRUE(client->Send(std::string(frame->begin(), frame->end()), true));
  auto reply = Call(*client, MessageType::HealthCheck, "req_h", protocol::HealthCheckData{true});
  EXPECT_EQ(reply.Type, MessageType::HealthCheckResponse);
  // The health reply arriving at all shows the connection survived the dropped frame.
  EXPECT_EQ(edge_->ReceivedFrames(protocol::FrameDataForward), 1u);
}

// ---- visitors' side of the listener ------------------------------------------------------

TEST_F(EdgeServerTest, PublicNamesWithoutATunnelCarryTheNoTunnelMarker) {
  // Plain HTTP requests to the same listener. Host matching ignores case and port, and a
  // configured custom domain with no tunnel bound is still treated as a public name, so it gets
  // the no-tunnel marker.
  auto client = Login("tok-basic", "vantro-http");
  ASSERT_TRUE(Create(*client, WithLabel("live")).Success);
  struct Case {
    std::string host;
    http::verb verb;
    std::string target;
    std::string want_marker;
  };
  // A bound name and the control host both answer 404 without the marker. A GET on /ws without
  // upgrade headers is an ordinary request and gets a 404 too.
  const std::vector<Case> cases = {
      {"gone.edge.test", http::verb::head, "/", "no-tunnel"},
      {"GONE.edge.test:8080", http::verb::get, "/x", "no-tunnel"},
      {"shop.example.com", http::verb::head, "/", "no-tunnel"},
      {"live.edge.test", http::verb::head, "/", ""},
      {"127.0.0.1", http::verb::get, "/", ""},
      {"127.0.0.1", http::verb::get, "/ws", ""},  // not an upgrade
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto reply = HttpRequest(edge_->Port(), c.host, c.verb, c.target);
    ASSERT_TRUE(reply) << c.host;
    EXPECT_EQ(reply->status, 404) << c.host;
    EXPECT_EQ(reply->marker, c.want_marker) << c.host;
  }
  // The control endpoint is not reachable under a tunnel's name.
  TestClient visitor;
  // The fourth Dial argument sets the Host header. A non-empty error shows the control upgrade is
  // refused under a tunnel's name.
  EXPECT_NE(visitor.Dial(edge_->Port(), false, nullptr, "live.edge.test"), "");
}

// Every case restarts the edge with its own SiteVersion. The version string is returned as given,
// only GET is served, and an empty SiteVersion leaves /version unanswered.
TEST_F(EdgeServerTest, VersionIsAnsweredOnTheControlHostWhenConfigured) {
  struct Case {
    std::string site_version;
    std::string host;
    http::verb verb;
    int want_status;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"2.9.15", "127.0.0.1", http::verb::get, 200, R"({"version":"2.9.15"})"},
      {"v3.0.0-rc.1", "localhost:8080", http::verb::get, 200, R"({"version":"v3.0.0-rc.1"})"},
      {"2.9.15", "127.0.0.1", http::verb::post, 404, "404 page not found\n"},
      // A visitor's name never reaches the edge's own pages.
      {"2.9.15", "gone.edge.test", http::verb::get, 404, "no tunnel is bound to gone.edge.test\n"},
      {"", "127.0.0.1", http::verb::get, 404, "404 page not found\n"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto options = Options();
    options.SiteVersion = c.site_version;
    StartEdge(options);
    auto reply = HttpRequest(edge_->Port(), c.host, c.verb, "/version");
    ASSERT_TRUE(reply) << c.site_version << " " << c.host;
    EXPECT_EQ(reply->status, c.want_status) << c.site_version << " " << c.host;
    EXPECT_EQ(reply->body, c.want_body) << c.site_version << " " << c.host;
    if (c.want_status == 200) {
      EXPECT_EQ(reply->content_type, "application/json");
    }
  }
}

// ---- fault knobs -------------------------------------------------------------------------

TEST_F(EdgeServerTest, ConnectionCapRefusesTheUpgrade) {
  // Fault knobs are changed on the running edge. With a cap of one, the second upgrade is refused,
  // and the status out-parameter captures 503.
  edge_->faults().MaxConnections = 1;
  auto first = Connect();
  TestClient second;
  int status = 0;
  EXPECT_NE(second.Dial(edge_->Port(), false, &status), "");
  EXPECT_EQ(status, 503);

  // The cap counts open connections. Once the first connection's slot is gone, a new dial is
  // accepted.
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
  TestClient third;
  EXPECT_EQ(third.Dial(edge_->Port()), "");
}

TEST_F(EdgeServerTest, NeverAnswerAuthLeavesAuthUnanswered) {
  // The request is received and counted, but no reply is sent, and the connection stays
  // unauthenticated.
  edge_->faults().NeverAnswerAuth = true;
  auto client = Connect();
  ASSERT_TRUE(client->Send(Encode(MessageType::AuthRequest, "req_a",
                                  protocol::AuthRequestData{"tok-basic", "vantro-x", "1.0.0", 2})));
  // Replies keep request order, so the health reply coming first shows auth got none.
  auto reply = Call(*client, MessageType::HealthCheck, "req_h", protocol::HealthCheckData{true});
  EXPECT_EQ(reply.Type, MessageType::HealthCheckResponse);
  EXPECT_EQ(edge_->ReceivedCount(MessageType::AuthRequest), 1u);
  EXPECT_FALSE(edge_->Slots().at(0).Authenticated);
}

TEST_F(EdgeServerTest, FailAuthFromTheNthAuthenticationOfAClient) {
  // With a threshold of 2, a client id's first authentication succeeds and its second is refused.
  // Another client id keeps its own count, so vantro-b's first authentication still succeeds.
  edge_->faults().FailAuthFrom = 2;
  auto first = Connect();
  auto second = Connect();
  auto other = Connect();
  EXPECT_TRUE(Auth(*first, "tok-basic", "vantro-a").Success);
  const auto refused = Auth(*second, "tok-basic", "vantro-a");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "authentication refused (injected fault)");
  EXPECT_TRUE(Auth(*other, "tok-basic", "vantro-b").Success);
}

// The peer counts pongs only while it reads, so the wait loop keeps reading with a short timeout
// until the first pong shows up.
TEST_F(EdgeServerTest, StopReadingHoldsPongsAndRepliesUntilCleared) {
  auto client = Login("tok-basic", "vantro-quiet");
  ASSERT_TRUE(client->Ping());
  ASSERT_TRUE(WaitUntil([&] {
    client->ReadRaw(10ms);  // pongs are seen while reading
    return client->pongs() == 1;
  }));

  edge_->faults().StopReading = true;
  // The read in progress when the knob turns still completes; the next one never starts.
  auto first = Call(*client, MessageType::HealthCheck, "req_1", protocol::HealthCheckData{true});
  EXPECT_EQ(first.Type, MessageType::HealthCheckResponse);
  ASSERT_TRUE(client->Ping());
  ASSERT_TRUE(
      client->Send(Encode(MessageType::HealthCheck, "req_2", protocol::HealthCheckData{true})));
  // Nothing arrives within 300ms: no pong for the second ping and no reply to req_2. The counts
  // show the edge never read either one, yet the slot is still open.
  EXPECT_FALSE(client->ReadRaw(300ms));
  EXPECT_EQ(client->pongs(), 1);
  EXPECT_EQ(edge_->ReceivedCount(MessageType::HealthCheck), 1u);
  EXPECT_EQ(edge_->Slots().size(), 1u);

  // Clearing the knob resumes reading. The held request is answered, and the held ping gets its
  // pong.
  edge_->faults().StopReading = false;
  auto held = client->Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ID, "req_2");
  EXPECT_EQ(client->pongs(), 2);
}

// The reply is held for at least the 300ms delay. The ping sent after the request is still
// answered during that wait, so the pong count is already 1 when the reply arrives.
TEST_F(EdgeServerTest, ReplyDelayHoldsRepliesButNotPongs) {
  auto client = Login("tok-basic", "vantro-slow");
  edge_->faults().ReplyDelay = 300ms;
  const auto start = Clock::now();
  ASSERT_TRUE(
      client->Send(Encode(MessageType::HealthCheck, "req_h", protocol::HealthCheckData{true})));
  ASSERT_TRUE(client->Ping());
  auto reply = client->Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, MessageType::HealthCheckResponse);
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(client->pongs(), 1);  // the pong came while the reply was held back
}

// The create request is received and counted, but no tunnel is made and no reply is sent. The
// health reply arriving first shows nothing was pending ahead of it.
TEST_F(EdgeServerTest, NeverAnswerTunnelCreateCreatesNothing) {
  auto client = Login("tok-basic", "vantro-nocreate");
  edge_->faults().NeverAnswerTunnelCreate = true;
  ASSERT_TRUE(client->Send(Encode(MessageType::TunnelCreate, "req_c", TcpCreate())));
  auto reply = Call(*client, MessageType::HealthCheck, "req_h", protocol::HealthCheckData{true});
  EXPECT_EQ(reply.Type, MessageType::HealthCheckResponse);
  EXPECT_EQ(edge_->ReceivedCount(MessageType::TunnelCreate), 1u);
  EXPECT_TRUE(edge_->Tunnels().empty());
}

// The client sees a normal WebSocket close carrying the given code. CloseSlot returns false for a
// connection id that does not exist.
TEST_F(EdgeServerTest, CloseSlotSendsTheGivenCode) {
  auto client = Login("tok-basic", "vantro-close");
  ASSERT_TRUE(edge_->CloseSlot(edge_->Slots().at(0).ConnectionID, 4000));
  auto ended = client->WaitForEnd();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, websocket::error::closed);
  EXPECT_EQ(client->CloseCode(), 4000);
  EXPECT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
  EXPECT_FALSE(edge_->CloseSlot(999, 1000));
}

// Dropping the slot ends the connection without a close frame, so the client's end reason is
// something other than a normal close. The tunnels go with it, because this was the client's only
// connection.
TEST_F(EdgeServerTest, DropSlotEndsWithoutACloseFrame) {
  auto client = Login("tok-basic", "vantro-drop");
  ASSERT_TRUE(Create(*client, {}).Success);
  ASSERT_TRUE(edge_->DropSlot(edge_->Slots().at(0).ConnectionID));
  auto ended = client->WaitForEnd();
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, websocket::error::closed);
  EXPECT_TRUE(WaitUntil([&] { return edge_->Tunnels().empty(); }));
}

// These calls push messages to one connection on demand. ExpireTunnel removes the tunnel and sends
// the given message, and a second call for the same id returns false because the tunnel is already
// gone.
TEST_F(EdgeServerTest, NoticesOnDemand) {
  auto client = Login("tok-basic", "vantro-notices");
  const auto t = Create(*client, {});
  ASSERT_TRUE(t.Success);
  const auto conn = edge_->Slots().at(0).ConnectionID;

  ASSERT_TRUE(edge_->ExpireTunnel(t.TunnelID, "time is up"));
  auto expired = client->Read();
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->Type, MessageType::TunnelExpired);
  EXPECT_EQ(DataOf(*expired),
            nlohmann::json({{"tunnel_id", t.TunnelID}, {"message", "time is up"}}));
  EXPECT_TRUE(edge_->Tunnels().empty());
  EXPECT_FALSE(edge_->ExpireTunnel(t.TunnelID));

  // SendTunnelExpired sends a notice for any id, even one never created, and reports only whether
  // the notice was sent.
  ASSERT_TRUE(edge_->SendTunnelExpired(conn, "tun_never", "bye"));
  auto notice = client->Read();
  ASSERT_TRUE(notice);
  EXPECT_EQ(DataOf(*notice), nlohmann::json({{"tunnel_id", "tun_never"}, {"message", "bye"}}));

  ASSERT_TRUE(edge_->SendErrorResponse(conn, 503, "maintenance"));
  auto err = client->Read();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Type, MessageType::ErrorResponse);
  EXPECT_EQ(err->Data, R"({"code":503,"message":"maintenance"})");

  // SendRaw sends the text as it is. ReadRaw returns it without JSON parsing, so even malformed
  // JSON is delivered unchanged.
  ASSERT_TRUE(edge_->SendRaw(conn, "{broken", false));
  EXPECT_EQ(client->ReadRaw(), "{broken");
}

// ---- lifecycle ---------------------------------------------------------------------------

TEST_F(EdgeServerTest, StopClosesConnectionsAsGoingAway) {
  // Without TLS, the server URL uses http and the bound port. Stop closes open connections with
  // WebSocket code 1001.
  auto client = Login("tok-basic", "vantro-stop");
  EXPECT_EQ(edge_->ServerURL(), "http://127.0.0.1:" + std::to_string(edge_->Port()));
  edge_->Stop();
  auto ended = client->WaitForEnd();
  ASSERT_TRUE(ended);
  EXPECT_EQ(client->CloseCode(), 1001);
  // Stop may be called twice. Afterwards the listener no longer accepts dials.
  edge_->Stop();  // again: nothing happens
  TestClient late;
  EXPECT_NE(late.Dial(edge_->Port()), "");
}

// Each case changes one field of the default options and expects Start to fail. Messages are
// compared by prefix because system error text follows some of them.
TEST_F(EdgeServerTest, StartRefusesBadOptions) {
  struct Case {
    std::string name;
    std::function<void(EdgeOptions&)> change;
    std::string want;
  };
  // The fixture's running edge already holds this address, so binding it again fails.
  const std::string taken = edge_->ListenAddress();
  const std::vector<Case> cases = {
      {"listen", [](EdgeOptions& o) { o.Listen = "nowhere"; },
       "invalid listen address \"nowhere\""},
      {"busy port", [&](EdgeOptions& o) { o.Listen = taken; }, "listen on " + taken + ": "},
      {"domain", [](EdgeOptions& o) { o.Domain = "bad domain"; }, "invalid domain \"bad domain\""},
      {"custom domain", [](EdgeOptions& o) { o.CustomDomains = {"x_y.com"}; },
       "invalid custom domain \"x_y.com\""},
      {"half TLS", [](EdgeOptions& o) { o.TLSCertFile = "/tmp/c.pem"; },
       "TLS needs both a certificate file and a key file"},
      {"missing certificate",
       [](EdgeOptions& o) {
         o.TLSCertFile = "/nonexistent/c.pem";
         o.TLSKeyFile = "/nonexistent/k.pem";
       },
       "TLS certificate \"/nonexistent/c.pem\": "},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EdgeOptions o = Options();
    c.change(o);
    auto got = EdgeServer::Start(o);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << c.name;
  }
}

// Each process gets its own directory, so concurrent runs don't overwrite each other's certificate
// files. An ASSERT failure skips the removal at the end.
TEST_F(EdgeServerTest, ServesWebSocketsOverTLS) {
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("edge-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ASSERT_TRUE(WriteSelfSignedCert(cert, key));
  EdgeOptions o = Options();
  o.TLSCertFile = cert;
  o.TLSKeyFile = key;
  StartEdge(o);
  // With a certificate and key configured, the server URL switches to https.
  EXPECT_EQ(edge_->ServerURL(), "https://127.0.0.1:" + std::to_string(edge_->Port()));

  TestClient client;
  // The second Dial argument asks for TLS. A plain dial to the same port is expected to fail, so
  // the listener does not also accept unencrypted WebSocket connections.
  ASSERT_EQ(client.Dial(edge_->Port(), true), "");
  EXPECT_TRUE(Auth(client, "tok-basic", "vantro-tls").Success);
  TestClient plain;
  EXPECT_NE(plain.Dial(edge_->Port()), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantro::edge
