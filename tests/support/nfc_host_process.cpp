// The test_host program run in the background by end-to-end tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "support/nfc_host.hpp"
#include "support/process.hpp"

extern char** environ;

namespace quenlox::testing {

// When QUENLOX_TEST_HOST is defined it is used as given. Otherwise the path is built beside the
// tool: "/b/quenlox" gives "/b/tests/test_host". A QUENLOX_BINARY with no slash keeps its whole
// name, since rfind yields npos.
std::string test_host_binary() {
#ifdef QUENLOX_TEST_HOST
  return QUENLOX_TEST_HOST;
#else
  std::string tool = QUENLOX_BINARY;
  return tool.substr(0, tool.rfind('/')) + "/tests/test_host";
#endif
}

// Returns only once the child's first line is parsed. Any failure after the spawn drops the
// process object, whose destructor terminates and reaps the child.
std::expected<std::unique_ptr<TestHostProcess>, std::string> TestHostProcess::start(
    const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  std::vector<std::string> storage{test_host_binary()};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv = null_terminated(storage);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends carry O_CLOEXEC but the copy on descriptor 1 does not, so the child keeps only
  // its standard output on the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::unique_ptr<TestHostProcess> process(new TestHostProcess());
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::unexpected(fmt::format("cannot start {}", storage[0]));
  }
  process->pid_ = pid;

  // The one line, read a byte at a time so that nothing after it is taken.
  std::string line;
  // One 20-second budget covers the whole line; each poll waits only for what is left of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    ssize_t got = ::read(out[0], &c, 1);
    // An interrupted read is retried; end of file or any other error stops the loop with a partial
    // line.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.push_back(c);
  }
  ::close(out[0]);
  // A missing newline, whether from the deadline, end of file or an error, is a failure that
  // quotes what was read.
  if (line.empty() || line.back() != '\n') return std::unexpected(fmt::format("test_host printed {:?}", line));
  line.pop_back();

  // key=value fields; the ticket, which may hold blanks, is the rest of the line.
  std::map<std::string, std::string> fields;
  std::size_t ticket = line.find(" ticket=");
  if (ticket != std::string::npos) {
    // 8 is the length of " ticket="; for "nfc_port=9 sha1=ab ticket=a b" the ticket is "a b" and
    // "nfc_port=9 sha1=ab" is left to split.
    fields["ticket"] = line.substr(ticket + 8);
    line.resize(ticket);
  }
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    std::string field = line.substr(start, end - start);
    std::size_t eq = field.find('=');
    // Pieces without '=' are skipped, including empty ones from doubled blanks; a repeated key
    // keeps its last value.
    if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
    start = end + 1;
  }
  if (!fields.contains("nfc_port")) return std::unexpected(fmt::format("test_host printed {:?}", line));
  // The value is cut to 16 bits, so 70000 becomes 4464; vim_port is left untouched when absent.
  process->nfc_port_ = static_cast<std::uint16_t>(std::stoul(fields["nfc_port"]));
  if (fields.contains("vim_port")) process->vim_port_ = static_cast<std::uint16_t>(std::stoul(fields["vim_port"]));
  // Absent fields become empty strings through operator[].
  process->sha1_ = fields["sha1"];
  process->sha256_ = fields["sha256"];
  process->vim_sha256_ = fields["vim_sha256"];
  process->ticket_ = fields["ticket"];
  return process;
}

// Checks every 10 ms without blocking. Returns the exit status or 128 plus the signal number.
// Returns -1 when there is no child, when waitpid fails, or when time runs out; in that last case
// the child is killed first.
int TestHostProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Any waitpid failure other than EINTR forgets the pid, so later calls return -1 at once.
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends SIGTERM, then waits with no limit for the child to end, so a child that keeps running
// holds up the caller. pid_ -1 makes later calls and the destructor do nothing.
void TestHostProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

TestHostProcess::~TestHostProcess() { kill(); }

}  // namespace quenlox::testing
