#pragma once

#include <chrono>
#include <cstddef>

namespace quenlox::testing {

// How many descriptors the process has open, not counting the one the count itself reads through.
std::size_t open_descriptors();

// Waits up to `within` for the process's open descriptor count to come to `expected`, and gives the last count. A
// test host shares the process, and its threads may close their side of a connection a little after the client is
// done with it; a descriptor that nothing closes still shows once the time is up.
std::size_t wait_for_open_descriptors(std::size_t expected,
                                      std::chrono::milliseconds within = std::chrono::seconds(5));

}  // namespace quenlox::testing
