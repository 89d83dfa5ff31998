// The folders page and its server-side folder browser: the roots read from
// mount tables written by the test, listings of a real tree, the paths a user
// may browse and add, the network cache, and the page itself with a stand-in
// supervisor recording what it posts.
#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "server/common/DataFolder.h"
#include "server/common/LineListFile.h"
#include "server/common/UserFileCalls.h"
#include "server/webconfig/FolderBrowsing.h"
#include "server/webconfig/FoldersPage.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/PinAccess.h"
#include "server/webconfig/TundoWCServer.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"
#include "tests/support/XmlCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty part is found in any text, so a table whose expected text may be empty has to branch on
// that first, as ListChanges does with its notice.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One string stands for the whole list, so a single comparison checks the entries, their number
// and their order. An empty list gives "".
std::string Join(const XStrList& list)
{
    return list.Join(u"|").ToUtf8();
}

// A mount table as the kernel writes it, one line per mount.
std::string MountLine(int id, const std::string& point, const std::string& type, const std::string& source)
{
    // The id also serves as the minor device number and the peer group, which keeps lines with
    // different ids apart. MountLine(20, "/", "ext4", "/dev/sda1") gives "20 1 0:20 / /
    // rw,relatime shared:20 - ext4 /dev/sda1 rw". The point goes in as it is, so a caller writes a
    // space as the kernel does, \040.
    return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + point + " rw,relatime shared:" +
           std::to_string(id) + " - " + type + " " + source + " rw\n";
}

// Real disks mixed with what a folder browser has to leave out: kernel file systems, tmpfs,
// container and snap mounts, and network shares. Two lines name /data, and one mount point has an
// escaped space. RootsAreTheRealFileSystemsOfTheMountTable and the page tests both rest on this
// table, so a new line here changes what they expect.
const std::string kMountTable =
    MountLine(20, "/", "ext4", "/dev/sda1") + MountLine(21, "/proc", "proc", "proc") +
    MountLine(22, "/sys", "sysfs", "sysfs") + MountLine(23, "/dev", "devtmpfs", "udev") +
    MountLine(24, "/run", "tmpfs", "tmpfs") + MountLine(25, "/tank/music", "zfs", "tank/music") +
    MountLine(26, "/media/usb\\040disk", "fuseblk", "/dev/sdb1") + MountLine(27, "/mnt/nas", "cifs", "//nas/music") +
    MountLine(28, "/mnt/export", "nfs4", "nas:/export") + MountLine(29, "/var/lib/docker/overlay2/x/merged", "overlay",
                                                                    "overlay") +
    MountLine(30, "/snap/core/1", "squashfs", "/dev/loop0") + MountLine(31, "/mnt/backup", "nfs", "backup:/vol") +
    MountLine(32, "/dev/shm", "tmpfs", "tmpfs") + MountLine(33, "/proc/sys/fs/binfmt_misc", "autofs", "systemd-1") +
    MountLine(34, "/data", "ext4", "/dev/sdc1") + MountLine(35, "/data", "ext4", "/dev/sdc1") +
    MountLine(36, "/sys/fs/cgroup", "cgroup2", "cgroup2") + MountLine(37, "/boot/efi", "vfat", "/dev/sda2");

TEST(FolderBrowsing, RootsAreTheRealFileSystemsOfTheMountTable)
{
    // Roots keep the order of the table. The two /data lines give one root, \040 comes back as a
    // space, and the cifs and nfs mounts are absent because they are reached through their servers
    // instead.
    EXPECT_EQ(Join(ListDriveRoots(kMountTable)), "/|/tank/music|/media/usb disk|/data|/boot/efi");
    // Without a usable line there is still "/", so the browser has a place to start. Lines too
    // short to be mounts are skipped.
    EXPECT_EQ(Join(ListDriveRoots("")), "/");
    EXPECT_EQ(Join(ListDriveRoots("garbage\n1 2\n")), "/");
}

TEST(FolderBrowsing, NetworkServersAreTheSourcesOfNetworkMounts)
{
    // The added lines bring a second SMB type for a server already in the table, and a server
    // named by an IPv6 address, whose own colons must not be taken for the one before the path.
    const std::vector<NetworkFolderNode> servers =
        ListNetworkServers(kMountTable + MountLine(40, "/mnt/nas2", "smb3", "//nas/photos") +
                           MountLine(41, "/mnt/v6", "nfs", "[fd00::1]:/srv"));

    // Five network mounts come from three servers. "//nas/music", "nas:/export" and "//nas/photos"
    // are two ways of writing the same host, so they fall into one node, and the nodes stand in
    // the order in which their hosts first appear.
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].name, XStr(u"nas"));
    EXPECT_EQ(Join(servers[0].sharePaths), "/mnt/nas|/mnt/export|/mnt/nas2");
    // A share is named after the last part of its mount point, not after its remote source:
    // //nas/music mounted on /mnt/nas is "nas".
    EXPECT_EQ(Join(servers[0].shareNames), "nas|export|nas2");
    EXPECT_EQ(servers[1].name, XStr(u"backup"));
    EXPECT_EQ(Join(servers[1].sharePaths), "/mnt/backup");
    // The brackets stay part of the name: "[fd00::1]:/srv" is split at the colon after the closing
    // bracket.
    EXPECT_EQ(servers[2].name, XStr(u"[fd00::1]"));
}

TEST(FolderBrowsing, ParentsForTheBrowser)
{
    // The empty parent stands for the page of roots, which is where "/", the network entry and a
    // server lead back to. A trailing slash does not count as a level: /music/jazz/ goes up to
    // /music, not to /music/jazz.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"/music/jazz", u"/music"}, {u"/music/jazz/", u"/music"}, {u"/music", u"/"}, {u"/", u""},
        {u"\\\\", u""}, {u"\\\\nas", u""}, {u"", u""},
    };
    for (const auto& [path, parent] : cases) {
        SCOPED_TRACE(XStr(path).ToUtf8());
        EXPECT_EQ(GetBrowseParent(XStr(path)), XStr(parent));
    }
    // A server path is two backslashes and a name with no further backslash. The bare prefix is
    // the network as a whole, and anything below a server is not a server.
    EXPECT_TRUE(IsNetworkServerPath(XStr(u"\\\\nas")));
    EXPECT_FALSE(IsNetworkServerPath(XStr(u"\\\\")));
    EXPECT_FALSE(IsNetworkServerPath(XStr(u"\\\\nas\\music")));
    EXPECT_FALSE(IsNetworkServerPath(XStr(u"/nas")));
}

// GoogleTest makes a new fixture for each test, so a test may add to the tree without disturbing
// the others.
class FolderTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = tree.Folder("library");
        // Three of these are entries the listing has to leave out: the dot folder, @eaDir and
        // #recycle. Jazz/Live lies one level down and so must not be counted in a listing of the
        // root.
        for (const char* folder : {"Jazz", "Rock", "@eaDir", ".hidden", "#recycle", "Jazz/Live"})
            fs::create_directories(root + "/" + folder);
        for (const char* file : {"cover.jpg", ".DS_Store", "notes.txt"})
            filestest::WriteBytes(root + "/" + file, "x");
        // The two links differ in where they lead: Linked to a folder of the tree, which may be
        // browsed and added, and ToProc into a kernel tree, which may not, though its own path
        // looks harmless.
        fs::create_directory_symlink(root + "/Jazz", root + "/Linked");
        // The byte 0xFF never occurs in UTF-8, so this name cannot be decoded as text. The escape
        // ends before the N, which is not a hexadecimal digit.
        fs::create_directory(root + "/Bad\xFFName");
        fs::create_directory_symlink("/proc", root + "/ToProc");
    }

    filestest::TempTree tree;
    std::string root;
};

