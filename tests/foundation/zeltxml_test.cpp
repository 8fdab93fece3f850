// The XML node tree: white-space rules, path search, attribute look-up, printing, tree edits
// and the parser's errors (texts taken from expat itself).
#include "foundation/zeltxml.h"

#include <climits>
#include <expat.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace zeltxml;
using uniString::utf8;

// The root owns its whole subtree, so plain node pointers taken from the tree are valid only as
// long as this pointer holds it.
typedef std::unique_ptr<node> tree_t;

// parseXML hands over a plain pointer that the caller must delete. Wrapping it at once frees the
// tree on each way out of a test.
tree_t parse(std::string const& text) {
    return tree_t(parseXML(text));
}

std::string parseError(std::string const& text) {
    try {
        // Should the parse succeed by mistake, the tree is freed here and control goes on to
        // ADD_FAILURE. The empty string returned then also fails the caller's comparison.
        delete parseXML(text);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    ADD_FAILURE() << "no parse error for " << text;
    return std::string();
}

// The wording is fetched from the linked expat, so a rephrased message in another release does not
// break the tests.
std::string expatError(XML_Error code, int line) {
    return std::string("XML parser error: ") + XML_ErrorString(code) + " at line " +
           std::to_string(line);
}

// std::advance does no bounds check, so index must be below the number of children.
node* child(node* n, size_t index) {
    auto it = n->childrenBegin();
    std::advance(it, index);
    return *it;
}

TEST(zeltxml, textPiecesAreJoinedThenStripped) {
    // The two pieces " x " and " z " are joined to " x  z " and then stripped at the ends, which
    // leaves two blanks inside. Stripping each piece first would give "xz".
    tree_t root = parse("<a> x <b>y</b> z </a>");
    EXPECT_EQ("a", root->name());
    EXPECT_EQ(nullptr, root->parent());
    EXPECT_EQ("x  z", root->pcdata());
    EXPECT_EQ("y", child(root.get(), 0)->pcdata());
    EXPECT_EQ(root.get(), child(root.get(), 0)->parent());
}

TEST(zeltxml, xmlSpacePreserveKeepsBlanksAndIsInherited) {
    // The setting nearest above an element counts: d follows the 'default' of c and not the
    // 'preserve' of a, while b, which has none, follows a.
    tree_t root = parse("<a xml:space='preserve'> x <b> y </b> z <c xml:space='default'> w "
                        "<d> v </d></c></a>");
    EXPECT_EQ(" x  z ", root->pcdata());
    EXPECT_EQ(" y ", child(root.get(), 0)->pcdata());
    node* c = child(root.get(), 1);
    EXPECT_EQ("w", c->pcdata());
    EXPECT_EQ("v", child(c, 0)->pcdata());
}

TEST(zeltxml, cdataKeepsTheWholeRunOfItsElement) {
    // The blanks outside the section are kept too: " ", " x " and " " join to two blanks, x and
    // two blanks.
    EXPECT_EQ("  x  ", parse("<a> <![CDATA[ x ]]> </a>")->pcdata());
    // Children started after the section inherit the rule, earlier ones do not.
    tree_t root = parse("<a><b> y </b><![CDATA[<q>]]><c> z </c></a>");
    EXPECT_EQ("<q>", root->pcdata());
    EXPECT_EQ("y", child(root.get(), 0)->pcdata());
    EXPECT_EQ(" z ", child(root.get(), 1)->pcdata());
}

TEST(zeltxml, textArrivesAsUtf8WhateverTheDocumentEncoding) {
    // 0xE9 is one byte in ISO-8859-1 and becomes C3 A9 in both the text and the attribute value.
    tree_t root = parse("<?xml version='1.0' encoding='ISO-8859-1'?><a t='\xE9'>\xE9</a>");
    EXPECT_EQ("\xC3\xA9", root->pcdata());
    EXPECT_EQ("\xC3\xA9", attributeText(root.get(), "t", ""));
}

TEST(zeltxml, onlySpecifiedAttributesAreAdded) {
    // The default for d comes from the document type and must not show up. The two written
    // attributes keep their order. A declaration of attributes is accepted, unlike one of
    // entities.
    tree_t root = parse("<!DOCTYPE a [<!ATTLIST a d CDATA 'dv'>]><a s='1' t=\"2\"/>");
    std::vector<node::attribute_t> expected = {{"s", "1"}, {"t", "2"}};
    std::vector<node::attribute_t> got(root->attributes().begin(), root->attributes().end());
    EXPECT_EQ(expected, got);
}

// No document declares entities: one that does (internal entities nested in one another expand a
// kilobyte into megabytes) is refused at its first declaration, before anything is expanded.
TEST(zeltxml, documentsDeclaringEntitiesAreRefused) {
    // Ends just before the number, so that each case can append its own line.
    std::string const refused = "XML parser error: entity declarations are not accepted at line ";
    struct {
        char const* what;
        std::string document;
        int line;
    } const cases[] = {
        {"nested internal entities",
         "<?xml version='1.0'?>\n<!DOCTYPE m [\n<!ENTITY a 'aaaaaaaaaa'>\n"
         "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>\n]>\n<m><TIT2>&b;&b;</TIT2></m>",
         3},
        {"an unused entity", "<!DOCTYPE m [<!ENTITY e 'x'>]><m/>", 1},
        {"an external entity", "<!DOCTYPE m [\n<!ENTITY e SYSTEM 'file:///etc/passwd'>]><m>&e;</m>",
         2},
        {"a parameter entity", "<!DOCTYPE m [<!ENTITY % p '<!ELEMENT m ANY>'> %p;]><m/>", 1},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(refused + std::to_string(c.line), parseError(c.document)) << c.what;
    }
    // The language's own entities and character references still work.
    tree_t root = parse("<a t=\"&amp;&quot;\">&lt;&#65;&#x42;&gt;</a>");
    EXPECT_EQ("&\"", root->attributes().front().second);
    EXPECT_EQ("<AB>", root->pcdata());
}

TEST(zeltxml, malformedDocumentsGiveExpatsTextAndLine) {
    EXPECT_EQ(expatError(XML_ERROR_NO_ELEMENTS, 1), parseError(""));
    EXPECT_EQ(expatError(XML_ERROR_TAG_MISMATCH, 3), parseError("<a>\n<b>\n</a>"));
    EXPECT_EQ(expatError(XML_ERROR_JUNK_AFTER_DOC_ELEMENT, 1), parseError("<a/>junk"));
    EXPECT_EQ(expatError(XML_ERROR_NO_ELEMENTS, 2), parseError("<a><b><c>x</c>\n"));
    // Here the text stops inside a tag, which expat reports differently from elements left open.
    EXPECT_EQ(expatError(XML_ERROR_UNCLOSED_TOKEN, 1), parseError("<a><b"));
}

TEST(zeltxml, everyOverloadParsesTheSameBytes) {
    std::string const text = "<r>t</r>";
    utf8 const bytes(text);
    // The length is passed separately, so the parser does not depend on a terminating zero.
    tree_t fromChars(parseXML(text.data(), text.size()));
    tree_t fromBytes(parseXML(bytes.data(), bytes.size()));
    tree_t fromUtf8(parseXML(bytes));
    for (node* n : {fromChars.get(), fromBytes.get(), fromUtf8.get()}) {
        EXPECT_EQ("r", n->name());
        EXPECT_EQ("t", n->pcdata());
    }
}

TEST(zeltxml, lengthBeyondTheParsersLimitIsRefusedBeforeParsing) {
    char const small[] = "<a/>";
    // The length is checked before anything is read, so the buffer itself stays untouched.
    unsigned long const tooLong = static_cast<unsigned long>(INT_MAX) + 1;
    try {
        delete parseXML(small, tooLong);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        // The figures assume a 32-bit int, whose largest value is 2147483647.
        EXPECT_EQ("XML parser error: document of 2147483648 bytes is larger than the parser's "
                  "limit of 2147483647 bytes",
                  std::string(e.what()));
    }
}

// Elements named e, nested depth levels deep (the root is level 1), the innermost holding t.
std::string nested(unsigned depth) {
    // A depth of 2 gives "<e><e>t</e></e>". There are no line breaks, so errors in this text are
    // on its first line.
    std::string text;
    for (unsigned i = 0; i < depth; ++i) {
        text += "<e>";
    }
    text += "t";
    for (unsigned i = 0; i < depth; ++i) {
        text += "</e>";
    }
    return text;
}

// Spells the bound out as 256, which has to agree with maxNestingDepth. The line number is added
// by each check.
std::string const tooDeep = "XML parser error: elements nested deeper than 256 levels at line ";

TEST(zeltxml, nestingPastTheBoundIsRefused) {
    // Pins the constant, so that a changed bound is noticed here together with the fixed number in
    // tooDeep.
    EXPECT_EQ(256u, maxNestingDepth);
    EXPECT_EQ(tooDeep + "1", parseError(nested(maxNestingDepth + 1)));
    // About the size of the largest metadata a source may send, nested all the way down:
    // refused at the bound, before the tree (freed again under the sanitizers) grows further.
    EXPECT_EQ(tooDeep + "1", parseError(nested(100000)));
    // The line is the one of the start tag past the bound.
    EXPECT_EQ(tooDeep + "3", parseError("<a>\n<b>\n" + nested(maxNestingDepth - 1) + "</b></a>"));
}

TEST(zeltxml, theDeepestAllowedTreeParsesPrintsAndFrees) {
    tree_t root = parse(nested(maxNestingDepth));
    // A path that starts with a slash names the root as well, so it needs one "/e" for each of the
    // 256 levels.
    std::string path;
    for (unsigned i = 0; i < maxNestingDepth; ++i) {
        path += "/e";
    }
    node* innermost = findNode(root.get(), path);
    // ASSERT ends the test here, because the next lines would dereference a null pointer.
    ASSERT_NE(nullptr, innermost);
    EXPECT_EQ("t", innermost->pcdata());
    EXPECT_TRUE(innermost->childrenEmpty());

    std::ostringstream out;
    printTree(out, root.get());
    // The root has no tab and each level adds one, so level 256 is indented by 255. The line break
    // in front rules out a match with more tabs.
    std::string const innermostLine = "\n" + std::string(maxNestingDepth - 1, '\t') + "<e>t</e>";
    EXPECT_NE(std::string::npos, out.str().find(innermostLine));
    // The last six characters are a line break, the four of "</e>" and another line break, so the
    // root's end tag is not indented.
    EXPECT_EQ("\n</e>\n", out.str().substr(out.str().size() - 6));
    // Frees the deepest tree explicitly, as part of what is tested here.
    root.reset();
}

// Two elements are named extension: the first holds the titles A, B and C, and only the second
// holds deep. That tells a search that takes the first match from one that tries them all. The
// blanks around Art and before 42x serve the text and number tests.
std::string const metadataDocument =
    "<metadata><TENC>enc</TENC>"
    "<extension><title seq='1'>A</title><x/><title seq='2'>B</title><title>C</title></extension>"
    "<extension><title>D</title><deep/></extension>"
    "<artist> Art </artist><n> 42x</n></metadata>";

TEST(zeltxml, findNodeWalksPaths) {
    tree_t root = parse(metadataDocument);
    node* r = root.get();
    node* tenc = child(r, 0);
    node* extension = child(r, 1);
    node* firstTitle = child(extension, 0);
    struct pathCase {
        node* from;
        std::string path;
        node* expected;
    };
    // A leading slash makes the first step name the root itself, from whichever node the search
    // starts. Without it, the first step is looked for among the children of the start node.
    // Blanks around a step are ignored, and empty or blank steps are skipped, so "/" and "///"
    // stay at the root. Names are case-sensitive, and ".." above the root finds nothing.
    std::vector<pathCase> const cases = {
        {r, "/metadata/TENC", tenc},
        {r, "metadata/TENC", nullptr}, // the root has no child named metadata
        {r, "/other/TENC", nullptr},
        {r, "..", nullptr},
        {r, "/metadata/./TENC/..", r},
        {r, "/", r},
        {r, "///", r},
        {r, "/metadata//TENC", tenc},
        {r, "TENC", tenc},
        {r, " TENC ", tenc},
        {r, "/metadata/ /TENC", tenc},
        {r, "/metadata/tenc", nullptr},
        {r, "/metadata/extension/deep", nullptr}, // no backtracking to the second extension
        {r, "", nullptr},
        {nullptr, "/metadata", nullptr},
        {tenc, "/metadata/extension", extension},
        {tenc, "..", r},
        {tenc, "../extension/title", firstTitle},
    };
    for (auto const& c : cases) {
        // Compares addresses, so finding another node with the same name, such as the second
        // extension, would fail.
        EXPECT_EQ(c.expected, findNode(c.from, c.path)) << c.path;
    }
}

TEST(zeltxml, findNodesCollectsTheChildrenNamedLast) {
    tree_t root = parse(metadataDocument);
    node* r = root.get();
    auto texts = [](std::list<node*> const& nodes) {
        std::vector<std::string> result;
        for (node* n : nodes) {
            result.push_back(n->pcdata());
        }
        return result;
    };
    typedef std::vector<std::string> texts_t;
    // D is missing because the steps before the last follow the first match. Just the last step
    // collects all children of that name.
    EXPECT_EQ((texts_t{"A", "B", "C"}), texts(findNodes(r, "/metadata/extension/title")));
    EXPECT_EQ((texts_t{"A", "B", "C"}), texts(findNodes(r, "extension/title")));
    EXPECT_EQ(2u, findNodes(r, "/metadata/extension").size());
    // The root is nobody's child, so a path that names the root alone collects nothing.
    EXPECT_TRUE(findNodes(r, "/metadata").empty());
    EXPECT_TRUE(findNodes(r, "/").empty());
    EXPECT_TRUE(findNodes(r, "/metadata/nothing/title").empty());
    EXPECT_TRUE(findNodes(r, "/other/extension").empty());
    EXPECT_TRUE(findNodes(nullptr, "/metadata/extension").empty());
}

TEST(zeltxml, subNodeTextGivesTextOrTheDefault) {
    tree_t root = parse(metadataDocument);
    EXPECT_EQ(utf8("Art"), subNodeText<utf8>(root.get(), "/metadata/artist", utf8()));
    EXPECT_EQ(utf8(""), subNodeText<utf8>(root.get(), "/metadata/album", utf8()));
    EXPECT_EQ(utf8("dflt"), subNodeText<utf8>(nullptr, "/metadata/artist", utf8("dflt")));
    EXPECT_EQ(42, subNodeText<int>(root.get(), "/metadata/n", 0));
    // The default stands in for a missing node, not for a text without a number: "Art" is found
    // and converts to 0, not 7.
    EXPECT_EQ(0, subNodeText<int>(root.get(), "/metadata/artist", 7));
    EXPECT_EQ(7, subNodeText<int>(root.get(), "/metadata/none", 7));
    tree_t n = parse("<n> 42x</n>");
    // The root can itself be the node whose text is read.
    EXPECT_EQ(42, subNodeText<int>(n.get(), "/n", 0));
}

TEST(zeltxml, subNodeTextTHROWNamesWhatIsMissing) {
    tree_t root = parse(metadataDocument);
    EXPECT_EQ(utf8("enc"), subNodeTextTHROW<utf8>(root.get(), "/metadata/TENC"));
    int number = -1;
    subNodeTextTHROW<int>(root.get(), "/metadata/n", number);
    EXPECT_EQ(42, number);

    // The preset value shows that a failed look-up throws before it assigns anything.
    utf8 out("untouched");
    try {
        subNodeTextTHROW<utf8>(root.get(), "/metadata/album", out);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string("/metadata/album missing"), e.what());
    }
    EXPECT_EQ(utf8("untouched"), out);
    try {
        // A null start node has its own message, which does not mention the path.
        subNodeTextTHROW<int>(nullptr, "/metadata/n");
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string("node NULL"), e.what());
    }
}

