#include "server/library/ArtStore.h"

#include "foundation/core/CallOnDestroy.h"
#include "foundation/image/ImageReencode.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/image/XImage.h"
#include "server/common/SettingsStore.h"

#include <algorithm>

namespace {

// Reads length bytes at offset into out (emptied first); false on a short or
// failed read. The caller has checked that the file holds them.
bool ReadExactly(XFile& file, int64_t offset, uint32_t length, XBuffer& out)
{
    if (!out.Assign(nullptr, length))
        return false;
    bool failed = false;
    if (file.ReadAt(offset, out.GetData(), length, &failed) != length || failed) {
        out = XBuffer();
        return false;
    }
    return true;
}

// The image type of new copies: WebP when ArtworkFormat is "webp", else
// JPEG. Read under the settings lock, never while the cache lock is held.
int32_t ArtworkImageType()
{
    return GetSettingText(Setting::ArtworkFormat).CompareNoCase(u"webp") == 0 ? XImage::TypeWebP : XImage::TypeJpeg;
}

constexpr int32_t kArtQuality = 80;

} // namespace

int32_t ArtStore::ClampArtSize(int64_t size)
{
    if (size <= 0)
        return 0;
    return static_cast<int32_t>(std::min<int64_t>(size, kMaxArtSize));
}

void ArtStore::Open(const XStr& path)
{
    std::lock_guard lock(lock_);
    path_ = path;
    store_.Close();
    (void)Store();
}

XFile* ArtStore::Store()
{
    // Called with lock_ held. The scanner appends and may empty the file, but
    // never replaces it, so one descriptor serves for the process's life.
    if (!store_.IsOpen() && !path_.IsEmpty())
        (void)store_.OpenPath(path_, XFile::kRead, XFileDisposition::OpenExisting);
    return store_.IsOpen() ? &store_ : nullptr;
}

bool ArtStore::ReadArtBytes(uint64_t key, XBuffer& out, const ArtLocation& location)
{
    out = XBuffer();
    const auto length = static_cast<uint32_t>(key >> 32);
    if (length == 0)
        return false;
    if (location.Path.IsEmpty()) {
        if (location.OffsetInArtStore < 0)
            return false;
        XFile* store = nullptr;
        {
            std::lock_guard lock(lock_);
            store = Store();
        }
        // The descriptor stays open until the object goes, and reads at an
        // offset need no lock.
        if (!store)
            return false;
        const int64_t storeSize = store->GetSize();
        if (storeSize < 0 || location.OffsetInArtStore > storeSize ||
            static_cast<int64_t>(length) > storeSize - location.OffsetInArtStore)
            return false;
        return ReadExactly(*store, location.OffsetInArtStore, length, out);
    }
    XFile file;
    if (!file.OpenPath(location.Path, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    // A picture that changed since the scan stored it is not served.
    if (file.GetSize() != static_cast<int64_t>(length))
        return false;
    return ReadExactly(file, 0, length, out);
}

bool ArtStore::GetStoredArt(uint64_t key, XBuffer& out, const ArtLocation& location)
{
    return ReadArtBytes(key, out, location);
}

bool ArtStore::GetArtAtSize(uint64_t key, int32_t size, XBuffer& out, const ArtLocation& location)
{
    size = ClampArtSize(size);
    if (size == 0)
        return GetStoredArt(key, out, location);
    if (FindCachedArt(key, size, out))
        return true;
    if (!GetStoredArt(key, out, location))
        return false;
    const int32_t type = ArtworkImageType();
    const uint64_t bytes = ResizeBytes(out, size);
    {
        std::unique_lock lock(resizeLock_);
        const uint64_t ticket = nextTicket_++;
        resizeDone_.wait(lock, [&] {
            return ticket == admittedTicket_ &&
                   (resizesRunning_ == 0 ||
                    (resizesRunning_ < kMaxConcurrentResizes && resizeBytes_ + bytes <= kResizeBudgetBytes));
        });
        ++admittedTicket_;
        ++resizesRunning_;
        resizeBytes_ += bytes;
    }
    // The next in line may fit beside this one.
    resizeDone_.notify_all();
    const CallOnDestroy release([this, bytes] {
        {
            std::lock_guard lock(resizeLock_);
            --resizesRunning_;
            resizeBytes_ -= bytes;
        }
        resizeDone_.notify_all();
    });
    const ResizeOutcome outcome = ResizeImage(out, size, type, kArtQuality);
    if (outcome == ResizeOutcome::NotDecoded) {
        out = XBuffer();
        return false;
    }
    // Resized, or the stored bytes when only the new image could not be made.
    AddCachedArt(out, key, size);
    return true;
}

uint64_t ArtStore::ResizeBytes(const XBuffer& encoded, int32_t size)
{
    const ImageInfo info = SniffImage(encoded.GetData(), encoded.GetSize());
    if (info.width <= 0 || info.height <= 0)
        return kResizeBudgetBytes / kMaxConcurrentResizes;
    const auto width = static_cast<uint32_t>(info.width);
    const auto height = static_cast<uint32_t>(info.height);
    const auto target = static_cast<uint32_t>(std::clamp(size, 1, kMaxArtSize));
    // JPEG pictures decode to 3 bytes a pixel (or 1, grey), at a scale that
    // still covers the size; others may carry an alpha channel.
    const bool jpeg = info.formatIndex == 1;
    const uint64_t pixelBytes = jpeg ? 3 : 4;
    const uint64_t scale = jpeg ? XImage::JpegDecodeScale(width, height, target) : 1;
    uint32_t madeWidth = 0;
    uint32_t madeHeight = 0;
    XImage::ScaledSize(width, height, target, madeWidth, madeHeight);
    const uint64_t decoded = ((width + scale - 1) / scale) * ((height + scale - 1) / scale) * pixelBytes;
    return decoded + uint64_t{madeWidth} * madeHeight * pixelBytes;
}

bool ArtStore::FindCachedArt(uint64_t key, int32_t size, XBuffer& out)
{
    std::lock_guard lock(lock_);
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
        if (it->key != key || it->size != size)
            continue;
        if (!out.Assign(it->bytes.GetData(), it->bytes.GetSize()))
            return false;
        cache_.splice(cache_.end(), cache_, std::next(it).base());
        return true;
    }
    return false;
}

void ArtStore::AddCachedArt(const XBuffer& buffer, uint64_t key, int32_t size)
{
    const uint64_t bytes = buffer.GetSize();
    if (bytes == 0 || bytes > kMaxCachedBytes)
        return;
    CachedArt entry;
    if (!entry.bytes.Assign(buffer.GetData(), bytes))
        return;
    entry.key = key;
    entry.size = size;
    std::lock_guard lock(lock_);
    // Two requests that made the same copy at once leave one.
    for (const CachedArt& cached : cache_) {
        if (cached.key == key && cached.size == size)
            return;
    }
    while (!cache_.empty() && (cache_.size() >= kMaxCachedImages || cachedBytes_ + bytes > kMaxCachedBytes)) {
        cachedBytes_ -= cache_.front().bytes.GetSize();
        cache_.pop_front();
    }
    cachedBytes_ += bytes;
    cache_.push_back(std::move(entry));
}

std::vector<std::pair<uint64_t, int32_t>> ArtStore::CachedImages() const
{
    std::lock_guard lock(lock_);
    std::vector<std::pair<uint64_t, int32_t>> images;
    for (const CachedArt& cached : cache_)
        images.emplace_back(cached.key, cached.size);
    return images;
}

uint64_t ArtStore::CachedBytes() const
{
    std::lock_guard lock(lock_);
    return cachedBytes_;
}