TEST_F(FolderTree, ListingLeavesOutHiddenAndSystemEntries)
{
    const FolderListing listing = ListLocalFolder(filestest::X(root));

    EXPECT_EQ(listing.error, 0);
    // The lists are copied because the listing is const and sorting works in place. Sorting is
    // needed because a directory gives its entries in no fixed order.
    XStrList folders = listing.folders;
    folders.SortNatural();
    XStrList files = listing.files;
    files.SortNatural();
    // Each name is followed by a bar, so that "Jazz|" matches the end of a name too and not just a
    // longer name that starts the same way.
    std::string names;
    for (int64_t i = 0; i < folders.GetCount(); ++i)
        names += GetFileName(folders.At(i)).ToUtf8() + "|";
    EXPECT_TRUE(Has(names, "Jazz|")) << names;
    EXPECT_TRUE(Has(names, "Linked|")) << "a link to a folder is a folder";
    EXPECT_TRUE(Has(names, "Rock|"));
    EXPECT_TRUE(Has(names, "ToProc|"));
    EXPECT_FALSE(Has(names, "@eaDir"));
    EXPECT_FALSE(Has(names, "#recycle"));
    EXPECT_FALSE(Has(names, "hidden"));
    // The exact total shows that entries left out of the list are left out of the count as well.
    EXPECT_EQ(listing.totalFolders, 5u) << names; // Jazz, Rock, Linked, ToProc and the 0xFF name
    // Three files were written. The dot file is missing here, and the other two come back as full
    // paths, not as bare names.
    EXPECT_EQ(Join(files), root + "/cover.jpg|" + root + "/notes.txt");
}

TEST_F(FolderTree, ListingErrorsAreTheirErrno)
{
    // A path that does not exist and a path that is a file are told apart here, although
    // CheckServerFolder reports both as Missing to the browser.
    EXPECT_EQ(ListLocalFolder(filestest::X(root + "/gone")).error, ENOENT);
    EXPECT_EQ(ListLocalFolder(filestest::X(root + "/notes.txt")).error, ENOTDIR);
}

TEST_F(FolderTree, OnlyCleanAbsolutePathsOfRealFoldersOutsideTheKernelsTreesAreAllowed)
{
    // Each path is checked for both uses. They differ for a well-formed path that is no folder:
    // browsing calls it Missing, so the page can say "Folder not found", while adding simply
    // refuses it. Paths that are relative, empty, too long, inside a kernel tree, or written with
    // "." or "..", a doubled slash or a trailing slash are refused for both.
    struct Case {
        std::string path;
        FolderCheck browsing;
        FolderCheck adding;
    } const cases[] = {
        {root, FolderCheck::Allowed, FolderCheck::Allowed},
        {root + "/Linked", FolderCheck::Allowed, FolderCheck::Allowed},
        {"/", FolderCheck::Allowed, FolderCheck::Allowed},
        {root + "/gone", FolderCheck::Missing, FolderCheck::Refused},
        {root + "/notes.txt", FolderCheck::Missing, FolderCheck::Refused},
        {"/proc", FolderCheck::Refused, FolderCheck::Refused},
        {"/proc/self", FolderCheck::Refused, FolderCheck::Refused},
        {"/sys/class", FolderCheck::Refused, FolderCheck::Refused},
        {"/dev", FolderCheck::Refused, FolderCheck::Refused},
        {root + "/ToProc", FolderCheck::Refused, FolderCheck::Refused},
        {"/a/../b", FolderCheck::Refused, FolderCheck::Refused},
        {root + "/./Jazz", FolderCheck::Refused, FolderCheck::Refused},
        {root + "//Jazz", FolderCheck::Refused, FolderCheck::Refused},
        {root + "/Jazz/", FolderCheck::Refused, FolderCheck::Refused},
        {"music", FolderCheck::Refused, FolderCheck::Refused},
        {"", FolderCheck::Refused, FolderCheck::Refused},
        {"/" + std::string(4100, 'a'), FolderCheck::Refused, FolderCheck::Refused},
    };
    for (const Case& c : cases) {
        // The cut keeps the trace readable for the last row, whose path is 4101 characters long.
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(CheckServerFolder(filestest::X(c.path), FolderUse::Browsing), c.browsing);
        EXPECT_EQ(CheckServerFolder(filestest::X(c.path), FolderUse::Adding), c.adding);
    }
    // A name whose bytes are not UTF-8 can be listed but never named back.
    const FolderListing listing = ListLocalFolder(filestest::X(root));
    // Without this flag the loop would also pass if the listing had dropped the undecodable name
    // and nothing had been checked.
    bool sawBadName = false;
    for (int64_t i = 0; i < listing.folders.GetCount(); ++i) {
        // The byte that is not UTF-8 arrives in the UTF-16 name as a lone surrogate, and that is
        // how such a name is recognised.
        if (HasLoneSurrogate(listing.folders.At(i))) {
            sawBadName = true;
            EXPECT_EQ(CheckServerFolder(listing.folders.At(i), FolderUse::Adding), FolderCheck::Refused);
        }
    }
    EXPECT_TRUE(sawBadName);
}

