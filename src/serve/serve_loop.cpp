/*
 * Serves one NBD client by alternating between taking queued requests and taking host chunks. A
 * request is either answered at once or becomes a pending reply whose host reads are issued,
 * oldest reply first, up to the depth limit. Chunks are placed into their replies, and place_chunk
 * writes a reply once it is whole. The way the loop ends decides what follows: it drains with the
 * writer, drains without it, or answers every pending reply with EIO.
 */
#include "serve/serve_loop.hpp"

#include <deque>
#include <limits>

#include "nbd/client_io.hpp"

namespace quenlox {

namespace {

// An error reply is the reply header alone; with error 0 it is also the whole answer to an empty
// READ.
std::expected<void, NbdError> write_error_reply(Stream& writer, std::uint32_t error, std::uint64_t handle) {
  return write_to_client(writer, reply_header(error, handle));
}

// The error value for a request that is not served, or nothing for a READ to serve.
std::optional<std::uint32_t> refusal(const ServeState& state, const NbdRequest& request) {
  // The checks run in a fixed order, so a write that carries flags gets EINVAL, not EPERM.
  if (request.flags != 0) return nbd::einval;
  bool writes = request.type == nbd::cmd_write || request.type == nbd::cmd_trim ||
                request.type == nbd::cmd_write_zeroes;
  // An offset plus length past 2^64 is refused here, which keeps the sum on the size test below
  // from wrapping.
  if (request.offset > std::numeric_limits<std::uint64_t>::max() - request.length) {
    return writes ? nbd::eperm : nbd::einval;
  }
  if (request.type > nbd::cmd_write_zeroes) return nbd::einval;
  if (writes) return nbd::eperm;
  if (request.type != nbd::cmd_read) return nbd::einval;
  // For example, a READ of 33554433 bytes is refused even on a larger disk, and so is one ending a
  // byte past the disk's size.
  if (request.length > nbd::max_read_length || request.offset + request.length > state.size) return nbd::einval;
  return std::nullopt;
}

// With a null writer, place_chunk still completes replies but drops them unwritten.
std::expected<void, ServeError> receive_and_place(ServeState& state, Stream* writer) {
  auto chunk = receive_next_chunk(state);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  return place_chunk(state, std::move(*chunk), writer);
}

}  // namespace

std::expected<void, NfcError> issue_host_reads(ServeState& state) {
  std::size_t in_flight = count_in_flight(state.pending);
  std::uint32_t code = compression_wire_code(state.compression);
  for (auto& reply : state.pending) {
    for (auto& read : reply.reads) {
      // The count is taken once and raised with each send, so the depth test holds without
      // recounting; it comes first, so hitting depth ends the walk even where issued reads follow.
      if (in_flight >= state.depth) return {};
      if (is_issued(read)) continue;
      // A failed send leaves this read Unissued; reads sent before it stay issued and counted.
      auto sent = state.client.send_read_request(state.disk_handle, read.plan.offset, read.plan.length, code);
      if (!sent) return std::unexpected(std::move(sent.error()));
      read.state = *sent;
      ++state.host_reads;
      ++in_flight;
    }
  }
  return {};
}

std::expected<Chunk, ServeError> receive_next_chunk(ServeState& state) {
  // This list is in the same order find_in_flight numbers reads, so a chunk's index names its
  // read.
  std::vector<ReadRequest> in_flight = reads_in_flight(state.pending);
  // Uncompressed bytes go straight into their reply, saving a copy of every byte served.
  const ChunkDestination destination = [&state](std::size_t index, const ChunkHeader& header) {
    return chunk_destination(state, index, header);
  };
  auto chunk = state.client.receive_read_reply(in_flight, &destination);
  if (!chunk) return std::unexpected(ServeError::data_plane(std::move(chunk.error())));
  return std::move(*chunk);
}

std::expected<AnswerOutcome, NbdError> answer_request(ServeState& state, const NbdRequest& request, Stream& writer) {
  // A disconnect writes nothing; the caller drains before ending.
  if (request.type == nbd::cmd_disc) return AnswerOutcome::Disconnect;
  if (auto error = refusal(state, request)) {
    if (auto written = write_error_reply(writer, *error, request.handle); !written) {
      return std::unexpected(written.error());
    }
    return AnswerOutcome::GoOn;
  }
  // A zero-length READ passes refusal and plans no host reads.
  std::vector<HostRead> reads = to_host_reads(plan_host_reads(request.offset, request.length, state.size));
  if (reads.empty()) {
    // A zero-length READ: the header alone, nothing counted.
    if (auto written = write_error_reply(writer, 0, request.handle); !written) return std::unexpected(written.error());
    return AnswerOutcome::GoOn;
  }
  // The buffer holds the header and then the data: a 4096-byte READ takes 16 + 4096 bytes.
  ReplyBuffer buffer = take_reply_buffer(state, nbd::reply_header_size + request.length);
  auto header = reply_header(0, request.handle);
  std::copy(header.begin(), header.end(), buffer.begin());
  state.pending.push_back(PendingReply{std::move(reads), std::move(buffer), request.handle, request.offset,
                                       request.length});
  return AnswerOutcome::GoOn;
}

void fail_pending_replies(ServeState& state, Stream& writer) {
  // Pending is moved out first, so it ends empty even when a write fails midway.
  std::vector<PendingReply> pending = std::move(state.pending);
  state.pending.clear();
  for (const auto& reply : pending) {
    // The first failed write stops the rest, whose replies are never written.
    if (!write_error_reply(writer, nbd::eio, reply.handle)) break;
  }
}

std::expected<void, ServeError> drain_reads(ServeState& state, Stream* writer) {
  std::optional<ServeError> kept;
  for (;;) {
    if (writer != nullptr) {
      // With a writer, reads still unissued keep being sent, so each READ taken is answered before
      // success.
      if (auto issued = issue_host_reads(state); !issued) {
        fail_pending_replies(state, *writer);
        return std::unexpected(ServeError::data_plane(std::move(issued.error())));
      }
    }
    // Unissued reads are not counted, so without a writer the drain ends once issued reads are in;
    // a kept write error outranks success.
    if (count_in_flight(state.pending) == 0) {
      if (kept) return std::unexpected(std::move(*kept));
      return {};
    }
    auto placed = receive_and_place(state, writer);
    if (placed) continue;
    if (placed.error().kind == ServeError::Kind::Nbd) {
      // A reply write failed: nothing more is issued or written; the reads in flight are still received.
      kept = std::move(placed.error());
      writer = nullptr;
      continue;
    }
    // Any other error is final: pending replies get EIO while the writer still works.
    if (writer != nullptr) fail_pending_replies(state, *writer);
    return std::unexpected(std::move(placed.error()));
  }
}

std::expected<void, ServeError> serve_requests(ServeState& state, RequestChannel::Receiver& requests, Stream& writer) {
  std::deque<RequestEntry> queue;
  std::optional<ServeError> failure;
  bool disconnect = false;

  while (!disconnect && !failure) {
    if (auto issued = issue_host_reads(state); !issued) {
      failure = ServeError::data_plane(std::move(issued.error()));
      break;
    }
    // At depth only chunks are taken.
    bool take_chunk = count_in_flight(state.pending) >= state.depth;
    if (!take_chunk && queue.empty()) {
      std::optional<RequestBatch> batch;
      // With replies pending the loop must not block on the client: an empty channel turns this
      // round into a chunk receive.
      if (!state.pending.empty()) {
        auto got = requests.try_receive();
        if (got.status == RequestChannel::TryStatus::Closed) {
          failure = ServeError::from_nbd(NbdError::client_left());
          break;
        }
        take_chunk = got.status == RequestChannel::TryStatus::Empty;
        batch = std::move(got.item);
      } else {
        // With nothing pending there is no chunk to wait for, so it blocks for requests; no batch
        // means the client left.
        batch = requests.receive();
        if (!batch) {
          failure = ServeError::from_nbd(NbdError::client_left());
          break;
        }
      }
      if (batch) std::move(batch->begin(), batch->end(), std::back_inserter(queue));
    }
    if (take_chunk) {
      if (auto placed = receive_and_place(state, &writer); !placed) failure = std::move(placed.error());
      continue;
    }

    RequestEntry entry = std::move(queue.front());
    queue.pop_front();
    // A reader error queued behind requests surfaces only when reached, so those before it are
    // answered first.
    if (auto* error = std::get_if<NbdError>(&entry)) {
      failure = ServeError::from_nbd(std::move(*error));
      break;
    }
    auto answered = answer_request(state, std::get<NbdRequest>(entry), writer);
    if (!answered) {
      failure = ServeError::from_nbd(std::move(answered.error()));
    } else if (*answered == AnswerOutcome::Disconnect) {
      disconnect = true;
    }
  }

  // Requests still queued get no reply.
  queue.clear();
  if (disconnect) return drain_reads(state, &writer);
  // The loop ends only on a disconnect or a failure, so failure is set here; a client-side failure
  // drains without writing, and the drain's own error, if any, is returned instead.
  if (failure->kind == ServeError::Kind::Nbd) {
    if (auto drained = drain_reads(state, nullptr); !drained) return drained;
    return std::unexpected(std::move(*failure));
  }
  // A host-side failure is not drained: every pending reply gets EIO at once.
  fail_pending_replies(state, writer);
  return std::unexpected(std::move(*failure));
}

}  // namespace quenlox
