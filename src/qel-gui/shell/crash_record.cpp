/*
 * Turns a failure into a log line, a small text file and, on the UI thread, a message box, and
 * reads that file back later. std::terminate, the fatal signals, fatal_error and guarded all meet
 * in report_failure, which works from settings kept in one process-wide HookState. Until
 * install_crash_hook has filled that state, only the log line is written. take_crash_record and
 * take_crash_report read and remove the same file, so what one has taken the other no longer
 * finds.
 */
#include "qel-gui/shell/crash_record.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "qel-core/fs.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

std::string format_crash_record(const CrashRecord& r) {
  return fmt::format("{}\n{}{}{}", r.at, r.description, kBacktraceSeparator, r.backtrace);
}

std::optional<CrashRecord> parse_crash_record(std::string_view text) {
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto first = text.substr(0, nl);
  CrashRecord r;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), r.at);
  // The whole first line must be digits: "12x" stops short of the end and is refused, and a number
  // beyond 64 bits sets ec.
  if (ec != std::errc() || end != first.data() + first.size() || first.empty()) return std::nullopt;
  auto rest = text.substr(nl + 1);
  // The description may span lines. "12\nboom\n\nbacktrace:\n0: f" gives at 12, description "boom"
  // and backtrace "0: f".
  auto sep = rest.find(kBacktraceSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  r.description = std::string(rest.substr(0, sep));
  r.backtrace = std::string(rest.substr(sep + std::string_view(kBacktraceSeparator).size()));
  return r;
}

std::optional<CrashRecord> take_crash_record(const fs::path& state_folder) {
  auto path = state_folder / kCrashFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  std::error_code ec;
  // Removed before parsing, so a malformed record is not met again; a failed removal is ignored
  // and the text in memory is still used.
  fs::remove(path, ec);
  return parse_crash_record(ss.str());
}

CrashReport crash_report_of(std::string_view text) {
  CrashReport r;
  std::string_view rest = text;
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    r.at = std::string(qel::trim_unicode(text.substr(0, nl)));
    rest = text.substr(nl + 1);
  }
  if (auto sep = rest.find(kBacktraceSeparator); sep != std::string_view::npos) rest = rest.substr(0, sep);
  rest = qel::trim_unicode(rest);
  // Whole characters: a cut inside one would leave text that is not UTF-8.
  std::int32_t end = 0;
  const auto length = static_cast<std::int32_t>(rest.size());
  // Moves end, a byte offset, past at most kCrashMessageChars code points and never beyond length,
  // so a two-byte letter counts once.
  U8_FWD_N(rest.data(), end, length, static_cast<std::int32_t>(kCrashMessageChars));
  r.message = std::string(rest.substr(0, static_cast<std::size_t>(end)));
  return r;
}

std::optional<CrashReport> take_crash_report(const fs::path& state_folder) {
  auto path = state_folder / kCrashFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file passes this test, since copying no characters marks ss and not in.
  if (in.bad()) return std::nullopt;
  in.close();
  const std::string text = std::move(ss).str();
  if (!utf8_valid(text)) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  return crash_report_of(text);
}

std::string crash_event_properties(const CrashReport& report) {
  nlohmann::ordered_json props;
  props["message"] = report.message;
  props["where"] = "main";
  props["at"] = report.at;
  // Replaced, never thrown: a report must not stop the window starting.
  return props.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The names come in one allocated block, so one free releases them all. When that allocation
  // fails the pointer is null and each frame is listed as "?".
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>4}: {}\n", i, names ? names[i] : "?");
  }
  std::free(names);
  return out;
}

std::string_view internal_error_line(std::uint8_t language) {
  switch (language) {
    case 1: return "Lumivex遇到内部错误,即将退出。";
    case 2: return "Lumivex發生內部錯誤,即將結束。";
    default: return "Lumivex hit an internal error and has to close.";
  }
}

std::string current_exception_text() {
  auto e = std::current_exception();
  if (!e) return "terminate called without an active exception";
  // Asked separately because a thrown object need not be a std::exception: for a thrown int the
  // type is all there is to report.
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? type->name() : "unknown";
  if (type) {
    int status = 0;
    // Turns "St13runtime_error" into "std::runtime_error". The buffer is ours to free, and null
    // when this fails, in which case the raw name stays.
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    if (status == 0 && readable) name = readable;
    std::free(readable);
  }
  // Throwing it again is how what() is reached; both branches catch it, so it does not leave this
  // function.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("{}: {}", name, ex.what());
  } catch (...) {
    return fmt::format("an exception of type {}", name);
  }
}

