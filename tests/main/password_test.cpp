#include "main/password.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "main/entry.hpp"
#include "support/e2e_hosts.hpp"
#include "support/memory_scan.hpp"
#include "support/process.hpp"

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

// Once logged in, a serving process holds the password only where its caller put it, in its environment: the
// lookup's own copy and every copy the Login made are wiped. Its memory is read from outside, as a core file would
// show it, while it serves.
TEST(PasswordMemory, AServingProcessHoldsThePasswordOnlyInItsEnvironment) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime keeps copies of the environment of its own";
#endif
  const auto pieces = testing::random_pieces();
  std::string password;
  testing::each_password_char(pieces, [&](char c) { password.push_back(c); });
  VimHostConfig vim_config;
  vim_config.password = password;
  auto hosts = testing::E2eHosts::start({}, vim_config);
  testing::ProcessOptions options;
  options.env["QUENLOX_PASSWORD"] = password;
  options.input = std::string(reinterpret_cast<const char*>(testing::nbd_export_name_client({}).data()),
                              testing::nbd_export_name_client({}).size());
  testing::RunningProcess run(hosts.serve_args(hosts.pin()), options);
  // Negotiated: the Login is long over, and the run waits for requests.
  ASSERT_TRUE(run.wait_for_output(testing::nbd_export_name_server(0).size(), std::chrono::seconds(10)));

  const auto [env_begin, env_end] = testing::environment_range(run.pid());
  std::array<std::size_t, testing::kPieces> in_environment{};
  std::vector<std::string> strays;
  for (const testing::Found& found : testing::find_pieces_in(run.pid(), pieces)) {
    if (found.at >= env_begin && found.at + testing::kPieceLength <= env_end) {
      ++in_environment[found.piece];
    } else {
      strays.push_back(fmt::format("piece {} at {:#x} in {}", found.piece, found.at, found.region));
    }
  }
  // Each piece is seen once in the environment, which shows that the search reads that memory at all.
  for (std::size_t p = 0; p < testing::kPieces; ++p) EXPECT_EQ(in_environment[p], 1u) << "piece " << p;
  EXPECT_TRUE(strays.empty()) << fmt::format("{}", fmt::join(strays, "\n"));
}

}  // namespace
}  // namespace quenlox
