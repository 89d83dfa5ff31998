/*
 * Answers a browse of a container whose path spells out container names. The names are followed
 * from the root, one listing per level, and the target's filter and options go into a container
 * registered for this request, which is then browsed in its place. A name that matches nothing
 * ends the walk with -1. The per-thread depth count covers both the walk and the final browse, so
 * name paths nested through either are counted.
 */
#include "server/browse/BrowseWorker.h"
#include "server/browse/ChildrenDispatch.h"
#include "server/browse/NodeBuilders.h"
#include "server/library/clsDBInterface.h"

#include <string>
#include <string_view>

namespace {

constexpr std::u16string_view kNameSeparator = u"&+&";

// How many name paths one request follows when a target is itself a name
// path: a browse-tree line whose path leads back to itself would otherwise
// recurse until the stack runs out.
constexpr int kMaxNamePathDepth = 8;
thread_local int namePathDepth = 0;

// Lowers the count again on every way out, exceptions included; a copy would lower it twice for
// one raise.
class DepthGuard {
public:
    DepthGuard() { ++namePathDepth; }
    ~DepthGuard() { --namePathDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

} // namespace

int ResolveContainerID(clsDBInterface& db, int32_t namePathIndex, std::string& didl, const char* filter,
                       uint32_t start, uint32_t count, uint32_t& returned, uint32_t& total,
                       const BrowseRequestContext& context)
{
    // Tested before the guard raises the count: eight nested calls run, the ninth returns -1.
    if (namePathDepth >= kMaxNamePathDepth) {
        TracePrint(u"Name path not followed further (it leads to name paths %d deep)", kMaxNamePathDepth);
        return -1;
    }
    DepthGuard depth;
    const STReturnedContainer& namePath = db.GetContainer(namePathIndex);
    // Copied out first, because the listings below can add containers to the registry.
    const XStr namePathText = namePath.ContainerLong;
    const int32_t namePathParent = namePath.ParentIndex;
    const int32_t namePathLetter = namePath.AtoZLimiter;

    XStr names(namePathText.GetLength() > 2 ? namePathText.GetText() + 2 : u"");
    int32_t current = db.ResolveShortContainerId(XStr(u"0"));
    const ControlPointProfile profile = db.ResolveControlPointOptions();
    const bool toRoot = names.ToUpper().Find(u"[TOROOT]") > 0;
    if (toRoot)
        names.Replace(u"[TOROOT]", u"", true);

    std::u16string rest(names.View());
    XStr head;
    int32_t target = -1;
    for (;;) {
        if (current < 0)
            return -1;
        // "Music&+&Jazz" gives head "Music" and rest "Jazz", then head "Jazz" and an empty rest,
        // which makes that match the target. An empty name between two separators fails the walk.
        const size_t split = rest.find(kNameSeparator);
        head = XStr(std::u16string_view(rest).substr(0, split));
        rest = split == std::u16string::npos ? std::u16string() : rest.substr(split + kNameSeparator.size());
        if (head.IsEmpty())
            return -1;
        BrowseResult listing;
        GetChildren(db, current, listing, profile);
        int32_t found = -1;
        for (int32_t child : listing.Containers) {
            if (EqualsNoCase(db.GetContainer(child).Name.GetText(), head.GetText())) {
                found = child;
                break;
            }
        }
        if (found < 0) {
            // The test at the top of the loop turns this into the -1 return.
            current = -1;
            continue;
        }
        if (rest.empty()) {
            target = found;
            break;
        }
        current = found;
    }

    const STReturnedContainer& found = db.GetContainer(target);
    XStr name = head.ToLower();
    if (!db.DisplayNames.Find(name))
        name = head;
    XStr sql = found.Sql;
    // Here the target's filter is a selection text, so it is turned into an SQL condition with no
    // selection skipped.
    if (toRoot && namePathText.Find(u"Dynamic Browsing") > 0)
        sql = BuildDynamicWhere(db.Fields, sql, false, nullptr);
    XStr options = found.OptionText;
    if (toRoot) {
        options.Append(u"+*+nodisplay=");
        options.Append(namePathText.View());
    }
    // With the marker the new container hangs directly under the root path without a parent;
    // otherwise it takes the name path's parent and the target's path.
    const XStr containerPath = toRoot ? XStr(u"0\\") : found.ContainerLong;
    const uint32_t result = db.ContainerAddToCache({
        .parent = toRoot ? -1 : namePathParent, .name = name.GetText(), .path = containerPath.GetText(),
        .sql = sql.GetText(), .atoZ = namePathLetter, .optionText = options.GetText()});
    const std::string objectId = db.GetShortContainerId(static_cast<int32_t>(result)).ToUtf8();
    int32_t ownUpdateId = 0;
    return db.OnBrowseDirectChildren(didl, filter, objectId, start, count, returned, total, context, false, XStr(),
                                     ownUpdateId);
}
