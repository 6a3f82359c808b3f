#pragma once

#include "transport/secret.hpp"

namespace quenlox {

// The outcome of looking up QUENLOX_PASSWORD. The text is wiped when the lookup is dropped.
struct PasswordLookup {
  enum class State { Absent, NotUnicode, Present };
  State state = State::Absent;
  SecretText value;  // only for Present; may be empty

  // Makes the process non-dumpable first: no core file and no other process of the user may then read the
  // password from its memory.
  static PasswordLookup from_environment();
};

}  // namespace quenlox
