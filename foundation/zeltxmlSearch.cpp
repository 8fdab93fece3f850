// Path search, attribute look-up and printing over a zeltxml tree. Read-only walks on the
// caller's thread; the tree is not locked.
#include "foundation/zeltxml.h"

#include "foundation/stringUtil.h"
#include "foundation/throwEx.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace zeltxml {

namespace {

// The start of a walk: the pieces of the path (empty pieces dropped) and the node they start
// from. A path that begins with "/" starts at the root, whose name must be the first piece.
// False when the path leads nowhere already.
bool startWalk(node* from, std::string const& path, node*& start,
               std::vector<std::string>& pieces) {
    // An empty path finds nothing, not even the start itself; "." is the path that names the
    // start. The check also makes path[0] below a real character.
    if (path.empty() || !from) {
        return false;
    }
    pieces = stringUtil::tokenizer(path, '/');
    start = from;
    if (path[0] != '/') {
        return true;
    }
    // Only the root has a null parent, so the climb ends there whichever node the caller held.
    while (start->parent()) {
        start = start->parent();
    }
    // A path of slashes alone, such as "/", means the root itself.
    if (pieces.empty()) {
        return true;
    }
    if (pieces.front() != start->name()) {
        return false;
    }
    // The root's own name is used up here, since the walk matches children only: "/a/b" in a tree
    // rooted at a leaves {b}, looked up among the root's children.
    pieces.erase(pieces.begin());
    return true;
}

node* firstChildNamed(node* parent, std::string const& name) {
    for (auto it = parent->childrenBegin(); it != parent->childrenEnd(); ++it) {
        if ((*it)->name() == name) {
            return *it;
        }
    }
    return nullptr;
}

// One step of a walk; null when it leads nowhere. No backtracking to later siblings.
node* step(node* current, std::string const& rawPiece) {
    // White space around a piece is ignored, so "a / b" leads where "a/b" does.
    std::string const piece = stringUtil::stripWhitespace(rawPiece);
    if (piece.empty() || piece == ".") {
        return current;
    }
    // Above the root this gives null, which ends the walk.
    if (piece == "..") {
        return current->parent();
    }
    return firstChildNamed(current, piece);
}

// Takes the pieces in [first, last) one step at a time. An empty range returns the starting node,
// and a null from any step stops the loop before it is dereferenced.
node* walk(node* current, std::vector<std::string>::const_iterator first,
           std::vector<std::string>::const_iterator last) {
    for (; current && first != last; ++first) {
        current = step(current, *first);
    }
    return current;
}

void printNode(std::ostream& os, node const* n, size_t depth) {
    std::string const indent(depth, '\t');
    os << "\n" << indent << "<" << n->name();
    for (auto const& attribute : n->attributes()) {
        os << " " << attribute.first << "=\"" << attribute.second << "\"";
    }
    os << ">" << n->pcdata();
    // Only an element with children gets its end tag on a line of its own; a leaf closes right
    // behind its text, as in <a>x</a>.
    if (!n->childrenEmpty()) {
        for (auto it = n->childrenBegin(); it != n->childrenEnd(); ++it) {
            printNode(os, *it, depth + 1);
        }
        os << "\n" << indent;
    }
    os << "</" << n->name() << ">";
}

} // namespace

node* findNode(node* from, std::string const& path) {
    node* start = nullptr;
    std::vector<std::string> pieces;
    if (!startWalk(from, path, start, pieces)) {
        return nullptr;
    }
    return walk(start, pieces.begin(), pieces.end());
}

// The last piece is compared as it stands, so "." and ".." are plain names there. A path that
// names just the root leaves no piece and gives an empty list. The tree keeps ownership of the
// listed nodes.
std::list<node*> findNodes(node* from, std::string const& path) {
    std::list<node*> result;
    node* start = nullptr;
    std::vector<std::string> pieces;
    if (!startWalk(from, path, start, pieces) || pieces.empty()) {
        return result;
    }
    std::string const& last = pieces.back();
    // With a single piece the range is empty and the parent is the start itself. Subtracting from
    // end() needs the check above that pieces is not empty.
    node* const parent = walk(start, pieces.begin(), pieces.end() - 1);
    if (!parent) {
        return result;
    }
    for (auto it = parent->childrenBegin(); it != parent->childrenEnd(); ++it) {
        if ((*it)->name() == last) {
            result.push_back(*it);
        }
    }
    return result;
}

namespace detail {

node* requireSubNode(node* from, std::string const& path) {
    if (!from) {
        throwEx<std::runtime_error>("node NULL");
    }
    node* const found = findNode(from, path);
    if (!found) {
        throwEx<std::runtime_error>(path + " missing");
    }
    return found;
}

} // namespace detail

// Goes to the member directly because attributes() gives only const access. The node must not be
// null; a missing name gives the list's end.
node::attributeList_t::iterator findAttribute(node* n, std::string const& name) {
    node::attributeList_t& list = n->m_attributes;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == name) {
            return it;
        }
    }
    return list.end();
}

node::attributeList_t::const_iterator findAttribute(node const* n, std::string const& name) {
    node::attributeList_t const& list = n->attributes();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == name) {
            return it;
        }
    }
    return list.end();
}

// The default stands in for a null node or a missing attribute; an attribute that is present but
// empty gives its empty text.
std::string attributeText(node* n, std::string const& name, std::string const& deflt) {
    if (!n) {
        return deflt;
    }
    // The cast picks the const overload, so that the iterator can be compared with the end of the
    // const list attributes() returns.
    auto const found = findAttribute(static_cast<node const*>(n), name);
    return found == n->attributes().end() ? deflt : found->second;
}

std::string attributeTextTHROW(node* n, std::string const& name) {
    if (!n) {
        throwEx<std::runtime_error>("node NULL");
    }
    auto const found = findAttribute(static_cast<node const*>(n), name);
    if (found == n->attributes().end()) {
        throwEx<std::runtime_error>("attribute " + name + " in node " + n->name() + " not found.");
    }
    return found->second;
}

// The look-up throws before the assignment, so a failure leaves out as it was; the number forms
// below behave the same way.
void attributeTextTHROW(node* n, std::string const& name, std::string& out) {
    out = attributeTextTHROW(n, name);
}

// Reads leading digits only: "12ab" gives 12, and text with no number gives 0 without an error.
void attributeTextTHROW(node* n, std::string const& name, int& out) {
    out = atoi(attributeTextTHROW(n, name).c_str());
}

// As with the int form, text that is not a number gives 0; the decimal point atof expects follows
// the C locale.
void attributeTextTHROW(node* n, std::string const& name, double& out) {
    out = atof(attributeTextTHROW(n, name).c_str());
}

// A null root prints just the line end. Each element starts with a line feed, so the output of a
// tree begins with one.
std::ostream& printTree(std::ostream& os, node const* root) {
    if (root) {
        printNode(os, root, 0);
    }
    os << "\n";
    return os;
}

} // namespace zeltxml