TEST(zeltxml, attributeLookUps) {
    tree_t root = parse("<x seq='3' f='2.5' n='12abc'/>");
    node* x = root.get();
    EXPECT_EQ("3", attributeText(x, "seq", ""));
    EXPECT_EQ("", attributeText(x, "missing", ""));
    // XML forbids a repeated attribute name, so the second one is added by hand. addAttribute
    // keeps both and does not overwrite the first.
    x->addAttribute(node::attribute_t("seq", "second"));
    EXPECT_EQ("3", attributeText(x, "seq", "")); // the first of two wins
    EXPECT_EQ("3", findAttribute(x, "seq")->second);
    // The cast selects the overload for const nodes. A missing name yields end(), which must be
    // checked before the result is dereferenced.
    EXPECT_EQ(x->attributes().end(), findAttribute(static_cast<node const*>(x), "none"));

    std::string text;
    int number = 0;
    double real = 0;
    attributeTextTHROW(x, "seq", text);
    // The type of the output argument selects the conversion. For int the leading digits are read,
    // so "12abc" gives 12.
    attributeTextTHROW(x, "n", number);
    attributeTextTHROW(x, "f", real);
    EXPECT_EQ("3", text);
    EXPECT_EQ(12, number);
    EXPECT_DOUBLE_EQ(2.5, real);
    try {
        attributeTextTHROW(x, "id");
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string("attribute id in node x not found."), e.what());
    }
}

