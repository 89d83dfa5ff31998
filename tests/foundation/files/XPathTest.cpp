/*
 * Checks path text functions, a wildcard matcher, a folder enumerator and file operations by
 * running them on small inputs and comparing the results. The text and pattern tests touch no
 * disk; the fixture tests build real files, folders, symlinks and FIFOs in a temporary tree, make
 * one or a few calls and then look at both the result and what is left on disk. XFindFiles is
 * driven in two forms: a pattern plus a folder lists that folder, while a single path yields the
 * entry it names. Its options are set before the first Next, and Enumerate drains it into a map
 * keyed by file name. Paths cross between UTF-8 strings and XStr through X and U8.
 */
#include "foundation/files/XFindFiles.h"
#include "foundation/files/XPath.h"
#include "tests/support/ClassTest.h"
#include "tests/support/FilesTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <string>

using namespace filestest;

namespace {

// The operation takes its text by const reference and returns a new one, so functions that change
// their argument in place are wrapped in lambdas that work on a copy.
struct TextCase {
    const char* name;
    const char16_t* input;
    std::function<XStr(const XStr&)> operation;
    const char16_t* expected;
};

TEST(XPathText, OperationsFollowTheSlashRules)
{
    const TextCase cases[] = {
        {.name = "extension of a dotted folder's file", .input = u"/music.d/track", .operation = GetExtension, .expected = u"."},
        {.name = "extension keeps case", .input = u"track.FLAC", .operation = GetExtension, .expected = u".FLAC"},
        {.name = "extension of the last dot", .input = u"/a/b.c/d.tar.gz", .operation = GetExtension, .expected = u".gz"},
        {.name = "extension of an empty text", .input = u"", .operation = GetExtension, .expected = u"."},
        {.name = "extension of a dot file", .input = u"/a/.hidden", .operation = GetExtension, .expected = u".hidden"},
        {.name = "upper extension", .input = u"/a/b.m4a", .operation = GetExtensionUpper, .expected = u".M4A"},
        {.name = "upper extension keeps other letters", .input = u"/a/b.fl\u00E4c-1", .operation = GetExtensionUpper, .expected = u".FL\u00E4C-1"},
        {.name = "upper extension after a dotted folder", .input = u"/a.b/c", .operation = GetExtensionUpper, .expected = u"."},
        {.name = "file name", .input = u"/a/b.flac", .operation = GetFileName, .expected = u"b.flac"},
        {.name = "file name after a trailing slash", .input = u"/a/b/", .operation = GetFileName, .expected = u""},
        {.name = "file name without slash", .input = u"b.flac", .operation = GetFileName, .expected = u"b.flac"},
        {.name = "folder", .input = u"/a/b.flac", .operation = GetFolder, .expected = u"/a/"},
        {.name = "folder without slash", .input = u"track.flac", .operation = GetFolder, .expected = u"track.flac"},
        {.name = "folder of a folder path", .input = u"/a/b/", .operation = GetFolder, .expected = u"/a/b/"},
        {.name = "trailing slash added", .input = u"/a", .operation = [](const XStr& s) { XStr t = s; AddTrailingBackslash(t); return t; }, .expected = u"/a/"},
        {.name = "trailing slash kept", .input = u"/a/", .operation = [](const XStr& s) { XStr t = s; AddTrailingBackslash(t); return t; }, .expected = u"/a/"},
        {.name = "empty becomes the root", .input = u"", .operation = [](const XStr& s) { XStr t = s; AddTrailingBackslash(t); return t; }, .expected = u"/"},
        {.name = "trailing slashes stripped", .input = u"/a//", .operation = [](const XStr& s) { XStr t = s; StripTrailingBackslashes(t); return t; }, .expected = u"/a"},
        {.name = "quoted", .input = u"/A B/p", .operation = [](const XStr& s) { XStr t = s; Quote(t); return t; }, .expected = u"\"/A B/p\""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through U8 so that a mismatch is printed as readable text.
        EXPECT_EQ(U8(c.operation(XStr(c.input))), U8(XStr(c.expected)));
    }
}

TEST(XPathText, RootEnd)
{
    // The result is one more than the length of the root: "/x" has a root of one character and
    // gives 2, while "x/y" and the empty text have no root and give 1. A result of 0 is therefore
    // not the sign of a relative path.
    EXPECT_EQ(GetPathRootEnd(XStr(u"/x")), 2);
    EXPECT_EQ(GetPathRootEnd(XStr(u"/")), 2);
    EXPECT_EQ(GetPathRootEnd(XStr(u"x/y")), 1);
    EXPECT_EQ(GetPathRootEnd(XStr(u"")), 1);
}

TEST(XPathText, SplitLastPathComponentWalksUpToTheRoot)
{
    // A trailing slash does not count as an empty last component: "/a/b/" gives "b" and shrinks to
    // "/a/", which in turn gives "a" and shrinks to "/".
    XStr path(u"/a/b/");

    XStr first = SplitLastPathComponent(path);
    EXPECT_EQ(U8(first), "b");
    EXPECT_EQ(U8(path), "/a/");
    XStr second = SplitLastPathComponent(path);
    EXPECT_EQ(U8(second), "a");
    EXPECT_EQ(U8(path), "/");
    // At the root the path stops shrinking, so a loop that walks up must end on the empty
    // component; waiting for an empty path would never finish.
    XStr third = SplitLastPathComponent(path);
    EXPECT_TRUE(third.IsEmpty());
    EXPECT_EQ(U8(path), "/");
}

TEST(XPathText, SplitOfARelativePathGivesNothing)
{
    // Without a leading slash nothing is split, although there is a slash inside. The empty result
    // is the same as at the root, and the path stays whole.
    XStr path(u"a/b");

    EXPECT_TRUE(SplitLastPathComponent(path).IsEmpty());
    EXPECT_EQ(U8(path), "a/b");
}

TEST(XPathText, PopLastComponentKeepsTheSlash)
{
    // The slash before the component stays with the path, so "/a/" and "b" can be joined again
    // without adding one.
    XStr path(u"/a/b");

    EXPECT_EQ(U8(PopLastComponent(path)), "b");
    EXPECT_EQ(U8(path), "/a/");
}

TEST(XPathText, SkippedSystemFolders)
{
    struct Case {
        const char16_t* path;
        bool skipped;
    };
    // The last component must equal one of the system names in full, with ASCII case ignored:
    // "@EADIR" is skipped, "eaDir" without its "@" is not. A trailing slash leaves no last
    // component to compare, so "/share/@eaDir/" is not recognised and a caller has to pass the
    // path without it.
    const Case cases[] = {
        {u"/share/@EADIR", true}, {u"/share/eaDir", false}, {u"/share/#RECYCLE", true},
        {u"/share/$Recycle.Bin", true}, {u"/share/@tmp", true}, {u"/share/@Recycle", true},
        {u"/share/@eaDir/", false}, {u"/share/music", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(XStr(c.path)));
        EXPECT_EQ(IsSkippedSystemFolder(XStr(c.path)), c.skipped);
    }
}

TEST(XFindFilesPattern, WildcardsAndCase)
{
    struct Case {
        const char16_t* name;
        const char16_t* pattern;
        bool matches;
    };
    // A final ".*" also accepts a name with no dot, which is why "*.*" takes "readme" and
    // "noext.*" takes "noext". A "?" stands for exactly one character, so "?.txt" takes "a.txt"
    // but not "ab.txt". The pattern has to cover the whole name: "*.so" refuses "decoder.so.1",
    // and "Ferndex-*" refuses the shorter "Fern".
    const Case cases[] = {
        {u"readme", u"*.*", true},
        {u"a.txt", u"*.*", true},
        {u"a.txt", u"*.TXT", true},
        {u"A.Flac", u"*.flac", true},
        {u"a.txt", u"?.txt", true},
        {u"ab.txt", u"?.txt", false},
        {u"Ferndex-r7", u"Ferndex-*", true},
        {u"ferndex-r7", u"Ferndex-*", true},
        {u"Fern", u"Ferndex-*", false},
        {u"x", u"*.mp3", false},
        {u"a.b.c", u"*.c", true},
        {u"noext", u"noext.*", true},
        {u"noext.x", u"noext.*", true},
        {u"other", u"noext.*", false},
        {u"decoder.so", u"*.so", true},
        {u"decoder.so.1", u"*.so", false},
        {u"\u00e9t\u00e9.mp3", u"\u00c9T\u00c9.mp3", false}, // only ASCII letters fold
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(XStr(c.name)) + " ~ " + U8(XStr(c.pattern)));
        EXPECT_EQ(MatchesFindPattern(c.name, c.pattern), c.matches);
    }
}

// GoogleTest builds a new fixture object for each test, so each test has its own TempTree and the
// same names can be used again in another test.
class PathFiles : public ::testing::Test {
protected:
    TempTree tree;
};

// TEST_F takes the suite name from the fixture class, so this empty subclass exists to group the
// tests below under XPath.
class XPath : public PathFiles {};

// Every entry an enumeration yields, by file name.
std::map<std::string, XFindData> Enumerate(XFindFiles& find, std::map<std::string, std::string>* paths = nullptr)
{
    std::map<std::string, XFindData> found;
    // findData and entryPath describe the entry of the latest Next, so both are copied out before
    // the loop moves on.
    while (find.Next()) {
        std::string name = U8(find.findData.cFileName);
        // The duplicate check has to come before the assignment, which would otherwise overwrite
        // the first record and hide that a name was yielded twice.
        EXPECT_EQ(found.count(name), 0u) << name << " listed twice";
        found[name] = find.findData;
        if (paths)
            (*paths)[name] = U8(find.entryPath);
    }
    return found;
}

TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesListsEntriesWithTheirKinds)
{
    std::string folder = tree.Folder("music");
    WriteBytes(folder + "/a.flac", "12345");
    WriteBytes(folder + "/noext", "");
    WriteBytes(folder + "/.hidden", "x");
    tree.Folder("music/sub");
    std::string outside = tree.Folder("outside");
    WriteBytes(outside + "/target.bin", "0123456789");
    // One link leads to a folder and one to a file, both outside the listed folder, because the
    // two are described differently.
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target.bin").c_str(), (folder + "/linkfile").c_str()), 0);
    // Mode 0444 has no write bit for anyone, which the listing has to show as kReadOnly.
    chmod((folder + "/noext").c_str(), 0444);

    XFindFiles find(XStr(u"*.*"), X(folder));
    std::map<std::string, std::string> paths;
    auto found = Enumerate(find, &paths);

    // The count is asserted before any lookup, because found[...] adds a default record for a name
    // that is not there and would change the size. Six covers four plain entries and two links;
    // "." and ".." are not yielded.
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(found["a.flac"].nFileSize, 5u);
    EXPECT_FALSE(found["a.flac"].IsFolder());
    EXPECT_EQ(paths["a.flac"], folder + "/a.flac");
    EXPECT_TRUE(found["sub"].IsFolder());
    EXPECT_TRUE(found[".hidden"].IsHidden());
    EXPECT_FALSE(found["a.flac"].IsHidden());
    EXPECT_TRUE(found["noext"].dwFileAttributes & XFindData::kReadOnly);
    EXPECT_FALSE(found["linkdir"].IsFolder()) << "a symlinked folder must never look enterable";
    EXPECT_TRUE(found["linkdir"].dwFileAttributes & XFindData::kReparsePoint);
    // 10 is the length of target.bin. Describing the link itself would give the length of its
    // target text instead.
    EXPECT_EQ(found["linkfile"].nFileSize, 10u) << "a symlink to a file reads as that file";
    EXPECT_NE(found["a.flac"].ftLastWriteTime, 0);
}

