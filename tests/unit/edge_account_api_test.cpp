// The edge's account service over real loopback HTTP: bearer checks, reserved subdomains,
// service tokens, the browser login's codes and page, and the store on disk.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "edge/cli_login_page.hpp"
#include "net/http_fetch.hpp"
#include "support/log_capture.hpp"
#include "support/net_temp_dir.hpp"
#include "unit/edge_test_peer.hpp"

namespace vantro::edge::test_peer {
namespace {

using nlohmann::json;

// What one API call came back with. Call returns a default reply (status 0, empty body, null doc)
// when the request itself fails, so status checks still fail without reading a missing reply.
struct ApiReply {
  long status = 0;
  std::string body;
  json doc;  // the body parsed; discarded when it is not JSON
  // The is_object guard matters: nlohmann's value() throws on arrays, null and discarded
  // documents, and listings such as /api/domains and /api/service-tokens come back as arrays.
  std::string message() const { return doc.is_object() ? doc.value("message", "") : ""; }
};

class AccountApiTest : public EdgeTestBase {
 protected:
  // Caps of two reserved subdomains and two error reports make the limits reachable in a few
  // calls: the third reservation in RoutesAnswerByTokenAndRule and the third report in
  // ErrorReportsAreRateLimited are the first ones refused.
  static EdgeOptions AccountOptions(const std::string& data_dir) {
    EdgeOptions o = Options();
    o.Accounts.DataDir = data_dir;
    o.Accounts.MaxSubdomains = 2;
    o.Accounts.ReportLimit = 2;
    return o;
  }

  // Every test starts with an edge whose account store lives in dir_, a member that is already
  // constructed when SetUp runs.
  void SetUp() override { StartEdge(AccountOptions(dir_.path())); }

  // Sends one request to the running edge and parses the reply. An empty token sends no
  // Authorization header, which is how the unauthenticated cases are made, and Content-Type is
  // JSON only when there is a body. Parsing with exceptions off turns a non-JSON body into a
  // discarded document instead of throwing, which the success check in RoutesAnswerByTokenAndRule
  // relies on.
  ApiReply Call(const std::string& method, const std::string& target, const std::string& token,
                const std::string& body = "", net::HTTPHeaders headers = {}) {
    net::HTTPRequest request;
    request.Method = method;
    request.URL = edge_->ServerURL() + target;
    request.Headers = std::move(headers);
    if (!token.empty()) request.Headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) request.Headers.emplace_back("Content-Type", "application/json");
    request.Body = body;
    request.Timeout = std::chrono::seconds(10);
    auto reply = net::PerformHTTP(request);
    // A transport failure fails the test here, naming the method and target, and then yields the
    // default ApiReply.
    EXPECT_TRUE(reply) << method << " " << target << ": " << reply.error().message();
    if (!reply) return {};
    return {reply->Status, reply->Body, json::parse(reply->Body, nullptr, false)};
  }

