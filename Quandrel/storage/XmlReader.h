#pragma once

// Event-driven XML reading over expat: element starts, character data (possibly in several pieces) and
// element ends, with names as written in the document. No external entities are ever loaded, and a document with a
// document type declaration is refused as not well-formed: an answer of S3 has none.

#include "Quandrel/core/util/Bytes.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel::XmlReader {

struct Events {
    std::function<void(std::string_view name)> startElement;
    std::function<void(std::string_view data)> characters;
    std::function<void(std::string_view name)> endElement;
};

// The most distinct element names a document may use. expat keeps every name it meets until the document ends, some
// 80 bytes each, so that a page of ever new names would cost about ten times its size; an answer of S3 uses a few
// dozen.
inline constexpr std::size_t maxElementNames = 256;

// Feeds the whole document to `events`; false when it is not well-formed, or uses more than maxElementNames names.
bool read(ByteView document, const Events& events);

// The name of a document's root element and the text of its first child element named `child` directly inside the
// root (entities resolved, not trimmed; none when there is no such child).
struct RootChild {
    std::string root;
    std::optional<std::string> text;
};
// None when the document is not well-formed.
std::optional<RootChild> rootAndChild(ByteView document, std::string_view child);

// The name of the document's first element, when the document gets that far.
std::optional<std::string> rootElement(ByteView document);

} // namespace quandrel::XmlReader