// The entries named as mount points of other file systems are described
// from the listing alone: their kind as the listing gives it, and nothing
// that only a call on the entry tells (its size, its times). The others are
// described as ever.
TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesDescribesEntriesOnOtherMountsFromTheListingAlone)
{
    std::string folder = tree.Folder("music");
    tree.Folder("music/nas");
    tree.Folder("music/local");
    WriteBytes(folder + "/bound.flac", "12345");
    WriteBytes(folder + "/a.flac", "12345");

    XFindFiles find(XStr(u"*.*"), X(folder));
    // The set holds entry names within the folder, not paths. Neither entry is a real mount here,
    // and that makes the test work: a call on "bound.flac" would succeed and report 5 bytes, so a
    // size of 0 shows that no such call was used.
    find.SetOtherMounts({"nas", "bound.flac"});
    auto found = Enumerate(find);

    ASSERT_EQ(found.size(), 4u);
    EXPECT_TRUE(found["nas"].IsFolder());
    EXPECT_TRUE(found["nas"].IsOnOtherMount());
    // A time of 0 means that it was not asked for. The sibling folder "local", made in the same
    // way, must have a non-zero time.
    EXPECT_EQ(found["nas"].ftLastWriteTime, 0);
    EXPECT_TRUE(found["bound.flac"].IsRegularFile());
    EXPECT_TRUE(found["bound.flac"].IsOnOtherMount());
    EXPECT_EQ(found["bound.flac"].nFileSize, 0u);
    EXPECT_FALSE(found["local"].IsOnOtherMount());
    EXPECT_NE(found["local"].ftLastWriteTime, 0);
    EXPECT_FALSE(found["a.flac"].IsOnOtherMount());
    EXPECT_EQ(found["a.flac"].nFileSize, 5u);
}

