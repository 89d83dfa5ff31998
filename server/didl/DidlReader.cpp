// The DIDL-Lite reader: the FromDidl operations of the object model and the
// duration parser.
#include "server/didl/DidlText.h"
#include "server/didl/DidlXmlTree.h"
#include "server/didl/MediaObject.h"

#include "foundation/core/KTText.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the same bytes, so nothing is copied. Line breaks are not skipped: a number
// that follows one is not found.
std::string_view SkipBlanks(std::string_view text)
{
    while (!text.empty() && IsBlankOrTab(text.front()))
        text.remove_prefix(1);
    return text;
}

// The digits after optional blanks and tabs, up to the first other byte: the
// number, or none when there is no digit or the value exceeds limit.
std::optional<uint64_t> ReadLeadingNumber(std::string_view text, uint64_t limit)
{
    text = SkipBlanks(text);
    if (text.empty() || !IsDigit(text.front()))
        return std::nullopt;
    uint64_t value = 0;
    // Reading ends at the first byte that is no digit, and what was read so far counts: "3/12"
    // gives 3.
    for (char c : text) {
        if (!IsDigit(c))
            break;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, so value never passes limit. With limit
        // 4294967295 and value 429496729, the digit 5 passes, since (limit - 5) / 10 is 429496729,
        // but 6 is refused, since (limit - 6) / 10 is 429496728. The subtraction needs a limit of
        // at least 9.
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A count or number property: 0 when the text holds no number that fits.
uint32_t ReadNumberOrZero(std::string_view text)
{
    // The limit passed here is what keeps the cast from cutting off high bits.
    return static_cast<uint32_t>(ReadLeadingNumber(text, std::numeric_limits<uint32_t>::max()).value_or(0));
}

// "1", "true" or "yes" in any case.
bool ReadFlag(const std::string& text)
{
    return text == "1" || KT::equalsNoCase(text, "true") || KT::equalsNoCase(text, "yes");
}

// A "res" child in the DIDL-Lite namespace, or in none when the document
// declares no default namespace.
bool IsResource(const DidlXmlElement& child)
{
    return child.localName == "res" && (child.namespaceUri == kDidlLiteNamespace || child.namespaceUri.empty());
}

// Takes the element as non-const because it also normalizes the duration attribute in the tree,
// which FromDidl later writes out as the object's didl text.
DidlResource ReadResource(DidlXmlElement& element)
{
    DidlResource res;
    res.uri = element.text;
    if (const std::string* value = element.FindAttribute("protocolInfo"))
        res.protocolInfo = *value;
    if (const std::string* value = element.FindAttribute("protection"))
        res.protection = *value;
    if (const std::string* value = element.FindAttribute("resolution"))
        res.resolution = *value;
    // A size without a leading number, or one beyond 64 bits, counts as unset, just like a missing
    // attribute.
    if (const std::string* value = element.FindAttribute("size"))
        res.size = ReadLeadingNumber(*value, std::numeric_limits<uint64_t>::max()).value_or(kDidlSizeUnset);
    auto duration = element.attributes.find("duration");
    if (duration != element.attributes.end()) {
        uint32_t seconds = 0;
        // A readable duration is rewritten in the writer's form, so "3:25" becomes "0:03:25.000".
        // One that cannot be read is removed from the element, and res.duration keeps its default.
        if (ParseDidlDuration(duration->second, seconds)) {
            res.duration = seconds;
            duration->second = FormatDidlDuration(seconds);
        } else {
            element.attributes.erase(duration);
        }
    }
    return res;
}

} // namespace

bool ParseDidlDuration(std::string_view text, uint32_t& seconds)
{
    size_t dot = text.rfind('.');
    if (dot != std::string_view::npos)
        text = text.substr(0, dot);
    // Seconds, minutes and hours, read from the right.
    static constexpr uint64_t kUnits[] = {1, 60, 3600};
    // For "0:03:25" the loop adds 25, then 3 * 60, then 0 * 3600, which gives 205.
    uint64_t total = 0;
    size_t part = 0;
    for (;;) {
        // A fourth round starts only when a third colon was found, so "1:0:0:0" fails here before
        // kUnits is read past its end.
        if (part == std::size(kUnits))
            return false;
        size_t colon = text.rfind(':');
        std::string_view digits = SkipBlanks(colon == std::string_view::npos ? text : text.substr(colon + 1));
        // Ten digits keep a part below 10^10, and even times 3600 that fits easily in 64 bits.
        // Leading zeros count towards the ten.
        if (digits.empty() || digits.size() > 10)
            return false;
        uint64_t value = 0;
        for (char c : digits) {
            if (!IsDigit(c))
                return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        total += value * kUnits[part];
        // Checked after each part, so total is still below 2^32 when the next product is added.
        if (total > std::numeric_limits<uint32_t>::max())
            return false;
        ++part;
        if (colon == std::string_view::npos)
            break;
        text = text.substr(0, colon);
    }
    seconds = static_cast<uint32_t>(total);
    return true;
}

// Fills the properties that items and containers share. It returns at the first missing required
// property, with the fields read before it already set. Artists, genres and resources are
// appended, not replaced, so the object has to be reset first, as both derived versions do.
int PLT_MediaObject::FromDidl(DidlXmlElement& element)
{
    if (const std::string* value = element.FindAttribute("restricted"))
        restricted = ReadFlag(*value);

    const std::string* idValue = element.FindAttribute("id");
    if (!idValue)
        return kDidlReadMissingProperty;
    id = *idValue;
    const std::string* parentValue = element.FindAttribute("parentID");
    if (!parentValue)
        return kDidlReadMissingProperty;
    parentID = *parentValue;
    const DidlXmlElement* titleElement = element.FindChild(kDublinCoreNamespace, "title");
    if (!titleElement)
        return kDidlReadMissingProperty;
    title = titleElement->text;
    const DidlXmlElement* classElement = element.FindChild(kUpnpNamespace, "class");
    if (!classElement)
        return kDidlReadMissingProperty;
    objectClass = classElement->text;

    // Pairs an XML name with the member that receives its text, so that one loop can serve all the
    // plain text properties. A child that is absent leaves its member as it was.
    struct TextProperty {
        std::string_view uri;
        std::string_view name;
        std::string PLT_MediaObject::*field;
    };
    static constexpr TextProperty kTexts[] = {
        {kDublinCoreNamespace, "sorttitle", &PLT_MediaObject::sortTitle},
        {kDublinCoreNamespace, "creator", &PLT_MediaObject::creator},
        {kDublinCoreNamespace, "date", &PLT_MediaObject::date},
        {kUpnpNamespace, "album", &PLT_MediaObject::album},
        {kDublinCoreNamespace, "publisher", &PLT_MediaObject::publisher},
        {kUpnpNamespace, "albumArtURI", &PLT_MediaObject::albumArtURI},
        {kUpnpNamespace, "longDescription", &PLT_MediaObject::longDescription},
        {kUpnpNamespace, "toc", &PLT_MediaObject::toc},
    };
    for (const TextProperty& property : kTexts) {
        if (const DidlXmlElement* child = element.FindChild(property.uri, property.name))
            this->*property.field = child->text;
    }

    struct NumberProperty {
        std::string_view name;
        uint32_t PLT_MediaObject::*field;
    };
    static constexpr NumberProperty kNumbers[] = {
        {"originalTrackNumber", &PLT_MediaObject::originalTrackNumber},
        {"originalDiscNumber", &PLT_MediaObject::originalDiscNumber},
        {"originalDiscCount", &PLT_MediaObject::originalDiscCount},
    };
    for (const NumberProperty& property : kNumbers) {
        // Text without a number that fits is stored as 0, which the writer takes as "not given"
        // and leaves out.
        if (const DidlXmlElement* child = element.FindChild(kUpnpNamespace, property.name))
            this->*property.field = ReadNumberOrZero(child->text);
    }

    // Properties that may occur several times are collected in document order. The loop variable
    // is non-const because ReadResource may change the child's duration attribute.
    for (DidlXmlElement& child : element.children) {
        if (child.namespaceUri == kUpnpNamespace && child.localName == "artist") {
            const std::string* role = child.FindAttribute("role");
            // An artist without a role attribute is added with an empty role, for which the writer
            // emits no role attribute.
            artists.Add(child.text, role ? std::string_view(*role) : std::string_view());
        } else if (child.namespaceUri == kUpnpNamespace && child.localName == "genre") {
            if (!child.text.empty())
                genres.push_back(child.text);
        } else if (IsResource(child)) {
            resources.push_back(ReadResource(child));
        }
    }

    // Has to follow the loop above, so that the saved text holds the normalized durations. The
    // object's element is wrapped in a root of its own, which makes didl a complete document.
    didl.assign(kDidlLiteOpen);
    AppendDidlXml(didl, element, DidlLiteRootNamespaces());
    didl.append(kDidlLiteClose);
    return kDidlReadOk;
}

int PLT_MediaItem::FromDidl(DidlXmlElement& element)
{
    // The reset comes before the name check, so even an element of the wrong kind clears what the
    // object held.
    Reset();
    if (!KT::equalsNoCase(element.localName, "item"))
        return kDidlReadWrongElement;
    return PLT_MediaObject::FromDidl(element);
}

int PLT_MediaContainer::FromDidl(DidlXmlElement& element)
{
    Reset();
    if (!KT::equalsNoCase(element.localName, "container"))
        return kDidlReadWrongElement;
    if (const std::string* value = element.FindAttribute("searchable"))
        searchable = ReadFlag(*value);
    if (const std::string* value = element.FindAttribute("childCount")) {
        // The limit is that of int32_t, so the cast cannot turn negative and clash with -1, which
        // the writer treats as no count. The text "-1" has no leading digit and fails the whole
        // read, before the shared properties are looked at.
        std::optional<uint64_t> count = ReadLeadingNumber(*value, std::numeric_limits<int32_t>::max());
        if (!count)
            return kDidlReadBadNumber;
        childCount = static_cast<int32_t>(*count);
    }
    return PLT_MediaObject::FromDidl(element);
}
