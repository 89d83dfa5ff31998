/*
 * Answers a library search from memory: one generation's titles are loaded, each track is tested
 * against the search conditions, and those that pass are handed out in title order.
 * LoadTrackTitles fills the shared TrackTitles and keeps them until the sort tables change
 * generation. TrackConditionTester gives the verdict on one track at a time, reusing verdicts on
 * values it has met before. PassingTrackRun then walks TitleOrder, which must be made before the
 * first track is taken, and NoteGoneTracks records tracks found missing in the same titles.
 */
#include "server/library/TrackSearch.h"

#include "foundation/formats/XSqlite.h"
#include "server/library/SearchConditions.h"
#include "server/library/SortTables.h"
#include "server/library/TrackValueReader.h"
#include "server/library/clsDBInterface.h"

#include <algorithm>
#include <utility>

namespace {

// The field whose stored values a condition on property tests; null for the
// title and for properties no field holds.
const char16_t* FieldOfProperty(int32_t property)
{
    switch (property) {
    case SearchCondition::AlbumProperty:
        return u"album";
    case SearchCondition::ArtistProperty:
        return u"artist";
    case SearchCondition::ComposerProperty:
        return u"composer";
    case SearchCondition::GenreProperty:
        return u"genre";
    default:
        return nullptr;
    }
}

// One byte per value row and condition. A placeholder has a state apart from kFails because a
// failure would turn an Every rule false, while a placeholder must not count at all.
enum : uint8_t { kUntested = 0, kFails = 1, kPasses = 2, kPlaceholder = 3 };

} // namespace

// The count reads the member passes_, not the parameter, which has been moved from by then; this
// relies on passes_ being declared before remaining_.
PassingTrackRun::PassingTrackRun(std::shared_ptr<const TrackTitles> titles, std::vector<bool> passes,
                                 int32_t source)
    : titles_(std::move(titles)), passes_(std::move(passes)),
      remaining_(static_cast<size_t>(std::count(passes_.begin(), passes_.end(), true))), source_(source)
{
}

// Needs remaining_ above zero: the loop has no end check and stops only at a passing track. With
// TitleOrder {2, 0, 1} and passes {true, false, true} it returns 2, then 0, and must not be called
// a third time. Skip and Take cap their counts for this reason.
size_t PassingTrackRun::Next()
{
    const std::vector<int32_t>& order = titles_->TitleOrder;
    while (!passes_[static_cast<size_t>(order[cursor_])])
        ++cursor_;
    --remaining_;
    return static_cast<size_t>(order[cursor_++]);
}

void PassingTrackRun::Skip(size_t count)
{
    for (count = std::min(count, remaining_); count != 0; --count)
        (void)Next();
}

void PassingTrackRun::Take(size_t count, std::vector<ChildRef>& order)
{
    count = std::min(count, remaining_);
    order.reserve(order.size() + count);
    for (; count != 0; --count) {
        const size_t position = Next();
        // Placed in order: no sort key.
        order.push_back(ChildRef{titles_->RowIds[position], source_, 0, titles_->ItemIds[position]});
    }
}

void NoteGoneTracks(TrackTitles& titles, const std::vector<int32_t>& rowIds)
{
    std::vector<int32_t>& gone = titles.GonePositions;
    for (const int32_t rowId : rowIds) {
        const auto found = std::lower_bound(titles.RowIds.begin(), titles.RowIds.end(), rowId);
        if (found == titles.RowIds.end() || *found != rowId)
            continue;
        // With RowIds {3, 7, 9}, row id 7 is position 1; gone positions {0, 2} become {0, 1, 2}.
        // Inserting at the lower bound keeps the list ascending, and a track noted twice is
        // entered once.
        const auto position = static_cast<int32_t>(found - titles.RowIds.begin());
        const auto at = std::lower_bound(gone.begin(), gone.end(), position);
        if (at == gone.end() || *at != position)
            gone.insert(at, position);
    }
}

