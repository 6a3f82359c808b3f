/*
 * Builds I/O errors from errno numbers, bare kinds or messages and turns them into text. The errno
 * number picks the kind, and text prefers the system description, then the message, then the
 * kind's standard description.
 */
#include "transport/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quenlox {

namespace {

// Any number not listed maps to Other; InvalidData and UnexpectedEof never come from an errno
// here.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError{kind_of_errno(code), code, {}}; }

// Message errors carry os_code 0, so text shows the message rather than a system description.
IoError IoError::with_message(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

IoError IoError::of_kind(IoErrorKind kind) { return IoError{kind, 0, {}}; }

const char* io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators, which a cast can produce.
  return "other error";
}

std::string IoError::text() const {
  if (os_code != 0) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* description = strerror_r(os_code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, os_code);
  }
  // An error with neither a code nor a message, as of_kind makes it, falls back to the kind's
  // text.
  if (!detail.empty()) return detail;
  return io_error_kind_text(kind);
}

std::string io_error_text(const IoError& error) {
  // Both kinds print as "timed out", whatever their os_code or message.
  if (error.kind == IoErrorKind::WouldBlock || error.kind == IoErrorKind::TimedOut) return "timed out";
  return error.text();
}

}  // namespace quenlox