// Described from the listing alone, files and folders keep their kinds and
// carry nothing a call on them tells (size, times); symlinks are still looked
// up: a symlinked folder is never a folder, a symlink to a file reads as it.
TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesCanTakeTheKindsOfFilesAndFoldersFromTheListing)
{
    std::string folder = tree.Folder("music");
    tree.Folder("music/sub");
    WriteBytes(folder + "/a.flac", "12345");
    WriteBytes(folder + "/.hidden", "x");
    std::string outside = tree.Folder("outside");
    WriteBytes(outside + "/target.bin", "0123456789");
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target.bin").c_str(), (folder + "/linkfile").c_str()), 0);
    // A FIFO is a third kind beside files and folders, so the listing's kind has to be kept apart
    // from both.
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);

    XFindFiles find(XStr(u"*.*"), X(folder));
    find.SetKindsFromListing();
    auto found = Enumerate(find);

    ASSERT_EQ(found.size(), 6u);
    EXPECT_TRUE(found["sub"].IsFolder());
    EXPECT_EQ(found["sub"].ftLastWriteTime, 0) << "a folder was looked up";
    EXPECT_TRUE(found["a.flac"].IsRegularFile());
    // The file holds 5 bytes, so 0 can only come from leaving the size unread. A caller using this
    // mode must not take 0 for an empty file.
    EXPECT_EQ(found["a.flac"].nFileSize, 0u) << "a file was looked up";
    EXPECT_EQ(found["a.flac"].dwFileAttributes & XFindData::kReparsePoint, 0u);
    EXPECT_TRUE(found[".hidden"].IsHidden());
    EXPECT_FALSE(found["linkdir"].IsFolder()) << "a symlinked folder must never look enterable";
    EXPECT_TRUE(found["linkdir"].dwFileAttributes & XFindData::kReparsePoint);
    EXPECT_TRUE(found["linkfile"].IsRegularFile());
    EXPECT_EQ(found["linkfile"].nFileSize, 10u) << "a symlink to a file reads as that file";
    EXPECT_FALSE(found["fifo"].IsRegularFile());
    EXPECT_FALSE(found["fifo"].IsFolder());
}

