// The http command: expose a local HTTP service in HTTP-aware mode.
#include <memory>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/tunnel_flags.hpp"
#include "config/endpoints.hpp"

namespace vantro::cli {
namespace {

struct HTTPFlags {
  std::string name;
  std::string subdomain;
  std::string domain;
  bool inspector = false;
  std::string inspector_addr;
  std::string basic_auth;
  std::string host;
  bool strict_subdomain = false;
};

std::string httpLongHelp() {
  return "Expose a local HTTP service through Vantro in HTTP-aware mode.\n"
         "\n"
         "The edge parses each visitor's HTTP request and forwards it to vantro as a\n"
         "structured message; vantro proxies it to your local service with its own HTTP\n"
         "client and streams the response back. This is the right choice for web apps,\n"
         "REST APIs and anything else that speaks HTTP.\n"
         "\n"
         "URL targets must be HTTP or HTTPS origins without a path, query, fragment or\n"
         "embedded credentials. HTTPS certificates are verified.\n"
         "\n"
         "For services that do not speak HTTP (Postgres, Redis, MCP-over-stdio) use\n"
         "'vantro tcp' instead.\n"
         "\n" +
         formatExamples({
             {"vantro http 3000", ""},
             {"vantro http localhost:3000", ""},
             {"vantro http https://localhost:8443", "(proxy to an HTTPS origin)"},
             {"vantro http 3000 --subdomain myapp",
              fmt::format("(pins to myapp.{})", config::PublicDomain())},
             {fmt::format("vantro http 3000 --domain {}", kExampleCustomDomain),
              "(pins to your custom domain)"},
             {"vantro http 3000 --inspector", "(local request inspector on :4040)"},
             {"vantro http 3000 --inspector-addr :5555", "(custom inspector port)"},
             {"vantro http 3000 --basic-auth user:s3cret", "(edge-level HTTP basic auth)"},
             {"vantro http 3000 --host my-internal", "(rewrite Host sent to the local app)"},
         });
}

}  // namespace

Status runHTTPCommand(const GlobalOptions&, const HTTPCommandOptions&) {
  return notAvailable("the http command");
}

Command httpCmd(const GlobalOptions& global, HTTPAction action) {
  auto flags = std::make_shared<HTTPFlags>();
  Command cmd;
  cmd.use = "http [URL, port, or host:port]";
  cmd.short_help = "Create an HTTP-aware tunnel";
  cmd.long_help = httpLongHelp();
  cmd.exact_args = 1;
  cmd.flags = {
      nameFlag(&flags->name),
      subdomainFlag(&flags->subdomain, "myapp"),
      domainFlag(&flags->domain),
      inspectorFlag(&flags->inspector),
      inspectorAddrFlag(&flags->inspector_addr),
      basicAuthFlag(&flags->basic_auth),
      {"host", 0, &flags->host,
       "Rewrite the Host header sent upstream (defaults to the host from an explicit URL)"},
      strictSubdomainFlag(&flags->strict_subdomain),
  };
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) -> Status {
    HTTPCommandOptions options;
    options.inspector_addr = inspectorAddress(flags->inspector, flags->inspector_addr);
    auto auth = parseBasicAuthFlag(flags->basic_auth);
    if (!auth) return std::unexpected(std::move(auth.error()));
    options.upstream = args.at(0);
    options.name = flags->name;
    options.subdomain = flags->subdomain;
    options.domain = flags->domain;
    options.strict_subdomain = flags->strict_subdomain;
    options.basic_auth_user = std::move(auth->first);
    options.basic_auth_password = std::move(auth->second);
    options.host = flags->host;
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
