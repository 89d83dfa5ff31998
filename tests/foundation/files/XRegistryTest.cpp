/*
 * Checks a registry whose keys are folders and whose values are single files, all inside a
 * temporary tree. Tests work at two levels: the WriteRegistryValue, ReadRegistryString and
 * CreateRegistryKey calls take UTF-16 names and Windows-style roots, while platform::RegistryKey
 * opens a base folder plus components and reports failures through errno. Many tests write through
 * a call and then list names or modes on disk, so the layout itself is part of what is checked.
 * Later tests bring in links, dead writers, competing processes and dropped privileges. Each
 * fixture test gets a fresh tree and environment, so none relies on values left by another.
 */
#include "foundation/files/XRegistry.h"
#include "platform/RegistryStore.h"
#include "tests/support/FilesTestSupport.h"
#include "tests/support/HelperProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace filestest;

namespace {

// A string value as stored: UTF-16LE with its terminating NUL.
std::u16string WithNul(std::u16string_view text)
{
    std::u16string value(text);
    value.push_back(0);
    return value;
}

// Size in bytes as the registry calls take it: two for each UTF-16 unit, with the terminator
// counted when the value has one. WithNul(u"x") has 2 units and so gives 4.
uint32_t Bytes(const std::u16string& value)
{
    return static_cast<uint32_t>(value.size() * 2);
}

class XRegistry : public ::testing::Test {
protected:
    // The tree comes before the environment because the environment is built from it. Members are
    // destroyed in reverse order, so the tree outlives the environment.
    TempTree tree;
    IsolatedEnvironment environment {tree};

    // Folder of the default product key in the user's store. The leading Software component of the
    // key path has no folder of its own; only the two components after it appear below config.
    std::string ProductFolder() const { return tree.Path("config/Vellumbra/Tonewright"); }
};

// The reported size counts the stored bytes, terminator included, while the returned text ends
// before it: 18 characters and a NUL are 19 units, so 38 bytes.
TEST_F(XRegistry, StringRoundTripInTheUsersStore)
{
    std::u16string value = WithNul(u"0a1b2c3d-4e5f-6a7b");

    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"CD-PellicorGUID"));
    uint32_t size = 0;
    XStr read = ReadRegistryString(u"CD-PellicorGUID", std::nullopt, nullptr, &size);

    EXPECT_EQ(U8(read), "0a1b2c3d-4e5f-6a7b");
    EXPECT_EQ(size, Bytes(value));
    EXPECT_TRUE(Exists(ProductFolder() + "/CD-PellicorGUID.value"));
    // In the user's store folders and files are closed to everyone but the owner. The machine
    // store has other modes, see MachineWritesNeedRoot.
    EXPECT_EQ(ModeOf(ProductFolder()), 0700u);
    EXPECT_EQ(ModeOf(ProductFolder() + "/CD-PellicorGUID.value"), 0600u);
}

// Whichever spelling is written first names the folder and the file. Later calls that differ only
// in ASCII case must find those entries instead of making new ones beside them.
TEST_F(XRegistry, NamesAndKeyPathsIgnoreAsciiCase)
{
    std::u16string value = WithNul(u"/usr/lib/decoder/flac.so");
    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"flac", HKEY_CURRENT_USER,
        u"Software\\Vellumbra\\Tonewright\\DecoderCache64"));

    EXPECT_EQ(U8(ReadRegistryString(u"FLAC", HKEY_CURRENT_USER, u"SOFTWARE\\vellumbra\\TONEWRIGHT\\decodercache64")),
        "/usr/lib/decoder/flac.so");
    std::u16string other = WithNul(u"second");
    ASSERT_TRUE(WriteRegistryValue(other.data(), Bytes(other), REG_SZ, u"Flac", HKEY_CURRENT_USER,
        u"software\\Vellumbra\\Tonewright\\DECODERCACHE64"));
    // Two writes under different spellings leave one folder and one file, both with the first
    // spelling. The second write replaced the contents, which the last read confirms.
    EXPECT_EQ(ListNames(ProductFolder()), (std::vector<std::string> {".lock", "DecoderCache64"}));
    EXPECT_EQ(ListNames(ProductFolder() + "/DecoderCache64"), (std::vector<std::string> {"flac.value"}));
    EXPECT_EQ(U8(ReadRegistryString(u"flac", HKEY_CURRENT_USER, u"Software\\Vellumbra\\Tonewright\\DecoderCache64")),
        "second");
}

