// The XML element tree: a whole document parsed with expat into zeltxml::node elements,
// searched by "/"-separated paths. Used by the metadata conversions and the second directory
// client. Each parse has its own parser and builds its own tree; a tree belongs to one thread
// at a time and nothing in it is locked. All texts are UTF-8 bytes in std::string.
#pragma once

#include "foundation/uniString.h"

#include <list>
#include <ostream>
#include <string>
#include <utility>

namespace zeltxml {

class node;

namespace detail {
struct parseHandlers;
// The node a path leads to; throws "node NULL" for a null start, path + " missing" when the
// path leads nowhere.
node* requireSubNode(node* from, std::string const& path);
} // namespace detail

// One XML element. It owns its children: deleting the root frees the whole tree.
class node {
public:
    typedef std::pair<std::string, std::string> attribute_t;
    typedef std::list<attribute_t> attributeList_t;
    typedef std::list<node*> childList_t;

    node(std::string const& name, std::string const& pcdata);
    ~node();
    // A tree of owning raw pointers: a copy would free the children twice.
    node(node const&) = delete;
    node& operator=(node const&) = delete;

    std::string& name() { return m_name; }
    std::string const& name() const { return m_name; }
    attributeList_t const& attributes() const { return m_attributes; }
    std::string& pcdata() { return m_pcdata; }
    std::string const& pcdata() const { return m_pcdata; }
    node* parent() { return m_parent; }

    bool childrenEmpty() const { return m_children.empty(); }
    childList_t::iterator childrenBegin() { return m_children.begin(); }
    childList_t::iterator childrenEnd() { return m_children.end(); }
    childList_t::const_iterator childrenBegin() const { return m_children.begin(); }
    childList_t::const_iterator childrenEnd() const { return m_children.end(); }

    // Appends the pair; an attribute of the same name stays (the first one wins in look-ups).
    void addAttribute(attribute_t const& attribute);
    void addChild(node* child);
    childList_t::iterator insertChild(childList_t::iterator pos, node* child);
    // Unlinks the child without deleting it: the caller owns it afterwards.
    childList_t::iterator detachChild(childList_t::iterator pos);
    // Unlinks and deletes the child with its subtree; false when it is not a child.
    bool removeChild(node* child);
    void removeChild(childList_t::iterator pos);

private:
    friend struct detail::parseHandlers;
    friend attributeList_t::iterator findAttribute(node* n, std::string const& name);

    std::string m_name;
    attributeList_t m_attributes;
    std::string m_pcdata;
    node* m_parent;
    childList_t m_children;
    // When false the element's text is stripped of surrounding white space when it ends.
    bool m_preserve;
};

// The deepest nesting a parse accepts, the root being level 1. The tree is built, printed and
// freed recursively, so this bound keeps a hostile document from exhausting a network
// thread's stack; real metadata documents nest a handful of levels.
constexpr unsigned maxNestingDepth = 256;

// Parse a whole document; the caller owns the returned root. Throws std::runtime_error
// "XML parser error: " + expat's text + " at line " + N on malformed input, and
// "XML parser error: elements nested deeper than " + maxNestingDepth + " levels at line " + N
// past the nesting bound, and "XML parser error: entity declarations are not accepted at line " + N
// for a document that declares an entity (none of the peers' documents needs one), leaking
// nothing.
node* parseXML(char const* data, unsigned long length);
node* parseXML(unsigned char const* data, unsigned long length);
node* parseXML(uniString::utf8 const& text);
node* parseXML(std::string const& text);

// The element a path leads to, or null. A leading "/" starts at the root, whose name must be
// the first piece; "." stays, ".." goes up, any other piece takes the first child of that name.
node* findNode(node* from, std::string const& path);
// Every child named by the last piece of the element the other pieces lead to.
std::list<node*> findNodes(node* from, std::string const& path);

template <typename T> T nodeText(node* n);
template <> uniString::utf8 nodeText<uniString::utf8>(node* n);
template <> int nodeText<int>(node* n);

template <typename T> T subNodeText(node* from, std::string const& path, T deflt) {
    if (!from) {
        return deflt;
    }
    node* found = findNode(from, path);
    return found ? nodeText<T>(found) : deflt;
}

// As subNodeText, but throws "node NULL" for a null start and path + " missing" when the path
// leads nowhere; the output form leaves its argument untouched when it throws.
template <typename T> T subNodeTextTHROW(node* from, std::string const& path) {
    return nodeText<T>(detail::requireSubNode(from, path));
}

template <typename T> void subNodeTextTHROW(node* from, std::string const& path, T& out) {
    out = subNodeTextTHROW<T>(from, path);
}

node::attributeList_t::iterator findAttribute(node* n, std::string const& name);
node::attributeList_t::const_iterator findAttribute(node const* n, std::string const& name);
std::string attributeText(node* n, std::string const& name, std::string const& deflt);
// Throws "attribute " + name + " in node " + node name + " not found." when it is missing.
std::string attributeTextTHROW(node* n, std::string const& name);
void attributeTextTHROW(node* n, std::string const& name, std::string& out);
void attributeTextTHROW(node* n, std::string const& name, int& out);
void attributeTextTHROW(node* n, std::string const& name, double& out);

// The tree as indented text, unescaped, followed by a line end.
std::ostream& printTree(std::ostream& os, node const* root);

} // namespace zeltxml
