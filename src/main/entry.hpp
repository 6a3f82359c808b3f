#pragma once

#include <span>
#include <string>

#include "cli/cli.hpp"

namespace quenlox {

// Before anything else: SIGPIPE ignored (a write to a closed pipe then fails with EPIPE), and each of the
// descriptors 0, 1 and 2 that is closed opened on "/dev/null"; aborts when that fails.
void prepare_process();

// The entry point: the process arguments (the program path first) to an exit status of 0, 1 or 2.
int run_entry(std::span<const std::string> args);

// Reports a parse outcome that is not a command: help and version on standard output (0, or 1 when that write
// fails), every other error on standard error behind "quenlox: " (2).
int report_cli_error(const CliError& error);

}  // namespace quenlox
