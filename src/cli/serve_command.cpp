// The serve command: publish a local directory through an HTTP-aware tunnel.
#include <memory>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/foreground.hpp"
#include "cli/help.hpp"
#include "cli/tunnel_flags.hpp"
#include "staticsite/static_origin.hpp"

namespace vantro::cli {
namespace {

// Raw flag values. basic_auth stays a single user:password string until the run lambda splits it,
// and spa, cache_control and precompressed are normalized before use.
struct ServeFlags {
  std::string name;
  std::string subdomain;
  std::string domain;
  bool inspector = false;
  std::string inspector_addr;
  std::string basic_auth;
  bool strict_subdomain = false;
  bool spa = false;
  std::string cache_control;
  std::vector<std::string> precompressed;
  bool qr = false;
  std::string metrics_addr;
};

// Built when the command is created. The custom-domain example takes its host from
// kExampleCustomDomain.
std::string serveLongHelp() {
  return "Serve static files and expose them through an HTTP-aware Vantro tunnel.\n"
         "\n"
         "The file server and tunnel run in the same process, so a static site needs\n"
         "only the Vantro container. Directory listings and files outside the selected\n"
         "directory are not exposed. Only GET and HEAD requests are accepted.\n"
         "\n" +
         formatExamples({
             {"vantro serve ./site", ""},
             {"vantro serve ./site --spa", ""},
             {"vantro serve /site --subdomain docs", ""},
             {fmt::format("vantro serve ./site --domain {}", kExampleCustomDomain), ""},
             {"vantro serve ./site --basic-auth user:s3cret", ""},
         });
}

}  // namespace

// Starts the static server over the directory with the normalized options. Inside the callback it
// runs an ordinary HTTP tunnel whose upstream is the address handed to that callback.
Status runStaticTunnel(const GlobalOptions& global, const ServeCommandOptions& options) {
  const staticsite::staticOptions static_options{.SPA = options.spa,
                                                 .CacheControl = options.cache_control,
                                                 .Precompressed = options.precompressed};
  return staticsite::withStaticServerOptions(
      options.directory, static_options, [&](const std::string& addr) -> Status {
        // Printed before the tunnel starts, so this line comes ahead of the tunnel's own output.
        say(fmt::format("Serving static files from {}\n", options.directory));
        // A bare host:port asks for no Host rewrite.
        HTTPCommandOptions http{.upstream = addr,
                                .name = options.name,
                                .subdomain = options.subdomain,
                                .domain = options.domain,
                                .strict_subdomain = options.strict_subdomain,
                                .inspector_addr = options.inspector_addr,
                                .basic_auth_user = options.basic_auth_user,
                                .basic_auth_password = options.basic_auth_password,
                                .host = "",
                                .qr = options.qr,
                                .metrics_addr = options.metrics_addr};
        // The tunnel runs inside the callback, so it forwards to the address the static server was
        // given for as long as the call lasts.
        return runHTTPTunnel(global, http);
      });
}

Status runServeCommand(const GlobalOptions& global, const ServeCommandOptions& options) {
  return runStaticTunnel(global, options);
}

Command newServeCommand(const GlobalOptions& global, ServeAction runner) {
  // Held by shared_ptr because the Flag entries point into it and the run lambda keeps it alive
  // after this function returns.
  auto flags = std::make_shared<ServeFlags>();
  Command cmd;
  cmd.use = "serve [directory]";
  cmd.short_help = "Serve a static directory through Vantro";
  cmd.long_help = serveLongHelp();
  // Exactly one positional argument is required, and the run lambda reads it as the directory
  // through args.at(0).
  cmd.exact_args = 1;
  cmd.flags = {
      nameFlag(&flags->name),
      subdomainFlag(&flags->subdomain, "docs"),
      domainFlag(&flags->domain),
      inspectorFlag(&flags->inspector),
      inspectorAddrFlag(&flags->inspector_addr),
      basicAuthFlag(&flags->basic_auth),
      strictSubdomainFlag(&flags->strict_subdomain),
      qrFlag(&flags->qr),
      {"spa", 0, &flags->spa, "Serve index.html for missing HTML navigation routes"},
      {"cache-control", 0, &flags->cache_control,
       "Set Cache-Control on successful static responses"},
      {"precompressed", 0, &flags->precompressed,
       "Serve precompressed assets in ordered br/gzip preference (repeatable or "
       "comma-separated)"},
      metricsAddrFlag(&flags->metrics_addr),
  };
  // Captures global by reference, so the GlobalOptions passed in must outlive the returned
  // command.
  cmd.run = [&global, runner = std::move(runner), flags](const std::vector<std::string>& args,
                                                         const Console&) -> Status {
    // Invalid static options stop the command before any server starts, and the error is wrapped
    // as "static options".
    auto normalized =
        staticsite::normalizeStaticOptions(flags->spa, flags->cache_control, flags->precompressed);
    if (!normalized) return Wrap("static options", normalized.error());
    ServeCommandOptions options;
    options.spa = normalized->SPA;
    options.cache_control = normalized->CacheControl;
    options.precompressed = normalized->Precompressed;
    // Either --inspector or a non-empty --inspector-addr turns the inspector on, and the first one
    // alone binds the default address.
    options.inspector_addr = inspectorAddress(flags->inspector, flags->inspector_addr);
    auto auth = parseBasicAuthFlag(flags->basic_auth);
    // A malformed --basic-auth ends the command here. An empty one gives an empty user and
    // password.
    if (!auth) return std::unexpected(std::move(auth.error()));
    options.directory = args.at(0);
    options.name = flags->name;
    options.subdomain = flags->subdomain;
    options.domain = flags->domain;
    options.basic_auth_user = std::move(auth->first);
    options.basic_auth_password = std::move(auth->second);
    options.strict_subdomain = flags->strict_subdomain;
    options.qr = flags->qr;
    options.metrics_addr = flags->metrics_addr;
    // Hands the assembled options to the runner given at creation, and its Status becomes the
    // command's result.
    return runner(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
