/*
 * Runs the server side of the NBD fixed-newstyle negotiation for one read-only export.
 * nbd_handshake sends the greeting and reads the client's 32-bit flags. It then loops over
 * 16-bit-aligned option headers: an 8-byte magic, a 4-byte option and a 4-byte length, followed by
 * at most max_option_length bytes of data. handle_option turns each option into reply bytes and an
 * outcome, which is logged to the transcript and then written. EXPORT_NAME and GO end the loop
 * with Go, ABORT ends it with Abort, and every other option, valid or not, moves on to the next
 * one.
 */
#include "nbd/handshake.hpp"

#include <array>

#include <fmt/format.h>

#include "nbd/wire.hpp"

namespace quenlox {

namespace {

constexpr std::uint16_t handshake_flags = 0x0003;     // FIXED_NEWSTYLE | NO_ZEROES
constexpr std::uint16_t transmission_flags = 0x0003;  // HAS_FLAGS | READ_ONLY
constexpr std::uint32_t client_fixed_newstyle = 1;
constexpr std::uint32_t client_no_zeroes = 2;

constexpr std::uint16_t info_export = 0;
constexpr std::uint16_t info_block_size = 3;
// These are the sizes sent in the NBD_INFO_BLOCK_SIZE reply: 512 bytes, 1 MiB and 32 MiB.
constexpr std::uint32_t min_block = 512;
constexpr std::uint32_t preferred_block = 1048576;
constexpr std::uint32_t max_block = 33554432;

// The data of NBD_OPT_INFO and NBD_OPT_GO: name length, name, request count, that many 16-bit requests.
bool info_data_valid(std::span<const std::uint8_t> data) {
  // Sizes are widened to 64 bits so that sums such as 4 + name_length cannot wrap. The checks come
  // in order so that each be:: read stays inside data, since an out-of-bounds read aborts.
  // Example: 13 bytes holding a name length of 3 and a request count of 2 pass, because 13 - 6 - 3
  // = 4 = 2 * 2.
  std::uint64_t length = data.size();
  if (length < 4) return false;
  std::uint64_t name_length = be::u32(data, 0);
  if (name_length > length - 4) return false;
  if (length - 4 - name_length < 2) return false;
  std::uint64_t requests = be::u16(data, static_cast<std::size_t>(4 + name_length));
  // Exact equality also rejects trailing bytes after the requests.
  return length - 6 - name_length == 2 * requests;
}

// Both INFO and GO get the same three replies: the export info of 12 bytes, the block-size info of
// 14 bytes, then the acknowledgement.
std::vector<std::uint8_t> info_replies(std::uint32_t option, std::uint64_t export_size) {
  std::vector<std::uint8_t> export_info;
  be::append<std::uint16_t>(export_info, info_export);
  be::append<std::uint64_t>(export_info, export_size);
  be::append<std::uint16_t>(export_info, transmission_flags);

  std::vector<std::uint8_t> block_size;
  be::append<std::uint16_t>(block_size, info_block_size);
  be::append<std::uint32_t>(block_size, min_block);
  be::append<std::uint32_t>(block_size, preferred_block);
  be::append<std::uint32_t>(block_size, max_block);

  std::vector<std::uint8_t> out = option_reply(option, nbd::rep_info, export_info);
  auto second = option_reply(option, nbd::rep_info, block_size);
  auto ack = option_reply(option, nbd::rep_ack, {});
  out.insert(out.end(), second.begin(), second.end());
  out.insert(out.end(), ack.begin(), ack.end());
  return out;
}

}  // namespace

std::vector<std::uint8_t> option_reply(std::uint32_t option, std::uint32_t reply_type,
                                       std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  // The 20 bytes are the 8-byte magic plus the option, the reply type and the length, 4 bytes
  // each.
  out.reserve(20 + data.size());
  be::append<std::uint64_t>(out, nbd::option_reply_magic);
  be::append<std::uint32_t>(out, option);
  be::append<std::uint32_t>(out, reply_type);
  be::append<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> export_name_reply(std::uint64_t export_size, bool no_zeroes) {
  std::vector<std::uint8_t> out;
  be::append<std::uint64_t>(out, export_size);
  be::append<std::uint16_t>(out, transmission_flags);
  // A client that did not set NO_ZEROES gets 124 zero bytes after the size and flags, for 134
  // bytes in all.
  if (!no_zeroes) out.resize(out.size() + 124, 0);
  return out;
}

OptionAnswer handle_option(std::uint32_t option, std::span<const std::uint8_t> data, std::uint64_t export_size,
                           bool no_zeroes) {
  switch (option) {
    // EXPORT_NAME is answered without an option-reply header, and its data, the name, is ignored.
    case nbd::opt_export_name: return {export_name_reply(export_size, no_zeroes), OptionOutcome::Go, "export"};
    case nbd::opt_abort: return {option_reply(option, nbd::rep_ack, {}), OptionOutcome::Abort, "acknowledged"};
    case nbd::opt_info:
    case nbd::opt_go:
      // Malformed INFO or GO data gets an error reply, and the negotiation continues.
      if (!info_data_valid(data)) return {option_reply(option, nbd::rep_err_invalid, {}), OptionOutcome::Next, "invalid"};
      return {info_replies(option, export_size), option == nbd::opt_go ? OptionOutcome::Go : OptionOutcome::Next,
              "info"};
    default: return {option_reply(option, nbd::rep_err_unsup, {}), OptionOutcome::Next, "unsupported"};
  }
}

std::expected<HandshakeOutcome, NbdError> nbd_handshake(ClientReader& reader, Stream& writer, std::uint64_t export_size,
                                                        const Transcript& transcript) {
  std::vector<std::uint8_t> greeting;
  // The greeting is 18 bytes: two 64-bit magics and the 16-bit handshake flags.
  be::append<std::uint64_t>(greeting, 0x4E42444D41474943);  // "NBDMAGIC"
  be::append<std::uint64_t>(greeting, nbd::ihaveopt);
  be::append<std::uint16_t>(greeting, handshake_flags);
  if (auto written = write_to_client(writer, greeting); !written) return std::unexpected(written.error());

  std::array<std::uint8_t, 4> flag_bytes{};
  if (auto got = read_from_client(reader, flag_bytes); !got) return std::unexpected(got.error());
  std::uint32_t flags = be::u32(flag_bytes, 0);
  // A client without the fixed-newstyle flag is refused before any option is read.
  if ((flags & client_fixed_newstyle) == 0) return std::unexpected(NbdError::no_fixed_newstyle(flags));
  bool no_zeroes = (flags & client_no_zeroes) != 0;

  for (;;) {
    std::array<std::uint8_t, 16> header{};
    if (auto got = read_from_client(reader, header); !got) return std::unexpected(got.error());
    std::uint64_t magic = be::u64(header, 0);
    if (magic != nbd::ihaveopt) return std::unexpected(NbdError::bad_option_magic(magic));
    std::uint32_t option = be::u32(header, 8);
    std::uint32_t length = be::u32(header, 12);
    // The length is checked before data is allocated, so one option never costs more than 4096
    // bytes.
    if (length > max_option_length) return std::unexpected(NbdError::option_too_long(option, length));

    std::vector<std::uint8_t> data(length, 0);
    if (auto got = read_from_client(reader, data); !got) return std::unexpected(got.error());

    OptionAnswer answer = handle_option(option, data, export_size, no_zeroes);
    transcript.line(fmt::format("nbd option {}: {}", option, answer.label));
    if (auto written = write_to_client(writer, answer.reply); !written) {
      // A client may close right after NBD_OPT_ABORT without reading the acknowledgement (libnbd does): the
      // negotiation has still ended the way the client asked.
      bool gone_after_abort =
          answer.outcome == OptionOutcome::Abort && written.error().kind == NbdError::Kind::ClientLeft;
      if (!gone_after_abort) return std::unexpected(written.error());
    }

    switch (answer.outcome) {
      case OptionOutcome::Go: transcript.nbd_export(export_size); return HandshakeOutcome::Go;
      case OptionOutcome::Abort: return HandshakeOutcome::Abort;
      case OptionOutcome::Next: break;
    }
  }
}

}  // namespace quenlox
