#pragma once

#include "cli/cli.hpp"
#include "main/fingerprint.hpp"
#include "main/password.hpp"

namespace quenlox {

// Runs `serve` to its end, prints its own messages and returns the exit status.
int serve_command(const Serve& args, PasswordLookup password);

}  // namespace quenlox
