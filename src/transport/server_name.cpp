/*
 * Sorts a host text into a DNS name, an IPv4 literal, an IPv6 literal or neither, trying those
 * rules in that order and taking the first that fits.
 */
#include "transport/server_name.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

namespace quenlox {

namespace {

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // One final dot is dropped before the label walk; a lone "." then leaves nothing and is refused.
  if (text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return false;
  std::string_view last;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_byte)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool parses_as(int family, std::string_view text) {
  std::string copy(text);
  // inet_pton reads a C string, so an embedded NUL would hide the text after it; such text is
  // refused.
  if (copy.find('\0') != std::string::npos) return false;
  unsigned char address[16];
  return ::inet_pton(family, copy.c_str(), address) == 1;
}

}  // namespace

ServerNameKind classify_server_name(std::string_view text) {
  if (is_dns_name(text)) return ServerNameKind::Dns;
  if (text.size() <= 15 && parses_as(AF_INET, text)) return ServerNameKind::Ipv4;
  if (parses_as(AF_INET6, text)) return ServerNameKind::Ipv6;
  return ServerNameKind::Invalid;
}

}  // namespace quenlox
