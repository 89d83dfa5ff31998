#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What the scan in progress learned of the value rows of the browse tables and
// of the UpStreamArt rows, so that a value or element met again costs no query.
// Only the scanner writes those rows, it never deletes a value row or changes
// the columns a look-up asks for, and each answer is kept under the exact text
// that was asked for (SQLite compares without regard to A to Z case, so one row
// may be known under several texts; its state is kept once, by row). The
// answers stay right until a write operation is rolled back, taking the rows
// it added with it, or the rows are changed outside the scanner's writers;
// then everything is forgotten (Forget).
class KnownRows {
public:
    // The question of a value look-up: the value table (any pointer that
    // stands for it), the album artist row and album folder key it is asked
    // with, and the stored text.
    struct ValueQuery {
        const void* table = nullptr;
        int64_t albumArtistId = 0;
        int64_t albumPathHash = 0;
        std::u16string_view stored;
    };
    // The albumArtistId of a look-up that does not ask for one.
    static constexpr int64_t kAnyAlbumArtist = INT64_MIN;

    // The id of the value row the query found, and whether that row's sort
    // value is empty; false when the query's answer is not known.
    bool FindValue(const ValueQuery& query, int32_t& id, bool& sortEmpty) const;
    // Learns the row a query found or added, with the state of its sort value.
    void LearnValue(const ValueQuery& query, int32_t id, bool sortEmpty);
    // The row's sort value was written.
    void LearnSortValueSet(const void* table, int32_t id);

    // The id and rank (ArtFrom) of the UpStreamArt row of an element; false
    // when not known.
    bool FindUpStream(std::u16string_view element, int64_t& id, int64_t& rank) const;
    // Learns the row of an element with its rank.
    void LearnUpStream(std::u16string_view element, int64_t id, int64_t rank);
    // The row's rank was written.
    void LearnUpStreamRank(int64_t id, int64_t rank);

    void Forget();

private:
    struct ValueKey {
        const void* table;
        int64_t albumArtistId;
        int64_t albumPathHash;
        std::u16string stored;
    };
    struct ValueKeyView {
        const void* table;
        int64_t albumArtistId;
        int64_t albumPathHash;
        std::u16string_view stored;
    };
    struct ValueKeyHash {
        using is_transparent = void;
        size_t operator()(const ValueKeyView& key) const;
        size_t operator()(const ValueKey& key) const
        {
            return (*this)(ValueKeyView{key.table, key.albumArtistId, key.albumPathHash, key.stored});
        }
    };
    struct ValueKeyEqual {
        using is_transparent = void;
        static ValueKeyView View(const ValueKey& key)
        {
            return {key.table, key.albumArtistId, key.albumPathHash, key.stored};
        }
        static const ValueKeyView& View(const ValueKeyView& key) { return key; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            const ValueKeyView& x = View(a);
            const ValueKeyView& y = View(b);
            return x.table == y.table && x.albumArtistId == y.albumArtistId && x.albumPathHash == y.albumPathHash &&
                   x.stored == y.stored;
        }
    };
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
    };

    // Row ids are given in turn from 1: the state of a row is kept at its
    // id in a vector, for rows up to kMaxRowId (a row beyond is not kept).
    static constexpr int64_t kMaxRowId = 1 << 20;
    enum class Sort : uint8_t { Unknown, Empty, Set };

    std::unordered_map<ValueKey, int32_t, ValueKeyHash, ValueKeyEqual> values_;
    std::unordered_map<const void*, std::vector<Sort>> sorts_; // by table, then row id
    std::unordered_map<std::u16string, int64_t, TextHash, std::equal_to<>> upStream_;
    std::vector<int64_t> upStreamRanks_; // by row id; kNoRank when not known
    static constexpr int64_t kNoRank = INT64_MIN;
};
