/*
 * Checks the parsers that turn a request's body or header line into names and values, mostly with
 * tables of small inputs and the exact lists they must give. FieldsOf() and ItemsOf() copy the
 * program's lists into standard types that can be compared and printed. The requests are built in
 * memory, apart from one upload that is sent to a running site in random pieces and must come out
 * unchanged. The last tests cover how field and setting names are written.
 */
#include "foundation/formats/XTagList.h"
#include "server/common/SettingsTable.h"
#include "server/webconfig/FormToken.h"
#include "server/webconfig/RequestParameters.h"
#include "tests/server/webconfig/WebConfigTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Keeps order and repeated names, so a comparison checks both.
Fields FieldsOf(const FormFieldList& list)
{
    Fields out;
    for (int64_t i = 0; i < list.GetCount(); ++i)
        out.emplace_back(list.NameAt(i).ToUtf8(), list.ValueAt(i).ToUtf8());
    return out;
}

using RequestPtr = std::unique_ptr<NPT_HttpRequest>;

// The address has a query on purpose: q must never turn up among the fields read from the body.
// The request owns the entity once it is set, so nothing is deleted here.
RequestPtr MakePost(const std::string& contentType, const std::string& body)
{
    auto request = std::make_unique<NPT_HttpRequest>(NPT_HttpUrl("/page?q=1"), "POST");
    auto* entity = new NPT_HttpEntity();
    entity->SetInputStream(std::make_shared<NPT_MemoryStream>(body), true);
    entity->SetContentType(contentType.c_str());
    request->SetEntity(entity);
    return request;
}

RequestPtr MakeRequest(const char* target, const char* method)
{
    return std::make_unique<NPT_HttpRequest>(NPT_HttpUrl(target), method);
}

TEST(ParseFormFields, ReadsUrlEncodedBodiesLeniently)
{
    struct Case {
        const char* body;
        Fields fields;
    };
    // Values are decoded, with + as a space, but names are not: "%41" stays as it is. A broken
    // escape such as "100%" or "%zz" is kept literally. Pieces without exactly one equals sign are
    // dropped, so of "a=1&b=&c&d=x=y" only a and b remain. An empty name is kept when there is a
    // value, as in "=3".
    const Case cases[] = {
        {"Name=My+Server&TundoDebug=1", {{"Name", "My Server"}, {"TundoDebug", "1"}}},
        {"a=1&b=&c&d=x=y", {{"a", "1"}, {"b", ""}}},
        {"%41=1", {{"%41", "1"}}},
        {"e=%E2%82%AC&p=100%&q=%zz", {{"e", "\xE2\x82\xAC"}, {"p", "100%"}, {"q", "%zz"}}},
        {"a=1&a=2&&=3", {{"a", "1"}, {"a", "2"}, {"", "3"}}},
        {"", {}},
        {"&", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        FormFieldList fields;
        ParseFormFields(fields, XStr(c.body, true));
        EXPECT_EQ(FieldsOf(fields), c.fields);
    }

    FormFieldList fields;
    ParseFormFields(fields, u"a=1&a=2");
    ASSERT_NE(fields.Find(u"a"), nullptr);
    EXPECT_EQ(fields.Find(u"a")->ToUtf8(), "1") << "the first of a name";
    // Find() also moves the list's current entry: to the field it found, or to null when there is
    // none. Names are compared with their letter case, so A does not find a.
    EXPECT_EQ(fields.GetCurrent(), fields.Find(u"a"));
    EXPECT_EQ(fields.Find(u"A"), nullptr);
    EXPECT_EQ(fields.GetCurrent(), nullptr);
}

TEST(ParseFormFields, StopsAtTenThousandFields)
{
    std::string body;
    // Five fields too many, named f0 to f10004. The limit keeps the first ones, so the last to be
    // stored is f9999.
    for (size_t i = 0; i < kMaxFormFields + 5; ++i)
        body += "f" + std::to_string(i) + "=1&";
    FormFieldList fields;
    ParseFormFields(fields, XStr(body.c_str(), true));
    EXPECT_EQ(fields.GetCount(), static_cast<int64_t>(kMaxFormFields));
    EXPECT_EQ(fields.NameAt(static_cast<int64_t>(kMaxFormFields) - 1).ToUtf8(), "f9999");
}

TEST(GetFormBodyText, ReadsOnlyUrlEncodedBodies)
{
    struct Case {
        const char* name;
        RequestPtr request;
        const char* text;
    };
    // The type has to match exactly, so even a charset after it gives no text. The text comes back
    // undecoded, with %C3%A9 still escaped. The length 7 puts the NUL inside the body, where a
    // plain literal would have ended before it.
    Case cases[] = {
        {"urlencoded", MakePost(kUrlEncodedType, "a=1&b=%C3%A9"), "a=1&b=%C3%A9"},
        {"up to a NUL", MakePost(kUrlEncodedType, std::string("a=1\0b=2", 7)), "a=1"},
        {"with a charset", MakePost(std::string(kUrlEncodedType) + "; charset=utf-8", "a=1"), ""},
        {"another type", MakePost("text/plain", "a=1"), ""},
        {"a query only", MakeRequest("/page?a=1", "GET"), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFormBodyText(*c.request).ToUtf8(), c.text);
        EXPECT_EQ(GetFormBodyText(*c.request).ToUtf8(), c.text) << "the body can be read twice";
    }
    // A third read of the same request, now split and decoded: %C3%A9 has become the two bytes C3
    // A9.
    const FormFieldList fields = MakeFormFieldList(*cases[0].request);
    EXPECT_EQ(FieldsOf(fields), (Fields {{"a", "1"}, {"b", "\xC3\xA9"}}));
}

TEST(ParseHeaderParameters, SplitsTheMainValueAndQuotedParameters)
{
    struct Case {
        const char* line;
        const char* main;
        Fields parameters;
    };
    // The main value is what lies between the colon and the first semicolon, without leading but
    // with trailing spaces; with no semicolon it is empty. A semicolon inside quotes does not
    // split. Quotes are dropped wherever they stand, so "x"y"z" gives xyz, and values are decoded
    // like form values. Unlike in a form body, a parameter without a name is left out.
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"cover art.jpg\"",
         "form-data",
         {{"name", "file"}, {"filename", "cover art.jpg"}}},
        {"Content-Disposition: form-data; filename=\"a;b+c%41.png\"", "form-data", {{"filename", "a;b cA.png"}}},
        {"Content-Disposition:   inline ;a=1;  b=\"x\"y\"z\";=2; c", "inline ", {{"a", "1"}, {"b", "xyz"}}},
        {"Content-Disposition: form-data", "", {}},
        {"no colon; a=1", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FormFieldList parameters;
        EXPECT_EQ(ParseHeaderParameters(XStr(c.line, true), parameters).ToUtf8(), c.main);
        EXPECT_EQ(FieldsOf(parameters), c.parameters);
    }
}

