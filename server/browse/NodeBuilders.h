#pragma once

#include "foundation/core/XStr.h"
#include "server/library/FixedURLRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class clsDBInterface;
class DefinedAudioTypeTable;
class DidlBuffer;
class XDbFieldList;
struct BrowseResult;
struct ChildEntry;
struct ControlPointProfile;

// The builders and writers the browse core calls for the menus and items of
// other topics: playlists, dynamic browsing, radio, track lists, the
// jukebox, the DIDL item writer. Each takes the library object, the
// container's index and the BrowseResult to fill. (The builders that are
// clsDBInterface methods are declared with the object.)

// The playlist store and the playlist containers under it. True.
bool BrowsePlaylistStore(clsDBInterface& db, int32_t index, BrowseResult& result);
// The "Playlists  " menu and the playlist containers under it. True.
bool AddPlaylistContainers(clsDBInterface& db, int32_t index, BrowseResult& result,
                           const ControlPointProfile& profile);
// A container below "Dynamic Browsing". True when handled; sets
// jukeboxAlbums when the dispatcher is to list the jukebox's albums instead.
bool BrowseDynamicNode(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile,
                       bool& jukeboxAlbums);
// The SQL condition of a dynamic-browsing selection text: the selections
// grouped by field name and exclusion mark, the values of one group joined by
// " OR ", the groups by " AND ", an excluded group negated. dropLast leaves
// out the last selection, skipText (may be null) one equal to it. A
// selection whose condition the filter check refuses (BuildFilteredSql over
// fields) is left out with a debug line; field names never reach SQL.
XStr BuildDynamicWhere(const XDbFieldList& fields, const XStr& selectionText, bool dropLast,
                       const char16_t* skipText);
// Counts a request that made dynamic-browsing containers for the control
// point key; true when the key reached its limit.
bool CountDynamicBrowse(clsDBInterface& db, const XStr& key);
// Switches dynamic browsing off for the control point key.
void DisableDynamicBrowse(clsDBInterface& db, const XStr& key);

// The internet-radio directories and the user's own stations.
void BrowseOpmlDirectory(clsDBInterface& db, int32_t index, BrowseResult& result);
void BrowseUserRadioLinks(clsDBInterface& db, int32_t index, BrowseResult& result);
// Whether url is a station of the current instance's "UserRadioLinks.txt"
// exactly as listed there: the user chose it, so it is dialled as written.
bool IsUserRadioLink(const XStr& url);
void BrowseJsonDirectory(clsDBInterface& db, int32_t index, BrowseResult& result);

// The size N of the smart lists and the jukebox: the setting
// TundoDynamicPlaylistCnt, 100 when it is 0.
int32_t SmartListSize();

// The tracks of a container as items, in their order.
void ListContainerTracks(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile);
// The track items of the tracks whose iIds are listed, under container index,
// with the title decorations of flags (TrackLists.h). The ids go in batches of
// at most 51 per query (an id already in a batch starts the next one); with
// oneByOne every id is its own query, so the items follow the list exactly,
// repeats included. An id that names no track gives no item. A batch that
// cannot be read sets result's ReadFailed, and no further batch is read.
void AddTrackItemsForIds(clsDBInterface& db, int32_t index, BrowseResult& result, const std::vector<int64_t>& ids,
                         uint32_t flags, bool oneByOne);

// One track the jukebox may draw: its QuarnTable row id, its iId and its
// rating.
struct JukeboxCandidate {
    int32_t Id = 0;
    int64_t IId = 0;
    int32_t Rating = 0;
};
// Empties selection and fills it with up to SmartListSize() tracks drawn
// from those sqlFilter admits (empty: the whole library), better-rated tracks
// more often (rating r of 1 to 9 is accepted with probability 1 / (10 - r)).
// A track is drawn once while enough others remain; a container with fewer
// tracks than the selection repeats them. False, with nothing selected, when
// the candidates could not be read: a selection drawn from some of them
// would pass for a whole one.
[[nodiscard]] bool SelectJukeboxTracks(clsDBInterface& db, std::vector<JukeboxCandidate>& selection,
                                       const XStr& sqlFilter);
// The jukebox's track items for container index. True.
bool BuildJukeboxTracks(clsDBInterface& db, int32_t index, BrowseResult& result, const ControlPointProfile& profile);

