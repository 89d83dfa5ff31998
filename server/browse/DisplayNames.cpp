/*
 * Loads the user's rename list line by line, filing display replacements in DisplayNames and
 * keeping a single FileNameTemplate, where a later line overrides an earlier one.
 */
#include "foundation/core/XStrList.h"
#include "server/common/LineListFile.h"
#include "server/library/clsDBInterface.h"

void clsDBInterface::LoadUserRenameList()
{
    XStrList lines;
    ReadLineListFile(XStr(u"TundoUPnPUserRenameList.txt"), lines, false);
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        const XStr& line = lines.At(i);
        if (line.CharAt(1) == u'#')
            continue;
        // "display:=shown text:=replacement" and
        // "preformat:=filename:=template"; other lines are the scanner's tag
        // mappings.
        XStrList pieces;
        pieces.Split(line.GetText(), u":=");
        // A line must split into exactly three pieces, so a replacement text that itself contains
        // ":=" makes a fourth and the whole line is ignored.
        if (pieces.GetCount() != 3)
            continue;
        if (EqualsNoCase(pieces.At(0).GetText(), u"display"))
            DisplayNames.Add(pieces.At(1), pieces.At(2));
        else if (EqualsNoCase(pieces.At(0).GetText(), u"preformat") &&
                 EqualsNoCase(pieces.At(1).GetText(), u"filename"))
            FileNameTemplate = pieces.At(2);
    }
}
