// The DIDL-Lite writer: Filter parsing, escaping, durations and the ToDidl
// operations of the object model.
#include "server/didl/DidlText.h"
#include "server/didl/MediaObject.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Room reserved for one object's element before writing it, so that most
// objects are written without the output growing more than once.
constexpr size_t kObjectReserve = 2048;

// One token may enable several bits. The "res@..." tokens carry kFilterRes as well, because ToDidl
// writes no res element without it, whatever attribute bits are set.
struct FilterToken {
    std::string_view text;
    uint32_t bits;
};

// Every Filter token the writer knows, with the bits it enables.
constexpr FilterToken kFilterTokens[] = {
    {"dc:creator", kFilterCreator},
    {"upnp:artist", kFilterArtist},
    {"upnp:actor", kFilterActor},
    {"upnp:author", kFilterAuthor},
    {"dc:date", kFilterDate},
    {"upnp:album", kFilterAlbum},
    {"upnp:genre", kFilterGenre},
    {"upnp:albumArtURI", kFilterAlbumArtURI},
    {"upnp:albumArtURI@dlna:profileID", kFilterAlbumArtURI},
    {"upnp:longDescription", kFilterLongDescription},
    {"upnp:originalTrackNumber", kFilterOriginalTrackNumber},
    {"upnp:originalDiscNumber", kFilterOriginalDiscNumber},
    {"upnp:originalDiscCount", kFilterOriginalDiscCount},
    {"dc:sorttitle", kFilterSortTitle},
    {"@searchable", kFilterSearchable},
    {"container@searchable", kFilterSearchable},
    {"@childcount", kFilterChildCount},
    {"container@childCount", kFilterChildCount},
    {"res@duration", kFilterRes | kFilterResDuration},
    {"res@size", kFilterRes | kFilterResSize},
    {"res@protection", kFilterRes | kFilterResProtection},
    {"res@resolution", kFilterRes | kFilterResResolution},
    {"res@bitrate", kFilterRes | kFilterResBitrate},
    {"res@bitsPerSample", kFilterRes | kFilterResBitsPerSample},
    {"res@nrAudioChannels", kFilterRes | kFilterResNrAudioChannels},
    {"res@sampleFrequency", kFilterRes | kFilterResSampleFrequency},
    {"res", kFilterRes},
    {"dc:publisher", kFilterPublisher},
};

// What AppendXmlEscaped does with a byte: copy it, replace it by an entity,
// drop it, or read a UTF-8 sequence that starts with it.
enum class ByteKind : uint8_t { Copy, Entity, Drop, Multibyte };

// Sorts all 256 byte values once, at compile time, so the escaper needs one table lookup per byte.
// 0x7F falls in the last branch and is copied.
constexpr std::array<ByteKind, 256> MakeByteKinds()
{
    std::array<ByteKind, 256> kinds{};
    for (int b = 0; b < 256; ++b) {
        if (b < 0x20)
            kinds[b] = (b == '\t' || b == '\n' || b == '\r') ? ByteKind::Copy : ByteKind::Drop;
        else if (b >= 0x80)
            kinds[b] = ByteKind::Multibyte;
        else if (b == '"' || b == '&' || b == '\'' || b == '<' || b == '>')
            kinds[b] = ByteKind::Entity;
        else
            kinds[b] = ByteKind::Copy;
    }
    return kinds;
}

// Has to be indexed with an unsigned char: where char is signed, bytes from 0x80 up would give a
// negative index.
constexpr std::array<ByteKind, 256> kByteKinds = MakeByteKinds();

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Expects one of the five bytes that MakeByteKinds marks as Entity; the default branch therefore
// stands for '>'.
std::string_view EntityFor(char c)
{
    switch (c) {
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '\'':
        return "&apos;";
    case '<':
        return "&lt;";
    default:
        return "&gt;";
    }
}

// Continuation bytes have the top bits 10, that is 0x80 to 0xBF.
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[i], whose lead byte is
// 0x80 or above, or 0 when that byte begins none: a stray continuation byte,
// an overlong form, a surrogate, a value beyond U+10FFFF or a cut-off
// sequence.
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    // Reads without a bounds check, so each use below first compares left with the length it
    // needs. The cast to unsigned char makes the comparisons with 0x80 and above work where char
    // is signed.
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    const size_t left = text.size() - i;
    // Leads 0xC0 and 0xC1 are left out because they could encode just ASCII values in two bytes,
    // which is an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && IsContinuation(at(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !IsContinuation(at(1)) || !IsContinuation(at(2)))
            return 0;
        // After 0xE0, a second byte below 0xA0 would give a value under U+0800, which fits in two
        // bytes: E0 9F BF would be U+07FF.
        if (lead == 0xE0 && at(1) < 0xA0) // overlong
            return 0;
        if (lead == 0xED && at(1) >= 0xA0) // U+D800..U+DFFF
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !IsContinuation(at(1)) || !IsContinuation(at(2)) || !IsContinuation(at(3)))
            return 0;
        // After 0xF0, a second byte below 0x90 would give at most U+FFFF, which fits in three
        // bytes.
        if (lead == 0xF0 && at(1) < 0x90) // overlong
            return 0;
        // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would be U+110000.
        if (lead == 0xF4 && at(1) >= 0x90) // beyond U+10FFFF
            return 0;
        return 4;
    }
    // Reached by stray continuation bytes, by 0xC0 and 0xC1, and by leads from 0xF5 up.
    return 0;
}

