/*
 * Builds the page from a fixed table: each entry holds a label and one or more links, and GetBody
 * turns every entry into a table row with the label in the first cell and the links in the second.
 * A new link or row is added in EditorRows, and the drawing loop needs no change for it. Paths are
 * kept without the instance, which MakeInstancePath adds on each request, so one table serves all
 * instances.
 */
#include "server/webconfig/AdvancedPage.h"

#include "foundation/core/XStrList.h"
#include "server/common/LineListFile.h"
#include "server/webconfig/TextEditors.h"

#include <cstdint>
#include <vector>

namespace {

struct EditorLink {
    const char16_t* path;
    const char16_t* text;
    // The list file whose entries are counted after the text, or null.
    const char16_t* countedFile;
};

struct EditorRow {
    const char16_t* label;
    std::vector<EditorLink> links;
};

// Built on the first call and then shared by later requests, so the rows must not depend on the
// instance or the request.
const std::vector<EditorRow>& EditorRows()
{
    static const std::vector<EditorRow> rows = {
        {u"Control Point Specific Settings",
         {{u"/overrides", u"Control Point Overrides", nullptr},
          {u"/blocked-control-points", u"Blocked Control Points", u"BlockedControlPoints.txt"},
          {u"/allowed-control-points", u"Allowed Control Points", u"AllowedControlPoints.txt"}}},
        {u"Library Exclusions", {{u"/config/exclusions", u"Edit ...", nullptr}}},
        {u"User Rename List (Display / Tag Mapping)", {{u"/config/renames", u"Edit ...", nullptr}}},
        {u"Browse Tree",
         {{u"/config/browsetree", u"Edit Browse Tree", nullptr},
          {u"/config/rawbrowsetree", u"Edit Browse Tree as plain text", nullptr},
          {u"/config/databasefields", u"Edit database fields (advanced users only!)", nullptr}}},
        {u"Custom Images", {{u"/config/images", u"Edit Custom Images", nullptr}}},
        {u"Manual Internet Radio Streams", {{u"/config/radio-streams", u"Edit ...", nullptr}}},
    };
    return rows;
}

} // namespace

XStr CPageAdvanced::GetTitle()
{
    XStr title = GetServerTitle();
    title += u" :: Advanced Options";
    return title;
}

htmlBuilder CPageAdvanced::GetBody(NPT_HttpRequest&, const NPT_HttpRequestContext&)
{
    htmlBuilder body = BuildPageHeader(u"Advanced");
    htmlBuilder rows;
    for (const EditorRow& row : EditorRows()) {
        htmlBuilder links;
        for (size_t i = 0; i < row.links.size(); ++i) {
            const EditorLink& link = row.links[i];
            // Breaks go between links and not after the last: three links give two breaks, a
            // single link none.
            if (i > 0)
                links.Append(u"<br/>\n");
            const XStr text = link.countedFile ? MakeListCountLabel(link.text, link.countedFile) : XStr(link.text);
            links.WriteTextLink(MakeInstancePath(link.path), text);
        }
        htmlBuilder cells = MakeTextCell(row.label);
        cells.WritePlainElement(u"td", links);
        rows.WritePlainElement(u"tr", cells);
    }
    body.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), rows);
    return body;
}
