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

TEST(LossyUtf8, ReplacesEachMaximalInvalidPrefix) {
  EXPECT_EQ(lossy_utf8("ok"), "ok");
  EXPECT_EQ(lossy_utf8("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(lossy_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xe2\x82\xac"));
}

}  // namespace
}  // namespace quenlox