// Only the links whose names pass are followed; the others are links to no
// regular file, whatever they lead to, with nothing asked of their target.
TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesFollowsOnlyTheLinksWhoseNamesAreWorthIt)
{
    std::string folder = tree.Folder("music");
    std::string outside = tree.Folder("outside");
    WriteBytes(outside + "/target.bin", "0123456789");
    WriteBytes(folder + "/plain.txt", "12345");
    for (const char* name : {"song.flac", "notes.txt"})
        ASSERT_EQ(symlink((outside + "/target.bin").c_str(), (folder + "/" + name).c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/Elsewhere").c_str()), 0);

    XFindFiles find(XStr(u"*.*"), X(folder));
    // The predicate sees the name of the link, not of its target: "song.flac" passes and is
    // followed although it leads to "target.bin". GetExtension keeps the dot, so the text compared
    // with has one too.
    find.SetLinksFollowedOnlyFor([](const XStr& name) { return GetExtension(name).CompareNoCase(u".flac") == 0; });
    auto found = Enumerate(find);

    ASSERT_EQ(found.size(), 4u);
    EXPECT_TRUE(found["song.flac"].IsRegularFile()) << "a link worth following reads as the file it leads to";
    EXPECT_EQ(found["song.flac"].nFileSize, 10u);
    for (const char* name : {"notes.txt", "Elsewhere"}) {
        SCOPED_TRACE(name);
        // An unfollowed link to a file and one to a folder look alike here, since telling them
        // apart would take a call on the target. The reparse flag is what still marks both as
        // links.
        EXPECT_FALSE(found[name].IsRegularFile());
        EXPECT_FALSE(found[name].IsFolder());
        EXPECT_TRUE(found[name].dwFileAttributes & XFindData::kReparsePoint);
    }
    EXPECT_TRUE(found["plain.txt"].IsRegularFile()) << "only links are left undescribed";
    EXPECT_EQ(found["plain.txt"].nFileSize, 5u);
}

// A link whose target text the caller places on another mount is not
// followed: it is a link on another mount, with its target text and nothing
// a call on the target tells; links elsewhere, and links not worth
// following, are described as before.
TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesLeavesLinksIntoOtherMountsUnfollowed)
{
    std::string folder = tree.Folder("music");
    std::string nas = tree.Folder("nas");
    WriteBytes(nas + "/far.flac", "0123456789");
    WriteBytes(folder + "/local.bin", "01234");
    ASSERT_EQ(symlink((nas + "/far.flac").c_str(), (folder + "/far.flac").c_str()), 0);
    // This target is relative and is stored as written. The callback below and linkTarget must
    // both see "../nas/far.flac", not a resolved path, so a caller that judges by mount has to
    // resolve it against the folder itself.
    ASSERT_EQ(symlink("../nas/far.flac", (folder + "/relative.flac").c_str()), 0);
    ASSERT_EQ(symlink("local.bin", (folder + "/near.flac").c_str()), 0);
    ASSERT_EQ(symlink((nas + "/far.flac").c_str(), (folder + "/notes.txt").c_str()), 0);
    std::vector<std::string> asked;

    XFindFiles find(XStr(u"*.*"), X(folder));
    find.SetLinksFollowedOnlyFor([](const XStr& name) { return GetExtension(name).CompareNoCase(u".flac") == 0; });
    // Returning true leaves the link unfollowed. The lambda holds asked by reference, so the
    // vector is declared before the finder and outlives it.
    find.SetLinksLeftOnOtherMounts([&asked](const std::string& target) {
        asked.push_back(target);
        return target.find("nas/") != std::string::npos;
    });
    std::map<std::string, std::string> targets;
    std::map<std::string, XFindData> found;
    // The loop is written out because Enumerate does not collect linkTarget. That field belongs to
    // the current entry and has to be copied along with findData.
    while (find.Next()) {
        found[find.findData.cFileName.ToUtf8()] = find.findData;
        targets[find.findData.cFileName.ToUtf8()] = find.linkTarget;
    }

    ASSERT_EQ(found.size(), 5u);
    for (const char* name : {"far.flac", "relative.flac"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(found[name].IsOnOtherMount());
        EXPECT_TRUE(found[name].IsLink());
        // The target is a readable regular file of 10 bytes, so following the link would make both
        // this check and the size check fail.
        EXPECT_FALSE(found[name].IsRegularFile()) << "the target was looked up";
        EXPECT_EQ(found[name].nFileSize, 0u);
    }
    EXPECT_EQ(targets["far.flac"], nas + "/far.flac");
    EXPECT_EQ(targets["relative.flac"], "../nas/far.flac");
    EXPECT_FALSE(found["near.flac"].IsOnOtherMount());
    EXPECT_TRUE(found["near.flac"].IsRegularFile()) << "a link on the folder's own mount is followed";
    EXPECT_EQ(found["near.flac"].nFileSize, 5u);
    // linkTarget is filled for links left unfollowed. It is empty here although the callback was
    // shown "local.bin", so a text from an earlier entry must not linger either.
    EXPECT_EQ(targets["near.flac"], "");
    EXPECT_FALSE(found["notes.txt"].IsOnOtherMount()) << "a link not worth following is not read";
    EXPECT_FALSE(found["notes.txt"].IsRegularFile());
    // The name filter runs first: far.flac, relative.flac and near.flac reach the callback once
    // each, while notes.txt is turned away by its extension before its target is read.
    EXPECT_EQ(asked.size(), 3u) << "only the links worth following are read";
}

TUNDO_TEST_F(XFindFiles, PathFiles, AFolderHoldsAnEntryWhenItsListingNamesOne)
{
    tree.Folder("empty");
    tree.Folder("hidden");
    WriteBytes(tree.Path("hidden/.x"), "");
    tree.Folder("nested/sub");
    WriteBytes(tree.Path("file"), "x");
    struct Case {
        const char* name;
        std::string folder;
        bool holds;
    } const cases[] = {
        {"empty", tree.Path("empty"), false},
        {"a hidden file", tree.Path("hidden"), true},
        {"an empty sub-folder", tree.Path("nested"), true},
        {"a file", tree.Path("file"), false},
        {"missing", tree.Path("missing"), false},
        {"no path", std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        // A path that cannot be listed gives false just as an empty folder does. False therefore
        // does not prove that an empty folder exists at the path.
        EXPECT_EQ(FolderHoldsAnEntry(X(c.folder)), c.holds);
    }
}

TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesLastWriteTimeIsAWindowsFileTime)
{
    std::string file = tree.Path("stamped");
    WriteBytes(file, "x");
    // utimes takes the access time first and the modification time second; the second is the one
    // checked below.
    const timeval times[2] = {{1000000000, 0}, {1000000000, 0}}; // 2001-09-09 01:46:40 UTC
    ASSERT_EQ(utimes(file.c_str(), times), 0);

    XFindFiles find(X(file));

    ASSERT_TRUE(find.Next());
    // A Windows file time counts units of 100 ns since 1601, and 11644473600 seconds lie between
    // that and the Unix epoch. Here 1000000000 + 11644473600 = 12644473600 seconds, times 10000000
    // gives 126444736000000000, which needs 64 bits.
    EXPECT_EQ(find.findData.ftLastWriteTime, (1000000000LL + 11644473600LL) * 10000000LL);
}

TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesPatternIsCaseInsensitiveAndSkipsDotEntries)
{
    std::string folder = tree.Folder("m");
    WriteBytes(folder + "/a.flac", "");
    WriteBytes(folder + "/b.FLAC", "");
    WriteBytes(folder + "/c.mp3", "");

    // The pattern's own case fits neither file exactly, so both matches depend on folding. The
    // names still come back as they are on disk, and the map lookups below need that.
    XFindFiles find(XStr(u"*.Flac"), X(folder));
    auto found = Enumerate(find);

    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(found.count("a.flac"), 1u);
    EXPECT_EQ(found.count("b.FLAC"), 1u);
    EXPECT_EQ(found.count("."), 0u);
}

TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesOverAFolderPathFindsItsOwnEntryOnce)
{
    std::string folder = tree.Folder("own");

    // The folder is empty, so an entry can only be the folder itself and not something inside it.
    // The trailing slash must not lead to an empty name: the entry is called "own" and its path
    // has no slash at the end.
    XFindFiles find(X(folder + "/"));

    ASSERT_TRUE(find.Next());
    EXPECT_TRUE(find.findData.IsFolder());
    EXPECT_EQ(U8(find.findData.cFileName), "own");
    EXPECT_EQ(U8(find.entryPath), folder);
    EXPECT_FALSE(find.Next());
}

