// Dynamic browsing: a running selection of field values, narrowed step by
// step, its SQL condition, and the throttle that cuts off a control point
// that walks the tree without end.
#include "server/browse/DynamicBrowsing.h"

#include "foundation/core/XStrList.h"
#include "server/browse/BrowsePaths.h"
#include "server/browse/BrowseWorker.h"
#include "server/browse/NodeBuilders.h"
#include "server/browse/NodeDispatch.h"
#include "server/browse/SqlFilter.h"
#include "server/common/DebugLog.h"
#include "server/library/clsDBInterface.h"

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Joins the selections in a container's Sql text. A finished selection reads "field=condition";
// one ending in "=" or the A to Z modifier still waits for its value.
constexpr const char16_t* kSelectionSeparator = u"{_DSQL_}";
constexpr const char16_t* kExclude = u"EXCLUDE";
// These names are both the shown entries and the last path part that BrowseDynamicNode compares to
// choose a step, so MenuStep and the dispatcher must use the same constants.
constexpr const char16_t* kJukeboxTracks = u" [Jukebox Track Selection]";
constexpr const char16_t* kJukeboxAlbums = u" [Jukebox Album Selection]";
constexpr const char16_t* kListTracks = u" [List Tracks]";
constexpr const char16_t* kListAlbums = u" [List Albums]";
constexpr const char16_t* kListArtists = u" [List Artists]";

// Deeper paths and longer repeats than these switch dynamic browsing off.
constexpr int kMaxPathParts = 49;
// Counted after the first occurrence: five equal selections pass and the sixth trips the limit.
constexpr int kMaxRepeats = 4;
// 200 growing requests within 300000 ms switch it off.
constexpr size_t kMaxGrowingRequests = 200;
constexpr uint32_t kGrowingWindowMs = 300000;

std::atomic<DynamicBrowseClock> clockOverride{nullptr};

