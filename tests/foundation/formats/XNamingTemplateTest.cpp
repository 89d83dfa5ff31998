/*
 * The tests run templates with bracketed placeholders and calls against tag lists and compare the
 * outcome with the exact text wanted. Most go through one path: a table row holds a template and
 * its tags, CheckAll hands them to Expand, and that fills a fresh list, expands the template and
 * turns the result into UTF-8. The tables cover plain fields, calls, folder and date calls, and
 * tag values that look like template syntax. The later tests call the small text helpers directly,
 * and the last two cover the texts shown for unknown values and the separate percent-sign template
 * form. Rows share only constant tag sets, so no row depends on another.
 */
#include "foundation/formats/XNamingTemplate.h"

#include "foundation/formats/XTagList.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Tags = std::vector<std::pair<std::u16string, std::u16string>>;

std::string Utf8(const XStr& s)
{
    return s.ToUtf8();
}

// Tags are added in the order the row lists them, duplicates included. The row with "genre" and
// then "GENRE" needs that order: it expects "Folk", the first of the two.
std::string Expand(const std::u16string& templateText, const Tags& tags)
{
    XTagList list;
    for (const auto& [name, value] : tags)
        list.Add(name.c_str(), value.c_str());
    return Utf8(ExpandNamingTemplate(XStr(templateText), list));
}

// The input is UTF-16 and the expected text is UTF-8. The members are filled by position, so a row
// without tags still writes {} before its expected text.
struct Case {
    const char* name;
    std::u16string templateText;
    Tags tags = {};
    std::string expected = {};
};

// The range is half open. A wrong result is reported with EXPECT, so the remaining rows still run,
// and the trace tells which row failed.
void CheckAll(const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->name);

        EXPECT_EQ(Expand(c->templateText, c->tags), c->expected);
    }
}

// The single track value carries number and total: [track] gives "03", [track_unpad] "3" and
// [track_total] "12".
const Tags kTrack = {{u"artist", u"Mirela Vonk"}, {u"title", u"Lanterns"}, {u"track", u"3/12"}};
// The values hold a comma and square brackets, which the template syntax uses itself. They show
// that such characters in a value neither split arguments nor open a call.
const Tags kCommaArtist = {{u"artist", u"Halden, Roe & Pike"}, {u"album", u"North [Live]"}};

