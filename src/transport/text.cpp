/*
 * Decodes, checks, repairs, trims and escapes UTF-8 text. decode_utf8 is the one step the other
 * routines loop over. Each call reads one code point, or one maximal invalid prefix, from the
 * front of a non-empty view, and the caller then removes that many bytes until the view is empty.
 * append_utf8 does the reverse and writes U+FFFD and escaped output. quoted and quoted_bare share
 * append_escaped and differ only in the quotes around the text and in what they leave unescaped.
 */
#include "transport/text.hpp"

#include <ranges>

#include <fmt/format.h>

namespace quenlox {

namespace {

// A continuation byte has the bit pattern 10xxxxxx, so it lies in 0x80..0xBF.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Combining marks (grapheme extenders) of the blocks that hold them, and the joiners and variation selectors.
bool is_combining(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD) ||
         (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || cp == 0x200C || cp == 0x200D || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

// Controls, format characters, separators other than the space, private use and non-characters.
bool is_unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || cp == 0x061C || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) ||
         cp == 0x3000 || (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF) || cp == 0xFEFF ||
         (cp >= 0xFFF0 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE || (cp >= 0xE0000 && cp <= 0xE0FFF) ||
         cp >= 0xF0000;
}

}  // namespace

// The magnitude picks the 1 to 4 byte form; for example U+20AC gives E2 82 AC, since 0x20AC>>12 is
// 2, (0x20AC>>6)&0x3F is 0x02 and 0x20AC&0x3F is 0x2C.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Utf8Step decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Byte 0 is read unguarded, so text must not be empty; every caller here checks that first.
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t need;
  char32_t cp;
  // The second byte's range narrows for four leads: E0 and F0 reject overlong forms, ED rejects
  // surrogates and F4 rejects values past U+10FFFF. C0, C1 and F5 upward fall to the invalid
  // branch.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // On failure the length is the number of bytes checked so far. For E2 82 41, byte 0x41 fails
    // at i=2, so E2 82 become one U+FFFD and 41 is decoded next; a truncated E2 82 at the end also
    // gives length 2.
    if (i >= text.size()) return {std::nullopt, i};
    unsigned char next = byte(i);
    if (i == 1 ? (next < low || next > high) : !is_continuation(next)) return {std::nullopt, i};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, i};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    Utf8Step step = decode_utf8(text);
    if (!step.code_point) return false;
    text.remove_prefix(step.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  // This is only a size hint: each invalid sequence, even a single byte, becomes the three bytes
  // of U+FFFD.
  out.reserve(text.size());
  while (!text.empty()) {
    Utf8Step step = decode_utf8(text);
    if (step.code_point) {
      out.append(text.substr(0, step.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    text.remove_prefix(step.length);
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = 0;
  // The scan runs forward because bytes can only be decoded from the front. end trails the last
  // step that is not White_Space, so for "a" followed by U+00A0 it stays at 1.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8(text.substr(at));
    at += step.length;
    if (!step.code_point || !is_white_space(*step.code_point)) end = at;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Step step = decode_utf8(text.substr(start));
    if (!step.code_point || !is_white_space(*step.code_point)) break;
    start += step.length;
  }
  // Leading White_Space is skipped first, then the rest is trimmed at its end; text that is all
  // White_Space gives an empty view.
  return trim_white_space_end(text.substr(start));
}

namespace {

// The escapes of the quoted form; `bare` leaves double quotes, backslashes and combining marks as they are.
void append_escaped(std::string& out, std::string_view text, bool bare) {
  while (!text.empty()) {
    const Utf8Step step = decode_utf8(text);
    // Invalid bytes become U+FFFD, which none of the checks below escape, so they print as the
    // replacement character.
    const char32_t cp = step.code_point.value_or(0xFFFD);
    text.remove_prefix(step.length);
    switch (cp) {
      case '"': out += bare ? "\"" : "\\\""; break;
      case '\\': out += bare ? "\\" : "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(cp) || (!bare && is_combining(cp))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, false);
  out += '"';
  return out;
}

std::string quoted_bare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, true);
  return out;
}

std::string quoted_bare_list(const std::vector<std::string>& texts) {
  // The view escapes each text lazily as fmt::join walks it; an empty vector gives an empty
  // string.
  return fmt::format("{}", fmt::join(texts | std::views::transform(quoted_bare), ", "));
}

}  // namespace quenlox