uint32_t TickCount()
{
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (const DynamicBrowseClock clock = clockOverride.load())
        return clock();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Counts runs of characters between backslashes, so doubled, leading and trailing ones add
// nothing: "\a\\b\" has two parts. ValueStep does produce doubled backslashes, because it adds one
// to a path that already ends in one.
int CountNonEmptyParts(const XStr& path)
{
    int parts = 0;
    bool inPart = false;
    for (char16_t c : path.View()) {
        if (c == u'\\') {
            inPart = false;
        } else if (!inPart) {
            inPart = true;
            ++parts;
        }
    }
    return parts;
}

// Whether some selection occurs more than kMaxRepeats times after its first.
bool RepeatsTooOften(const XStr& selectionText)
{
    // Parts are compared by exact text, so two different values of one field count separately.
    XStrList parts(selectionText.GetText(), kSelectionSeparator);
    std::unordered_map<std::u16string, int> counts;
    for (int64_t i = 0; i < parts.GetCount(); ++i) {
        if (++counts[std::u16string(parts.At(i).View())] > kMaxRepeats + 1)
            return true;
    }
    return false;
}

XStr RemoveAll(const XStr& text, const char16_t* what)
{
    XStr out = text;
    out.Replace(what, u"");
    return out;
}

// The selection text with one more selection after it.
XStr Extended(const XStr& selectionText, const XStr& selection)
{
    XStr out = selectionText;
    if (!out.IsEmpty())
        out.Append(kSelectionSeparator);
    out += selection;
    return out;
}

// Registers one dynamic container (kDynamicContainer, the parent's options) under index
// and lists it.
int32_t AddDynamicContainer(clsDBInterface& db, int32_t index, BrowseResult& result, const XStr& name,
                            const XStr& path, const XStr& sql, int32_t letter, const XStr& options)
{
    // Adding the index to result.Containers is what makes the entry visible; AddListingContainer
    // registers the same kind of record without that step.
    const uint32_t child = db.AddContainerWithDisplayName({
        .kind = kDynamicContainer, .parent = index, .name = name.GetText(), .path = path.GetText(),
        .sql = sql.GetText(), .atoZ = letter, .optionText = options.GetText()});
    result.Containers.push_back(static_cast<int32_t>(child));
    return static_cast<int32_t>(child);
}

// A listing container that the node dispatcher lists like a field menu; not
// itself shown.
int32_t AddListingContainer(clsDBInterface& db, int32_t index, const XStr& name, const XStr& path, const XStr& sql,
                            int32_t letter, const XStr& options)
{
    return static_cast<int32_t>(db.AddContainerWithDisplayName({
        .kind = kDynamicContainer, .parent = index, .name = name.GetText(), .path = path.GetText(),
        .sql = sql.GetText(), .atoZ = letter, .optionText = options.GetText()}));
}

// Lists the next choices for a selection. The fields come from the browse tree nodes whose path
// contains the "Dynamic Browsing\" marker, and the text after the marker becomes the field name.
// The jukebox and list entries appear only once something has been selected.
void MenuStep(clsDBInterface& db, int32_t index, BrowseResult& result, const XStr& path, const XStr& selection,
              const XStr& options)
{
    constexpr std::u16string_view kMenu = u"Dynamic Browsing\\";
    for (const auto& node : db.BrowseTreeNodes.Nodes) {
        const std::u16string_view nodePath = node->Path.View();
        const size_t at = nodePath.find(kMenu);
        if (at == std::u16string_view::npos)
            continue;
        const XStr field(nodePath.substr(at + kMenu.size()));
        XStr sql = Extended(selection, field);
        // The ending steers the next request: BrowseDynamicNode sends "=" to ValueStep and the
        // modifier to the A to Z groups. An empty selection and a field Genre without AToZ give
        // "Genre=".
        sql.Append(node->AToZ ? kAtoZModifier : u"=");
        AddDynamicContainer(db, index, result, field, path + field.GetText(), sql, 0, options);
    }
    // This selection has no "=", so browsing it shows the menu again, and the field picked there
    // follows it as "EXCLUDE{_DSQL_}Genre=", which BuildDynamicWhere reads as one excluded
    // selection.
    AddDynamicContainer(db, index, result, XStr(u" [Exclude]"), path + u" [Exclude]",
                        Extended(selection, XStr(kExclude)), 0, options);
    if (selection.IsEmpty())
        return;
    // From here Sql holds the finished condition instead of selection text, which is why
    // BrowseDynamicNode must recognise these entries by name before it looks at how Sql ends.
    const XStr where = BuildDynamicWhere(db.Fields, selection, false, nullptr);
    for (const char16_t* name : {kJukeboxTracks, kJukeboxAlbums, kListTracks, kListAlbums, kListArtists})
        AddDynamicContainer(db, index, result, XStr(name), path + name, where, 0, options);
}

// Lists the values of one field under the selections made so far. It lets the node dispatcher fill
// result through a hidden listing container, then replaces each entry with one that leads back
// into dynamic browsing.
bool ValueStep(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
               const XStr& path, const XStr& selection, const XStr& field, int32_t letter, const XStr& options)
{
    // The last part is the unfinished "field=" being answered now, so it is dropped and only the
    // earlier selections narrow the values.
    const XStr where = BuildDynamicWhere(db.Fields, selection, true, field.GetText());
    const XStr listingPath = RemoveAll(path, u"Dynamic Browsing") + u"\\" + field.GetText();
    const int32_t listing = AddListingContainer(db, index, field, listingPath, where, letter, options);
    bool skip = false;
    // Marks where the dispatcher's additions begin; entries already in result keep their
    // registration.
    const size_t first = result.Containers.size();
    DispatchNodeChildren(db, listing, result, profile, skip, true);

    // Each value comes back here with the selection completed by its own
    // condition: registered under the browsed container with that filter.
    const XStr valuePath = path + u"\\" + field.GetText();
    for (size_t i = first; i < result.Containers.size(); ++i) {
        const STReturnedContainer value = db.GetContainer(result.Containers[i]);
        // The selection still ends in "=", so appending the value's own condition completes it:
        // "Genre=" and a condition c give "Genre=c". That no longer ends in "=" unless c does, and
        // the next browse returns to the menu.
        const XStr sql = selection + value.Sql.GetText();
        result.Containers[i] = static_cast<int32_t>(db.ContainerAddToCache({
            .kind = value.Kind, .parent = index, .name = value.Name.GetText(), .sortText = value.SortText.GetText(),
            .path = valuePath.GetText(), .sql = sql.GetText(), .artKey = value.ArtKey,
            .artistText = value.ArtistText.GetText(), .atoZ = value.AtoZLimiter,
            .genreText = value.GenreText.GetText(), .optionText = value.OptionText.GetText(), .year = value.Year}));
    }
    return true;
}

// Ends the narrowing with a plain listing of titles, albums or artists. The where argument is used
// as it stands, because MenuStep already built it from the selections.
bool ListStep(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
              const XStr& path, const XStr& last, const XStr& where, const XStr& options)
{
    const char16_t* field = last.Equals(kListAlbums) ? u"Album" : last.Equals(kListArtists) ? u"Artist" : u"Title";
    const XStr listingPath = RemoveAll(path, u"Dynamic Browsing") + u"\\" + field;
    const int32_t listing = AddListingContainer(db, index, XStr(field), listingPath, where, 0, options);
    bool skip = false;
    return DispatchNodeChildren(db, listing, result, profile, skip, false);
}

} // namespace

