#pragma once

#include <expected>
#include <string>

#include "cli/cli.hpp"
#include "main/password.hpp"

namespace quenlox {

struct FingerprintError;

// Prints the thumbprints of the management and data ports; the error's message is printed by the entry point.
std::expected<void, FingerprintError> fingerprint_command(const Fingerprint& args);

// Runs `serve` to its end, prints its own messages and returns the exit status.
int serve_command(const Serve& args, PasswordLookup password);

}  // namespace quenlox
