/*
 * Builds SOAP requests, sends them to a server on a local port and turns the replies into values a
 * test can compare; it also polls a media database until a scan has filled it. CallAction joins
 * SoapRequest and ReadSoapAnswer, which a test can also use apart on a connection it keeps. XML is
 * handled as plain text: argument values are escaped on the way out, and elements are found by
 * searching for their tags and unescaped on the way back. No parsed tree is built and nothing is
 * kept between calls.
 */
#include "tests/server/device/DeviceTestSupport.h"

#include "kit/NptTypes.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/support/ConcurrencyTestSupport.h"

#include <sqlite3.h>

#include <cstdlib>

namespace devicetest {

// Any failure, be it a missing file, a missing table or a lasting lock, leaves count at -1, so a
// caller can tell "not readable yet" from an empty table, which gives 0. Opening read-only keeps a
// poll from creating or changing the database.
int CountTracks(const std::filesystem::path& database)
{
    if (!std::filesystem::exists(database))
        return -1;
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // A scanner may be writing at the same moment; SQLite then retries for up to one second
        // before it reports the database as busy.
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM QuarnTable;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        // The statement has to go before the connection, since sqlite3_close refuses to close
        // while one is open. After a failed prepare it is null, which finalize accepts.
        sqlite3_finalize(statement);
    }
    // Reached after a failed open too, because SQLite usually hands back a handle even then.
    sqlite3_close(db);
    return count;
}

bool WaitForTracksAndServer(const std::filesystem::path& database, int count, uint16_t port,
                            std::chrono::seconds limit)
{
    bool scanned = false;
    return concurrencytest::Eventually(
        [&] {
            // Once the count has matched it stays matched, so later polls skip the database and a
            // count that moves on does not undo it.
            scanned = scanned || CountTracks(database) == count;
            // The port is tried only after the tracks are there, with a new connection at each
            // poll.
            return scanned && kittest::RawClient(port).Connected();
        },
        limit, std::chrono::milliseconds(100));
}

std::string XmlEscape(const std::string& text)
{
    // One pass over the input, so the ampersands written here are not escaped again: a<b gives
    // a&lt;b. An apostrophe needs no escape in element text and passes unchanged.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string XmlUnescape(const std::string& text)
{
    static const std::pair<const char*, const char*> kNamed[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    std::string out;
    // Decoded text is not looked at again, so one call undoes exactly one level: &amp;lt; becomes
    // &lt; and not <. XML carried as text inside a SOAP argument needs a second call for its own
    // escapes.
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool done = false;
        for (const auto& [entity, value] : kNamed) {
            if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                out += value;
                i += std::char_traits<char>::length(entity);
                done = true;
                break;
            }
        }
        if (done)
            continue;
        const size_t end = text.find(';', i);
        if (text.compare(i, 2, "&#") == 0 && end != std::string::npos) {
            const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
            // The digits start after &# or &#x, and strtoul stops by itself at the semicolon.
            const unsigned long code = std::strtoul(text.c_str() + i + (hex ? 3 : 2), nullptr, hex ? 16 : 10);
            // UTF-8 of the code point.
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                // For example &#xE9; gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                // For example U+1F3B5 gives F0 9F 8E B5.
                out += static_cast<char>(0xF0 | (code >> 18));
                out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
            i = end + 1;
            continue;
        }
        // An ampersand that begins no known reference is kept as it stands; taking one character
        // here also keeps the loop moving.
        out += text[i++];
    }
    return out;
}

namespace {

// The element of that name (with or without a prefix): the position after
// its start tag and the position of its end tag.
bool FindElement(const std::string& xml, const std::string& name, size_t& begin, size_t& end,
                 bool ignoreCase = false)
{
    for (size_t at = 0; (at = xml.find('<', at)) != std::string::npos; ++at) {
        size_t nameBegin = at + 1;
        // End tags, declarations and comments also begin with <, but cannot start the element
        // looked for.
        if (nameBegin < xml.size() && (xml[nameBegin] == '/' || xml[nameBegin] == '?' || xml[nameBegin] == '!'))
            continue;
        size_t nameEnd = xml.find_first_of(" />", nameBegin);
        if (nameEnd == std::string::npos)
            return false;
        // The tag keeps its prefix because the end tag is searched with it, while only the part
        // after the colon is compared: s:Fault matches Fault and ends at </s:Fault>.
        std::string tag = xml.substr(nameBegin, nameEnd - nameBegin);
        const size_t colon = tag.find(':');
        const std::string local = colon == std::string::npos ? tag : tag.substr(colon + 1);
        if (ignoreCase ? !NPT_EqualsNoCase(local, name) : local != name)
            continue;
        const size_t close = xml.find('>', nameEnd);
        if (close == std::string::npos)
            return false;
        begin = close + 1;
        // A self-closing element has no end tag; it counts as found, with an empty range.
        if (xml[close - 1] == '/') {
            end = begin;
            return true;
        }
        // The first end tag with the same prefix and name is taken, without counting depth. When
        // there is none the result is false, and the positions must not be used.
        end = xml.find("</" + tag + ">", begin);
        return end != std::string::npos;
    }
    return false;
}

} // namespace

