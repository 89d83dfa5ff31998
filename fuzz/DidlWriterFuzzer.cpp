// Tags, file names and settings put any bytes into the texts of an object,
// and any number into its fields: every document the writer makes must be
// well-formed XML, which libxml2 (a strict parser) checks.
#include "server/didl/DidlText.h"
#include "server/didl/MediaObject.h"

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Takes fields off the front of the input: a text is a length byte (0-63)
// and that many bytes, a number is the next bytes in little-endian order;
// what runs out reads as empty or zero.
class Fields {
public:
    Fields(const uint8_t* data, size_t size) : data(data), size(size) {}

    std::string Text()
    {
        size_t length = Byte() % 64;
        length = length < size ? length : size;
        std::string text(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return text;
    }

    template <typename Number>
    Number Value()
    {
        Number value = 0;
        for (size_t i = 0; i < sizeof(Number); ++i)
            value |= static_cast<Number>(static_cast<Number>(Byte()) << (8 * i));
        return value;
    }

    uint8_t Byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }

private:
    const uint8_t* data;
    size_t size;
};

void Fill(PLT_MediaObject& object, Fields& in)
{
    for (std::string* text : {&object.objectClass, &object.id, &object.parentID, &object.title, &object.creator,
             &object.date, &object.publisher, &object.album, &object.longDescription, &object.sortTitle,
             &object.albumArtURI, &object.albumArtProfileID, &object.toc})
        *text = in.Text();
    for (DidlPersonList* list : {&object.artists, &object.actors, &object.authors}) {
        for (int n = in.Byte() % 4; n > 0; --n)
            list->Add(in.Text(), in.Text());
    }
    for (int n = in.Byte() % 3; n > 0; --n)
        object.genres.push_back(in.Text());
    object.restricted = in.Byte() & 1;
    object.originalTrackNumber = in.Value<uint32_t>();
    object.originalDiscNumber = in.Value<uint32_t>();
    object.originalDiscCount = in.Value<uint32_t>();
    for (int n = in.Byte() % 3; n > 0; --n) {
        DidlResource res;
        res.uri = in.Text();
        res.protocolInfo = in.Text();
        res.protection = in.Text();
        res.resolution = in.Text();
        res.duration = in.Value<uint32_t>();
        res.size = in.Value<uint64_t>();
        res.bitrate = in.Value<uint32_t>();
        res.bitsPerSample = in.Value<uint32_t>();
        res.sampleFrequency = in.Value<uint32_t>();
        res.nrAudioChannels = in.Value<uint32_t>();
        object.resources.push_back(res);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fields in(data, size);
    PLT_MediaItem item;
    PLT_MediaContainer container;
    const bool isContainer = in.Byte() & 1;
    PLT_MediaObject& object = isContainer ? static_cast<PLT_MediaObject&>(container) : item;
    Fill(object, in);
    container.searchable = in.Byte() & 1;
    container.childCount = in.Value<int32_t>();

    std::string document(kDidlLiteOpen);
    object.ToDidlFiltered(in.Text(), document);
    object.ToDidl(kFilterAll | kFilterSortTitle, document);
    document.append(kDidlLiteClose);

    xmlDocPtr parsed = xmlReadMemory(document.data(), static_cast<int>(document.size()), "didl.xml", "UTF-8",
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!parsed)
        __builtin_trap();
    xmlFreeDoc(parsed);
    return 0;
}
