/*
 * Pins down the state of media objects and resources before anything is written: their initial
 * values, what Reset restores, and how people, genres and resources are stored. One shared check
 * covers the common fields, and the container's two own fields are checked beside it. Other code
 * depends on these values, since the unset markers decide which attributes appear in the written
 * text.
 */
#include "server/didl/MediaObject.h"

#include "tests/server/didl/DidlTestObjects.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Every field of the common part at its initial value.
void ExpectInitialObject(const PLT_MediaObject& o)
{
    // Goes through pointers, so no text is copied, and prints the offending text when one is not
    // empty.
    for (const std::string* text : {&o.objectClass, &o.id, &o.parentID, &o.title, &o.creator, &o.date, &o.publisher,
             &o.album, &o.longDescription, &o.sortTitle, &o.albumArtURI, &o.albumArtProfileID, &o.toc, &o.didl})
        EXPECT_TRUE(text->empty()) << *text;
    EXPECT_TRUE(o.artists.IsEmpty());
    EXPECT_TRUE(o.actors.IsEmpty());
    EXPECT_TRUE(o.authors.IsEmpty());
    EXPECT_TRUE(o.genres.empty());
    EXPECT_TRUE(o.restricted);
    EXPECT_EQ(o.originalTrackNumber, 0u);
    EXPECT_EQ(o.originalDiscNumber, 0u);
    EXPECT_EQ(o.originalDiscCount, 0u);
    EXPECT_TRUE(o.resources.empty());
}

TEST(PLT_MediaObject, ConstructionAndResetGiveTheInitialValues)
{
    struct Case {
        const char* name;
        // A factory for each case, so the object is built inside the loop, under the trace that
        // names the case. The derived pointers convert to the base pointer on return.
        std::function<std::unique_ptr<PLT_MediaObject>()> make;
        bool container;
    } const cases[] = {
        {"new item", [] { return std::make_unique<PLT_MediaItem>(); }, false},
        {"new container", [] { return std::make_unique<PLT_MediaContainer>(); }, true},
        {"filled item, reset",
            [] {
                auto item = std::make_unique<PLT_MediaItem>(FullTrack());
                // Restricted starts as true, so it has to be false beforehand for Reset to have
                // something to restore.
                item->restricted = false;
                item->didl = "<DIDL-Lite/>";
                EXPECT_EQ(item->Reset(), 0);
                return item;
            },
            false},
        {"filled container, reset",
            [] {
                auto container = std::make_unique<PLT_MediaContainer>(FullContainer());
                // Borrowed from the track so that Reset has resources to clear on a container as
                // well.
                container->resources = FullTrack().resources;
                container->restricted = false;
                EXPECT_EQ(container->Reset(), 0);
                return container;
            },
            true},
        {"filled container, reset through the object",
            [] {
                // Held through the base type: Reset must be dispatched to the container, or
                // searchable and childCount would keep their filled values.
                std::unique_ptr<PLT_MediaObject> container = std::make_unique<PLT_MediaContainer>(FullContainer());
                EXPECT_EQ(container->Reset(), 0);
                return container;
            },
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        std::unique_ptr<PLT_MediaObject> object = c.make();

        ExpectInitialObject(*object);
        auto* container = dynamic_cast<PLT_MediaContainer*>(object.get());
        ASSERT_EQ(container != nullptr, c.container);
        if (container) {
            EXPECT_TRUE(container->searchable);
            EXPECT_EQ(container->childCount, -1);
        }
    }
}

TEST(DidlResource, ConstructedResourceHasEveryNumberUnset)
{
    DidlResource res;

    EXPECT_TRUE(res.uri.empty());
    EXPECT_TRUE(res.protocolInfo.empty());
    EXPECT_TRUE(res.protection.empty());
    EXPECT_TRUE(res.resolution.empty());
    // All bits set means unset, which keeps 0 free as a real value for a duration or a bit rate.
    EXPECT_EQ(res.duration, 0xFFFFFFFFu);
    EXPECT_EQ(res.bitrate, 0xFFFFFFFFu);
    EXPECT_EQ(res.bitsPerSample, 0xFFFFFFFFu);
    EXPECT_EQ(res.sampleFrequency, 0xFFFFFFFFu);
    EXPECT_EQ(res.nrAudioChannels, 0xFFFFFFFFu);
    // Unset is the 32-bit all-ones value held in 64 bits, not the 64-bit one.
    EXPECT_EQ(res.size, uint64_t{4294967295u});
}

TEST(DidlResource, CopiesAppendedToAnObjectOwnTheirTexts)
{
    PLT_MediaItem item;
    // The source is changed after the append, and the stored copy must not follow. The size, one
    // above the 32-bit maximum, must also survive the copy unshortened.
    DidlResource res;
    res.uri = "http://10.0.0.2/content/1.flac";
    res.size = 4294967296u;

    item.resources.push_back(res);
    res.uri = "changed";

    ASSERT_EQ(item.resources.size(), 1u);
    EXPECT_EQ(item.resources[0].uri, "http://10.0.0.2/content/1.flac");
    EXPECT_EQ(item.resources[0].size, uint64_t{4294967296u});
}

TEST(PLT_MediaObject, PeopleAndGenresKeepTheirOrderAndDuplicates)
{
    PLT_MediaItem item;
    item.Reset();

    // People added this way land in the artists list, whatever their role: the conductor becomes
    // artist 0. Nothing is merged or sorted, so the repeated artist gives a count of 3.
    EXPECT_EQ(item.AddPersonWithRole("Conductor Name", "Conductor"), 0);
    EXPECT_EQ(item.AddPersonWithRole("Artist", ""), 0);
    EXPECT_EQ(item.AddPersonWithRole("Artist", ""), 0);
    EXPECT_EQ(item.actors.Add("Actor", "Lead"), 0);
    item.genres.push_back("Jazz");
    item.genres.push_back("Jazz");

    ASSERT_EQ(item.artists.GetCount(), 3u);
    EXPECT_EQ(item.artists[0].name, "Conductor Name");
    EXPECT_EQ(item.artists[0].role, "Conductor");
    EXPECT_EQ(item.artists[1].name, "Artist");
    EXPECT_EQ(item.artists[1].role, "");
    EXPECT_EQ(item.artists[2].name, "Artist");
    ASSERT_EQ(item.actors.GetCount(), 1u);
    EXPECT_EQ(item.actors[0].role, "Lead");
    EXPECT_TRUE(item.authors.IsEmpty());
    EXPECT_EQ(item.genres.size(), 2u);
}

} // namespace
