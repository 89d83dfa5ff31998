#pragma once

// Small helpers over the foundation's XML reader for the kit's documents:
// the child elements of some content with their namespace and local name,
// the text of an element, and escaping of texts that the kit writes.
//
// The element helpers (XmlChildren, XmlFind, XmlChildText, XmlHasDoctype)
// serve the reading of service descriptions; the escaping helpers serve every
// document the kit writes (descriptions, events, SOAP). SOAP envelopes have
// their own reader (internal/Soap.cpp), which takes from here only XmlText,
// to resolve the entity and character references in character data and in
// namespace declarations; for the answers and faults it writes it uses
// XmlEscape, XmlEscapedSize and XmlAppendElement.

#include "foundation/formats/KTXml.h"

#include <string>
#include <string_view>
#include <vector>

namespace kit::internal {

struct XmlNode {
    std::string namespaceUri;
    std::string name; // local name
    // The namespaces in force inside the element (left empty when the
    // content has no markup: there is nothing below to resolve).
    KT::xmlNamespaces context;
    KT::xmlAttributes attributes;
    std::string_view content; // raw content between the tags, inside the parsed text
};

// The elements at the top level of content, in document order; their content
// points into content, which must outlive them. Throws KT::xmlParser::error
// (a KT::invalid_input) when the content is malformed.
std::vector<XmlNode> XmlChildren(const KT::xmlNamespaces& context, std::string_view content);
// The first child of that local name (any namespace), or null.
const XmlNode* XmlFind(const std::vector<XmlNode>& nodes, std::string_view name);
// The text of raw element content: references resolved, CDATA sections
// taken as they stand, comments dropped; blanks at both ends kept.
std::string XmlText(std::string_view raw);
// The text of the child of that name, empty when it is missing.
std::string XmlChildText(const std::vector<XmlNode>& nodes, std::string_view name);
// True when the document declares a document type (where entity
// definitions live): such documents are refused whole.
bool XmlHasDoctype(std::string_view document);
// Escapes &, <, >, " and ' and drops control characters other than tab, CR
// and LF (XML 1.0 cannot carry them).
std::string XmlEscape(std::string_view text);
// Appends "<name>" + the escaped value + "</name>" to out.
void XmlAppendElement(std::string& out, std::string_view name, std::string_view value);
// The length of text once escaped as XmlEscape does it.
size_t XmlEscapedSize(std::string_view text);
// XmlAppendElement for a value whose escaped length (XmlEscapedSize) is
// known: a writer that sizes its document before writing it measures each
// value once.
void XmlAppendElement(std::string& out, std::string_view name, std::string_view value, size_t escapedSize);
// Escapes the front of text into out (room bytes) as XmlEscape does, as far
// as whole entities fit, and removes what it escaped from text; returns the
// bytes written (0 when room cannot take the next one, at most 6 bytes).
size_t XmlEscapeInto(std::string_view& text, char* out, size_t room);

} // namespace kit::internal
