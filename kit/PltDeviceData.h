#pragma once

#include "kit/NptTypes.h"
#include "kit/PltService.h"

#include <memory>
#include <mutex>
#include <vector>

// One icon of a device, as listed in its description; the kit serves the
// image bytes at the icon's URL path.
struct PLT_DeviceIcon {
    PLT_DeviceIcon() = default;
    PLT_DeviceIcon(const char* mimeType, int width, int height, int depth, const char* urlPath)
        : m_MimeType(mimeType ? mimeType : ""), m_Width(width), m_Height(height), m_Depth(depth),
          m_UrlPath(urlPath ? urlPath : "")
    {
    }

    NPT_String m_MimeType;
    int m_Width = 0;
    int m_Height = 0;
    int m_Depth = 0;
    NPT_String m_UrlPath;
    std::shared_ptr<const std::string> m_Data; // the image bytes
};

// What a device description says: identity, model fields, icons and
// services. The public fields may be changed by the device; a description
// request sees them as they are when its text is made (the kit runs the
// description operations of one device one at a time and renders each
// answer from a copy of the fields).
class PLT_DeviceData {
public:
    // descriptionPath: the URL path of the description (such as
    // "/DeviceDescription.xml"); leaseTime: SSDP max-age in seconds.
    PLT_DeviceData(const char* descriptionPath, const char* uuid, unsigned int leaseTime, const char* deviceType,
                   const char* friendlyName);
    virtual ~PLT_DeviceData();
    PLT_DeviceData(const PLT_DeviceData&) = delete;
    PLT_DeviceData& operator=(const PLT_DeviceData&) = delete;

    const NPT_String& GetUUID() const { return m_UUID; }
    const NPT_String& GetType() const { return m_DeviceType; }
    const NPT_String& GetFriendlyName() const { return m_FriendlyName; }
    const NPT_String& GetDescriptionUrlPath() const { return m_DescriptionPath; }
    unsigned int GetLeaseTime() const { return m_LeaseTime; }

    // Takes ownership of the service; its URLs should be formed first.
    NPT_Result AddService(PLT_Service* service);
    const std::vector<std::unique_ptr<PLT_Service>>& GetServices() const { return services_; }
    PLT_Service* FindServiceByType(const char* type) const;
    PLT_Service* FindServiceById(const char* id) const;

    // Adds an icon with its image bytes (always copied; copy is kept for
    // callers that pass it).
    NPT_Result AddIcon(const PLT_DeviceIcon& icon, const void* data, NPT_Size size, bool copy = true);
    std::vector<PLT_DeviceIcon> GetIcons() const;

    // The description document (UPnP device architecture 1.0 root element
    // with the dlna namespace): every text escaped, control characters left out.
    NPT_Result GetDescription(NPT_String& description) const;

    NPT_String m_DeviceType;
    NPT_String m_FriendlyName;
    NPT_String m_Manufacturer;
    NPT_String m_ManufacturerURL;
    NPT_String m_ModelDescription;
    NPT_String m_ModelName;
    NPT_String m_ModelNumber;
    NPT_String m_ModelURL;
    NPT_String m_SerialNumber;
    NPT_String m_PresentationURL;
    // DLNA fields: X_DLNADOC, X_DLNACAP, and the aggregation flags that some
    // players read (written only when not empty).
    NPT_String m_DlnaDoc;
    NPT_String m_DlnaCap;
    NPT_String m_AggregationFlags;

protected:
    NPT_String m_UUID;
    NPT_String m_DescriptionPath;
    unsigned int m_LeaseTime;

private:
    mutable std::mutex iconLock_;
    std::vector<PLT_DeviceIcon> icons_;
    std::vector<std::unique_ptr<PLT_Service>> services_;
};
