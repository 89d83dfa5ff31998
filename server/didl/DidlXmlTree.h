#pragma once

#include "foundation/formats/KTXml.h"

#include <string>
#include <string_view>
#include <vector>

// A DIDL-Lite document read into a tree of elements, for FromDidl: the reader
// looks children up by namespace and name, rewrites attributes, and writes
// an element back out as XML.

struct DidlXmlElement {
    // The name to write: the local name with a prefix that stands for its
    // namespace in this element's scope (no prefix for the default
    // namespace), or the name as written when it has no namespace.
    std::string name;
    std::string localName;
    std::string namespaceUri; // empty when none
    // Every namespace prefix in scope here ("" for the default namespace).
    KT::xmlNamespaces namespaces;
    // The other attributes: the name as written to the decoded value.
    KT::xmlAttributes attributes;
    // The character data directly inside, decoded, all runs joined.
    std::string text;
    std::vector<DidlXmlElement> children;

    // The value of the attribute of that name as written, or null.
    const std::string* FindAttribute(std::string_view attributeName) const;
    // The first child of that namespace and local name, or null.
    DidlXmlElement* FindChild(std::string_view uri, std::string_view local);
    const DidlXmlElement* FindChild(std::string_view uri, std::string_view local) const;
};

// Reads the one root element of a document; blanks, a byte-order mark and an
// XML declaration may come before it. Throws KT::xmlParser::error when the
// text is not a document of one element (the reader's limits apply: nesting
// depth, UTF-8, double-quoted attribute values; CDATA sections and comments
// are skipped).
DidlXmlElement ParseDidlXml(std::string_view document);

// Appends the element with its attributes, text and children as XML, every
// text escaped. A namespace that inScope does not already declare alike is
// declared on the element that needs it.
void AppendDidlXml(std::string& output, const DidlXmlElement& element, const KT::xmlNamespaces& inScope);

// The prefixes that kDidlLiteOpen declares, for writing elements inside it.
const KT::xmlNamespaces& DidlLiteRootNamespaces();