  // Mints a service token for the account behind "tok" and returns the plaintext token from the
  // 201 reply, or "" when the reply is not an object. The listing never shows it again, so callers
  // must keep this value.
  std::string MintServiceToken(const std::string& name = "ci") {
    auto r = Call("POST", "/api/service-tokens", "tok", json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.doc.is_object() ? r.doc.value("token", "") : "";
  }

  // Checks a token on the WebSocket control channel rather than over HTTP, so revocation and login
  // can be tested on both paths; each call dials a fresh connection under its own client id.
  bool WsAuth(const std::string& token, const std::string& client_id) {
    TestClient client;
    EXPECT_EQ(client.Dial(edge_->Port()), "");
    EXPECT_TRUE(client.Send(Encode(MessageType::AuthRequest, "req_auth",
                                   protocol::AuthRequestData{token, client_id, "1.0.0", 2})));
    auto reply = client.Read();
    protocol::AuthResponseData auth;
    EXPECT_TRUE(reply && protocol::UnmarshalData(*reply, auth));
    return auth.Success;
  }

  // Runs the browser side of a login the way the page's form does; returns the form's reply.
  ApiReply Approve(const std::string& code, const std::string& account_token,
                   net::HTTPHeaders headers = {}, std::string form_token = "") {
    // An empty form_token means scrape the page's own hidden field, as a browser would; passing
    // one skips the page so a forged or stale token can be posted instead.
    if (form_token.empty()) {
      auto page = Call("GET", "/cli-login?code=" + code, "");
      std::smatch m;
      EXPECT_TRUE(
          std::regex_search(page.body, m, std::regex("name=\"form_token\" value=\"([0-9a-f]+)\"")))
          << page.body;
      // The size check keeps a failed search from indexing an empty match; the post then carries
      // an empty form token.
      form_token = m.size() > 1 ? m[1].str() : "";
    }
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    net::HTTPRequest request;
    request.Method = "POST";
    request.URL = edge_->ServerURL() + "/cli-login";
    request.Headers = std::move(headers);
    // Values go in without URL encoding, which holds for the hex codes and plain tokens these
    // tests use.
    request.Body = "code=" + code + "&form_token=" + form_token + "&token=" + account_token;
    request.Timeout = std::chrono::seconds(10);
    auto reply = net::PerformHTTP(request);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    // The form answers with HTML, so the doc stays null and only the status and body matter.
    return {reply->Status, reply->Body, json()};
  }

  // Starts a browser login without any token and returns its code; both expectations must hold for
  // the code to be usable.
  std::string Initiate() {
    auto r = Call("POST", "/api/cli-login/initiate", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.doc.value("ok", false), true);
    return r.doc.value("code", "");
  }

  testing::ScopedTempDir dir_;
};

TEST_F(AccountApiTest, RoutesAnswerByTokenAndRule) {
  const std::string service = MintServiceToken();
  ASSERT_FALSE(service.empty());
  struct Case {
    std::string name, method, target, token, body;
    long status;
    std::string message;  // start of the error message; "" for success replies
  };
  // The cases run in order and build on each other: "reserve" takes my-app for tok, so "taken by
  // another" gets 409; the service token's "second of two" counts against tok's account, so "over
  // the cap" is that account's third reservation and gets 403.
  const std::vector<Case> cases = {
      {"no token", "GET", "/api/me", "", "", 401, "missing or invalid bearer token"},
      {"unknown token", "GET", "/api/tunnels", "not-a-token", "", 401, "missing or invalid"},
      {"no token on domains", "POST", "/api/domains", "", R"({"subdomain":"abc"})", 401, "missing"},
      {"service token lists", "GET", "/api/tunnels", service, "", 200, ""},
      {"service token mints", "POST", "/api/service-tokens", service, R"({"name":"x"})", 403,
       "service tokens cannot create tokens"},
      {"empty token name", "POST", "/api/service-tokens", "tok", R"({"name":"  "})", 400,
       "name is required"},
      {"too short", "POST", "/api/domains", "tok", R"({"subdomain":"ab"})", 400, "subdomain must"},
      {"upper case", "POST", "/api/domains", "tok", R"({"subdomain":"MyApp"})", 400,
       "subdomain must"},
      {"leading hyphen", "POST", "/api/domains", "tok", R"({"subdomain":"-app"})", 400,
       "subdomain must"},
      {"trailing hyphen", "POST", "/api/domains", "tok", R"({"subdomain":"app-"})", 400,
       "subdomain must"},
      {"too long", "POST", "/api/domains", "tok", json{{"subdomain", std::string(33, 'a')}}.dump(),
       400, "subdomain must"},
      {"not json", "POST", "/api/domains", "tok", "subdomain=abc", 400, "the body must"},
      {"reserve", "POST", "/api/domains", "tok", R"({"subdomain":"my-app"})", 201, ""},
      {"taken by another", "POST", "/api/domains", "tok-other", R"({"subdomain":"my-app"})", 409,
       "subdomain is already reserved"},
      {"second of two", "POST", "/api/domains", service, R"({"subdomain":"a-32"})", 201, ""},
      {"over the cap", "POST", "/api/domains", "tok", R"({"subdomain":"third"})", 403,
       "your plan allows 2 reserved subdomains"},
      {"release someone else's", "DELETE", "/api/domains/4", "tok-other", "", 404, "no such"},
      {"release nonsense id", "DELETE", "/api/domains/x1", "tok", "", 404, "no such"},
      {"revoke unknown", "DELETE", "/api/service-tokens/999", "tok", "", 404, "no such"},
      {"unknown route", "GET", "/api/nothing", "tok", "", 404, "not found"},
      {"wrong method", "PUT", "/api/me", "tok", "", 405, "method not allowed"},
  };
  // Guards against a case being dropped from the table unnoticed.
  ASSERT_EQ(cases.size(), 21u);
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      // Only the start of the message is compared, so the edge may add detail after it.
      EXPECT_EQ(r.message().substr(0, c.message.size()), c.message) << c.name << ": " << r.body;
    } else {
      // Success replies carry no message but must still be valid JSON.
      EXPECT_FALSE(r.doc.is_discarded()) << c.name << ": " << r.body;
    }
  }
  auto me = Call("GET", "/api/me", "tok");
  EXPECT_EQ(me.doc["limits"]["max_subdomains"], 2);
  EXPECT_EQ(me.doc["plan"], "self-hosted");
  // tok sees both reservations, including a-32 made with its service token, while tok-other sees
  // none.
  EXPECT_EQ(Call("GET", "/api/domains", "tok").doc.size(), 2u);
  EXPECT_EQ(Call("GET", "/api/domains", "tok-other").doc.size(), 0u);
  // Only the digest is kept: the listing never shows a token again.
  auto listed = Call("GET", "/api/service-tokens", "tok");
  ASSERT_EQ(listed.doc.size(), 1u);
  EXPECT_FALSE(listed.doc[0].contains("token"));
  // Searching the raw body as well shows the token appears under no field name at all.
  EXPECT_EQ(listed.body.find(service), std::string::npos);
}

