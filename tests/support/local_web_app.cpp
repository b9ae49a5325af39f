/*
 * Runs the Node test app as a child process and learns its bound port from the first line it
 * prints, which is expected to start with "listening ". If that line does not arrive or does not
 * parse, port_ stays 0, and ok() reports exactly that.
 */
#include "support/local_web_app.hpp"

#include <charconv>

namespace vantro::testing {

std::string PeersDir() {
  std::string dir = VANTRO_SOURCE_DIR;
  dir.append("/tests/peers");
  return dir;
}

LocalWebApp::LocalWebApp(std::uint16_t port) {
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"node", PeersDir() + "/local_web_app.js", std::to_string(port)});
  std::string line;
  // Waits up to 20 s for one complete line on stdout.
  const bool listening = child_->WaitForOutput(
      Stream::Stdout, [](std::string_view out) { return out.find('\n') != std::string_view::npos; },
      20s);
  if (!listening) return;
  const std::string out = child_->Stdout();
  constexpr std::string_view kPrefix = "listening ";
  if (!out.starts_with(kPrefix)) return;
  const char* begin = out.data() + kPrefix.size();
  std::uint16_t bound = 0;
  // from_chars stops at the first non-digit, so "listening 43117\n" gives 43117.
  auto [end, ec] = std::from_chars(begin, out.data() + out.size(), bound);
  if (ec == std::errc()) port_ = bound;
}

LocalWebApp::~LocalWebApp() {
  Stop();
}

std::string LocalWebApp::output() const {
  return child_ ? child_->Stdout() + child_->Stderr() : "";
}

void LocalWebApp::Stop() {
  if (!child_) return;
  // child_ is kept after Kill, so output() can still return what the app printed.
  child_->Kill();
}

}  // namespace vantro::testing
