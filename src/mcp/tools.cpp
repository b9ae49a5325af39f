/*
 * Implements the account tools of the MCP server. Each AccountOperations method reads its
 * arguments, sends one request to the account API through Call, checks the reply's shape and
 * builds a JSON value. wrapHandler turns each method's value or error into a ToolResult.
 * AccountTools pairs the methods with names, descriptions, parameters and hints. runMCPServer
 * builds the client, shares one AccountOperations among all tools and serves them.
 */
#include "mcp/tools.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json_html.hpp"
#include "mcp/tool_arguments.hpp"

namespace vantro::mcp {
namespace {

using nlohmann::json;

// The example custom domain shown in the list_custom_domains description.
constexpr const char* kExampleCustomDomain = "tunnel.example.com";

// One request and the reading of its reply; the errors of both come back unchanged.
Result<json> Call(const mcpAPIClient& client, const std::shared_ptr<base::Context>& ctx,
                  std::string_view method, const std::string& path, const json* body,
                  bool read_reply) {
  // A transport failure from doRequest is returned before any decoding is tried.
  auto reply = client.doRequest(ctx, method, path, body);
  if (!reply) return std::unexpected(reply.error());
  json value;
  // With read_reply false a null target is passed, so value stays a null JSON whatever the body
  // holds; the two delete handlers rely on this and never look at the reply.
  auto decoded =
      decodeOrError(*reply, method, path, read_reply ? &value : nullptr, client.app_origin);
  if (!decoded) return std::unexpected(decoded.error());
  return value;
}

std::string_view TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::null:
      return "null";
    // The default covers integer, unsigned and floating numbers alike, so the error texts say "a
    // number" for all three.
    default:
      return "a number";
  }
}

// A reply that must be an object (null passes, as nothing to read).
Status ExpectObject(const json& value, std::string_view what) {
  // Null counts as an object so that an empty reply passes; every caller must therefore cope with
  // a null value, as handleListTunnels does before reading a member.
  if (value.is_object() || value.is_null()) return Ok();
  return Failf("invalid JSON in reply: {} is {}, not an object", what, TypeName(value));
}