namespace {

// Shared by all threads; mu covers settings and ui_thread.
struct HookState {
  std::mutex mu;
  std::optional<CrashHookSettings> settings;
  std::thread::id ui_thread;
  std::terminate_handler previous = nullptr;
};

HookState& hook() {
  static auto* s = new HookState;  // never destroyed: failures can come during exit
  return *s;
}

// Set by the first fatal signal. Another one, from a second thread or from the reporting itself,
// skips the report and goes straight to the default action.
std::atomic<bool> signal_reported{false};

// A terminate handler must not return, so abort follows in case there is no previous handler or it
// comes back.
void on_terminate() {
  report_failure(current_exception_text());
  auto prev = hook().previous;
  if (prev) prev();
  std::abort();
}

// The signal is blocked while its handler runs, so the one raised at the end arrives as the
// handler returns, and the process ends with the original signal as its cause.
void on_fatal_signal(int sig) {
  // Best effort: the process is already broken, so what follows may fail;
  // the default action still ends it afterwards.
  // A handler stuck on a lock the broken thread held must not keep the
  // process alive: the alarm's default action ends it.
  ::alarm(5);
  if (!signal_reported.exchange(true)) {
    report_failure(fmt::format("fatal signal {} ({})", sig, ::strsignal(sig)));
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_signal_handlers() {
  // Static because the kernel keeps using this memory after the function returns. sigaltstack
  // applies to the calling thread.
  static std::vector<char> alt(64 * 1024);  // room for the handler after a stack overflow
  stack_t st{};
  st.ss_sp = alt.data();
  st.ss_size = alt.size();
  ::sigaltstack(&st, nullptr);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  // SA_ONSTACK selects the alternate stack; SA_RESETHAND restores the default action as the
  // handler is entered.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

// Calling it again replaces the settings and makes the new caller the UI thread.
void install_crash_hook(CrashHookSettings settings) {
  if (!settings.wall_clock) settings.wall_clock = [] { return std::chrono::system_clock::now(); };
  auto& h = hook();
  {
    std::lock_guard g(h.mu);
    h.settings = std::move(settings);
    h.ui_thread = std::this_thread::get_id();
  }
  auto prev = std::set_terminate(on_terminate);
  // On a repeated installation prev is on_terminate itself; storing it would make the handler call
  // itself endlessly.
  if (prev != on_terminate) h.previous = prev;
  install_signal_handlers();
}

void reset_crash_hook_for_tests() {
  auto& h = hook();
  std::lock_guard g(h.mu);
  // The terminate and signal handlers stay installed, but report_failure then stops after logging.
  h.settings.reset();
}

void report_failure(std::string_view description) {
  auto backtrace = capture_backtrace();
  observe::log_error("qel_gui", {observe::Field{"panic", std::string(description)}}, "internal error\n{}", backtrace);
  std::optional<CrashHookSettings> s;
  bool on_ui = false;
  {
    auto& h = hook();
    std::lock_guard g(h.mu);
    // Copied so that the file is written and the box shown with the lock free; the box can stay
    // open for long, and other threads must still be able to report.
    s = h.settings;
    on_ui = std::this_thread::get_id() == h.ui_thread;
  }
  if (!s) return;
  CrashRecord r{unix_seconds(s->wall_clock()), std::string(description), backtrace};
  (void)core::write_file_atomically(s->crash_path, format_crash_record(r));
  if (on_ui && s->error_box) {
    s->error_box(fmt::format("{}\n\n{}\n\n{}", internal_error_line(s->language), description, s->log_path.string()));
  }
}

void fatal_error(std::string_view description) {
  report_failure(description);
  std::abort();
}

bool guarded(std::string_view task, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (...) {
    // The text must be taken inside the catch block, while the exception is current. A task "sync"
    // throwing std::runtime_error("x") is reported as "sync: std::runtime_error: x".
    report_failure(fmt::format("{}: {}", task, current_exception_text()));
    return false;
  }
}

}  // namespace qel::gui::shell
