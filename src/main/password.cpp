/*
 * Reads QUENLOX_PASSWORD after disabling dumps. Absent gives Absent, invalid UTF-8 gives
 * NotUnicode with no value, and anything else gives Present.
 */
#include "main/password.hpp"

#include <cstdlib>
#include <sys/prctl.h>

#include "transport/text.hpp"

namespace quenlox {

PasswordLookup PasswordLookup::from_environment() {
  ::prctl(PR_SET_DUMPABLE, 0);
  const char* text = std::getenv("QUENLOX_PASSWORD");
  if (text == nullptr) return {};
  SecretText value{std::string_view(text)};
  if (!is_valid_utf8(value.view())) return {State::NotUnicode, {}};
  return {State::Present, std::move(value)};
}

}  // namespace quenlox