// Track numbers and totals are split at the slash, trimmed and padded to two digits: "11/5" gives
// "11" and "05". The _unpad forms drop a leading zero, so "07 / 09" gives "7" and "9". Disc
// numbers are not padded: " 1 / 2 " gives "1" and "2". An absent tag expands to nothing, while an
// unknown or unclosed placeholder stays in the text as written.
TEST(XNamingTemplate, FieldsAndTagReferences)
{
    // A carriage return separates the values of one tag. [artist] and [tag] take the first value
    // and [multitag] joins them with "; ". [tags] needs exactly a name and a separator: one piece
    // or three give nothing, so a comma in the separator has to be written _COMMA_.
    const Case cases[] = {
        {"no brackets", u"plain text, 100%", kTrack, "plain text, 100%"},
        {"track, artist and title", u"[track]. [artist] - [title]", kTrack, "03. Mirela Vonk - Lanterns"},
        {"track total", u"[track_total]", kTrack, "12"},
        {"track unpadded", u"[track_unpad]", kTrack, "3"},
        {"placeholders in any case", u"[ARTIST] / [Title]", kTrack, "Mirela Vonk / Lanterns"},
        {"placeholder twice", u"[artist][artist]", kTrack, "Mirela VonkMirela Vonk"},
        {"padded track loses its zero", u"[track_unpad]|[track_total_unpad]", {{u"track", u"07 / 09"}}, "7|9"},
        {"two-digit track stays", u"[track]|[track_total]", {{u"track", u"11/5"}}, "11|05"},
        {"disc and total", u"[disc] of [disc_total]", {{u"disc", u" 1 / 2 "}}, "1 of 2"},
        {"track without total", u"[track]-[track_total]", {{u"track", u"4"}}, "04-"},
        {"absent tag is empty", u"<[composer]>", kTrack, "<>"},
        {"first line of a multi-value tag", u"[artist]", {{u"artist", u"Ana Sol\rBen Rye"}}, "Ana Sol"},
        {"tag names with blanks and signs", u"[album artist]|[catalog #]|[encoder+]",
            {{u"album artist", u"Various"}, {u"catalog #", u"TW-17"}, {u"encoder+", u"lame"}}, "Various|TW-17|lame"},
        {"first item of a name wins", u"[genre]", {{u"genre", u"Folk"}, {u"GENRE", u"Pop"}}, "Folk"},
        {"value with a comma", u"[artist]", kCommaArtist, "Halden, Roe & Pike"},
        {"value with a bracket", u"[album]", kCommaArtist, "North [Live]"},
        {"tag reference", u"[tag]mood[]!", {{u"mood", u"calm\rwarm"}}, "calm!"},
        {"tag reference folded", u"[TAG]Mood[]", {{u"mood", u"calm"}}, "calm"},
        {"multitag", u"[multitag]artist[]", {{u"artist", u"Ana Sol\rBen Rye"}}, "Ana Sol; Ben Rye"},
        {"tags with a separator", u"[tags]artist, & []", {{u"artist", u"Ana Sol\rBen Rye"}}, "Ana Sol & Ben Rye"},
        {"tags with an escaped comma", u"[tags]artist,_COMMA_ []", {{u"artist", u"Ana Sol\rBen Rye"}},
            "Ana Sol, Ben Rye"},
        {"tags with one piece", u"a[tags]artist[]b", {{u"artist", u"x"}}, "ab"},
        {"tags with three pieces", u"a[tags]artist,-,-[]b", {{u"artist", u"x"}}, "ab"},
        {"tag reference without end", u"[tag]artist", kTrack, "[tag]artist"},
        {"unknown placeholder", u"[nothing] [artist", kTrack, "[nothing] [artist"},
        {"compilation yes becomes 1", u"[compilation]", {{u"compilation", u"yEs"}}, "1"},
        {"compilation number becomes 1", u"[compilation]", {{u"compilation", u"7"}}, "1"},
        {"compilation no stays", u"[compilation]", {{u"compilation", u"no"}}, "no"},
    };
    CheckAll(std::begin(cases), std::end(cases));
}

