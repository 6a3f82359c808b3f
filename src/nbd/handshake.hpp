#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "nbd/client_io.hpp"
#include "nbd/nbd_error.hpp"
#include "transcript/transcript.hpp"

namespace quenlox {

// What a successful negotiation yields: the client chose the export, or it ended the negotiation.
enum class HandshakeOutcome { Go, Abort };

enum class OptionOutcome { Next, Go, Abort };

struct OptionAnswer {
  std::vector<std::uint8_t> reply;
  OptionOutcome outcome = OptionOutcome::Next;
  std::string_view label;  // the word of the option's transcript line
};

namespace nbd {
inline constexpr std::uint32_t opt_export_name = 1;
inline constexpr std::uint32_t opt_abort = 2;
inline constexpr std::uint32_t opt_info = 6;
inline constexpr std::uint32_t opt_go = 7;

inline constexpr std::uint32_t rep_ack = 1;
inline constexpr std::uint32_t rep_info = 3;
inline constexpr std::uint32_t rep_err_unsup = 0x80000001;
inline constexpr std::uint32_t rep_err_invalid = 0x80000003;

inline constexpr std::uint64_t ihaveopt = 0x49484156454F5054;  // "IHAVEOPT"
inline constexpr std::uint64_t option_reply_magic = 0x0003e889045565a9;
}  // namespace nbd

// The fixed-newstyle negotiation, from the greeting to the client's choice of the export or its abort.
std::expected<HandshakeOutcome, NbdError> nbd_handshake(ClientReader& reader, Stream& writer, std::uint64_t export_size,
                                                        const Transcript& transcript);

// The answer to one option; never fails.
OptionAnswer handle_option(std::uint32_t option, std::span<const std::uint8_t> data, std::uint64_t export_size,
                           bool no_zeroes);

std::vector<std::uint8_t> option_reply(std::uint32_t option, std::uint32_t reply_type,
                                       std::span<const std::uint8_t> data);

std::vector<std::uint8_t> export_name_reply(std::uint64_t export_size, bool no_zeroes);

}  // namespace quenlox
