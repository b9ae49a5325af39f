// The serve command: publish a local directory through an HTTP-aware tunnel.
#include <memory>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/tunnel_flags.hpp"

namespace vantro::cli {
namespace {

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
};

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

Status runServeCommand(const GlobalOptions&, const ServeCommandOptions&) {
  return notAvailable("the serve command");
}

Command newServeCommand(const GlobalOptions& global, ServeAction runner) {
  auto flags = std::make_shared<ServeFlags>();
  Command cmd;
  cmd.use = "serve [directory]";
  cmd.short_help = "Serve a static directory through Vantro";
  cmd.long_help = serveLongHelp();
  cmd.exact_args = 1;
  cmd.flags = {
      nameFlag(&flags->name),
      subdomainFlag(&flags->subdomain, "docs"),
      domainFlag(&flags->domain),
      inspectorFlag(&flags->inspector),
      inspectorAddrFlag(&flags->inspector_addr),
      basicAuthFlag(&flags->basic_auth),
      strictSubdomainFlag(&flags->strict_subdomain),
      {"spa", 0, &flags->spa, "Serve index.html for missing HTML navigation routes"},
      {"cache-control", 0, &flags->cache_control,
       "Set Cache-Control on successful static responses"},
      {"precompressed", 0, &flags->precompressed,
       "Serve precompressed assets in ordered br/gzip preference (repeatable or "
       "comma-separated)"},
  };
  cmd.run = [&global, runner = std::move(runner), flags](const std::vector<std::string>& args,
                                                         const Console&) -> Status {
    ServeCommandOptions options;
    options.spa = flags->spa;
    options.cache_control = flags->cache_control;
    options.precompressed = flags->precompressed;
    options.inspector_addr = inspectorAddress(flags->inspector, flags->inspector_addr);
    auto auth = parseBasicAuthFlag(flags->basic_auth);
    if (!auth) return std::unexpected(std::move(auth.error()));
    options.directory = args.at(0);
    options.name = flags->name;
    options.subdomain = flags->subdomain;
    options.domain = flags->domain;
    options.basic_auth_user = std::move(auth->first);
    options.basic_auth_password = std::move(auth->second);
    options.strict_subdomain = flags->strict_subdomain;
    return runner(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
