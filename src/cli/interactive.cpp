/*
 * Runs the console dialogue: a greeting, a self-update check, a browser login when no session
 * token is saved, then a loop that asks for a local port and runs a tunnel for it. Each port goes
 * to doStartTunnel, which builds a new tunnel client per attempt, asks about access and the name
 * once, creates the tunnel, shows the banner and then blocks on DriverEvents. A lost connection
 * reconnects with the saved SessionChoices, while expiry, an interrupt or a failure returns to the
 * port prompt. The process ends only through waitAndExit.
 */
#include "cli/interactive.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/duration.hpp"
#include "base/env.hpp"
#include "cli/foreground.hpp"
#include "cli/ui.hpp"
#include "client/health.hpp"
#include "client/session.hpp"
#include "client/tunnel_client.hpp"
#include "config/client_config.hpp"
#include "config/endpoints.hpp"
#include "version/build_info.hpp"
#include "version/self_update.hpp"
#include "version/update_check.hpp"

namespace vantro::cli {
namespace {

// What one doStartTunnel call keeps across its reconnects.
struct SessionChoices {
  // Starts from the caller's argument and turns true once the user picks VPN only. It is sent with
  // every CreateTunnel, so reconnects keep the access mode.
  bool vpn_only = false;
  // Set on the first successful connect, so the access question is asked once per session, even
  // across reconnects.
  bool asked_access = false;
  // Set once the picker has run. Sessions that are VPN only never run the picker.
  bool picked = false;
  std::string label;   // reserved or first-given subdomain label
  std::string custom;  // chosen custom domain
};

// Every attempt reads the session again, so a token saved meanwhile is used.
config::ClientConfig interactiveClientConfig() {
  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.ServerURL = config::SiteOrigin();
  auto token = client::LoadSessionToken();
  cfg.SessionToken = token ? *token : std::string();
  cfg.PoolSize = 0;
  return cfg;
}

bool askVPNOnly(LineReader& reader) {
  say("\n  How should this tunnel be accessible?\n"
      "    1. Public (anyone with the link)\n"
      "    2. VPN only (only VPN users)\n"
      "\n  Choose (1-2): ");
  // Only a trimmed "2" picks VPN only. Any other answer, an empty line included, keeps the tunnel
  // public.
  return readLine(reader) == "2";
}

void printInteractiveBanner(const client::ClientTunnel& tunnel, const SessionChoices& choices) {
  std::string out = "\n";
  out += fmt::format("  {}\n\n", green(choices.vpn_only ? "Your VPN-only tunnel is active!"
                                                        : "Your tunnel is active!"));
  // A chosen custom domain becomes the main link and the assigned public name is shown as "Also".
  // Without a custom domain the public name is the link, and with neither no link line is printed.
  if (!choices.custom.empty()) {
    out += fmt::format("  Your link: https://{}\n", choices.custom);
    if (!tunnel.SubDomain.empty())
      out += fmt::format("  Also:      https://{}\n", tunnel.SubDomain);
  } else if (!tunnel.SubDomain.empty()) {
    out += fmt::format("  Your link: https://{}\n", tunnel.SubDomain);
  }
  if (!tunnel.RemoteAddr.empty()) out += fmt::format("  Address:   {}\n", tunnel.RemoteAddr);
  out += fmt::format("  Local:     {}\n", tunnel.LocalAddr);
  if (choices.vpn_only) out += "\n  Only VPN users can access this tunnel.\n";
  out += "\n  Press Ctrl+C to stop.\n\n";
  say(out);
}

// "3 seconds" for whole seconds, the duration text otherwise.
std::string pauseText(std::chrono::nanoseconds pause) {
  // Example: 3s leaves no remainder and prints "3 seconds"; 1500ms leaves 500ms over and goes to
  // base::FormatDuration.
  if (pause % std::chrono::seconds(1) == std::chrono::nanoseconds(0)) {
    return fmt::format("{} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(pause).count());
  }
  return base::FormatDuration(pause);
}

}  // namespace

Status runInteractive() {
  // interactiveMode never returns, so no Status is produced here; the process ends inside the
  // dialogue.
  interactiveMode();
}

void interactiveMode(const InteractiveTimings& timings) {
  LineReader reader = newStdinReader();
  say(fmt::format("\n  Vantro v{}\n  Share your local projects with anyone\n\n",
                  version::Version()));
  checkAndUpdate(reader);

  // A missing or empty saved token starts the login. doLogin returns only after success and
  // otherwise ends the process.
  if (auto token = client::LoadSessionToken(); !token || token->empty()) doLogin(reader);

  for (;;) {
    say("  Enter local port (example: 3000): ");
    const std::string line = readLine(reader);
    // readLine returns "" both for a blank line and at the end of input. The eof flag together
    // with an empty buffer tells the two apart, and a blank line just asks again.
    if (line.empty()) {
      // With no more input there is nobody left to answer: leave as "exit" does.
      if (reader.eof && reader.buffer.empty()) {
        say("\n  Bye!\n");
        waitAndExit(0);
      }
      continue;
    }
    if (line == "logout") {
      doLogout();
      say("  See you next time!\n");
      waitAndExit(0);
    }
    if (line == "exit" || line == "quit") {
      say("  Bye!\n");
      waitAndExit(0);
    }
    // Each port starts as public, and the access question inside doStartTunnel may switch it. When
    // it returns, the loop prompts again.
    doStartTunnel(reader, line, false, timings);
    say(fmt::format("\n  Manage domains at {}\n  Type 'logout' or 'exit' to leave.\n\n",
                    config::AppOrigin()));
  }
}

void checkAndUpdate(LineReader& /*reader*/) {
  // Only the exact value "1" turns the update off.
  if (base::GetEnv("VANTRO_NO_UPDATE") == "1") return;
  auto check = version::CheckForUpdate(config::SiteOrigin());
  // A failed check and an up-to-date release both go on silently.
  if (!check || !check->UpdateAvailable) return;
  say(fmt::format("  Updating to {}...", check->LatestVersion));
  // When the install fails, the current program keeps running.
  if (auto updated = version::SelfUpdate(check->LatestVersion); !updated) {
    say(fmt::format(" failed: {}\n\n", updated.error().message()));
    return;
  }
  say(" done! Restarting...\n\n");
  // Returns only when the new program could not be started.
  (void)version::RestartSelf();
  say("  Please restart Vantro to use the new version.\n");
  waitAndExit(0);
}

void doStartTunnel(LineReader& reader, const std::string& input, bool vpn_only,
                   const InteractiveTimings& timings) {
  const std::string local_addr = parseLocalAddr(input);
  // An unreachable local port only warns; the tunnel is still created.
  if (!client::CheckLocalPort(local_addr)) {
    say(
        fmt::format("\n  Warning: nothing seems to be running on {}\n"
                    "  The tunnel will start, but connections will fail until your service is "
                    "up.\n",
                    local_addr));
  }

  // From here an interrupt stops only this tunnel; the watch ends with the call.
  DriverEvents events;
  // Declared outside the retry loop, so the user's answers survive reconnects.
  SessionChoices choices;
  choices.vpn_only = vpn_only;

  for (;;) {
    // Each attempt resets the client events before the new client's callbacks can post into them.
    events.resetClientEvents();
    // Each attempt gets a new client built from a freshly read config.
    auto c = client::NewTunnelClient(interactiveClientConfig());
    c->OnTunnelExpired = [&events](const std::string&, const std::string& message) {
      events.postExpired(message);
    };
    c->OnDisconnect = [&events] { events.postLost(); };
    c->OnLocalDown = [](const std::string& addr) {
      printLocalDown(addr, "a \"tunnel offline\" page");
    };
    c->OnLocalUp = [](const std::string& addr) { printLocalUp(addr); };

    say("\n  Connecting...\n");
    // The connect waits on the interrupt context, so Ctrl+C aborts it.
    if (auto connected = c->ConnectContext(events.interruptContext()); !connected) {
      c->Disconnect();
      // Ctrl+C while connecting: back to the prompt without an error.
      if (events.interruptContext()->Cancelled()) return;
      say(fmt::format("  Connection failed: {}\n\n", connected.error().message()));
      return;
    }

    // The VPN question appears only when the connected client reports VPN access. Otherwise the
    // tunnel stays public.
    if (!choices.asked_access) {
      choices.asked_access = true;
      if (c->VPNAccess() && askVPNOnly(reader)) choices.vpn_only = true;
    }
    // The picker runs at most once per session and never for a VPN-only tunnel.
    if (!choices.picked && !choices.vpn_only) {
      choices.picked = true;
      auto picked = pickSubdomain(reader, timings.Lookups);
      choices.label = std::move(picked.subdomain);
      choices.custom = std::move(picked.custom);
    }

    auto tunnel =
        c->CreateTunnel(local_addr, "", "", choices.label, choices.custom, choices.vpn_only);
    // A failure to create the tunnel ends the session without a retry.
    if (!tunnel) {
      say(fmt::format("  Could not start tunnel: {}\n", tunnel.error().message()));
      c->Disconnect();
      say("\n");
      return;
    }
    // Later attempts ask for the name this one got, so the link survives reconnects.
    if (choices.label.empty() && !tunnel->SubDomain.empty()) {
      // Example: "abc.example.com" gives "abc"; a name with no dot is used whole.
      choices.label = tunnel->SubDomain.substr(0, tunnel->SubDomain.find('.'));
    }

    c->MonitorLocalPort(local_addr);
    startSelfHeal(*c, *tunnel);
    clearScreen();
    printInteractiveBanner(*tunnel, choices);

    // Blocks until the connection is lost, the tunnel expires or the user interrupts.
    const auto event = events.waitServing();
    switch (event.outcome) {
      case DriverEvents::Outcome::Lost:
        // The tunnel is not destroyed, and the next attempt asks for the same label and custom
        // domain.
        c->Disconnect();
        say(fmt::format("\n  Connection lost. Reconnecting in {}...\n",
                        pauseText(timings.ReconnectPause)));
        // Not cut short by Ctrl+C: the interrupt stays pending and stops the next attempt.
        std::this_thread::sleep_for(timings.ReconnectPause);
        continue;
      case DriverEvents::Outcome::Expired:
        // Expiry is final: the message is shown and the session ends without reconnecting.
        c->Disconnect();
        say(fmt::format("\n  {}\n\n", event.message));
        return;
      case DriverEvents::Outcome::Interrupted:
        say("\n  Stopping tunnel...\n");
        // Only an interrupt destroys the tunnel before disconnecting.
        c->DestroyTunnel(tunnel->ID);
        c->Disconnect();
        say("  Tunnel closed.\n\n");
        return;
    }
  }
}

}  // namespace vantro::cli
