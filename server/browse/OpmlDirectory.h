#pragma once

#include "foundation/core/XStr.h"

#include <functional>
#include <string>

namespace KT {
class xmlElement;
}

// The OPML radio directory: each browse of its node, or of a directory
// container below it, fetches one OPML document and turns its outlines into
// station items (one per stream format the server plays) and directory
// containers (whose browse fetches the linked document).

// The directory's request grammar: the placeholder kept in stored URLs and
// replaced by the sent format list at request time.
inline constexpr const char16_t* kOpmlFormatsPlaceholder = u"formats=[GENERIC]";

// "formats=" and the supported format names, comma-joined and URL-encoded.
XStr OpmlSentFormatText();

// The browse endpoint: the setting TundoRadioOpmlUrl, the service's
// published endpoint when it is empty.
XStr OpmlEndpoint();

// The address to fetch for a container: its stored link (a kRadioLevelContainer) or the
// endpoint, with the format list, "username=" (the setting TundoRadioTimeUN,
// when set) and "partnerId=" (the setting TundoRadioPartnerId, when set) added
// where the address lacks them.
XStr BuildOpmlRequestUrl(const XStr& base, bool isLink);

// url with the value of its last "&formats=" parameter replaced by format
// (URL-encoded); unchanged when it has none.
XStr SetUrlFormatsParameter(const XStr& url, const XStr& format);

// The attribute's value as text; empty when the element has none.
XStr GetXmlAttribute(const KT::xmlElement& element, const char* name);

// One station as an outline gives it, for one of its formats.
struct OpmlStation {
    XStr title;
    XStr url;
    XStr artUrl;
    XStr streamFormat; // the matched format's extension
};

// One directory link: its shown text and the URL to store (on the endpoint's
// scheme, host and port, with the placeholder in place of the sent formats).
struct OpmlLink {
    XStr name;
    XStr url;
};

// Walks the outlines of an OPML body two levels deep: first the audio pass
// (each top-level outline's own outlines, marked nested, then the outline
// itself), then the link pass in the same order. Stations are reported only
// for addresses a directory may list; links only when their host is the
// endpoint's; "please sign in" links never. Throws on a body that is not XML
// or has not exactly one "opml" with one "body"; what was reported before
// stays reported.
void WalkOpmlOutlines(const std::string& body, const XStr& endpoint, const XStr& sentFormats,
                      const std::function<void(const OpmlStation&)>& onStation,
                      const std::function<void(const OpmlLink&)>& onLink);
