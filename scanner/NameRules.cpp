/*
 * Turns the lines of two user lists into rules, and tests names and rewrites artist texts. Both
 * loaders pass each line through the same splitter, and each has a second form that reads its file
 * into the context. The exclusion test works on rules built by the loader and relies on their
 * names being lower-cased. The artist functions keep no state.
 */
#include "scanner/NameRules.h"

#include "foundation/core/XStrList.h"
#include "foundation/files/XPath.h"
#include "foundation/formats/XTagList.h"
#include "scanner/LibraryContext.h"
#include "server/common/LineListFile.h"

namespace {

// Whether the text ends with suffix, ASCII case ignored.
bool EndsWithNoCase(const XStr& text, const char16_t* suffix)
{
    const int n = TextLength(suffix);
    // Without this check a text shorter than the suffix would be compared from before its first
    // character.
    if (text.GetLength() < n)
        return false;
    return CompareText(text.GetText() + (text.GetLength() - n), suffix, 0, true) == 0;
}

// The number a tag holds; 0 when it is missing or holds none.
int64_t TagNumber(XTagList& tags, const char16_t* name)
{
    return ParseInt64(tags.GetValue(name));
}

// Whether a special rule matches; false for a name that is no special rule.
bool MatchesSpecialRule(const XStr& name, XTagList& tags, bool& special)
{
    // Each bracketed name below returns with special still true, which makes its answer final for
    // the caller; "[excludeall]" matches no file itself, as it only sets the mode.
    special = true;
    if (name.Equals(u"[24bit]"))
        return TagNumber(tags, u"bits") == 24;
    if (name.Equals(u"[32bit]"))
        return TagNumber(tags, u"bits") == 32;
    if (name.Equals(u"[>44khz]"))
        return TagNumber(tags, u"frequency") > 44100;
    if (name.Equals(u"[>48khz]"))
        return TagNumber(tags, u"frequency") > 48000;
    if (name.Equals(u"[excludeall]"))
        return false;
    special = false;
    return false;
}

// Splits a line of the exclusion or rename file at ":="; false for a comment
// line (beginning with "#").
bool SplitListLine(const XStr& line, XStrList& pieces)
{
    pieces.Clear();
    if (line.StartsWith(u"#"))
        return false;
    pieces.Split(line.GetText(), u":=");
    return true;
}

} // namespace

bool IsSkippedName(const XStr& name)
{
    // A file inside a skipped folder passes here: "@eaDir/a.mp3" is judged as "a.mp3", so the
    // folders above it need their own test.
    const XStr last = GetFileName(name);
    if (last.StartsWith(u"._"))
        return true;
    const XStr extension = GetExtension(last).ToUpper();
    if (extension.Equals(u".TMP") || extension.Equals(u".TEMP"))
        return true;
    return IsSkippedSystemFolder(last);
}

void LoadExclusionList(XTagList& rules, const XStrList& lines)
{
    rules.Clear();
    XStrList pieces;
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        const XStr& line = lines.At(i);
        if (!SplitListLine(line, pieces))
            continue;
        // A line such as "[24bit]" is one piece and is stored whole, which is how the special
        // rules get in; "a:=b:=c" has three pieces and also becomes a single name.
        if (pieces.GetCount() == 2)
            rules.Add(pieces.At(0).ToLower(), pieces.At(1).ToLower());
        else
            rules.Add(line.ToLower(), XStr());
    }
}

void LoadExclusionList(LibraryContext& context)
{
    XStrList lines;
    ReadLineListFile(XStr(u"TundoUPnPExclusions.txt"), lines, false);
    LoadExclusionList(context.exclusionList, lines);
}

bool IsExcludedByRules(XTagList& rules, XTagList& fileTags)
{
    if (rules.GetCount() == 0)
        return false;
    // Looked up before the loop, which stops at the first match, so the place of this line in the
    // list does not matter.
    const bool keepMode = rules.Find(u"[excludeall]") != nullptr;
    bool matched = false;
    for (int64_t i = 0; i < rules.GetCount() && !matched; ++i) {
        const XTagItem& rule = *rules.At(i);
        bool special = false;
        matched = MatchesSpecialRule(rule.name, fileTags, special);
        if (special || rule.value.IsEmpty())
            continue;
        // With the tag "Rock\rJazz" the rule "genre:=jazz" matches: the file is left out, or kept
        // under "[excludeall]".
        XStrList values;
        values.Split(fileTags.GetValue(rule.name.GetText()).GetText(), u"\r");
        matched = values.Contains(rule.value.GetText(), true);
    }
    return keepMode ? !matched : matched;
}

std::u16string RenameKey(const XStr& text)
{
    return std::u16string(text.ToLower().View());
}

void LoadRenameList(RenameLists& renames, const XStrList& lines)
{
    renames.preformat.clear();
    renames.perField.clear();
    XStrList pieces;
    for (int64_t i = 0; i < lines.GetCount(); ++i) {
        if (!SplitListLine(lines.At(i), pieces) || pieces.GetCount() != 3)
            continue;
        const std::u16string kind = RenameKey(pieces.At(0));
        if (kind == u"display" || kind == u"displayformat")
            continue;
        // "Genre:=Hip Hop:=Hip-Hop" ends as perField["genre"]["hip hop"] holding "Hip-Hop": only
        // the keys are lower-cased, and a field's map is made by its first line.
        RenameLists::Map& map = kind == u"preformat" ? renames.preformat : renames.perField[kind];
        // try_emplace keeps the first line of a from-text.
        map.try_emplace(RenameKey(pieces.At(1)), pieces.At(2));
    }
}

void LoadRenameList(LibraryContext& context)
{
    XStrList lines;
    ReadLineListFile(XStr(u"TundoUPnPUserRenameList.txt"), lines, false);
    LoadRenameList(context.renames, lines);
}

void StripArticle(XStr& text)
{
    if (text.StartsWith(u"the ", true))
        text.DeleteRange(1, 4);
    // Positions count from 1 and both ends are removed: in "Beatles, the" (12 characters) 8 to 12
    // is ", the".
    if (EndsWithNoCase(text, u", the"))
        text.DeleteRange(text.GetLength() - 4, text.GetLength());
}

void MoveTrailingArticleToFront(XStr& text)
{
    if (!EndsWithNoCase(text, u", the"))
        return;
    text.DeleteRange(text.GetLength() - 4, text.GetLength());
    text.Insert(u"The ", 1);
}

XStr SplitFeaturedArtists(const XStr& text)
{
    // The blanks are part of the separators, so "Swift" stays whole, and so does "A;B".
    static constexpr const char16_t* kSeparators[] = {u"; ",  u" feat. ",  u" feat ",     u" ft. ",
                                                      u" ft ", u" feature ", u" featuring "};
    XStr work(text);
    for (const char16_t* separator : kSeparators)
        work.Replace(separator, u"\r", true);
    XStrList pieces;
    pieces.Split(work.GetText(), u"\r");
    for (int64_t i = 0; i < pieces.GetCount(); ++i) {
        pieces.At(i).TrimRight();
        pieces.At(i).TrimLeft();
    }
    return pieces.Join(u"\r");
}
