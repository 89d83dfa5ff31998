#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/HtmlBuilder.h"

class XStrList;

// Small operations the site's pages share, for the current instance of the
// request (CurrentCollection).

// Whether the instances file lists the current instance, enabled.
bool IsCurrentInstanceEnabled();

// What an editor page asks for after it saved a change, and whether the
// instance runs at all.
struct ChangeFollowUp {
    bool restart = false;
    bool fullRescan = false;
    bool rescan = false;
    bool enabled = false;
};
// For an enabled instance "Restarting Tundo..." (restart asked) and
// "Rescanning library..." (either rescan asked); for another, only
// "[Tundo instance not running]".
XStrList ChangeFollowUpLines(const ChangeFollowUp& followUp);
// The same lines, each followed by a line feed.
XStr ChangeFollowUpText(const ChangeFollowUp& followUp);

enum class LineListWrite {
    Unchanged, // the file's non-empty lines are the list already
    Written,
    Failed, // the file keeps its old content
};
// Writes the list to the current instance's file of that name unless the
// file's non-empty lines equal it exactly.
LineListWrite WriteLineListIfChanged(const XStrList& lines, const XStr& fileName);

// Appends an element without attributes holding the escaped text, line feeds
// as line breaks.
void WriteTextElement(htmlBuilder& builder, std::u16string_view tag, const XStr& text);
// The logo: "img" with src "/tundo.png", alt "Tundo UPnP", 120 by 120.
htmlBuilder MakeLogoImage();

// The extensions the installed decoder plug-ins decode, sorted without regard
// to A to Z case; read once per process, on first use.
const XStrList& GetDecoderExtensionList();
