// The MCP account tools against a real HTTP server: where requests go and what they carry, how
// arguments are read, and the texts that replies and failures become.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/api_client.hpp"
#include "mcp/tools.hpp"
#include "support/http_test_server.hpp"

namespace vantro::mcp {
namespace {

using nlohmann::json;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

// The origin named in both token error texts; the tests expect it there even when the API base
// points at the test server.
constexpr const char* kAppOrigin = "https://app.example.test";
constexpr const char* kTokenMissing =
    "VANTRO_TOKEN environment variable is not set. Mint a token at https://app.example.test/tokens "
    "and pass it via the client's env config";
constexpr const char* kTokenRefused =
    "VANTRO_TOKEN is invalid or revoked. Mint a new one at https://app.example.test/tokens";

// The public domain set here is what subdomain URLs and tool descriptions end with.
MCPSettings Settings() {
  return MCPSettings{.AppOrigin = kAppOrigin, .PublicDomain = "tunnels.test", .Version = "1.2.3"};
}

// Builds an environment lookup from a fixed map, so a test never depends on the real process
// environment; names missing from the map read as unset.
EnvLookup Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(MCPAPIBaseTest, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::string absolute = " must be an absolute https:// URL";
  const std::string https_only =
      " must use https:// (plain http:// is allowed only for localhost, 127.0.0.1 or ::1)";
  struct Case {
    std::string value;
    std::string error;  // after `VANTRO_API_BASE "<value>"`; empty: accepted
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", ""},
      {"https://api.example.com:8443/prefix/", ""},
      {"HTTPS://API.example.com", ""},
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.1:9/", ""},
      {"http://[::1]", ""},
      {"http://[::1]:8080/base", ""},
      {"HTTP://127.0.0.1", ""},
      {"http://example.com", https_only},
      {"http://127.0.0.2", https_only},
      {"http://localhost.example.com", https_only},
      {"http://[::2]:80", https_only},
      {"ftp://localhost", https_only},
      {"ws://127.0.0.1", https_only},
      {"api.example.com", absolute},
      {"localhost:8080", absolute},
      {"//api.example.com", https_only},
      {"http://[::1", absolute},
      {"https://", absolute},
      {"", absolute},
  };
  // Catches cases dropped from the table by mistake.
  ASSERT_EQ(cases.size(), 21u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto status = validateMCPAPIBase(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      // A rejection quotes the value as given, before the rule text.
      EXPECT_EQ(status.error().message(), "VANTRO_API_BASE \"" + c.value + "\"" + c.error);
    }
  }
}

TEST(MCPAPIBaseTest, ClientTakesBaseAndTokenFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string base;  // empty: creation fails with `error`
    std::string token;
    std::string error;
  };
  // Values are trimmed before use: a blank base falls back to the app origin, a padded token loses
  // its whitespace, and the trimmed base is what the error quotes. A missing token does not stop
  // creation; it is just empty.
  const std::vector<Case> cases = {
      {{}, kAppOrigin, "", ""},
      {{{"VANTRO_API_BASE", "  \t"}, {"VANTRO_TOKEN", " tok \n"}}, kAppOrigin, "tok", ""},
      {{{"VANTRO_API_BASE", " http://localhost:8080/ "}}, "http://localhost:8080/", "", ""},
      {{{"VANTRO_API_BASE", "https://api.example.com/v1"}, {"VANTRO_TOKEN", "x"}},
       "https://api.example.com/v1",
       "x",
       ""},
      {{{"VANTRO_API_BASE", " http://example.com "}},
       "",
       "",
       "VANTRO_API_BASE \"http://example.com\" must use https:// (plain http:// is allowed only "
       "for localhost, 127.0.0.1 or ::1)"},
  };
  for (const Case& c : cases) {
    auto client = newMCPAPIClient(Settings(), Env(c.env));
    if (c.base.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->base, c.base);
    EXPECT_EQ(client->token, c.token);
  }
}

TEST(MCPDecodeTest, RepliesBecomeValuesOrErrorTexts) {
  struct Case {
    long status;
    std::string body;
    std::string method, path;
    bool read;
    std::string error;  // empty: no error
  };
  // A 401 always maps to the refused-token text, whatever the body. Any other failure, including
  // 302, uses the body's message field when it is a non-empty string, prefixed by method and path;
  // otherwise it gives the status, a dash and the trimmed raw body. On success the body is parsed
  // only when a value is asked for, so an unparsable 200 passes when read is false.
  const std::vector<Case> cases = {
      {401, R"({"message":"token revoked"})", "GET", "/api/me", true, kTokenRefused},
      {401, "", "DELETE", "/api/domains/3", false, kTokenRefused},
      {404, R"({"message":"no such subdomain"})", "DELETE", "/api/domains/12", false,
       "DELETE /api/domains/12: no such subdomain"},
      {409, R"({"message":""})", "POST", "/api/domains", true,
       "POST /api/domains: status 409 \u2014 {\"message\":\"\"}"},
      {502, " <html>Bad Gateway</html>\n", "GET", "/api/me", true,
       "GET /api/me: status 502 \u2014 <html>Bad Gateway</html>"},
      {500, R"({"message":7})", "GET", "/api/tunnels", true,
       "GET /api/tunnels: status 500 \u2014 {\"message\":7}"},
      {302, "", "GET", "/api/me", true, "GET /api/me: status 302 \u2014 "},
      {200, R"({"a":1})", "GET", "/api/me", true, ""},
      {204, "", "DELETE", "/api/service-tokens/4", false, ""},
      {200, "not json", "GET", "/api/me", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    json value;
    // A null output pointer tells decodeOrError that no value is wanted.
    auto status = decodeOrError(APIReply{c.body, c.status}, c.method, c.path,
                                c.read ? &value : nullptr, kAppOrigin);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }

  json value;
  // Plain text and 20000 unclosed brackets must both be reported as invalid JSON, with the same
  // prefix.
  for (const std::string& bad : {std::string("not json"), std::string(20000, '[')}) {
    auto status = decodeOrError(APIReply{bad, 200}, "GET", "/api/me", &value, kAppOrigin);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), ::testing::StartsWith("invalid JSON in reply: "));
  }
}