TEST_F(XRegistry, ReadStringCases)
{
    auto key = CreateRegistryKey(KEY_WRITE);
    ASSERT_NE(key, nullptr);
    const uint32_t dword = 7;
    ASSERT_TRUE(key->SetValue(u"Number", REG_DWORD, &dword, 4));
    // Stored without a terminator, so the reader has to take the end of the data as the end of the
    // text.
    const std::u16string unterminated = u"whole";
    ASSERT_TRUE(key->SetValue(u"NoNul", REG_SZ, unterminated.data(), Bytes(unterminated)));
    const std::u16string expand = WithNul(u"%HOME%/music");
    ASSERT_TRUE(key->SetValue(u"Expand", REG_EXPAND_SZ, expand.data(), Bytes(expand)));
    // The length 13 is passed because the constructor would otherwise stop at the first NUL and
    // lose the second text.
    const std::u16string twoTexts = std::u16string(u"first\0second\0", 13);
    ASSERT_TRUE(key->SetValue(u"Embedded", REG_SZ, twoTexts.data(), Bytes(twoTexts)));
    ASSERT_TRUE(key->SetValue(u"Empty", REG_SZ, nullptr, 0));
    struct Case {
        const char16_t* name;
        const char* text;
        uint32_t size;
    };
    // Size and text are independent. A value that is not a string gives empty text but still
    // reports its 4 bytes. Text stops at the first NUL while the size covers everything: "first",
    // NUL, "second", NUL are 13 units, so 26 bytes. An expandable string comes back with its
    // variable unexpanded.
    const Case cases[] = {
        {u"Number", "", 4},
        {u"NoNul", "whole", 10},
        {u"Expand", "%HOME%/music", 26},
        {u"Embedded", "first", 26},
        {u"Empty", "", 0},
        {u"Missing", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U8(XStr(c.name)));
        // A start value that no case expects, so a call that left size untouched would show up,
        // above all for the missing value, which must report 0.
        uint32_t size = 12345;

        XStr text = ReadRegistryString(c.name, std::nullopt, nullptr, &size);

        EXPECT_EQ(U8(text), c.text);
        EXPECT_EQ(size, c.size);
    }
}

TEST_F(XRegistry, TypedValuesKeepTheirBytes)
{
    auto key = CreateRegistryKey(KEY_ALL_ACCESS);
    ASSERT_NE(key, nullptr);
    // Zero bytes at the start and end and a 0xFF show that binary data is neither cut at a NUL nor
    // converted as text.
    const uint8_t blob[] = {0, 1, 2, 0xFF, 0};
    ASSERT_TRUE(key->SetValue(u"Blob", REG_BINARY, blob, sizeof blob));

    uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(key->QueryValue(u"Blob", type, data));

    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(blob), sizeof blob));
    // Deleting ignores case as reading does: "blob" removes "Blob". The second delete returns
    // false because nothing is left to remove.
    ASSERT_TRUE(key->DeleteValue(u"blob"));
    EXPECT_FALSE(key->QueryValue(u"Blob", type, data));
    EXPECT_FALSE(key->DeleteValue(u"Blob"));
}

