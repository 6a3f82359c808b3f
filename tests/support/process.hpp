#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlox::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::vector<std::string> err_writes;  // with `stderr_packets`: what each write to standard error carried
};

struct ProcessOptions {
  // Variables set (value) or removed (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;                // written to standard input, which is then closed
  bool stdout_reader_gone = false;  // standard output is a pipe whose reader has already closed
  bool stdout_closed = false;       // the program starts with descriptor 1 closed
  bool stderr_packets = false;      // standard error is a packet socket, which keeps each write apart
  bool process_group = false;       // the program leads a process group of its own, as a shell's job does
};

// Runs a program to its end with the given arguments (the program path first), capturing both outputs.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

// A program left running, its three standard descriptors on pipes, for tests that act on it while it runs. The
// input of the options is written at the start (it must fit the pipe's buffer or be read at once); standard input
// stays open until the program ends.
class RunningProcess {
 public:
  explicit RunningProcess(const std::vector<std::string>& args, const ProcessOptions& options = {});
  // Kills and reaps the program if it still runs.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Collects standard output until it holds at least `size` bytes; false if it ends or time runs out first.
  bool wait_for_output(std::size_t size, std::chrono::milliseconds timeout);
  // Standard output so far.
  const std::string& out() const;
  void signal(int number);
  // To the program's whole process group (it must lead one: `process_group`), as a terminal's Ctrl-C sends it.
  void signal_group(int number);
  int pid() const;
  // The program's end with all it wrote; nothing if it still runs when the time is up. Until the end, standard
  // output is drained, unless `read_output` is false (a reader that stopped taking it).
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout, bool read_output = true);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Pointers to the texts, then a null pointer: an argv or envp for exec and posix_spawn. The texts must outlive it.
std::vector<char*> null_terminated(std::vector<std::string>& texts);

// The path of the built tool.
std::string quenlox_binary();

}  // namespace quenlox::testing