// U+FFFE is EF BF BE and U+FFFF is EF BF BF. Both are well-formed UTF-8, so Utf8SequenceLength
// accepts them and this separate test is needed. Checking the length first keeps the reads inside
// the sequence.
bool IsNonCharacterFFFEOrFFFF(std::string_view text, size_t i, size_t length)
{
    return length == 3 && text[i] == '\xEF' && text[i + 1] == '\xBF'
        && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF');
}

template <typename Number>
void AppendNumber(std::string& out, Number value)
{
    // The longest 64-bit decimal, sign included, has 20 characters, so the conversion cannot run
    // out of room and ec needs no check. to_chars writes no terminating zero; the length comes
    // from end.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<size_t>(end - digits));
}

// Expects a value below 100. A larger one would make the first character something other than a
// digit.
void AppendTwoDigits(std::string& out, uint32_t value)
{
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Hours are not wrapped at 24, while minutes and seconds are reduced modulo 60: 3725 gives 1, 2
// and 5, written as "1:02:05.000".
void AppendDuration(std::string& out, uint32_t seconds)
{
    AppendNumber(out, seconds / 3600);
    out.push_back(':');
    AppendTwoDigits(out, (seconds / 60) % 60);
    out.push_back(':');
    AppendTwoDigits(out, seconds % 60);
    out.append(".000");
}

// open, the escaped text, close.
void AppendTextElement(std::string& out, std::string_view open, std::string_view text, std::string_view close)
{
    out.append(open);
    AppendXmlEscaped(out, text);
    out.append(close);
}

// A blank, the attribute name and '=' and '"' (all in head), the escaped
// value and the closing '"'.
void AppendTextAttribute(std::string& out, std::string_view head, std::string_view value)
{
    out.append(head);
    AppendXmlEscaped(out, value);
    out.push_back('"');
}

// As with the text version, head ends with the opening quote. Digits and a minus sign need no
// escaping, so the number is appended directly.
template <typename Number>
void AppendNumberAttribute(std::string& out, std::string_view head, Number value)
{
    out.append(head);
    AppendNumber(out, value);
    out.push_back('"');
}

template <typename Number>
void AppendNumberElement(std::string& out, std::string_view open, Number value, std::string_view close)
{
    out.append(open);
    AppendNumber(out, value);
    out.append(close);
}

// One upnp:<tag> element per person. An empty name is written only when no
// earlier entry of the list has been written (or when it stands alone).
void AppendPersons(std::string& out, const DidlPersonList& persons, std::string_view tag)
{
    // The names "Ann", "" give one element for Ann; "", "Ann" give two, the first one empty; "",
    // "" give a single empty element. An empty list writes nothing.
    bool written = false;
    for (const DidlPerson& person : persons) {
        if (person.name.empty() && written && persons.GetCount() > 1)
            continue;
        out.append("<upnp:");
        out.append(tag);
        if (!person.role.empty())
            AppendTextAttribute(out, " role=\"", person.role);
        out.push_back('>');
        AppendXmlEscaped(out, person.name);
        out.append("</upnp:");
        out.append(tag);
        out.push_back('>');
        written = true;
    }
}

// Writes an attribute only when its mask bit is set and the resource has a value for it. For
// numbers the test is against the unset marker, so a real 0 is written. protocolInfo depends on no
// bit; ToDidl skips resources where it is empty.
void AppendResource(std::string& out, const DidlResource& res, uint32_t mask)
{
    out.append("<res");
    if ((mask & kFilterResDuration) && res.duration != kDidlUnset) {
        out.append(" duration=\"");
        AppendDuration(out, res.duration);
        out.push_back('"');
    }
    if ((mask & kFilterResSize) && res.size != kDidlSizeUnset)
        AppendNumberAttribute(out, " size=\"", res.size);
    if ((mask & kFilterResProtection) && !res.protection.empty())
        AppendTextAttribute(out, " protection=\"", res.protection);
    if ((mask & kFilterResResolution) && !res.resolution.empty())
        AppendTextAttribute(out, " resolution=\"", res.resolution);
    if ((mask & kFilterResBitrate) && res.bitrate != kDidlUnset)
        AppendNumberAttribute(out, " bitrate=\"", res.bitrate);
    if ((mask & kFilterResBitsPerSample) && res.bitsPerSample != kDidlUnset)
        AppendNumberAttribute(out, " bitsPerSample=\"", res.bitsPerSample);
    if ((mask & kFilterResSampleFrequency) && res.sampleFrequency != kDidlUnset)
        AppendNumberAttribute(out, " sampleFrequency=\"", res.sampleFrequency);
    if ((mask & kFilterResNrAudioChannels) && res.nrAudioChannels != kDidlUnset)
        AppendNumberAttribute(out, " nrAudioChannels=\"", res.nrAudioChannels);
    AppendTextAttribute(out, " protocolInfo=\"", res.protocolInfo);
    out.push_back('>');
    AppendXmlEscaped(out, res.uri);
    out.append("</res>");
}

// The start tag's common attributes: id, parentID and restricted.
void AppendObjectAttributes(std::string& out, const PLT_MediaObject& object)
{
    AppendTextAttribute(out, " id=\"", object.id);
    AppendTextAttribute(out, " parentID=\"", object.parentID);
    out.append(object.restricted ? " restricted=\"1\"" : " restricted=\"0\"");
}

// Makes room for one more object's element. std::string grows its capacity
// geometrically, so reserving at every object does not copy every time.
void ReserveForObject(std::string& out)
{
    out.reserve(out.size() + kObjectReserve);
}

} // namespace