std::string ElementText(const std::string& xml, const std::string& name)
{
    size_t begin = 0;
    size_t end = 0;
    // The marker keeps a missing element apart from one that is present but empty, which gives an
    // empty string.
    if (!FindElement(xml, name, begin, end))
        return "(absent)";
    return XmlUnescape(xml.substr(begin, end - begin));
}

bool HasElement(const std::string& xml, const std::string& name)
{
    size_t begin = 0;
    size_t end = 0;
    return FindElement(xml, name, begin, end);
}

SoapAnswer CallAction(uint16_t port, const std::string& controlUrl, const std::string& serviceType,
                      const std::string& action, const Arguments& arguments, const std::vector<std::string>& headers)
{
    kittest::RawClient client(port);
    client.Send(SoapRequest(controlUrl, serviceType, action, arguments, headers));
    return ReadSoapAnswer(client, action);
}

std::string SoapRequest(const std::string& controlUrl, const std::string& serviceType, const std::string& action,
                        const Arguments& arguments, const std::vector<std::string>& headers)
{
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:"
        + action + " xmlns:u=\"" + serviceType + "\">";
    // Arguments are written in the order of the vector. Values are escaped but names go in as
    // given, so a name must already be valid as a tag.
    for (const auto& [name, value] : arguments)
        body += "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>";
    // The header repeats the service type and action of the body, so both are built from the same
    // parameters and agree.
    std::vector<std::string> head = {"Content-Type: text/xml; charset=\"utf-8\"",
                                     "SOAPACTION: \"" + serviceType + "#" + action + "\""};
    head.insert(head.end(), headers.begin(), headers.end());
    return kittest::MakeRequest("POST", controlUrl, head, body);
}

SoapAnswer ReadSoapAnswer(kittest::RawClient& client, const std::string& action)
{
    const kittest::RawResponse response = client.Read(60000);
    SoapAnswer answer;
    answer.status = response.status;
    answer.body = response.body;
    // A fault is looked for first, as it carries an error instead of outputs; status and body are
    // filled in either way. An errorCode that is absent or not a number becomes 0.
    if (HasElement(response.body, "Fault")) {
        answer.errorCode = std::atoi(ElementText(response.body, "errorCode").c_str());
        answer.errorDescription = ElementText(response.body, "errorDescription");
        return answer;
    }
    size_t begin = 0;
    size_t end = 0;
    // The answer names the action as the service description spells it.
    if (!FindElement(response.body, action + "Response", begin, end, true))
        return answer;
    const std::string outputs = response.body.substr(begin, end - begin);
    for (size_t at = 0; (at = outputs.find('<', at)) != std::string::npos;) {
        const size_t nameEnd = outputs.find_first_of(" />", at + 1);
        const std::string name = outputs.substr(at + 1, nameEnd - at - 1);
        size_t valueBegin = 0;
        size_t valueEnd = 0;
        if (!FindElement(outputs.substr(at), name, valueBegin, valueEnd))
            break;
        // The search began at at, so its positions count from there and at is added back to index
        // outputs.
        answer.out[name] = XmlUnescape(outputs.substr(at + valueBegin, valueEnd - valueBegin));
        at += valueEnd + name.size() + 3;
    }
    return answer;
}

Arguments BrowseArguments(const std::string& objectId, const std::string& flag, const std::string& start,
                          const std::string& count, const std::string& sort, const std::string& filter)
{
    // Numbers travel as strings, so a test can also send an index or count that is not a number.
    return {{"ObjectID", objectId}, {"BrowseFlag", flag},       {"Filter", filter},
            {"StartingIndex", start}, {"RequestedCount", count}, {"SortCriteria", sort}};
}

Arguments SearchArguments(const std::string& containerId, const std::string& criteria, const std::string& start,
                          const std::string& count, const std::string& sort, const std::string& filter)
{
    return {{"ContainerID", containerId}, {"SearchCriteria", criteria}, {"Filter", filter},
            {"StartingIndex", start},     {"RequestedCount", count},     {"SortCriteria", sort}};
}

} // namespace devicetest
