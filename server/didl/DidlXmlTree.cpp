/*
 * Turns DIDL-Lite text into a tree of owned elements and back. ParseDidlXml runs a TreeBuilder
 * over the document; for an element with content, onElement starts another builder on that
 * content, so recursion follows the nesting and an element joins its parent's list only once its
 * own subtree is complete. Each element keeps the namespaces in force at its place, which lets
 * AppendDidlXml write a subtree by itself, declaring just what the surrounding scope lacks.
 */
#include "server/didl/DidlXmlTree.h"

#include "server/didl/DidlText.h"

#include <utility>

namespace {

// The name to write for an element of that namespace and local name: the
// default namespace needs no prefix, else any prefix bound to it will do.
std::string QualifiedName(const KT::xmlNamespaces& namespaces, const std::string& uri, const std::string& local)
{
    if (uri.empty())
        return local;
    auto defaultNamespace = namespaces.find(std::string());
    if (defaultNamespace != namespaces.end() && defaultNamespace->second == uri)
        return local;
    // With "" bound to A and "dc" to D, a title in D becomes "dc:title". The first matching prefix
    // in iteration order wins, so it may differ from the one in the source text.
    for (const auto& [prefix, boundUri] : namespaces) {
        if (!prefix.empty() && boundUri == uri)
            return prefix + ":" + local;
    }
    return local;
}

// Builds the elements of one level into out and joins its text runs into
// text (none at the top of the document).
class TreeBuilder : public KT::xmlParser {
public:
    TreeBuilder(std::vector<DidlXmlElement>& out, std::string* text) : out(out), text(text) {}

protected:
    void onElement(const KT::xmlNamespaces& namespaces, const std::string& namespaceUri,
        const std::string& localName, const KT::xmlAttributes& attributes, const char* content,
        size_t contentLength) override
    {
        DidlXmlElement element;
        element.name = QualifiedName(namespaces, namespaceUri, localName);
        element.localName = localName;
        element.namespaceUri = namespaceUri;
        element.namespaces = namespaces;
        element.attributes = attributes;
        if (content) {
            // The inner builder fills element through a reference and a pointer, so element must
            // stay in place until parse returns; only then is it moved into out.
            TreeBuilder inner(element.children, &element.text);
            inner.parse(namespaces, content, contentLength);
        }
        out.push_back(std::move(element));
    }

    void onText(const char* data, size_t length) override
    {
        std::string decoded = KT::xmlDecodeText(data, length);
        if (text)
            text->append(decoded);
    }

private:
    std::vector<DidlXmlElement>& out;
    std::string* text;
};

} // namespace

const std::string* DidlXmlElement::FindAttribute(std::string_view attributeName) const
{
    auto it = attributes.find(std::string(attributeName));
    return it == attributes.end() ? nullptr : &it->second;
}

DidlXmlElement* DidlXmlElement::FindChild(std::string_view uri, std::string_view local)
{
    // The result points into children, so adding or removing children can leave it dangling.
    for (DidlXmlElement& child : children) {
        if (child.localName == local && child.namespaceUri == uri)
            return &child;
    }
    return nullptr;
}

const DidlXmlElement* DidlXmlElement::FindChild(std::string_view uri, std::string_view local) const
{
    return const_cast<DidlXmlElement*>(this)->FindChild(uri, local);
}

DidlXmlElement ParseDidlXml(std::string_view document)
{
    const char* text = document.data();
    size_t length = document.size();
    KT::xmlParser::skipProlog(text, length);
    std::vector<DidlXmlElement> roots;
    TreeBuilder builder(roots, nullptr);
    builder.parse(KT::xmlNamespaces(), text, length);
    if (roots.size() != 1)
        throw KT::xmlParser::error(
            roots.empty() ? "XML document without an element" : "XML document with several roots");
    // front() is an lvalue: without the move the whole tree would be copied.
    return std::move(roots.front());
}

void AppendDidlXml(std::string& output, const DidlXmlElement& element, const KT::xmlNamespaces& inScope)
{
    output.push_back('<');
    AppendXmlEscaped(output, element.name);
    // If inScope binds "" to A and "dc" to D, and the element binds "" to A and "dc" to E, only
    // xmlns:dc="E" is written.
    for (const auto& [prefix, uri] : element.namespaces) {
        auto outer = inScope.find(prefix);
        if (outer != inScope.end() && outer->second == uri)
            continue;
        output.append(prefix.empty() ? " xmlns" : " xmlns:");
        AppendXmlEscaped(output, prefix);
        output.append("=\"");
        AppendXmlEscaped(output, uri);
        output.push_back('"');
    }
    // An element outside every namespace, written where a default namespace
    // is in scope, must undeclare it to keep its meaning.
    if (!element.namespaces.contains(std::string()) && inScope.contains(std::string()))
        output.append(" xmlns=\"\"");
    for (const auto& [name, value] : element.attributes) {
        output.push_back(' ');
        AppendXmlEscaped(output, name);
        output.append("=\"");
        AppendXmlEscaped(output, value);
        output.push_back('"');
    }
    output.push_back('>');
    // Text goes before the children wherever it stood: "a<b/>c" inside an element comes out as
    // "ac" followed by b.
    AppendXmlEscaped(output, element.text);
    // The start tag has just brought element.namespaces into force, so children compare against
    // that rather than inScope.
    for (const DidlXmlElement& child : element.children)
        AppendDidlXml(output, child, element.namespaces);
    output.append("</");
    AppendXmlEscaped(output, element.name);
    output.push_back('>');
}

const KT::xmlNamespaces& DidlLiteRootNamespaces()
{
    // Must match what kDidlLiteOpen declares, since AppendDidlXml omits declarations it finds in
    // the scope it is given.
    static const KT::xmlNamespaces kRoot = {
        {"", std::string(kDidlLiteNamespace)},
        {"dc", std::string(kDublinCoreNamespace)},
        {"upnp", std::string(kUpnpNamespace)},
        {"dlna", std::string(kDlnaNamespace)},
    };
    return kRoot;
}
