#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace quenlox {

// Overwrites every block before it goes back to the heap, so that what it held does not linger in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* block, std::size_t n) noexcept {
    OPENSSL_cleanse(block, n * sizeof(T));
    std::allocator<T>().deallocate(block, n);
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that hold the password or something made from it, such as a request that carries it.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text that holds the password or something made from it. Its characters only ever live in wiped heap blocks:
// never in a string's inline buffer, which nothing wipes and which a move copies and leaves behind. A moved-from
// SecretText may only be dropped or assigned to.
class SecretText {
 public:
  SecretText() { text_.reserve(text_.capacity() + 1); }
  explicit SecretText(std::string_view text) : SecretText() { text_ += text; }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&&) noexcept = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() = default;

  SecretText& operator+=(std::string_view more) {
    text_ += more;
    return *this;
  }
  SecretText& operator+=(char c) {
    text_ += c;
    return *this;
  }
  void reserve(std::size_t size) { text_.reserve(size); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const SecretText& a, std::string_view b) { return a.view() == b; }

 private:
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text_;
};

}  // namespace quenlox
