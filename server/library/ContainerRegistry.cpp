/*
 * Registers containers and hands out the index that names each of them. The texts, parent and
 * letter are hashed into a 32-bit key whose low byte picks one of 256 buckets; the bucket's sorted
 * keys narrow the search and a comparison of the texts settles it. A container found this way gets
 * its old index back, a new one is appended. Because the index holds the bucket in its low byte
 * and the position above it, GetContainer reaches a record without searching.
 */
#include "server/library/ContainerRegistry.h"

#include "foundation/core/MD5.h"
#include "foundation/core/XByteOrder.h"
#include "foundation/core/XUtf8.h"
#include "server/common/DebugLog.h"
#include "server/library/SortTables.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

namespace {

static_assert(std::endian::native == std::endian::little, "registration keys hash the UTF-16 units as UTF-16LE");

constexpr std::u16string_view kNullText = u"(null)";

std::u16string_view TextOrNull(const char16_t* text)
{
    return text ? std::u16string_view(text) : kNullText;
}

void AppendDecimal(std::u16string& out, int32_t value)
{
    const std::string digits = std::to_string(value);
    out.append(digits.begin(), digits.end());
}

// A registry record's text, or the missing text.
bool SameText(const XStr& recorded, bool recordedMissing, const char16_t* given)
{
    // A null on either side fails the comparison, so a container with a missing text is registered
    // afresh, with a new index, at every call.
    return given && !recordedMissing && recorded.Equals(given);
}

} // namespace

int64_t STContainerCacheInt::FindFirst(uint32_t key) const
{
    // The first of the equal keys: the keys are sorted as unsigned numbers.
    const auto it = std::lower_bound(OrderKeys.begin(), OrderKeys.end(), key);
    // lower_bound may stop at a larger key or at the end, so the key is tested before its place is
    // returned.
    return it != OrderKeys.end() && *it == key ? it - OrderKeys.begin() : -1;
}

int32_t STContainerCacheInt::Append(std::unique_ptr<STReturnedContainer> record)
{
    const uint32_t key = record->Key;
    const auto position = static_cast<int32_t>(Entries.size());
    Entries.push_back(std::move(record));
    // After every record whose key is not greater: equal keys keep their
    // registration order.
    const auto place = std::upper_bound(OrderKeys.begin(), OrderKeys.end(), key) - OrderKeys.begin();
    // Order and OrderKeys must be changed at the same place, because a place found in one is used
    // as an index into the other. With the keys 0x105, 0x205, 0x205, 0x305, another 0x205 goes in
    // at place 3, after its equals.
    Order.insert(Order.begin() + place, position);
    OrderKeys.insert(OrderKeys.begin() + place, key);
    return position;
}

uint32_t ContainerRegistrationKey(int32_t parent, const char16_t* name, const char16_t* containerLong,
                                  const char16_t* sql, int32_t atoZ)
{
    // The parts are joined without separators: parent 1 with the name "2x" and parent 12 with the
    // name "x" hash the same units if the rest agrees. An equal key is therefore only a candidate,
    // and ContainerAddToCache still compares the texts.
    std::u16string text;
    AppendDecimal(text, parent);
    text.append(TextOrNull(name));
    text.append(TextOrNull(containerLong));
    text.append(TextOrNull(sql));
    AppendDecimal(text, atoZ);
    MD5Context context;
    MD5Init(context);
    MD5Update(context, text.data(), text.size() * sizeof(char16_t));
    const MD5Digest digest = MD5Final(context);
    return ReadUInt32LE(digest.data()) ^ ReadUInt32LE(digest.data() + 4) ^ ReadUInt32LE(digest.data() + 8) ^
           ReadUInt32LE(digest.data() + 12);
}

uint64_t SegmentKey(const char16_t* name, const char16_t* artistText, const char16_t* sql)
{
    // The tabs keep the parts apart, so "ab" and "c" do not hash like "a" and "bc". The parent is
    // left out: the same name, artist text and condition give the same key under every parent.
    std::u16string text(TextOrNull(name));
    text.push_back(u'\t');
    text.append(TextOrNull(artistText));
    text.push_back(u'\t');
    text.append(TextOrNull(sql));
    const std::string utf8 = Utf16ToUtf8(text);
    MD5Context context;
    MD5Init(context);
    // Up to the terminator, as a C text would be hashed.
    MD5Update(context, utf8.data(), std::string_view(utf8.c_str()).size());
    const MD5Digest digest = MD5Final(context);
    return ReadUInt64LE(digest.data()) ^ ReadUInt64LE(digest.data() + 8);
}

XStr DescribeContainer(const STReturnedContainer& record)
{
    XStr text = XStr::Formatted(u"%s :: %s", record.Name, record.ContainerLong);
    if (!record.Sql.IsEmpty())
        text.Append(XStr::Formatted(u" [SQL: %s]", record.Sql).View());
    if (record.AtoZLimiter != 0)
        text.Append(XStr::Formatted(u" [AtoZ: %c]", record.AtoZLimiter).View());
    text.Append(XStr::Formatted(u" [Seg: 0x%X]", record.SegmentKey).View());
    return text;
}

