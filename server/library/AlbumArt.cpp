// The album-art requests of the library object.
#include "foundation/core/CallOnDestroy.h"
#include "foundation/files/XPath.h"
#include "server/common/MediaReadLocks.h"
#include "server/common/SettingsStore.h"
#include "server/library/AlbumArtRequest.h"
#include "server/library/ArtRows.h"
#include "server/library/clsDBInterface.h"

namespace {

// How long a look-up waits while the scanner commits.
constexpr int kArtBusyTimeoutMs = 10000;

constexpr std::u16string_view kArtRowQuery = u"SELECT OffsetInArtStore, Path FROM Art WHERE (SizeCRC=?);";

} // namespace

bool ArtRowReader::Find(int64_t key, ArtLocation& location)
{
    location = ArtLocation();
    std::lock_guard lock(lock_);
    const MediaConnectionUse use(db_);
    if (!db_.IsOpen()) {
        // The scanner makes the database: a missing or empty file is not
        // opened (and so never created) here. Sized without opening it, which
        // would drop the read locks of the child's other connections to it.
        if (path_.IsEmpty() || GetFileSizeWithoutOpening(path_) == 0 ||
            OpenDatabase(db_, path_, kArtBusyTimeoutMs, XSqlOpen::ReadOnly) != 0)
            return false;
        statements_ = std::make_unique<XSqlStatementCache>(db_);
    }
    XSqlStatement* select = statements_->Get(kArtRowQuery);
    if (!select) {
        // A database without the table (or no database at all): opened again
        // at the next request.
        statements_.reset();
        db_.Close();
        return false;
    }
    // Reset on the way out: a statement left on its row would keep a read
    // lock that holds up the scanner's next commit.
    const CallOnDestroy reset([select] { select->Reset(); });
    if (!select->BindInt64(key) || !select->Step())
        return false;
    if (!select->ColumnIsNull(0)) {
        location.OffsetInArtStore = select->ColumnInt64(0);
        return true;
    }
    if (select->ColumnIsNull(1))
        return false;
    location.Path = select->ColumnText(1);
    return true;
}

bool clsDBInterface::ServeAlbumArt(std::string_view path, std::string_view query, AlbumArtAnswer& answer)
{
    answer = AlbumArtAnswer();
    const AlbumArtRequest request = ParseAlbumArtRequest(path, query);
    XBuffer& bytes = answer.Bytes;
    bool found = false;
    switch (request.Form) {
    case AlbumArtForm::Invalid:
        return false;
    case AlbumArtForm::User:
    case AlbumArtForm::UpstreamUser: {
        // The list as it is now; a settings change may replace it meanwhile.
        const auto images = request.Form == AlbumArtForm::User ? GetUserImages() : GetUserUpstreamImages();
        found = images && images->Find(request.UserKey, bytes);
        break;
    }
    case AlbumArtForm::Folder: {
        bool unanswered = false;
        found = ReadFolderArt(XStr(request.FolderPath.c_str(), true), bytes, &unanswered);
        if (unanswered) {
            answer = AlbumArtAnswer();
            answer.Unanswered = true;
            return false;
        }
        break;
    }
    case AlbumArtForm::Library: {
        ArtLocation location;
        if (!ArtRows.Find(request.ArtKey, location))
            return false;
        const auto key = static_cast<uint64_t>(request.ArtKey);
        if (GetSettingInt32(Setting::TundoSupportAlbumArtResizeINV) == 0)
            found = ArtStore.GetArtAtSize(key, request.Size, bytes, location);
        else
            found = ArtStore.GetStoredArt(key, bytes, location);
        break;
    }
    }
    if (!found || bytes.GetSize() == 0) {
        answer = AlbumArtAnswer();
        return false;
    }
    answer.ContentType = AlbumArtContentType(bytes.GetData(), bytes.GetSize());
    return true;
}
