#pragma once

#include <string>

namespace quenlox {

struct FingerprintError {
  std::string text;
  std::string message() const { return text; }
};

}  // namespace quenlox
