#pragma once

#include "server/webconfig/PageFramework.h"

#include <functional>
#include <string_view>

class SettingsMap;
struct SettingInfo;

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

// The names of the page's per-extension controls: an "Index file types" box
// and a stream-format select, each followed by EscapePlus of the extension.
inline constexpr std::u16string_view kIncludeFieldPrefix = u"Include-";
inline constexpr std::u16string_view kStreamFormatFieldPrefix = u"StreamFormat-";

// The stream-format texts a per-format stream setting holds, by the index the
// page and the callback speak of: "", "Wave", "LPCM", "MP3", "single", "DoP".
inline constexpr int kStreamFormatCount = 6;
const char16_t* StreamFormatText(int index);

// An extension as a label: one leading dot removed, a to z upper-cased
// (".flac" gives "FLAC").
XStr FormatExtensionLabel(const XStr& extension);
// Whether the checkbox of a flag is ticked for a stored value: its number is
// not 0, the opposite for an inverted flag.
bool IsOptionTicked(const SettingInfo& info, const XStr& storedValue);
// "#RRGGBB" of a stored 0x00BBGGRR colour number (absent or not a number: 0).
XStr FormatColourSetting(const XStr& storedValue);