const STReturnedContainer& clsDBInterface::GetContainer(int32_t index) const
{
    // Without this test -1 would pass for bucket 255, position 0, since -1 & 255 is 255 and -1 /
    // 256 is 0.
    if (index < 0)
        return EmptyContainer;
    // Index 517 is 2 x 256 + 5, so it means position 2 of bucket 5.
    const STContainerCacheInt& bucket = *ContainerBuckets[static_cast<size_t>(index & 255)];
    const int64_t position = index / 256;
    if (position >= bucket.GetCount())
        return EmptyContainer;
    // Every record has its own allocation, so the reference stays good when Entries grows.
    return *bucket.Entries[static_cast<size_t>(position)];
}

int32_t clsDBInterface::FindChildContainer(int32_t parent, uint64_t segmentKey) const
{
    // The bucket comes from the registration key, which parent and segment key do not give, so the
    // scan covers all buckets. Of several matches the one in the lowest bucket wins, then the
    // earliest position.
    for (int32_t b = 0; b < 256; ++b) {
        const STContainerCacheInt& bucket = *ContainerBuckets[static_cast<size_t>(b)];
        for (int64_t j = 0; j < bucket.GetCount(); ++j) {
            const STReturnedContainer& record = *bucket.Entries[static_cast<size_t>(j)];
            if (record.ParentIndex == parent && record.SegmentKey == segmentKey)
                return b + static_cast<int32_t>(j) * 256;
        }
    }
    return -1;
}

int64_t clsDBInterface::GetRegisteredContainerCount() const
{
    int64_t count = 0;
    for (const auto& bucket : ContainerBuckets)
        count += bucket->GetCount();
    return count;
}

uint32_t clsDBInterface::ContainerAddToCache(const NewContainer& container)
{
    const uint32_t key =
        ContainerRegistrationKey(container.parent, container.name, container.path, container.sql, container.atoZ);
    const uint32_t bucketNumber = key & 255;
    STContainerCacheInt& bucket = *ContainerBuckets[bucketNumber];
    CurrentBucket = &bucket;

    const int64_t first = bucket.FindFirst(key);
    if (first >= 0) {
        // Equal keys stand side by side in Order, so the walk can end at the first different key.
        for (size_t i = static_cast<size_t>(first); i < bucket.Order.size(); ++i) {
            const int32_t position = bucket.Order[i];
            STReturnedContainer& record = *bucket.Entries[static_cast<size_t>(position)];
            if (record.Key != key)
                break;
            // The parent is in the key but not compared: two containers whose
            // keys collide are told apart by their texts and letter.
            if (SameText(record.Name, record.MissingTexts & STReturnedContainer::MissingName, container.name) &&
                SameText(record.ContainerLong, record.MissingTexts & STReturnedContainer::MissingContainerLong,
                         container.path) &&
                SameText(record.Sql, record.MissingTexts & STReturnedContainer::MissingSql, container.sql) &&
                record.AtoZLimiter == container.atoZ) {
                if (GetDebugLogHandle() >= 0)
                    DebugPrint(u"ContainerAddToCache: already exists %s", DescribeContainer(record));
                // Only the art key is renewed. Sort text, artist text, year, genre and option text
                // stay as they were first registered, even if the new call brings others.
                record.ArtKey = container.artKey;
                return static_cast<uint32_t>(position) * 256 + bucketNumber;
            }
        }
    }

    auto record = std::make_unique<STReturnedContainer>();
    record->Key = key;
    record->ParentIndex = container.parent;
    record->Name = container.name;
    record->SortText = container.sortText;
    record->ContainerLong = container.path;
    record->AtoZLimiter = container.atoZ;
    record->Sql = container.sql;
    record->ArtKey = container.artKey;
    record->ArtistText = container.artistText;
    record->Year = container.year;
    if (container.genreText && *container.genreText)
        record->GenreText = container.genreText;
    record->Kind = container.kind;
    record->OptionText = container.optionText;
    record->MissingTexts = static_cast<uint8_t>((container.name ? 0 : STReturnedContainer::MissingName) |
                                                (container.path ? 0 : STReturnedContainer::MissingContainerLong) |
                                                (container.sql ? 0 : STReturnedContainer::MissingSql));
    // For this one path the name, artist text and condition do not affect the segment key. The
    // null test comes first because a string view cannot be made from a null pointer.
    record->SegmentKey = container.path && std::u16string_view(container.path) == u"0\\UNIQUE-SEARCH\\Title"
                             ? kUniqueSearchTitleSegmentKey
                             : SegmentKey(container.name, container.artistText, container.sql);
    // Written only while the debug log is open: a large menu registers
    // thousands of containers in one request.
    if (GetDebugLogHandle() >= 0)
        DebugPrint(u"ContainerAddToCache: added %s", DescribeContainer(*record));
    // This moves the record away, so it has to come after the log line that reads it.
    const int32_t position = bucket.Append(std::move(record));
    return static_cast<uint32_t>(position) * 256 + bucketNumber;
}

uint32_t clsDBInterface::AddContainerWithDisplayName(const NewContainer& container)
{
    if (!container.name)
        return ContainerAddToCache(container);
    XStr shown(container.name);
    shown = shown.ToLower();
    // The lookup uses the lower-cased name; on a miss the given spelling is put back, so unlisted
    // names keep their case.
    if (!DisplayNames.Find(shown))
        shown = container.name;
    NewContainer renamed = container;
    // The pointer refers to the text of shown, which must live until the registration returns. The
    // key is made from this name, so lookups by the name as given would compute a different one.
    renamed.name = shown.GetText();
    return ContainerAddToCache(renamed);
}
