#pragma once

#include "foundation/core/XStr.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class PLT_MediaObject;
class clManualBrowseArt;

// The art URLs of container objects (clsDBInterface::BuildContainerObject)
// that are not library art: artUrlBase is the art base URL made for one
// server address (MakeServerUrl), so the URLs come out percent-encoded as
// every published URL is.

// artUrlBase, "/", the base64 text of the folder path's UTF-8 bytes with
// every '/' written as '-', and "/folderimg.jpg".
std::string FolderArtUrl(std::string_view artUrlBase, const XStr& folder);
// artUrlBase, "/", the user image key as 8 upper-case hexadecimal digits,
// and suffix ("/userart.jpg" or "/userupart.jpg").
std::string UserArtUrl(std::string_view artUrlBase, uint32_t key, std::string_view suffix);
// Sets the container's art URI (profile "JPEG_TN") to the user art URL of
// name (its NameKey) when images (may be null) holds an image with that key;
// false when it does not. addresses must not be empty; the first one is used.
bool AddUserArtUri(const XStr& name, std::string_view suffix, const clManualBrowseArt* images,
                   const std::vector<std::string>& addresses, PLT_MediaObject& container, std::string_view artBaseUrl);
