/*
 * Implements the device that the kit's tests talk to, with behaviour chosen by what the caller
 * sends. SetupServices builds its one service from the XML description below, and OnAction then
 * answers the calls made to it. The description and OnAction are tied together by plain strings,
 * so an action or argument renamed in one has to be renamed in the other. Apart from the service's
 * variables, the only state kept between calls is the last ObjectID browsed, which is guarded by a
 * mutex.
 */
#include "tests/kit/TestDevice.h"

#include <stdexcept>

namespace kittest {

const char* const kEchoServiceType = "urn:schemas-tundo-test:service:Echo:1";

const char* const kEchoScpd = R"(<?xml version="1.0" encoding="utf-8"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList>
    <action><name>Echo</name><argumentList>
      <argument><name>Text</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
      <argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
    </argumentList></action>
    <action><name>Fail</name><argumentList>
      <argument><name>Mode</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
    </argumentList></action>
    <action><name>Browse</name><argumentList>
      <argument><name>ObjectID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
      <argument><name>BrowseFlag</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
      <argument><name>Result</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument>
    </argumentList></action>
  </actionList>
  <serviceStateTable>
    <stateVariable sendEvents="no"><name>A_ARG_TYPE_Text</name><dataType>string</dataType></stateVariable>
    <stateVariable sendEvents="yes"><name>Counter</name><dataType>ui4</dataType><defaultValue>0</defaultValue></stateVariable>
    <stateVariable sendEvents="yes"><name>Moderated</name><dataType>string</dataType></stateVariable>
    <stateVariable sendEvents="no"><name>Quiet</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";

// The text "Test <Device>\x01" holds markup and a control byte on purpose of testing: neither may
// stand as it is in an XML document.
TestDevice::TestDevice(const char* uuid, uint16_t port, bool portRebind)
    : PLT_DeviceHost("/DeviceDescription.xml", uuid, "urn:schemas-tundo-test:device:Tester:1", "Test <Device>\x01", 1800,
                     port, portRebind)
{
    m_Manufacturer = "Tundo Tests";
    m_ModelName = "Tester";
    m_DlnaDoc = "DMS-1.50";
}

NPT_Result TestDevice::SetupServices()
{
    // Owned here until AddService is called, so a failure in either step before that has to delete
    // it. InitURLs runs only once the description has been accepted.
    auto* service = new PLT_Service(this, kEchoServiceType, "urn:tundo-test:serviceId:Echo", "Echo");
    NPT_Result r = service->SetSCPDXML(kEchoScpd);
    if (r == NPT_SUCCESS)
        r = service->InitURLs("Echo");
    if (r != NPT_SUCCESS) {
        delete service;
        return r;
    }
    AddService(service);
    // The description gives Moderated no default value, unlike Counter, so it gets its first one
    // here.
    service->SetStateVariable("Moderated", "initial");
    service->SetStateVariableRate("Moderated", 2);
    return NPT_SUCCESS;
}

NPT_Result TestDevice::OnAction(PLT_Action& action, const NPT_HttpRequestContext&)
{
    const NPT_String& name = action.GetActionDesc().GetName();
    NPT_String value;
    if (name == "Echo") {
        action.GetArgumentValue("text", value); // names are found without case
        if (value == "bump") {
            // Three changes at once: moderated, only the last is sent.
            for (const char* v : {"bump1", "bump2", "bump3"})
                Echo()->SetStateVariable("Moderated", v);
        }
        return action.SetArgumentValue("result", value.c_str());
    }
    if (name == "Browse") {
        action.GetArgumentValue("ObjectID", value);
        // Guards lastObjectId, so a test that reads it while calls may be running should take the
        // same lock.
        std::lock_guard guard(lock);
        lastObjectId = value;
        return action.SetArgumentValue("Result", ("browsed " + value).c_str());
    }
    if (name == "Fail") {
        action.GetArgumentValue("Mode", value);
        // Covers the ways an action can fail: an error set with a failure result, an error set
        // although the result is success, an exception, and, for any other Mode, a failure with no
        // error set.
        if (value == "error500") {
            action.SetError(714, "Failed <hard>");
            return NPT_FAILURE;
        }
        if (value == "error200") {
            action.SetError(718, "Soft failure");
            return NPT_SUCCESS;
        }
        if (value == "throw")
            throw std::runtime_error("the test action threw");
        return NPT_FAILURE;
    }
    // Actions not handled above go to the base class, with an empty context since none of the code
    // here uses the one passed in.
    return PLT_DeviceHost::OnAction(action, {});
}

} // namespace kittest
