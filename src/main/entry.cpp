/*
 * Runs the process from its arguments to an exit status: prepare_process sets up signals and
 * descriptors, the command line is parsed, and the outcome goes to the error reporter, the
 * fingerprint command or serve.
 */
#include "main/entry.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "main/fingerprint.hpp"
#include "main/runners.hpp"
#include "main/stdout_lock.hpp"
#include "transcript/transcript.hpp"

namespace quenlox {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a closed descriptor, where fcntl fails with EBADF, is replaced; any other failure
    // leaves it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is this one.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

int report_cli_error(const CliError& error) {
  if (error.kind != CliError::Kind::Usage) return write_stdout(error.text) ? 0 : 1;
  std::string_view text = error.text;
  // Seven is the length of "error: ", which "quenlox: " replaces.
  if (text.starts_with("error: ")) text.remove_prefix(7);
  write_stderr_line("quenlox: " + std::string(text));
  return 2;
}

int run_entry(std::span<const std::string> args) {
  CliDefinition definition = Cli::definition(program_name(args.empty() ? std::string_view() : args.front()));
  // With no arguments at all, an empty program name and an empty list are passed.
  auto cli = definition.parse(args.empty() ? args : args.subspan(1));
  if (!cli) return report_cli_error(cli.error());

  if (const auto* fingerprint = std::get_if<Fingerprint>(&cli->command)) {
    auto done = fingerprint_command(*fingerprint);
    if (done) return 0;
    write_stderr_line("quenlox: " + done.error().message());
    return 1;
  }
  // Read here only, so that help, version, usage errors and `fingerprint` never touch the password.
  return serve_command(std::get<Serve>(cli->command), PasswordLookup::from_environment());
}

}  // namespace quenlox
