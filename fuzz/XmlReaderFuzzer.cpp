// Feeds arbitrary bytes to the XML reader the way the radio directory client
// does: prolog, document record, then a walk down every element level.
#include "foundation/formats/KTXml.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Visits every element and every text run, reading each element's content again
// as the callers of the reader do, down to a fixed number of levels.
class Walker : public KT::xmlParser {
public:
    explicit Walker(int levels) : levels_(levels) {}

protected:
    void onElement(const KT::xmlNamespaces& namespaces, const std::string&, const std::string&,
        const KT::xmlAttributes&, const char* content, size_t length) override
    {
        if (content && levels_ > 0) {
            Walker inner(levels_ - 1);
            inner.parse(namespaces, content, length);
        }
    }
    void onText(const char* text, size_t length) override
    {
        if (length > 0)
            sink_ ^= static_cast<unsigned char>(text[length - 1]);
    }

private:
    int levels_;
    unsigned sink_ = 0;
};

void WalkOutlines(const KT::xmlElement& element, int levels)
{
    if (levels == 0)
        return;
    for (const KT::xmlElement& outline : element.getOutlines())
        WalkOutlines(outline, levels - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t length = size;
    try {
        KT::xmlParser::skipProlog(text, length);
    } catch (const KT::invalid_input&) {
        return 0;
    }
    try {
        Walker walker(8);
        walker.parse({}, text, length);
    } catch (const KT::invalid_input&) {
    }
    try {
        KT::xmlElement document(text, length);
        WalkOutlines(document.getChild("opml").getChild("body"), 8);
    } catch (const KT::invalid_input&) {
    }
    try {
        KT::xmlElement document(text, length);
        WalkOutlines(document, 8);
    } catch (const KT::invalid_input&) {
    }
    return 0;
}