// Both keys stand for the same folder and differ only in their access mask, so every refusal below
// comes from the mask and not from the folder.
TEST_F(XRegistry, AccessMaskLimitsTheKey)
{
    auto readOnly = CreateRegistryKey(KEY_QUERY_VALUE);
    auto writeOnly = CreateRegistryKey(KEY_WRITE);
    ASSERT_NE(readOnly, nullptr);
    ASSERT_NE(writeOnly, nullptr);
    const uint32_t one = 1;
    uint32_t type = 0;
    std::string data;

    EXPECT_FALSE(readOnly->SetValue(u"V", REG_DWORD, &one, 4));
    ASSERT_TRUE(writeOnly->SetValue(u"V", REG_DWORD, &one, 4));
    // The value exists by now, since the line above wrote it. The query fails only because
    // KEY_WRITE holds no right to read.
    EXPECT_FALSE(writeOnly->QueryValue(u"V", type, data));
    EXPECT_TRUE(readOnly->QueryValue(u"V", type, data));
}

// Only the product key and keys below it can be opened. Its parent is refused as well as an
// unrelated path, and an explicitly empty path does not fall back to the default one. Reading
// under such a key gives an empty string instead of an error.
TEST_F(XRegistry, KeysOutsideTheProductKeyAndEmptyPathsDoNotOpen)
{
    EXPECT_EQ(CreateRegistryKey(KEY_READ, HKEY_CURRENT_USER, u""), nullptr);
    EXPECT_EQ(CreateRegistryKey(KEY_READ, HKEY_CURRENT_USER, u"Software\\Other\\Product"), nullptr);
    EXPECT_EQ(CreateRegistryKey(KEY_READ, HKEY_CURRENT_USER, u"Software\\Vellumbra"), nullptr);
    EXPECT_EQ(ReadRegistryString(u"{28222b79-3ccc-4798-b5c7-1aaa2c74daf0}", HKEY_LOCAL_MACHINE,
                  u"SOFTWARE\\Microsoft\\Windows Server\\Media Streaming\\Folders")
                  .GetLength(),
        0);
}

// A path passed in is counted from the root and not from the product key. Were it appended to the
// default path, a Software folder would appear inside the product folder.
TEST_F(XRegistry, AGivenPathReplacesTheProductPath)
{
    auto key = CreateRegistryKey(KEY_WRITE, std::nullopt, u"Software\\Vellumbra\\Tonewright\\DecoderCache64");
    ASSERT_NE(key, nullptr);

    EXPECT_TRUE(Exists(ProductFolder() + "/DecoderCache64"));
    EXPECT_FALSE(Exists(ProductFolder() + "/Software"));
}

TEST_F(XRegistry, TheDefaultProductPathCanBeChanged)
{
    // The default path is state shared by the whole process, so it has to be put back before the
    // test ends.
    SetRegistryProductKeyPath(XStr(u"Software\\Vellumbra\\Tonewright\\Elsewhere"));
    std::u16string value = WithNul(u"x");
    // The result is kept and checked only after the path is restored. An ASSERT here would return
    // from the test early and leave the changed path to later tests.
    bool written = WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"Name");
    SetRegistryProductKeyPath(XStr(kProductKeyPath));

    EXPECT_TRUE(written);
    EXPECT_TRUE(Exists(ProductFolder() + "/Elsewhere/Name.value"));
}

// Key components and value names are encoded before they become file names, so dots and slashes in
// them cannot lead out of the product folder. Both writes succeed and the value can be read back
// under its original name.
TEST_F(XRegistry, NamesThatCouldChangeThePathAreEncoded)
{
    std::u16string value = WithNul(u"x");

    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"../../escaped"));
    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"", HKEY_CURRENT_USER,
        u"Software\\Vellumbra\\Tonewright\\..\\.hidden"));

    EXPECT_EQ(U8(ReadRegistryString(u"../../escaped")), "x");
    EXPECT_FALSE(Exists(tree.Path("escaped.value")));
    EXPECT_FALSE(Exists(tree.Path("config/escaped.value")));
    // A slash becomes %2F anywhere, a dot becomes %2E only at the start. "../../escaped" thus
    // turns into "%2E.%2F..%2Fescaped", and the key component ".." into the plain folder "%2E.".
    // Names that start with a dot, such as .lock, therefore cannot collide with an encoded name.
    EXPECT_EQ(ListNames(ProductFolder()),
        (std::vector<std::string> {"%2E.", "%2E.%2F..%2Fescaped.value", ".lock"}));
    EXPECT_EQ(ListNames(ProductFolder() + "/%2E."), (std::vector<std::string> {"%2Ehidden"}));
    // An empty value name is stored under the fixed name "(default)", not under the "%" that
    // EncodeRegistryName gives for an empty string.
    EXPECT_EQ(ListNames(ProductFolder() + "/%2E./%2Ehidden"), (std::vector<std::string> {"(default).value"}));
}