// A 100 KiB subdomain would also break the subdomain rule, yet the reply is 413 with the size
// message, so the size check comes before any look at the body's content.
TEST_F(AccountApiTest, OversizedBodyIsRefusedUnread) {
  auto r =
      Call("POST", "/api/domains", "tok", json{{"subdomain", std::string(100 * 1024, 'a')}}.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.message(), "request body too large");
}

TEST_F(AccountApiTest, ReservedSubdomainGoesOnlyToItsOwnerAndCannotBeReleasedWhileBound) {
  auto reserved = Call("POST", "/api/domains", "tok", R"({"subdomain":"shop"})");
  ASSERT_EQ(reserved.status, 201);
  const auto id = reserved.doc["id"].get<std::int64_t>();

  // A second account asks for the same name: it still gets a tunnel, on another subdomain, with
  // exactly one warning explaining why.
  auto stranger = Login("vantro-stranger", "tok-other");
  protocol::TunnelCreateData want;
  want.Protocol = "http";
  want.SubDomain = "shop";
  auto taken = CreateTunnel(*stranger, want);
  EXPECT_NE(taken.SubDomain, "shop.edge.test");
  ASSERT_EQ(taken.Warnings.size(), 1u);
  EXPECT_NE(taken.Warnings[0].find("reserved by another account"), std::string::npos);

  auto owner = Login("vantro-owner", "tok");
  auto got = CreateTunnel(*owner, want);
  EXPECT_EQ(got.SubDomain, "shop.edge.test");
  EXPECT_TRUE(got.Warnings.empty());

  auto tunnels = Call("GET", "/api/tunnels", "tok");
  ASSERT_EQ(tunnels.doc["tunnels"].size(), 1u);
  EXPECT_EQ(tunnels.doc["tunnels"][0]["subdomain"], "shop.edge.test");
  EXPECT_EQ(tunnels.doc["tunnels"][0]["local_addr"], "127.0.0.1:3000");

  // While the owner's tunnel holds the name, releasing the reservation is refused with 409.
  auto busy = Call("DELETE", "/api/domains/" + std::to_string(id), "tok");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.message().substr(0, 28), "subdomain is in use by an ac");

  owner.reset();  // its last connection: the tunnel goes with it
  // The listing is polled until the tunnel is gone; only then does the release succeed and the
  // reservation disappear.
  ASSERT_TRUE(WaitUntil([&] { return Call("GET", "/api/tunnels", "tok").doc["tunnels"].empty(); }));
  EXPECT_EQ(Call("DELETE", "/api/domains/" + std::to_string(id), "tok").status, 200);
  EXPECT_EQ(Call("GET", "/api/domains", "tok").doc.size(), 0u);
}