// One entry of a read form. For a multipart part, value is the file name and data the content; for
// a URL-encoded field, value is the text and data stays empty.
struct Item {
    std::string name;
    std::string value;
    std::string data;
    bool operator==(const Item&) const = default;
};

// Data is copied by its length, as an upload may contain NULs.
std::vector<Item> ItemsOf(XTagList& list)
{
    std::vector<Item> out;
    for (int64_t i = 0; i < list.GetCount(); ++i) {
        XTagItem* item = list.At(i);
        out.push_back({item->name.ToUtf8(), item->value.ToUtf8(),
                       std::string(reinterpret_cast<const char*>(item->data.GetData()), item->data.dataLength)});
    }
    return out;
}

// GoogleTest finds this by the type's namespace, so it must stay next to Item. It prints the size
// because the data may be binary.
void PrintTo(const Item& item, std::ostream* out)
{
    *out << "{" << item.name << ", " << item.value << ", " << item.data.size() << " bytes}";
}

TEST(ReadFormItems, ReadsMultipartPartsAndUrlEncodedFields)
{
    // Holds NULs and ends in a near miss of the delimiter, "\r\n--Xy" without the Z, so a search
    // that gives in to a partial match would cut the picture short. The 16 bytes are the 15
    // written out and the literal's closing NUL.
    const std::string picture("\x89PNG\r\n\x1A\n\0\r\n--Xy", 16);
    // Text before the first delimiter is skipped. The parts after the picture try the odd forms:
    // one without a name, which is dropped, one with a lower-case header name, and one that ends
    // after its headers with no empty line.
    const std::string multipart = "preamble\r\n--XyZ\r\n"
                                  "Content-Disposition: form-data; name=\"file\"; filename=\"cover art+1.jpg\"\r\n"
                                  "Content-Type: image/jpeg\r\n\r\n"
                                  + picture + "\r\n--XyZ\r\n"
                                  "Content-Disposition: form-data\r\n\r\nno name\r\n--XyZ\r\n"
                                  "content-disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ\r\n"
                                  "Content-Disposition: form-data; name=\"headers only\"\r\n--XyZ--\r\n";
    struct Case {
        const char* name;
        RequestPtr request;
        std::vector<Item> items;
    };
    // The + in the file name is read as a space. A quoted boundary is searched for with its
    // quotes, which the body doesn't have, so nothing is found. A part counts only when a
    // delimiter follows it: in the cut-off body a is kept and c is lost.
    Case cases[] = {
        {"multipart",
         MakePost("multipart/form-data; boundary=XyZ", multipart),
         {{"file", "cover art 1.jpg", picture}, {"empty", "", ""}, {"headers only", "", ""}}},
        {"quoted boundary is used as written", MakePost("multipart/form-data; boundary=\"XyZ\"", multipart), {}},
        {"no boundary", MakePost("multipart/form-data;", multipart), {}},
        {"a last part without its delimiter",
         MakePost("multipart/form-data; boundary=b",
                  "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\n"
                  "Content-Disposition: form-data; name=\"c\"\r\n\r\n2"),
         {{"a", "", "1"}}},
        {"urlencoded", MakePost(kUrlEncodedType, "a=1&b=x+y"), {{"a", "1", ""}, {"b", "x y", ""}}},
        {"another type", MakePost("text/plain", "a=1"), {}},
        {"no body", MakeRequest("/", "POST"), {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        XTagList items;
        ReadFormItems(items, *c.request);
        EXPECT_EQ(ItemsOf(items), c.items);
    }
}

// An upload reaches the page whole however the network cuts it up.
class ReadFormItemsOverTheNetwork : public webtest::SiteFixture {};

TEST_F(ReadFormItemsOverTheNetwork, GetsTheSameItemsFromBodiesInRandomPieces)
{
    webtest::TestSite site(MakePins());
    webtest::RecordingPage* page = site.AddPage("/upload");
    site.Start();
    std::string data;
    // 7 and 256 have no common factor, so the bytes run through all 256 values before they repeat.
    for (int i = 0; i < 5000; ++i)
        data.push_back(static_cast<char>(i * 7));
    const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"TundoCSRF\"\r\n\r\n" + SiteFormToken()
        + "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n" + data
        + "\r\n--b0undary--\r\n";
    const std::string request = webtest::SiteRequest(
        "POST", "/upload", site.Host(), {"Content-Type: multipart/form-data; boundary=b0undary"}, body);
    for (int round = 0; round < 5; ++round) {
        // The seed is new each round and appears in the trace, so a failing way of cutting can be
        // repeated.
        const uint32_t seed = std::random_device {}();
        SCOPED_TRACE("seed " + std::to_string(seed));
        kittest::RawClient client(site.Port());
        ASSERT_TRUE(client.SendSplit(request, seed));
        EXPECT_EQ(client.Read().status, 200);

        // The body that arrived is put into a new request and parsed on its own, so a difference
        // can come from the transfer as well as from the parser.
        const std::string received = page->LastBody();
        RequestPtr again = MakePost("multipart/form-data; boundary=b0undary", received);
        XTagList items;
        ReadFormItems(items, *again);
        // Stops the test before entry 1 is used on a shorter list.
        ASSERT_EQ(items.GetCount(), 2);
        EXPECT_EQ(ItemsOf(items)[1], (Item {"file", "a.png", data}));
    }
}

TEST(EscapePlus, CarriesPlusSignsInFieldNames)
{
    // ParseFormFields() leaves names undecoded, so a plus sent as %2B would not come back as one.
    // The odd spelling stands in for it, and as letter case counts, ordinary words like "plus" are
    // left alone.
    EXPECT_EQ(EscapePlus(u"M4A+ALAC").ToUtf8(), "M4APlUsALAC");
    EXPECT_EQ(UnescapePlus(u"M4APlUsALAC").ToUtf8(), "M4A+ALAC");
    EXPECT_EQ(UnescapePlus(u"PLUS plus").ToUtf8(), "PLUS plus");
    EXPECT_EQ(EscapePlus(u"++").ToUtf8(), "PlUsPlUs");
}

TEST(IsInvertedSettingName, KnowsTheSettingsStoredInverted)
{
    struct Case {
        const char16_t* key;
        bool inverted;
    };
    // A name counts when it ends in INV in capitals, or is exactly TundoNoUpStreamArt. INV alone
    // is enough, while the empty name and NV are shorter than the ending and must not be read past
    // their start.
    const Case cases[] = {{u"TundoScanNewINV", true}, {u"TundoNoUpStreamArt", true}, {u"INV", true},
                          {u"INVERT", false},         {u"TundoScanNewinv", false},   {u"", false},
                          {u"NV", false},             {u"TundoNoUpStreamArtX", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(XStr(c.key).ToUtf8());
        EXPECT_EQ(IsInvertedSettingName(c.key), c.inverted);
    }
}

TEST(IsInvertedSettingName, AgreesWithTheFlagsTheTableMarksInverted)
{
    // The page ticks and the callback stores by the table's mark; files
    // written by earlier versions hold the sense the name gives.
    for (const SettingInfo& info : AllSettings()) {
        // Other types are passed over, so a text setting whose name ends in INV is not looked at
        // here.
        if (info.type != SettingType::Flag)
            continue;
        SCOPED_TRACE(XStr(info.key).ToUtf8());
        EXPECT_EQ(info.inverted, IsInvertedSettingName(XStr(info.key)));
    }
}

} // namespace
