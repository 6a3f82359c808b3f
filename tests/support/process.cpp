/*
 * Starts programs with posix_spawn, with standard input and output on pipes and standard error on
 * a pipe or a packet socket pair, and collects what they write. spawn sets up the environment and
 * descriptors. pump does one poll round: it writes pending input, appends output to a
 * ProcessResult, and closes each descriptor that ends, marking it -1. run_process pumps until all
 * three are closed and then reaps the program. RunningProcess keeps the same Spawned record in its
 * State, pumps from its constructor, wait_for_output and wait, and kills the program on
 * destruction if it was never reaped.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quenlox::testing {

namespace {

// Adds O_NONBLOCK to the existing flags, so a write to a full input pipe returns what fit instead
// of stalling the pump.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::string quenlox_binary() { return QUENLOX_BINARY; }

// The strings are non-const because data() must give char*; any change to `texts` afterwards can
// leave these pointers dangling.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

namespace {

// Every descriptor field uses -1 for closed or absent, which poll skips.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our ends of its standard output and error; -1 once they have ended
  int err = -1;
  bool err_packets = false;  // standard error is a packet socket: each write is kept apart
  bool group = false;        // it leads a process group of its own
};

// Any pipe, socket pair or spawn failure aborts the test process rather than returning.
Spawned spawn(const std::vector<std::string>& args, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const int made = options.stderr_packets ? ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, err)
                                          : ::pipe2(err, O_CLOEXEC);
  if (made != 0) std::abort();

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries named in options.env are dropped; only the set values are added back. For
    // example, {HOME: nullopt, X: "1"} removes HOME and replaces any X with "X=1".
    if (!options.env.contains(name)) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_storage.push_back(name + "=" + *value);
  }
  std::vector<char*> envp = null_terminated(env_storage);
  // Copied because null_terminated needs mutable strings that outlive the spawn.
  std::vector<std::string> arg_storage(args);
  std::vector<char*> argv = null_terminated(arg_storage);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // out[1] is still made and then closed here, so with stdout_closed the parent's reader sees end
  // of file at once.
  if (options.stdout_closed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // With the read end closed before the spawn, the program's writes to standard output find no
  // reader.
  if (options.stdout_reader_gone) ::close(out[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.process_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid its process group id.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  Spawned spawned;
  if (::posix_spawn(&spawned.pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) std::abort();
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  spawned.in = in[1];
  set_nonblocking(spawned.in);
  // The reader that is gone is marked -1 so pump never polls it.
  spawned.out = options.stdout_reader_gone ? -1 : out[0];
  spawned.err = err[0];
  spawned.err_packets = options.stderr_packets;
  spawned.group = options.process_group;
  return spawned;
}

// One round of feeding `input` to the program and collecting its outputs, waiting at most timeout_ms (-1: for ever)
// for any of them. With `close_input`, standard input is closed once `input` has gone.
void pump(Spawned& spawned, std::string_view& input, bool close_input, ProcessResult& result, int timeout_ms) {
  // With no input left, -1 keeps poll from reporting standard input as writable.
  int in_fd = input.empty() ? -1 : spawned.in;
  pollfd fds[3] = {{in_fd, POLLOUT, 0}, {spawned.out, POLLIN, 0}, {spawned.err, POLLIN, 0}};
  // An interrupted poll does no work; every caller loops.
  if (::poll(fds, 3, timeout_ms) < 0) {
    if (errno == EINTR) return;
    std::abort();
  }
  if (in_fd >= 0 && fds[0].revents != 0) {
    ssize_t n = ::write(in_fd, input.data(), input.size());
    if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
    // Any failed write, such as the program having closed its input, drops the rest of the input.
    if (n < 0) input = {};
  }
  // Only with close_input does the program see end of file on its input; otherwise standard input
  // stays open.
  if (close_input && input.empty() && spawned.in >= 0) {
    ::close(spawned.in);
    spawned.in = -1;
  }
  for (int i = 1; i < 3; ++i) {
    int& fd = i == 1 ? spawned.out : spawned.err;
    if (fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 1 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      // On a SOCK_SEQPACKET socket each read returns one packet, so each entry is one write by the
      // program.
      if (i == 2 && spawned.err_packets) result.err_writes.emplace_back(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      // End of file, or an error other than EINTR, ends that output for good.
      fd = -1;
    }
  }
}

// Example: a program killed by SIGKILL (9) gives 137.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

// Pumps with no timeout until input is written and closed and both outputs reach their end; only
// then is the program reaped, so this returns only when the program and anything holding its
// outputs are done.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
  Spawned spawned = spawn(args, options);
  ProcessResult result;
  std::string_view input = options.input;
  while (spawned.in >= 0 || spawned.out >= 0 || spawned.err >= 0) pump(spawned, input, true, result, -1);
  int status = 0;
  while (::waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exit_status(status);
  return result;
}

// `input` views `input_storage`, so it stays valid after the caller's options are gone. `reaped`
// stops a second waitpid or kill after the end.
struct RunningProcess::State {
  Spawned spawned;
  std::string_view input;
  std::string input_storage;
  ProcessResult result;
  bool reaped = false;
};

RunningProcess::RunningProcess(const std::vector<std::string>& args, const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
  state_->input_storage = options.input;
  state_->input = state_->input_storage;
  // The constructor then writes all the input, collecting any output that arrives meanwhile, but
  // leaves standard input open.
  state_->spawned = spawn(args, options);
  while (!state_->input.empty()) pump(state_->spawned, state_->input, false, state_->result, -1);
}

RunningProcess::~RunningProcess() {
  // A program that leads a group is killed with its whole group (negative pid); waiting then reaps
  // it and drains what it wrote.
  if (!state_->reaped) {
    ::kill(state_->spawned.group ? -state_->spawned.pid : state_->spawned.pid, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  for (int fd : {state_->spawned.in, state_->spawned.out, state_->spawned.err}) {
    if (fd >= 0) ::close(fd);
  }
}

void RunningProcess::signal(int number) { ::kill(state_->spawned.pid, number); }

void RunningProcess::signal_group(int number) { ::kill(-state_->spawned.pid, number); }

int RunningProcess::pid() const { return state_->spawned.pid; }

const std::string& RunningProcess::out() const { return state_->result.out; }

// A stdout that ends stops the loop early; the result is still true if enough had arrived by then.
bool RunningProcess::wait_for_output(std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (state_->result.out.size() < size && state_->spawned.out >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(state_->spawned, state_->input, false, state_->result, static_cast<int>(left.count()));
  }
  return state_->result.out.size() >= size;
}

std::optional<ProcessResult> RunningProcess::wait(std::chrono::milliseconds timeout, bool read_output) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Left out of the polling while the program runs: a full pipe then blocks its writes. Only a descriptor hidden
  // here comes back: one that the polling read to its end is closed, and its number may be another thread's by now.
  const int output = state_->spawned.out;
  // With out at -1, pump neither polls nor reads standard output, so its bytes stay in the pipe
  // until after the program ends.
  if (!read_output) state_->spawned.out = -1;
  auto restore_output = [&] {
    if (!read_output) state_->spawned.out = output;
  };
  while (!state_->reaped) {
    int status = 0;
    // Checked without blocking; the pump below, capped at 10 ms, serves as the pause between
    // checks.
    if (::waitpid(state_->spawned.pid, &status, WNOHANG) == state_->spawned.pid) {
      state_->result.status = exit_status(status);
      state_->reaped = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      restore_output();
      return std::nullopt;
    }
    // The outputs end with the process; until then they are drained so that it never blocks on them.
    pump(state_->spawned, state_->input, false, state_->result, static_cast<int>(std::min<long>(left.count(), 10)));
  }
  // After the program is reaped, both outputs are read to their end, in 1-second poll rounds,
  // including stdout bytes held back by read_output false. A later call skips both loops and
  // returns the same result.
  restore_output();
  while (state_->spawned.out >= 0 || state_->spawned.err >= 0) pump(state_->spawned, state_->input, false, state_->result, 1000);
  return state_->result;
}

}  // namespace quenlox::testing
