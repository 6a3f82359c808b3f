#include "transport/input_file.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/certs.hpp"

namespace quenlox {
namespace {

using testing::TempDir;

TEST(ReadFile, WholeFileOrTheErrorOfItsOpenOrRead) {
  TempDir dir;
  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    std::string path;
    std::string contents;  // when it reads
    std::string error;     // when it does not
  };
  const Case cases[] = {
      {dir.write("large.bin", large), large, ""},
      {dir.write("empty.bin", ""), "", ""},
      {dir.path() + "/missing", "", "No such file or directory (os error 2)"},
      {dir.path(), "", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto bytes = read_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << c.path << ": " << bytes.error().text();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.contents) << c.path;
    } else {
      ASSERT_FALSE(bytes.has_value()) << c.path;
      EXPECT_EQ(bytes.error().text(), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace quenlox
