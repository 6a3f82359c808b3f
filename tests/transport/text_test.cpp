/*
 * Checks the text helpers against fixed inputs. quoted wraps a string in double quotes and escapes
 * it. quoted_bare escapes only what is not printable. lossy_utf8 and is_valid_utf8 handle
 * malformed UTF-8. Each row pairs an input with its exact output, and the input is streamed into
 * any failure message.
 */
#include "transport/text.hpp"

#include <gtest/gtest.h>

namespace quenlox {
namespace {

TEST(Quoted, EscapesAsMessagesShowThem) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"e\xcc\x81", R"("e\u{301}")"},
      {"\xc2\xa0\xe2\x80\xa8", R"("\u{a0}\u{2028}")"},
      {"'", R"("'")"},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

// Host texts on a terminal: what could steer it is escaped as the quoted form does; quotes, backslashes, letters of
// any script and combining marks stay as they are.
TEST(QuotedBare, EscapesOnlyWhatIsNotPrintable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"Cannot complete login", "Cannot complete login"},
      {"a\"b\\c'", "a\"b\\c'"},
      {std::string_view("\t\r\n\0", 4), R"(\t\r\n\0)"},
      {"\x1b]0;title\x07\x1b[2J", R"(\u{1b}]0;title\u{7}\u{1b}[2J)"},
      {"bad\r\b\blogin ok", R"(bad\r\u{8}\u{8}login ok)"},
      {"\x7f\xc2\x85\xc2\x9b", R"(\u{7f}\u{85}\u{9b})"},
      {"\xe2\x80\xae" "evil\xe2\x81\xa6", R"(\u{202e}evil\u{2066})"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81"},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_bare(c.in), c.out) << c.in;
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidPrefix) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  // The truncated three-byte sequence before "z" is one maximal invalid prefix, so it yields a
  // single replacement.
  EXPECT_EQ(lossy_utf8("a\xe2\x82z"), "a\xef\xbf\xbdz");
  // No prefix of these three bytes is valid, so each byte gets its own replacement.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x82\xac"));
}

}  // namespace
}  // namespace quenlox
