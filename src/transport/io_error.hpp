#pragma once

#include <string>

namespace quenlox {

// The kind of a failed socket, file or stream operation.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  WouldBlock,
  TimedOut,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Other,
};

// An I/O error as the platform reports it: a kind plus at most one of an operating-system error number or a message
// (a carried library error is kept as its text).
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;     // non-zero for an operating-system error
  std::string detail;  // the message, when there is one and no os_code

  // From errno; the kind follows the number (EAGAIN is WouldBlock, ETIMEDOUT TimedOut, ...).
  static IoError from_errno(int code);
  static IoError with_message(IoErrorKind kind, std::string message);
  static IoError of_kind(IoErrorKind kind);

  // The error's own text: "{strerror} (os error {n})", the message, or the kind's standard description.
  std::string text() const;
};

// The standard description of a bare kind, for example "unexpected end of file".
const char* io_error_kind_text(IoErrorKind kind);

// The text of an I/O error in messages: "timed out" for a time-out (would-block included), else its own text.
std::string io_error_text(const IoError& error);

}  // namespace quenlox
