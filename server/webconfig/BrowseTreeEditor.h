#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/PageFramework.h"

#include <cstdint>

class BrowseTreeEditList;
class FormFieldList;

// "/config/browsetree": the browse tree of the current instance
// ("TundoUPnPDefinedBrowseTreev7.txt") edited as a table, one row per line.
// The whole edit state travels in the page's form: every button posts the
// table back, the page rebuilds the rows, applies one row command and draws
// the table again. Only Apply writes the file (and restarts the instance's
// server child, which reads the tree when it starts).
class clsRequestHandlerBrowseTree : public clsRequestHandler {
public:
    XStr GetTitle() override;
    htmlBuilder GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  NPT_HttpResponse& response, htmlBuilder& headAddition) override;
};

// The most rows the editor takes; a tree of more is refused on Apply.
inline constexpr int64_t kMaxBrowseTreeRows = 1000;

// Clears the list and appends one row per field "Line1", "Line2", ... up to
// the first number that is absent (at most kMaxBrowseTreeRows + 1 rows, so
// that an oversized tree can still be told from an allowed one): its text,
// and the flags of "Line<n>_AtoZ" and "Line<n>_noTrackList" ("True" exactly).
void ReadBrowseTreeRowsFromForm(FormFieldList& fields, BrowseTreeEditList& list);
// Applies the row commands of the form, in this order, each to the list the
// one before left: "LineInsertBefore" n (a new row of row n's depth before
// it), "LineInsertAfter" n (a new row of row n's depth after row n's
// subtree), "LineInsertInto" n (a new first child of row n), "LineRemove" n
// (row n alone). Row numbers count from 1; an empty, non-numeric or
// out-of-range number does nothing.
void ApplyBrowseTreeRowCommand(FormFieldList& fields, BrowseTreeEditList& list);
// "+\" depth times.
XStr MakeDepthPrefix(int64_t depth);
// Why the rows cannot be written as a tree, or the empty text when they can:
// more than kMaxBrowseTreeRows rows, a row that holds a carriage return, a
// line feed or a NUL, a row more than one level deeper than the row above
// (the first row at the top level), or a row that leaves a "+" part without
// a part above it to stand for.
XStr CheckBrowseTreeRows(const BrowseTreeEditList& list);
