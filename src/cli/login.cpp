/*
 * Provides the console side of the account: a buffered line reader over standard input, an exit
 * that waits for Enter, and the browser login. The login starts a login code, opens the login
 * page, polls for a token and then saves it. Logout, the account's tunnel listing and an optional
 * error report to support are here too. A login that cannot start or does not complete ends the
 * process through waitAndExit(1).
 */
#include "cli/login.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/platform.hpp"
#include "client/session.hpp"
#include "config/endpoints.hpp"
#include "version/build_info.hpp"

namespace vantro::cli {
namespace {

// Size of the stack chunk that each read() in readLine fills.
constexpr std::size_t kReaderBytes = 4096;

}  // namespace

LineReader newStdinReader() {
  return LineReader{.fd = STDIN_FILENO, .buffer = {}, .eof = false};
}

std::string readLine(LineReader& reader) {
  std::string line;
  for (;;) {
    // A complete line in the buffer is taken with its newline, which the final trim drops.
    if (const auto nl = reader.buffer.find('\n'); nl != std::string::npos) {
      line = reader.buffer.substr(0, nl + 1);
      reader.buffer.erase(0, nl + 1);
      break;
    }
    // At the end of input the leftover is returned: a last line without a newline, or nothing.
    // Later calls return "".
    if (reader.eof) {
      line = std::move(reader.buffer);
      reader.buffer.clear();
      break;
    }
    char chunk[kReaderBytes];
    const ssize_t n = ::read(reader.fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes and every other read error both mark the end of input.
    if (n <= 0) {
      reader.eof = true;
      continue;
    }
    reader.buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return base::TrimSpace(line);
}

void waitAndExit(int code) {
  std::fputs("\n  Press Enter to exit...", stdout);
  std::fflush(stdout);
  // A fresh reader reads straight from the descriptor, so it waits for a new line. At the end of
  // input it returns at once.
  LineReader reader = newStdinReader();
  (void)readLine(reader);
  std::fflush(stdout);
  std::exit(code);
}

void doLogin(LineReader& reader, const client::LoginTimings& timings) {
  const std::string origin = config::AppOrigin();
  std::fputs("  You are not logged in. Let's get you started!\n\n", stdout);
  std::fflush(stdout);
  auto code = client::initiateCLILogin(origin, timings);
  // Before exiting, the user may send the error text to support.
  if (!code) {
    const std::string err = code.error().message();
    fmt::print("  Could not start login: {}\n", err);
    fmt::print("  Make sure you have an account at {}\n", origin);
    std::fflush(stdout);
    offerErrorReport(reader, "CLI login failed: " + err, timings);
    waitAndExit(1);
  }
  const std::string url = client::cliLoginPageURL(origin, *code);
  // Whether or not the browser opens, the URL is printed again below so it can be opened by hand.
  if (!base::OpenBrowser(url)) {
    fmt::print("  Could not open browser. Please go to:\n  {}\n", url);
  } else {
    std::fputs("  We opened your browser. Please log in to continue...\n", stdout);
  }
  fmt::print("\n  If the browser didn't open, go to:\n  {}\n\n", url);
  std::fputs("  Waiting for login", stdout);
  std::fflush(stdout);
  auto token = client::pollForLogin(origin, *code, timings.LoginLimit, stdout, timings);
  if (!token) {
    fmt::print("\n  Login did not complete: {}\n", token.error().message());
    std::fflush(stdout);
    waitAndExit(1);
  }
  // A failed save only warns; the login still counts as done for this run.
  if (auto saved = client::SaveSessionToken(*token); !saved) {
    fmt::print("\n  Warning: could not save session: {}\n", saved.error().message());
  }
  std::fputs("\n\n  You are now logged in!\n\n", stdout);
  std::fflush(stdout);
}

void doLogout() {
  if (!client::ClearSessionToken()) {
    std::fputs("  Already logged out.\n", stdout);
  } else {
    std::fputs("  You are now logged out.\n", stdout);
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

Status showStatus(const client::LoginTimings& timings) {
  auto token = client::LoadSessionToken();
  // Being logged out is a normal outcome and returns Ok.
  if (!token || token->empty()) {
    std::fputs("Not logged in. Run `vantro login` first, or set VANTRO_TOKEN.\n", stdout);
    return Ok();
  }
  auto reply = client::fetchAccountTunnels(config::AppOrigin(), *token, timings);
  if (!reply) return std::unexpected(std::move(reply).error());
  // A 401 is reported as a message with Ok, while any other status outside 200–299 becomes an
  // error.
  if (reply->Status == 401) {
    std::fputs("Not authenticated. Run `vantro login` or check VANTRO_TOKEN.\n", stdout);
    return Ok();
  }
  if (reply->Status < 200 || reply->Status > 299) {
    return Failf("GET /api/tunnels: status {}", reply->Status);
  }
  if (reply->Tunnels.empty()) {
    std::fputs("No active tunnels on this account.\n", stdout);
    return Ok();
  }
  fmt::print("Active tunnels on this account ({}):\n", reply->Tunnels.size());
  for (const auto& t : reply->Tunnels) {
    std::string address;
    // A custom domain wins over the subdomain. With neither, the address column stays empty.
    if (!t.CustomDomain.empty()) {
      address = "https://" + t.CustomDomain;
    } else if (!t.SubDomain.empty()) {
      address = "https://" + t.SubDomain;
    }
    fmt::print("  {} -> {}  ({} conns){}\n", address, t.LocalAddr, t.ActiveConnections,
               t.VPNOnly ? " [VPN-only]" : "");
  }
  std::fflush(stdout);
  return Ok();
}

void offerErrorReport(LineReader& reader, const std::string& description,
                      const client::LoginTimings& timings) {
  std::fputs("\n  Would you like to send this error to support? (y/n): ", stdout);
  std::fflush(stdout);
  std::string answer = readLine(reader);
  // Lower-cased so that "Y" and "YES" count; any other answer declines.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (answer != "y" && answer != "yes") return;
  const client::ErrorReport report{description, base::PlatformName(), version::Version()};
  auto status = client::sendErrorReport(config::AppOrigin(), report, timings);
  // A 200 means the report was sent and a 429 means rate limiting. Any other status, or a failed
  // send, points to the support email.
  if (status && *status == 200) {
    std::fputs("  Report sent. Thank you! We'll look into it.\n", stdout);
  } else if (status && *status == 429) {
    fmt::print("  Too many reports. Please email {}\n", config::SupportEmail());
  } else {
    fmt::print("  Could not send report. Please email {}\n", config::SupportEmail());
  }
  std::fflush(stdout);
}

}  // namespace vantro::cli
