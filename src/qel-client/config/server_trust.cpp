// How the node's certificate is trusted: a pin, the CERTIFICATE sections of
// a PEM file (RFC 7468), or the system's trust store.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include "qel-client/config/file_read.hpp"
#include "qel-client/config/load.hpp"

namespace qel::client {
namespace {

// A system bundle is a few hundred kilobytes; far beyond that is no CA file.
constexpr std::size_t kMaxCaFileBytes = 16 * 1024 * 1024;

// Removing the carriage return lets files with CRLF line ends match. Leading blanks stay, so an
// indented boundary line is not recognised.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// "-----BEGIN label-----" or "-----END label-----" gives the label.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
  // For "-----BEGIN CERTIFICATE-----" the steps leave "BEGIN CERTIFICATE-----", then
  // "CERTIFICATE-----", then "CERTIFICATE". The result is a view into the caller's text and lives
  // only as long as that.
  std::string_view start = "-----";
  if (!line.starts_with(start)) return std::nullopt;
  line.remove_prefix(start.size());
  // The size test keeps line[word.size()] within the view when the line ends right after the word.
  if (!line.starts_with(word) || line.size() < word.size() + 1 || line[word.size()] != ' ') return std::nullopt;
  line.remove_prefix(word.size() + 1);
  if (!line.ends_with(start)) return std::nullopt;
  line.remove_suffix(start.size());
  return line;
}

// Owns the buffer that GnuTLS allocates while decoding. Null data means there is nothing to
// release, so the early return after a failed decode needs no special case.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() {
    if (d.data) {
      // Sections other than certificates may be keys.
      ::explicit_bzero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
};

// DER bytes of every CERTIFICATE section in file order; other sections are
// decoded to check them and dropped.
Result<std::vector<std::vector<std::uint8_t>>> pem_certificates(std::string_view text) {
  std::vector<std::vector<std::uint8_t>> certificates;
  std::size_t pos = 0;
  // Doubles as the parser's state: empty between sections, set inside one. Lines between sections
  // are skipped, which allows comments in a bundle.
  std::optional<std::string_view> label;
  std::size_t section_start = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = trim_line_end(text.substr(pos, next - pos - (nl == std::string_view::npos ? 0 : 1)));
    if (!label) {
      if (auto begin = boundary_label(line, "BEGIN")) {
        label = begin;
        section_start = pos;
      }
    } else if (boundary_label(line, "BEGIN")) {
      return fail(fmt::format("a {} section is not ended before the next one begins", *label));
    } else if (auto end = boundary_label(line, "END")) {
      if (*end != *label) return fail(fmt::format("a {} section ends as {}", *label, *end));
      // Both boundary lines are included, because the GnuTLS decoder looks for them itself.
      std::string_view section = text.substr(section_start, next - section_start);
      gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(section.data())),
                        static_cast<unsigned>(section.size())};
      // GnuTLS wants a NUL-terminated header name, which a view into the text cannot give.
      std::string header(*label);
      Datum der;
      int rc = gnutls_pem_base64_decode2(header.c_str(), &in, &der.d);
      if (rc < 0) return fail(fmt::format("a {} section does not decode: {}", *label, gnutls_strerror(rc)));
      // The bytes are copied because der wipes and frees its buffer at the end of this branch.
      if (*label == "CERTIFICATE") certificates.emplace_back(der.d.data, der.d.data + der.d.size);
      label.reset();
    }
    pos = next;
  }
  // A label still set at the end of the text means the file stops in the middle of a section.
  if (label) return fail(fmt::format("a {} section has no end line", *label));
  return certificates;
}

}  // namespace

// A pin takes precedence over a CA file, and the system's roots apply only when neither is set.
Result<ServerTrust> load_server_trust(const ClientConfig& config) {
  const auto& peer = config.peer;
  if (peer.server_public_key) {
    auto pin = parse_server_public_key(*peer.server_public_key);
    if (!pin) return std::unexpected(std::move(pin.error()));
    return trust::Pinned{*pin};
  }
  if (!peer.ca_file) return trust::SystemRoots{};

  const std::string path = peer.ca_file->string();
  auto file = read_file_limited(*peer.ca_file, kMaxCaFileBytes);
  if (!file) {
    // A directory or an oversized file fails at the Read stage and is reported as "parsing"; a
    // file that cannot be opened is reported as "reading".
    const auto* stage = file.error().root_as<FileReadStage>();
    std::string context = stage && *stage == FileReadStage::Read ? fmt::format("parsing {}", path)
                                                                 : fmt::format("reading {}", path);
    return std::unexpected(std::move(file.error()).context(std::move(context)));
  }
  auto certificates = pem_certificates(file->bytes);
  if (!certificates) return std::unexpected(std::move(certificates.error()).context(fmt::format("parsing {}", path)));
  // A file with no sections, or with keys alone, decodes without an error and gives an empty list,
  // so that case needs its own refusal.
  if (certificates->empty()) return fail(fmt::format("{} has no certificate", path));
  return trust::Certificates{std::move(*certificates)};
}

}  // namespace qel::client
