#pragma once

#include <expected>

#include "nbd/request_reader.hpp"
#include "serve/serve_state.hpp"

namespace quenlox {

namespace nbd {
inline constexpr std::uint32_t eperm = 1;
inline constexpr std::uint32_t eio = 5;
inline constexpr std::uint32_t einval = 22;
// The largest READ served: 32 MiB.
inline constexpr std::uint32_t max_read_length = 33554432;
}  // namespace nbd

enum class AnswerOutcome { GoOn, Disconnect };

// Serves the client's requests until a disconnect (success, once every READ taken before it is answered) or the first
// error, with the drain that its way of ending calls for.
std::expected<void, ServeError> serve_requests(ServeState& state, RequestChannel::Receiver& requests, Stream& writer);

// Sends unissued host reads, oldest reply first, while fewer than depth are in flight.
std::expected<void, NfcError> issue_host_reads(ServeState& state);

// The host's next chunk for one of the reads in flight; called only while at least one is.
std::expected<Chunk, ServeError> receive_next_chunk(ServeState& state);

// Answers one request at once (error replies, zero-length reads), or makes a READ pending.
std::expected<AnswerOutcome, NbdError> answer_request(ServeState& state, const NbdRequest& request, Stream& writer);

// Receives every read in flight. With a writer it goes on issuing and writes the replies that complete; without one
// it only places and drops chunks.
std::expected<void, ServeError> drain_reads(ServeState& state, Stream* writer);

// Answers every pending reply with EIO, in order, until a write fails; pending is empty afterwards.
void fail_pending_replies(ServeState& state, Stream& writer);

}  // namespace quenlox
