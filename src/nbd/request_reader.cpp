#include "nbd/request_reader.hpp"

#include <array>

#include "nbd/wire.hpp"
#include "transport/detached.hpp"

namespace quenlox {

namespace {

NbdRequest parse_request(std::span<const std::uint8_t> bytes) {
  return NbdRequest{be::u16(bytes, 4), be::u16(bytes, 6), be::u64(bytes, 8), be::u64(bytes, 16), be::u32(bytes, 24)};
}

// The next entry: a request, or the error that ends the stream.
RequestEntry next_entry(ClientReader& input) {
  std::array<std::uint8_t, nbd::request_size> copy{};
  std::span<const std::uint8_t> header = input.buffered();
  bool in_buffer = header.size() >= nbd::request_size;
  if (in_buffer) {
    header = header.first(nbd::request_size);
  } else {
    if (auto got = input.read_exact(copy); !got) return client_read_error(std::move(got.error()));
    header = copy;
  }
  std::uint32_t magic = be::u32(header, 0);
  NbdRequest request = parse_request(header);
  if (in_buffer) input.consume(nbd::request_size);
  if (magic != nbd::request_magic) return NbdError::bad_request_magic(magic);

  if (request.type == nbd::cmd_write) {
    if (auto dropped = input.skip(request.length); !dropped) return client_read_error(std::move(dropped.error()));
  }
  return request;
}

bool is_final(const RequestEntry& entry) {
  const auto* request = std::get_if<NbdRequest>(&entry);
  return request == nullptr || request->type == nbd::cmd_disc;
}

void read_requests(ClientReader& input, RequestChannel::Sender& sender) {
  RequestBatch batch;
  for (;;) {
    RequestEntry entry = next_entry(input);
    bool final = is_final(entry);
    batch.push_back(std::move(entry));
    // Requests already buffered join the batch; it goes out before the thread waits on the client again.
    if (!final && input.buffered().size() >= nbd::request_size) continue;
    if (!sender.send(std::move(batch))) return;
    if (final) return;
    batch = RequestBatch{};
  }
}

}  // namespace

void request_reader(ClientReader input, RequestChannel::Sender sender) {
  read_requests(input, sender);
  // The input goes before the sending end: once the receiver sees the channel closed, the input is released.
  { ClientReader released = std::move(input); }
}

std::expected<void, IoError> start_request_reader(ClientReader input, RequestChannel::Sender sender) {
  return start_detached([input = std::move(input), sender = std::move(sender)]() mutable {
    request_reader(std::move(input), std::move(sender));
  });
}

}  // namespace quenlox