// Inner calls run before the call around them: in [UPPER]x[LOWER]AB[]y[] the inner one gives "ab",
// and the outer one turns "xaby" into "XABY". Arguments are split at commas, but the last one
// keeps the rest, so the else part of [IF]a,=,b,t,e,f[] is "e,f". Function words match in any
// case; the operators of IF do not, so LEN> counts as unknown and picks the else part. One missing
// end leaves all calls of the template as written.
TEST(XNamingTemplate, Functions)
{
    // GROUP cuts the alphabet into runs of the given size: with 3, "b" falls in a-c and "z" in the
    // short last run y-z. SETLEN takes a length, the code of a front pad, the code of an end pad
    // and the text, so 5,48,0,7 puts four "0" characters before the 7. GRAB and DEL count from 1,
    // include both ends and read an end of 0 as the end of the text: GRAB 2,4 of "abcdef" is
    // "bcd", and DEL 2,3 leaves "adef".
    const Case cases[] = {
        {"inner call first", u"[UPPER]x[LOWER]AB[]y[]", {}, "XABY"},
        {"upper over an escaped comma", u"[UPPER][artist][]", kCommaArtist, "HALDEN, ROE & PIKE"},
        {"comma in a value does not split", u"[RIGHT]4,[artist][]", kCommaArtist, "Pike"},
        {"function words in any case", u"[lower]ABC[]", {}, "abc"},
        {"if len>", u"[IF]abc,len>,2,long,short[]", {}, "long"},
        {"if len<", u"[IF]abc,len<,2,long,short[]", {}, "short"},
        {"if len=", u"[IF]abc,len=,3,three,other[]", {}, "three"},
        {"if equals folded", u"[IF]Abc,=,aBC,same,differ[]", {}, "same"},
        {"if unknown operator", u"[IF]a,==,a,then,else[]", {}, "else"},
        {"if operator is case-exact", u"[IF]abc,LEN>,2,then,else[]", {}, "else"},
        {"if with _COMMA_", u"[IF]a,=,a,x_COMMA_y,z[]", {}, "x,y"},
        {"if else keeps the rest", u"[IF]a,=,b,t,e,f[]", {}, "e,f"},
        {"group of three", u"[GROUP]3,Bramblewood[]", {}, "a-c"},
        {"last group ends at z", u"[GROUP]3,Zephyrine[]", {}, "y-z"},
        {"group of one", u"[GROUP]1,Quillon[]", {}, "q"},
        {"group of a digit", u"[GROUP]3,12 Moons[]", {}, "0-9"},
        {"group of a sign", u"[GROUP]3,?!?[]", {}, "@"},
        {"group of nothing", u"[GROUP]3,[]", {}, "@"},
        {"group skips blanks and folds", u"[GROUP]2,  Mirela[]", {}, "m-n"},
        {"group below one counts as one", u"[GROUP]0,Mirela[]", {}, "m"},
        {"group of all letters", u"[GROUP]100,Tove[]", {}, "a-z"},
        {"group of an accented letter", u"[GROUP]3,\u00C9lan[]", {}, "@"},
        {"setlen pads in front", u"[SETLEN]5,48,0,7[]", {}, "00007"},
        {"setlen cuts", u"[SETLEN]2,0,0,abcdef[]", {}, "ab"},
        {"setlen pads at the end", u"[SETLEN]4,0,45,ab[]", {}, "ab--"},
        {"setlen pads with blanks", u"[SETLEN]4,0,0,ab[]|", {}, "ab  |"},
        {"setlen negative length", u"[SETLEN]-3,0,0,ab[]", {}, ""},
        {"setlen length is capped", u"[RIGHT]3,[SETLEN]99999999999,0,46,x[][]", {}, "..."},
        {"setlen capped at 1024", u"[IF][SETLEN]99999999999,0,46,x[],len=,1024,capped,other[]", {}, "capped"},
        {"setlen pad code 65536 pads nothing", u"[SETLEN]3,65536,0,x[]", {}, "x"},
        {"word two", u"[WORD]The Amber Lanterns,2[]", {}, "The Amber"},
        {"word beyond the spaces", u"[WORD]The Amber Lanterns,5[]", {}, "The Amber Lanterns"},
        {"word below one", u"[WORD]The Amber Lanterns,0[]", {}, "The Amber Lanterns"},
        {"word after a run of spaces", u"[WORD]a   b c,2[]", {}, "a   b"},
        {"word drops a final escaped comma", u"[WORD][artist],1[]", kCommaArtist, "Halden"},
        {"word drops a final semicolon", u"[WORD]Vonk; Mirela,1[]", {}, "Vonk"},
        {"ifcomp with yes", u"[IFCOMP]VA[]", {{u"compilation", u"YES"}}, "VA"},
        {"ifcomp with 0", u"[IFCOMP]VA[]", {{u"compilation", u"0"}}, ""},
        {"if!comp with 0", u"[IF!COMP]VA[]", {{u"compilation", u"0"}}, "VA"},
        {"ifcomp with any other word", u"[IFCOMP]VA[]", {{u"compilation", u"sure"}}, "VA"},
        {"ifcomp with false", u"[IFCOMP]VA[]|[IF!COMP]solo[]", {{u"compilation", u"False"}}, "|solo"},
        {"ifcomp without the tag", u"[IFCOMP]VA[]", {}, ""},
        {"ifmulti", u"[IFMULTI]CD[disc][]", {{u"disc", u"1/2"}}, "CD1"},
        {"ifmulti single", u"[IFMULTI]CD[disc][]", {{u"disc", u"1/1"}}, ""},
        {"ifmulti no total", u"[IFMULTI]CD[disc][]", {{u"disc", u"1"}}, ""},
        {"if!multi", u"[IF!MULTI]one[]", {{u"disc", u"1"}}, "one"},
        {"ifequals a line", u"[IFEQUALS]genre,JAZZ,J_COMMA_Z[]", {{u"genre", u"Rock\rjazz"}}, "J,Z"},
        {"ifequals no line", u"[IFEQUALS]genre,Blues,yes[]", {{u"genre", u"Rock\rjazz"}}, ""},
        {"if!equals", u"[IF!EQUALS]genre,Blues,other[]|[IF!EQUALS]genre,rock,x[]", {{u"genre", u"Rock"}}, "other|"},
        {"ifequals on the name itself", u"[IFEQUALS]genre,GENRE,named[]", {}, "named"},
        {"ifequals older form", u"[IFEQUALS][genre],rock,r[]", {{u"genre", u"Rock"}}, "r"},
        {"ifequals older tag form", u"[ifequals][tag]genre[],rock,r[]", {{u"genre", u"Rock"}}, "r"},
        {"ifvalue older form", u"[IFVALUE][artist],has,none[]", kTrack, "has"},
        {"ifvalue older tag form", u"[IFVALUE][tag]artist[],has,none[]", kTrack, "has"},
        {"ifvalue absent", u"[IFVALUE]composer,has,none[]", kTrack, "none"},
        {"ifvalue in two steps", u"[IFVALUE]artist,by [artist],anonymous[]", kTrack, "by Mirela Vonk"},
        {"right", u"[RIGHT]3,abcdef[]", {}, "def"},
        {"right more than the text", u"[RIGHT]9,abc[]", {}, "abc"},
        {"grab", u"[GRAB]2,4,abcdef[]", {}, "bcd"},
        {"grab to the end", u"[GRAB]3,0,abcdef[]", {}, "cdef"},
        {"grab outside", u"[GRAB]9,12,abc[]", {}, ""},
        {"del", u"[DEL]2,3,abcdef[]", {}, "adef"},
        {"del to the end", u"[DEL]2,0,abcdef[]", {}, "a"},
        {"trim", u"<[TRIM]  x y  []>", {}, "<x y>"},
        {"maxlength of a value", u"[MAXLENGTH]8,[artist][]", kCommaArtist, "Halden, "},
        // The cut counts the plain text; the functions around it see the escapes.
        {"maxlength counts unescaped", u"[RIGHT]2,[MAXLENGTH]7,[artist][][]", kCommaArtist, "_>"},
        {"maxlength shorter text", u"[MAXLENGTH]50,[album][]", kCommaArtist, "North [Live]"},
        {"replace folded", u"[REPLACE]a,o,BANANA[]", {}, "BoNoNo"},
        {"replace in a value", u"[REPLACE]&,and,[artist][]", kCommaArtist, "Halden, Roe and Pike"},
        {"split", u"[SPLIT] - ,[title],2[]", {{u"title", u"One - Two - Three"}}, "Two"},
        {"split below one", u"[SPLIT]/,a/b,0[]", {}, "a"},
        {"split beyond the pieces", u"[SPLIT]/,a/b,3[]", {}, ""},
        {"split keeps empty pieces", u"<[SPLIT]/,a//b,2[]>", {}, "<>"},
        {"split of a value with commas", u"[SPLIT]&,[artist],1[]", kCommaArtist, "Halden, Roe "},
        {"unfinished call stays", u"x [UPPER]abc", {}, "x [UPPER]abc"},
        {"no end ends all calls", u"[LOWER]A[] [UPPER]b", {}, "[LOWER]A[] [UPPER]b"},
        {"unknown function stays", u"[SHOUT]a[]", {}, "[SHOUT]a[]"},
    };
    CheckAll(std::begin(cases), std::end(cases));
}

