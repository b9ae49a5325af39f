// The QR code of `--qr`: the printed half-block rows are turned back into a bitmap and decoded
// with zbarimg, from the renderer alone and from the real program on a pseudo-terminal; with
// standard output on a pipe nothing is printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/qr_code.hpp"
#include "edge/edge_server.hpp"
#include "support/client_env.hpp"
#include "support/http_test_server.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;

// Session token granted to the edge server below; the same token goes into the client's process
// options.
constexpr const char* kToken = "qr-e2e-token";

// Removes CSI escape sequences (ESC, '[', parameter bytes, then one final byte from '@' to '~')
// and every carriage return, so terminal output can be compared as plain text; "\x1b[1mA\r\n"
// becomes "A\n".
std::string WithoutEscapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Steps past ESC and '['. The while loop stops on the final byte, and the for loop's ++i
      // then skips it. An unterminated sequence simply runs to the end of the text.
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    // Dropped so that lines split on '\n' carry no trailing '\r'.
    if (text[i] != '\r') out += text[i];
  }
  return out;
}

// The rows of half blocks in `text` as a bitmap of modules (true: dark), two rows per line.
std::vector<std::vector<bool>> Modules(const std::string& text) {
  // Each glyph maps to the darkness of its (top, bottom) module pair; a space is two light
  // modules.
  static const std::vector<std::pair<std::string, std::pair<bool, bool>>> kCells = {
      {"\u2588", {true, true}},
      {"\u2580", {true, false}},
      {"\u2584", {false, true}},
      {" ", {false, false}}};
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  const std::string plain = WithoutEscapes(text);
  while (start < plain.size()) {
    auto end = plain.find('\n', start);
    if (end == std::string::npos) end = plain.size();
    const std::string line = plain.substr(start, end - start);
    start = end + 1;
    // Lines with no block glyph at all, such as the banner text, are skipped.
    if (line.find("\u2588") == std::string::npos && line.find("\u2580") == std::string::npos &&
        line.find("\u2584") == std::string::npos) {
      continue;
    }
    std::vector<bool> top, bottom;
    bool only_cells = true;
    // Consumes the line glyph by glyph. The first position that matches no entry of kCells ends
    // the scan with only_cells still false.
    for (std::size_t i = 0; i < line.size() && only_cells;) {
      only_cells = false;
      for (const auto& [glyph, cell] : kCells) {
        if (line.compare(i, glyph.size(), glyph) == 0) {
          top.push_back(cell.first);
          bottom.push_back(cell.second);
          i += glyph.size();
          only_cells = true;
          break;
        }
      }
    }
    // A line that mixes blocks with other text is dropped whole, rather than adding partial rows.
    if (!only_cells) continue;
    // Each line yields two module rows, so the bitmap height is always even. A line of the full
    // glyph, the top-only glyph and a space gives top {1,1,0} and bottom {1,0,0}.
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  return rows;
}

// Decodes the code with zbarimg through a PBM file, each module 4 pixels wide.
std::string Decode(const std::vector<std::vector<bool>>& modules, const std::string& dir) {
  // With no rows found, the empty result fails the caller's comparison with the link.
  if (modules.empty()) return "";
  constexpr int kScale = 4;
  // The width comes from the first row; shorter rows are padded below with light modules.
  const std::size_t width = modules.front().size();
  const std::string file = dir + "/code.pbm";
  std::ofstream out(file);
  // Plain PBM header: the magic, then pixel width and height. For example, 25 modules by 26 rows
  // gives 100 104.
  out << "P1\n" << width * kScale << " " << modules.size() * kScale << "\n";
  for (const auto& row : modules) {
    for (int r = 0; r < kScale; ++r) {
      for (std::size_t x = 0; x < width; ++x) {
        const bool dark = x < row.size() && row[x];
        // In PBM, 1 is black. Each module is repeated 4 times across here and, through the r loop,
        // 4 times down.
        for (int c = 0; c < kScale; ++c) out << (dark ? "1 " : "0 ");
      }
      out << "\n";
    }
  }
  // Closed so the data is flushed before zbarimg reads the file.
  out.close();
  // -q silences status lines and --raw prints only the decoded text; its trailing newline is
  // trimmed below.
  auto r = testing::RunProcess({"zbarimg", "-q", "--raw", file});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Exercises the renderer's output alone, for HTTPS hosts and for a host:port without a scheme.
TEST(QRCodeTest, RenderedRowsDecodeToTheLink) {
  testing::ScopedTempDir dir;
  for (const std::string link :
       {"https://a1b2c3d4.vantro.dev", "https://app.example.org", "tcp.vantro.dev:40321"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(Decode(Modules(cli::renderQRCode(link)), dir.path()), link);
  }
}

TEST(QRCodeTest, TheProgramPrintsItOnATerminalOnly) {
  edge::EdgeOptions options;
  options.Tokens.push_back(edge::TokenGrant{.Token = kToken});
  auto edge = edge::EdgeServer::Start(std::move(options));
  ASSERT_TRUE(edge) << edge.error().message();
  // Local upstream for the tunnel; its reply is never checked here.
  testing::HttpTestServer upstream([](const testing::HttpTestRequest&) {
    testing::HttpTestReply reply;
    reply.body = "hi";
    return reply;
  });
  testing::ScopedTempDir home;
  const auto env = testing::ClientProcessOptions(home.path(), kToken);
  const std::vector<std::string> argv = {
      VANTRO_BINARY,        "http", std::to_string(upstream.port()), "--server",
      (*edge)->ServerURL(), "--qr"};

  // On a pseudo-terminal the program sees a terminal, so it prints the code.
  testing::PtyProcess terminal(argv, env.env, env.unset_env);
  ASSERT_TRUE(terminal.WaitFor("Press Ctrl+C to stop.", 20s)) << terminal.Output();
  // Output is captured before Ctrl+C, so text printed during shutdown cannot add rows.
  const std::string shown = terminal.Output();
  terminal.PressCtrlC();
  EXPECT_TRUE(terminal.Wait(20s));
  const std::string plain = WithoutEscapes(shown);
  const std::string mark = "Your link: ";
  const auto at = plain.find(mark);
  ASSERT_NE(at, std::string::npos) << plain;
  // The link runs from just after the mark up to the end of that line.
  const std::string link = plain.substr(at + mark.size(), plain.find('\n', at) - at - mark.size());
  // Modules strips escapes itself, so the raw terminal text is passed in.
  EXPECT_EQ(Decode(Modules(shown), home.path()), link);

  // On a pipe the banner comes without the code.
  testing::ChildProcess piped(argv, env);
  ASSERT_TRUE(piped.WaitForOutput(testing::Stream::Stdout, "Press Ctrl+C to stop.", 20s))
      << piped.Stdout() << piped.Stderr();
  EXPECT_NE(piped.Stdout().find(mark), std::string::npos);
  // Only the absence of this one block glyph is checked.
  EXPECT_EQ(piped.Stdout().find("\u2580"), std::string::npos) << piped.Stdout();
}

}  // namespace
}  // namespace vantro
