#include "qel-platform/coro_warnings.hpp"
#define BOOST_PROCESS_USE_STD_FS 1
#include "qel-platform/linux/process_runner.hpp"

#include <csignal>
#include <mutex>
#include <type_traits>

#include <boost/optional.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "qel-platform/system_tool.hpp"

namespace qel::platform {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& sink, std::size_t limit) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && sink.size() < limit) sink.append(buf.data(), std::min(n, limit - sink.size()));
    if (ec) co_return;
  }
}

asio::awaitable<void> write_all(asio::writable_pipe& pipe, const std::string& data) {
  if (!data.empty()) co_await asio::async_write(pipe, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  pipe.close(ignored);
}

asio::awaitable<int> wait_exit(bp::process& proc) {
  auto [ec, code] = co_await proc.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return -1;
  co_return code;
}

asio::awaitable<int> run_child(bp::process& proc, asio::writable_pipe& in, asio::readable_pipe& out,
                               asio::readable_pipe& err, const std::optional<std::string>& input, CommandOutput& result,
                               std::size_t limit) {
  if (input)
    co_await (write_all(in, *input) && read_all(out, result.out, limit) && read_all(err, result.err, limit));
  else
    co_await (read_all(out, result.out, limit) && read_all(err, result.err, limit));
  co_return co_await wait_exit(proc);
}

// A child that exits without reading all its input would otherwise end
// this process with SIGPIPE on the next write; the write's EPIPE suffices.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

asio::awaitable<Result<CommandOutput>> ProcessRunner::execute(CommandRequest request) {
  if (request.input) ignore_sigpipe();
  std::vector<std::string> argv;
  std::string program;
  if (options_.wrapper.empty()) {
    auto path = system_tool_command(request.tool);
    if (!path) co_return std::unexpected(std::move(path.error()));
    program = std::move(*path);
  } else {
    auto wrapper = system_tool_command(options_.wrapper.front());
    if (!wrapper) co_return std::unexpected(std::move(wrapper.error()));
    auto tool = system_tool_command(request.tool);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    program = std::move(*wrapper);
    argv.assign(options_.wrapper.begin() + 1, options_.wrapper.end());
    argv.push_back(std::move(*tool));
  }
  argv.insert(argv.end(), std::make_move_iterator(request.args.begin()), std::make_move_iterator(request.args.end()));

  auto ex = co_await asio::this_coro::executor;
  asio::readable_pipe out(ex), err(ex);
  asio::writable_pipe in(ex);
  CommandOutput result;
  try {
    std::optional<bp::process> proc;
    if (request.input)
      proc.emplace(ex, program, argv, bp::process_stdio{in, out, err});
    else
      proc.emplace(ex, program, argv, bp::process_stdio{nullptr, out, err});

    asio::steady_timer timer(ex, options_.time_limit);
    auto done = co_await (run_child(*proc, in, out, err, request.input, result, options_.output_limit) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() == 1) {
      boost::system::error_code ignored;
      proc->terminate(ignored);  // SIGKILL and reap
      co_return fail_typed(std::make_error_code(std::errc::timed_out), fmt::format("{} timed out", request.tool));
    }
    result.exit_code = std::get<0>(done);
  } catch (const boost::system::system_error& e) {
    co_return fail_typed(std::error_code(e.code().value(), std::system_category()),
                         fmt::format("{}: {}", request.tool, e.code().message()));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("{}: {}", request.tool, e.what()));
  }
  co_return result;
}

}  // namespace qel::platform
