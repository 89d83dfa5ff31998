/*
 * Puts media objects back to their freshly constructed values, so that a reused object carries
 * nothing over into its next DIDL-Lite text; a field added to either class needs resetting here
 * too.
 */
#include "server/didl/MediaObject.h"

int DidlPersonList::Add(std::string_view name, std::string_view role)
{
    entries.push_back(DidlPerson{std::string(name), std::string(role)});
    return 0;
}

int PLT_MediaObject::Reset()
{
    objectClass.clear();
    id.clear();
    parentID.clear();
    title.clear();
    creator.clear();
    date.clear();
    artists.Clear();
    actors.Clear();
    authors.Clear();
    publisher.clear();
    genres.clear();
    album.clear();
    longDescription.clear();
    sortTitle.clear();
    restricted = true;
    albumArtURI.clear();
    albumArtProfileID.clear();
    originalTrackNumber = 0;
    originalDiscNumber = 0;
    originalDiscCount = 0;
    toc.clear();
    resources.clear();
    didl.clear();
    return 0;
}

int PLT_MediaObject::AddPersonWithRole(std::string_view name, std::string_view role)
{
    return artists.Add(name, role);
}

int PLT_MediaContainer::Reset()
{
    searchable = true;
    childCount = -1;
    // The qualified call bypasses virtual dispatch; a plain Reset() would call this override again
    // without end.
    return PLT_MediaObject::Reset();
}
