#pragma once

// Track searches over a whole library without reading every track row: the
// titles of one library generation kept in memory beside the sort tables,
// and the test of a search's conditions on a track by its row id, each
// distinct value of a field tested once per condition.

#include "foundation/core/XStrList.h"
#include "foundation/core/XStringPool.h"
#include "server/library/BrowseResult.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class SearchConditionList;
struct SearchCondition;
class SortTables;
class TrackValueReader;

// The title of every track of one library generation, read at the first
// track search of that generation (clsDBInterface::LoadTrackTitles). Shared:
// a new generation's titles replace them in the library object while runs of
// searched tracks (PassingTrackRun) may still read these. Filled under
// BrowseMutex; once TitleOrder is made they are only read.
struct TrackTitles {
    int32_t Generation = -1; // -1: none read
    std::vector<int32_t> RowIds; // QuarnTable ids, ascending
    std::vector<int64_t> ItemIds; // the item id (iId) of RowIds[i]
    XStringPool Titles;          // the title of RowIds[i]
    // Positions in RowIds ordered by title as listings sort them (natural
    // order, then row id); made at the first search that lists by title
    // (empty until then).
    std::vector<int32_t> TitleOrder;
    // Positions in RowIds of the tracks that a Search's page found gone (a
    // scan under way removed their files), ascending. Every later Search of
    // the generation leaves them out, so that its pages are cut from one
    // listing and its TotalMatches, lowered by the page that found them, does
    // not rise again. Changed and read under BrowseMutex.
    std::vector<int32_t> GonePositions;
};

// Notes the tracks of those row ids as gone in titles (GonePositions); row
// ids the titles do not hold are passed over.
void NoteGoneTracks(TrackTitles& titles, const std::vector<int32_t>& rowIds);

// The tracks that pass a Search, in the order of TrackTitles::TitleOrder, as
// a bit per kept track instead of a listed track each (24 bytes): a Search's
// answer is never kept for another page, so only the tracks of its window
// are placed in its listing (BrowseResult::FinishListing), and the rest stay
// here for the window's gone tracks to be made up from. Used by one request
// at a time.
class PassingTrackRun {
public:
    // passes: by position in titles' RowIds; source: the TrackSources index
    // the tracks are listed through.
    PassingTrackRun(std::shared_ptr<const TrackTitles> titles, std::vector<bool> passes, int32_t source);

    size_t Remaining() const { return remaining_; }
    // Passes over the next count tracks (the rest, when fewer are left).
    void Skip(size_t count);
    // Appends the next count tracks (the rest, when fewer are left) to order.
    void Take(size_t count, std::vector<ChildRef>& order);

private:
    // The position in RowIds of the next track, which is then passed.
    size_t Next();

    std::shared_ptr<const TrackTitles> titles_;
    std::vector<bool> passes_;
    size_t remaining_;
    int32_t source_;
    size_t cursor_ = 0; // in titles_->TitleOrder
};

// Tests the conditions of the Search being answered on tracks as a track
// list does: a title condition on the track's title, an album, artist,
// composer or genre condition on the track's stored values of that field
// without "(Unknown ...)" placeholders, as SearchCondition::Match would test
// the list of them. Each distinct value of the sort tables is tested once per
// condition for the life of the tester, so a tester serves one request. A
// track the tables do not hold (committed by a scan under way) is tested on
// its values read through values.
class TrackConditionTester {
public:
    TrackConditionTester(SearchConditionList& conditions, TrackValueReader& values);

    // Sets the Result of every condition for the track of that row id and
    // title, and returns whether the criteria admit it.
    bool Passes(int32_t trackId, const char16_t* title);

private:
    struct Tested {
        SearchCondition* condition;
        int64_t linkTable; // -1: the title, or no values at all
        bool title;
        // By value row: 0 not tested yet, 1 fails, 2 passes, 3 a
        // placeholder, which is not one of the track's values.
        std::vector<uint8_t> outcomes;
    };
    bool Outcome(Tested& tested, int32_t trackId, const char16_t* title);

    SearchConditionList& conditions_;
    TrackValueReader& values_;
    const SortTables& tables_;
    std::vector<Tested> tested_;
    XStrList unheld_; // the values of a track the tables do not hold
};
