#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlox {

// The text of the first element whose local name (after the first ':') is `name`, up to the first end tag after its
// start tag: text and CDATA with CR LF and lone CR made LF, the five predefined entities and character references
// resolved, every other reference dropped. Nothing when the element is missing, is only an empty-element tag, or
// the document is not well-formed up to that end tag.
//
// The reader behind it never reads a document type declaration beyond skipping it, expands no declared entity and
// fetches nothing; its work is linear in the reply, which the HTTP layer bounds at 1 MiB.
std::optional<std::string> element_text(std::string_view reply, std::string_view name);

}  // namespace quenlox
