#include "management/xml.hpp"

#include <cstdint>
#include <vector>

#include "transport/text.hpp"

namespace quenlox {

namespace {

enum class XmlEventKind { Start, End, Empty, Text, CData, Reference, Skipped, Eof, Error };

struct XmlEvent {
  XmlEventKind kind;
  std::string_view content;  // the qualified name of a tag, the text, the CDATA content or the reference's name
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A pull reader over a whole document in memory. It reports markup and character data and checks only that tags
// are closed and that every end tag names the innermost open element; it gives declarations no meaning at all.
class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view text) : text_(text) {}

  XmlEvent next() {
    if (at_ >= text_.size()) return {XmlEventKind::Eof, {}};
    if (text_[at_] == '<') return markup();
    if (text_[at_] == '&') return reference();
    std::size_t end = text_.find_first_of("<&", at_);
    if (end == std::string_view::npos) end = text_.size();
    return {XmlEventKind::Text, take(end, end)};
  }

 private:
  static constexpr XmlEvent error() { return {XmlEventKind::Error, {}}; }

  // The content from the current position up to `content_end`; the reader goes on at `resume`.
  std::string_view take(std::size_t content_end, std::size_t resume) {
    std::string_view content = text_.substr(at_, content_end - at_);
    at_ = resume;
    return content;
  }

  // Content between `open` (already matched at the current position) and `close`, or an error when unclosed.
  XmlEvent delimited(XmlEventKind kind, std::string_view open, std::string_view close) {
    std::size_t end = text_.find(close, at_ + open.size());
    if (end == std::string_view::npos) return error();
    at_ += open.size();
    return {kind, take(end, end + close.size())};
  }

  XmlEvent reference() {
    std::size_t end = text_.find_first_of(";<&", at_ + 1);
    if (end == std::string_view::npos || text_[end] != ';') return error();
    ++at_;
    return {XmlEventKind::Reference, take(end, end + 1)};
  }

  XmlEvent markup() {
    std::string_view rest = text_.substr(at_);
    if (rest.starts_with("<?")) return delimited(XmlEventKind::Skipped, "<?", "?>");
    if (rest.starts_with("<!--")) return delimited(XmlEventKind::Skipped, "<!--", "-->");
    if (rest.starts_with("<![CDATA[")) return delimited(XmlEventKind::CData, "<![CDATA[", "]]>");
    if (starts_with_ignoring_case(rest, "<!DOCTYPE")) return doctype();
    if (rest.starts_with("<!")) return error();
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  // Skipped whole, never read. Quoted literals (of the external id or of a declaration) and, in the internal subset,
  // comments and processing instructions each run to their own closing mark, so no bracket, quote or markup inside
  // them ends the declaration; the subset ends at the first ']' outside all of them.
  XmlEvent doctype() {
    bool in_subset = false;
    std::size_t i = at_ + 2;
    while (i < text_.size()) {
      std::string_view rest = text_.substr(i);
      if (rest[0] == '"' || rest[0] == '\'') {
        i = skip_past(rest.substr(0, 1), i + 1);
      } else if (in_subset && rest.starts_with("<!--")) {
        i = skip_past("-->", i + 4);
      } else if (in_subset && rest.starts_with("<?")) {
        i = skip_past("?>", i + 2);
      } else if (rest[0] == '>' && !in_subset) {
        at_ = i + 1;
        return {XmlEventKind::Skipped, {}};
      } else {
        if (rest[0] == '[') in_subset = true;
        if (rest[0] == ']') in_subset = false;
        ++i;
      }
    }
    return error();  // also an unclosed literal, comment or processing instruction
  }

  // The position just after the first `close` at or after `from`; the end of the text when there is none.
  std::size_t skip_past(std::string_view close, std::size_t from) const {
    std::size_t found = text_.find(close, from);
    return found == std::string_view::npos ? text_.size() : found + close.size();
  }

  XmlEvent end_tag() {
    std::size_t end = text_.find('>', at_ + 2);
    if (end == std::string_view::npos) return error();
    at_ += 2;
    std::string_view name = take(end, end + 1);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    if (open_.empty() || open_.back() != name) return error();
    open_.pop_back();
    return {XmlEventKind::End, name};
  }

  XmlEvent start_tag() {
    // A '>' inside a quoted attribute value does not end the tag.
    char quote = 0;
    std::size_t end = at_ + 1;
    for (; end < text_.size(); ++end) {
      char c = text_[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end >= text_.size()) return error();
    ++at_;
    std::string_view content = take(end, end + 1);
    bool empty_element = !content.empty() && content.back() == '/';
    if (empty_element) content.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < content.size() && !is_xml_space(content[name_end])) ++name_end;
    std::string_view name = content.substr(0, name_end);
    if (name.empty()) return error();
    if (empty_element) return {XmlEventKind::Empty, name};
    open_.push_back(name);
    return {XmlEventKind::Start, name};
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<std::string_view> open_;
};

// "#" and decimal digits or "#x" and hex digits, no sign; a value that is not a scalar value, or 0, is no character.
std::optional<char32_t> character_reference(std::string_view name) {
  if (!name.starts_with('#')) return std::nullopt;
  name.remove_prefix(1);
  unsigned radix = 10;
  if (name.starts_with('x')) {
    radix = 16;
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : name) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    value = value * radix + digit;
    if (value > 0x10FFFF) return std::nullopt;  // stops the value before it can wrap
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

void append_reference(std::string& out, std::string_view name) {
  if (auto cp = character_reference(name)) {
    append_utf8(out, *cp);
  } else if (name == "lt") {
    out += '<';
  } else if (name == "gt") {
    out += '>';
  } else if (name == "amp") {
    out += '&';
  } else if (name == "apos") {
    out += '\'';
  } else if (name == "quot") {
    out += '"';
  }
}

void append_normalised(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
}

std::string_view local_name(std::string_view qualified) {
  std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

std::optional<std::string> element_text(std::string_view reply, std::string_view name) {
  XmlPullReader reader(reply);
  bool inside = false;
  std::string text;
  for (;;) {
    XmlEvent event = reader.next();
    switch (event.kind) {
      case XmlEventKind::Start:
        if (local_name(event.content) == name) inside = true;
        break;
      case XmlEventKind::End:
        if (inside) return text;
        break;
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (inside) append_normalised(text, event.content);
        break;
      case XmlEventKind::Reference:
        if (inside) append_reference(text, event.content);
        break;
      case XmlEventKind::Empty:
      case XmlEventKind::Skipped:
        break;
      case XmlEventKind::Eof:
      case XmlEventKind::Error:
        return std::nullopt;
    }
  }
}

}  // namespace quenlox
