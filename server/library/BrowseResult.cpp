/*
 * Builds, measures and caches the children listed for a container. A record from MakeBrowseResult
 * is filled through AddChild and AddListedTrack, which both append to Order, so full entries and
 * row-id tracks share one output order. FinishListing then places the tracks of a waiting run,
 * drops the sort keys and counts the bytes the cache judges the record by. DidlCache finds records
 * by key or listing id, and Trim drops them by size, age and generation. Nothing here takes a
 * lock, so callers must serialize access.
 */
#include "server/library/BrowseResult.h"

#include "platform/HeapRetention.h"
#include "server/library/TrackSearch.h"

#include <algorithm>
#include <chrono>

// Counts terminators, so an empty value counts too.
int64_t EntryValues::GetCount() const
{
    return static_cast<int64_t>(std::count(text_.begin(), text_.end(), u'\0'));
}

// Walks from the start of the text on each call. The index is not checked. The view points into
// text_ and ends with the next Add, Assign or Clear.
std::u16string_view EntryValues::At(int64_t index) const
{
    const std::u16string_view text = text_;
    size_t begin = 0;
    for (int64_t i = 0; i < index; ++i)
        begin = text.find(u'\0', begin) + 1;
    return text.substr(begin, text.find(u'\0', begin) - begin);
}

void EntryValues::Add(std::u16string_view value)
{
    // A U+0000 kept inside the value would make it count as two.
    text_.append(value.substr(0, value.find(u'\0')));
    text_.push_back(u'\0');
}

void EntryValues::Assign(const XStrList& list)
{
    size_t length = 0;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        length += list.At(i).View().size() + 1;
    text_.clear();
    text_.reserve(length);
    for (int64_t i = 0; i < list.GetCount(); ++i)
        Add(list.At(i).View());
}

