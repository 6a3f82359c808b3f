#pragma once

#include <expected>
#include <functional>

#include "transport/io_error.hpp"

namespace quenlox {

// Runs `work` on a thread of its own, detached, which starts with every signal blocked: none of them is for it, and
// the process's watch must be the one to take them. The error when no thread can be started (`work` is dropped).
std::expected<void, IoError> start_detached(std::move_only_function<void()> work);

}  // namespace quenlox