void SetDynamicBrowseClock(DynamicBrowseClock clock)
{
    clockOverride = clock;
}

// Picks the step for one request from the container's last path part and then from the ending of
// its Sql. Limits are checked before anything is registered, and a refused request returns true
// with nothing added. For album jukebox entries it only sets jukeboxAlbums and leaves the listing
// to the caller.
bool BrowseDynamicNode(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                       bool& jukeboxAlbums)
{
    db.DynamicBrowseUsed = true;
    if (!db.DynamicBrowseAllowed)
        return true;
    // Copies: registrations below may move the registry's records.
    const STReturnedContainer container = db.GetContainer(index);
    const XStr path = WithTrailingBackslash(container.ContainerLong);
    const XStr& selection = container.Sql;
    XStr work = path;
    const XStr last = SplitLastPathPart(work, false);
    const XStr key = ControlPointKey(db.CurrentControlPointName);

    // Both limits apply to the text carried by this one container, so a single request can trip
    // them; CountDynamicBrowse covers the rate over many requests.
    if (CountNonEmptyParts(path) > kMaxPathParts || RepeatsTooOften(selection)) {
        DisableDynamicBrowse(db, key);
        return true;
    }
    if (last.Equals(kJukeboxAlbums)) {
        jukeboxAlbums = true;
        return true;
    }
    if (last.Equals(kJukeboxTracks))
        return BuildJukeboxTracks(db, index, result, profile);
    if (last.Equals(kListAlbums) || last.Equals(kListTracks) || last.Equals(kListArtists))
        return ListStep(db, index, result, profile, path, last, selection, container.OptionText);
    if (selection.EndsWith(u"="))
        return ValueStep(db, index, result, profile, path, selection, last, container.AtoZLimiter,
                         container.OptionText);
    if (selection.EndsWith(kAtoZModifier))
        return db.AddAtoZGroupContainers(index, result, last, path, true);
    MenuStep(db, index, result, path, selection, container.OptionText);
    return true;
}

