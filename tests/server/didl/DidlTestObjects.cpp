/*
 * Builds the objects and the envelope that the DIDL tests share. FullTrack and FullContainer each
 * return a new object by value, so a test may change its copy freely. The tests compare against
 * these exact values, so a change here has to be followed there.
 */
#include "tests/server/didl/DidlTestObjects.h"

#include "server/didl/DidlText.h"

PLT_MediaItem FullTrack()
{
    PLT_MediaItem item;
    // Reset comes before the fields are filled, so that it can't clear them.
    item.Reset();
    item.objectClass = "object.item.audioItem.musicTrack";
    item.id = "42$7";
    item.parentID = "42";
    item.title = "Song";
    item.sortTitle = "Song, The";
    item.creator = "Artist";
    item.date = "2001-05-06";
    item.AddPersonWithRole("Artist", "");
    item.AddPersonWithRole("Band", "AlbumArtist");
    item.actors.Add("Actor", "");
    item.authors.Add("Writer", "Composer");
    item.publisher = "Label";
    item.genres = {"Rock", "Pop"};
    item.album = "Album";
    item.longDescription = "Notes";
    item.albumArtURI = "http://10.0.0.2:26125/aa/1.jpg";
    item.albumArtProfileID = "JPEG_TN";
    item.originalTrackNumber = 3;
    item.originalDiscNumber = 1;
    item.originalDiscCount = 2;
    item.toc = "TOC";
    DidlResource flac;
    flac.uri = "http://10.0.0.2:26125/content/7.flac";
    flac.protocolInfo = "http-get:*:audio/x-flac:*";
    flac.duration = 205;
    // One more than 32 bits can hold, to catch a size that is narrowed on the way.
    flac.size = 4294967296u;
    flac.protection = "none";
    flac.resolution = "1x1";
    // Bytes per second, not bits: 44100 samples * 2 channels * 2 bytes = 176400.
    flac.bitrate = 176400;
    flac.bitsPerSample = 16;
    flac.sampleFrequency = 44100;
    flac.nrAudioChannels = 2;
    item.resources.push_back(flac);
    DidlResource unwritten;
    // It has no protocolInfo, and the writer leaves such a resource out.
    unwritten.uri = "http://10.0.0.2:26125/content/7.nothing";
    item.resources.push_back(unwritten);
    DidlResource wav;
    wav.uri = "http://10.0.0.2:26125/content/7.flac.forced.wav";
    wav.protocolInfo = "http-get:*:audio/wav:*";
    wav.duration = 205;
    wav.size = 36164044;
    item.resources.push_back(wav);
    return item;
}

PLT_MediaContainer FullContainer()
{
    PLT_MediaContainer container;
    container.Reset();
    container.objectClass = "object.container.album.musicAlbum";
    container.id = "42";
    container.parentID = "0";
    container.title = "Album";
    container.sortTitle = "Album, The";
    container.creator = "Artist";
    container.date = "2001";
    container.AddPersonWithRole("Artist", "");
    container.genres = {"Rock"};
    container.albumArtURI = "http://10.0.0.2:26125/aa/1.jpg";
    // Differs from the reset value true, so a test can tell that it was read.
    container.searchable = false;
    container.childCount = 12;
    return container;
}

std::string DidlDocument(const std::string& objects)
{
    // The objects go in as they are, without escaping, so they have to be finished markup.
    return std::string(kDidlLiteOpen) + objects + std::string(kDidlLiteClose);
}
