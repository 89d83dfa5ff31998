#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DidlXmlElement;

// The objects that ContentDirectory answers describe: every browsable thing is
// a PLT_MediaItem (a track, a radio station, any playable entry) or a
// PLT_MediaContainer (a folder-like node of the browse tree), written as one
// DIDL-Lite element under the Browse or Search Filter.
//
// Objects are short-lived values: a builder makes one on the stack, calls
// Reset, fills the fields, asks for its DIDL-Lite text and drops it. One
// object belongs to the one thread that builds it.
//
// Every text here is a std::string holding UTF-8 (builders convert from XStr
// before storing). The writer makes well-formed XML of whatever bytes the
// texts hold (see AppendXmlEscaped in DidlText.h).

// A number field of a resource that holds no value.
inline constexpr uint32_t kDidlUnset = 0xFFFFFFFF;
// The size of a resource that holds no value: the 32-bit all-ones value, so
// a size of 4294967296 and above is kept whole and written.
inline constexpr uint64_t kDidlSizeUnset = 4294967295u;

// One "res" element: a URL with its protocolInfo and audio properties. A
// resource whose protocolInfo is empty is never written.
struct DidlResource {
    std::string uri;
    std::string protocolInfo;
    uint32_t duration = kDidlUnset; // seconds
    uint64_t size = kDidlSizeUnset; // bytes
    std::string protection;
    uint32_t bitrate = kDidlUnset; // as the builder gives it
    uint32_t bitsPerSample = kDidlUnset;
    uint32_t sampleFrequency = kDidlUnset; // Hz
    uint32_t nrAudioChannels = kDidlUnset;
    std::string resolution;
};

// One person of an artist, actor or author list; an empty role writes no
// role attribute. The browse tree uses the roles "AlbumArtist", "Composer"
// and "Conductor".
struct DidlPerson {
    std::string name;
    std::string role;
};

// An ordered list of people.
class DidlPersonList {
public:
    // Appends an entry holding copies of both texts at the end; returns 0.
    int Add(std::string_view name, std::string_view role);
    void Clear() { entries.clear(); }

    uint32_t GetCount() const { return static_cast<uint32_t>(entries.size()); }
    bool IsEmpty() const { return entries.empty(); }
    const DidlPerson& operator[](size_t index) const { return entries[index]; }
    std::vector<DidlPerson>::const_iterator begin() const { return entries.begin(); }
    std::vector<DidlPerson>::const_iterator end() const { return entries.end(); }

private:
    std::vector<DidlPerson> entries;
};

// Results of FromDidl.
inline constexpr int kDidlReadOk = 0;
// The element is not of the object's kind (an item read as a container).
inline constexpr int kDidlReadWrongElement = -1;
// A required property is missing: the id or parentID attribute, dc:title or
// upnp:class.
inline constexpr int kDidlReadMissingProperty = -2;
// A container's childCount attribute holds no number.
inline constexpr int kDidlReadBadNumber = -3;

// What an item and a container have in common. The constructor and Reset
// give: every text and list empty, no resources, the three numbers 0 and
// restricted true.
class PLT_MediaObject {
public:
    virtual ~PLT_MediaObject() = default;

    // Empties every text and list, sets the three numbers to 0, drops every
    // resource and sets restricted; returns 0.
    virtual int Reset();

    // Appends the DIDL-Lite text for the property mask (ParseDidlFilter) to
    // output; returns 0. An item or container appends its whole element; this
    // base appends the property elements only. With the genre bit set and no
    // genre, "Unknown" is added to genres first, so the object keeps it.
    virtual int ToDidl(uint32_t mask, std::string& output);

    // Fills the object from one item or container element; the base reads
    // what both have in common. Returns kDidlReadOk or one of the failure
    // results above, with the object then partly filled. Duration attributes
    // of the element's "res" children are rewritten in the writer's form (or
    // removed when they hold no duration), and didl becomes the element as a
    // whole DIDL-Lite document.
    virtual int FromDidl(DidlXmlElement& element);

    // Appends this object's DIDL-Lite text for a Browse or Search Filter to
    // output (which is not cleared); returns 0.
    int ToDidlFiltered(std::string_view filter, std::string& output);

    // Appends a person to the artists list; an empty role writes none.
    int AddPersonWithRole(std::string_view name, std::string_view role);

    // The upnp:class text ("object.item.audioItem.musicTrack"); the name
    // class is taken by the language.
    std::string objectClass;
    std::string id;
    std::string parentID;
    std::string title;
    std::string creator;
    std::string date;
    DidlPersonList artists;
    DidlPersonList actors;
    DidlPersonList authors;
    std::string publisher;
    std::vector<std::string> genres; // in order of addition, duplicates kept
    std::string album;
    std::string longDescription;
    std::string sortTitle;
    bool restricted = true;
    std::string albumArtURI;
    std::string albumArtProfileID; // the dlna:profileID of the album art
    uint32_t originalTrackNumber = 0; // 0: none
    uint32_t originalDiscNumber = 0; // 0: none
    uint32_t originalDiscCount = 0; // 0: none
    std::string toc;
    std::vector<DidlResource> resources; // written in this order
    // Never written: FromDidl puts the object's own DIDL-Lite document here.
    std::string didl;

protected:
    PLT_MediaObject() = default;
    PLT_MediaObject(const PLT_MediaObject&) = default;
    PLT_MediaObject& operator=(const PLT_MediaObject&) = default;
};

// A playable entry: the "item" element around the common properties.
class PLT_MediaItem : public PLT_MediaObject {
public:
    PLT_MediaItem() = default;
    PLT_MediaItem(const PLT_MediaItem&) = default;
    PLT_MediaItem& operator=(const PLT_MediaItem&) = default;

    int ToDidl(uint32_t mask, std::string& output) override;
    // Fails with kDidlReadWrongElement unless the tag is "item" in any case.
    int FromDidl(DidlXmlElement& element) override;
};

// A folder-like node: the "container" element, with its searchable and
// childCount attributes, around the common properties.
class PLT_MediaContainer : public PLT_MediaObject {
public:
    PLT_MediaContainer() = default;
    PLT_MediaContainer(const PLT_MediaContainer&) = default;
    PLT_MediaContainer& operator=(const PLT_MediaContainer&) = default;

    // Sets searchable true and childCount -1, then resets the common part.
    int Reset() override;
    int ToDidl(uint32_t mask, std::string& output) override;
    // Fails with kDidlReadWrongElement unless the tag is "container" in any
    // case, and with kDidlReadBadNumber when childCount holds no number.
    int FromDidl(DidlXmlElement& element) override;

    bool searchable = true;
    int32_t childCount = -1; // -1: unknown, never written
};