TEST(zeltxml, printTreeIndentsWithTabs) {
    tree_t root = parse("<a k='v' m='&amp;'>t<b>u<c/></b><d/></a>");
    std::ostringstream out;
    printTree(out, root.get());
    // The output starts with a line break. Text follows its start tag directly, an element without
    // children closes on the same line, and one with children puts its end tag on a line of its
    // own at its own indent. The empty c is written with both tags.
    EXPECT_EQ("\n<a k=\"v\" m=\"&\">t\n\t<b>u\n\t\t<c></c>\n\t</b>\n\t<d></d>\n</a>\n", out.str());
}

TEST(zeltxml, treeEditsKeepParentsAndOwnership) {
    tree_t root(new node("r", ""));
    // From addChild on the tree owns this node. b remains just a way to refer to it.
    node* b = new node("b", "");
    root->addChild(b);
    // Inserting before the first child moves b to index 1. The returned iterator points at the new
    // node.
    auto aPos = root->insertChild(root->childrenBegin(), new node("a", ""));
    // Until detachChild below, both this pointer and the tree hold the node. Nothing may leave the
    // test between the two, or the node would be deleted twice, which is why the checks in between
    // are EXPECT and not ASSERT.
    tree_t a(*aPos);
    EXPECT_EQ("a", a->name());
    EXPECT_EQ(root.get(), a->parent());
    EXPECT_EQ(b, child(root.get(), 1));

    // A detached child is the caller's: the tree no longer holds or frees it.
    EXPECT_EQ(b, *root->detachChild(aPos));
    EXPECT_EQ(nullptr, a->parent());
    EXPECT_EQ(b, child(root.get(), 0));

    // Lives on the stack, so removeChild must not delete a node it does not find among its
    // children.
    node stranger("s", "");
    EXPECT_FALSE(root->removeChild(&stranger));
    b->addChild(new node("grandchild", ""));
    // b dangles from here on and is not used again.
    EXPECT_TRUE(root->removeChild(b)); // deletes b with its subtree
    EXPECT_TRUE(root->childrenEmpty());
    root->addChild(new node("c", ""));
    // This overload takes a position instead of a node pointer, and deletes the child as well.
    root->removeChild(root->childrenBegin());
    EXPECT_TRUE(root->childrenEmpty());
}

} // namespace
