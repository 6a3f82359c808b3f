#pragma once

#include <string>

namespace quenlox {

// The outcome of looking up QUENLOX_PASSWORD. The text is wiped when the lookup is dropped.
struct PasswordLookup {
  enum class State { Absent, NotUnicode, Present };
  State state = State::Absent;
  std::string value;  // only for Present; may be empty

  PasswordLookup() = default;
  PasswordLookup(State s, std::string v) : state(s), value(std::move(v)) {}
  PasswordLookup(PasswordLookup&& other) noexcept;
  PasswordLookup& operator=(PasswordLookup&& other) noexcept;
  PasswordLookup(const PasswordLookup&) = delete;
  PasswordLookup& operator=(const PasswordLookup&) = delete;
  ~PasswordLookup();

  static PasswordLookup from_environment();
};

// Overwrites a secret's bytes so that it does not linger in freed memory.
void wipe(std::string& secret);

}  // namespace quenlox
