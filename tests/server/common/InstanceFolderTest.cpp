/*
 * Exercises the per-instance folder on a temporary tree: listing the files of its PretendDecode
 * folder for the instance in the global CurrentCollection, and deleting its databases by explicit
 * id.
 */
#include "server/common/InstanceFolder.h"

#include "foundation/core/XStrList.h"
#include "tests/server/common/DataFolderFixture.h"
#include "tests/support/ListOf.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace filestest;
using testsupport::ItemsUtf8;
using testsupport::ListOf;

namespace {

class InstanceFolder : public DataFolderFixture {};

TEST_F(InstanceFolder, ListPretendDecodeFilesListsFilesOnly)
{
    std::string folder = MakeInstanceFolder(1) + "/PretendDecode";
    // A subfolder beside the two files, which must not turn up in the list.
    tree.Folder("data/Tonewright/Ferndex-r8/1/PretendDecode/sub");
    WriteBytes(folder + "/one.flac", "");
    WriteBytes(folder + "/two", "");
    CurrentCollection = 1;
    // The old entry shows that the list is replaced and not added to, which also holds when the
    // folder is missing.
    XStrList list = ListOf({u"stale"});

    ListPretendDecodeFiles(list);

    std::vector<std::string> items = ItemsUtf8(list);
    // Folders are read in no fixed order, so the names are sorted before comparing.
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string> {folder + "/one.flac", folder + "/two"}));
    CurrentCollection = 5;
    ListPretendDecodeFiles(list);
    EXPECT_EQ(list.GetCount(), 0) << "an instance without the folder lists nothing";
}

TEST_F(InstanceFolder, DeleteInstanceDatabases)
{
    std::string folder = MakeInstanceFolder(3);
    // Three databases and the settings file, which has to survive the deletion.
    for (const char* name : {"FerndexMainDBv8.bin", "ArtStorev7.bin", "TundoCacheDatav2.bin", "TundoConfigV2.bin"})
        WriteBytes(folder + "/" + name, "x");

    DeleteInstanceDatabases(3);
    DeleteInstanceDatabases(9); // never ran: nothing there, nothing fails

    EXPECT_EQ(ListNames(folder), (std::vector<std::string> {"TundoConfigV2.bin"}));
}

} // namespace