TEST_F(AccountApiTest, TunnelListCountsLiveVisitors) {
  auto owner = Login("vantro-counts", "tok");
  protocol::TunnelCreateData tcp;
  tcp.Protocol = "tcp";
  auto created = CreateTunnel(*owner, tcp);
  ASSERT_FALSE(created.RemoteAddr.empty());
  const auto colon = created.RemoteAddr.rfind(':');
  asio::io_context ioc;
  asio::ip::tcp::socket visitor(ioc);
  boost::system::error_code ec;
  visitor.connect({asio::ip::make_address(created.RemoteAddr.substr(0, colon)),
                   static_cast<std::uint16_t>(std::stoi(created.RemoteAddr.substr(colon + 1)))},
                  ec);
  ASSERT_FALSE(ec) << ec.message();
  // The count is polled rather than read once, since it need not be updated by the time connect
  // returns; one open socket shows as 1 and drops back to 0 after close.
  ASSERT_TRUE(WaitUntil([&] {
    auto r = Call("GET", "/api/tunnels", "tok");
    return r.doc["tunnels"].size() == 1 && r.doc["tunnels"][0]["active_connections"] == 1;
  }));
  visitor.close();
  EXPECT_TRUE(WaitUntil([&] {
    return Call("GET", "/api/tunnels", "tok").doc["tunnels"][0]["active_connections"] == 0;
  }));
}

TEST_F(AccountApiTest, RevokedServiceTokenIsRefusedAtOnce) {
  const std::string service = MintServiceToken();
  EXPECT_TRUE(WsAuth(service, "vantro-svc-1"));
  auto listed = Call("GET", "/api/service-tokens", "tok");
  const auto id = listed.doc[0]["id"].get<std::int64_t>();
  // The service token revokes itself here: the DELETE carries the very token it removes. From then
  // on HTTP and WebSocket both refuse it, while the account token keeps working.
  EXPECT_EQ(Call("DELETE", "/api/service-tokens/" + std::to_string(id), service).status, 200);
  EXPECT_EQ(Call("GET", "/api/me", service).status, 401);
  EXPECT_FALSE(WsAuth(service, "vantro-svc-2"));
  EXPECT_TRUE(WsAuth("tok", "vantro-owner-2"));
}