// Collects bits token by token: "dc:date,res@size" gives 0x800 | 0x10000 | 0x40000, which is
// 0x50800.
uint32_t ParseDidlFilter(std::string_view filter)
{
    uint32_t mask = 0;
    size_t position = 0;
    while (position < filter.size()) {
        size_t comma = filter.find(',', position);
        // Without a further comma, the length passed is npos, and substr then takes the rest of
        // the text.
        std::string_view token = filter.substr(position, comma == std::string_view::npos ? comma : comma - position);
        // Returns at once, so a sort title bit gathered from an earlier token is dropped too.
        if (!token.empty() && token.front() == '*')
            return kFilterAll;
        for (const FilterToken& known : kFilterTokens) {
            if (token == known.text) {
                mask |= known.bits;
                break;
            }
        }
        if (comma == std::string_view::npos)
            break;
        // After a trailing comma, position equals the size and the loop ends. Two commas in a row
        // give an empty token, which matches nothing.
        position = comma + 1;
    }
    return mask;
}

// Bytes that stay as they are get copied in runs, not one by one: runStart marks the first byte
// not yet appended, i the one being looked at. For "a<b" the run "a" is appended, then "&lt;", and
// "b" goes out after the loop. text must not be a view into output, since appending may move
// output's buffer.
void AppendXmlEscaped(std::string& output, std::string_view text)
{
    size_t runStart = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const ByteKind kind = kByteKinds[static_cast<unsigned char>(c)];
        if (kind == ByteKind::Copy) {
            ++i;
            continue;
        }
        // A byte that begins no sequence is replaced on its own; U+FFFE and
        // U+FFFF, which XML may not hold, are replaced whole.
        size_t length = 1;
        if (kind == ByteKind::Multibyte) {
            length = Utf8SequenceLength(text, i);
            // A valid sequence joins the current run, so text in other scripts needs no extra
            // append.
            if (length > 0 && !IsNonCharacterFFFEOrFFFF(text, i, length)) {
                i += length;
                continue;
            }
            // Utf8SequenceLength gives 0 for a malformed byte; raising it to 1 is what moves the
            // loop forward. A cut-off E2 82 at the end becomes two U+FFFD, one per byte.
            length = std::max<size_t>(length, 1);
        }
        // The pending run has to go out before the replacement, or the order of the text would
        // change.
        output.append(text.data() + runStart, i - runStart);
        // A byte of kind Drop matches neither branch: nothing is appended for it, and the new run
        // starts behind it.
        if (kind == ByteKind::Entity)
            output.append(EntityFor(c));
        else if (kind == ByteKind::Multibyte)
            output.append(kReplacementCharacter);
        i += length;
        runStart = i;
    }
    output.append(text.data() + runStart, text.size() - runStart);
}

std::string FormatDidlDuration(uint32_t seconds)
{
    std::string text;
    AppendDuration(text, seconds);
    return text;
}

// Appends to output and keeps what it already holds, so several objects can be written one after
// another into the same answer.
int PLT_MediaObject::ToDidlFiltered(std::string_view filter, std::string& output)
{
    uint32_t mask = ParseDidlFilter(filter);
    ReserveForObject(output);
    return ToDidl(mask, output);
}