TUNDO_TEST_F(XFindFiles, PathFiles, APathWithWildcardCharactersIsTakenAsWritten)
{
    std::string literal = tree.Folder("Best * Hits");
    tree.Folder("Best of Hits");
    WriteBytes(tree.Path("a.dll"), "");
    WriteBytes(tree.Path("b.dll"), "");

    // Read as a pattern, this path would match "Best of Hits" as well. An entry with exactly this
    // name exists and takes precedence, so one result is expected.
    XFindFiles find(X(literal));
    auto found = Enumerate(find);
    // No entry is called "*.DLL", so the last component is used as a pattern over its parent
    // folder and finds both libraries, ignoring case.
    XFindFiles pattern(X(tree.Path("*.DLL")));
    auto matched = Enumerate(pattern);

    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.count("Best * Hits"), 1u);
    EXPECT_TRUE(found["Best * Hits"].IsFolder());
    EXPECT_EQ(matched.size(), 2u) << "a path that does not exist as written is a pattern";
}

TUNDO_TEST_F(XFindFiles, PathFiles, FindFilesOverAMissingFolderFindsNothing)
{
    // Constructing a finder on a missing path is allowed; the failure shows as a first Next that
    // returns false.
    XFindFiles listing(XStr(u"*.*"), X(tree.Path("missing")));
    XFindFiles single(X(tree.Path("missing")));

    EXPECT_FALSE(listing.Next());
    EXPECT_FALSE(single.Next());
}

TUNDO_TEST_F(XFindFiles, PathFiles, OnlyRegularFilesAndSymlinksToThemAreFiles)
{
    std::string folder = tree.Folder("kinds");
    WriteBytes(folder + "/plain", "x");
    std::string outside = tree.Folder("elsewhere");
    WriteBytes(outside + "/target", "y");
    ASSERT_EQ(0, symlink((outside + "/target").c_str(), (folder + "/to-file").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (folder + "/to-folder").c_str()));
    ASSERT_EQ(0, symlink((outside + "/missing").c_str(), (folder + "/dangling").c_str()));
    ASSERT_EQ(0, symlink("/dev/null", (folder + "/to-device").c_str()));
    // Opening a FIFO to read can block until a writer appears, so code that goes on to open what
    // it finds relies on IsRegularFile being false here.
    ASSERT_EQ(0, mkfifo((folder + "/fifo").c_str(), 0600));
    tree.Folder("kinds/sub");

    XFindFiles find(XStr(u"*.*"), X(folder));
    auto found = Enumerate(find);
    XFindFiles fifo(X(folder + "/fifo"));
    // The same link is named directly here. A listing never reports a symlinked folder as
    // enterable, which keeps a walk inside its tree, but a path given outright is followed to the
    // folder.
    XFindFiles linkedFolder(X(folder + "/to-folder"));

    // A link that leads nowhere is still an entry: it is counted among the seven and is merely not
    // a regular file.
    ASSERT_EQ(7u, found.size());
    for (const char* name : {"plain", "to-file"})
        EXPECT_TRUE(found[name].IsRegularFile()) << name;
    for (const char* name : {"to-folder", "dangling", "to-device", "fifo", "sub"})
        EXPECT_FALSE(found[name].IsRegularFile()) << name;
    EXPECT_FALSE(found["fifo"].IsFolder());
    ASSERT_TRUE(fifo.Next());
    EXPECT_FALSE(fifo.findData.IsRegularFile()) << "a plain path of a FIFO";
    ASSERT_TRUE(linkedFolder.Next());
    EXPECT_TRUE(linkedFolder.findData.IsFolder()) << "a plain path is followed";
    EXPECT_FALSE(linkedFolder.findData.IsRegularFile());
}

TUNDO_TEST_F(XFindFiles, PathFiles, AFailedListingOrLookUpLeavesItsErrno)
{
    std::string folder = tree.Folder("listed");
    WriteBytes(folder + "/a", "");
    WriteBytes(tree.Path("file"), "");

    XFindFiles good(XStr(u"*.*"), X(folder));
    // The listing is read to its end, because the error has to stay 0 when Next returns false
    // merely for want of further entries.
    while (good.Next()) {
    }
    // Each finder keeps its own error, so several can be alive at once and be asked later. Next
    // returns false both at the end and on failure; GetListingError is what tells them apart, with
    // ENOENT for nothing there and ENOTDIR for something that is no folder.
    XFindFiles missing(XStr(u"*.*"), X(tree.Path("missing")));
    XFindFiles notAFolder(XStr(u"*.*"), X(tree.Path("file")));
    XFindFiles missingPath(X(tree.Path("missing")));
    XFindFiles foundPath(X(tree.Path("file")));

    EXPECT_EQ(0, good.GetListingError());
    EXPECT_FALSE(missing.Next());
    EXPECT_EQ(ENOENT, missing.GetListingError());
    EXPECT_FALSE(notAFolder.Next());
    EXPECT_EQ(ENOTDIR, notAFolder.GetListingError());
    EXPECT_FALSE(missingPath.Next());
    EXPECT_EQ(ENOENT, missingPath.GetListingError());
    EXPECT_TRUE(foundPath.Next());
    EXPECT_EQ(0, foundPath.GetListingError());
}