// Paths are cut at each slash, and the empty piece before a leading slash counts. The path used
// here has six pieces: front folder 1 is empty, front folder 2 is "srv", back folder 1 is the file
// name and back folder 2 is "Lanterns". Back folder 7 is past the start and gives nothing, as 0
// does.
TEST(XNamingTemplate, PathFunctions)
{
    // The two folder calls read this tag themselves and take only a number, whereas the trim calls
    // work on the text between their brackets.
    const Tags tags = {{u"origpath", u"/srv/music/Mirela Vonk/Lanterns/01 Lanterns.flac"}};
    // Trimming the last folder leaves the slash in front of it, and a second call still moves up
    // one level: "/a/b/c" becomes "/a/b/" and then "/a/". Angle brackets around a call make an
    // empty result visible.
    const Case cases[] = {
        {"front folder", u"[FRONTFOLDER]2[]", tags, "srv"},
        {"front folder of the root", u"<[FRONTFOLDER]1[]>", tags, "<>"},
        {"back folder", u"[BACKFOLDER]2[]", tags, "Lanterns"},
        {"back folder of the file", u"[BACKFOLDER]1[]", tags, "01 Lanterns.flac"},
        {"back folder outside", u"<[BACKFOLDER]7[]>", tags, "<>"},
        {"front folder zero", u"<[FRONTFOLDER]0[]>", tags, "<>"},
        {"front folder without origpath", u"<[FRONTFOLDER]1[]>", {}, "<>"},
        {"trim first folder", u"[TRIMFIRSTFOLDER][origpath][]", tags, "srv/music/Mirela Vonk/Lanterns/01 Lanterns.flac"},
        {"trim first folder of a relative path", u"<[TRIMFIRSTFOLDER]a/b[]>", {}, "<>"},
        {"trim last folder", u"[TRIMLASTFOLDER][origpath][]", tags, "/srv/music/Mirela Vonk/Lanterns/"},
        {"trim last folder twice", u"[TRIMLASTFOLDER][TRIMLASTFOLDER]/a/b/c[][]", {}, "/a/"},
        {"folder names with commas", u"[BACKFOLDER]2[]", {{u"origpath", u"/m/Roe, Pike/x.flac"}}, "Roe, Pike"},
    };
    CheckAll(std::begin(cases), std::end(cases));
}

