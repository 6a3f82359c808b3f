// element_text over arbitrary replies: the first byte picks the wanted name, the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "management/xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view names[] = {"a", "b", "p:a", "faultstring", "sessionManager", "port", ""};
  if (size == 0) return 0;
  std::string_view name = names[data[0] % std::size(names)];
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  auto text = quenlox::element_text(reply, name);
  // Text is copied or shortened (CR LF), and every reference is longer than the UTF-8 it stands for ("&#128;" is six
  // bytes for two), so the result can never be longer than the reply.
  if (text && text->size() > reply.size()) std::abort();
  return 0;
}
