#pragma once

#include "foundation/core/XStr.h"
#include "server/webconfig/PageFramework.h"

#include <string>
#include <string_view>

class XStrList;

// "/config/images": the custom images of the current instance (the folder
// "TundoUserUpstreamImages" of its instance folder, which its server child
// offers as art): the list with thumbnails, upload, removal, and a restore of
// the folder from a tar archive posted as "backup". An upload or a removal
// restarts the instance's server child so that it reads the folder again.
class clsRequestHandlerImages : public clsRequestHandler {
public:
    XStr GetTitle() override;
    htmlBuilder GetBodyForRequest(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                                  NPT_HttpResponse& response, htmlBuilder& headAddition) override;
};

// "/config/images/view/<URL-encoded name>": one file of the images folder,
// for the page's thumbnails.
class clsRequestHandlerViewImage : public clsRequestHandler {
public:
    NPT_Result SetupResponse(NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
                             NPT_HttpResponse& response) override;
};

// The images folder of the current instance.
XStr GetUserImagesFolder();
// A file name taken from a request cut to its last component ("/" and "\"
// both separate). False when that is empty, "." or "..", or holds a control
// character: such a name names no image.
bool ReduceToImageName(const XStr& requested, XStr& name);
// "image/" and the name's extension in lower case ("JPG" as "jpeg"); "image/"
// for a name without one.
std::string ImageContentType(const XStr& name);
// Moves every image (a regular file with an image extension) of folder into
// destination, replacing one of the same name: the folder's own files first,
// then those of each sub-folder in listing order, depth first. The result is
// the name of every image moved, once per move.
XStrList MoveImagesFromTree(const XStr& folder, const XStr& destination);

// The most entries a restored archive may hold.
inline constexpr int64_t kMaxBackupEntries = 10000;

struct ImageRestore {
    XStrList* restored = nullptr; // the names moved into the images folder
    XStr error;                   // why the archive could not be read to its end
};
// Extracts the tar archive into restoreFolder (made fresh, removed again
// afterwards) and moves its images into imagesFolder. Only regular files and
// folders are extracted, at their relative names below restoreFolder and
// never outside it; entries of other types, and names that are absolute,
// carry a drive, hold a ".." part (with either separator), a control
// character or more than 255 bytes, are skipped. A damaged archive, or one of
// more than kMaxBackupEntries entries, stops the extraction with the reason
// in error; the images extracted before are moved all the same.
void RestoreImagesFromArchive(std::string_view archive, const XStr& restoreFolder, const XStr& imagesFolder,
                              ImageRestore& result);