// The value holds seven numbers from year down to milliseconds. Since mm means the month, minutes
// are written xx: 2024,3,7,9,5,4,12 gives "09:05:04.012" for hh:xx:ss.ms. A single letter leaves
// out the padding, yy keeps two digits of the year, and ms is padded to three.
TEST(XNamingTemplate, SourceDate)
{
    const Tags tags = {{u"SOURCE_DATE", u"2024,3,7,9,5,4,12"}};
    // A comma ends the pattern, so "yyyy,mm" prints just the year. A value with six numbers is not
    // filled up but gives nothing, like a missing one.
    const Case cases[] = {
        {"padded fields", u"[SOURCE_DATE]yyyy-mm-dd hh:xx:ss.ms[]", tags, "2024-03-07 09:05:04.012"},
        {"short fields", u"[SOURCE_DATE]d/m/yy h:x:s[]", tags, "7/3/24 9:5:4"},
        {"only the text before a comma", u"[SOURCE_DATE]yyyy,mm[]", tags, "2024"},
        {"six numbers give nothing", u"<[SOURCE_DATE]yyyy[]>", {{u"SOURCE_DATE", u"2024,3,7,9,5,4"}}, "<>"},
        {"no value gives nothing", u"<[SOURCE_DATE]yyyy[]>", {}, "<>"},
        {"read from the caller's value", u"[SOURCE_DATE]dd.mm.yyyy[]", {{u"SOURCE_DATE", u"1999,12,31,0,0,0,0"}},
            "31.12.1999"},
    };
    CheckAll(std::begin(cases), std::end(cases));
}