// The nine tools over a server that answers each "METHOD target" from a table and records what
// it was sent.
class MCPToolsTest : public ::testing::Test {
 protected:
  // The handler reads replies_ under mu_, the lock Reply takes, and answers an unrouted request
  // with 404 and a JSON message.
  MCPToolsTest()
      : server_([this](const HttpTestRequest& req) {
          std::lock_guard lock(mu_);
          auto it = replies_.find(req.method + " " + req.target);
          if (it == replies_.end()) return HttpTestReply{404, {}, R"({"message":"not routed"})"};
          return it->second;
        }) {}

  // Replaces any earlier reply for the route, so a test can change the answer between calls.
  void Reply(const std::string& route, int status, std::string body,
             std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    replies_[route] = HttpTestReply{status, {{"Content-Type", content_type}}, std::move(body)};
  }

  // Calls a tool by name through the same table the server lists.
  ToolResult CallTool(const std::string& name, json args = json::object(),
                      std::map<std::string, std::string> env = {}) {
    // By default the client points at this server with a fixed token; a test overrides either one
    // by passing it in env.
    if (!env.contains("VANTRO_API_BASE")) env["VANTRO_API_BASE"] = server_.origin();
    if (!env.contains("VANTRO_TOKEN")) env["VANTRO_TOKEN"] = "tok-1";
    // A new client per call, so each call reads only its own environment.
    auto client = newMCPAPIClient(Settings(), Env(env));
    EXPECT_TRUE(client) << client.error().message();
    auto ops = std::make_shared<AccountOperations>(
        AccountOperations{.client = *client, .public_domain = "tunnels.test"});
    // Dispatches by name over a freshly built tool list; an unknown name fails the test and
    // returns a default result.
    for (const Tool& tool : AccountTools(ops)) {
      if (tool.Name == name) {
        return tool.Handler(base::Context::Background(),
                            CallToolRequest{.Name = name, .Arguments = std::move(args)});
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  std::vector<HttpTestRequest> Requests() const { return server_.requests(); }

  // mu_ and replies_ are declared before server_, so they are built before its handler can run and
  // destroyed after it.
  std::mutex mu_;
  std::map<std::string, HttpTestReply> replies_;
  HttpTestServer server_;
};

TEST_F(MCPToolsTest, ListsTheNineToolsWithSchemasAndHints) {
  // An empty client is enough because listing tools sends no request.
  auto ops = std::make_shared<AccountOperations>(
      AccountOperations{.client = {}, .public_domain = "tunnels.test"});
  StdioServer server(ServerInfo{"vantro", "1.2.3"});
  for (Tool& tool : AccountTools(ops)) server.AddTool(std::move(tool));
  const json tools = server.ListTools();

  struct Expect {
    std::string name;
    bool read_only, destructive, idempotent;
    json properties;  // name -> type
    json required;
  };
  const json none = json::object();
  // Only the release and revoke tools are destructive and idempotent; the list tools are read-only
  // but not idempotent, and every tool has openWorldHint true. Tools with no arguments have no
  // required list, so it compares as null.
  const std::vector<Expect> expected = {
      {"get_account", true, false, false, none, nullptr},
      {"list_tunnels", true, false, false, none, nullptr},
      {"list_subdomains", true, false, false, none, nullptr},
      {"reserve_subdomain", false, false, false, {{"name", "string"}}, {"name"}},
      {"release_subdomain", false, true, true, {{"id", "number"}}, {"id"}},
      {"list_custom_domains", true, false, false, none, nullptr},
      {"list_service_tokens", true, false, false, none, nullptr},
      {"create_service_token",
       false,
       false,
       false,
       {{"name", "string"}, {"expiry_seconds", "number"}, {"expire_never", "boolean"}},
       {"name"}},
      {"revoke_service_token", false, true, true, {{"id", "number"}}, {"id"}},
  };
  // Tools are compared by index, so their order is checked too.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expect& e = expected[i];
    const json& t = tools[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(t["name"], e.name);
    EXPECT_EQ(t["annotations"], (json{{"readOnlyHint", e.read_only},
                                      {"destructiveHint", e.destructive},
                                      {"idempotentHint", e.idempotent},
                                      {"openWorldHint", true}}));
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    json types = json::object();
    for (const auto& [key, property] : t["inputSchema"]["properties"].items()) {
      types[key] = property["type"];
      EXPECT_FALSE(property["description"].get<std::string>().empty());
    }
    EXPECT_EQ(types, e.properties);
    // value() yields null when the schema has no required key.
    EXPECT_EQ(t["inputSchema"].value("required", json()), e.required);
    EXPECT_FALSE(t["description"].get<std::string>().empty());
  }
  // Entry 3 is reserve_subdomain; its description is built from the public domain given to
  // AccountOperations.
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["name"]["description"],
            "Subdomain name \u2014 the part before .tunnels.test. For example, 'myapp' reserves "
            "myapp.tunnels.test.");
}

TEST_F(MCPToolsTest, WithoutATokenEveryToolFailsAndNothingIsSent) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"get_account", {}},
      {"list_tunnels", {}},
      {"list_subdomains", {}},
      {"reserve_subdomain", {{"name", "app"}}},
      {"release_subdomain", {{"id", 1}}},
      {"list_custom_domains", {}},
      {"list_service_tokens", {}},
      {"create_service_token", {{"name", "ci"}}},
      {"revoke_service_token", {{"id", 1}}},
  };
  // A token of only spaces counts as missing, so every tool fails before any request and the
  // server's record stays empty.
  for (const auto& [name, args] : calls) {
    // The message names the built-in origin even when another API base is set.
    const ToolResult r = CallTool(name, args, {{"VANTRO_TOKEN", "  "}});
    EXPECT_TRUE(r.IsError) << name;
    EXPECT_EQ(r.Text, kTokenMissing) << name;
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(MCPToolsTest, RequestsCarryTheBearerTokenAndJSONBodies) {
  Reply("POST /api/domains", 201, R"({"id":5,"subdomain":"myapp"})");
  // The name is trimmed and lowercased before sending; the reply is echoed under response next to
  // the subdomain and its URL on the public domain.
  const ToolResult r = CallTool("reserve_subdomain", {{"name", "  MyApp  "}});
  ASSERT_FALSE(r.IsError) << r.Text;
  EXPECT_EQ(r.Text,
            "{\n"
            "  \"ok\": true,\n"
            "  \"response\": {\n"
            "    \"id\": 5,\n"
            "    \"subdomain\": \"myapp\"\n"
            "  },\n"
            "  \"subdomain\": \"myapp\",\n"
            "  \"url\": \"myapp.tunnels.test\"\n"
            "}");
  Reply("GET /api/me", 200, R"({"email":"a@b.test"})");
  EXPECT_FALSE(CallTool("get_account").IsError);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"subdomain":"myapp"})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-1");
  // A GET carries neither a body nor a Content-Type.
  EXPECT_FALSE(requests[1].HasHeader("Content-Type"));
  EXPECT_TRUE(requests[1].body.empty());
}

