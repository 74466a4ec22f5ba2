// Bounds on the markup of one ePOS-Print document, checked on its characters
// before the XML parser sees them: libxml2 compares the attributes of a
// start tag (and the defaults declared for it) pairwise, and builds a node
// for every element, so a small document could otherwise cost seconds of
// processor time per element or hundreds of megabytes of tree.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::epos {

// A real element carries a handful of attributes (the envelope's namespace
// declarations, align, type, width, height); a long receipt of hundreds of
// lines and dozens of pictures holds a few thousand elements.
inline constexpr std::size_t MAX_ATTRIBUTES = 64;    // on one element; also declared defaults in all
inline constexpr std::size_t MAX_ELEMENTS = 50'000;  // in the whole document
// Each attribute is two nodes of the tree; on average two per element.
inline constexpr std::size_t MAX_DOCUMENT_ATTRIBUTES = 100'000;
// Every prefixed name is looked up through the namespaces in scope, so their
// number multiplies the cost of every attribute; a real document declares
// two or three.
inline constexpr std::size_t MAX_NAMESPACE_DECLARATIONS = 256;

// Reads `text` (the document in UTF-8, as the parser will read it) once and
// throws XmlError when a start tag carries more than MAX_ATTRIBUTES
// attributes, when more than MAX_ELEMENTS start tags, MAX_DOCUMENT_ATTRIBUTES
// attributes or MAX_NAMESPACE_DECLARATIONS namespace declarations appear, when the
// attribute-list declarations hold more than MAX_ATTRIBUTES defaults, or when
// a parameter entity is declared (its expansion could hide declarations from
// this count). It counts every '<' that could open a start tag, in comments,
// CDATA sections and declarations too, so it never counts fewer than the
// parser would parse, however the parser recovers from an error; it counts
// an attribute only where the parser would take one, so a real document is
// never refused for text that merely looks like markup.
void check_document_limits(std::string_view text);

}  // namespace quorvel::epos
