#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <string>

// The identity the server child's device is published under.

// The maker's web address, the device's manufacturer and model URL.
inline constexpr const char* kMakerUrl = "https://www.tonewright.com/";
inline constexpr const char* kDefaultManufacturer = "Vellumbra Ltd";
// The process-wide header texts of the UPnP engine: Server (announcements,
// search answers, responses without a handler) and User-Agent (event
// notifications).
inline constexpr const char* kServerHeaderText = "UPnP/1.0, DLNADOC/1.50, TundoUPnP/1.0";
inline constexpr const char* kUserAgentText = "TundoUPnP/1.0, DLNADOC/1.50";
// The Server header of every response the device's handlers make.
inline constexpr const char* kHandlerServerHeaderText = "Tundo/8.x";

struct DeviceIdentity {
    std::string friendlyName; // UTF-8
    std::string manufacturer; // UTF-8
    std::string uuid;
    uint16_t port = 0;
};

// The name the device is shown under: TundoName of the current instance,
// else its default server name, with < > \ / " ' each made a hyphen.
std::string MakeFriendlyName(const XStr& setting, int32_t instance);
// The manufacturer named by the first line (up to the first CR or LF) of the
// file, read as UTF-8 when valid, else as Windows-1252; kDefaultManufacturer
// when the file cannot be opened (an empty file gives an empty name).
std::string ReadManufacturerFile(const XStr& path);
// The machine's UUID prefix: the registry string "CD-PellicorGUID", made
// once from a random GUID ("%08x-%04x-%04x", lower case) and stored when it
// is missing or empty.
std::string GetMachineUuidPrefix();
// "<prefix>-<instance>-123456789abc".
std::string MakeDeviceUuid(const std::string& prefix, int32_t instance);
// 26125 plus the instance number, kept to 16 bits.
uint16_t DevicePortFor(int32_t instance);

// The identity of the current instance's device, its name read from the
// current settings and the manufacturer from "TundoManufacturer.txt" beside the
// program.
DeviceIdentity ReadDeviceIdentity();
