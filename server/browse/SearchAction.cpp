#include "foundation/core/CallOnDestroy.h"
#include "foundation/core/MD5.h"
#include "server/browse/BrowseWorker.h"
#include "server/common/DebugLog.h"
#include "server/library/SearchCriteria.h"
#include "server/library/UserFileAnswers.h"
#include "server/library/clsDBInterface.h"

#include <mutex>
#include <string>

namespace {

// Search containers per searched container: every criteria text shares one of
// these, so that searching never grows the registry or the cache database's
// ContainerIDs past this, whatever players send. Paging a search finds the
// same containers again; answers are never cached while a search runs.
constexpr uint64_t kSearchSlots = 16;

// The slot of a criteria text: its 64-bit hash (MD5 over its bytes, the two
// halves of the digest XORed), reduced to one of kSearchSlots.
uint64_t SearchSlot(std::string_view criteria)
{
    MD5Context context;
    MD5Init(context);
    MD5Update(context, criteria.data(), criteria.size());
    const MD5Digest digest = MD5Final(context);
    uint64_t hash = 0;
    for (size_t i = 0; i < 8; ++i)
        hash |= static_cast<uint64_t>(digest[i] ^ digest[i + 8]) << (8 * i);
    return hash % kSearchSlots;
}

struct KindContainer {
    const char16_t* name;
    const char16_t* path;
};
// By search class: 0 tracks, 1 artists, 2 albums, 3 genres.
constexpr KindContainer kKindContainers[] = {
    {u"Title", u"0\\UNIQUE-SEARCH\\Title"},
    {u"Artist", u"0\\UNIQUE-SEARCH\\Artist / Album"},
    {u"Album", u"0\\UNIQUE-SEARCH\\Album"},
    {u"Genre", u"0\\UNIQUE-SEARCH\\Genre"},
};

} // namespace

int clsDBInterface::OnSearch(std::string& didl, const char* filter, std::string_view containerId,
                             std::string_view criteria, uint32_t start, uint32_t count, uint32_t& returned,
                             uint32_t& total, const BrowseRequestContext& context, int32_t& updateId)
{
    // A container of an earlier run's id may be found by listing folders,
    // which are read with BrowseMutex let go (see UserFileAnswers): the
    // request then starts again.
    return AnswerWithUserFiles([&]() -> int {
        std::lock_guard lock(BrowseMutex);
        if (!AdmitRequest(*this, context, false, updateId))
            return -1;
        auto flush = MakeFlushGuard();

        XStr id;
        id.SetFromUtf8(containerId);
        if (id.Equals(kEmptyContainerId))
            return 0;
        const int32_t searched = ResolveRequestContainer(*this, id);
        if (searched < 0) {
            TracePrint(u"Search: no such container: %s", id);
            return kSearchNoSuchContainer;
        }
        const STReturnedContainer& container = GetContainer(searched);
        TracePrint(u"Search ContainerLong: %s", container.ContainerLong);
        TracePrint(u"  SQL: %s", container.Sql);

        // The conditions belong to this request only: the browse worker tells a
        // Search from a Browse by them.
        CallOnDestroy clearConditions([this] {
            SearchConditions.Conditions.Clear();
            SearchConditions.SearchClass = SearchRequest::kNoSearchClass;
            SearchConditions.ClassText = XStr();
        });
        switch (ParseSearchCriteria(SearchConditions, criteria)) {
        case SearchCriteriaOutcome::Listed:
            break;
        case SearchCriteriaOutcome::NothingListed:
            return 0;
        case SearchCriteriaOutcome::Invalid:
            TraceLine(XStr(u"Search: unsupported or invalid search criteria"));
            return kSearchInvalidCriteria;
        }

        // Copies: the record's texts are handed to the registrations below.
        const XStr sql = container.Sql;
        const XStr options = container.OptionText;
        const XStr name = XStr::Formatted(u"UniqueSEARCH-%u", static_cast<uint32_t>(SearchSlot(criteria)));
        const uint32_t search = AddContainerWithDisplayName({
            .parent = searched, .name = name.GetText(), .path = u"0\\UNIQUE-SEARCH", .sql = sql.GetText(),
            .optionText = options.GetText()});
        const KindContainer& kind = kKindContainers[SearchConditions.SearchClass];
        const uint32_t listed = AddContainerWithDisplayName({
            .parent = static_cast<int32_t>(search), .name = kind.name, .path = kind.path, .sql = sql.GetText(),
            .optionText = options.GetText()});
        const std::string objectId = GetShortContainerId(static_cast<int32_t>(listed)).ToUtf8();

        TraceLine(XStr(u"OnSearch Calling OnBrowseDirectChildren ======="));
        const XStr classText = SearchConditions.ClassText;
        return OnBrowseDirectChildren(didl, filter, objectId, start, count, returned, total, context, true,
                                      classText, updateId);
    });
}
