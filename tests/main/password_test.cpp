#include "main/password.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "main/entry.hpp"

namespace quenlox {
namespace {

// Sets QUENLOX_PASSWORD while alive.
class PasswordVariable {
 public:
  explicit PasswordVariable(const char* value) { ::setenv("QUENLOX_PASSWORD", value, 1); }
  ~PasswordVariable() { ::unsetenv("QUENLOX_PASSWORD"); }
  PasswordVariable(const PasswordVariable&) = delete;
  PasswordVariable& operator=(const PasswordVariable&) = delete;
};

// Whether any three bytes in a row of the password stand in these bytes.
bool holds_part_of(std::span<const std::byte> bytes, std::string_view password) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i + 3 <= password.size(); ++i) {
    if (text.find(password.substr(i, 3)) != std::string_view::npos) return true;
  }
  return false;
}

// A short password would fit inside a string object rather than on the heap; neither the object that was moved from
// nor the one moved into may keep any of it once dropped.
TEST(PasswordLookup, MovesLeaveNothingBehind) {
  constexpr std::string_view password = "Pw-9&x<q";
  PasswordVariable variable(password.data());
  struct alignas(PasswordLookup) Storage {
    std::byte bytes[sizeof(PasswordLookup)];
  };
  Storage source, constructed, assigned;
  auto* from = new (source.bytes) PasswordLookup(PasswordLookup::from_environment());
  ASSERT_EQ(from->state, PasswordLookup::State::Present);
  auto* into = new (constructed.bytes) PasswordLookup(std::move(*from));
  auto* other = new (assigned.bytes) PasswordLookup(PasswordLookup::from_environment());
  *from = std::move(*other);
  *into = std::move(*from);
  into->~PasswordLookup();
  from->~PasswordLookup();
  other->~PasswordLookup();
  EXPECT_FALSE(holds_part_of(source.bytes, password)) << "moved from";
  EXPECT_FALSE(holds_part_of(constructed.bytes, password)) << "moved into";
  EXPECT_FALSE(holds_part_of(assigned.bytes, password)) << "assigned from";
  // The lookup made this test process non-dumpable; the tests after this one start as usual.
  ::prctl(PR_SET_DUMPABLE, 1);
}

// In a child process, since it cannot be undone: a serve run that reads the password leaves the process
// non-dumpable (no core file, no reading of its memory by other processes of the user).
TEST(PasswordLookup, ServeMakesTheProcessNonDumpable) {
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    PasswordVariable variable("secret");
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::prctl(PR_SET_DUMPABLE, 1);
    const std::vector<std::string> args = {"quenlox", "serve", "--host", "127.0.0.1:1", "--user", "u",
                                           "--vm-id",  "v",     "--disk", "d"};
    const int status = run_entry(args);
    ::_exit(status == 1 ? ::prctl(PR_GET_DUMPABLE) : 100 + status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quenlox
