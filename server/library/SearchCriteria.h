#pragma once

#include <cstdint>
#include <string_view>

struct SearchRequest;

// The ContentDirectory SearchCriteria language, read by recursive descent:
//
//   criteria  := orExp
//   orExp     := andExp ( "or" andExp )*          groups from the left
//   andExp    := primary ( "and" primary )*       binds tighter than "or"
//   primary   := "(" orExp ")" | relation
//   relation  := property op string | property "exists" boolean
//   op        := = != < <= > >= contains doesNotContain derivedfrom startsWith
//   boolean   := true | false, bare or quoted
//
// Blanks are space, tab, LF, VT, FF and CR; keywords and property names are
// compared case-blind for A to Z. A string is in double quotes, with \" and
// \\ for a quote and a backslash, and two quotes in a row inside it standing
// for one ("" alone is the empty string).
//
// Properties: dc:title (title), dc:creator and upnp:artist (artist),
// upnp:artist[@role="composer"] (composer), upnp:album, upnp:genre, and
// upnp:class, which chooses the kind of object listed. Any other property is
// one that no object of the library has (so "@refID exists false" holds).

// Limits that keep a request's parse and evaluation small and bounded.
inline constexpr int32_t kMaxSearchNesting = 32;          // parentheses inside each other
inline constexpr size_t kMaxSearchCriteriaBytes = 16 * 1024; // UTF-8 bytes

enum class SearchCriteriaOutcome {
    // The kind of object and the conditions are in the request.
    Listed,
    // Well-formed, but it names only classes that the library does not list
    // (or a video, image or playlist class): the answer is empty.
    NothingListed,
    // Not in the language, or over a limit: the Search fails with
    // "Unsupported or invalid search criteria".
    Invalid,
};

// The kind of object a class value asks for, by A-to-Z case-blind prefix:
// "object.item" 0 (tracks), "object.container.album" 2 (albums),
// "object.container.person" 1 (artists), "object.container.genre" 3 (genres);
// SearchRequest::kNoSearchClass for any other value.
int32_t SearchClassOf(std::u16string_view classValue);

// Parses the criteria (UTF-8) into the request: the kind of object (the last
// usable class named; tracks when no class is named), ClassText, the tokens
// in criteria order and the compiled program. On any outcome but Listed the
// request is left empty with no search class.
SearchCriteriaOutcome ParseSearchCriteria(SearchRequest& request, std::string_view criteria);
