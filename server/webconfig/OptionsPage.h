#pragma once

#include "server/webconfig/PageFramework.h"

#include <functional>

class SettingsMap;

// "/config": every setting of the current instance as a form control, in
// four tables (General, Indexing, Display, Audio Streaming). The page writes
// nothing itself: each control posts its one changed value to the instance's
// "/config-callback" the moment it changes.
class clsRequestHandlerConfig : public clsRequestHandler {
public:
    // The extensions the installed decoders decode, sorted; the page's source
    // of the "Index file types" boxes and the per-format stream selects.
    using ExtensionSource = std::function<XStrList()>;

    // extensions: GetDecoderExtensionList by default.
    explicit clsRequestHandlerConfig(ExtensionSource extensions = nullptr);

    XStr GetTitle() override;
    htmlBuilder GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  NPT_HttpResponse& response, htmlBuilder& headAddition) override;

private:
    ExtensionSource extensions_;
};

// The stream-format texts a "Stream-" setting holds, by the index the page
// and the callback speak of: "", "Wave", "LPCM", "MP3", "single", "DoP".
inline constexpr int kStreamFormatCount = 6;
const char16_t* StreamFormatText(int index);

// An extension as a label: one leading dot removed, a to z upper-cased
// (".flac" gives "FLAC").
XStr FormatExtensionLabel(const XStr& extension);
// Whether a checkbox of the key is ticked for a stored value: its number is
// not 0, the opposite for an inverted key.
bool IsOptionTicked(const XStr& key, const XStr& storedValue);
// "#RRGGBB" of a stored 0x00BBGGRR colour number (absent or not a number: 0).
XStr FormatColourSetting(const XStr& storedValue);
