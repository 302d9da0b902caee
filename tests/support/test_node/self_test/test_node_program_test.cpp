// The qel-test-node program: flags, what it prints and writes, and its end
// on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "mini_client.hpp"
#include "qel-core/text.hpp"
#include "test_node/certificates.hpp"

extern char** environ;

namespace {

struct Program {
  pid_t pid = -1;
  FILE* out = nullptr;

  explicit Program(std::vector<std::string> args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> argv;
    args.insert(args.begin(), QEL_TEST_NODE_PROGRAM);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, QEL_TEST_NODE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out = fdopen(pipe_fds[0], "r");
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  std::string line() {
    char buf[512];
    if (!out || !fgets(buf, sizeof buf, out)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Exit status after SIGTERM.
  int terminate() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

TEST(TestNodeProgram, PrintsPortAndPinWritesTheCaAndStopsOnSigterm) {
  const auto dir = std::filesystem::temp_directory_path() / ("qel-test-node-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Program program({"--alpn", "http/1.1", "--cert-dir", dir.string()});
  ASSERT_GT(program.pid, 0);
  std::smatch m;
  const std::string listening = program.line();
  ASSERT_TRUE(std::regex_match(listening, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << listening;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string pin_line = program.line();
  std::smatch pin;
  ASSERT_TRUE(std::regex_match(pin_line, pin, std::regex(R"(pin ([A-Za-z0-9+/]{43}=))"))) << pin_line;
  EXPECT_EQ(program.line(), "ca " + dir.string() + "/ca.pem");

  // The pin printed is the leaf the node serves; the CA written is its issuer.
  std::ifstream ca_file(dir / "ca.pem");
  std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  qel::testnode::mini::Client client(port, {"h2", "http/1.1"});
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.alpn(), "http/1.1");
  const auto key_id = client.peer_key_id();
  EXPECT_EQ(qel::base64_encode(key_id), pin[1].str());
  EXPECT_EQ(client.http1_connect("localhost:" + std::to_string(port)), "HTTP/1.1 200 OK");

  EXPECT_EQ(program.terminate(), 0);
  std::filesystem::remove_all(dir);
}

TEST(TestNodeProgram, BadFlagsAreUsageErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--route", "not-a-prefix"},
                                        std::vector<std::string>{"--echo", "loud"},
                                        std::vector<std::string>{"--no-such-flag"},
                                        std::vector<std::string>{"--features", "-1"},
                                        std::vector<std::string>{"--features", " 5"},
                                        std::vector<std::string>{"--features", "0x5z"},
                                        std::vector<std::string>{"--features", "4611686018427387904"}}) {
    Program program(args);
    ASSERT_GT(program.pid, 0);
    int status = 0;
    waitpid(program.pid, &status, 0);
    program.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << args[0];
    EXPECT_EQ(WEXITSTATUS(status), 2) << args[0];
  }
}