TEST_F(AccountApiTest, BrowserLoginHandsOutOneTokenOnce) {
  testing::LogCapture log;

  const std::string code = Initiate();
  EXPECT_EQ(code.size(), 32u);  // 128 bits
  // Each initiate hands out a fresh code.
  EXPECT_NE(code, Initiate());
  EXPECT_EQ(Call("GET", "/api/cli-login/status?code=" + code, "").doc["status"], "pending");

  // A bad token answers the form with 401 and leaves the code pending, as does a service token, so
  // the user can retry with the same code.
  auto wrong = Approve(code, "not-a-token");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That account token is not valid."), std::string::npos);
  EXPECT_EQ(Approve(code, MintServiceToken()).status, 401);  // a service token cannot mint
  EXPECT_EQ(Call("GET", "/api/cli-login/status?code=" + code, "").doc["status"], "pending");

  auto approved = Approve(code, "tok");
  EXPECT_EQ(approved.status, 200);
  EXPECT_NE(approved.body.find("You are signed in."), std::string::npos);
  auto done = Call("GET", "/api/cli-login/status?code=" + code, "");
  EXPECT_EQ(done.doc["status"], "completed");
  const std::string session = done.doc.value("token", "");
  ASSERT_FALSE(session.empty());
  // The session token resolves to the same account as tok.
  EXPECT_EQ(Call("GET", "/api/me", session).doc["id"], Call("GET", "/api/me", "tok").doc["id"]);
  EXPECT_TRUE(WsAuth(session, "vantro-session"));
  // Used once: the same code neither hands out the token again nor opens the page.
  EXPECT_EQ(Call("GET", "/api/cli-login/status?code=" + code, "").doc["status"], "expired");
  EXPECT_EQ(Call("GET", "/cli-login?code=" + code, "").status, 410);
  // A used code answers 410 even with the bogus form token "00", which on a pending code would be
  // refused with 403, so the used code is reported before the form token is judged.
  EXPECT_EQ(Approve(code, "tok", {}, "00").status, 410);

  // LogCapture gathers the edge's log lines during the test; there must be some, and none may
  // contain the session, the code or either token. "tok " carries a space so that words such as
  // "token" do not match.
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(session), std::string::npos) << line;
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find("not-a-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok "), std::string::npos) << line;
  }
}

