// The tcp command: expose a local TCP service.
#include <memory>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/tunnel_flags.hpp"
#include "config/endpoints.hpp"

namespace vantro::cli {

Status runTCPCommand(const GlobalOptions&, const TCPCommandOptions&) {
  return notAvailable("the tcp command");
}

Command tcpCmd(const GlobalOptions& global, TCPAction action) {
  auto flags = std::make_shared<TCPCommandOptions>();
  Command cmd;
  cmd.use = "tcp [port or host:port]";
  cmd.short_help = "Create a TCP tunnel";
  cmd.long_help = "Expose a local service through Vantro.\n\n" +
                  formatExamples({
                      {"vantro tcp 5000", ""},
                      {"vantro tcp localhost:3000", ""},
                      {"vantro tcp app:3000 --subdomain myapp",
                       fmt::format("(pins to myapp.{})", config::PublicDomain())},
                      {fmt::format("vantro tcp app:3000 --domain {}", kExampleCustomDomain),
                       "(pins to your custom domain)"},
                      {"vantro tcp 3000 --vpn", ""},
                  });
  cmd.exact_args = 1;
  cmd.flags = {
      nameFlag(&flags->name),
      subdomainFlag(&flags->subdomain, "myapp"),
      domainFlag(&flags->domain),
      {"vpn", 0, &flags->vpn, "VPN-only tunnel (only VPN users can access)"},
      strictSubdomainFlag(&flags->strict_subdomain),
  };
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) {
    TCPCommandOptions options = *flags;
    options.target = args.at(0);
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