TEST_F(MCPToolsTest, ABaseWithATrailingSlashKeepsIt) {
  // The base's trailing slash is kept and joined to the path, so the target starts with two
  // slashes.
  Reply("GET //api/me", 200, R"({"email":"a@b.test"})");
  const ToolResult r = CallTool("get_account", {}, {{"VANTRO_API_BASE", server_.origin() + "/"}});
  EXPECT_FALSE(r.IsError) << r.Text;
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].target, "//api/me");
}

TEST_F(MCPToolsTest, IdentifiersAreReadFromNumbersAndDecimalStrings) {
  Reply("DELETE /api/domains/42", 204, "");
  Reply("DELETE /api/domains/-3", 404, R"({"message":"no such subdomain"})");
  Reply("DELETE /api/service-tokens/7", 200, "");
  struct Case {
    std::string tool;
    json args;
    std::string text;
    bool error;
  };
  const std::string released = "{\n  \"ok\": true,\n  \"released_id\": 42\n}";
  // Numbers are truncated toward zero (42.9 gives 42, -3.7 gives -3); strings must be plain
  // decimal, with an optional plus sign but no spaces or other characters. Booleans, null and
  // numbers too large for an int are rejected as not an int. Argument errors return before any
  // request, so only six requests reach the server: four for 42, one for -3 and one for token 7.
  const std::vector<Case> cases = {
      {"release_subdomain", {{"id", 42}}, released, false},
      {"release_subdomain", {{"id", "42"}}, released, false},
      {"release_subdomain", {{"id", 42.9}}, released, false},
      {"release_subdomain", {{"id", "+42"}}, released, false},
      {"release_subdomain", {{"id", -3.7}}, "DELETE /api/domains/-3: no such subdomain", true},
      {"release_subdomain", json::object(), "required argument \"id\" not found", true},
      {"release_subdomain", {{"id", "4x"}}, "argument \"id\" cannot be converted to int", true},
      {"release_subdomain", {{"id", " 42"}}, "argument \"id\" cannot be converted to int", true},
      {"release_subdomain", {{"id", true}}, "argument \"id\" is not an int", true},
      {"release_subdomain", {{"id", nullptr}}, "argument \"id\" is not an int", true},
      {"release_subdomain", {{"id", 1e300}}, "argument \"id\" is not an int", true},
      {"revoke_service_token", {{"id", "7"}}, "{\n  \"ok\": true,\n  \"revoked_id\": 7\n}", false},
      {"reserve_subdomain", json::object(), "required argument \"name\" not found", true},
      {"reserve_subdomain", {{"name", 5}}, "argument \"name\" is not a string", true},
      {"create_service_token", {{"name", " \t "}}, "name is required", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolResult r = CallTool(c.tool, c.args);
    EXPECT_EQ(r.IsError, c.error);
    EXPECT_EQ(r.Text, c.text);
  }
  std::vector<std::string> sent;
  for (const auto& req : Requests()) sent.push_back(req.method + " " + req.target);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"DELETE /api/domains/42", "DELETE /api/domains/42",
                                      "DELETE /api/domains/42", "DELETE /api/domains/42",
                                      "DELETE /api/domains/-3", "DELETE /api/service-tokens/7"}));
}