TUNDO_TEST_F(XFindFiles, PathFiles, CreationTimeIsTheBirthTimeWhereTheFileSystemKeepsOne)
{
    std::string file = tree.Path("born");
    // Taken before the file is made, so it is a lower bound for the birth time.
    const time_t before = time(nullptr);
    WriteBytes(file, "x");
    // The last write is set back to 2001 while the birth time stays at the present, so the two
    // cannot be mistaken for each other.
    const timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);
    struct statx st {};
    // A successful statx does not mean that a birth time was delivered. The kernel sets
    // STATX_BTIME in stx_mask if it has one, and the branch below goes by that bit.
    ASSERT_EQ(0, statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &st));

    XFindFiles find(X(file));
    // The same file is reached through a listing as well, to check that both forms of the finder
    // give the same creation time.
    XFindFiles listing(XStr(u"bor*"), X(tree.Path("")));

    ASSERT_TRUE(find.Next());
    ASSERT_TRUE(listing.Next());
    const int64_t lastWrite = (1000000000LL + 11644473600LL) * 10000000LL;
    EXPECT_EQ(lastWrite, find.findData.ftLastWriteTime);
    if (st.stx_mask & STATX_BTIME) {
        // Two seconds are allowed because a file system may stamp files from a coarser clock that
        // runs slightly behind time().
        EXPECT_GE(find.findData.ftCreationTime, (before - 2 + 11644473600LL) * 10000000LL);
        EXPECT_EQ(find.findData.ftCreationTime, listing.findData.ftCreationTime);
    } else {
        EXPECT_EQ(lastWrite, find.findData.ftCreationTime) << "no birth time kept: the last-write time";
    }
}

TEST_F(XPath, FileNamesThatAreNotUtf8RoundTrip)
{
    std::string folder = tree.Folder("bytes");
    std::string raw = folder + "/caf\xE9.bin"; // Latin-1 bytes, not UTF-8
    WriteBytes(raw, "abc");

    XFindFiles find(XStr(u"*.*"), X(folder));
    ASSERT_TRUE(find.Next());
    XStr path = find.entryPath;

    // The byte 0xE9 followed by a dot is not valid UTF-8, yet it has to survive the way into XStr
    // and back. If it were replaced, the size and delete calls below would name a file that does
    // not exist.
    EXPECT_EQ(U8(path), raw);
    EXPECT_EQ(GetFileSizeOfPath(path), 3u);
    EXPECT_TRUE(DeleteFileByPath(path));
    EXPECT_FALSE(Exists(raw));
}

