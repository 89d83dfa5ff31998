/*
 * Exercises the list of collections both in memory and on disk: loading with repair, adding,
 * enabling, deleting, naming and a save that fails. The caller owns the list as an XBuffer and
 * passes it to each call, and changes are written through to one binary file in the data folder.
 * Expected file bytes are built by hand here, while the buffer is read back through its accessors,
 * so the two sides are checked separately. Successful changes also post control messages, which
 * the tests drain from the listener; an empty drain shows that nothing was announced.
 */
#include "SettingsTestSupport.h"

#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "platform/FileStamp.h"
#include "server/browse/DefaultBrowseTree.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/InstancesFile.h"
#include "server/common/SettingsStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Records print as {id, flag, reserved} in failure messages.
void PrintTo(const CollectionRecord& r, std::ostream* os)
{
    *os << "{" << r.id << ", " << r.disabled << ", " << r.reserved << "}";
}

namespace {

// Builds the expected file image without using the code under test: 12 bytes a record, three
// 32-bit words, low byte first on any host. {2, 1, 0} becomes 02 00 00 00 01 00 00 00 00 00 00 00.
std::string Records(const std::vector<CollectionRecord>& records)
{
    std::string bytes;
    for (const CollectionRecord& r : records) {
        for (int32_t word : {r.id, r.disabled, r.reserved}) {
            // Going through unsigned makes the shifts below plain bit moves for negative ids too:
            // -1 becomes 0xFFFFFFFF and gives four FF bytes.
            const auto u = static_cast<uint32_t>(word);
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<char>(u >> (8 * i)));
        }
    }
    return bytes;
}

// Reads the list through its public accessors, in stored order, so a comparison with the result
// checks order and duplicates as well as content.
std::vector<CollectionRecord> RecordsOf(const XBuffer& buffer)
{
    std::vector<CollectionRecord> out;
    for (int64_t i = 0; i < GetCollectionCount(buffer); ++i)
        out.push_back(GetCollectionRecord(buffer, i));
    return out;
}

class InstancesFile : public SettingsTestWithListener {
protected:
    fs::path File() const { return DataDir() / "TundoUPnPCollections.bin"; }
    fs::path BadCopy() const { return DataDir() / "TundoUPnPCollections.bin.bad"; }

    void SetUp() override
    {
        SettingsTestWithListener::SetUp();
        // The folder is there before each test body, so the "missing file" case lacks the file
        // alone and LoadCollections can create it.
        fs::create_directories(DataDir());
    }
};

} // namespace

