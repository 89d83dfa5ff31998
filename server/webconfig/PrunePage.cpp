/*
 * Deletes old library folders on a POST and shows a report, after which the browser returns to the
 * status page. The handler gives the application data folder to PruneOldLibraryData, which lists
 * the candidates once, tries each in turn and gathers the text the page shows. One failure does
 * not stop the rest, and the page is answered only when the whole run is over.
 */
#include "server/webconfig/PrunePage.h"

#include "foundation/core/XStrList.h"
#include "platform/ConfinedFolder.h"
#include "server/common/DataFolder.h"
#include "server/webconfig/OldLibraryData.h"

XStr PruneOldLibraryData(const XStr& appDataFolder)
{
    const XStrList entries = FindOldLibraryEntries(appDataFolder);
    const XStr dataFolder = GetDataFolder();
    XStr report;
    int32_t deleted = 0;
    for (int64_t i = 0; i < entries.GetCount(); ++i) {
        const XStr& path = entries.At(i);
        // The folder in use is passed over silently: it gets no report line and is not counted.
        if (path == dataFolder)
            continue;
        if (platform::RemoveTreeOnOneFileSystem(path.ToUtf8())) {
            report.AppendWithSlack(XStr::Formatted(u"Deleting: %s\n", path).View());
            // Only whole removals count. Of three entries, one being the data folder and one
            // failing, the report has two lines and then "1 folders deleted."
            ++deleted;
        } else {
            report.AppendWithSlack(XStr::Formatted(u"Could not delete: %s\n", path).View());
        }
    }
    report.AppendWithSlack(XStr::Formatted(u"%i folders deleted.", deleted).View());
    return report;
}

htmlBuilder CHandlerPrune::GetHeadExtras()
{
    const XStr status = u"/";
    // This has no view of the request, so the refresh is the same for a refused GET as for a
    // finished deletion.
    return MakeRefreshMeta(10, &status);
}

htmlBuilder CHandlerPrune::GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext&,
                                             NPT_HttpResponse& response, htmlBuilder&)
{
    htmlBuilder body = BuildPageHeader(u"Status");
    htmlBuilder report;
    if (request.GetMethod() == "POST") {
        report.AppendText(PruneOldLibraryData(GetTonewrightAppDataFolder()));
    } else {
        // Deleting is what the status page's form asks for; a link, which
        // anything can make a browser follow, deletes nothing.
        response.SetStatus(405, "Method Not Allowed", NPT_HTTP_PROTOCOL_1_0);
        // HTTP requires a 405 answer to name the allowed methods.
        response.GetHeaders().SetHeader("Allow", "POST");
        report.AppendText(u"Expected a POST request");
    }
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), report);
    return body;
}
