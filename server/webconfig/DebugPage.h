#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/PageFramework.h"

class XStrList;

// "/debug", the troubleshooting page: switches the debug logs of the current
// instance on and off, clears them (deleting the four log files and setting
// the named events on which the server child and the scanner empty and reopen
// the logs they hold), links to them, and shows and clears the list of files
// that could not be indexed. Its buttons post small forms to the page's own
// path; the actions run only for a POST, before the page is drawn.
class CPageDebug : public clsRequestHandler {
public:
    XStr GetTitle() override;
    htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context) override;
};

// Deletes the four debug logs of the current instance's folder, each on its
// own. A missing file counts as deleted; one that stays adds the line "Could
// not delete <path>: <reason>" to failures. True when none stayed.
bool DeleteDebugLogs(XStrList& failures);
// Whether any of the four debug logs exists in the current instance's folder.
bool AnyDebugLogExists();
// Whether a stored TundoDebug value switches logging on: a number other
// than 0, or "true" in any letter case.
bool IsDebugLoggingValue(const XStr& value);
