// qel-client: parses the command line, runs the one subcommand given and
// turns its result into the exit code: 0 on success (and after help or the
// version), 1 with one report on standard error when it failed, 2 when the
// command line was refused.

#include <cstdio>
#include <string>
#include <vector>

#include "qel-client/cli/command_line.hpp"
#include "qel-client/cli/dispatch.hpp"
#include "qel-client/cli/failure_report.hpp"

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::client;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = cli::parse_command_line(args, qel::control::process_env);
  if (auto* exit = std::get_if<cli::ParserExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->code;
  }
  auto result = cli::dispatch(std::move(std::get<cli::Cli>(parsed)));
  if (!result) {
    // A failure to write the report changes nothing: the exit code is 1.
    write_all(stderr, cli::failure_report(result.error()));
    return 1;
  }
  return 0;
}
