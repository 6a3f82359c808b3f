#include "main/password.hpp"

#include <cstdlib>

#include <openssl/crypto.h>

#include "transport/text.hpp"

namespace quenlox {

void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

PasswordLookup::PasswordLookup(PasswordLookup&& other) noexcept : state(other.state), value(std::move(other.value)) {
  wipe(other.value);
}

PasswordLookup& PasswordLookup::operator=(PasswordLookup&& other) noexcept {
  if (this != &other) {
    wipe(value);
    state = other.state;
    value = std::move(other.value);
    wipe(other.value);
  }
  return *this;
}

PasswordLookup::~PasswordLookup() { wipe(value); }

PasswordLookup PasswordLookup::from_environment() {
  const char* text = std::getenv("QUENLOX_PASSWORD");
  if (text == nullptr) return {};
  std::string value(text);
  if (!is_valid_utf8(value)) {
    wipe(value);
    return {State::NotUnicode, {}};
  }
  return {State::Present, std::move(value)};
}

}  // namespace quenlox