TEST_F(MCPToolsTest, TokenBodiesCarryOnlyWhatWasAskedFor) {
  Reply("POST /api/service-tokens", 201, R"({"id":9,"token":"vt_svc_secret"})");
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"name", " ci "}}, R"({"name":"ci"})"},
      {{{"name", "ci"}, {"expiry_seconds", 0}}, R"({"name":"ci"})"},
      {{{"name", "ci"}, {"expiry_seconds", -60}}, R"({"name":"ci"})"},
      {{{"name", "ci"}, {"expiry_seconds", "soon"}}, R"({"name":"ci"})"},
      {{{"name", "ci"}, {"expiry_seconds", 3600.5}}, R"({"expiry_seconds":3600,"name":"ci"})"},
      {{{"name", "ci"}, {"expiry_seconds", "7200"}}, R"({"expiry_seconds":7200,"name":"ci"})"},
      {{{"name", "ci"}, {"expire_never", false}}, R"({"name":"ci"})"},
      {{{"name", "ci"}, {"expire_never", "maybe"}}, R"({"name":"ci"})"},
      {{{"name", "ci"}, {"expire_never", true}}, R"({"expire_never":true,"name":"ci"})"},
      {{{"name", "ci"}, {"expire_never", "1"}}, R"({"expire_never":true,"name":"ci"})"},
      {{{"name", "ci"}, {"expire_never", 2}}, R"({"expire_never":true,"name":"ci"})"},
      {{{"name", "<ci&>"}}, R"({"name":"\u003cci\u0026\u003e"})"},
  };
  for (const auto& [args, body] : cases) {
    const ToolResult r = CallTool("create_service_token", args);
    EXPECT_FALSE(r.IsError) << r.Text;
    // The reply is printed indented, the same for every case.
    EXPECT_EQ(r.Text, "{\n  \"id\": 9,\n  \"token\": \"vt_svc_secret\"\n}");
  }
  const auto requests = Requests();
  // One request per case, in case order.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(requests[i].body, cases[i].second);
}

