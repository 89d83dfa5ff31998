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