bool clsDBInterface::LoadTrackTitles()
{
    const int32_t wanted = SortTables.Generation;
    if (wanted < 0)
        return false;
    if (SearchTitles->Generation == wanted)
        return true;
    // Loaded into titles of their own: runs of an earlier search may still
    // read the ones they replace.
    SearchTitles = std::make_shared<TrackTitles>();
    TrackTitles& titles = *SearchTitles;
    bool loaded = false;
    {
        // One read transaction: the titles are those of the generation read
        // with them, which must be the sort tables' one. It ends however the
        // load ends, an exception's way out too.
        XSqlReadTransaction transaction(MainDB);
        int32_t generation = 0;
        if (ReadLibraryUpdateId(generation) && generation == wanted) {
            XSqlStatement rows;
            if (XSqlStatement::Prepare(rows, u"SELECT id, title, iId FROM QuarnTable ORDER BY id;", MainDB)) {
                while (rows.Step()) {
                    titles.RowIds.push_back(rows.ColumnInt(0));
                    titles.Titles.Add(rows.ColumnText(1).GetText());
                    titles.ItemIds.push_back(rows.ColumnInt64(2));
                }
                // Step also returns false on an error, so only IsDone tells a complete read from
                // one cut short.
                loaded = rows.IsDone();
            }
            if (const auto& hook = TestLibraryLoadHooks().titlesRead)
                hook();
        }
    }
    if (!loaded) {
        // Drops the partly read titles, so that a failed load leaves an empty set with Generation
        // -1 and the next search tries again.
        SearchTitles = std::make_shared<TrackTitles>();
        return false;
    }
    titles.Titles.Compact();
    titles.RowIds.shrink_to_fit();
    titles.ItemIds.shrink_to_fit();
    // Set last: until here Generation is -1, so titles left half filled by an exception are not
    // mistaken for loaded ones.
    titles.Generation = wanted;
    return true;
}

TrackConditionTester::TrackConditionTester(SearchConditionList& conditions, TrackValueReader& values)
    : conditions_(conditions), values_(values), tables_(values.Tables())
{
    for (const auto& token : conditions.Tokens) {
        if (token->Kind != SearchCondition::Condition)
            continue;
        Tested& tested = tested_.emplace_back();
        // Points into the caller's list, which must outlive the tester and keep its tokens.
        tested.condition = token.get();
        tested.title = token->Property == SearchCondition::TitleProperty;
        const char16_t* field = FieldOfProperty(token->Property);
        tested.linkTable = field ? tables_.FindTable(field) : -1;
        if (tested.linkTable >= 0) {
            const int32_t valueTable = tables_.LinkTables[static_cast<size_t>(tested.linkTable)]->ValueTable;
            if (valueTable >= 0 && valueTable < static_cast<int32_t>(tables_.ValueTables.size())) {
                const int64_t rows = tables_.ValueTables[static_cast<size_t>(valueTable)]->GetRowCount();
                // When the value table is not among the copies, outcomes stays empty and Outcome
                // passes over every row of it.
                tested.outcomes.assign(static_cast<size_t>(rows), kUntested);
            }
        }
    }
}

bool TrackConditionTester::Outcome(Tested& tested, int32_t trackId, const char16_t* title)
{
    const SearchCondition& condition = *tested.condition;
    if (condition.FixedResult)
        return *condition.FixedResult;
    // The title is the track's one value.
    if (tested.title)
        return condition.MatchOne(title);
    bool some = false;
    // Starting values decide a track without values: Every holds, First and Some fail.
    bool every = true;
    bool first = false;
    bool seen = false;
    const auto count = [&](bool passes) {
        if (!seen)
            first = passes;
        seen = true;
        some = some || passes;
        every = every && passes;
    };
    if (tables_.HoldsTrack(trackId)) {
        tables_.ForEachTrackValue(trackId, tested.linkTable, [&](const SortTableValues& values, int64_t row, int32_t) {
            if (static_cast<size_t>(row) >= tested.outcomes.size())
                return;
            // The verdict is kept by value row, so an album shared by twelve tracks is matched
            // once and looked up eleven times.
            uint8_t& outcome = tested.outcomes[static_cast<size_t>(row)];
            if (outcome == kUntested) {
                const char16_t* text = values.StoredValues.Get(row);
                outcome = IsUnknownValue(text) ? kPlaceholder : condition.MatchOne(text) ? kPasses : kFails;
            }
            if (outcome != kPlaceholder)
                count(outcome == kPasses);
        });
    } else if (tested.linkTable >= 0) {
        // Placeholders are left out by the reader, as above.
        values_.GetTrackEntries(trackId, tested.linkTable, false, &unheld_, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
        for (int64_t i = 0; i < unheld_.GetCount(); ++i)
            count(condition.MatchOne(unheld_.At(i).GetText()));
    }
    // For values that pass, then fail, Every gives false, First true and Some true.
    switch (condition.Rule()) {
    case SearchCondition::ListRule::Every:
        return every;
    case SearchCondition::ListRule::First:
        return seen && first;
    case SearchCondition::ListRule::Some:
        break;
    }
    return some;
}

bool TrackConditionTester::Passes(int32_t trackId, const char16_t* title)
{
    conditions_.ClearResults();
    // Every condition gets its Result before Evaluate combines them; none is skipped because an
    // earlier one failed.
    for (Tested& tested : tested_)
        tested.condition->Result = Outcome(tested, trackId, title);
    return conditions_.Evaluate();
}
