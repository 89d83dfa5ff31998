#pragma once

#include "foundation/core/XBuffer.h"
#include "foundation/core/XStr.h"
#include "foundation/files/XFile.h"

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

// The server child's reader of album art: the images the scanner appends to
// the art store "ArtStorev7.bin", or outside image files that an Art row
// names, and a cache of the most recently used resized copies, so that a
// player paging through albums does not make the server decode and re-encode
// the same picture at the same size again.
//
// An image's byte length is the upper 32 bits of its art key (SizeCRC); the
// lower 32 bits are a check value that is not tested here.

// Where the stored bytes of one art key are, as its Art row says.
struct ArtLocation {
    // Byte offset of the image in the art store; negative when it is not there.
    int64_t OffsetInArtStore = -1;
    // Full path of an outside image file; empty when the image is in the store.
    XStr Path;
};

// One resized copy of an image.
struct CachedArt {
    XBuffer bytes;     // the encoded image (JPEG or WebP)
    uint64_t key = 0;  // the art key of the stored image
    int32_t size = 0;  // the longer side asked for (after clamping)
};

// The art store reader with its cache. One per library object; every method
// may be called from any thread.
class ArtStore {
public:
    // The cache holds at most this many copies...
    static constexpr size_t kMaxCachedImages = 51;
    // ...and at most this many bytes: the oldest copies go first, and a copy
    // larger than this is served but never kept.
    static constexpr uint64_t kMaxCachedBytes = 32ull * 1024 * 1024;
    // At most this many images are decoded and re-encoded at one time, and
    // together they hold at most kResizeBudgetBytes of pixels (the decoded
    // picture and the new one, told from the image's header): more requests
    // wait for their turn, in the order they came. A resize that alone needs
    // more than the budget runs when no other does.
    static constexpr int32_t kMaxConcurrentResizes = 4;
    static constexpr uint64_t kResizeBudgetBytes = 64ull * 1024 * 1024;
    // The longest side a request may ask for; larger sizes are taken as this.
    static constexpr int32_t kMaxArtSize = 4096;

    ArtStore() = default;
    ArtStore(const ArtStore&) = delete;
    ArtStore& operator=(const ArtStore&) = delete;

    // Opens the store file at path for reading, before any other call. A
    // store that does not exist yet is opened at its first use (the scanner
    // makes it).
    void Open(const XStr& path);

    // The stored bytes of key: from the store at the location's offset, or the
    // whole outside file at its path, which must be exactly as long as the
    // key says. A length that runs past the end of the store, a negative
    // offset without a path, or a short read give false with out empty;
    // nothing is allocated for a length the store or file cannot hold.
    bool ReadArtBytes(uint64_t key, XBuffer& out, const ArtLocation& location);
    // The stored bytes (ReadArtBytes).
    bool GetStoredArt(uint64_t key, XBuffer& out, const ArtLocation& location);
    // The image of key scaled so that its longer side is size pixels, as
    // JPEG, or WebP when the setting ArtworkFormat is "webp" (A to Z case
    // ignored), quality 80: from the cache, or made now and cached. size is
    // clamped to 1..kMaxArtSize; 0 or less gives the stored bytes (never
    // cached). False when the bytes cannot be read or decoded. When the image
    // decodes but the new one cannot be made, the stored bytes stand for that
    // size (and are cached as such).
    bool GetArtAtSize(uint64_t key, int32_t size, XBuffer& out, const ArtLocation& location);
    // Copies the cached image of key at size into out and makes it the most
    // recently used; false when there is none.
    bool FindCachedArt(uint64_t key, int32_t size, XBuffer& out);
    // Keeps a copy of buffer as the image of key at size: nothing for an
    // empty buffer, one larger than kMaxCachedBytes or a pair already cached;
    // otherwise the least recently used copies go until both limits hold.
    void AddCachedArt(const XBuffer& buffer, uint64_t key, int32_t size);

    // The cached (key, size) pairs, least recently used first, and the bytes
    // they hold.
    std::vector<std::pair<uint64_t, int32_t>> CachedImages() const;
    uint64_t CachedBytes() const;

    // The size GetArtAtSize works with for an asked size: 0 (the stored
    // image) for 0 or less, else at most kMaxArtSize.
    static int32_t ClampArtSize(int64_t size);
    // The bytes of pixels a resize of the encoded image to size (1 to
    // kMaxArtSize) holds at its peak: the picture as decoded (a JPEG at the
    // smallest of 1/8, 1/4, 1/2 or whole that still covers size) and the
    // new one, at 3 bytes a pixel for a JPEG and 4 for other formats. An
    // image whose header tells no size counts as a fair share of the budget.
    static uint64_t ResizeBytes(const XBuffer& encoded, int32_t size);

private:
    // The store's descriptor, opened now when it was missing before; null
    // while it cannot be opened.
    XFile* Store();

    mutable std::mutex lock_; // the cache, the store's opening and its path
    XStr path_;
    XFile store_;
    std::list<CachedArt> cache_; // least recently used first
    uint64_t cachedBytes_ = 0;
    // The resizes running and the bytes they were admitted with; waiting
    // resizes take tickets and are admitted in ticket order.
    std::mutex resizeLock_;
    std::condition_variable resizeDone_;
    int32_t resizesRunning_ = 0;
    uint64_t resizeBytes_ = 0;
    uint64_t nextTicket_ = 0;
    uint64_t admittedTicket_ = 0;
};
