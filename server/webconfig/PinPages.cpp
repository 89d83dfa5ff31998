/*
 * Answers the two PIN pages: one trades a right PIN for a session cookie and a redirect to "/",
 * the other changes or removes the PIN. Both read the urlencoded POST body through
 * MakeFormFieldList and leave checks, waiting times and sessions to a PinAuthority held by
 * reference, which must outlive them. The order matters: CheckPin comes first and SetPinCookie
 * only after the PIN was accepted, with StorePin between them on the management page because
 * storing ends every session.
 */
#include "server/webconfig/PinPages.h"

#include "server/webconfig/PageHelpers.h"
#include "server/webconfig/PinAccess.h"
#include "server/webconfig/RequestParameters.h"

namespace {

void Redirect(NPT_HttpResponse& response, const char* reason)
{
    // Status 307 keeps the method: after an accepted POST the browser asks for "/" with a POST
    // too, so the page there has to answer both methods.
    response.SetStatus(307, reason, NPT_HTTP_PROTOCOL_1_0);
    response.GetHeaders().AddHeader("Location", "/");
}

// The key under which CheckPin counts wrong tries. The port is left out, so new connections from
// one address share its wait.
uint32_t PeerOf(const NPT_HttpRequestContext& context)
{
    return context.GetRemoteAddress().GetIpAddress().AsLong();
}

} // namespace

NPT_Result CPageAuthorize::SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                         NPT_HttpResponse& response)
{
    // Also true when no PIN is set. Coming before the form is read, it keeps an authorized browser
    // from reaching CheckPin and earning a wait.
    if (pins_.IsPinAuthorized(request)) {
        Redirect(response, "Already authorized");
        return NPT_SUCCESS;
    }
    if (request.GetMethod() != "POST")
        return clsRequestHandler::SetupResponse(request, context, response);

    FormFieldList fields = MakeFormFieldList(request);
    const XStr* pin = fields.Find(u"PIN");
    // A POST without the field is not counted as a try; it just gets the form again.
    if (pin) {
        unsigned wait = 0;
        switch (pins_.CheckPin(*pin, PeerOf(context), wait)) {
        case PinAuthority::Check::Accepted:
            // The cookie travels in the same response as the redirect, so the browser already has
            // its session when it asks for "/".
            pins_.SetPinCookie(response, *pin);
            Redirect(response, "Authorized successfully");
            return NPT_SUCCESS;
        // Even the right PIN ends here while the wait runs, since nothing was compared.
        case PinAuthority::Check::Refused: {
            const XStr notice = PinAuthority::BackoffMessage(wait);
            return SendDocument(request, context, response, MakeBody(&notice), htmlBuilder());
        }
        // The form comes back without a notice; the wait this try started is told only if the next
        // one comes too early.
        case PinAuthority::Check::Rejected:
            break;
        }
    }
    return SendDocument(request, context, response, MakeBody(nullptr), htmlBuilder());
}

htmlBuilder CPageAuthorize::GetBody(NPT_HttpRequest&, const NPT_HttpRequestContext&)
{
    return MakeBody(nullptr);
}

htmlBuilder CPageAuthorize::MakeBody(const XStr* notice)
{
    htmlBuilder body;
    htmlBuilder home = MakeLogoImage();
    home.Append(u"<br/>\n");
    home.Append(TextToHtmlLines(HtmlEscape(GetTitle())));
    WrapHomeDiv(body, home);
    if (notice)
        body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundostatus center"), MakeText(*notice));

    htmlBuilder form;
    form.AppendText(u"Please enter PIN code:");
    // The field name and the form's "/authorize" target must match what SetupResponse looks up and
    // where it is reached.
    form.WritePasswordInput(u"PIN");
    form.WriteSubmitInput(u"Go");
    form.Append(u"<br/>\n");
    htmlBuilder config;
    config.WriteForm(XStr(), u"/authorize", u"POST", form);
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), config);
    return body;
}

htmlBuilder clsRequestHandlerManagePIN::GetBodyForRequest(NPT_HttpRequest& request,
                                                          const NPT_HttpRequestContext& context,
                                                          NPT_HttpResponse& response, htmlBuilder&)
{
    htmlBuilder body = BuildPageHeader(u"PIN");
    FormFieldList fields = MakeFormFieldList(request);
    const XStr* oldPin = fields.Find(u"OldPIN");
    const XStr* newPin = fields.Find(u"NewPIN");
    const XStr* newPinAgain = fields.Find(u"NewPINAgain");
    // Empty fields count as present, since "OldPIN=" still gives a field. That lets a blank old
    // PIN pass when none is set, and blank new ones remove the PIN. A plain GET has no fields and
    // gets the form below.
    if (oldPin && newPin && newPinAgain) {
        XStr message;
        unsigned wait = 0;
        // The old PIN is checked before the new ones are compared, so a wrong one costs a wait
        // even when the new ones differ. The waits are those of "/authorize", kept in the same
        // PinAuthority.
        const PinAuthority::Check check = pins_.CheckPin(*oldPin, context.GetRemoteAddress().GetIpAddress().AsLong(), wait);
        if (check == PinAuthority::Check::Refused) {
            message = PinAuthority::BackoffMessage(wait);
        } else if (check == PinAuthority::Check::Rejected) {
            message = u"Old PIN code mismatch!";
        } else if (*newPin != *newPinAgain) {
            message = u"New PIN code mismatch!";
        } else if (pins_.StorePin(*newPin)) {
            message = newPin->IsEmpty() ? u"PIN code removed successfully!" : u"PIN code set successfully!";
            // StorePin ended this browser's session with the others. The new cookie keeps it
            // signed in, or is removed when the PIN is now empty.
            pins_.SetPinCookie(response, *newPin);
        } else {
            message = u"Internal error - PIN not changed!";
        }
        body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundostatus center"), MakeText(message));
        return body;
    }

    auto row = [](const XStr& text, const htmlBuilder& control) {
        htmlBuilder cells;
        WriteTextElement(cells, u"td", text);
        cells.WritePlainElement(u"td", control);
        return MakeElement(u"tr", cells.View());
    };
    auto password = [](const XStr& name) {
        htmlBuilder input;
        input.WritePasswordInput(name);
        return input;
    };
    htmlBuilder rows;
    // These three names must equal those looked up above; if one differs, a submitted form only
    // shows itself again, without a message.
    rows.Append(row(u"Please enter the current PIN code:", password(u"OldPIN")));
    rows.Append(row(u"Please enter the new PIN code (leave empty to disable PIN):", password(u"NewPIN")));
    rows.Append(row(u"Please retype the new PIN code:", password(u"NewPINAgain")));
    htmlBuilder button;
    button.WriteFormButtonSimple(u"pin", u"Set PIN");
    rows.WriteRowCellWithAttributes(HtmlAttributes::Make2(u"class", u"center", u"colspan", u"2"), button.View());

    htmlBuilder table;
    table.WriteElement(u"table", HtmlAttributes::Make1(u"class", u"tundostatus"), rows);
    htmlBuilder form;
    form.WriteForm(u"pin", u"/PIN", u"POST", table);
    body.WriteElement(u"div", HtmlAttributes::Make1(u"class", u"tundoconfig"), form);
    return body;
}
