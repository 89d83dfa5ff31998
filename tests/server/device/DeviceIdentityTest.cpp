// The identity a server child's device is published under: its name, maker,
// UUID and port.
#include "server/device/DeviceIdentity.h"

#include "foundation/files/XRegistry.h"
#include "server/common/DataFolder.h"
#include "server/common/DefaultFiles.h"
#include "server/common/SettingsStore.h"

#include "tests/server/library/LibraryTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

class DeviceIdentityTest : public LibraryTest {};

TEST_F(DeviceIdentityTest, FriendlyNamesTurnTheSixUnsafeCharactersIntoHyphens)
{
    // An empty setting falls back to the default name for that instance number, while a name that
    // is set takes nothing from the instance: the last row passes 1 and gets no suffix. Each
    // unsafe character gives one hyphen, so the six in the fourth row give six; the ampersand, the
    // colon and characters beyond ASCII pass through.
    struct Case {
        std::u16string setting;
        int32_t instance;
        std::string name;
    } const cases[] = {
        {u"", 0, DefaultServerName(0).ToUtf8()},
        {u"", 3, DefaultServerName(3).ToUtf8()},
        {u"Den/Kitchen's", 0, "Den-Kitchen-s"},
        {u"<>\\/\"'", 0, "------"},
        {u"Caf\u00E9 & Bar: \U0001F3B5", 1, "Caf\xC3\xA9 & Bar: \xF0\x9F\x8E\xB5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.setting.c_str()).ToUtf8());
        EXPECT_EQ(MakeFriendlyName(XStr(c.setting.c_str()), c.instance), c.name);
    }
}

TEST_F(DeviceIdentityTest, PortsAre26125PlusTheInstanceKeptTo16Bits)
{
    // The sum is cut to 16 bits: 26125 + 39410 = 65535 still fits, 39411 makes 65536 and wraps to
    // 0, and 39412 wraps to 1.
    const std::pair<int32_t, uint16_t> cases[] = {{0, 26125}, {2, 26127}, {39410, 65535}, {39411, 0}, {39412, 1}};
    for (const auto& [instance, port] : cases)
        EXPECT_EQ(DevicePortFor(instance), port) << instance;
}

TEST_F(DeviceIdentityTest, TheManufacturerIsTheFirstLineOfItsFile)
{
    // An empty file gives an empty name, but a missing one gives the default, so the two must stay
    // distinct. Bytes that are not valid UTF-8 are read as Windows-1252: 0xE9 becomes C3 A9 and
    // 0x80 the euro sign, E2 82 AC.
    struct Case {
        const char* name;
        const char* bytes; // null: no file
        size_t size;
        std::string manufacturer;
    } const cases[] = {
        {"CR LF and a second line", "Acme\r\nSecond line", 17, "Acme"},
        {"a lone CR", "Acme\rmore text", 14, "Acme"},
        {"a lone LF", "Acme Audio\nmore", 15, "Acme Audio"},
        {"no line end", "Acme", 4, "Acme"},
        {"an empty file", "", 0, ""},
        {"UTF-8", "Caf\xC3\xA9", 5, "Caf\xC3\xA9"},
        {"Windows-1252", "Caf\xE9 \x80", 6, "Caf\xC3\xA9 \xE2\x82\xAC"},
        {"no file", nullptr, 0, kDefaultManufacturer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Root() / "TundoManufacturer.txt";
        // The rows share one path, so the file of the row before has to go first; otherwise the
        // last row would read that text instead of meeting no file.
        std::filesystem::remove(path);
        if (c.bytes)
            WriteBytes(path, std::string(c.bytes, c.size));
        EXPECT_EQ(ReadManufacturerFile(PathText(path)), c.manufacturer);
    }
}

TEST_F(DeviceIdentityTest, TheUuidPrefixIsMadeOnceAndSharedByEveryInstance)
{
    // Without this check a value left in the registry could pass for one made by the first call.
    EXPECT_TRUE(ReadRegistryString(u"CD-PellicorGUID").IsEmpty());
    const std::string first = GetMachineUuidPrefix();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}"))) << first;
    EXPECT_EQ(ReadRegistryString(u"CD-PellicorGUID").ToUtf8(), first) << "stored for later runs";
    EXPECT_EQ(GetMachineUuidPrefix(), first) << "a second run reuses it";

    EXPECT_EQ(MakeDeviceUuid(first, 0), first + "-0-123456789abc");
    EXPECT_EQ(MakeDeviceUuid(first, 1), first + "-1-123456789abc");

    // A prefix stored before (by an older set-up) is used as it stands.
    XStr stored(u"0a1b2c3d-4e5f-6a7b");
    // The size is in bytes and takes in the closing null: (18 + 1) * 2 = 38.
    ASSERT_TRUE(WriteRegistryValue(stored.GetText(), static_cast<uint32_t>((stored.GetLength() + 1) * 2), REG_SZ,
                                   u"CD-PellicorGUID"));
    // The new value shows up at once, so the prefix has to be read from the registry again and not
    // remembered from the calls above.
    EXPECT_EQ(MakeDeviceUuid(GetMachineUuidPrefix(), 0), "0a1b2c3d-4e5f-6a7b-0-123456789abc");
}

TEST_F(DeviceIdentityTest, TheIdentityOfAnInstanceComesFromItsSettings)
{
    // ReadDeviceIdentity takes no argument; the instance is chosen here, so this must be set
    // before the call.
    CurrentCollection = 2;
    std::filesystem::create_directories(InstanceDir(2));
    {
        // The settings of instance 2, as the web site writes them.
        SettingsMap map = LoadSettingsFile(PathText(InstanceDir(2) / "TundoConfigV2.bin"));
        map.Set(u"TundoName", u"Living \"Room\"");
        ASSERT_TRUE(SaveSettingsFile(map));
    }
    const DeviceIdentity identity = ReadDeviceIdentity();
    EXPECT_EQ(identity.friendlyName, "Living -Room-");
    EXPECT_EQ(identity.port, 26127);
    EXPECT_TRUE(std::regex_match(identity.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-2-123456789abc")))
        << identity.uuid;
    EXPECT_EQ(identity.manufacturer, kDefaultManufacturer) << "no file beside the test program";
}

} // namespace
