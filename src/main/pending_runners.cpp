// TEMPORARY: placeholders until the runners land.
#include "main/fingerprint.hpp"
#include "main/runners.hpp"
namespace quenlox {
std::expected<void, FingerprintError> fingerprint_command(const Fingerprint&) { return std::unexpected(FingerprintError{}); }
int serve_command(const Serve&, PasswordLookup) { return 1; }
}
namespace quenlox { std::string FingerprintError::message() const { return "not built"; } }