// A key folder that is a link is never walked through: the value would land
// wherever the link points. A link whose name differs from the key's only in
// case is passed by: the key gets a real folder of its own.
TEST_F(XRegistry, ALinkedKeyFolderIsRefused)
{
    // linkName is the link placed in the product folder, keyPath the key as the upper calls take
    // it, and components the same key relative to the product folder for OpenIn.
    struct Case {
        const char* name;
        const char* linkName;
        const char16_t* keyPath;
        std::vector<std::string> components;
        bool refused;
    } const cases[] = {
        {.name = "link named as the key", .linkName = "DecoderCache64",
            .keyPath = u"Software\\Vellumbra\\Tonewright\\DecoderCache64", .components = {"DecoderCache64"},
            .refused = true},
        {.name = "link above the key", .linkName = "Outer", .keyPath = u"Software\\Vellumbra\\Tonewright\\Outer\\Inner",
            .components = {"Outer", "Inner"}, .refused = true},
        {.name = "link named as the key but for case", .linkName = "devices",
            .keyPath = u"Software\\Vellumbra\\Tonewright\\Devices", .components = {"Devices"}, .refused = false},
    };
    std::u16string value = WithNul(u"/usr/lib/decoder/flac.so");
    // This write creates the product folder, without which the symlink calls below would have no
    // parent to go into.
    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"Marker"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string elsewhere = tree.Folder(std::string("elsewhere-") + c.linkName);
        // The link's target already holds an Inner folder. In the "link above the key" case the
        // path would resolve if the link were followed, so a failure really comes from refusing
        // the link.
        std::string inner = tree.Folder(std::string("elsewhere-") + c.linkName + "/Inner");
        std::string link = ProductFolder() + "/" + c.linkName;
        ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);

        bool written = WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"flac", HKEY_CURRENT_USER, c.keyPath);
        XStr read = ReadRegistryString(u"flac", HKEY_CURRENT_USER, c.keyPath);
        platform::RegistryKey key;
        bool opened = platform::RegistryKey::OpenIn(ProductFolder(), platform::RegistryScope::User, c.components, key);
        // errno is saved at once because later calls may overwrite it. It means something only
        // after a failure, so success is recorded as 0.
        int openError = opened ? 0 : errno;

        EXPECT_EQ(written, !c.refused);
        EXPECT_EQ(U8(read), c.refused ? "" : "/usr/lib/decoder/flac.so");
        EXPECT_EQ(opened, !c.refused);
        EXPECT_EQ(openError, c.refused ? ELOOP : 0);
        EXPECT_EQ(ListNames(elsewhere), std::vector<std::string> {"Inner"}) << "nothing written through the link";
        EXPECT_EQ(ListNames(inner), std::vector<std::string> {});
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it. The link must still be
        // there, neither removed nor replaced by a folder.
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// A key holds its folder open: a link put in place of the folder after the
// key was opened changes nothing about where its values go.
TEST_F(XRegistry, AnOpenKeyKeepsWritingToItsOwnFolder)
{
    platform::RegistryKey key;
    ASSERT_TRUE(platform::RegistryKey::OpenIn(ProductFolder(), platform::RegistryScope::User, {"Cache"}, key)) << errno;
    std::string elsewhere = tree.Folder("elsewhere");
    // The folder moves away and a link takes over its old name. A key that looked up its path
    // again would now write into elsewhere.
    ASSERT_EQ(rename((ProductFolder() + "/Cache").c_str(), (ProductFolder() + "/Moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (ProductFolder() + "/Cache").c_str()), 0);

    ASSERT_TRUE(key.SetValue("Name", REG_SZ, "value")) << errno;
    uint32_t type = 0;
    std::string data;
    ASSERT_TRUE(key.QueryValue("Name", type, data)) << errno;

    EXPECT_EQ(data, "value");
    EXPECT_EQ(ListNames(ProductFolder() + "/Moved"), (std::vector<std::string> {"Name.value"}));
    EXPECT_EQ(ListNames(elsewhere), std::vector<std::string> {});
    ASSERT_TRUE(key.DeleteValue("Name")) << errno;
    EXPECT_EQ(ListNames(ProductFolder() + "/Moved"), std::vector<std::string> {});
}

// Writers killed mid-write leave "<value file>.p<pid>.<n>.tmp" files; the
// next write of that value removes those of writers that no longer run.
TEST_F(XRegistry, TemporaryFilesOfKilledWritersGoAtTheNextWrite)
{
    std::u16string value = WithNul(u"x");
    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"Shared"));
    // A process id that is surely dead: a child that only exits.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // Waiting for the child also reaps it. Until then it would remain as a zombie whose process id
    // still counts as existing.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string folder = ProductFolder();
    const std::string deadWriters[] = {folder + "/Shared.value.p" + std::to_string(dead) + ".7.tmp",
        folder + "/Shared.value.p" + std::to_string(dead) + ".8.tmp"};
    // Three files that must survive: one of a process that still runs (this one), one that belongs
    // to another value, and one whose name has an extra part between the number and .tmp and so
    // does not fit the pattern.
    const std::string kept[] = {folder + "/Shared.value.p" + std::to_string(getpid()) + ".3.tmp",
        folder + "/Other.value.p" + std::to_string(dead) + ".1.tmp",
        folder + "/Shared.value.p" + std::to_string(dead) + ".1.rewrite.tmp"};
    for (const std::string& name : deadWriters)
        WriteBytes(name, "partial");
    for (const std::string& name : kept)
        WriteBytes(name, "partial");

    ASSERT_TRUE(WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"Shared"));

    for (const std::string& name : deadWriters)
        EXPECT_FALSE(Exists(name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(Exists(name)) << name;
}

// This suite has a name of its own because GoogleTest does not allow TEST and TEST_F to share one
// suite name.
TEST(XRegistryNames, Encoding)
{
    struct Case {
        const char* name;
        const char* encoded;
    };
    // Bytes outside ASCII are encoded one by one, so the two UTF-8 bytes of one letter give
    // %C3%A9. The percent sign itself becomes %25, which leaves a lone "%" free to stand for the
    // empty name.
    const Case cases[] = {
        {"CD-PellicorGUID", "CD-PellicorGUID"},
        {"{28222b79-3ccc}", "{28222b79-3ccc}"},
        {"a/b", "a%2Fb"},
        {".x", "%2Ex"},
        {"x.y", "x.y"},
        {"100%", "100%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"", "%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::EncodeRegistryName(c.name), c.encoded);
    }
}

const std::string kHelper = FILES_HELPER;

// Both helpers write the same value "Shared" and one value of their own in a common subkey, which
// exercises the creation of folders and the replacement of files at the same time.
TEST_F(XRegistry, TwoProcessesWritingAtOnce)
{
    testsupport::HelperProcess first(kHelper, {"registry-write", "1", "150"});
    testsupport::HelperProcess second(kHelper, {"registry-write", "2", "150"});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(second.Started());

    EXPECT_EQ(first.WaitExit(std::chrono::seconds(120)), 0);
    EXPECT_EQ(second.WaitExit(std::chrono::seconds(120)), 0);

    std::string shared = U8(ReadRegistryString(u"Shared"));
    // Either process may write last, but the last write of all is also the last one of its
    // process. With 150 rounds counted from 0 that is number 149; an earlier number or mixed text
    // would mean a lost or torn write.
    EXPECT_TRUE(shared == "writer 1 value 149" || shared == "writer 2 value 149") << shared;
    const char16_t* cache = u"Software\\Vellumbra\\Tonewright\\DecoderCache64";
    EXPECT_EQ(U8(ReadRegistryString(u"Writer1", HKEY_CURRENT_USER, cache)), "writer 1 value 149");
    EXPECT_EQ(U8(ReadRegistryString(u"Writer2", HKEY_CURRENT_USER, cache)), "writer 2 value 149");
    // The full listings also show that no temporary file was left behind by either writer.
    EXPECT_EQ(ListNames(ProductFolder()), (std::vector<std::string> {".lock", "DecoderCache64", "Shared.value"}));
    EXPECT_EQ(ListNames(ProductFolder() + "/DecoderCache64"),
        (std::vector<std::string> {"Writer1.value", "Writer2.value"}));
}

TEST_F(XRegistry, MachineWritesNeedRoot)
{
    std::string machineRoot = tree.Path("etc/Vellumbra/Tonewright");
    // Only root can prepare the machine key, so this part is skipped for other users. The 4 bytes
    // are the letter a and a NUL in UTF-16LE. Modes 0755 and 0644 let everyone read but only the
    // owner write.
    if (geteuid() == 0) {
        platform::RegistryKey key;
        ASSERT_TRUE(platform::RegistryKey::OpenIn(machineRoot, platform::RegistryScope::Machine, {"Existing"}, key)) << errno;
        ASSERT_TRUE(key.SetValue("DefaultUserPath", REG_SZ, std::string("a\0\0\0", 4))) << errno;
        EXPECT_EQ(ModeOf(machineRoot), 0755u);
        EXPECT_EQ(ModeOf(machineRoot + "/Existing/DefaultUserPath.value"), 0644u);
    }

    // The lambda returns an int, so the ASSERT macros, which return nothing, cannot be used in it.
    // A distinct number for each failed step is reported through the result instead.
    int code = RunUnprivileged([&]() -> int {
        std::u16string value = WithNul(u"/home/someone");
        if (WriteRegistryValue(value.data(), Bytes(value), REG_SZ, u"DefaultUserPath", HKEY_LOCAL_MACHINE,
                u"Software\\Vellumbra\\Tonewright"))
            return 10;
        platform::RegistryKey key;
        const bool opened = platform::RegistryKey::OpenIn(machineRoot, platform::RegistryScope::Machine, {"Existing"}, key);
        // errno is read only if SetValue has failed, thanks to the order of the || operands. The
        // step is skipped when the key did not open.
        if (geteuid() != 0 && opened && (key.SetValue("DefaultUserPath", REG_SZ, "x") || errno != EACCES))
            return 11;
        platform::RegistryKey created;
        if (platform::RegistryKey::OpenIn(machineRoot, platform::RegistryScope::Machine, {"New"}, created) || errno != EACCES)
            return 12;
        if (opened) {
            uint32_t type = 0;
            std::string data;
            if (!key.QueryValue("DefaultUserPath", type, data) || type != REG_SZ)
                return 13;
        }
        return 0;
    });

    // 120 is kept for the case that privileges could not be dropped, so the steps above must not
    // return it.
    if (code == 120)
        GTEST_SKIP() << "cannot drop privileges to nobody here";
    EXPECT_EQ(code, 0) << "10 machine write, 11 machine set, 12 machine key creation, 13 machine read";
    EXPECT_FALSE(Exists(machineRoot + "/New"));
}

} // namespace
