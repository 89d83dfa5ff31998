// Rows of the cache database's FixedURLs table: stations, capture inputs and
// outside playlist entries served as items under the row's iId.
#include "server/library/clsDBInterface.h"

void FixedURLRecord::Clear()
{
    *this = FixedURLRecord();
}

FixedURLRecord clsDBInterface::LoadFixedURL(int64_t iId)
{
    FixedURLRecord record;
    (void)OpenCacheDB(false);
    XSqlStatement select;
    if (!XSqlStatement::Prepare(select,
                                u"SELECT ShownText, FileSize, LengthMS, URL, ArtWorkURL, RadioAudioFormat, IsRadioTime "
                                u"FROM FixedURLs WHERE iId = ?",
                                CacheDB))
        return record;
    (void)select.BindInt64(iId);
    if (!select.Step())
        return record;
    record.Loaded = true;
    record.ShownText = select.ColumnText(0);
    // The whole 64-bit size: a file of 3 GB must not read as a negative size.
    record.FileSize = select.ColumnInt64(1);
    record.LengthMS = select.ColumnInt(2);
    record.URL = select.ColumnText(3);
    record.ArtWorkURL = select.ColumnText(4);
    record.RadioAudioFormat = select.ColumnText(5);
    record.IsRadioTime = select.ColumnInt(6) != 0;
    return record;
}

int64_t clsDBInterface::AddOrUpdateFixedUrl(const XStr& url, const XStr& artWorkUrl, const XStr& shownText,
                                            uint32_t lengthMs, const XStr& radioAudioFormat, uint8_t isRadioTime)
{
    if (!OpenCacheDB(true))
        return 0;
    int64_t id = 0;
    {
        XSqlStatement select;
        if (!XSqlStatement::Prepare(select, u"SELECT iId FROM FixedURLs WHERE URL = ?", CacheDB))
            return 0;
        (void)select.BindText(url);
        if (select.Step())
            id = select.ColumnInt64(0);
        else if (!select.IsDone())
            return 0;
    }
    if (id == 0) {
        // A failed insert gives no row id of this URL: the caller makes no
        // item rather than one that names another row or none.
        XSqlStatement insert;
        if (!XSqlStatement::Prepare(insert, u"INSERT INTO FixedURLs (URL) VALUES (?)", CacheDB))
            return 0;
        (void)insert.BindText(url);
        (void)insert.Step();
        if (!insert.IsDone())
            return 0;
        id = GetLastInsertRowId(CacheDB);
        TracePrint(u"Added Fixed URL: %s   %s   %s", url, shownText, radioAudioFormat);
    }
    XSqlStatement update;
    if (XSqlStatement::Prepare(update,
                               u"UPDATE FixedURLs SET ShownText = ?, FileSize = ?, LengthMS = ?, ArtWorkURL = ?, "
                               u"RadioAudioFormat = ?, IsRadioTime = ? WHERE (iId=?)",
                               CacheDB)) {
        (void)update.BindText(shownText);
        (void)update.BindInt64(0);
        (void)update.BindInt64(lengthMs);
        (void)update.BindText(artWorkUrl);
        (void)update.BindText(radioAudioFormat);
        (void)update.BindInt64(isRadioTime);
        (void)update.BindInt64(id);
        (void)update.Step();
    }
    return id;
}
