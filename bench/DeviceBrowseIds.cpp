// Prepares a scanned library for the device browse benchmark: lists the
// default tree's "Title" menu down to "[All Titles]" (the flat container of
// every track) and prints its object id, its number of children and the
// bytes of the sort tables that the server child's library object keeps. The
// ids it lists are kept in the instance's cache database, where the server
// child finds them again. The media database's page cache is capped by its
// connection settings (5000 pages of 4 KiB).
#include "bench/LibraryHome.h"
#include "server/browse/BrowseServices.h"
#include "server/common/DataFolder.h"
#include "server/library/clsDBInterface.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The id of the child container called name, after listing id whole.
std::string Child(clsDBInterface& db, const std::string& id, std::u16string_view name, uint32_t& total)
{
    std::string didl;
    uint32_t returned = 0;
    total = 0;
    int32_t updateId = 0;
    (void)db.OnBrowseDirectChildren(didl, "*", id, 0, 0, returned, total, BenchRequestContext(), false, XStr(), updateId);
    std::lock_guard lock(BrowseMutex);
    XStr text;
    text.SetFromUtf8(id);
    const int32_t index = db.ResolveShortContainerId(text);
    const DidlResultList* list = db.DidlCache.CurrentList;
    if (!list)
        return "";
    for (auto it = list->Records.rbegin(); it != list->Records.rend(); ++it) {
        if ((*it)->ContainerIndex != index)
            continue;
        for (int32_t child : (*it)->Containers) {
            if (db.GetContainer(child).Name.View() == name)
                return db.GetShortContainerId(child).ToUtf8();
        }
    }
    return "";
}

} // namespace

int main()
{
    SetTonewrightAppDataFolder(GetAppDataRoot());
    CurrentCollection = 0;
    LibraryServices services;
    AddBrowseServices(services);
    clsDBInterface db(std::move(services));
    uint32_t total = 0;
    const std::string title = Child(db, "0", u"Title", total);
    const std::string all = title.empty() ? "" : Child(db, title, u"[All Titles]", total);
    if (all.empty()) {
        std::fprintf(stderr, "no \"[All Titles]\" below \"Title\": is the library scanned?\n");
        return 1;
    }
    uint32_t tracks = 0;
    (void)Child(db, all, u"", tracks);
    {
        std::lock_guard lock(BrowseMutex);
        db.FlushContainerIds();
    }
    std::printf("id %s\ntracks %u\nsort-table-bytes %zu\n", all.c_str(), tracks, db.SortTables.MemoryBytes());
    return 0;
}