TEST_F(XPath, PathExistsCases)
{
    std::string folder = tree.Folder("f");
    WriteBytes(folder + "/file", "x");
    ASSERT_EQ(symlink(folder.c_str(), tree.Path("link").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        bool exists;
        bool isFolder;
    };
    const Case cases[] = {
        {"root", "/", true, true},
        {"folder", folder, true, true},
        {"folder with trailing slash", folder + "/", true, true},
        {"file", folder + "/file", true, false},
        {"missing file in an existing folder", folder + "/missing", false, false},
        {"symlink to a folder named directly", tree.Path("link"), true, true},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag starts as the opposite of what is expected, so a case passes only if PathExists
        // writes it, also when it returns false for a missing or empty path.
        bool isFolder = !c.isFolder;
        EXPECT_EQ(PathExists(X(c.path), &isFolder), c.exists);
        EXPECT_EQ(isFolder, c.isFolder);
    }
}

TEST_F(XPath, FindPathTargetFollowsEverySymlink)
{
    std::string folder = tree.Folder("t");
    WriteBytes(folder + "/file.flac", "x");
    ASSERT_EQ(symlink((folder + "/file.flac").c_str(), (folder + "/one").c_str()), 0);
    ASSERT_EQ(symlink("one", (folder + "/two").c_str()), 0);
    ASSERT_EQ(symlink((folder + "/missing").c_str(), (folder + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string path;
        XPathTarget target;
        std::string targetPath;
    };
    // Missing means that no entry is there, and that includes a path below a file. A dangling link
    // is an entry, so it gives Other. The expected paths are built from folder as it stands, which
    // requires that folder itself contains no symlink.
    const Case cases[] = {
        {"a file", folder + "/file.flac", XPathTarget::RegularFile, folder + "/file.flac"},
        {"a symlink to it", folder + "/one", XPathTarget::RegularFile, folder + "/file.flac"},
        {"a relative symlink to that symlink", folder + "/two", XPathTarget::RegularFile, folder + "/file.flac"},
        {"through the folder's parent", folder + "/../t/two", XPathTarget::RegularFile, folder + "/file.flac"},
        {"nothing there", folder + "/missing", XPathTarget::Missing, ""},
        {"below a file", folder + "/file.flac/x", XPathTarget::Missing, ""},
        {"a symlink that leads nowhere", folder + "/dangling", XPathTarget::Other, ""},
        {"a folder", folder, XPathTarget::Other, ""},
        {"a FIFO", folder + "/fifo", XPathTarget::Other, ""},
        {"a device", "/dev/null", XPathTarget::Other, ""},
        {"empty", "", XPathTarget::Missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from "old" shows that the output is cleared whenever the result is not
        // RegularFile, so a stale path cannot be taken for a target.
        XStr target(u"old");

        EXPECT_EQ(c.target, FindPathTarget(X(c.path), target));
        EXPECT_EQ(c.targetPath, U8(target));
    }
}

TEST_F(XPath, GetRealPathResolvesLinksAndDots)
{
    std::string real;
    {
        // Given a null buffer, realpath allocates one that the caller must free, so the text is
        // copied first. Starting from a resolved path keeps the expected values right even if the
        // temporary folder itself lies behind a symlink.
        char* resolved = realpath(tree.Folder("disk/music").c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        real = resolved;
        free(resolved);
    }
    WriteBytes(real + "/cover.jpg", "x");
    ASSERT_EQ(symlink(real.c_str(), tree.Path("link").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        bool found;
        std::string real;
    };
    // Results carry no trailing slash, except for the root. "Up and out" expects the parent, which
    // is the text before the last slash: a path ending in "/disk/music" becomes one ending in
    // "/disk".
    const Case cases[] = {
        {"the folder itself", real, true, real},
        {"with a trailing slash", real + "/", true, real},
        {"through a symlinked folder", tree.Path("link"), true, real},
        {"a file below the symlink", tree.Path("link") + "/cover.jpg", true, real + "/cover.jpg"},
        {"up and down again", real + "/../music/./", true, real},
        {"up and out", real + "/..", true, real.substr(0, real.rfind('/'))},
        {"the root", "/", true, "/"},
        {"a missing folder", real + "/missing", false, ""},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XStr out(u"unchanged");

        EXPECT_EQ(c.found, GetRealPath(X(c.path), out));

        // The output is compared on success only; its content after a failure is not laid down
        // here.
        if (c.found) {
            EXPECT_EQ(c.real, U8(out));
        }
    }
}

TEST_F(XPath, CreateFolderTreeMakesEveryMissingParentPrivate)
{
    std::string deep = tree.Path("a/b/c");

    ASSERT_TRUE(CreateFolderTree(X(deep + "/")));

    bool isFolder = false;
    EXPECT_TRUE(PathExists(X(deep), &isFolder));
    EXPECT_TRUE(isFolder);
    // The mask drops the file type and special bits. Both the first and the last created level are
    // checked, because a private leaf under an open parent would not be enough.
    EXPECT_EQ(ModeOf(tree.Path("a")) & 0777, 0700u);
    EXPECT_EQ(ModeOf(deep) & 0777, 0700u);
    EXPECT_TRUE(CreateFolderTree(X(deep))) << "an existing tree counts as created";
}

TEST_F(XPath, CreateFolderTreeFailures)
{
    WriteBytes(tree.Path("file"), "x");
    struct Case {
        const char* name;
        std::string path;
        bool result;
    };
    // An existing folder counts as success, so the root gives true, while an existing file at the
    // path or on the way to it is a failure.
    const Case cases[] = {
        {"empty", "", false},
        {"the root", "/", true},
        {"below a file", tree.Path("file/sub"), false},
        {"a file itself", tree.Path("file"), false},
        {"relative and missing", "tundo-relative-missing/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateFolderTree(X(c.path)), c.result);
    }
    // A relative path would be created below the working directory, so this looks there and not in
    // the temporary tree.
    EXPECT_FALSE(Exists("tundo-relative-missing"));
}

// The size by an open file and the size by the directory entry alone agree.
TEST_F(XPath, GetFileSizeOfPathAndWithoutOpening)
{
    WriteBytes(tree.Path("seven"), "1234567");
    tree.Folder("folder");
    ASSERT_EQ(symlink(tree.Path("seven").c_str(), tree.Path("link").c_str()), 0);
    struct Case {
        const char* name;
        XStr path;
        uint64_t expected;
    };
    // Links count with the size of their target. Missing files, folders and an empty path all give
    // 0, so 0 does not tell an empty file from a failure.
    const Case cases[] = {
        {"a file", X(tree.Path("seven")), 7},
        {"a symlink to it", X(tree.Path("link")), 7},
        {"a missing file", X(tree.Path("missing")), 0},
        {"a folder", X(tree.Path("folder")), 0},
        {"no path", XStr(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileSizeOfPath(c.path), c.expected);
        EXPECT_EQ(GetFileSizeWithoutOpening(c.path), c.expected);
    }
}

TEST_F(XPath, GetDiskFreeSpaceCountsEveryFreeByte)
{
    const std::filesystem::space_info expected = std::filesystem::space(tree.Root());
    uint64_t free = 0;
    // Shared by both failing calls: the output must keep its old value when false is returned.
    uint64_t untouched = 12345;

    ASSERT_TRUE(GetDiskFreeSpace(X(tree.Root()), free));
    EXPECT_FALSE(GetDiskFreeSpace(X(tree.Path("missing")), untouched));
    EXPECT_FALSE(GetDiskFreeSpace(XStr(), untouched));

    // Other processes write to the same disk meanwhile: a small margin.
    const uint64_t margin = 256ull << 20;
    EXPECT_LE(free, expected.capacity);
    // The margin is 256 MiB, or 268435456 bytes. It is added to one side or the other and never
    // subtracted, because an unsigned difference would wrap round on a nearly full disk.
    EXPECT_GE(free + margin, static_cast<uint64_t>(expected.free));
    EXPECT_LE(free, static_cast<uint64_t>(expected.free) + margin);
    EXPECT_EQ(12345u, untouched);
}

TEST_F(XPath, CopyFileByPathReplacesTheDestinationAndKeepsTheTime)
{
    std::string source = tree.Path("source");
    std::string destination = tree.Path("destination");
    // The length is enough to take a block-wise copy through several rounds: with blocks of 64
    // KiB, 200000 bytes need four.
    WriteBytes(source, std::string(200000, 's'));
    WriteBytes(destination, "old content");
    // A time in the past is needed, since a copy that merely got the current time would otherwise
    // look right.
    const timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimes(source.c_str(), times), 0);

    ASSERT_TRUE(CopyFileByPath(X(source), X(destination)));

    EXPECT_EQ(ReadBytes(destination), std::string(200000, 's'));
    struct stat st {};
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    // The exact list also shows that no temporary file is left beside the destination.
    EXPECT_EQ(ListNames(tree.Root()), (std::vector<std::string> {"destination", "source"}));
}

TEST_F(XPath, CopyAndMoveRefuseEmptyOrMissingPaths)
{
    WriteBytes(tree.Path("a"), "a");

    EXPECT_FALSE(CopyFileByPath(XStr(), X(tree.Path("b"))));
    EXPECT_FALSE(CopyFileByPath(X(tree.Path("a")), XStr()));
    EXPECT_FALSE(CopyFileByPath(X(tree.Path("missing")), X(tree.Path("b"))));
    EXPECT_FALSE(MoveFileReplacing(XStr(), X(tree.Path("b"))));
    EXPECT_FALSE(MoveFileReplacing(X(tree.Path("a")), XStr()));
    // One check covers the refused calls that name "b": none of them may leave an empty
    // destination behind.
    EXPECT_FALSE(Exists(tree.Path("b")));
}

TEST_F(XPath, MoveFileReplacingReplacesAnExistingFile)
{
    WriteBytes(tree.Path("new"), "new");
    WriteBytes(tree.Path("old"), "old");

    ASSERT_TRUE(MoveFileReplacing(X(tree.Path("new")), X(tree.Path("old"))));

    EXPECT_EQ(ReadBytes(tree.Path("old")), "new");
    EXPECT_FALSE(Exists(tree.Path("new")));
}

TEST_F(XPath, DeleteFileByPath)
{
    WriteBytes(tree.Path("plain"), "x");
    WriteBytes(tree.Path("readonly"), "x");
    chmod(tree.Path("readonly").c_str(), 0444);
    std::string target = tree.Folder("target");
    WriteBytes(target + "/kept", "keep");
    ASSERT_EQ(symlink(target.c_str(), tree.Path("link").c_str()), 0);

    EXPECT_TRUE(DeleteFileByPath(X(tree.Path("plain"))));
    EXPECT_TRUE(DeleteFileByPath(X(tree.Path("readonly")), true)) << "the file's own mode does not block deletion";
    // The link leads to a folder, yet it is deleted like a file because the entry itself is what
    // goes. The content read back at the end shows that the target was not touched.
    EXPECT_TRUE(DeleteFileByPath(X(tree.Path("link"))));
    EXPECT_FALSE(DeleteFileByPath(X(tree.Path("missing"))));
    EXPECT_FALSE(DeleteFileByPath(X(target))) << "a folder is no file";

    EXPECT_FALSE(Exists(tree.Path("plain")));
    EXPECT_FALSE(Exists(tree.Path("readonly")));
    EXPECT_FALSE(Exists(tree.Path("link")));
    EXPECT_EQ(ReadBytes(target + "/kept"), "keep");
}

TEST_F(XPath, DeleteFolderTreeRemovesEverythingBelow)
{
    std::string top = tree.Folder("top");
    tree.Folder("top/a/b");
    WriteBytes(top + "/one", "1");
    WriteBytes(top + "/a/two", "2");
    WriteBytes(top + "/a/b/three.x", "3");

    // The second argument asks for the top folder to be removed too. A folder can be removed only
    // when it is empty, so the entries below have to go first, from the deepest level up.
    ASSERT_TRUE(DeleteFolderTree(X(top), true));

    EXPECT_FALSE(Exists(top));
}

TEST_F(XPath, DeleteFolderTreeNeverEntersASymlink)
{
    std::string top = tree.Folder("top");
    std::string outside = tree.Folder("outside");
    tree.Folder("outside/inner");
    WriteBytes(outside + "/precious", "keep");
    WriteBytes(outside + "/inner/precious", "keep");
    WriteBytes(top + "/file", "x");
    ASSERT_EQ(symlink(outside.c_str(), (top + "/linked").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (top + "/linkedfile").c_str()), 0);

    ASSERT_TRUE(DeleteFolderTree(X(top), true));

    // The top folder could not have been removed with entries left in it, so its absence shows
    // that both links were deleted as links, while their targets remain.
    EXPECT_FALSE(Exists(top));
    EXPECT_EQ(ReadBytes(outside + "/precious"), "keep");
    EXPECT_EQ(ReadBytes(outside + "/inner/precious"), "keep");
}

TEST_F(XPath, DeleteFolderTreeRefusesAFolderThatIsASymlink)
{
    std::string outside = tree.Folder("outside");
    WriteBytes(outside + "/precious", "keep");
    ASSERT_EQ(symlink(outside.c_str(), tree.Path("link").c_str()), 0);

    EXPECT_FALSE(DeleteFolderTree(X(tree.Path("link")), true));
    // With a trailing slash the system resolves the link to the folder behind it, so a check on
    // the path as given would see a plain folder. The refusal must hold for this spelling as well.
    EXPECT_FALSE(DeleteFolderTree(X(tree.Path("link") + "/"), true));

    EXPECT_EQ(ReadBytes(outside + "/precious"), "keep");
    EXPECT_TRUE(Exists(tree.Path("link")));
}

TEST_F(XPath, DeleteFolderTreeWithAPatternAndWithoutRemovingTheFolder)
{
    std::string top = tree.Folder("top");
    WriteBytes(top + "/a.tmp", "");
    WriteBytes(top + "/b.keep", "");

    // The pattern ignores case, so "*.TMP" takes "a.tmp". Entries that do not match stay, and the
    // call still counts as a success.
    ASSERT_TRUE(DeleteFolderTree(X(top), false, u"*.TMP"));

    EXPECT_EQ(ListNames(top), (std::vector<std::string> {"b.keep"}));
}

TEST_F(XPath, DeleteFolderTreeRefusesShortFolderTexts)
{
    // Texts of up to three characters, among them several spellings of the root. The calls ask for
    // a real deletion, so the refusal has to come from the text alone, before anything on disk is
    // touched.
    for (const char16_t* text : {u"", u"/", u"/a", u"//", u"///"}) {
        SCOPED_TRACE(U8(XStr(text)));
        EXPECT_FALSE(DeleteFolderTree(XStr(text), true));
    }
}

} // namespace
