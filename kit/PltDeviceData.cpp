/*
 * Holds what a device says about itself and renders it as the XML description document. Services
 * are owned here and handed out as plain pointers, while icons sit behind a lock and are handed
 * out as copies. GetDescription joins both with the model fields into one text and leaves out
 * optional fields that are empty. The lock covers the icon list alone, so callers have to keep
 * changes of the fields and of the service list apart from reads.
 */
#include "kit/PltDeviceData.h"

#include "kit/internal/XmlTree.h"

using kit::internal::XmlEscape;

// Null strings are stored as empty ones, and a null or empty description path becomes "/", so the
// path starts out non-empty.
PLT_DeviceData::PLT_DeviceData(const char* descriptionPath, const char* uuid, unsigned int leaseTime,
                               const char* deviceType, const char* friendlyName)
    : m_DeviceType(deviceType ? deviceType : ""), m_FriendlyName(friendlyName ? friendlyName : ""),
      m_UUID(uuid ? uuid : ""), m_DescriptionPath(descriptionPath && *descriptionPath ? descriptionPath : "/"),
      m_LeaseTime(leaseTime)
{
}

PLT_DeviceData::~PLT_DeviceData() = default;

NPT_Result PLT_DeviceData::AddService(PLT_Service* service)
{
    if (!service)
        return NPT_ERROR_INVALID_PARAMETERS;
    // The list element is a unique_ptr, so the service is deleted with the device and the same
    // pointer must not be added twice.
    services_.emplace_back(service);
    return NPT_SUCCESS;
}

PLT_Service* PLT_DeviceData::FindServiceByType(const char* type) const
{
    // The first match in the order of adding wins, and a null type is compared as an empty string.
    for (const auto& s : services_) {
        if (s->GetServiceType() == (type ? type : ""))
            return s.get();
    }
    return nullptr;
}

PLT_Service* PLT_DeviceData::FindServiceById(const char* id) const
{
    for (const auto& s : services_) {
        if (s->GetServiceID() == (id ? id : ""))
            return s.get();
    }
    return nullptr;
}

NPT_Result PLT_DeviceData::AddIcon(const PLT_DeviceIcon& icon, const void* data, NPT_Size size, bool)
{
    // Null data is accepted only together with size 0, which gives an icon with an empty image.
    if (!data && size != 0)
        return NPT_ERROR_INVALID_PARAMETERS;
    // The bytes go into one shared, constant string, so later copies of the icon share the image.
    // The copying is done before the lock is taken, which keeps the locked part short.
    PLT_DeviceIcon copy = icon;
    copy.m_Data = std::make_shared<const std::string>(static_cast<const char*>(data),
                                                      static_cast<const char*>(data) + size);
    std::lock_guard guard(iconLock_);
    icons_.push_back(std::move(copy));
    return NPT_SUCCESS;
}

std::vector<PLT_DeviceIcon> PLT_DeviceData::GetIcons() const
{
    std::lock_guard guard(iconLock_);
    return icons_;
}

namespace {

void AppendElement(NPT_String& out, const char* name, const NPT_String& value, bool always = false)
{
    // An empty value writes nothing unless always is set, which is how elements that must be
    // present stay in the document.
    if (!value.empty() || always)
        kit::internal::XmlAppendElement(out, name, value);
}

} // namespace

NPT_Result PLT_DeviceData::GetDescription(NPT_String& out) const
{
    // This assignment drops whatever the caller's string held; everything after it appends.
    out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
          "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
          "<specVersion><major>1</major><minor>0</minor></specVersion><device>";
    AppendElement(out, "deviceType", m_DeviceType, true);
    AppendElement(out, "friendlyName", m_FriendlyName, true);
    AppendElement(out, "manufacturer", m_Manufacturer, true);
    AppendElement(out, "manufacturerURL", m_ManufacturerURL);
    AppendElement(out, "modelDescription", m_ModelDescription);
    AppendElement(out, "modelName", m_ModelName, true);
    AppendElement(out, "modelNumber", m_ModelNumber);
    AppendElement(out, "modelURL", m_ModelURL);
    AppendElement(out, "serialNumber", m_SerialNumber);
    // The prefix is added here, so m_UUID is kept without it: "1234" is written as "uuid:1234".
    AppendElement(out, "UDN", "uuid:" + m_UUID, true);
    AppendElement(out, "dlna:X_DLNADOC", m_DlnaDoc);
    AppendElement(out, "dlna:X_DLNACAP", m_DlnaCap);
    // Written by hand because the element declares its own namespace, so the value has to be
    // escaped explicitly.
    if (!m_AggregationFlags.empty()) {
        out += "<av:aggregationFlags xmlns:av=\"urn:schemas-sony-com:av\">";
        out += XmlEscape(m_AggregationFlags);
        out += "</av:aggregationFlags>";
    }
    // Works on a copy, so the icon lock is not held while the text is built.
    const std::vector<PLT_DeviceIcon> icons = GetIcons();
    if (!icons.empty()) {
        out += "<iconList>";
        for (const PLT_DeviceIcon& icon : icons) {
            out += "<icon>";
            AppendElement(out, "mimetype", icon.m_MimeType, true);
            AppendElement(out, "width", std::to_string(icon.m_Width), true);
            AppendElement(out, "height", std::to_string(icon.m_Height), true);
            AppendElement(out, "depth", std::to_string(icon.m_Depth), true);
            AppendElement(out, "url", icon.m_UrlPath, true);
            out += "</icon>";
        }
        out += "</iconList>";
    }
    if (!services_.empty()) {
        out += "<serviceList>";
        for (const auto& s : services_) {
            out += "<service>";
            AppendElement(out, "serviceType", s->GetServiceType(), true);
            AppendElement(out, "serviceId", s->GetServiceID(), true);
            AppendElement(out, "SCPDURL", s->GetSCPDURL(), true);
            AppendElement(out, "controlURL", s->GetControlURL(), true);
            AppendElement(out, "eventSubURL", s->GetEventSubURL(), true);
            out += "</service>";
        }
        out += "</serviceList>";
    }
    AppendElement(out, "presentationURL", m_PresentationURL);
    out += "</device></root>";
    return NPT_SUCCESS;
}