// Tag values and folder names come from files; whatever they hold ends up in
// the text as written and is never run as a call.
TEST(XNamingTemplate, ValuesCannotInjectCalls)
{
    // Each value would change the result if its text were read as syntax. With artist "x,=,x", the
    // IF call would compare x with x and return "="; taken as one argument the value differs from
    // x, and the answer is "no". Text put together by REPLACE or cut out by SPLIT is not run
    // afterwards either, and a value that spells out the bracket escape comes out as a plain
    // bracket with its letters unchanged.
    const Case cases[] = {
        {"value holding a call", u"[artist]", {{u"artist", u"[UPPER]quiet[]"}}, "[UPPER]quiet[]"},
        {"value holding a call inside a call", u"[LOWER]A[artist]B[]", {{u"artist", u"[UPPER]q[]"}}, "a[upper]q[]b"},
        {"value closing an argument list", u"[IF][artist],=,x,yes,no[]", {{u"artist", u"x,=,x"}}, "no"},
        {"value with a tag reference", u"[artist]", {{u"artist", u"[tag]title[]"}, {u"title", u"T"}}, "[tag]title[]"},
        {"value with its own placeholder", u"[artist]", {{u"artist", u"[artist]"}}, "[artist]"},
        {"split result", u"[SPLIT]|,[title],1[]", {{u"title", u"[LOWER]QUIET[]|b"}}, "[LOWER]QUIET[]"},
        {"split result inside a call", u"[UPPER][SPLIT]|,[title],1[][]", {{u"title", u"[lower]x[]|b"}},
            "[LOWER]X[]"},
        {"folder name holding a call", u"[BACKFOLDER]2[]", {{u"origpath", u"/m/[UPPER]x[]/a.flac"}}, "[UPPER]x[]"},
        {"replace result", u"[REPLACE]y,[,[title][]", {{u"title", u"yUPPER]z[]"}}, "[UPPER]z[]"},
        {"literal escape text in a value", u"[SPLIT]|,[title],1[]", {{u"title", u"<brackets_>LOWER]Q<brackets_>]"}},
            "[LOWER]Q[]"},
    };
    CheckAll(std::begin(cases), std::end(cases));
}

TEST(XNamingTemplate, CallerTagsStayAsTheyWere)
{
    XTagList tags;
    tags.Add(u"artist", u"Halden, Roe");
    tags.Add(u"compilation", u"yes");

    // The expansion shows compilation "yes" as 1. The tags are read back afterwards to prove that
    // neither this change nor the escaping of the comma reaches the caller's list.
    XStr result = ExpandNamingTemplate(XStr(u"[artist] [compilation]"), tags);

    EXPECT_EQ(Utf8(result), "Halden, Roe 1");
    EXPECT_EQ(Utf8(tags.GetValue(u"artist")), "Halden, Roe");
    EXPECT_EQ(Utf8(tags.GetValue(u"compilation")), "yes");
}

