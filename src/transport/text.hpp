#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlox {

// One step of UTF-8 decoding: the code point and the bytes it took, or, for an invalid sequence, no code point and
// the length of its maximal valid prefix (at least 1), which is what one U+FFFD replaces.
struct Utf8Step {
  std::optional<char32_t> code_point;
  std::size_t length;
};
Utf8Step decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// The text with every invalid UTF-8 sequence replaced by U+FFFD (used for paths and host texts in messages).
std::string lossy_utf8(std::string_view text);

// Unicode White_Space (the space, tab and line ends among them).
bool is_white_space(char32_t cp);

// The text without White_Space at its end, or at both ends; invalid UTF-8 counts as content.
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The quoted form "{:?}" of messages: between double quotes, '"' and '\' escaped, \t \r \n \0, and every other
// character that is not printable, or is a combining mark, as \u{hex}.
std::string quoted(std::string_view text);

// The same escapes for host texts shown as they are: no quotes around, quotes and backslashes unescaped, combining
// marks kept; so the host can neither steer the terminal nor fake a line, and its printable text reads unchanged.
std::string quoted_bare(std::string_view text);

// Host texts in that form, joined by ", ".
std::string quoted_bare_list(const std::vector<std::string>& texts);

}  // namespace quenlox