// Turns selection text into one SQL condition: alternatives for the same field are joined by OR,
// different fields by AND, and excluded fields are negated. Returns empty text when no selection
// survives.
XStr BuildDynamicWhere(const XDbFieldList& fields, const XStr& selectionText, bool dropLast, const char16_t* skipText)
{
    XStr text = selectionText;
    // Must come before the split, so that an exclusion and its field form one part and dropLast
    // removes them together instead of leaving a lone EXCLUDE behind.
    text.Replace(u"EXCLUDE{_DSQL_}", u"EXCLUDE:");
    XStrList parts(text.GetText(), kSelectionSeparator);
    if (dropLast && parts.GetCount() > 0)
        parts.RemoveAt(parts.GetCount() - 1);
    // Sorting has to follow dropLast, since the newest selection is last only in the order chosen.
    parts.Sort(false);

    struct Group {
        XStr name;
        bool exclude = false;
        XStrList conditions;
    };
    std::vector<Group> groups;
    for (int64_t i = 0; i < parts.GetCount(); ++i) {
        const XStr& part = parts.At(i);
        if (skipText && part.Equals(skipText))
            continue;
        XStr name;
        XStr condition;
        part.SplitAt(u"=", name, condition);
        const bool exclude = name.StartsWith(u"EXCLUDE:");
        // Cuts the eight characters of "EXCLUDE:", so the name is the bare field and the flag
        // alone separates excluded from included groups.
        if (exclude)
            name = XStr(name.View().substr(8));
        if (name.IsEmpty())
            continue;
        // The field name only groups; the condition enters SQL only when the
        // filter check passes it (field columns, numbers, bound values).
        FilteredSql checked;
        // The check serves as a verdict only: the condition text itself joins the group, and a
        // rejected one is left out, which widens the result rather than failing the request.
        if (condition.IsEmpty() || !BuildFilteredSql(fields, condition, checked)) {
            TracePrint(u"Dynamic browsing selection left out: %s", part);
            continue;
        }
        // The pointer into groups is used before the next push_back, which could move the
        // elements.
        Group* group = nullptr;
        for (Group& candidate : groups) {
            if (candidate.exclude == exclude && candidate.name == name)
                group = &candidate;
        }
        if (!group) {
            groups.push_back(Group{name, exclude, {}});
            group = &groups.back();
        }
        group->conditions.Add(condition.GetText());
    }

    XStr where;
    for (const Group& group : groups) {
        // The parentheses keep OR from being split by the stronger AND. Conditions a and b on one
        // field and c on an excluded one give (a OR b) and NOT (c), joined by AND.
        if (!where.IsEmpty())
            where.Append(u" AND ");
        if (group.exclude)
            where.Append(u" NOT ");
        where.Append(u"(");
        where += group.conditions.Join(u" OR ");
        where.Append(u")");
    }
    return where;
}

// Records one request for key and reports whether the window is full. It switches nothing off
// itself; that takes a call to DisableDynamicBrowse.
bool CountDynamicBrowse(clsDBInterface& db, const XStr& key)
{
    std::vector<uint32_t>& times = db.DynamicBrowseTimes[std::u16string(key.View())];
    const uint32_t now = TickCount();
    times.push_back(now);
    while (times.size() > kMaxGrowingRequests)
        times.erase(times.begin());
    // Ages are unsigned 32-bit differences, so the tick count may wrap.
    while (!times.empty() && now - times.front() >= kGrowingWindowMs)
        times.erase(times.begin());
    // With the oldest request at 0 ms, a 200th at 299999 trips the limit, while at 300000 the
    // oldest has just been removed and 199 remain. Clearing the list makes the count start afresh
    // after a hit.
    if (times.size() == kMaxGrowingRequests && now - times.front() < kGrowingWindowMs) {
        times.clear();
        return true;
    }
    return false;
}

// Only records the key. DynamicBrowseAllowed, which BrowseDynamicNode tests, is not changed here.
void DisableDynamicBrowse(clsDBInterface& db, const XStr& key)
{
    TracePrint(u">>>>> DISABLING DYNAMIC BROWSE FOR %s", key);
    db.DynamicBrowseDisabled.insert(std::u16string(key.View()));
}