TEST_F(FolderTree, ListingsStopAtTenThousandOfEachKind)
{
    const std::string big = tree.Folder("big");
    // The files are empty, as their number alone matters. One that could not be created would show
    // up below as a total that is too small.
    for (uint32_t i = 0; i < kMaxListedEntries + 3; ++i)
        ::close(::open((big + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

    const FolderListing listing = ListLocalFolder(filestest::X(big));

    // The total goes on counting past the cap while the list stops at it. The page needs both
    // numbers to say how many entries it does not show.
    EXPECT_EQ(listing.totalFiles, kMaxListedEntries + 3);
    EXPECT_EQ(listing.files.GetCount(), static_cast<int64_t>(kMaxListedEntries));
}

TEST_F(FolderTree, AListingThatHangsIsAbandonedAtItsDeadline)
{
    // Two listings of a folder that hangs until the test lets it go: one
    // with a deadline ten minutes away, started first, one with a deadline
    // 200 ms away. The order of events shows the deadline at work, not a
    // clock: the short one returns while the long one still waits.
    webtest::HeldFolder held(root, {SiteFolderCall::Listing});
    // A local path needs nothing from the network, so the list is never started and its reader
    // gives an empty table.
    const NetworkFolderList network([] { return std::string(); });
    auto longCall = std::async(std::launch::async, [&] {
        return ListServerFolder(filestest::X(root), network, std::chrono::steady_clock::now() + 10min);
    });
    // The long listing has to be hanging in the folder before the short one starts. Otherwise it
    // could still be on its way when the short one returns, and the comparison of the two would
    // show nothing.
    ASSERT_TRUE(held.WaitUntilHeld(SiteFolderCall::Listing, 1));
    const auto begin = std::chrono::steady_clock::now();
    // The call runs on its own thread so that the test can put a limit on the wait. Called
    // directly, a listing that ignored its deadline would block the test itself.
    auto shortCall = std::async(std::launch::async, [&] {
        return ListServerFolder(filestest::X(root), network, std::chrono::steady_clock::now() + 200ms);
    });
    // The 60 s only bound a failure. The result is kept and asserted later, because the folder has
    // to be let go first: a future from std::async waits in its destructor until its call has
    // ended.
    const bool shortReturned = shortCall.wait_for(60s) == std::future_status::ready;
    const auto spent = std::chrono::steady_clock::now() - begin;
    // A wait of zero only asks whether the call has ended. It has to be asked before the release,
    // after which the long listing is free to finish.
    const bool longReturned = longCall.wait_for(0s) == std::future_status::ready;
    // The abandoned listing's call goes on alone, and reaches the folder
    // however late its thread started.
    const bool bothHeld = held.WaitUntilHeld(SiteFolderCall::Listing, 2);
    // Released before the two results are fetched: longCall.get() would otherwise wait for the ten
    // minutes of its deadline.
    held.Release();
    const FolderListing abandoned = shortCall.get();
    const FolderListing finished = longCall.get();

    EXPECT_TRUE(shortReturned) << "the call waited for the hanging listing";
    EXPECT_FALSE(longReturned) << "a listing was abandoned before its time";
    // The start was taken before the deadline was computed, so a listing given up at its deadline
    // has spent at least 200 ms by this clock.
    EXPECT_GE(spent, 200ms) << "the listing had its time";
    EXPECT_TRUE(bothHeld) << "the abandoned listing's call never reached the folder";
    EXPECT_EQ(held.Held(SiteFolderCall::Listing), 2);
    // An abandoned listing reports ETIMEDOUT and no entries, so a caller cannot take a partial
    // result for the whole folder.
    EXPECT_EQ(abandoned.error, ETIMEDOUT);
    EXPECT_EQ(abandoned.files.GetCount(), 0);
    EXPECT_EQ(finished.error, 0) << "a listing that ends within its time gives its result";
    XStrList files = finished.files;
    files.SortNatural();
    EXPECT_EQ(Join(files), root + "/cover.jpg|" + root + "/notes.txt");
}

TEST(FolderBrowsing, TheNetworkCacheIsRebuiltFromTheMountTable)
{
    // The reader runs on the cache's thread while the test looks on, hence an atomic counter and a
    // mutex around the table.
    std::atomic<int> reads {0};
    std::mutex lock;
    std::string table = MountLine(27, "/mnt/nas", "cifs", "//nas/music");
    // Declared after the counter, the mutex and the table that its reader refers to, so that it is
    // destroyed before them.
    NetworkFolderList cache(
        [&] {
            ++reads;
            std::lock_guard guard(lock);
            return table;
        },
        50ms);
    EXPECT_TRUE(cache.Copy().empty()) << "nothing before the first pass";

    // Started twice on purpose: a request may find the cache already running, and asking again has
    // to be allowed.
    cache.EnsureStarted();
    cache.EnsureStarted();

    ASSERT_TRUE(concurrencytest::Eventually([&] { return cache.Copy().size() == 1; }));
    // The three kinds of network path: the bare prefix lists the servers, a server lists the mount
    // points of its shares, and a server that is not in the table lists nothing.
    EXPECT_EQ(Join(ListServerFolder(XStr(u"\\\\"), cache, FolderDeadlineFromNow()).folders), "\\\\nas");
    EXPECT_EQ(Join(ListServerFolder(XStr(u"\\\\nas"), cache, FolderDeadlineFromNow()).folders), "/mnt/nas");
    EXPECT_EQ(ListServerFolder(XStr(u"\\\\other"), cache, FolderDeadlineFromNow()).folders.GetCount(), 0);
    {
        std::lock_guard guard(lock);
        table = MountLine(28, "/mnt/export", "nfs4", "files:/export");
    }
    // The size is part of the condition because the new table has to replace the old one. If
    // passes only added servers, nas would still be there beside files.
    ASSERT_TRUE(concurrencytest::Eventually([&] {
        const auto nodes = cache.Copy();
        return nodes.size() == 1 && nodes[0].name == XStr(u"files");
    }));
    // The first table and its replacement cannot have come from one pass, so the reader ran at
    // least twice.
    EXPECT_GE(reads.load(), 2);
}

// ---------------------------------------------------------------------------
// The page

class FoldersPage : public webtest::SupervisedSiteFixture {
protected:
    // The base fixture comes first because the instances and folders made here are built on it.
    // The network list is only constructed; nothing is read until a test or a page that needs it
    // starts it.
    void SetUp() override
    {
        SupervisedSiteFixture::SetUp();
        WriteThreeInstances();
        music = tree.Folder("music");
        jazz = tree.Folder("music/jazz");
        lists = tree.Folder("lists");
        pins = MakePins();
        network = std::make_unique<NetworkFolderList>(
            [] { return MountLine(27, "/mnt/nas", "cifs", "//nas/music") + MountLine(28, "/mnt/x", "nfs4", "nas:/x"); },
            60s);
    }
    // The order is the reverse of SetUp: the network list, made last, goes before the base fixture
    // takes its own state down.
    void TearDown() override
    {
        network.reset();
        SupervisedSiteFixture::TearDown();
    }

    // Sends one request to a fresh page object. Empty fields make it a GET and anything else a
    // POST. Instance 0 is the main one and has no prefix, while instance 2 is asked at
    // /subtundo-2/folders. With remote set, the request counts as coming from another computer.
    webtest::PageAnswer Run(const std::string& fields, int instance = 0, bool remote = false,
                            const std::vector<std::string>& headers = {})
    {
        // The instance is chosen through a global, so it is set before the page is built and put
        // back to 0 after the answer. Requests must therefore not overlap; BodyWithin uses another
        // thread but waits for it.
        CurrentCollection = instance;
        CPageFolders page(*pins, *network, [] { return kMountTable; });
        webtest::PageAnswer answer = webtest::RunPage(page, fields.empty() ? "GET" : "POST",
                                                      instance ? "/subtundo-" + std::to_string(instance) + "/folders"
                                                               : "/folders",
                                                      fields, remote, headers);
        CurrentCollection = 0;
        // Each page answered with 200 is also checked to be well-formed XML, so the tests catch a
        // path or message written out unescaped even where they do not look for it. The checker
        // gives one string per document, empty when it found nothing wrong.
        if (answer.status == 200) {
            EXPECT_EQ(testsupport::CheckWellFormedXml({answer.body}), std::vector<std::string> {""}) << fields;
        }
        return answer;
    }
    // EXPECT rather than ASSERT, since the method has to return a value. On another status the
    // test goes on with the body it got.
    std::string Body(const std::string& fields, int instance = 0)
    {
        const webtest::PageAnswer answer = Run(fields, instance);
        EXPECT_EQ(answer.status, 200) << fields;
        return answer.body;
    }
    // Reads the list back from the instance's file, so that what is compared is what was saved and
    // not what the page shows.
    std::string List(int instance, const char* file)
    {
        XStrList lines;
        ReadLineListFile(filestest::X(InstanceDir(instance) + "/" + file), lines, true);
        return Join(lines);
    }
    // The page's answer, or nothing when it did not come within 30 s: then
    // the held folder is let go, so that the request ends.
    std::optional<std::string> BodyWithin(const std::string& fields, webtest::HeldFolder& hold, int instance = 0)
    {
        // The request runs on a second thread so that the wait for it can be bounded.
        auto request = std::async(std::launch::async, [&] { return Body(fields, instance); });
        if (request.wait_for(30s) == std::future_status::ready)
            return request.get();
        // The request refers to this call's arguments and to the fixture, so it may not outlive
        // the call. Releasing the folder lets it end, and the wait makes sure that it has.
        hold.Release();
        request.wait();
        return std::nullopt;
    }
    // The assertion leaves just this helper: after a failed write the failure is recorded and the
    // calling test runs on.
    void SetList(int instance, const char* file, const std::vector<std::string>& folders)
    {
        XStrList lines;
        for (const std::string& f : folders)
            lines.Add(filestest::X(f).GetText());
        ASSERT_TRUE(WriteLineListFile(filestest::X(InstanceDir(instance) + "/" + file), lines, true));
    }

    std::unique_ptr<PinAuthority> pins;
    // Held by pointer so that a test can put a list with its own reader in place of the one from
    // SetUp.
    std::unique_ptr<NetworkFolderList> network;
    std::string music, jazz, lists;
};

TEST_F(FoldersPage, ListChanges)
{
    struct Case {
        const char* name;
        // Written before each case, so the media list does not depend on the cases before it.
        std::vector<std::string> mediaBefore;
        std::string fields;
        int instance;
        std::string mediaAfter;
        // Not reset between cases: the folder that the third case adds to instance 2 stays there
        // and is expected in the later cases on that instance. Moving or removing a case therefore
        // changes what others have to expect.
        std::string playlistsAfter;
        std::string notice; // "" : no "Folders changed."
        std::string posted;
    } const cases[] = {
        {"a nested folder changes nothing", {music}, "Add-Media-Folder=" + webtest::UrlEncode(jazz), 2, music, "", "", ""},
        {"a parent replaces the nested one", {jazz}, "Add-Media-Folder=" + webtest::UrlEncode(music), 2, music, "",
            "Folders changed.<br/>\nRescanning library...<br/>\n", "s2 "},
        {"a playlist folder posts nothing", {}, "Add-Playlist-Folder=" + webtest::UrlEncode(lists), 2, "", lists,
            "Folders changed.<br/>\n</div>", ""},
        {"removing an unlisted folder", {music}, "Delete-Media-Folder=" + webtest::UrlEncode(jazz), 2, music, lists, "", ""},
        {"removing a listed folder", {music, jazz + "x"}, "Delete-Media-Folder=" + webtest::UrlEncode(music), 2, jazz + "x",
            lists, "Folders changed.<br/>\nRescanning library...", "s2 "},
        {"a disabled instance is written and not asked", {}, "Add-Media-Folder=" + webtest::UrlEncode(music), 3, music, "",
            "Folders changed.<br/>\n[Tundo instance not running]", ""},
        {"a folder under /proc is refused", {}, "Add-Media-Folder=%2Fproc%2Fself", 2, "", lists,
            "Not an allowed folder: /proc/self", ""},
        {"a relative folder is refused", {}, "Add-Playlist-Folder=music", 2, "", lists, "Not an allowed folder: music",
            ""},
        {"a missing folder is refused", {}, "Add-Media-Folder=" + webtest::UrlEncode(music + "/gone"), 2, "", lists,
            "Not an allowed folder: " + music + "/gone", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The entries need not exist on disk: jazz + "x" is never created, yet it is kept in the
        // list. It also shows that removing a folder goes by the whole path, since jazz + "x" lies
        // below the removed music and stays.
        SetList(c.instance, "MediaFoldersWatch.txt", c.mediaBefore);

        const std::string page = Body(c.fields, c.instance);

        EXPECT_EQ(List(c.instance, "MediaFoldersWatch.txt"), c.mediaAfter);
        EXPECT_EQ(List(c.instance, "PlaylistFoldersWatch.txt"), c.playlistsAfter);
        // The empty notice has its own branch because a search for "" would succeed on any page.
        if (c.notice.empty()) {
            EXPECT_FALSE(Has(page, "Folders changed.")) << page;
        } else {
            // Some notices include the markup that follows. "Folders changed.<br/>\n</div>"
            // matches only when the box closes right there, which shows that no line about a
            // rescan was added.
            EXPECT_TRUE(Has(page, c.notice)) << page;
        }
        // Compared in each case, including those that post nothing. The third case expects ""
        // after the second had "s2 ", so what is read here has to cover one case at a time.
        EXPECT_EQ(Posted(), c.posted);
    }
}

TEST_F(FoldersPage, AFailedWriteIsSaidAndPostsNothing)
{
    // A folder that is not empty stands where the list's file belongs, so the file can be neither
    // written nor replaced. Unlike a read-only file, this also stops a test that runs as root.
    fs::create_directories(InstanceDir(2) + "/MediaFoldersWatch.txt/inside");

    const std::string page = Body("Add-Media-Folder=" + webtest::UrlEncode(music), 2);

    EXPECT_TRUE(Has(page, "<div class=\"tundostatus center\">Could not save MediaFoldersWatch.txt</div>")) << page;
    // The list must not be called changed when nothing was saved, and without a change there is no
    // reason to ask for a rescan either.
    EXPECT_FALSE(Has(page, "Folders changed."));
    EXPECT_EQ(Posted(), "");
}

TEST_F(FoldersPage, ListSectionsWithTheirForms)
{
    SetList(2, "MediaFoldersWatch.txt", {music});
    SetList(2, "PlaylistFoldersWatch.txt", {lists});

    const std::string page = Body("", 2);

    // The number at the end of the id is the position in the list, which keeps the forms of
    // several folders apart. The action has the prefix of the instance; without it the deletion
    // would go to the main one.
    EXPECT_TRUE(Has(page, "<form action=\"/subtundo-2/folders\" method=\"post\" id=\"Form-Delete-Media-Folder-0\"><div>"
                          "<input type=\"hidden\" name=\"Delete-Media-Folder\" value=\"" + music + "\"/>"))
        << page;
    // Removing a media folder asks first, since its contents leave the library. The \\n is a
    // backslash and an n in the page, which the browser's script turns into the line break of the
    // question.
    EXPECT_TRUE(Has(page, "if (confirm('Stop indexing " + music + "?\\nContents of this folder and its subfolders will "
                          "be removed from Tundo library.')) document.getElementById('Form-Delete-Media-Folder-0')"));
    // A playlist folder is removed without a question: its button submits the form directly.
    EXPECT_TRUE(Has(page, "<button onclick=\"document.getElementById('Form-Delete-Playlist-Folder-0').submit();\">x</button> " +
                              lists));
    EXPECT_TRUE(Has(page, "<form action=\"/subtundo-2/config/folders-media-raw\" method=\"get\" id=\"Form-Raw-Media-Folders\">"));
    EXPECT_TRUE(Has(page, "action=\"/subtundo-2/config/folders-playlist-raw\""));
    EXPECT_TRUE(Has(page, "<input type=\"hidden\" name=\"Browsing-What\" value=\"Playlist\"/>"));
    EXPECT_TRUE(Has(page, "<tr><th>Media Folders</th></tr>"));
    // Instance 0 was given no folders, so its page shows the text for empty lists. This also shows
    // that the lists set for instance 2 stay with that instance.
    EXPECT_TRUE(Has(Body("", 0), "No folders set."));
}

TEST_F(FoldersPage, TheBrowserWalksFromTheRootsDownToAFolder)
{
    // An empty Browsing value asks for the roots, which is a different request from one without
    // the field.
    const std::string roots = Body("Browsing=&Browsing-What=Media");
    EXPECT_TRUE(Has(roots, "<tr><th>Please choose a folder to browse:</th></tr>")) << roots;
    // The leading ">" and the closing tag hold the whole text of a link. For the root "/" this
    // matters, as a bare slash occurs all over the page.
    for (const char* root : {">/</a>", ">/tank/music</a>", ">/media/usb disk</a>", ">\\\\ &lt;local network&gt;</a>"})
        EXPECT_TRUE(Has(roots, root)) << root;
    for (const char* hidden : {"/proc", "/sys", "/run", "overlay2", "/snap", "/mnt/nas", "binfmt"})
        EXPECT_FALSE(Has(roots, std::string(">") + hidden)) << hidden;
    // The page of roots is no folder itself, so it offers nothing to add, and there is no level
    // above it.
    EXPECT_FALSE(Has(roots, "Add this folder"));
    EXPECT_FALSE(Has(roots, "up one level"));

    const std::string inMusic = Body("Browsing=" + webtest::UrlEncode(music) + "&Browsing-What=Playlist");
    // Browsing-What travels through the browser into the name of the add form: started for
    // Playlist, the button adds to the playlist folders.
    EXPECT_TRUE(Has(inMusic, "<input type=\"hidden\" name=\"Add-Playlist-Folder\" value=\"" + music + "\"/>")) << inMusic;
    EXPECT_TRUE(Has(inMusic, "<th>In: " + music + " <button"));
    EXPECT_TRUE(Has(inMusic, "Add this folder</button>"));
    EXPECT_TRUE(Has(inMusic, "<td>Found 0 files and 1 folders</td>"));
    // Going up is a form of its own that browses the parent. The expected value is computed from
    // the path, because the place of the temporary tree is not fixed.
    EXPECT_TRUE(Has(inMusic, "id=\"Browse-Parent\"><div><input type=\"hidden\" name=\"Browsing\" value=\"" +
                                 fs::path(music).parent_path().string() + "\"/>"))
        << inMusic;
    EXPECT_TRUE(Has(inMusic, ">jazz</a><br/>"));

    // The same field that the add form carries is now posted, which completes the walk: the folder
    // ends up in the list of instance 0.
    EXPECT_TRUE(Has(Body("Add-Playlist-Folder=" + webtest::UrlEncode(music)), "Folders changed."));
    EXPECT_EQ(List(0, "PlaylistFoldersWatch.txt"), music);
}

TEST_F(FoldersPage, BrowserStatusTexts)
{
    const std::string file = music + "/a.flac";
    filestest::WriteBytes(file, "x");
    struct Case {
        std::string browsing;
        std::string status;
        // The button depends on the folder being there, not on its having contents: the empty jazz
        // can be added, a missing path or a file cannot.
        bool addButton;
    } const cases[] = {
        {music + "/gone", "Folder not found", false},
        {file, "Folder not found", false},
        {jazz, "Folder is empty.", true},
        {music, "Found 1 files and 1 folders", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.browsing);

        const std::string page = Body("Browsing=" + webtest::UrlEncode(c.browsing) + "&Browsing-What=Media");

        EXPECT_TRUE(Has(page, "<td>" + c.status + "</td>")) << page;
        // Comparing the two flags checks both directions, that the button is there when expected
        // and that it is absent otherwise.
        EXPECT_EQ(Has(page, "Add this folder"), c.addButton);
        // Even a folder that was not found leaves a way back up, so the user is not stuck on that
        // page.
        EXPECT_TRUE(Has(page, ".. up one level"));
    }
}

TEST_F(FoldersPage, ABigFolderShowsTheFirstTenThousandAndCountsTheRest)
{
    const std::string big = tree.Folder("big");
    // Counting from 100000 gives all names the same length and the same start, from t100000 to
    // t110001, so that the loop below can find each of them by "t1" at the start of a line.
    for (uint32_t i = 0; i < kMaxListedEntries + 2; ++i)
        ::close(::open((big + "/t" + std::to_string(100000 + i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

    const std::string page = Body("Browsing=" + webtest::UrlEncode(big) + "&Browsing-What=Media");

    EXPECT_TRUE(Has(page, "<td>Found 10002 files and 0 folders</td>"));
    // Of 10002 files the first 10000 are shown, which leaves 2 for this line. The closing cell
    // right after it shows that it ends the list.
    EXPECT_TRUE(Has(page, "<br/>\n&#8230; 2 more not shown<br/>\n</td>")) << page.substr(page.size() - 400);
    size_t shown = 0;
    for (size_t at = page.find("\nt1"); at != std::string::npos; at = page.find("\nt1", at + 1))
        ++shown;
    // Counts the names really written to the page, since the two texts above would be right even
    // if the list itself were cut elsewhere.
    EXPECT_EQ(shown, kMaxListedEntries);
}

TEST_F(FoldersPage, TheNetworkIsEmptyUntilTheFirstPassEnds)
{
    std::atomic<bool> release {false};
    // The reader blocks until the test lets it go, so the first pass cannot end before the page
    // below has been answered.
    network = std::make_unique<NetworkFolderList>(
        [&] {
            while (!release.load())
                std::this_thread::sleep_for(5ms);
            return MountLine(27, "/mnt/nas", "cifs", "//nas/music");
        },
        60s);

    // %5C%5C is the pair of backslashes that stands for the network. The test never starts the
    // list itself: this request does, and answers with what is there so far instead of waiting for
    // the pass.
    const std::string page = Body("Browsing=%5C%5C&Browsing-What=Media");
    release = true;

    EXPECT_TRUE(Has(page, "<td>Folder is empty.</td>")) << page;
    EXPECT_FALSE(Has(page, "Add this folder"));
    ASSERT_TRUE(concurrencytest::Eventually([&] { return !network->Copy().empty(); }));
    // The same request now finds the one server of the table, counted as a folder.
    EXPECT_TRUE(Has(Body("Browsing=%5C%5C&Browsing-What=Media"), "<td>Found 0 files and 1 folders</td>"));
}

TEST_F(FoldersPage, TheNetworkShowsServersAndTheirShares)
{
    // Started and waited for beforehand, so that the pages below do not depend on how quickly the
    // first pass ends.
    network->EnsureStarted();
    ASSERT_TRUE(concurrencytest::Eventually([&] { return !network->Copy().empty(); }));

    const std::string servers = Body("Browsing=%5C%5C&Browsing-What=Media");
    EXPECT_TRUE(Has(servers, ">nas</a>")) << servers;
    EXPECT_FALSE(Has(servers, "Add this folder"));

    // The two shares come from a cifs and an nfs4 line that name the same host. Their links carry
    // plain mount points, so from here on the browser walks local paths.
    const std::string shares = Body("Browsing=%5C%5Cnas&Browsing-What=Media");
    EXPECT_TRUE(Has(shares, "name=\"Browsing\" value=\"/mnt/nas\"")) << shares;
    EXPECT_TRUE(Has(shares, ">nas</a>"));
    EXPECT_TRUE(Has(shares, "name=\"Browsing\" value=\"/mnt/x\""));
    // Neither the network nor a server is a folder of the file system, so neither can be added;
    // the shares below them can be browsed to.
    EXPECT_FALSE(Has(shares, "Add this folder"));
    // Up from a server leads to the roots.
    EXPECT_TRUE(Has(shares, "id=\"Browse-Parent\"><div><input type=\"hidden\" name=\"Browsing\" value=\"\"/>"));
}

TEST_F(FoldersPage, RefusedPathsAndNamesThatCannotComeBack)
{
    const std::string root = tree.Folder("odd");
    fs::create_directory(root + "/Bad\xFFName");
    fs::create_directory(root + "/Good");
    fs::create_directory_symlink("/proc", root + "/ToProc");

    // These are the paths CheckServerFolder refuses for browsing. Unlike a missing folder, which
    // keeps the browser where it is, a refused one sends it back to the roots.
    for (const char* refused : {"/proc", "/sys/class", "/dev", "/a/../b", "music"}) {
        SCOPED_TRACE(refused);
        const std::string page = Body("Browsing=" + webtest::UrlEncode(refused) + "&Browsing-What=Media");
        EXPECT_TRUE(Has(page, std::string("Not an allowed folder: ") + refused)) << page;
        EXPECT_TRUE(Has(page, "Please choose a folder to browse:")) << "back at the roots";
    }
    // The message names the link as it was asked for, not the place it leads to.
    const std::string link = Body("Browsing=" + webtest::UrlEncode(root + "/ToProc") + "&Browsing-What=Media");
    EXPECT_TRUE(Has(link, "Not an allowed folder: " + root + "/ToProc"));

    const std::string page = Body("Browsing=" + webtest::UrlEncode(root) + "&Browsing-What=Media");
    // The undecodable byte is shown as the replacement character U+FFFD, and the name is plain
    // text without a link: it could not be sent back as the path of a request. Its neighbour Good
    // is linked as usual.
    EXPECT_TRUE(Has(page, "Bad&#65533;Name<br/>")) << page;
    EXPECT_FALSE(Has(page, ">Bad&#65533;Name</a>"));
    EXPECT_TRUE(Has(page, ">Good</a>"));
}

TEST_F(FoldersPage, AnotherComputerNeedsAPinSessionToBrowseOrAdd)
{
    const std::string browse = "Browsing=%2F&Browsing-What=Media";
    const std::string add = "Add-Media-Folder=" + webtest::UrlEncode(music);

    // While no PIN is set, another computer can neither look through the folders nor change the
    // lists. The empty list afterwards shows that the refused request did not write before it was
    // turned away.
    EXPECT_EQ(Run(browse, 0, true).status, 403);
    EXPECT_EQ(Run(add, 0, true).status, 403);
    EXPECT_EQ(List(0, "MediaFoldersWatch.txt"), "");
    EXPECT_EQ(Run("", 0, true).status, 200) << "the lists themselves";
    // The same request from the computer itself needs no PIN session.
    EXPECT_EQ(Run(browse, 0, false).status, 200);

    ASSERT_TRUE(pins->StorePin(XStr(u"4321")));
    EXPECT_EQ(Run(browse, 0, true).status, 403) << "a PIN alone is not a session";
    // This answer goes nowhere; it only carries the cookie that the PIN authority puts into it.
    NPT_HttpResponse login(200, "OK");
    pins->SetPinCookie(login, XStr(u"4321"));
    const NPT_String* setCookie = login.GetHeaders().GetHeaderValue("Set-Cookie");
    ASSERT_NE(setCookie, nullptr);
    const std::string header = *setCookie;
    const size_t equals = header.find('=');
    // Takes the text between the first "=" and the first ";". For "A=12; Path=/" that is two
    // characters from position 2, "12".
    const std::string cookie = header.substr(equals + 1, header.find(';') - equals - 1);
    EXPECT_EQ(Run(add, 0, true, {"Cookie: TundoUPnP-PIN=" + cookie}).status, 200);
    // A status of 200 alone could also be a page with an error, so the file is read to see that
    // the folder was added.
    EXPECT_EQ(List(0, "MediaFoldersWatch.txt"), music);
}

// A folder on a share that stops answering, met by the browser (its check or
// its listing) or by an added folder's check: the page says so, and neither
// list nor its file changes. Each call hangs until the case ends.
TEST_F(FoldersPage, AFolderThatDoesNotAnswerInTimeIsSaidAndChangesNothing)
{
    const std::string held = tree.Folder("music/held");
    SetList(2, "MediaFoldersWatch.txt", {jazz});
    SetList(2, "PlaylistFoldersWatch.txt", {lists});
    // The files are compared byte for byte, which also notices a changed order or line ending that
    // reading the lists back could hide.
    const std::string mediaBytes = filestest::ReadBytes(InstanceDir(2) + "/MediaFoldersWatch.txt");
    const std::string playlistBytes = filestest::ReadBytes(InstanceDir(2) + "/PlaylistFoldersWatch.txt");
    const std::string browse = "Browsing=" + webtest::UrlEncode(held) + "&Browsing-What=Media";
    const std::string statusRow = "<td>Folder did not answer in time: " + held + "</td>";
    // The same message has two places: the browser writes it into the row of its status, a refused
    // addition into the box at the top.
    const std::string notice = "<div class=\"tundostatus center\">Folder did not answer in time: " + held + "</div>";
    struct Case {
        const char* name;
        SiteFolderCall held;
        std::string fields;
        std::string text;
    } const cases[] = {
        {"browsing, the check hangs", SiteFolderCall::Check, browse, statusRow},
        {"browsing, the listing hangs", SiteFolderCall::Listing, browse, statusRow},
        {"adding a media folder", SiteFolderCall::Check, "Add-Media-Folder=" + webtest::UrlEncode(held), notice},
        {"adding a playlist folder", SiteFolderCall::Check, "Add-Playlist-Folder=" + webtest::UrlEncode(held), notice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hold for each case, so its count starts at nothing and a single held call can be
        // expected below. Only the named kind of call hangs: in the listing case the check before
        // it goes through.
        webtest::HeldFolder hold(held, {c.held});
        std::chrono::milliseconds limit = 300ms;
        std::optional<std::string> answer;

        const bool callHeld = hold.HoldOneMoreCall(limit, [&] {
            answer = BodyWithin(c.fields, hold, 2);
            // An assertion inside the lambda leaves just the lambda, so the answer is asserted
            // again below before it is used.
            ASSERT_TRUE(answer.has_value()) << "the page waited for the folder";
            EXPECT_TRUE(Has(*answer, c.text)) << *answer;
        });

        ASSERT_TRUE(answer.has_value());
        const std::string& page = *answer;
        EXPECT_TRUE(callHeld) << "the call was not made";
        EXPECT_EQ(hold.Held(c.held), 1) << "the call was made and held";
        EXPECT_FALSE(Has(page, "Add this folder"));
        EXPECT_FALSE(Has(page, "Folders changed."));
        // After browsing, the heading still names the folder, with the cell closed right behind it
        // where the add button would otherwise be. After an addition there is no browser on the
        // page, so the heading has to be absent.
        EXPECT_EQ(Has(page, "<th>In: " + held + "</th>"), c.fields == browse) << "the browser stays at the folder";
        EXPECT_EQ(filestest::ReadBytes(InstanceDir(2) + "/MediaFoldersWatch.txt"), mediaBytes);
        EXPECT_EQ(filestest::ReadBytes(InstanceDir(2) + "/PlaylistFoldersWatch.txt"), playlistBytes);
        EXPECT_EQ(Posted(), "");
    }
}

// The whole site, on a real socket: one request of the browser into a folder
// that hangs (until the test ends) holds the site only as long as its bound.
// It answers with the message, and the pages asked for meanwhile (the status
// poll, the status page, the style sheet) answer too, all within the limit
// from the browser's request: its calls are given up a tenth of the limit
// before, so that writing its answer and theirs does not run past it. (A
// limit of 10 s leaves a loaded machine a second for that.)
TEST_F(FoldersPage, TheSiteAnswersWhileTheBrowserWaitsForAFolderThatHangs)
{
    const std::string held = tree.Folder("music/held");
    // The server is asked for port 0 and then tells the port it really got, so that tests running
    // side by side do not collide.
    std::unique_ptr<TundoWCServer> server = StartWebConfigServer(0);
    const uint16_t port = server->GetPort();
    ASSERT_NE(port, 0);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    using Clock = std::chrono::steady_clock;
    // The time is taken by the thread that read the answer. Taken when the test collects the
    // futures, it would include the wait for the others.
    struct Answer {
        kittest::RawResponse response;
        Clock::time_point at;
    };
    // Each request has a connection of its own, so none of them can be held up behind another on
    // the same socket.
    auto send = [port](const std::string& request) {
        kittest::RawClient client(port);
        EXPECT_TRUE(client.Connected() && client.Send(request));
        kittest::RawResponse response = client.Read(120000, false);
        return Answer{std::move(response), Clock::now()};
    };
    constexpr auto limit = 10s;
    // Set before the request is sent, since the limit has to be in force when the browser's call
    // begins.
    SetTestFolderWaitLimit(limit);
    webtest::HeldFolder hold(held, {SiteFolderCall::Check});

    const Clock::time_point sent = Clock::now();
    auto browse = std::async(std::launch::async, [&] {
        return send(webtest::SiteRequest("POST", "/folders", host, {"Content-Type: application/x-www-form-urlencoded"},
                                         "Browsing=" + webtest::UrlEncode(held) +
                                             "&Browsing-What=Media&TundoCSRF=" + SiteFormToken()));
    });
    // The other pages are asked for only once the browser's call hangs, so they really meet a site
    // with a waiting request.
    ASSERT_TRUE(hold.WaitUntilHeld(SiteFolderCall::Check, 1));
    std::vector<std::pair<std::string, std::future<Answer>>> others;
    for (const char* path : {"/status", "/", "/tundo.css"})
        others.emplace_back(path, std::async(std::launch::async, [&send, &host, path] {
                                return send(webtest::SiteRequest("GET", path, host));
                            }));
    // A bound against hanging that is still far short of the hang.
    const auto bound = Clock::now() + 3 * limit;
    const bool browseAnswered = browse.wait_until(bound) == std::future_status::ready;
    // Results are only recorded here and asserted after the release. An assertion that left the
    // test earlier would have to wait in the destructors of the futures for requests that still
    // hang.
    std::vector<bool> othersAnswered;
    for (auto& [path, answer] : others)
        othersAnswered.push_back(answer.wait_until(bound) == std::future_status::ready);
    hold.Release();

    ASSERT_TRUE(browseAnswered) << "the browser waited for the folder";
    const Answer browsed = browse.get();
    EXPECT_EQ(browsed.response.status, 200);
    EXPECT_TRUE(Has(browsed.response.body, "<td>Folder did not answer in time: " + held + "</td>"))
        << browsed.response.body;
    EXPECT_FALSE(Has(browsed.response.body, "Add this folder"));
    EXPECT_LE(browsed.at - sent, limit) << "the browser answered past its limit";
    for (size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(others[i].first);
        ASSERT_TRUE(othersAnswered[i]) << "the page waited for the folder";
        const Answer answer = others[i].second.get();
        EXPECT_EQ(answer.response.status, 200);
        // Measured from the browser's request although these were sent later, so their own time is
        // less than the limit. A page queued behind the browser until the folder was released
        // would miss it.
        EXPECT_LE(answer.at - sent, limit) << "the page waited past the browser's limit";
    }
    EXPECT_EQ(hold.Held(SiteFolderCall::Check), 1);
}

// A folder that never answers leaves a thread behind for each request that
// gave up on it, up to the cap of its share. Past the cap a request answers
// at once with the message, long before its deadline, and starts no thread;
// once the share answers again, its folders are browsed as before.
TEST_F(FoldersPage, ThreadsLeftBehindStopAtTheCapOfTheirShare)
{
    const std::string held = tree.Folder("music/held");
    const std::string browse = "Browsing=" + webtest::UrlEncode(held) + "&Browsing-What=Media";
    const std::string message = "Folder did not answer in time: " + held;
    SetList(0, "MediaFoldersWatch.txt", {jazz});
    webtest::HeldFolder hold(held, {SiteFolderCall::Check});

    std::chrono::milliseconds limit = 50ms;
    // Each round ends with the message while its call stays behind in the folder, so after the
    // last one the share has exactly as many calls as it may have.
    for (size_t i = 0; i < kMaxCallsPerShare; ++i) {
        ASSERT_TRUE(hold.HoldOneMoreCall(limit, [&] {
            const std::optional<std::string> page = BodyWithin(browse, hold);
            ASSERT_TRUE(page.has_value()) << "request " << i << " waited for the folder";
            ASSERT_TRUE(Has(*page, message)) << *page;
        })) << "request " << i << " left no call held";
    }
    ASSERT_TRUE(hold.WaitUntilHeld(SiteFolderCall::Check, static_cast<int>(kMaxCallsPerShare)));
    // Giving up on a call does not give its place back. If it did, the number of hanging threads
    // would have no bound.
    EXPECT_EQ(UserFileCallsRunning(), kMaxCallsPerShare) << "each held call counts until it ends";
    // With ten minutes to wait, an answer within the 30 s of BodyWithin cannot come from the
    // deadline. It shows that the request past the cap was turned away without waiting.
    SetTestFolderWaitLimit(10min);
    const std::optional<std::string> pastTheCap = BodyWithin(browse, hold);
    const std::optional<std::string> addPastTheCap = BodyWithin("Add-Media-Folder=" + webtest::UrlEncode(held), hold);
    // Both numbers are read before the release, after which the held calls end and the running
    // ones drop to zero.
    const int heldCalls = hold.Held(SiteFolderCall::Check);
    const size_t running = UserFileCallsRunning();
    hold.Release();
    const bool ended = concurrencytest::Eventually([] { return UserFileCallsRunning() == 0; });
    // Once the held calls have ended their places are free again, and the folder, which is empty,
    // is browsed normally.
    const std::string afterwards = Body("Browsing=" + webtest::UrlEncode(held) + "&Browsing-What=Media");

    ASSERT_TRUE(pastTheCap.has_value()) << "a request past the cap waited for the folder";
    EXPECT_TRUE(Has(*pastTheCap, "<td>" + message + "</td>")) << *pastTheCap;
    ASSERT_TRUE(addPastTheCap.has_value()) << "an added folder past the cap waited for the folder";
    // Only the message itself is compared, since an addition puts it into the status box and not
    // into a table cell.
    EXPECT_TRUE(Has(*addPastTheCap, message)) << *addPastTheCap;
    EXPECT_EQ(heldCalls, static_cast<int>(kMaxCallsPerShare)) << "a request past the cap started a call";
    EXPECT_EQ(running, kMaxCallsPerShare);
    EXPECT_EQ(List(0, "MediaFoldersWatch.txt"), jazz);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(Has(afterwards, "<td>Folder is empty.</td>")) << afterwards;
}

// The fields of a request of the browser at folder.
std::string BrowseFields(const std::string& folder)
{
    return "Browsing=" + webtest::UrlEncode(folder) + "&Browsing-What=Media";
}

// A share that stops answering (here a folder the test's mount table makes a
// mount point of its own, whose checks and listings hang until the test ends)
// holds only its own folders, however often they are browsed: past the cap of
// its share they answer at once with the message, while a folder of another
// mount answers as ever, and so do "Add this folder" and the folder that
// holds the share's mount point, which lists it without asking it anything.
TEST_F(FoldersPage, AShareThatStopsAnsweringHoldsOnlyItsOwnFolders)
{
    const std::string held = tree.Folder("music/held");
    const std::string inside = tree.Folder("music/held/inside");
    const std::string other = tree.Folder("music/other");
    filestest::WriteBytes(other + "/a.flac", "x");
    SetTestMountPoints({held});
    // The mount points are shared by the whole process, so they are cleared even when an assertion
    // leaves the test early. Declared before the hold, this runs after the hold is gone.
    const CallOnDestroy unmount([] { SetTestMountPoints({}); });
    webtest::HeldFolder hold(held, {SiteFolderCall::Check, SiteFolderCall::Listing});

    std::chrono::milliseconds limit = 50ms;
    for (size_t i = 0; i < kMaxCallsPerShare; ++i) {
        // Even rounds ask for the mount point and odd ones for the folder below it. Neither
        // reaches the cap alone, so the refusal that follows shows that calls are counted for the
        // share and not for each folder.
        const std::string& folder = i % 2 == 0 ? held : inside;
        ASSERT_TRUE(hold.HoldOneMoreCall(limit, [&] {
            const std::optional<std::string> page = BodyWithin(BrowseFields(folder), hold);
            ASSERT_TRUE(page.has_value()) << "request " << i << " waited for the folder";
            ASSERT_TRUE(Has(*page, "<td>Folder did not answer in time: " + folder + "</td>")) << *page;
        })) << "request " << i << " left no call held";
    }
    SetTestFolderWaitLimit(10min);
    const std::optional<std::string> pastTheCap = BodyWithin(BrowseFields(inside), hold);
    // A hanging request may be stuck in its check or in its listing, so the cap is compared with
    // the sum of both.
    const int heldCalls = hold.Held(SiteFolderCall::Check) + hold.Held(SiteFolderCall::Listing);
    const std::optional<std::string> elsewhere = BodyWithin(BrowseFields(other), hold);
    const std::optional<std::string> holding = BodyWithin(BrowseFields(music), hold);
    const std::optional<std::string> added = BodyWithin("Add-Media-Folder=" + webtest::UrlEncode(other), hold);
    hold.Release();

    ASSERT_TRUE(pastTheCap.has_value()) << "a request past the share's cap waited for it";
    EXPECT_TRUE(Has(*pastTheCap, "<td>Folder did not answer in time: " + inside + "</td>")) << *pastTheCap;
    EXPECT_EQ(heldCalls, static_cast<int>(kMaxCallsPerShare)) << "a request past the cap made a call";
    ASSERT_TRUE(elsewhere.has_value()) << "a folder of another mount waited for the share";
    EXPECT_TRUE(Has(*elsewhere, "<td>Found 1 files and 0 folders</td>")) << *elsewhere;
    ASSERT_TRUE(holding.has_value()) << "the folder that holds the share's mount point waited for it";
    // The three folders are jazz, held and other. The share's mount point is listed by name like
    // the rest, and inside, a level deeper, does not count.
    EXPECT_TRUE(Has(*holding, "<td>Found 0 files and 3 folders</td>")) << *holding;
    EXPECT_TRUE(Has(*holding, ">held</a><br/>")) << *holding;
    ASSERT_TRUE(added.has_value()) << "adding a folder of another mount waited for the share";
    EXPECT_TRUE(Has(*added, "Folders changed.")) << *added;
    EXPECT_EQ(List(0, "MediaFoldersWatch.txt"), other);
}

// The calls that shares which stopped answering leave behind stop at a guard
// over all shares together: once two shares are browsed to their caps, a
// third that stops answering is asked once, and then its folders answer at
// once with the message; a folder of a mount whose calls answer is browsed
// as ever.
TEST_F(FoldersPage, PastTheGuardOfAllSharesAShareThatLeftCallsBehindAnswersAtOnce)
{
    // Two shares filled to their caps have to be enough to reach the guard. If the constants are
    // changed so that they are not, the test stops compiling instead of testing nothing.
    static_assert(2 * kMaxCallsPerShare >= kMaxCallsLeftBehindAnywhere);
    const std::vector<std::string> shares = {tree.Folder("shares/a"), tree.Folder("shares/b"),
                                             tree.Folder("shares/c")};
    SetTestMountPoints(shares);
    const CallOnDestroy unmount([] { SetTestMountPoints({}); });
    webtest::HeldFolder hold(shares, {SiteFolderCall::Check, SiteFolderCall::Listing});
    const std::string message = "<td>Folder did not answer in time: " + shares[2] + "</td>";

    std::chrono::milliseconds limit = 20ms;
    for (size_t share = 0; share < 2; ++share) {
        for (size_t i = 0; i < kMaxCallsPerShare; ++i) {
            ASSERT_TRUE(hold.HoldOneMoreCall(limit, [&] {
                const std::optional<std::string> page = BodyWithin(BrowseFields(shares[share]), hold);
                ASSERT_TRUE(page.has_value()) << "share " << share << ", request " << i << " waited for the folder";
            })) << "share " << share << ", request " << i << " left no call held";
        }
    }
    ASSERT_GE(UserFileCallsLeftBehind(), kMaxCallsLeftBehindAnywhere);
    std::optional<std::string> first;
    // The third share has no call left behind yet, so it is still asked although the guard is
    // reached. That one call then hangs, and this is what makes the next request answer at once.
    const bool firstHeld = hold.HoldOneMoreCall(limit, [&] { first = BodyWithin(BrowseFields(shares[2]), hold); });
    // As in the tests above, the long limit tells an immediate refusal from one that came by
    // waiting.
    SetTestFolderWaitLimit(10min);
    const std::optional<std::string> second = BodyWithin(BrowseFields(shares[2]), hold);
    const int heldCalls = hold.Held(SiteFolderCall::Check) + hold.Held(SiteFolderCall::Listing);
    // The folder lies on a mount without calls left behind. The guard must not touch it, or two
    // dead shares would block the whole browser.
    const std::optional<std::string> healthy = BodyWithin(BrowseFields(jazz), hold);
    hold.Release();

    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(firstHeld) << "the third share was not asked";
    EXPECT_TRUE(Has(*first, message)) << *first;
    ASSERT_TRUE(second.has_value()) << "a share with calls left behind was waited for past the guard";
    EXPECT_TRUE(Has(*second, message)) << *second;
    // Two full shares and the single call of the third. One more would mean that the second
    // request to it was let through.
    EXPECT_EQ(heldCalls, static_cast<int>(2 * kMaxCallsPerShare + 1)) << "past the guard a call was made";
    ASSERT_TRUE(healthy.has_value()) << "a folder whose mount answers waited past the guard";
    EXPECT_TRUE(Has(*healthy, "<td>Folder is empty.</td>")) << *healthy;
}


} // namespace
