/*
 * Remembers the answers of database look-ups in two steps: a hash map leads from the text asked
 * for to a row id, and a vector indexed by that id holds the state of the row, so several texts
 * can share one state. A find succeeds only when both steps know the row. Nothing here takes a
 * lock, so calls must not overlap between threads.
 */
#include "scanner/KnownRows.h"

size_t KnownRows::ValueKeyHash::operator()(const ValueKeyView& key) const
{
    size_t hash = std::hash<std::u16string_view>{}(key.stored);
    for (const size_t part : {std::hash<const void*>{}(key.table), std::hash<int64_t>{}(key.albumArtistId),
                              std::hash<int64_t>{}(key.albumPathHash)})
        hash = (hash ^ part) * 0x100000001B3ull;
    return hash;
}

bool KnownRows::FindValue(const ValueQuery& query, int32_t& id, bool& sortEmpty) const
{
    const auto found =
        values_.find(ValueKeyView{query.table, query.albumArtistId, query.albumPathHash, query.stored});
    if (found == values_.end())
        return false;
    const auto rows = sorts_.find(query.table);
    // The id is checked before it serves as an index. A row still marked Unknown counts as not
    // found, which sends the caller to the database.
    if (rows == sorts_.end() || found->second < 0 || static_cast<size_t>(found->second) >= rows->second.size() ||
        rows->second[static_cast<size_t>(found->second)] == Sort::Unknown)
        return false;
    id = found->second;
    sortEmpty = rows->second[static_cast<size_t>(id)] == Sort::Empty;
    return true;
}

void KnownRows::LearnValue(const ValueQuery& query, int32_t id, bool sortEmpty)
{
    if (id <= 0 || id > kMaxRowId)
        return;
    std::vector<Sort>& rows = sorts_[query.table];
    // Grows by half the old size beyond what is needed, so rising ids do not resize each time: id
    // 10 in an empty vector makes 11 entries, then id 11 makes 11 + 1 + 5 = 17.
    if (static_cast<size_t>(id) >= rows.size())
        rows.resize(static_cast<size_t>(id) + 1 + rows.size() / 2, Sort::Unknown);
    rows[static_cast<size_t>(id)] = sortEmpty ? Sort::Empty : Sort::Set;
    values_.insert_or_assign(ValueKey{query.table, query.albumArtistId, query.albumPathHash, std::u16string(query.stored)},
                             id);
}

void KnownRows::LearnSortValueSet(const void* table, int32_t id)
{
    const auto rows = sorts_.find(table);
    if (rows != sorts_.end() && id > 0 && static_cast<size_t>(id) < rows->second.size() &&
        rows->second[static_cast<size_t>(id)] != Sort::Unknown)
        rows->second[static_cast<size_t>(id)] = Sort::Set;
}

bool KnownRows::FindUpStream(std::u16string_view element, int64_t& id, int64_t& rank) const
{
    const auto found = upStream_.find(element);
    if (found == upStream_.end())
        return false;
    const auto row = static_cast<size_t>(found->second);
    if (row >= upStreamRanks_.size() || upStreamRanks_[row] == kNoRank)
        return false;
    id = found->second;
    rank = upStreamRanks_[row];
    return true;
}

void KnownRows::LearnUpStream(std::u16string_view element, int64_t id, int64_t rank)
{
    // kNoRank marks an empty slot, so a row with that very rank could not be told from an unknown
    // one and is not kept.
    if (id <= 0 || id > kMaxRowId || rank == kNoRank)
        return;
    if (static_cast<size_t>(id) >= upStreamRanks_.size())
        upStreamRanks_.resize(static_cast<size_t>(id) + 1 + upStreamRanks_.size() / 2, kNoRank);
    upStreamRanks_[static_cast<size_t>(id)] = rank;
    upStream_.insert_or_assign(std::u16string(element), id);
}

void KnownRows::LearnUpStreamRank(int64_t id, int64_t rank)
{
    if (id > 0 && static_cast<size_t>(id) < upStreamRanks_.size() && upStreamRanks_[static_cast<size_t>(id)] != kNoRank)
        upStreamRanks_[static_cast<size_t>(id)] = rank;
}

void KnownRows::Forget()
{
    // Ids and states must go together: after a rollback the database can give the same id to a
    // different row.
    values_ = {};
    sorts_ = {};
    upStream_ = {};
    upStreamRanks_ = {};
}
