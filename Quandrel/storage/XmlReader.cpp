#include "Quandrel/storage/XmlReader.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>
#include <string>
#include <unordered_set>

namespace quandrel::XmlReader {

namespace {

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// expat takes an int length; a larger document goes in several pieces.
constexpr std::size_t maxPiece = INT_MAX / 2;

// S3 never sends a document type declaration. One in an answer can only declare entities, and expanding them would
// let a short answer take memory without bound: the document is refused where its declaration begins, before any
// entity is declared or expanded.
template <typename State> void refuseDocumentTypes(XML_Parser parser) {
    XML_SetStartDoctypeDeclHandler(parser, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        XML_StopParser(static_cast<State*>(data)->parser, XML_FALSE);
    });
}

XML_Status feed(XML_Parser parser, ByteView document) {
    do {
        const auto piece = document.first(std::min(document.size(), maxPiece));
        document = document.subspan(piece.size());
        const auto status = XML_Parse(parser, reinterpret_cast<const char*>(piece.data()),
                                      static_cast<int>(piece.size()), document.empty() ? XML_TRUE : XML_FALSE);
        if (status != XML_STATUS_OK) {
            return status;
        }
    } while (!document.empty());
    return XML_STATUS_OK;
}

} // namespace

bool read(ByteView document, const Events& events) {
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return false;
    }
    // Exceptions must not unwind through expat's C frames: a handler's failure stops the parser and is thrown
    // again once expat has returned.
    struct State {
        XML_Parser parser;
        const Events& events;
        std::exception_ptr failure;
        std::unordered_set<std::string> names;

        void call(const std::function<void(std::string_view)>& handler, std::string_view argument) {
            if (!handler || failure) {
                return;
            }
            try {
                handler(argument);
            } catch (...) {
                failure = std::current_exception();
                XML_StopParser(parser, XML_FALSE);
            }
        }
    } state{parser.get(), events, nullptr, {}};
    XML_SetUserData(parser.get(), &state);
    refuseDocumentTypes<State>(parser.get());
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char**) {
            auto& self = *static_cast<State*>(data);
            // A name the document has not used before is one more that expat keeps: past the bound the document is
            // given up, as one that is not the store's.
            if (self.names.size() >= maxElementNames && !self.names.contains(name)) {
                XML_StopParser(self.parser, XML_FALSE);
                return;
            }
            self.names.insert(name);
            self.call(self.events.startElement, std::string_view(name));
        },
        [](void* data, const XML_Char* name) {
            auto& self = *static_cast<State*>(data);
            self.call(self.events.endElement, std::string_view(name));
        });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<State*>(data);
        self.call(self.events.characters, std::string_view(text, static_cast<std::size_t>(length)));
    });
    const bool wellFormed = feed(parser.get(), document) == XML_STATUS_OK;
    if (state.failure) {
        std::rethrow_exception(state.failure);
    }
    return wellFormed;
}

std::optional<RootChild> rootAndChild(ByteView document, std::string_view child) {
    RootChild found;
    std::string text;
    int depth = 0;
    const Events events{
        [&](std::string_view name) {
            if (depth++ == 0) {
                found.root = name;
            }
            text.clear();
        },
        [&](std::string_view data) { text += data; },
        [&](std::string_view name) {
            if (depth == 2 && name == child && !found.text) {
                found.text = text;
            }
            --depth;
            text.clear();
        },
    };
    if (!read(document, events)) {
        return std::nullopt;
    }
    return found;
}

std::optional<std::string> rootElement(ByteView document) {
    Parser parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return std::nullopt;
    }
    struct State {
        XML_Parser parser = nullptr;
        std::optional<std::string> root;
    } state{parser.get(), std::nullopt};
    XML_SetUserData(parser.get(), &state);
    refuseDocumentTypes<State>(parser.get());
    XML_SetStartElementHandler(parser.get(), [](void* data, const XML_Char* name, const XML_Char**) {
        auto& found = *static_cast<State*>(data);
        found.root = name;
        // The first element is all that is asked for.
        XML_StopParser(found.parser, XML_FALSE);
    });
    feed(parser.get(), document);
    return state.root;
}

} // namespace quandrel::XmlReader