TEST_F(InstancesFile, LoadCases)
{
    struct Case {
        const char* name;
        std::optional<std::string> file; // nullopt: no file
        std::vector<CollectionRecord> loaded;
        std::string fileAfter;
        // Without a value, the case demands that no .bad file exists after the load.
        std::optional<std::string> badCopy;
    };
    const std::string r0 = Records({{0, 0, 0}});
    const std::string r0r2 = Records({{0, 0, 0}, {2, 1, 0}});
    // The cases follow one rule: when loading has to drop something, a torn tail or a record with
    // a bad id, the original bytes go to the .bad copy and the cleaned list replaces the file. For
    // 13 bytes, 12 make record 0 and the odd one is dropped. Odd flags and repeated ids are not
    // damage and leave no copy. When no record survives, the list becomes the single record {0, 0,
    // 0}; an empty file does so too, but has nothing worth copying.
    const Case cases[] = {
        {.name = "missing file",
         .file = std::nullopt,
         .loaded = {{0, 0, 0}},
         .fileAfter = r0,
         .badCopy = std::nullopt},
        {.name = "empty file", .file = "", .loaded = {{0, 0, 0}}, .fileAfter = r0, .badCopy = std::nullopt},
        {.name = "13 bytes keep the whole record",
         .file = r0 + "x",
         .loaded = {{0, 0, 0}},
         .fileAfter = r0,
         .badCopy = r0 + "x"},
        {.name = "two records and a torn third",
         .file = r0r2 + "\x05\x00\x00",
         .loaded = {{0, 0, 0}, {2, 1, 0}},
         .fileAfter = r0r2,
         .badCopy = r0r2 + "\x05\x00\x00"},
        {.name = "5 bytes hold no whole record",
         .file = "abcde",
         .loaded = {{0, 0, 0}},
         .fileAfter = r0,
         .badCopy = "abcde"},
        {.name = "flag 2 is kept as it is",
         .file = Records({{0, 2, 0}}),
         .loaded = {{0, 2, 0}},
         .fileAfter = Records({{0, 2, 0}}),
         .badCopy = std::nullopt},
        {.name = "duplicate ids are kept as they are",
         .file = Records({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}),
         .loaded = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
         .fileAfter = Records({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}),
         .badCopy = std::nullopt},
        {.name = "ids outside 0..65534 are dropped",
         .file = Records({{0, 0, 0}, {-1, 0, 0}, {65535, 0, 0}, {65534, 1, 0}}),
         .loaded = {{0, 0, 0}, {65534, 1, 0}},
         .fileAfter = Records({{0, 0, 0}, {65534, 1, 0}}),
         .badCopy = Records({{0, 0, 0}, {-1, 0, 0}, {65535, 0, 0}, {65534, 1, 0}})},
        {.name = "only bad ids",
         .file = Records({{70000, 0, 0}}),
         .loaded = {{0, 0, 0}},
         .fileAfter = r0,
         .badCopy = Records({{70000, 0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before each case, as a .bad copy left by the case before would satisfy or
        // break the existence check below.
        fs::remove(File());
        fs::remove(BadCopy());
        if (c.file)
            WriteBytes(File(), *c.file);
        XBuffer buffer;

        LoadCollections(buffer);

        EXPECT_EQ(c.loaded, RecordsOf(buffer));
        EXPECT_EQ(c.fileAfter, ReadBytes(File()));
        EXPECT_EQ(c.badCopy.has_value(), fs::exists(BadCopy()));
        if (c.badCopy) {
            EXPECT_EQ(*c.badCopy, ReadBytes(BadCopy()));
        }
    }
    // Drained once after all the cases: loading posts no message, even when it repairs or creates
    // the file.
    EXPECT_TRUE(listener_->Drain().empty());
}

TEST_F(InstancesFile, AnUnreadableFileIsNeverReplaced)
{
    // A folder where the file should be cannot be read as one.
    fs::create_directories(File());
    // The child gives the test something to find afterwards. Moving the folder to the .bad name or
    // putting a file in its place would make one of the checks below fail.
    fs::create_directories(File() / "keep");
    XBuffer buffer;

    LoadCollections(buffer);

    // The caller still gets a usable list, the default one, though nothing on disk could be read.
    EXPECT_EQ((std::vector<CollectionRecord>{{0, 0, 0}}), RecordsOf(buffer));
    EXPECT_TRUE(fs::is_directory(File() / "keep"));
    EXPECT_FALSE(fs::exists(BadCopy()));
}

TEST_F(InstancesFile, AddTakesTheLowestFreeIdAndWritesItsDefaultFiles)
{
    // Ids 0, 1 and 3 leave a gap at 2, which tells the lowest free id apart from the highest id
    // plus one, which would be 4.
    WriteBytes(File(), Records({{0, 0, 0}, {1, 0, 0}, {3, 0, 0}}));
    XBuffer buffer;
    LoadCollections(buffer);

    const int32_t id = AddCollection(buffer, GetDefaultBrowseTree);

    EXPECT_EQ(2, id);
    // The new record goes to the end, not into id order, and starts with its disabled flag set to
    // 1.
    const std::vector<CollectionRecord> expected = {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 1, 0}};
    EXPECT_EQ(expected, RecordsOf(buffer));
    EXPECT_EQ(Records(expected), ReadBytes(File()));
    // The default watch list is UTF-16 with a byte order mark and a CR LF after its one line.
    EXPECT_EQ("\xff\xfe" + Utf16Le(u"/srv/tundo-music/\r\n"), ReadBytes(InstanceDir(2) / "MediaFoldersWatch.txt"));
    EXPECT_GT(fs::file_size(InstanceDir(2) / "TundoUPnPDefinedBrowseTreev7.txt"), 100u);
    EXPECT_TRUE(fs::exists(InstanceDir(2) / "TundoConfigV2.bin"));
    const std::vector<ControlMessage> posted = listener_->Drain();
    ASSERT_EQ(2u, posted.size());
    for (const ControlMessage& m : posted) {
        EXPECT_EQ('I', m.letter);
        // Both messages name instance 0 although the collection added is 2.
        EXPECT_EQ(0, m.instance);
    }
}

TEST_F(InstancesFile, AddWithEveryIdTakenChangesNothing)
{
    // Fills every id from 0 to kMaxCollectionId, so the search for a free one must run to its end.
    // The list goes straight into the buffer and never through the file, which lets the check for
    // a missing file prove that no save took place.
    std::vector<CollectionRecord> all;
    for (int32_t id = 0; id <= kMaxCollectionId; ++id)
        all.push_back({id, id == 0 ? 0 : 1, 0});
    const std::string bytes = Records(all);
    XBuffer buffer;
    ASSERT_TRUE(buffer.Assign(bytes.data(), bytes.size()));

    const int32_t id = AddCollection(buffer, GetDefaultBrowseTree);

    // Here 0 means that no id was free. Record 0 is already in this list, so the result cannot be
    // taken for a newly added collection.
    EXPECT_EQ(0, id);
    EXPECT_EQ(kMaxCollectionId + 1, GetCollectionCount(buffer));
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_TRUE(listener_->Drain().empty());
}

TEST_F(InstancesFile, SetEnabledWritesOnlyAChange)
{
    WriteBytes(File(), Records({{0, 0, 0}, {4, 1, 0}}));
    XBuffer buffer;
    LoadCollections(buffer);
    const platform::FileStamp before = platform::GetFileStamp(File().string());

    // None of these three calls changes anything: record 4 is already disabled, and 9 and -1 are
    // not in the list. An unknown id is ignored, not added.
    SetCollectionEnabled(buffer, 4, false);
    SetCollectionEnabled(buffer, 9, true);
    SetCollectionEnabled(buffer, -1, true);
    const platform::FileStamp unchanged = platform::GetFileStamp(File().string());
    // Draining here keeps the messages of the calls above apart from the one that the real change
    // below must post.
    const std::vector<ControlMessage> none = listener_->Drain();
    SetCollectionEnabled(buffer, 4, true);
    const std::vector<ControlMessage> one = listener_->Drain();

    EXPECT_EQ(before, unchanged);
    EXPECT_TRUE(none.empty());
    // Enabling clears the stored flag, so record 4 goes from {4, 1, 0} to {4, 0, 0}.
    EXPECT_EQ(Records({{0, 0, 0}, {4, 0, 0}}), ReadBytes(File()));
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ('I', one[0].letter);
}

TEST_F(InstancesFile, DeleteRefusesInstanceZeroAndIdsOutOfRange)
{
    // Instance 0 lives in the data folder itself, not in a numbered subfolder, so deleting its
    // folder would take the other instances with it. This file and the one in instance 2 stand
    // witness that nothing was removed.
    WriteBytes(DataDir() / "TundoConfigV2.bin", "keep");
    fs::create_directories(InstanceDir(2));
    WriteBytes(InstanceDir(2) / "x.txt", "x");
    XBuffer buffer;
    SetDefaultCollections(buffer);

    // 0 is the protected instance; -1 and 65535 lie just outside the range 0..65534, and 100000
    // far outside it.
    for (int32_t id : {0, -1, 65535, 100000}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(DeleteCollectionFolder(buffer, id), CollectionDeletion::Refused);
    }

    EXPECT_EQ("keep", ReadBytes(DataDir() / "TundoConfigV2.bin"));
    EXPECT_TRUE(fs::exists(InstanceDir(2) / "x.txt"));
    EXPECT_FALSE(fs::exists(File()));
    EXPECT_TRUE(listener_->Drain().empty());
}

TEST_F(InstancesFile, DeleteRemovesTheInstanceFolderAndSavesTheList)
{
    fs::create_directories(InstanceDir(2) / "TundoUserUpstreamImages");
    WriteBytes(InstanceDir(2) / "TundoUserUpstreamImages" / "a.jpg", "jpg");
    WriteBytes(InstanceDir(2) / "FerndexMainDBv8.bin", "db");
    fs::create_directories(InstanceDir(3));
    XBuffer buffer;
    SetDefaultCollections(buffer);
    // The list holds 0 and 3 but no record for 2. Deletion works on the folder and saves the list
    // as it stands, so it does not depend on the record being there.
    ASSERT_TRUE(AppendCollectionRecord(buffer, {3, 0, 0}));

    const CollectionDeletion deleted = DeleteCollectionFolder(buffer, 2);

    EXPECT_EQ(deleted, CollectionDeletion::Deleted);
    EXPECT_FALSE(fs::exists(InstanceDir(2)));
    // The neighbouring instance's folder must outlive the deletion.
    EXPECT_TRUE(fs::exists(InstanceDir(3)));
    EXPECT_EQ(Records({{0, 0, 0}, {3, 0, 0}}), ReadBytes(File()));
    const std::vector<ControlMessage> posted = listener_->Drain();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ('I', posted[0].letter);
}

TEST_F(InstancesFile, CollectionNames)
{
    fs::create_directories(InstanceDir(1));
    SettingsMap named;
    named.Set(u"TundoName", u"Kitchen \u266b");
    ASSERT_TRUE(SaveSettingsFileAt(PathText(InstanceDir(1) / "TundoConfigV2.bin"), named));
    // A stored but empty name counts as no name, so instance 2 falls back to its default just as
    // instance 7 does, which has no folder at all.
    SettingsMap blank;
    blank.Set(u"TundoName", u"");
    fs::create_directories(InstanceDir(2));
    ASSERT_TRUE(SaveSettingsFileAt(PathText(InstanceDir(2) / "TundoConfigV2.bin"), blank));

    EXPECT_EQ(u"Kitchen \u266b", Text(GetCollectionName(1)));
    EXPECT_EQ(Text(DefaultServerName(2)), Text(GetCollectionName(2)));
    EXPECT_EQ(Text(DefaultServerName(7)), Text(GetCollectionName(7)));
}

TEST_F(InstancesFile, AFailedWritePostsNothingAndKeepsTheFile)
{
    const std::string records = Records({{0, 0, 0}, {1, 1, 0}});
    WriteBytes(File(), records);
    XBuffer buffer;
    LoadCollections(buffer);
    // Every temporary name of the rewrite is taken, so no write can happen.
    const XStr target = PathText(File());
    // A folder standing at a name keeps a file from being created there. All 100 attempt names
    // must be blocked, since a single free one would let the rewrite succeed.
    for (int attempt = 0; attempt < 100; ++attempt)
        fs::create_directories(MakeRewriteTempName(target, attempt).ToUtf8());

    // Tries the failing save twice, once through a change to the list and once directly; the drain
    // below covers both, so neither may announce a list that was not stored.
    SetCollectionEnabled(buffer, 1, true);
    const bool saved = SaveCollections(buffer);

    EXPECT_FALSE(saved);
    EXPECT_EQ(records, ReadBytes(File()));
    EXPECT_TRUE(listener_->Drain().empty());
    for (int attempt = 0; attempt < 100; ++attempt)
        fs::remove(MakeRewriteTempName(target, attempt).ToUtf8());
}
