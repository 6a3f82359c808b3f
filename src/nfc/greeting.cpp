/*
 * Turns the host's first text line into a list of announced features and picks the protocol
 * dialect from that list. read_greeting pulls exactly one line from the bare socket through
 * read_host_line and hands it to parse_greeting, which requires the "220 " prefix and splits the
 * comma-separated list that follows the first ": ". choose_dialect runs on the parsed features
 * afterwards. It writes its transcript lines before checking anything, so they stand even when the
 * Nfcssl requirement fails.
 */
#include "nfc/greeting.hpp"

#include <algorithm>

#include "nfc/line_text.hpp"
#include "transport/text.hpp"

namespace quenlox {

std::expected<Features, NfcError> read_greeting(Stream& socket) {
  auto line = read_host_line(socket, context_word::kGreeting);
  if (!line) return std::unexpected(std::move(line.error()));
  auto features = parse_greeting(*line);
  if (!features) return std::unexpected(NfcError::from_greeting(std::move(features.error())));
  return std::move(*features);
}

// Example: "220 host ready: A/1, B ,,C\r\n" gives ["A", "B", "C"]. The slash part is dropped,
// blanks are trimmed and the empty item is skipped.
std::expected<Features, GreetingError> parse_greeting(std::span<const std::uint8_t> line) {
  std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
  // Only line ends are stripped here; other trailing white space stays in the line (and is trimmed off a feature).
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (!text.starts_with("220 ")) return std::unexpected(GreetingError::not_greeting(std::move(text)));

  const std::string_view rest = std::string_view(text).substr(4);
  const std::size_t colon = rest.find(": ");
  // A line without ": " yields an empty list and so no features, which is not an error here.
  std::string_view list = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 2);

  Features features;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    // Everything from the first slash on is cut before trimming, so "A/1" is compared as "A".
    item = trim_white_space(item.substr(0, item.find('/')));
    if (!item.empty()) features.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return features;
}

std::expected<bool, NfcError> choose_dialect(const Features& features, Transport transport,
                                             const Transcript& transcript) {
  transcript.greeting(features);
  const auto announces = [&](std::string_view feature) {
    return std::find(features.begin(), features.end(), feature) != features.end();
  };
  // Lacking the record dialect feature alone makes the host legacy; no other feature is consulted
  // for this.
  const bool legacy = !announces(kRecordDialectFeature);
  if (legacy) transcript.line(kLegacyDialectLine);
  if (transport == Transport::Nfcssl && !announces(kNfcsslFeature)) {
    return std::unexpected(NfcError::from_greeting(GreetingError::not_announced(kNfcsslFeature, features)));
  }
  return legacy;
}

}  // namespace quenlox
