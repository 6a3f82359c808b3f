#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/value_parsers.hpp"

namespace quenlox {

// The arguments of `fingerprint`.
struct Fingerprint {
  HostPort host;
  std::uint16_t nfc_port = 902;
  bool verbose = false;
};

// The arguments of `serve`; `thumbprint` and `ca_file` are never both present.
struct Serve {
  HostPort host;
  std::string user;
  std::string vm_id;
  std::string disk;
  std::optional<Thumbprint> thumbprint;
  std::optional<std::string> ca_file;  // bytes as given, not necessarily UTF-8
  std::uint8_t depth = 16;
  Compression compression = Compression::Skipz;
  Transport transport = Transport::Nfcssl;
  bool verbose = false;
};

using Command = std::variant<Fingerprint, Serve>;

// An outcome of parsing that is not a command to run.
struct CliError {
  enum class Kind {
    Help,     // text: the help to print on standard output
    Version,  // text: the version line
    Usage,    // text: the plain error text, ending with a newline, without a leading "error: "
  };
  Kind kind = Kind::Usage;
  std::string text;
};

class CliDefinition;

// The parsed command line.
struct Cli {
  Command command;

  // The parser's definition of the whole command line; `program` is the name usage lines show.
  static CliDefinition definition(std::string program);
};

class CliDefinition {
 public:
  explicit CliDefinition(std::string program);
  CliDefinition(CliDefinition&&) noexcept;
  CliDefinition& operator=(CliDefinition&&) noexcept;
  ~CliDefinition();

  // Parses the arguments that follow the program path.
  std::expected<Cli, CliError> parse(std::span<const std::string> args);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The name usage lines show: the last path component of the program path when it has one that is valid UTF-8.
std::string program_name(std::string_view argv0);

}  // namespace quenlox
