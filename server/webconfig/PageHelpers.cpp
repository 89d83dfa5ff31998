/*
 * Holds helpers for the site's pages: the state of the current instance, the notes shown after a
 * change, saving a line list and bits of markup. An editor page can save with
 * WriteLineListIfChanged, fill a ChangeFollowUp and show it through ChangeFollowUpText.
 */
#include "server/webconfig/PageHelpers.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XBuffer.h"
#include "foundation/core/XStrList.h"
#include "server/common/DataFolder.h"
#include "server/common/InstancesFile.h"
#include "server/common/LineListFile.h"

// Reads the instances anew at each call, so a change shows at the next request. The first record
// with the current id decides; an id that is not listed counts as not enabled.
bool IsCurrentInstanceEnabled()
{
    XBuffer records;
    LoadCollections(records);
    const int32_t current = CurrentCollection.load();
    for (int64_t i = 0; i < GetCollectionCount(records); ++i) {
        const CollectionRecord record = GetCollectionRecord(records, i);
        if (record.id == current)
            return record.disabled == 0;
    }
    return false;
}

XStrList ChangeFollowUpLines(const ChangeFollowUp& followUp)
{
    XStrList lines;
    // Without a running instance nothing restarts or rescans, so the other flags are ignored.
    if (!followUp.enabled) {
        lines.Add(u"[Tundo instance not running]");
        return lines;
    }
    if (followUp.restart)
        lines.Add(u"Restarting Tundo...");
    // Both kinds of rescan share one line, even when both are asked for.
    if (followUp.fullRescan || followUp.rescan)
        lines.Add(u"Rescanning library...");
    return lines;
}

XStr ChangeFollowUpText(const ChangeFollowUp& followUp)
{
    const XStrList lines = ChangeFollowUpLines(followUp);
    XStr text;
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        text.AppendWithSlack(lines.At(i).View());
        text.AppendWithSlack(u"\n");
    }
    return text;
}

LineListWrite WriteLineListIfChanged(const XStrList& lines, const XStr& fileName)
{
    XStrList current;
    ReadLineListFile(fileName, current, false);
    // Order counts: the same lines in another order are written again. The loop runs only when the
    // counts agree, so At stays in range.
    bool same = current.GetCount() == lines.GetCount();
    for (int64_t i = 0; same && i < lines.GetCount(); ++i)
        same = current.At(i) == lines.At(i);
    if (same)
        return LineListWrite::Unchanged;
    return WriteLineListFile(fileName, lines, false) ? LineListWrite::Written : LineListWrite::Failed;
}

void WriteTextElement(htmlBuilder& builder, std::u16string_view tag, const XStr& text)
{
    builder.WritePlainElement(tag, MakeText(text));
}

htmlBuilder MakeLogoImage()
{
    HtmlAttributes attributes = HtmlAttributes::Make2(u"src", u"/tundo.png", u"alt", u"Tundo UPnP");
    attributes.Add(u"width", u"120");
    attributes.Add(u"height", u"120");
    return MakeElementWithAttributes(u"img", attributes, u"");
}

const XStrList& GetDecoderExtensionList()
{
    // A static local is initialised once even when several threads arrive together, so the
    // plug-ins are loaded for this list a single time.
    static const XStrList extensions = [] {
        XStrList list;
        LoadDecoderDLLs(&list);
        list.Sort(true);
        return list;
    }();
    return extensions;
}
