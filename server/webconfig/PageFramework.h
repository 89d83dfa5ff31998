#pragma once

#include "foundation/core/XStr.h"
#include "kit/NptHttp.h"
#include "server/webconfig/HtmlBuilder.h"

#include <functional>
#include <string>

class XStrList;

// The frame every page of the configuration site shares: a page is a handler
// whose SetupResponse builds one XHTML 1.0 Strict document from the parts it
// overrides (title, head extras, body), with the site's style sheet, icon,
// script and form token in the head. Pages run one at a time under the web
// server's request mutex, with CurrentCollection set to the instance that the
// request's path names.
class clsRequestHandler : public NPT_HttpRequestHandler {
public:
    // Builds the document (GetBodyForRequest, then the head) and answers it as
    // "text/html".
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;

    // Markup appended at the end of the head; none by default.
    virtual htmlBuilder GetHeadExtras();
    // The document title as plain text; GetServerTitle by default.
    virtual XStr GetTitle();
    // The body; the page may append to headAddition, which goes at the end of
    // the head. GetBody by default.
    virtual htmlBuilder GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                          NPT_HttpResponse& response, htmlBuilder& headAddition);
    // The body; empty by default.
    virtual htmlBuilder GetBody(NPT_HttpRequest& request, const NPT_HttpRequestContext& context);

protected:
    // Answers the document made of this body and head addition (the frame of
    // SetupResponse, for pages that decide their body themselves).
    NPT_Result SendDocument(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                            NPT_HttpResponse& response, const htmlBuilder& body, const htmlBuilder& headAddition);
};

// The whole document as the UTF-8 bytes sent: the document type, then "html"
// with "head" and "body".
std::string MakeDocument(const XStr& title, const htmlBuilder& headExtras, const htmlBuilder& headAddition,
                         const htmlBuilder& body);

// The title of the current instance's server: its TundoName, after
// "Tundo UPnP: " unless the name holds the word Tundo in any letter case.
XStr GetServerTitle();
// A "meta" refresh element: content the seconds and, with an address,
// "; url=" and the address.
htmlBuilder MakeRefreshMeta(int seconds, const XStr* address);
// Appends a "div" of class "tundohome" holding the markup.
void WrapHomeDiv(htmlBuilder& builder, const htmlBuilder& markup);
// Appends the problem box: a head ("Internal error, details below:" for
// errors, "Warning" otherwise) and the lines, in a "div" of class
// "catastrophic".
void WriteMessageBox(htmlBuilder& builder, const XStrList& lines, bool error);
// The header a page puts first in its body: logo and server title, the
// current instance's problem box ("catastrophic.txt" lines as errors, else
// "userwarning.txt" lines as warnings) and the menu bar, in which the entry
// labelled currentLabel is bold text instead of a link.
htmlBuilder BuildPageHeader(const XStr& currentLabel);
// A site path of the current instance: "/subtundo-<n>" before it for an
// instance above 0.
XStr MakeInstancePath(const XStr& path);

// The built-in control-point overrides and browse tree, one line each, joined
// by CR LF without a line end after the last.
XStr OverrideDefaultsText();
XStr BrowseTreeDefaultsText();

// A plain-text page whose text a callback makes for every request
// ("text/plain; charset=utf-8").
class clsServeTextDynamic : public clsRequestHandler {
public:
    explicit clsServeTextDynamic(std::function<XStr()> callback) : callback_(std::move(callback)) {}

    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;

private:
    std::function<XStr()> callback_;
};
