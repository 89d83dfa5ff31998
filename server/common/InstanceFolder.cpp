/*
 * Finds and deletes particular files in instance folders, by paths built from
 * GetCollectionFilePath and GetCollectionFolder.
 */
#include "server/common/InstanceFolder.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "server/common/DataFolder.h"

void ListPretendDecodeFiles(XStrList& list)
{
    list.Clear();
    XStr folder = GetCollectionFilePath(u"PretendDecode");
    bool isFolder = false;
    // Tells a real folder from a plain file of the same name; in either failing case the list
    // stays empty.
    if (folder.IsEmpty() || !PathExists(folder, &isFolder) || !isFolder)
        return;
    XFindFiles find(XStr(u"*.*"), folder);
    while (find.Next()) {
        if (!find.findData.IsFolder())
            list.Add(find.entryPath.GetText());
    }
}

void DeleteInstanceDatabases(int32_t n)
{
    static const char16_t* const kDatabases[] = {u"FerndexMainDBv8.bin", u"ArtStorev7.bin", u"TundoCacheDatav2.bin"};
    XStr folder = GetCollectionFolder(n);
    // Stops here because an empty folder would leave only bare file names to delete.
    if (folder.IsEmpty())
        return;
    for (const char16_t* name : kDatabases)
        (void)DeleteFileByPath(folder.JoinPath(name));
}