TEST(XNamingTemplate, SupportingOperations)
{
    // The cut is at the first slash and both sides are trimmed: "1/2/3" gives "1" and "2/3".
    // Without a slash the whole text is the first part and the second is empty.
    struct SlashCase {
        const char16_t* text;
        const char* before;
        const char* after;
    } const slashCases[] = {
        {u"3/12", "3", "12"}, {u" 3 / 12 ", "3", "12"}, {u"7", "7", ""}, {u"/9", "", "9"}, {u"1/2/3", "1", "2/3"},
    };
    for (const SlashCase& c : slashCases) {
        SCOPED_TRACE(XStr(c.text).ToUtf8());
        EXPECT_EQ(Utf8(SplitAtSlash(XStr(c.text), false)), c.before);
        EXPECT_EQ(Utf8(SplitAtSlash(XStr(c.text), true)), c.after);
    }

    // Only a carriage return ends a line here; a line feed stays part of it.
    EXPECT_EQ(Utf8(FirstLine(XStr(u"a\rb\rc"))), "a");
    EXPECT_EQ(Utf8(FirstLine(XStr(u"a\nb"))), "a\nb");
    EXPECT_EQ(Utf8(FirstLine(XStr(u"\rb"))), "");

    // TakeArgument removes what it returns, so these calls depend on their order. From "1,,x,y"
    // the first leaves ",x,y", the second takes the empty argument and leaves "x,y", and the
    // third, asked for the rest, keeps the comma and empties the text. Taking from an empty text
    // gives an empty argument.
    XStr arguments(u"1,,x,y");
    EXPECT_EQ(Utf8(TakeArgument(arguments, false)), "1");
    EXPECT_EQ(Utf8(TakeArgument(arguments, false)), "");
    EXPECT_EQ(Utf8(TakeArgument(arguments, true)), "x,y");
    EXPECT_TRUE(arguments.IsEmpty());
    EXPECT_EQ(Utf8(TakeArgument(arguments, false)), "");

    struct StripCase {
        const char16_t* text;
        const char* expected;
    } const stripCases[] = {
        {u"[IFVALUE][artist],a,b[]", "[IFVALUE]artist,a,b[]"},
        {u"[ifvalue][TAG]artist[],a,b[]", "[ifvalue]artist,a,b[]"},
        {u"[IFVALUE]artist,a,b[]", "[IFVALUE]artist,a,b[]"},
        {u"x[IFVALUE][a],1,2[][IFVALUE][b],3,4[]", "x[IFVALUE]a,1,2[][IFVALUE]b,3,4[]"},
        {u"[IFVALUE][tag]artist", "[IFVALUE]artist"},
    };
    for (const StripCase& c : stripCases) {
        SCOPED_TRACE(c.expected);
        XStr text(c.text);

        // The expected text is the result of both calls, tag markers first and brackets second.
        // The word passed in is spelled in a case that no row uses, so matching has to ignore case
        // while the text keeps its own spelling.
        StripTagMarkersAfter(text, u"[ifvAlue]");
        StripBracketsAfter(text, u"[ifvAlue]");

        EXPECT_EQ(Utf8(text), c.expected);
    }
}

} // namespace

// A word starts after a space, and only its first letter changes. A null field name gives the same
// text as an empty one. The rows with accents compare a narrow literal with UTF-8, so they need a
// compiler that stores narrow literals as UTF-8.
TEST(UnknownValueText, CapitalisesTheFirstLetterOfEachWord)
{
    struct C {
        const char16_t* field;
        const char* expected;
    };
    const C cases[] = {
        {u"album artist", "(Unknown Album Artist)"},
        {u"genre", "(Unknown Genre)"},
        {u"movement NUMBER", "(Unknown Movement NUMBER)"}, // the rest of a word stays
        {u"a  b", "(Unknown A  B)"},                      // empty words are kept
        {u"\u00e9t\u00e9", "(Unknown \u00e9t\u00e9)"},    // only a to z change
        {u"", "(Unknown )"},
        {nullptr, "(Unknown )"},
    };

    for (const C& c : cases) {
        SCOPED_TRACE(c.expected);

        EXPECT_EQ(c.expected, Utf8(UnknownValueText(c.field)));
    }
}

// Cutting at the percent signs gives plain text and tag names in turn: "%artist% - %title%" yields
// an empty text, artist, " - ", title and an empty text. A name without a usable value gets the
// unknown text, even the empty name in "%%".
TEST(ExpandPercentTemplate, NamesTagsBetweenPercentSigns)
{
    // Names match in any case and the first item wins, so "Second" must not appear. The title is
    // present but empty, which counts as unknown.
    XTagList tags;
    tags.Add(u"Artist", u"Ann");
    tags.Add(u"title", u"");
    tags.Add(u"artist", u"Second");
    struct C {
        const char16_t* templateText;
        const char* expected;
    };
    const C cases[] = {
        {u"%artist% - %title%", "Ann - (Unknown Title)"},
        {u"%ARTIST%", "Ann"},
        {u"plain", "plain"},
        {u"x %album artist", "x (Unknown Album Artist)"}, // an odd '%' runs to the end
        {u"%%", "(Unknown )"},
        {u"", ""},
        {nullptr, ""},
    };

    for (const C& c : cases) {
        SCOPED_TRACE(c.expected);

        EXPECT_EQ(c.expected, Utf8(ExpandPercentTemplate(tags, c.templateText)));
    }
}
