// The vantro-edge program as a user runs it: flags, the listening line, signals.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vantro::testing {
namespace {

#ifdef VANTRO_EDGE_BINARY

// A scratch directory for files handed to the program.
class ScratchDir {
 public:
  // The directory is named after the process id, so test processes running at the same time get
  // separate directories.
  ScratchDir() {
    path_ = std::filesystem::path(VANTRO_TEST_OUTPUT_DIR) /
            ("edge-program-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  // Removes the directory and every file written into it.
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }
  // Writes text to a file in the directory and returns its full path; the temporary stream is
  // flushed and closed at the end of the statement, before the path is returned. A name with
  // subdirectories works only if those directories already exist.
  std::string Write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Puts the edge binary path in front of the arguments to form a full command line.
std::vector<std::string> Edge(std::vector<std::string> args) {
  args.insert(args.begin(), VANTRO_EDGE_BINARY);
  return args;
}

// Status 2 for problems found while reading the arguments (unknown flag, no token source, unpaired
// TLS flags, empty token) and 1 for values checked afterwards (listen address, domain, token
// file).
TEST(EdgeProgram, BadFlagsAndConfigurationGiveAClearError) {
  ScratchDir dir;
  // The token value in this file lets the check at the end of the loop confirm that error messages
  // never quote a token.
  const std::string unknown_key =
      dir.Write("unknown.yaml", "- token: file-secret\n  colour: red\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "Error: The following argument was not expected: --bogus"},
      {{}, 2, "Error: no session tokens: give --token, --token-file or --data-dir"},
      {{"--token", "t", "--tls-cert", "cert.pem"},
       2,
       "Error: --tls-cert and --tls-key go together"},
      {{"--token", ""}, 2, "Error: --token must not be empty"},
      {{"--token", "t", "--listen", "nowhere"},
       1,
       "Error: invalid listen address \"nowhere\": missing port"},
      {{"--token", "t", "--domain", "bad domain"}, 1, "Error: invalid domain \"bad domain\""},
      {{"--token-file", "/nonexistent/tokens.yaml"},
       1,
       "Error: token file \"/nonexistent/tokens.yaml\": No such file or directory"},
      {{"--token-file", unknown_key},
       1,
       "Error: token file \"" + unknown_key + "\": entry 1: unknown key \"colour\""},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto r = RunProcess(Edge(c.args));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    // Compares only a prefix of stderr; substr returns the whole string when stderr is shorter
    // than the expected error.
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.Describe();
    EXPECT_EQ(r.out, "") << r.Describe();
    EXPECT_EQ(r.err.find("file-secret"), std::string::npos) << r.Describe();
  }
}

TEST(EdgeProgram, HelpListsTheFlags) {
  auto r = RunProcess(Edge({"--help"}));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  for (const char* flag : {"--listen", "--domain", "--token", "--token-file", "--custom-domain",
                           "--tls-cert", "--tls-key", "--site-version", "--releases"}) {
    EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
  }
}

// A fresh edge is started for each signal, so both SIGINT and SIGTERM are tested from a running
// server.
TEST(EdgeProgram, ServesUntilASignalThenExitsCleanly) {
  ScratchDir dir;
  const std::string tokens = dir.Write(
      "tokens.yaml", "- token: file-secret-token\n  max_tunnels: 3\n  tunnel_duration: 1h\n");
  // A release folder for version 2.10.0, plus a "secret" file one level above it that the path
  // traversal probes below try to reach.
  const std::string releases = dir.path() + "/releases";
  std::filesystem::create_directories(releases + "/2.10.0");
  dir.Write("releases/2.10.0/SHA256SUMS", "listed sums\n");
  dir.Write("secret", "outside the release directory\n");
  for (int sig : {SIGINT, SIGTERM}) {
    ChildProcess edge(
        Edge({"--listen", "127.0.0.1:0", "--domain", "e2e.test", "--token-file", tokens, "--token",
              "flag-secret-token", "--site-version", "2.10.0", "--releases", releases}));
    ASSERT_TRUE(edge.Started()) << edge.StartError();
    const std::regex listening(
        R"(vantro-edge listening on 127\.0\.0\.1:(\d+) \(domain e2e\.test\)\n)");
    // Waits up to 10 seconds for the listening line, printing both streams if it never appears.
    ASSERT_TRUE(edge.WaitForOutput(
        Stream::Stdout,
        [&](std::string_view out) { return std::regex_search(std::string(out), listening); }, 10s))
        << edge.Stdout() << edge.Stderr();
    // The search is repeated on a copy kept in out because the match refers into the searched
    // string; the captured port is copied out before that string goes away.
    std::smatch m;
    const std::string out = edge.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, listening));
    const std::string port = m[1];

    // A real HTTP peer sees the edge's answer for a name without a tunnel.
    auto probe = RunProcess({"curl", "-sS", "-I", "--max-time", "5", "-H", "Host: gone.e2e.test",
                             "http://127.0.0.1:" + port + "/"});
    EXPECT_EQ(probe.exit_code, 0) << probe.Describe();
    EXPECT_NE(probe.out.find("HTTP/1.1 404"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("X-Vantro-Edge: no-tunnel"), std::string::npos) << probe.out;

    // The release version, as an update check asks for it.
    auto version = RunProcess(
        {"curl", "-sS", "--fail", "--max-time", "5", "http://127.0.0.1:" + port + "/version"});
    EXPECT_EQ(version.exit_code, 0) << version.Describe();
    EXPECT_EQ(version.out, R"({"version":"2.10.0"})");

    // A release file, as a self-update downloads it; nothing outside the release folders.
    auto sums = RunProcess({"curl", "-sS", "--fail", "--max-time", "5",
                            "http://127.0.0.1:" + port + "/releases/SHA256SUMS?v=2.10.0"});
    EXPECT_EQ(sums.exit_code, 0) << sums.Describe();
    EXPECT_EQ(sums.out, "listed sums\n");
    // An unknown version, traversal in the version parameter, an encoded traversal in the path,
    // and a missing version all get 404; --path-as-is keeps curl from normalising the path before
    // it is sent.
    for (const char* target : {"/releases/SHA256SUMS?v=2.10.1", "/releases/secret?v=..",
                               "/releases/..%2Fsecret?v=2.10.0", "/releases/SHA256SUMS"}) {
      auto refused =
          RunProcess({"curl", "-sS", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}",
                      "--max-time", "5", "http://127.0.0.1:" + port + target});
      EXPECT_EQ(refused.out, "404") << target << refused.Describe();
    }

    // A clean shutdown means exit status 0 within 10 seconds, and stderr containing neither token
    // value.
    ASSERT_TRUE(edge.Signal(sig));
    auto status = edge.Wait(10s);
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_EQ(status->code, 0) << edge.Stderr();
    EXPECT_EQ(edge.Stderr().find("secret-token"), std::string::npos) << edge.Stderr();
  }
}

#endif  // VANTRO_EDGE_BINARY

}  // namespace
}  // namespace vantro::testing
