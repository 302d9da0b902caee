/*
 * Sends each formatted log event to an optional file, a bounded ring and a live broadcast. HubSink
 * puts write behind the LineSink interface so a logger can feed the hub, and recent_lines reads
 * the ring back within a budget. File and ring have separate mutexes, taken one after the other,
 * so a slow file write does not block readers of the ring.
 */
#include "qel-client/service/log_hub.hpp"

#include "qel-records/json/codec.hpp"
#include "qel-core/utf8.hpp"

namespace qel::client::service {

LogHub::LogHub(std::unique_ptr<observe::LineSink> file)
    : file_(std::move(file)), live_(core::make_broadcast<std::string>(kLiveLines).first) {}

LogHub& LogHub::global(std::unique_ptr<observe::LineSink> file) {
  static LogHub hub(std::move(file));
  return hub;
}

namespace {
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The first n code points of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, which holds only for valid UTF-8; write passes the
    // output of utf8_lossy. For "aé€" and n = 2, i goes 1, then 3, so three bytes are kept and no
    // character is split.
    i += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}
}  // namespace

void LogHub::write(std::string_view text) {
  {
    std::lock_guard lock(file_mu_);
    if (file_) file_->write_line(text);
  }
  auto decoded = qel::utf8_lossy(text);
  std::string_view rest = decoded;
  // Held for the whole event, so the lines of a multi-line event stay together in the ring and the
  // broadcast.
  std::lock_guard lock(ring_mu_);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line)) continue;
    std::string kept(first_chars(line, kLineChars));
    if (ring_.size() >= kRingLines) ring_.pop_front();
    ring_.push_back(kept);
    if (live_.receiver_count() > 0) live_.send(std::move(kept));
  }
}

std::vector<std::string> LogHub::recent_lines(std::size_t budget) const {
  std::lock_guard lock(ring_mu_);
  std::size_t used = 0;
  auto it = ring_.rbegin();
  for (; it != ring_.rend(); ++it) {
    // A line a"b is 3 bytes but 6 as a JSON string, so it costs 14 here. The walk stops at the
    // first line that does not fit, which leaves no gaps in the result.
    auto cost = escaped_length(*it) + kLineOverhead;
    if (used + cost > budget) break;
    used += cost;
  }
  // base() is the element after *it in forward order, that is, the oldest line that fit. If even
  // the newest was too long, the range is empty.
  return std::vector<std::string>(it.base(), ring_.end());
}

std::size_t escaped_length(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  records::json::write_string(out, s);
  return out.size();
}

namespace {
class HubSink final : public observe::LineSink {
 public:
  explicit HubSink(LogHub& hub) : hub_(hub) {}
  void write_line(std::string_view line) override { hub_.write(line); }

 private:
  LogHub& hub_;
};
}  // namespace

std::unique_ptr<observe::LineSink> hub_sink(LogHub& hub) { return std::make_unique<HubSink>(hub); }

}  // namespace qel::client::service