TEST_F(MCPToolsTest, ListsAreCountedAndNullListsAreEmpty) {
  struct Case {
    std::string tool, route, reply, text;
  };
  // A null reply becomes an empty list with count 0. list_tunnels reads its list from a tunnels
  // field, treating null or a missing field as empty. The whole-number float 2.0 prints as 2.
  const std::vector<Case> cases = {
      {"list_subdomains", "GET /api/domains", "null",
       "{\n  \"count\": 0,\n  \"subdomains\": []\n}"},
      {"list_custom_domains", "GET /api/custom-domains", "null",
       "{\n  \"count\": 0,\n  \"custom_domains\": []\n}"},
      {"list_service_tokens", "GET /api/service-tokens", "null",
       "{\n  \"count\": 0,\n  \"service_tokens\": []\n}"},
      {"list_tunnels", "GET /api/tunnels", R"({"tunnels":null})",
       "{\n  \"count\": 0,\n  \"tunnels\": []\n}"},
      {"list_tunnels", "GET /api/tunnels", "{}", "{\n  \"count\": 0,\n  \"tunnels\": []\n}"},
      {"list_subdomains", "GET /api/domains", R"([{"id":1,"subdomain":"a"},{"id":2.0}])",
       "{\n  \"count\": 2,\n  \"subdomains\": [\n    {\n      \"id\": 1,\n      \"subdomain\": "
       "\"a\"\n    },\n    {\n      \"id\": 2\n    }\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Reply(c.route, 200, c.reply);
    const ToolResult r = CallTool(c.tool);
    EXPECT_FALSE(r.IsError) << r.Text;
    EXPECT_EQ(r.Text, c.text);
  }
  // list_subdomains expects a bare array; an object reply is reported as invalid JSON.
  Reply("GET /api/domains", 200, R"({"subdomains":[]})");
  const ToolResult wrong = CallTool("list_subdomains");
  EXPECT_TRUE(wrong.IsError);
  EXPECT_EQ(wrong.Text, "invalid JSON in reply: reply is an object, not an array");
}

TEST_F(MCPToolsTest, FailuresBecomeErrorResultsWithTheirTexts) {
  struct Case {
    int status;
    std::string body, content_type, text;
  };
  const std::vector<Case> cases = {
      {401, R"({"message":"missing or invalid bearer token"})", "application/json", kTokenRefused},
      {403, R"({"message":"service tokens cannot do that"})", "application/json",
       "GET /api/me: service tokens cannot do that"},
      {502, "Bad Gateway\n", "text/plain", "GET /api/me: status 502 \u2014 Bad Gateway"},
      {500, R"({"message":""})", "application/json",
       "GET /api/me: status 500 \u2014 {\"message\":\"\"}"},
      {200, R"({"plan":"<free> & more"})", "application/json",
       "{\n  \"plan\": \"\\u003cfree\\u003e \\u0026 more\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply("GET /api/me", c.status, c.body, c.content_type);
    const ToolResult r = CallTool("get_account");
    // Only 200 counts as success here.
    EXPECT_EQ(r.IsError, c.status != 200);
    EXPECT_EQ(r.Text, c.text);
  }

  // Nothing listens on the port of a server that has gone.
  std::string gone;
  {
    // Its handler is never called; only its origin is kept.
    HttpTestServer closed([](const HttpTestRequest&) { return HttpTestReply{}; });
    gone = closed.origin();
  }
  const ToolResult r = CallTool("get_account", {}, {{"VANTRO_API_BASE", gone}});
  EXPECT_TRUE(r.IsError);
  // A connection failure is prefixed with the method and the full URL; the rest of the text comes
  // from the transport, so only the start is checked.
  EXPECT_THAT(r.Text, ::testing::StartsWith("reach vantro API: Get \"" + gone + "/api/me\": "));
}

}  // namespace
}  // namespace vantro::mcp
