// The XML element tree and its expat parse. Each parse runs on the caller's thread with its
// own parser and tree; nothing is shared.
#include "foundation/zeltxml.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <expat.h>
#include <memory>
#include <stdexcept>

namespace zeltxml {

node::node(std::string const& name, std::string const& pcdata)
    : m_name(name), m_pcdata(pcdata), m_parent(nullptr), m_preserve(false) {}

node::~node() {
    for (node* child : m_children) {
        delete child;
    }
}

void node::addAttribute(attribute_t const& attribute) {
    m_attributes.push_back(attribute);
}

void node::addChild(node* child) {
    m_children.push_back(child);
    child->m_parent = this;
}

node::childList_t::iterator node::insertChild(childList_t::iterator pos, node* child) {
    childList_t::iterator const inserted = m_children.insert(pos, child);
    child->m_parent = this;
    return inserted;
}

node::childList_t::iterator node::detachChild(childList_t::iterator pos) {
    (*pos)->m_parent = nullptr;
    return m_children.erase(pos);
}

bool node::removeChild(node* child) {
    for (childList_t::iterator it = m_children.begin(); it != m_children.end(); ++it) {
        if (*it == child) {
            removeChild(it);
            return true;
        }
    }
    return false;
}

void node::removeChild(childList_t::iterator pos) {
    node* const child = *pos;
    m_children.erase(pos);
    delete child;
}

namespace detail {

// What the expat callbacks share during one parse: the element being filled, how deep it is
// nested and the first exception a callback met. Exceptions must not unwind through expat's C
// frames, so a callback stores its exception, stops the parser, and parseXML rethrows it
// afterwards.
struct parseState {
    node* current = nullptr;
    unsigned depth = 0;
    std::exception_ptr error;
};

struct parseHandlers {
    static parseState& state(void* parser) {
        return *static_cast<parseState*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
    }

    static void fail(void* parser) {
        state(parser).error = std::current_exception();
        XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
    }

    static void XMLCALL startElement(void* parser, XML_Char const* name, XML_Char const** atts) {
        try {
            parseState& s = state(parser);
            if (s.depth >= maxNestingDepth) {
                throwEx<std::runtime_error>(
                    "XML parser error: elements nested deeper than " +
                    std::to_string(maxNestingDepth) + " levels at line " +
                    std::to_string(XML_GetCurrentLineNumber(static_cast<XML_Parser>(parser))));
            }
            std::unique_ptr<node> fresh(new node(name, std::string()));
            if (s.current) {
                fresh->m_preserve = s.current->m_preserve;
                s.current->addChild(fresh.get());
            }
            node* const element = fresh.release();
            s.current = element;
            ++s.depth;
            // Only the attributes written in the tag; defaults from a DTD are not added.
            int const specified = XML_GetSpecifiedAttributeCount(static_cast<XML_Parser>(parser));
            for (int i = 0; i + 1 < specified; i += 2) {
                std::string const attributeName = atts[i];
                std::string const value = atts[i + 1];
                element->addAttribute(node::attribute_t(attributeName, value));
                if (attributeName == "xml:space") {
                    element->m_preserve = (value == "preserve");
                }
            }
        } catch (...) {
            fail(parser);
        }
    }

    static void XMLCALL endElement(void* parser, XML_Char const*) {
        try {
            parseState& s = state(parser);
            if (!s.current->m_preserve) {
                s.current->m_pcdata = stringUtil::stripWhitespace(s.current->m_pcdata);
            }
            --s.depth;
            // The root stays current, so that the parse ends with it.
            if (s.current->m_parent) {
                s.current = s.current->m_parent;
            }
        } catch (...) {
            fail(parser);
        }
    }

    static void XMLCALL characterData(void* parser, XML_Char const* data, int length) {
        try {
            parseState& s = state(parser);
            if (s.current) {
                s.current->m_pcdata.append(data, static_cast<size_t>(length));
            }
        } catch (...) {
            fail(parser);
        }
    }

    // No document this server reads declares entities, and internal entities nested in one
    // another expand a kilobyte into megabytes: a document that declares any entity (general or
    // parameter) is refused at its first declaration, before anything is expanded.
    static void XMLCALL entityDeclaration(void* parser, XML_Char const*, int, XML_Char const*, int,
                                          XML_Char const*, XML_Char const*, XML_Char const*,
                                          XML_Char const*) {
        try {
            throwEx<std::runtime_error>(
                "XML parser error: entity declarations are not accepted at line " +
                std::to_string(XML_GetCurrentLineNumber(static_cast<XML_Parser>(parser))));
        } catch (...) {
            fail(parser);
        }
    }

    // Text with a CDATA section is kept as it came, for the rest of the element and for the
    // children it starts afterwards.
    static void XMLCALL startCdata(void* parser) {
        parseState& s = state(parser);
        if (s.current) {
            s.current->m_preserve = true;
        }
    }
};

} // namespace detail

namespace {

struct parserDeleter {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

void deleteTreeOf(node* n) {
    if (!n) {
        return;
    }
    while (n->parent()) {
        n = n->parent();
    }
    delete n;
}

} // namespace

node* parseXML(char const* data, unsigned long length) {
    // expat takes the length as an int.
    if (length > static_cast<unsigned long>(INT_MAX)) {
        throwEx<std::runtime_error>("XML parser error: document of " + std::to_string(length) +
                                    " bytes is larger than the parser's limit of " +
                                    std::to_string(INT_MAX) + " bytes");
    }
    std::unique_ptr<XML_ParserStruct, parserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        throwEx<std::runtime_error>("XML parser error: could not create the parser");
    }
    detail::parseState state;
    XML_Parser const p = parser.get();
    XML_UseParserAsHandlerArg(p);
    XML_SetUserData(p, &state);
    XML_SetElementHandler(p, &detail::parseHandlers::startElement,
                          &detail::parseHandlers::endElement);
    XML_SetCharacterDataHandler(p, &detail::parseHandlers::characterData);
    XML_SetStartCdataSectionHandler(p, &detail::parseHandlers::startCdata);
    XML_SetEntityDeclHandler(p, &detail::parseHandlers::entityDeclaration);

    XML_Status const status = XML_Parse(p, data, static_cast<int>(length), XML_TRUE);
    if (state.error) {
        deleteTreeOf(state.current);
        std::rethrow_exception(state.error);
    }
    if (status != XML_STATUS_OK) {
        deleteTreeOf(state.current);
        throwEx<std::runtime_error>(std::string("XML parser error: ") +
                                    XML_ErrorString(XML_GetErrorCode(p)) + " at line " +
                                    std::to_string(XML_GetCurrentLineNumber(p)));
    }
    return state.current;
}

node* parseXML(unsigned char const* data, unsigned long length) {
    return parseXML(reinterpret_cast<char const*>(data), length);
}

node* parseXML(uniString::utf8 const& text) {
    return parseXML(reinterpret_cast<char const*>(text.data()), text.size());
}

node* parseXML(std::string const& text) {
    return parseXML(text.data(), text.size());
}

template <> uniString::utf8 nodeText<uniString::utf8>(node* n) {
    return uniString::utf8(n->pcdata());
}

template <> int nodeText<int>(node* n) {
    return atoi(n->pcdata().c_str());
}

} // namespace zeltxml