// Writes the child elements; the item and container versions put their own tags around them. Title
// and class depend on no mask bit, and optional texts are left out when empty. It appends to out
// and reports no failure.
int PLT_MediaObject::ToDidl(uint32_t mask, std::string& out)
{
    AppendTextElement(out, "<dc:title>", title, "</dc:title>");
    if ((mask & kFilterSortTitle) && !sortTitle.empty())
        AppendTextElement(out, "<dc:sorttitle>", sortTitle, "</dc:sorttitle>");
    if ((mask & kFilterCreator) && !creator.empty())
        AppendTextElement(out, "<dc:creator>", creator, "</dc:creator>");
    if ((mask & kFilterDate) && !date.empty())
        AppendTextElement(out, "<dc:date>", date, "</dc:date>");
    if (mask & kFilterArtist)
        AppendPersons(out, artists, "artist");
    if (mask & kFilterActor)
        AppendPersons(out, actors, "actor");
    if (mask & kFilterAuthor)
        AppendPersons(out, authors, "author");
    if ((mask & kFilterAlbum) && !album.empty())
        AppendTextElement(out, "<upnp:album>", album, "</upnp:album>");
    if (mask & kFilterGenre) {
        // An object without genres is given "Unknown", and the entry stays in the object: later
        // calls, and other readers of genres, find it there. Entries that are empty strings are
        // skipped below, so a list of nothing else writes no genre at all.
        if (genres.empty())
            genres.emplace_back("Unknown");
        for (const std::string& genre : genres) {
            if (!genre.empty())
                AppendTextElement(out, "<upnp:genre>", genre, "</upnp:genre>");
        }
    }
    if ((mask & kFilterPublisher) && !publisher.empty())
        AppendTextElement(out, "<dc:publisher>", publisher, "</dc:publisher>");
    if ((mask & kFilterAlbumArtURI) && !albumArtURI.empty()) {
        out.append("<upnp:albumArtURI");
        if (!albumArtProfileID.empty())
            AppendTextAttribute(out, " dlna:profileID=\"", albumArtProfileID);
        out.push_back('>');
        AppendXmlEscaped(out, albumArtURI);
        out.append("</upnp:albumArtURI>");
    }
    if ((mask & kFilterLongDescription) && !longDescription.empty())
        AppendTextElement(out, "<upnp:longDescription>", longDescription, "</upnp:longDescription>");
    // For the track and disc numbers 0 stands for "not given", so no element is written for it.
    if ((mask & kFilterOriginalTrackNumber) && originalTrackNumber != 0)
        AppendNumberElement(out, "<upnp:originalTrackNumber>", originalTrackNumber, "</upnp:originalTrackNumber>");
    if ((mask & kFilterOriginalDiscNumber) && originalDiscNumber != 0)
        AppendNumberElement(out, "<upnp:originalDiscNumber>", originalDiscNumber, "</upnp:originalDiscNumber>");
    if ((mask & kFilterOriginalDiscCount) && originalDiscCount != 0)
        AppendNumberElement(out, "<upnp:originalDiscCount>", originalDiscCount, "</upnp:originalDiscCount>");
    if ((mask & kFilterToc) && !toc.empty())
        AppendTextElement(out, "<upnp:toc>", toc, "</upnp:toc>");
    if (mask & kFilterRes) {
        for (const DidlResource& res : resources) {
            // The mask is passed on because its attribute bits decide what each res element shows
            // besides protocolInfo and the address.
            if (!res.protocolInfo.empty())
                AppendResource(out, res, mask);
        }
    }
    AppendTextElement(out, "<upnp:class>", objectClass, "</upnp:class>");
    return 0;
}

// The start tag stays open while the attributes are appended; the '>' has to come after them and
// before the first child element.
int PLT_MediaItem::ToDidl(uint32_t mask, std::string& out)
{
    ReserveForObject(out);
    out.append("<item");
    AppendObjectAttributes(out, *this);
    out.push_back('>');
    PLT_MediaObject::ToDidl(mask, out);
    out.append("</item>");
    return 0;
}

int PLT_MediaContainer::ToDidl(uint32_t mask, std::string& out)
{
    ReserveForObject(out);
    out.append("<container");
    AppendObjectAttributes(out, *this);
    // The flag is written with either value once asked for, so a control point can tell "not
    // searchable" from "not requested".
    if (mask & kFilterSearchable)
        out.append(searchable ? " searchable=\"1\"" : " searchable=\"0\"");
    // -1 marks an unknown count and is left out, while an empty container is written as
    // childCount="0".
    if ((mask & kFilterChildCount) && childCount != -1)
        AppendNumberAttribute(out, " childCount=\"", childCount);
    out.push_back('>');
    // The qualified call runs the base version, which writes the shared children; an unqualified
    // one would enter this method again without end.
    PLT_MediaObject::ToDidl(mask, out);
    out.append("</container>");
    return 0;
}
