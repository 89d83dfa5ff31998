/*
 * Turns station data into browse results: a station's address is first written to the database,
 * because the list item added afterwards carries the row's id.
 */
#include "server/browse/RadioSettings.h"

#include "foundation/net/XPublicAddress.h"
#include "foundation/net/XUrl.h"
#include "server/library/clsDBInterface.h"

XStr Utf8Text(const std::string& text)
{
    XStr out;
    out.SetFromUtf8(text);
    return out;
}

bool AddStationItem(clsDBInterface& db, int32_t parent, BrowseResult& result, const XStr& url, const XStr& artUrl,
                    const XStr& title, const XStr& streamFormat, bool isRadioTime)
{
    const int64_t id = db.AddOrUpdateFixedUrl(url, artUrl, title, 0, streamFormat, isRadioTime ? 1 : 0);
    // Tested before AddChild, so a failed write leaves no half-filled entry in result.
    if (id == 0)
        return false;
    ChildEntry& entry = AddChild(result);
    entry.Kind = ChildEntry::RadioStation;
    entry.Parent = parent;
    entry.Title = title;
    entry.StreamFormat = streamFormat;
    entry.ItemId = id;
    return true;
}

bool IsListableDirectoryStation(const XStr& url)
{
    return IsPublicHttpUrl(url);
}

XStr ListableArtUrl(const XStr& url)
{
    // A refused address becomes empty text rather than an error, so art alone need not reject a
    // station.
    return IsHttpUrl(url) ? url : XStr();
}
