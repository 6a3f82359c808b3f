#pragma once

#include <expected>
#include <mutex>
#include <string_view>

#include "transport/io_error.hpp"

namespace quenlox {

// The process-wide standard-output lock: `fingerprint` holds it for its four lines, `serve` for the whole run.
std::recursive_mutex& stdout_lock();

// Writes all bytes to standard output (unbuffered), retrying interrupted writes.
std::expected<void, IoError> write_stdout(std::string_view bytes);

}  // namespace quenlox
