// Every kind of document the writer makes validates against the DIDL-Lite
// schema that Debian's libgupnp-av ships, with the server's own properties
// added (schema/), checked offline by xmllint.
#include "server/didl/DidlText.h"
#include "server/didl/MediaObject.h"

#include "tests/server/didl/DidlTestObjects.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that can't be opened gives an empty string and no error, so a caller has to check for
// that itself. Binary mode keeps the bytes exact for the comparison.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The schema file as it was before the server's additions: the lines between
// "<!-- tundo: adds -->" and "<!-- tundo: end -->" taken out, and a block
// opened by "<!-- tundo: replaces X -->" put back as the line X.
std::string WithoutAdditions(const std::string& text)
{
    static const std::string kAdds = "<!-- tundo: adds -->";
    static const std::string kReplaces = "<!-- tundo: replaces ";
    static const std::string kEnd = "<!-- tundo: end -->";
    std::istringstream lines(text);
    std::string out;
    bool inBlock = false;
    for (std::string line; std::getline(lines, line);) {
        // The indentation is split off so that a mark is found at any depth. A blank line has no
        // such position, and its body is then empty.
        size_t indent = line.find_first_not_of(" \t");
        std::string body = indent == std::string::npos ? std::string() : line.substr(indent);
        if (!inBlock && body == kAdds) {
            inBlock = true;
        } else if (!inBlock && body.rfind(kReplaces, 0) == 0 && body.size() > kReplaces.size() + 4) {
            inBlock = true;
            // The 4 is the length of the closing " -->". An indented "<!-- tundo: replaces <a/>
            // -->" comes out as "<a/>" with the same indentation. The size check above keeps the
            // subtraction from going below zero and demands a non-empty X.
            out += line.substr(0, indent) + body.substr(kReplaces.size(), body.size() - kReplaces.size() - 4) + "\n";
        } else if (inBlock && body == kEnd) {
            // An end mark counts only inside a block. A stray one is copied like any other line
            // and makes the comparison with the packaged file fail.
            inBlock = false;
        } else if (!inBlock) {
            out += line + "\n";
        }
    }
    // Every kept line got a newline, even a last line that had none. "a\nb" would come out as
    // "a\nb\n", so the extra one is taken off again.
    if (!text.empty() && text.back() != '\n' && !out.empty())
        out.pop_back();
    return out;
}

TEST(DidlSchema, CopyIsThePackagedSchemaWithOnlyTheMarkedAdditions)
{
    const std::string packaged = "/usr/share/gupnp-av/";
    for (const char* name : {"didl-lite-v2.xsd", "upnp.xsd", "av.xsd", "simpledc20021212.xsd", "xml.xsd"}) {
        SCOPED_TRACE(name);
        std::string original = ReadFile(packaged + name);
        // Without this check a missing package could pass: two unreadable files would both be
        // empty and so compare equal.
        ASSERT_FALSE(original.empty()) << "libgupnp-av-1.0-3 is not installed (scripts/deps.sh)";

        std::string copy = ReadFile(testsupport::DidlSchemaFolder() + "/" + name);

        EXPECT_EQ(WithoutAdditions(copy), original);
    }
}

TEST(DidlSchema, WrittenDocumentsValidate)
{
    struct Case {
        const char* name;
        std::string document;
    };
    std::vector<Case> cases;
    // The item is taken by value, so each case owns its copy. The document text is kept with the
    // name for the failure message.
    auto addItem = [&](const char* name, PLT_MediaItem item, uint32_t mask) {
        std::string text;
        item.ToDidl(mask, text);
        cases.push_back({name, DidlDocument(text)});
    };
    // The 0x01 and 0x1F literals are split before the "b" because a hex escape takes in every hex
    // digit that follows. The invalid UTF-8 row joins a lone lead byte, an overlong form, a
    // surrogate, U+FFFE, a value above U+10FFFF and a cut-off sequence; the written document must
    // validate all the same.
    const struct {
        const char* name;
        std::string title;
    } titles[] = {
        {"ampersand", "Rock & Roll"},
        {"less-than", "a < b"},
        {"greater-than and quotes", "\"x\" > 'y'"},
        {"apostrophe", "Don't Stop"},
        {"byte 0x01", "a\x01" "b"},
        {"byte 0x1F", "a\x1F" "b"},
        {"invalid UTF-8", "caf\xE9 \xC0\xAF \xED\xA0\x80 \xEF\xBF\xBE \xF4\x90\x80\x80 \xE2\x82"},
        {"U+1F3B5", "\xF0\x9F\x8E\xB5 Music"},
        {"empty", ""},
    };
    for (const auto& t : titles) {
        PLT_MediaItem item = FullTrack();
        item.title = t.title;
        item.sortTitle = t.title;
        item.album = t.title;
        // Puts the same text in a name and in a role, so that it is tried in an attribute as well
        // as in element text.
        item.AddPersonWithRole(t.title, t.title);
        // The added mark keeps this genre from being empty when the title is.
        item.genres.push_back(t.title + "!");
        addItem(t.name, item, kFilterAll | kFilterSortTitle);
    }
    // The same track under three filter strings: everything, nothing asked for, and a short list.
    // Each result has to be a valid document by itself.
    addItem("full track, \"*\"", FullTrack(), ParseDidlFilter("*"));
    addItem("full track, no filter", FullTrack(), ParseDidlFilter(""));
    addItem("full track, sort title", FullTrack(), ParseDidlFilter("dc:sorttitle,res@size,upnp:albumArtURI"));
    {
        PLT_MediaContainer container = FullContainer();
        PLT_MediaItem item = FullTrack();
        std::string text;
        container.ToDidlFiltered("*", text);
        item.ToDidlFiltered("*", text);
        PLT_MediaContainer empty;
        empty.objectClass = "object.container.storageFolder";
        // Zero is a real count, unlike the -1 of a container without one. No title is set here
        // either.
        empty.childCount = 0;
        empty.ToDidl(kFilterAll | kFilterSortTitle, text);
        cases.push_back({"containers and an item", DidlDocument(text)});
    }
    std::vector<std::string> documents;
    for (const Case& c : cases)
        documents.push_back(c.document);

    std::vector<std::string> answers = testsupport::ValidateDidlDocuments(documents);

    // Answers are matched to cases by position, so a different count would make the loop below
    // read the wrong entry or run past the end.
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(answers[i], "") << cases[i].name << ": " << cases[i].document;
}

// The check itself can fail: what the schema forbids is reported.
TEST(DidlSchema, InvalidDocumentsAreReported)
{
    // The last document is the first one with restricted added. That it passes shows the missing
    // attribute was the only thing wrong with the first.
    const std::vector<std::string> documents = {
        DidlDocument("<item id=\"1\" parentID=\"0\"><dc:title>t</dc:title>"
                     "<upnp:class>object.item</upnp:class></item>"), // no restricted
        DidlDocument("<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title></item>"), // no class
        DidlDocument("<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title>"
                     "<upnp:albumArtURI dlna:other=\"x\">http://h/a.jpg</upnp:albumArtURI>"
                     "<upnp:class>object.item</upnp:class></item>"),
        DidlDocument("<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title>"
                     "<upnp:class>object.item</upnp:class></item>"),
    };

    std::vector<std::string> answers = testsupport::ValidateDidlDocuments(documents);

    ASSERT_EQ(answers.size(), 4u);
    EXPECT_NE(answers[0].find("restricted"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1], "");
    EXPECT_NE(answers[2].find("other"), std::string::npos) << answers[2];
    EXPECT_EQ(answers[3], "");
}

} // namespace
