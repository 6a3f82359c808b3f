#include "transport/input_file.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/certs.hpp"

namespace quenlox {
namespace {

using testing::TempDir;

TEST(ReadFile, WholeFileUpToTheLimitOrTheErrorOfItsOpenOrRead) {
  TempDir dir;
  std::string large(200000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  struct Case {
    std::string path;
    std::size_t limit;
    std::string contents;  // when it reads
    std::string error;     // when it does not
  };
  const std::string large_path = dir.write("large.bin", large);
  const std::string too_large = "File too large (os error 27)";
  const Case cases[] = {
      {large_path, 1 << 20, large, ""},
      {large_path, large.size(), large, ""},
      {large_path, large.size() - 1, "", too_large},
      {"/dev/zero", 1 << 20, "", too_large},
      {dir.write("empty.bin", ""), 0, "", ""},
      {dir.path() + "/missing", 1 << 20, "", "No such file or directory (os error 2)"},
      {dir.path(), 1 << 20, "", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto bytes = read_file(c.path, c.limit);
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
