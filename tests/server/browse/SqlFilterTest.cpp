/*
 * Checks how the filter of a container becomes SQL that SQLite accepts. SqlAnd joins the
 * conditions picked up on the way down the tree, and SqlValueMarker packs a value into a marker
 * that may stand inside such a filter. BuildFilteredSql then lets through only the forms it knows,
 * turns field conditions into sub-queries and markers into parameters, and hands back the values
 * in the order of their parameters. The tests take these steps one by one on the default field
 * list; the last one sends filters through PrepareFilteredQuery to a real, empty media database.
 */
#include "server/browse/SqlFilter.h"

#include "foundation/core/XStrList.h"
#include "foundation/formats/XSqlite.h"
#include "server/common/MediaDatabase.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Utf8(const XStr& text)
{
    return text.ToUtf8();
}

// The server child's field list of a library made with the default fields.
struct DefaultFields {
    // Loaded with true, which brings in the fixed columns as well; the list that makes the schema
    // in the last test is loaded with false.
    DefaultFields()
    {
        XStrList lines;
        GetDefaultDatabaseFields(lines);
        (void)fields.Load(lines, true);
    }
    XDbFieldList fields;
};

TEST(SqlFilter, SqlAndJoinsAFilterAndACondition)
{
    struct Case {
        const char16_t* filter;
        const char16_t* condition;
        const char* joined;
    };
    // A field condition such as "t_album=4)" brings a closing bracket without an opening one, so
    // SqlAnd must join the texts as they are and not try to balance them. In the last case "(",
    // the filter, " AND (", the condition and "))" give the result. The missing opening brackets
    // come later, with the "IN(" of each sub-query.
    const Case cases[] = {
        {u"", u"x=1", "(x=1)"},
        {u"a", u"b", "(a AND (b))"},
        {u"a", u"", "a"},
        {u"", u"", ""},
        {u"(t_genre=3))", u"t_album=4)", "((t_genre=3)) AND (t_album=4)))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(c.joined, Utf8(SqlAnd(XStr(c.filter), XStr(c.condition))));
    }
}

TEST(SqlFilter, FieldConditionsBecomeSubQueriesOnTheLinkTables)
{
    const DefaultFields defaults;
    struct Case {
        const char16_t* filter;
        const char* translated;
    };
    // The bracket that ends "t_album=42)" becomes the one that closes the sub-query. The
    // sub-queries compare U.id, so the statement around the filter has to give the track table the
    // alias U. Markers are left alone in this step.
    const Case cases[] = {
        {u"t_album=42)", "U.id IN(select id from t_album_to_quarn where t_id=42)"},
        // The longer name is its own name, and the inserted table names are
        // not searched again.
        {u"t_album_s_artist=7)", "U.id IN(select id from t_album_s_artist_to_quarn where t_id=7)"},
        {u"((t_genre=3)) AND (t_album=4)))",
         "((U.id IN(select id from t_genre_to_quarn where t_id=3)) AND (U.id IN(select id from t_album_to_quarn "
         "where t_id=4)))"},
        {u"(abs(year) = 1995)", "(abs(year) = 1995)"},
        {u"(type = {_V0041_} COLLATE NOCASE)", "(type = {_V0041_} COLLATE NOCASE)"},
        // What the builder refuses comes back as it was.
        {u"/music/t_album", "/music/t_album"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(XStr(c.filter)));
        EXPECT_EQ(c.translated, Utf8(TranslateFieldConditions(defaults.fields, XStr(c.filter))));
    }
}

TEST(SqlFilter, TheBuilderTakesTheConditionsOfTheTreeAndBindsEveryValue)
{
    const DefaultFields defaults;
    struct Case {
        std::u16string filter;
        const char* sql;
        // The texts to bind, in the order of the question marks in sql.
        std::vector<std::string> values;
    };
    // Numbers stay in the text, while the text of a marker leaves it: the last filter keeps its 2
    // in the sub-query but gets two question marks, with "1995-03" first and "it's" second. In
    // "(t_album=5) OR t_album=9))" each condition brings its own closing bracket, and the outer
    // pair encloses both.
    const Case cases[] = {
        {u"(abs(rating) BETWEEN 1 AND 2)", "(abs(rating) BETWEEN 1 AND 2)", {}},
        {u"(abs(rating) NOT BETWEEN 1 AND 10)", "(abs(rating) NOT BETWEEN 1 AND 10)", {}},
        {u"(abs(rating) >= 7)", "(abs(rating) >= 7)", {}},
        {u"(compilation LIKE '1')", "(compilation LIKE '1')", {}},
        {u"((PlayCount > 0))", "((PlayCount > 0))", {}},
        {u"(year>=1990 AND year<=1999)", "(year>=1990 AND year<=1999)", {}},
        {u"(round((abs(bitrate) / 1000) - 0.499999) = 320)", "(round((abs(bitrate) / 1000) - 0.499999) = 320)", {}},
        {u"(abs(year) = -95)", "(abs(year) = -95)", {}},
        {u"(\"year\" = 1)", "(\"year\" = 1)", {}},
        {u"(t_album=5) OR t_album=9))",
         "(U.id IN(select id from t_album_to_quarn where t_id=5) OR U.id IN(select id from t_album_to_quarn where "
         "t_id=9))",
         {}},
        {u"(type = " + std::u16string(SqlValueMarker(XStr(u"50%_off")).View()) + u" COLLATE NOCASE)",
         "(type = ? COLLATE NOCASE)",
         {"50%_off"}},
        {u"((t_genre=2)) AND (year = " + std::u16string(SqlValueMarker(XStr(u"1995-03")).View()) + u" OR title = " +
             std::u16string(SqlValueMarker(XStr(u"it's")).View()) + u"))",
         "((U.id IN(select id from t_genre_to_quarn where t_id=2)) AND (year = ? OR title = ?))",
         {"1995-03", "it's"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(XStr(c.filter)));
        FilteredSql out;

        ASSERT_TRUE(BuildFilteredSql(defaults.fields, XStr(c.filter), out));

        EXPECT_EQ(c.sql, Utf8(out.text));
        std::vector<std::string> values;
        for (const XStr& value : out.values)
            values.push_back(Utf8(value));
        EXPECT_EQ(c.values, values);
    }
}

TEST(SqlFilter, AnythingElseInAFilterIsRefused)
{
    const DefaultFields defaults;
    // Refused are paths and addresses, second statements, comments, sub-selects, names outside the
    // field list even when quoted, quotes or markers left open, and number and blob forms the tree
    // does not use. A bare question mark is refused too, since no value would belong to it.
    const char16_t* refused[] = {
        u"/srv/music/Jazz",
        u"D:\\Music",
        u"genre=t_genre=5){_DSQL_}",
        u"EXCLUDE{_DSQL_}genre=t_genre=5)",
        u"http://radio.invalid/stream",
        u"(type LIKE 'x')",
        u"(year = 'abc')",
        u"t_album=1); DROP TABLE QuarnTable",
        u"(year=1) -- the rest",
        u"(year=1) /* the rest */",
        u"(select id from QuarnTable)",
        u"(sqlite_master = 1)",
        u"(\"nosuch\" = 1)",
        u"(\"year = 1)",
        u"(year = ?)",
        u"(year = {_V12_})",
        u"(year = {_Vzz00_})",
        u"(year = {_V0041)",
        u"(year = 1e5)",
        u"(year = x'41')",
    };
    for (const char16_t* filter : refused) {
        SCOPED_TRACE(Utf8(XStr(filter)));
        FilteredSql out;
        EXPECT_FALSE(BuildFilteredSql(defaults.fields, XStr(filter), out));
    }
}

TEST(SqlFilter, MarkersCarryAnyTextToItsParameter)
{
    const DefaultFields defaults;
    // Among the values are the empty text, quotes, a comment sign, a text that looks like a marker
    // itself, a character of two UTF-16 units and half of such a pair. The marker look-alike has
    // to come back as that text and not be unpacked a second time.
    const std::u16string values[] = {
        u"", u"50%_off", u"it's", u"Say \"Hello\"", u"--", u"{_V0041_}", u"\u00C9lan",
        u"\U0001F3B5 note", std::u16string(1, static_cast<char16_t>(0xDC80)) + u"bad byte",
    };
    for (const std::u16string& value : values) {
        SCOPED_TRACE(Utf8(XStr(value)));
        const XStr filter = XStr::Formatted(u"(type = %s COLLATE NOCASE)", SqlValueMarker(XStr(value)));
        FilteredSql out;

        ASSERT_TRUE(BuildFilteredSql(defaults.fields, filter, out));

        ASSERT_EQ(1u, out.values.size());
        // Compared as UTF-16, so that the lone 0xDC80 is checked as it is, without a conversion to
        // UTF-8.
        EXPECT_EQ(value, std::u16string(out.values[0].View()));
        EXPECT_EQ("(type = ? COLLATE NOCASE)", Utf8(out.text));
    }
}

TEST(SqlFilter, NamesAreWrittenBareOnlyWhenPlain)
{
    struct Case {
        const char16_t* name;
        const char* text;
    };
    // Plain means letters, digits and underscores with no digit in front. "order" has that form
    // but is an SQL keyword, so it is quoted as well.
    const Case cases[] = {
        {u"year", "year"},       {u"movement_s_number", "movement_s_number"}, {u"t_album", "t_album"},
        {u"order", "\"order\""}, {u"a-b", "\"a-b\""},                         {u"9lives", "\"9lives\""},
        {u"x(y)", "\"x(y)\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, Utf8(SqlIdentifierText(XStr(c.name))));
    }
}

TEST(SqlFilter, EveryAcceptedConditionPreparesOnAMediaDatabase)
{
    testsupport::TempFolder temp;
    const DefaultFields defaults;
    XSqlDatabase db;
    ASSERT_EQ(0, OpenDatabase(db, XStr(temp.Path("FerndexMainDBv8.bin").c_str(), true), 1000));
    // The scanner's list (no fixed columns) makes the schema.
    XStrList lines;
    GetDefaultDatabaseFields(lines);
    XDbFieldList schemaFields;
    (void)schemaFields.Load(lines, false);
    // An empty text means the schema was made. The tables have to exist before the loop, because
    // SQLite looks up tables and columns when it prepares a statement: "t_album=4)" fails there
    // without t_album_to_quarn.
    ASSERT_TRUE(CreateMediaDatabaseSchema(db, schemaFields).empty());
    const std::u16string marker(SqlValueMarker(XStr(u"x")).View());
    const std::u16string filters[] = {
        u"(abs(rating) BETWEEN 1 AND 2)",
        u"(abs(rating) NOT BETWEEN 1 AND 10)",
        u"(compilation LIKE '1')",
        u"((PlayCount > 0))",
        u"(year>=1990 AND year<=1999)",
        u"(round((abs(bitrate) / 1000) - 0.499999) = 320)",
        u"((t_album_s_artist=3)) AND (t_album=4)))",
        u"(type = " + marker + u" COLLATE NOCASE)",
        u"(year = " + marker + u")",
        u"(t_album=5) OR t_album=9))",
    };
    for (const std::u16string& filter : filters) {
        SCOPED_TRACE(Utf8(XStr(filter)));
        XSqlStatement statement;
        EXPECT_EQ(FilteredQuery::Prepared,
                  PrepareFilteredQuery(db, defaults.fields, XStr(u"SELECT id FROM QuarnTable U"), XStr(filter),
                                       XStr(u" ORDER BY PlayCount DESC LIMIT 3;"), statement));
        // The tables are empty, so the first step finds no row. False alone could also mean an
        // error; only with IsDone does it show that the statement ran to its end.
        EXPECT_FALSE(statement.Step());
        EXPECT_TRUE(statement.IsDone());
    }
}

} // namespace
