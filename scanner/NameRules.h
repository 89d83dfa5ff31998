#pragma once

#include "foundation/core/XStr.h"

#include <string>
#include <unordered_map>

class XStrList;
class XTagList;
struct LibraryContext;

// Which files and folders the scanner indexes, and the names it normalises on
// their way into the database: the names that are never scanned, the tag rules
// of "TundoUPnPExclusions.txt", the user's rename list
// "TundoUPnPUserRenameList.txt", and the leading-article and featured-artist
// functions.

// The renames the scanner applies, keyed by texts with A to Z lower-cased; the
// first line for a from-text wins.
struct RenameLists {
    using Map = std::unordered_map<std::u16string, XStr>;

    Map preformat;
    std::unordered_map<std::u16string, Map> perField; // by field name, lower-cased
};

// True when a name or path must not be scanned, judged on its last component
// (after the last '/'): it begins with "._" (a resource-fork file), its
// extension is ".TMP" or ".TEMP" (any case), or it is one of the recycle-bin
// and NAS system folders ("@Recycle", "#recycle", "$RECYCLE.BIN", "@tmp",
// "@eaDir", any case).
bool IsSkippedName(const XStr& name);

// Rebuilds the exclusion rules from the lines of the exclusion file: lines
// beginning with "#" are skipped; "name:=value" gives a rule of that name and
// value; any other line a rule named after the whole line with an empty value
// (which never matches). Names and values are lower-cased in A to Z.
void LoadExclusionList(XTagList& rules, const XStrList& lines);
// Reads the instance's "TundoUPnPExclusions.txt" into the context (a missing
// file gives no rules).
void LoadExclusionList(LibraryContext& context);

// True when a file with these tags is to be left out of the library. Without
// rules nothing is excluded. The special rules "[24bit]", "[32bit]" (tag
// "bits"), "[>44khz]" and "[>48khz]" (tag "frequency") test a number (a tag
// that is missing or not a number counts as 0); any other rule matches when one
// of the values of its tag (split at "\r") equals its value, ASCII case
// ignored. A rule "[excludeall]" turns the list around: then a file is left out
// when no rule matches.
bool IsExcludedByRules(XTagList& rules, XTagList& fileTags);

// The key of a text in the rename lists: A to Z lower-cased.
std::u16string RenameKey(const XStr& text);

// Rebuilds the rename lists from the lines of the rename file: lines beginning
// with "#" and lines that are not "kind:=from:=to" are skipped; the kinds
// "display" and "displayformat" belong to the server; "preformat" renames any
// value; any other kind names the field whose values it renames.
void LoadRenameList(RenameLists& renames, const XStrList& lines);
// Reads the instance's "TundoUPnPUserRenameList.txt" into the context.
void LoadRenameList(LibraryContext& context);

// Removes a leading "the " and then a trailing ", the" (ASCII case ignored).
void StripArticle(XStr& text);
// Turns a trailing ", the" (ASCII case ignored) into a leading "The ".
void MoveTrailingArticleToFront(XStr& text);
// The artists of a credit ("A feat. B; C") joined by "\r", the separator of
// several tag values: "; ", " feat. ", " feat ", " ft. ", " ft ", " feature "
// and " featuring " separate (ASCII case ignored), blanks around each name go.
XStr SplitFeaturedArtists(const XStr& text);
