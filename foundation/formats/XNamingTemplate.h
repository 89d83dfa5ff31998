#pragma once

#include "foundation/core/XStr.h"

class XTagList;

// The naming template language: a template mixes literal text with field
// placeholders ("[artist]", "[track]"), tag references ("[tag]name[]",
// "[multitag]name[]", "[tags]name,separator[]") and function calls
// ("[UPPER]text[]", "[IF]a,=,b,then,else[]"), which are evaluated innermost
// first. Whatever is not recognised stays in the text as written.
//
// Tag values are escaped (',' as "<comma_>", '[' as "<brackets_>") while the
// template is worked on, so no value can end an argument or open a call; the
// escapes are undone at the very end.

// Expands the template over the tags; never fails. The tags are read only: the
// work happens on a private copy that holds the first item of every name.
XStr ExpandNamingTemplate(const XStr& templateText, const XTagList& tags);

// The text shown for a field that has no value: "(Unknown " + the field name
// with the first letter of each blank-separated word upper-cased (a to z
// only; empty words kept) + ")". 'album artist' gives "(Unknown Album
// Artist)"; a null or empty name gives "(Unknown )".
XStr UnknownValueText(const char16_t* field);

// Expands a template whose tag names stand between '%' signs: split at every
// '%', even pieces are literal text, odd pieces name a tag (the first item of
// that name, A to Z compared without case); a tag that is missing or empty
// gives its UnknownValueText. "%artist% - %title%" over artist "Ann" and no
// title gives "Ann - (Unknown Title)"; a null template gives the empty text.
XStr ExpandPercentTemplate(const XTagList& tags, const char16_t* templateText);

// The text before its first carriage return (all of it when there is none).
XStr FirstLine(const XStr& text);
// The part before the first '/' (after = false; the whole text without '/') or
// the part after it (after = true; empty without '/'), blanks trimmed.
XStr SplitAtSlash(const XStr& text, bool after);
// Takes the next argument off the front of arguments: with last false and a
// ',' present, the part before the first ',' (the comma goes too); otherwise
// the whole remaining text, leaving arguments empty.
XStr TakeArgument(XStr& arguments, bool last);
// Rewrites the older argument forms of a function word: "[IFVALUE][tag]x[],"
// and "[IFVALUE][x]," both become "[IFVALUE]x,". The keyword is searched
// without regard to ASCII case.
void StripTagMarkersAfter(XStr& templateText, const char16_t* keyword);
void StripBracketsAfter(XStr& templateText, const char16_t* keyword);
