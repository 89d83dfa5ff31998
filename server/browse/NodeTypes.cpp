/*
 * Builds the names offered for a menu level: the fixed names first, then the library's field names
 * in display form. Field names come from a line list, are checked against what the list already
 * holds, and only then pass through FieldDisplayName. No state is kept here between calls.
 */
#include "server/browse/NodeTypes.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/LineListFile.h"

namespace {

constexpr const char16_t* kFixedNodeNames[] = {
    u"Additional",          u"Artist",
    u"Artist / Album",      u"Album",
    u"Album Artist",        u"Album Artist / Album",
    u"Album by Release",    u"Album by Release (INV)",
    u"Album by Artist",     u"Bits",
    u"Compilation",         u"Composer",
    u"Conductor",           u"Contains",
    u"Contributing Artist", u"Encoder",
    u"Encoded by",          u"Encoder Settings",
    u"Folders & Filename Browsing", u"PC Sound Capture [WASAPI]",
    u"Genre",               u"Dynamic Browsing",
    u"TuneIn Internet Radio", u"RadioBrowser",
    u"User Radio Stations", u"Playlists  ",
    u"Stream As",           u"Rating",
    u"Style",               u"Title",
    u"Type",                u"Year",
    u"New Albums",          u"New Tracks",
    u"Recent Albums",       u"Recent Tracks",
    u"Least Played Albums", u"Least Played Tracks",
    u"Top Artists",         u"Top Albums",
    u"Top Tracks",          u"Jukebox Track Selection",
    u"Jukebox Album Selection", u"root",
};
static_assert(std::size(kFixedNodeNames) == 44);

} // namespace

void ListBrowseTreeNodeTypes(XStrList& list)
{
    // Added without a duplicate check and before the fields, so a field such as "genre" finds
    // "Genre" listed and is skipped.
    for (const char16_t* name : kFixedNodeNames)
        list.Add(name, 0);
    XDbFieldList fields;
    (void)fields.Load(LoadLineList(u"MediaDatabaseFieldsv7a.txt"), false);
    for (int64_t i = 0; i < fields.GetCount(); ++i) {
        const XStr& name = fields.At(i)->name;
        // The display form changes only letter case, so testing the raw name without case also
        // catches fields added by earlier passes.
        if (!list.Contains(name.GetText(), true))
            list.Add(FieldDisplayName(name).GetText(), 0);
    }
}

XStr FieldDisplayName(const XStr& name)
{
    std::u16string shown(name.View());
    for (size_t i = 0; i < shown.size(); ++i) {
        char16_t& c = shown[i];
        // Looking back at an already converted character is fine, since blanks never change:
        // "album ARTIST" gives "Album Artist".
        const bool wordStart = i == 0 || shown[i - 1] == u' ';
        if (wordStart && c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        else if (!wordStart && c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    }
    // Must follow the loop, which turns any casing, such as "LENGTHMS", into exactly "Lengthms".
    if (shown == u"Lengthms")
        shown = u"LengthMS";
    return XStr(std::u16string_view(shown));
}
