#pragma once

#include "foundation/core/KTException.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// A small, non-validating XML reader over UTF-8 bytes held in memory. It reads
// one level of elements at a time: each top-level element of the text is
// reported with its attributes, its namespace context and the raw bytes of its
// content; a caller that wants the children parses that content again.
//
// There is no DTD processing: declarations are skipped whole and the only
// entities are the five XML ones, "nbsp" and numeric references, so a document
// can neither pull in outside files nor expand into more text than it holds.
namespace KT {

// Prefix to namespace URI; the empty prefix holds the default namespace.
using xmlNamespaces = std::map<std::string, std::string>;
// Attribute name as written (prefix included) to its decoded value.
using xmlAttributes = std::map<std::string, std::string>;

class xmlParser {
public:
    // Every malformation throws this; callers may catch it as KT::invalid_input.
    class error : public invalid_input {
    public:
        explicit error(const char* text = "XML error") : invalid_input(text) {}
        error(const error&) = default;
        error& operator=(const error&) = default;
    };

    // How deep elements may nest inside one parsed element. Documents come from
    // outside servers; deeper ones are refused rather than scanned.
    static constexpr size_t kMaxDepth = 64;

    virtual ~xmlParser() = default;

    // Moves text and length past a byte-order mark, blanks and the processing
    // instructions in front of the first element. An "xml" declaration whose
    // encoding is neither "utf-8" nor "utf-16" throws "Unsupported XML encoding: "
    // with the declared name; the bytes are read as UTF-8 in every case.
    static void skipProlog(const char*& text, size_t& length);

    // Reports every top-level element and text run of the text, in document order.
    void parse(const xmlNamespaces& namespaces, const char* text, size_t length);

protected:
    // One element; content is null with length 0 for an empty-element tag. The
    // context and the map live only for the call.
    virtual void onElement(const xmlNamespaces& namespaces, const std::string& namespaceUri,
        const std::string& localName, const xmlAttributes& attributes, const char* content,
        size_t contentLength) = 0;
    // A run of raw text between markup.
    virtual void onText(const char* text, size_t length) = 0;
};

// Decodes a run of raw text between markup as the reader decodes attribute
// values: the five XML entities, "nbsp" and numeric references are resolved;
// a NUL byte or bytes that are not UTF-8 throw xmlParser::error.
std::string xmlDecodeText(const char* text, size_t length);

// One element: its namespace context, its attributes (namespace declarations
// removed) and its raw content with bytes at or below 0x20 trimmed at both ends.
class xmlElement {
public:
    xmlElement() = default;
    // A record with empty maps over the trimmed content; over a whole document
    // (after skipProlog) it stands for the document.
    xmlElement(const char* content, size_t length);

    // The one child of that local name in no namespace; none or several throw.
    xmlElement getChild(const std::string& name) const;
    // Every child named "outline" in no namespace, in document order. Checks the
    // calling thread's aborter first.
    std::vector<xmlElement> getOutlines() const;

    xmlNamespaces namespaces;
    xmlAttributes attributes;
    std::string content;
};

// Appends a record for every top-level element of the wanted local name and
// namespace URI (a trailing '/' on either URI is ignored).
class xmlElementCollector : public xmlParser {
public:
    xmlElementCollector(std::string localName, std::string namespaceUri, std::vector<xmlElement>& out);

protected:
    void onElement(const xmlNamespaces& namespaces, const std::string& namespaceUri,
        const std::string& localName, const xmlAttributes& attributes, const char* content,
        size_t contentLength) override;
    void onText(const char*, size_t) override {}

private:
    std::string wantedName;
    std::string wantedUri;
    std::vector<xmlElement>& out;
};

// Finds the one top-level element of the wanted local name and namespace URI;
// a second match throws.
class xmlSingleElementFinder : public xmlParser {
public:
    xmlSingleElementFinder(std::string localName, std::string namespaceUri);

    bool found = false;
    xmlElement element;

protected:
    void onElement(const xmlNamespaces& namespaces, const std::string& namespaceUri,
        const std::string& localName, const xmlAttributes& attributes, const char* content,
        size_t contentLength) override;
    void onText(const char*, size_t) override {}

private:
    std::string wantedName;
    std::string wantedUri;
};

} // namespace KT