TEST_F(AccountApiTest, LoginFormRefusesCrossSitePostsAndEscapesWhatItEchoes) {
  const std::string code = Initiate();
  struct Case {
    std::string name;
    net::HTTPHeaders headers;
    std::string form_token;  // "" : the page's own
    long status;
  };
  const std::vector<Case> cases = {
      {"foreign origin", {{"Origin", "http://evil.example"}}, "", 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"forged form token", {}, std::string(32, '0'), 403},
  };
  // Each forged post is refused with 403, and the pending status afterwards confirms none of them
  // used the code.
  for (const auto& c : cases) {
    EXPECT_EQ(Approve(code, "tok", c.headers, c.form_token).status, c.status) << c.name;
  }
  EXPECT_EQ(Call("GET", "/api/cli-login/status?code=" + code, "").doc["status"], "pending");
  const std::string own = edge_->ServerURL();
  // An Origin equal to the edge's own URL together with same-origin passes.
  EXPECT_EQ(Approve(code, "tok", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);

  // The code in the query is a script tag; it matches no pending code, so the reply is 410 and the
  // tag is not echoed raw.
  auto page = Call("GET", "/cli-login?code=%3Cscript%3Ealert(1)%3C/script%3E", "");
  EXPECT_EQ(page.status, 410);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // CliLoginFormPage puts its first argument into a value attribute and its third into page text;
  // each of < > " ' & must come out as an entity.
  const std::string form = CliLoginFormPage("<b>\"x'&", "t", "<i>");
  EXPECT_NE(form.find("value=\"&lt;b&gt;&quot;x&#39;&amp;\""), std::string::npos) << form;
  EXPECT_NE(form.find("&lt;i&gt;"), std::string::npos) << form;
  EXPECT_EQ(form.find("<b>"), std::string::npos) << form;
}

TEST_F(AccountApiTest, LoginCodeExpires) {
  auto o = AccountOptions("");
  // The 50 ms lifetime lets the code expire while the test polls its status.
  o.Accounts.LoginCodeTTL = 50ms;
  StartEdge(o);
  const std::string code = Initiate();
  EXPECT_TRUE(WaitUntil([&] {
    return Call("GET", "/api/cli-login/status?code=" + code, "").doc["status"] == "expired";
  }));
  EXPECT_EQ(Call("GET", "/cli-login?code=" + code, "").status, 410);
}

TEST_F(AccountApiTest, ErrorReportsAreRateLimited) {
  const std::string body =
      R"({"error":"CLI login failed: x","os":"linux/amd64","version":"1.0.0"})";
  // Reports need no token; with ReportLimit 2 the third identical report gets 429.
  EXPECT_EQ(Call("POST", "/api/report-error", "", body).status, 200);
  EXPECT_EQ(Call("POST", "/api/report-error", "", body).status, 200);
  EXPECT_EQ(Call("POST", "/api/report-error", "", body).status, 429);
}

TEST_F(AccountApiTest, StoreSurvivesARestart) {
  // Creates every kind of stored secret before the restart: a service token, a reservation and a
  // browser-login session.
  const std::string service = MintServiceToken();
  ASSERT_EQ(Call("POST", "/api/domains", "tok", R"({"subdomain":"kept"})").status, 201);
  const std::string code = Initiate();
  ASSERT_EQ(Approve(code, "tok").status, 200);
  const std::string session =
      Call("GET", "/api/cli-login/status?code=" + code, "").doc.value("token", "");
  ASSERT_FALSE(session.empty());

  // Without --token this time: the minted tokens alone must still get in.
  auto o = AccountOptions(dir_.path());
  o.Tokens.clear();
  StartEdge(o);
  EXPECT_EQ(Call("GET", "/api/me", session).status, 200);
  EXPECT_EQ(Call("GET", "/api/me", service).status, 200);
  auto domains = Call("GET", "/api/domains", session);
  ASSERT_EQ(domains.doc.size(), 1u);
  EXPECT_EQ(domains.doc[0]["subdomain"], "kept");
  EXPECT_EQ(Call("GET", "/api/me", "tok").status, 200);  // seeded into the same store before

  // The store file is read as text: none of the plaintext tokens may appear in it, and "tok" is
  // searched with its quotes so it does not match inside other words.
  std::ifstream in(std::filesystem::path(dir_.path()) / "accounts.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find(session), std::string::npos);
  EXPECT_EQ(text.str().find(service), std::string::npos);
  EXPECT_EQ(text.str().find("\"tok\""), std::string::npos);
  // The file may carry no group or other permission bits: mode 0600 passes, 0644 fails.
  EXPECT_EQ(
      std::filesystem::status(std::filesystem::path(dir_.path()) / "accounts.json").permissions() &
          (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
      std::filesystem::perms::none);
}

TEST_F(AccountApiTest, DamagedStoreStopsTheEdgeAndIsLeftAsItWas) {
  // The reservation makes sure the store file exists with content before it is cut.
  ASSERT_EQ(Call("POST", "/api/domains", "tok", R"({"subdomain":"kept"})").status, 201);
  // The running edge is stopped before the file is cut.
  edge_.reset();
  const auto path = std::filesystem::path(dir_.path()) / "accounts.json";
  std::string content;
  {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Keeps only the first half of the file, which cuts the JSON short.
    content = text.str().substr(0, text.str().size() / 2);
  }
  std::ofstream(path, std::ios::trunc) << content;

  // Starts the server directly rather than through StartEdge so the failure can be inspected: the
  // message must begin with the path and the damage phrase, and the cut file must afterwards be
  // byte for byte what was written.
  auto started = EdgeServer::Start(AccountOptions(dir_.path()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().find("account store " + path.string() +
                                           " is damaged and was left as it is: "),
            0u)
      << started.error().message();
  std::ifstream in(path);
  std::stringstream after;
  after << in.rdbuf();
  EXPECT_EQ(after.str(), content);
}

}  // namespace
}  // namespace vantro::edge::test_peer
