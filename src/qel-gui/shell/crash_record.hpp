#pragma once
// The crash record "crash.txt" and the hook that writes it. Three doors
// lead to the hook: std::terminate (an exception nobody caught, a noexcept
// broken), fatal_error() called by our own code, and a best-effort handler
// for the fatal signals. guarded() runs a task body so that a failure inside
// it writes the record and ends that task only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::gui::shell {

inline constexpr const char* kCrashFileName = "crash.txt";
inline constexpr const char* kBacktraceSeparator = "\n\nbacktrace:\n";

struct CrashRecord {
  std::uint64_t at = 0;  // whole seconds since 1970; 0 before it
  std::string description;
  std::string backtrace;
  friend bool operator==(const CrashRecord&, const CrashRecord&) = default;
};

std::string format_crash_record(const CrashRecord& r);
// Split at the first "\n" and the first separator after it; none when
// either is missing or the time is not a number.
std::optional<CrashRecord> parse_crash_record(std::string_view text);
// "crash.txt" of the folder, read and removed; none when absent or
// malformed (a malformed one is removed too).
std::optional<CrashRecord> take_crash_record(const std::filesystem::path& state_folder);

// What the next start reports of a record: the time text as written and
// the description, both trimmed, the description cut to its first
// kCrashMessageChars characters. Read leniently, so a damaged record is
// still reported: without a line break the time is empty and the whole
// text is the message; without the backtrace separator the whole rest is.
inline constexpr std::size_t kCrashMessageChars = 1000;
struct CrashReport {
  std::string at;
  std::string message;
  friend bool operator==(const CrashReport&, const CrashReport&) = default;
};
CrashReport crash_report_of(std::string_view text);
// "crash.txt" of the folder as a report, then removed; none, and the file
// left in place, when it is missing, unreadable or not valid UTF-8.
std::optional<CrashReport> take_crash_report(const std::filesystem::path& state_folder);
// The "crash" event's properties: message, where ("main") and at.
std::string crash_event_properties(const CrashReport& report);

// Seconds since 1970 of a wall time, truncated; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// The current thread's stack, one frame a line.
std::string capture_backtrace();

// "Lumivex hit an internal error and has to close." by language.
std::string_view internal_error_line(std::uint8_t language);

struct CrashHookSettings {
  std::filesystem::path crash_path;  // full path of "crash.txt"
  std::filesystem::path log_path;    // full path of "qel.log", for the box
  std::uint8_t language = 0;
  // The box shown on the UI thread; blocks until closed.
  std::function<void(const std::string&)> error_box;
  std::function<std::chrono::system_clock::time_point()> wall_clock;  // default: the system's
};

// Marks the calling thread as the UI thread (the one failures show a box
// on) and installs the hook behind std::set_terminate and the signals.
void install_crash_hook(CrashHookSettings settings);

// The hook's work for one failure, on the failing thread: the ERROR line
// "internal error" with the backtrace and the field panic, "crash.txt",
// and on the UI thread the box of the three parts. Does not end anything.
// Without an installed hook it only logs.
void report_failure(std::string_view description);

// Our own fatal error: reports and ends the process (abort). Called where
// going on would corrupt state.
[[noreturn]] void fatal_error(std::string_view description);

// Runs body; an exception escaping it is reported as a failure and
// swallowed, so only this task ends. True when body returned normally.
bool guarded(std::string_view task, const std::function<void()>& body);

// The description of the exception being handled ("std::runtime_error:
// what"); for use inside a catch block.
std::string current_exception_text();

// Back to no hook (tests).
void reset_crash_hook_for_tests();

}  // namespace qel::gui::shell