// A list of objects; absent or null is an empty list.
Result<json> ObjectList(const json& value, std::string_view what) {
  if (value.is_null()) return json::array();
  if (!value.is_array()) {
    return Failf("invalid JSON in reply: {} is {}, not an array", what, TypeName(value));
  }
  // Entries are checked with ExpectObject, so a null entry passes, and the first bad one fails the
  // whole list, e.g. "invalid JSON in reply: tunnels entry is a string, not an object".
  for (const json& entry : value) {
    if (auto ok = ExpectObject(entry, std::string(what) + " entry"); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The array is returned as received, in its order, with no entries dropped or reshaped.
  return value;
}

Result<json> CountedList(const mcpAPIClient& client, const std::shared_ptr<base::Context>& ctx,
                         const std::string& path, const char* key) {
  auto reply = Call(client, ctx, "GET", path, nullptr, true);
  if (!reply) return reply;
  auto list = ObjectList(*reply, "reply");
  if (!list) return list;
  // Wraps the list with its length, e.g. two entries under key "subdomains" give
  // {"count":2,"subdomains":[...]}; a null reply gives count 0 and an empty array.
  return json{{"count", list->size()}, {key, std::move(*list)}};
}

}  // namespace

Result<json> AccountOperations::handleGetAccount(const std::shared_ptr<base::Context>& ctx,
                                                 const CallToolRequest&) const {
  auto reply = Call(client, ctx, "GET", "/api/me", nullptr, true);
  if (!reply) return reply;
  // Once the reply is an object or null, it is passed through unchanged as the tool's value.
  if (auto ok = ExpectObject(*reply, "reply"); !ok) return std::unexpected(ok.error());
  return reply;
}

Result<json> AccountOperations::handleListTunnels(const std::shared_ptr<base::Context>& ctx,
                                                  const CallToolRequest&) const {
  auto reply = Call(client, ctx, "GET", "/api/tunnels", nullptr, true);
  if (!reply) return reply;
  if (auto ok = ExpectObject(*reply, "reply"); !ok) return std::unexpected(ok.error());
  // A null reply, or an object without "tunnels", gives an empty list, while a "tunnels" that is
  // not an array fails; the object test comes first because value() may only be asked of an
  // object.
  auto tunnels =
      ObjectList(reply->is_object() ? reply->value("tunnels", json()) : json(), "tunnels");
  if (!tunnels) return tunnels;
  return json{{"count", tunnels->size()}, {"tunnels", std::move(*tunnels)}};
}

Result<json> AccountOperations::handleListSubdomains(const std::shared_ptr<base::Context>& ctx,
                                                     const CallToolRequest&) const {
  return CountedList(client, ctx, "/api/domains", "subdomains");
}

Result<json> AccountOperations::handleListCustomDomains(const std::shared_ptr<base::Context>& ctx,
                                                        const CallToolRequest&) const {
  return CountedList(client, ctx, "/api/custom-domains", "custom_domains");
}

Result<json> AccountOperations::handleListServiceTokens(const std::shared_ptr<base::Context>& ctx,
                                                        const CallToolRequest&) const {
  return CountedList(client, ctx, "/api/service-tokens", "service_tokens");
}

Result<json> AccountOperations::handleReserveSubdomain(const std::shared_ptr<base::Context>& ctx,
                                                       const CallToolRequest& request) const {
  auto name = RequireString(request, "name");
  if (!name) return std::unexpected(name.error());
  std::string cleaned = *name;
  // Lowercases and then trims, so " MyApp " is sent as "myapp"; that same cleaned name goes into
  // the request body, the result and the url.
  for (char& c : cleaned) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  cleaned = base::TrimSpace(cleaned);
  const json body{{"subdomain", cleaned}};
  auto reply = Call(client, ctx, "POST", "/api/domains", &body, true);
  if (!reply) return reply;
  if (auto ok = ExpectObject(*reply, "reply"); !ok) return std::unexpected(ok.error());
  // The url joins the cleaned name and public_domain with a dot, e.g. "myapp" with a public domain
  // "d" gives "myapp.d"; the API's own reply is kept under "response".
  return json{{"ok", true},
              {"subdomain", cleaned},
              {"url", fmt::format("{}.{}", cleaned, public_domain)},
              {"response", std::move(*reply)}};
}

Result<json> AccountOperations::handleReleaseSubdomain(const std::shared_ptr<base::Context>& ctx,
                                                       const CallToolRequest& request) const {
  auto id = RequireInt(request, "id");
  if (!id) return std::unexpected(id.error());
  // The id is formatted into the path, e.g. id 42 gives DELETE /api/domains/42, and the reply body
  // is not read.
  auto reply = Call(client, ctx, "DELETE", fmt::format("/api/domains/{}", *id), nullptr, false);
  if (!reply) return reply;
  // Success is reported only after Call succeeded, echoing back the id the caller gave.
  return json{{"ok", true}, {"released_id", *id}};
}

Result<json> AccountOperations::handleCreateServiceToken(const std::shared_ptr<base::Context>& ctx,
                                                         const CallToolRequest& request) const {
  auto name = RequireString(request, "name");
  if (!name) return std::unexpected(name.error());
  const std::string cleaned = base::TrimSpace(*name);
  // A name of only whitespace is refused here, before any request is sent.
  if (cleaned.empty()) return Fail("name is required");
  json body{{"name", cleaned}};
  // expiry_seconds goes into the body only when it reads as a positive integer (a string "3600"
  // counts as 3600); absent, malformed, zero or negative values leave it out.
  if (const std::int64_t expiry = GetInt(request, "expiry_seconds", 0); expiry > 0) {
    body["expiry_seconds"] = expiry;
  }
  // expire_never is sent only as true; false, absent or unrecognised values leave it out of the
  // body.
  if (GetBool(request, "expire_never", false)) body["expire_never"] = true;
  auto reply = Call(client, ctx, "POST", "/api/service-tokens", &body, true);
  if (!reply) return reply;
  if (auto ok = ExpectObject(*reply, "reply"); !ok) return std::unexpected(ok.error());
  return reply;
}

Result<json> AccountOperations::handleRevokeServiceToken(const std::shared_ptr<base::Context>& ctx,
                                                         const CallToolRequest& request) const {
  auto id = RequireInt(request, "id");
  if (!id) return std::unexpected(id.error());
  auto reply =
      Call(client, ctx, "DELETE", fmt::format("/api/service-tokens/{}", *id), nullptr, false);
  if (!reply) return reply;
  return json{{"ok", true}, {"revoked_id", *id}};
}

ToolHandler wrapHandler(toolHandler handler) {
  return [handler = std::move(handler)](const std::shared_ptr<base::Context>& ctx,
                                        const CallToolRequest& request) {
    auto value = handler(ctx, request);
    // An operation error becomes an error result whose text is exactly the error message, which is
    // what the AI client reads.
    if (!value) return ToolResult{value.error().message(), true};
    auto text = base::DumpJSONHTMLSafeIndent(*value, "  ");
    // Serialization reports failure through its result, and that failure also becomes an error
    // result, prefixed "serialize response: ".
    if (!text) return ToolResult{"serialize response: " + text.error().message(), true};
    return ToolResult{std::move(*text), false};
  };
}

std::vector<Tool> AccountTools(std::shared_ptr<const AccountOperations> ops) {
  // domain refers into the AccountOperations owned by ops; it is read only while the descriptions
  // below are built, while ops is still alive.
  const std::string& domain = ops->public_domain;
  using Op = Result<json> (AccountOperations::*)(const std::shared_ptr<base::Context>&,
                                                 const CallToolRequest&) const;
  // bind holds ops by reference only while the table is built; each handler it makes keeps its own
  // copy of the shared_ptr, so the operations live as long as any tool is kept.
  const auto bind = [&ops](Op op) {
    return wrapHandler(
        [ops, op](const std::shared_ptr<base::Context>& ctx, const CallToolRequest& request) {
          // Calls the member function named by op on the shared operations object.
          return ((*ops).*op)(ctx, request);
        });
  };
  // Three hint sets: read_only for get_account and the four list tools, changes for
  // reserve_subdomain and create_service_token, and destroys, marked destructive and idempotent,
  // for release_subdomain and revoke_service_token.
  const ToolHints read_only{.ReadOnly = true, .Destructive = false, .Idempotent = false};
  const ToolHints changes{.ReadOnly = false, .Destructive = false, .Idempotent = false};
  const ToolHints destroys{.ReadOnly = false, .Destructive = true, .Idempotent = true};
  // The order of this list is the order in which runMCPServer registers the tools; each Tool takes
  // a name, a description, its parameters as name, type, description and required flag, its hints
  // and its bound handler.
  return {
      Tool{"get_account",
           "Return the authenticated user's Vantro account \u2014 email, plan, limits. Start here "
           "to verify the VANTRO_TOKEN is valid and see which plan the user is on.",
           {},
           read_only,
           bind(&AccountOperations::handleGetAccount)},
      Tool{"list_tunnels",
           "List the user's currently active tunnels. Each tunnel has an id, subdomain (public "
           "URL), local address, and active-connection count. Use this to answer 'what's my "
           "webhook URL' or 'which tunnels are running'.",
           {},
           read_only,
           bind(&AccountOperations::handleListTunnels)},
      Tool{"list_subdomains",
           fmt::format("List the subdomains the user has reserved on {}. A reserved subdomain can "
                       "be pinned to a tunnel with `vantro tcp --subdomain NAME` so the URL stays "
                       "stable across restarts. Each entry includes id, subdomain name, and the "
                       "tunnel_id currently using it (null if unused).",
                       domain),
           {},
           read_only,
           bind(&AccountOperations::handleListSubdomains)},
      Tool{"reserve_subdomain",
           fmt::format("Reserve a subdomain for the user on {}. Once reserved, it can be pinned to "
                       "tunnels with --subdomain. Rules: 3-32 chars, lowercase "
                       "letters/digits/hyphens, no leading or trailing hyphen. Plan-gated: Crest "
                       "allows up to 3 subdomains, Apex up to 30. Returns an error if the name is "
                       "taken or the plan limit is reached.",
                       domain),
           {{"name", "string",
             fmt::format("Subdomain name \u2014 the part before .{}. For example, 'myapp' "
                         "reserves myapp.{}.",
                         domain, domain),
             true}},
           changes,
           bind(&AccountOperations::handleReserveSubdomain)},
      Tool{"release_subdomain",
           "Release a reserved subdomain. Permanent \u2014 the name becomes available for others "
           "to claim. Cannot release a subdomain currently bound to an active tunnel; destroy the "
           "tunnel first.",
           {{"id", "number", "Subdomain ID (from list_subdomains).", true}},
           destroys,
           bind(&AccountOperations::handleReleaseSubdomain)},
      Tool{"list_custom_domains",
           fmt::format("List the user's custom domains (e.g. {}) and their verification status. "
                       "Custom domains are a Apex plan feature. Each entry includes id, domain, "
                       "verified (boolean), and the tunnel_id currently using it (null if unused).",
                       kExampleCustomDomain),
           {},
           read_only,
           bind(&AccountOperations::handleListCustomDomains)},
      Tool{"list_service_tokens",
           "List the user's service tokens (metadata only \u2014 the plaintext value is never "
           "returned after creation). Each entry has id, name, expires_at (null = never), "
           "last_used_at, and created_at.",
           {},
           read_only,
           bind(&AccountOperations::handleListServiceTokens)},
      Tool{"create_service_token",
           "Mint a new service token for headless auth (Docker, CI). Only works when VANTRO_TOKEN "
           "is a CLI login token; a service token can't create tokens, so it returns 403. The "
           "plaintext value is returned only in this response \u2014 there is no way to retrieve "
           "it again. Plan caps the max expiry: Flint 6h, Crest 3d, Apex can set "
           "expire_never=true for non-expiring tokens.",
           {{"name", "string",
             "Human-readable name, shown in the dashboard (e.g. 'prod-docker', "
             "'staging-webhook'). Max 64 chars.",
             true},
            {"expiry_seconds", "number",
             "Desired expiry in seconds. Capped by the user's plan. Omit to use the plan's "
             "default.",
             false},
            {"expire_never", "boolean", "Set true for a non-expiring token (Apex plan only).",
             false}},
           changes,
           bind(&AccountOperations::handleCreateServiceToken)},
      Tool{"revoke_service_token",
           "Revoke a service token. Any container or CI job using it loses access immediately. "
           "Permanent \u2014 there is no undo.",
           {{"id", "number", "Service token ID (from list_service_tokens).", true}},
           destroys,
           bind(&AccountOperations::handleRevokeServiceToken)},
  };
}

Status runMCPServer(const MCPSettings& settings, const std::shared_ptr<base::Context>& stop,
                    int in_fd, int out_fd) {
  StdioServer server(ServerInfo{.Name = "vantro", .Version = settings.Version});
  // A client that cannot be built ends the command with its error before the server reads any
  // input.
  auto client = newMCPAPIClient(settings);
  if (!client) return std::unexpected(client.error());
  // One AccountOperations is built here and shared by every tool through the shared_ptr copies
  // made in AccountTools.
  auto ops = std::make_shared<AccountOperations>(
      AccountOperations{.client = std::move(*client), .public_domain = settings.PublicDomain});
  for (Tool& tool : AccountTools(ops)) server.AddTool(std::move(tool));
  // The status Serve returns becomes the command's result.
  return server.Serve(in_fd, out_fd, stop);
}

}  // namespace vantro::mcp