XStr EntryValues::Join(std::u16string_view separator) const
{
    std::u16string joined;
    std::u16string_view rest = text_;
    for (bool first = true; !rest.empty(); first = false) {
        if (!first)
            joined.append(separator);
        // Each value has its terminator, so the search cannot fail while rest is not empty. An
        // empty value still gets its separator: "", "b" joined by ", " gives ", b".
        const size_t end = rest.find(u'\0');
        joined.append(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return XStr(std::u16string_view(joined));
}

std::shared_ptr<BrowseResult> MakeBrowseResult()
{
    return std::shared_ptr<BrowseResult>(new BrowseResult, [](BrowseResult* record) {
        // The size is read before the delete, and the heap is trimmed after it, when the entries'
        // memory is free. This runs on whichever thread drops the last reference.
        const bool large = record->Entries.size() > kLargeListingEntries;
        delete record;
        if (large)
            platform::ReleaseFreeHeapMemory();
    });
}

ChildEntry& AddChild(BrowseResult& result)
{
    result.Entries.push_back(std::make_shared<ChildEntry>());
    // The entry is allocated on its own, so this pointer and the returned reference stay good when
    // Entries grows.
    result.CurrentEntry = result.Entries.back().get();
    result.Order.push_back(ChildRef{static_cast<int32_t>(result.Entries.size() - 1), ChildRef::kEntry, 0});
    return *result.CurrentEntry;
}

int32_t TrackSourceIndex(BrowseResult& result, const TrackSource& source)
{
    // A listing has one source or a few: the last one is nearly always it.
    auto found = std::find(result.TrackSources.rbegin(), result.TrackSources.rend(), source);
    // Turns the reverse position into a forward one: with three sources and a match on the last,
    // rend - found is 3 and the index 2.
    if (found != result.TrackSources.rend())
        return static_cast<int32_t>(result.TrackSources.rend() - found - 1);
    result.TrackSources.push_back(source);
    return static_cast<int32_t>(result.TrackSources.size() - 1);
}

void AddListedTrack(BrowseResult& result, const TrackSource& source, int32_t rowId, int64_t itemId,
                    std::u16string_view sortKey)
{
    const int32_t position = TrackSourceIndex(result, source);
    result.Order.push_back(ChildRef{rowId, position, result.SortKeys.Add(sortKey), itemId});
    ++result.ListedTracks;
}

uint32_t ListingKeys::Add(std::u16string_view key)
{
    // At hands out a NUL-terminated pointer, so a key ends at its first U+0000. Offsets are kept
    // rather than pointers because text_ moves as it grows.
    key = key.substr(0, key.find(u'\0'));
    if (key.empty())
        return kEmptyKey;
    starts_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(key);
    text_.push_back(u'\0');
    return static_cast<uint32_t>(starts_.size() - 1);
}

void ListingKeys::Free()
{
    // Swapping with an empty temporary releases the memory; clear() would keep the capacity.
    std::u16string().swap(text_);
    std::vector<uint32_t>().swap(starts_);
}

void BrowseResult::FinishListing(uint32_t start, uint32_t count)
{
    if (Run) {
        if (Order.empty()) {
            const size_t containers = Containers.size();
            // Positions count containers first. With 3 containers, a run of 20, start 10 and count
            // 5, 7 tracks are skipped, 5 placed and 8 left in ItemsAfter.
            ItemsBefore = std::min<size_t>(start > containers ? start - containers : 0, Run->Remaining());
            Run->Skip(ItemsBefore);
            Run->Take(count == 0 ? Run->Remaining() : count, Order);
            ItemsAfter = Run->Remaining();
        } else {
            Run->Take(Run->Remaining(), Order);
        }
        if (Run->Remaining() == 0)
            Run.reset();
    }
    // Measured before Free, which leaves nothing to measure.
    const bool large = SortKeys.GetBytes() > kLargeListingKeyBytes;
    SortKeys.Free();
    // The order is kept as long as the listing: without the room it grew
    // into.
    Order.shrink_to_fit();
    // What a full entry holds beyond its record: its texts and value lists,
    // told roughly from their lengths.
    size_t bytes = sizeof(BrowseResult) + Containers.capacity() * sizeof(int32_t) +
                   Order.capacity() * sizeof(ChildRef) + TrackSources.capacity() * sizeof(TrackSource);
    for (const auto& entry : Entries) {
        bytes += sizeof(ChildEntry) + 16 +
                 sizeof(char16_t) * static_cast<size_t>(entry->Title.GetLength() + entry->SortText.GetLength() +
                                                        entry->FilePath.GetLength() + entry->PlainTitle.GetLength() +
                                                        entry->StreamFormat.GetLength());
    }
    ListingBytes = bytes;
    // The keys of a big listing were tens of megabytes, made on whichever
    // request thread listed: given back rather than left in its arena.
    if (large)
        platform::ReleaseFreeHeapMemory();
}

ChildEntry& AddTextEntry(const XStr& text, int32_t parent, BrowseResult& result)
{
    ChildEntry& entry = AddChild(result);
    entry.Kind = ChildEntry::TextLine;
    entry.Parent = parent;
    entry.Title = text;
    return entry;
}

DidlBuffer::DidlBuffer(std::string text, size_t roomAfter, size_t expected)
    : text_(std::move(text)), roomAfter_(roomAfter)
{
    if (expected > text_.capacity())
        text_.reserve(expected + roomAfter_ + 1);
    // Appending nothing makes sure of the room for roomAfter_ even if no text follows.
    Append(std::string_view());
}

void DidlBuffer::Append(std::string_view text)
{
    // With 16000 bytes written, 1000 to add and roomAfter_ 100, 17101 are needed, so a capacity of
    // 16384 doubles to 32768.
    const size_t needed = text_.size() + text.size() + 1 + roomAfter_;
    if (needed > text_.capacity()) {
        size_t capacity = std::max(text_.capacity(), kInitialCapacity);
        while (needed > capacity)
            capacity *= 2;
        text_.reserve(capacity);
    }
    text_.append(text);
}

void DidlBuffer::Free()
{
    std::string().swap(text_);
}

uint32_t MonotonicTickMs()
{
    // steady_clock is CLOCK_MONOTONIC here; the tick count is its low 32 bits.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DidlResultList& DidlCache::SelectList(const XStr& key)
{
    for (int64_t i = 0; i < Keys.GetCount(); ++i) {
        if (Keys.At(i) == key) {
            CurrentList = Lists[static_cast<size_t>(i)].get();
            return *CurrentList;
        }
    }
    // Keys and Lists grow together, as they are matched by index. The lists are held by pointer,
    // so CurrentList survives growth of the vector.
    Keys.Add(key.GetText());
    Lists.push_back(std::make_unique<DidlResultList>());
    CurrentList = Lists.back().get();
    return *CurrentList;
}

void DidlCache::Trim(int32_t updateId)
{
    const uint32_t now = Now();
    // The short way out leaves LastTrimTick alone, so the interval runs from the last full trim. A
    // tick below the last one, as after a wrap, leads to a full trim.
    if (updateId == LastTrimUpdateId && LastTrimTick <= now && now - LastTrimTick < kTrimIntervalMs) {
        size_t mostRecords = 0;
        size_t mostBytes = 0;
        for (const auto& list : Lists) {
            mostRecords = std::max(mostRecords, list->Records.size());
            for (const auto& record : list->Records)
                mostBytes = std::max(mostBytes, record->GetBytes());
        }
        if (mostRecords <= kTrimRecordThreshold && mostBytes <= kMaxCachedBytes)
            return;
    }
    LastTrimUpdateId = updateId;
    LastTrimTick = now;

    for (size_t i = 0; i < Lists.size();) {
        auto& records = Lists[i]->Records;
        const bool ranked = records.size() > kMaxRecordsPerList;
        uint32_t limit = 0;
        if (ranked) {
            std::vector<uint32_t> ages;
            ages.reserve(records.size());
            for (const auto& record : records)
                ages.push_back(now - record->LastUse);
            // Puts the 50th smallest age at its sorted place without sorting the rest. Of 60
            // records with distinct ages, the 10 oldest exceed the limit.
            std::nth_element(ages.begin(), ages.begin() + (kMaxRecordsPerList - 1), ages.end());
            limit = ages[kMaxRecordsPerList - 1];
        }
        std::erase_if(records, [&](const std::shared_ptr<BrowseResult>& record) {
            // The unsigned difference holds across a wrap: last use 0xFFFFFF00 and now 0x100 give
            // 512 ms.
            const uint32_t age = now - record->LastUse;
            return record->GetBytes() > kMaxCachedBytes || age > record->Lifetime || (ranked && age > limit) ||
                   record->UpdateId != updateId;
        });
        // List and key go at the same index to stay paired, and i stays put because the next list
        // moves into its place. CurrentList must not point to a freed list.
        if (records.empty()) {
            if (CurrentList == Lists[i].get())
                CurrentList = nullptr;
            Lists.erase(Lists.begin() + static_cast<std::ptrdiff_t>(i));
            Keys.RemoveAt(static_cast<int64_t>(i));
        } else {
            ++i;
        }
    }
}

std::shared_ptr<BrowseResult>* DidlCache::FindListing(uint64_t listing)
{
    // Records that are not kept carry id 0, so a search for it could match one of them.
    if (listing == 0)
        return nullptr;
    for (const auto& list : Lists) {
        for (std::shared_ptr<BrowseResult>& kept : list->Records) {
            // Gives the slot itself, so that the caller can replace the record in place; it is
            // good until the list's records change.
            if (kept->ListingId == listing)
                return &kept;
        }
    }
    return nullptr;
}

void DidlCache::Clear()
{
    Lists.clear();
    Keys.Clear();
    CurrentList = nullptr;
}