// The settings that limit the formats of the items of one answer, read once
// before its first item.
struct ItemFormatSettings {
    bool Max2Chan = false;  // TundoUPnPMax2Chan
    bool Max16Bit = false;  // TundoUPnPMax16Bit
    int32_t Max48KHz = 0;   // TundoUPnPMax48KHz, read by MaxSampleRateOf
    bool RPGEnable = false; // TundoUPnPRPGEnable
    bool RPG24Bit = false;  // TundoUPnPRPG24Bit
    bool L24 = false;       // TundoL24
    int32_t Mp3BitRate = 0; // TundoUPnPMp3BitRate, kbit/s, read by Mp3BitRateOf
};
ItemFormatSettings ReadItemFormatSettings();

// The format a container's options make its items stream as ("streamasmp3",
// "streamaslpcm", "streamaswave"), if any.
enum class ContainerStreamAs : uint8_t { None, Mp3, Lpcm, Wave };

// The short id and the forced format of the last parent an item was prepared
// for: the items of one page mostly share their parent, which is looked up
// once.
struct ParentIdMemo {
    int32_t Parent = 0;
    bool Known = false;
    std::string Id;
    ContainerStreamAs StreamAs = ContainerStreamAs::None;
};

// What the item writer reads of the library object for one entry. Made under
// BrowseMutex by PrepareDidlItem, so that WriteDidlItem can write the item
// without holding it; the entry must stay alive and unchanged until then
// (Owner, when set, keeps it alive).
struct DidlItemSource {
    const ChildEntry* Entry = nullptr;
    std::shared_ptr<const ChildEntry> Owner;
    FixedURLRecord Row;   // fixed URLs, stations and inputs: their FixedURLs row
    std::string ParentId; // the parent container's short id
    ContainerStreamAs StreamAs = ContainerStreamAs::None;
};

// The protocolInfo texts and item classes of one answer's resources, each
// worked out once: the items of a page mostly share one format. Keeps at most
// kMaxKept of each; one memo per thread. It is all the item writer reaches of
// the library object, and it takes no lock: the writer runs without
// BrowseMutex, while it holds a read lock on the media database, and the
// defined audio types it reads are fixed once the library object is built.
class ItemTypeMemo {
public:
    static constexpr size_t kMaxKept = 16;

    explicit ItemTypeMemo(const DefinedAudioTypeTable& types) : types_(types) {}
    ItemTypeMemo(const ItemTypeMemo&) = delete;
    ItemTypeMemo& operator=(const ItemTypeMemo&) = delete;

    const std::string& ProtocolInfo(const XStr& extension, int32_t channels, int32_t rate);
    const std::string& ItemClass(const XStr& extension);

private:
    const DefinedAudioTypeTable& types_;
    struct Protocol {
        XStr Extension;
        int32_t Channels = 0;
        int32_t Rate = 0;
        std::string Text;
    };
    struct Class {
        XStr Extension;
        std::string Text;
    };
    std::vector<Protocol> protocols_;
    std::vector<Class> classes_;
    std::string scratch_;
};

// Reads what the item of entry needs of the library object into source.
// False when the entry gives no item: a kind no builder makes, or a FixedURLs
// row that is gone (such an item is not counted as returned). parentIds, when
// given, keeps the parent's short id and options between the items of one
// answer (the container registry does not change while it is built).
bool PrepareDidlItem(clsDBInterface& db, const ChildEntry& entry, DidlItemSource& source,
                     ParentIdMemo* parentIds = nullptr);
// Reads a parent container's short id and forced format into memo (under
// BrowseMutex).
void ReadParentMemo(clsDBInterface& db, int32_t parent, ParentIdMemo& memo);
// What PrepareDidlItem makes of a library track (kind LibraryTrack) whose
// parent was read into parent beforehand: needs no lock.
void PrepareListedTrack(const std::shared_ptr<const ChildEntry>& entry, const ParentIdMemo& parent,
                        DidlItemSource& source);
// Appends the DIDL item of a prepared entry (with its resources for every
// address) to out. Needs no lock of its own: the library object is reached
// only through types, for protocolInfo texts and classes.
void WriteDidlItem(const DidlItemSource& source, DidlBuffer& out,
                   const std::vector<std::string>& addresses, std::string_view filter, std::string_view artBaseUrl,
                   const ItemFormatSettings& settings, std::string_view contentBaseUrl,
                   const ControlPointProfile& profile, ItemTypeMemo& types);
// PrepareDidlItem and WriteDidlItem in one, under BrowseMutex.
bool BuildDidlItem(clsDBInterface& db, const ChildEntry& entry, DidlBuffer& out,
                   const std::vector<std::string>& addresses, std::string_view filter, std::string_view artBaseUrl,
                   const ItemFormatSettings& settings, std::string_view contentBaseUrl,
                   const ControlPointProfile& profile, ParentIdMemo* parentIds = nullptr);
