// TEMPORARY: placeholder until the serve driver lands.
#include "main/runners.hpp"
namespace quenlox {
int serve_command(const Serve&, PasswordLookup) { return 1; }
}
