#include "server/browse/RadioDirectory.h"

#include "foundation/core/KTException.h"
#include "foundation/core/KTText.h"
#include "foundation/core/XRandom.h"
#include "foundation/net/KTTcpResolver.h"
#include "foundation/net/XUrlFile.h"
#include "foundation/threads/KTDetachedCall.h"
#include "foundation/threads/KTThread.h"
#include "server/browse/RadioSettings.h"
#include "server/common/SettingsStore.h"
#include "server/library/RadioDirectoryState.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

// The JSON directory's published discovery name: its address records are the
// directory's servers.
constexpr const char* kPublishedDirectoryHost = "all.api.radio-browser.info";

constexpr int32_t kDefaultFetchTimeoutMs = 30000;
constexpr int32_t kReadBlockBytes = 65536;
// Seconds the discovery allows for temporary name-service failures.
constexpr double kDiscoveryTimeoutSeconds = 60;

std::atomic<int32_t> fetchTimeoutMs{kDefaultFetchTimeoutMs};

uint64_t SystemMilliseconds()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string LowerAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string TextMember(const KT::jsonValue& value, const char* name)
{
    const KT::jsonValue* member = value.member(name, nullptr);
    return member && member->string() ? std::string(*member->string()) : std::string();
}

// A JSON number truncated towards zero into [low, high]; 0 when absent or
// not a number.
int64_t NumberMember(const KT::jsonValue& value, const char* name, int64_t low, int64_t high)
{
    const KT::jsonValue* member = value.member(name, nullptr);
    if (!member || !member->number() || std::isnan(*member->number()))
        return 0;
    const double number = std::trunc(*member->number());
    if (number <= static_cast<double>(low))
        return low;
    if (number >= static_cast<double>(high))
        return high;
    return static_cast<int64_t>(number);
}

} // namespace

RadioResponseCache& RadioResponseCache::Instance()
{
    static RadioResponseCache cache;
    return cache;
}

void RadioResponseCache::DropAll()
{
    current.clear();
    previous.clear();
    keptBytes = 0;
}

void RadioResponseCache::Rotate()
{
    const uint64_t tick = (clock ? clock() : SystemMilliseconds()) / kPeriodMs;
    if (tick == lastTick)
        return;
    if (tick == lastTick + 1) {
        for (const auto& [url, body] : previous)
            keptBytes -= body.size();
        previous = std::move(current);
        current.clear();
    } else {
        DropAll();
    }
    lastTick = tick;
}

bool RadioResponseCache::Find(const XStr& url, std::string& body)
{
    std::lock_guard<std::mutex> guard(lock);
    Rotate();
    const std::u16string key(url.View());
    if (auto it = current.find(key); it != current.end()) {
        body = it->second;
        return true;
    }
    if (auto it = previous.find(key); it != previous.end()) {
        body = it->second;
        return true;
    }
    return false;
}

void RadioResponseCache::Store(const XStr& url, const std::string& body)
{
    std::lock_guard<std::mutex> guard(lock);
    Rotate();
    const std::u16string key(url.View());
    if (auto it = current.find(key); it != current.end()) {
        keptBytes -= it->second.size();
        current.erase(it);
    }
    if (body.size() > kMaxKeptBytes - keptBytes)
        return;
    keptBytes += body.size();
    current.emplace(key, body);
}

void RadioResponseCache::Forget(const XStr& url)
{
    std::lock_guard<std::mutex> guard(lock);
    const std::u16string key(url.View());
    for (auto* map : {&current, &previous}) {
        if (auto it = map->find(key); it != map->end()) {
            keptBytes -= it->second.size();
            map->erase(it);
        }
    }
}

void RadioResponseCache::Reset()
{
    std::lock_guard<std::mutex> guard(lock);
    DropAll();
    lastTick = 0;
    clock = nullptr;
}

void RadioResponseCache::SetClock(Clock value)
{
    std::lock_guard<std::mutex> guard(lock);
    clock = std::move(value);
}

void SetRadioFetchTimeout(int32_t milliseconds)
{
    fetchTimeoutMs = milliseconds > 0 ? milliseconds : kDefaultFetchTimeoutMs;
}

RadioDeadline RadioRequestDeadline()
{
    return std::chrono::steady_clock::now() + XUrlFile::DocumentTimeLimit(fetchTimeoutMs.load());
}

std::string RadioDirectoryFetch(const XStr& url, RadioDeadline deadline)
{
    RadioResponseCache& cache = RadioResponseCache::Instance();
    std::string body;
    if (cache.Find(url, body))
        return body;

    // The download runs outside the cache's lock, so a slow server holds up
    // no other reader.
    XUrlFile file;
    file.SetUserAgent(XStr(u"Tundo UPnP"));
    file.SetBodyTime(XUrlFile::BodyTime::Whole);
    file.Connection().SetTimeout(fetchTimeoutMs.load());
    file.SetDocumentDeadline(deadline);
    if (!file.OpenUrl(url))
        throw std::runtime_error("Network error");
    // Reads until the reader reports the end: a short block may also be the
    // last bytes before a failure, which the next read reports.
    std::string block(kReadBlockBytes, '\0');
    for (;;) {
        const int32_t got = file.Read(block.data(), kReadBlockBytes);
        // A body cut off or stalled is no answer: keeping it would serve the
        // broken list for the next twenty minutes.
        if (got < 0 || body.size() + static_cast<size_t>(got) > kMaxRadioBodyBytes)
            throw std::runtime_error("Network error");
        if (got == 0)
            break;
        body.append(block.data(), static_cast<size_t>(got));
    }
    cache.Store(url, body);
    return body;
}

DirectoryHostSetting ReadDirectoryHostSetting()
{
    DirectoryHostSetting setting;
    std::string text = KT::trim(GetSettingText(Setting::TundoRadioDirectoryHost).ToUtf8().c_str());
    if (text.empty())
        text = kPublishedDirectoryHost;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos && colon + 1 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                    [](char c) { return c >= '0' && c <= '9'; }) &&
        text.size() - colon - 1 <= 5) {
        const int32_t port = std::stoi(text.substr(colon + 1));
        if (port >= 1 && port <= 65535) {
            setting.port = port;
            text.resize(colon);
        }
    }
    setting.name = text;
    return setting;
}

namespace {

// The look-ups of the discovery. They run on the thread of KT::callDetached
// and use nothing but their own copy of the setting. That thread's aborter is
// signalled once the caller stops waiting: the resolver's pauses between
// attempts then end at once, and the loop below stops before the next
// reverse look-up, so a thread left behind ends after the one look-up it was
// in (which the name service's own time-outs end). Requests follow one
// another under the browse mutex and each leaves at most one such thread, so
// only a few can be alive at once, each holding nothing but its own copies.
std::vector<std::string> LookUpDirectoryServers(const DirectoryHostSetting& setting)
{
    KT::tcpResolver resolver;
    resolver.timeout = kDiscoveryTimeoutSeconds;
    resolver.resolve(setting.name.c_str(), nullptr);

    std::vector<std::string> servers;
    for (const KT::tcpResolver::record& record : resolver.records) {
        KT::checkAbort();
        const auto* address = reinterpret_cast<const sockaddr*>(record.address.data());
        const auto length = static_cast<socklen_t>(record.address.size());
        char name[NI_MAXHOST] = {};
        if (getnameinfo(address, length, name, sizeof(name), nullptr, 0, 0) != 0)
            continue;
        std::string server = name;
        if (!IsTrustedReverseName(server, setting.name)) {
            // A reverse answer is not authenticated: a name outside the
            // directory's domain is not believed, and the address is dialled
            // by its number.
            if (getnameinfo(address, length, name, sizeof(name), nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            server = name;
            if (record.family == AF_INET6)
                server = "[" + server + "]";
        }
        if (setting.port != 0)
            server += ":" + std::to_string(setting.port);
        servers.push_back(std::move(server));
    }
    return servers;
}

} // namespace

std::vector<std::string> DiscoverDirectoryServers(RadioDeadline deadline)
{
    // The setting is read here: the look-ups' thread may outlive this call,
    // and must not touch the settings store while the program ends.
    const DirectoryHostSetting setting = ReadDirectoryHostSetting();
    std::optional<std::vector<std::string>> servers = KT::callDetached<std::vector<std::string>>(
        [setting] { return LookUpDirectoryServers(setting); }, deadline);
    if (!servers)
        throw KT::network_error_timeout();
    return std::move(*servers);
}

bool IsTrustedReverseName(const std::string& reverse, const std::string& discovery)
{
    const std::string name = LowerAscii(reverse);
    const std::string wanted = LowerAscii(discovery);
    if (name.empty())
        return false;
    if (name == wanted)
        return true;
    const size_t dot = wanted.find('.');
    if (dot == std::string::npos)
        return false;
    const std::string parent = wanted.substr(dot + 1);
    if (parent.find('.') == std::string::npos)
        return false;
    return name.size() > parent.size() + 1 && name.ends_with(parent) && name[name.size() - parent.size() - 1] == '.';
}

KT::jsonValue ParseJsonBody(const std::string& body)
{
    size_t position = 0;
    return KT::jsonParse(body.c_str(), position);
}

void CheckDirectoryServer(const std::string& host, RadioDeadline deadline)
{
    const KT::jsonValue config =
        ParseJsonBody(RadioDirectoryFetch(Utf8Text("https://" + host + "/json/config"), deadline));
    const KT::jsonValue* name = config.object() ? config.member("server_name", nullptr) : nullptr;
    if (!name || !name->string() || name->string()->empty())
        throw KT::invalid_input();
}

std::string PickDirectoryServer(RadioDirectoryState& state, RadioDeadline deadline)
{
    const std::vector<std::string> candidates = state.Discover ? state.Discover() : DiscoverDirectoryServers(deadline);
    if (candidates.empty())
        throw KT::network_error();
    const size_t count = candidates.size();
    const size_t start = count >= 2 ? RandomNumber(static_cast<uint32_t>(count)) : 0;
    for (size_t i = 0; i < count; ++i) {
        // Once the request's time is up no further server is asked.
        if (std::chrono::steady_clock::now() >= deadline)
            throw KT::network_error_timeout();
        const std::string& candidate = candidates[(start + i) % count];
        try {
            CheckDirectoryServer(candidate, deadline);
            return candidate;
        } catch (const std::exception&) {
            // Any failure of one server moves on to the next.
        }
    }
    throw KT::network_error();
}

KT::jsonValue RadioDirectoryClient::Query(const std::string& path)
{
    // The browse requests of every control point wait while this runs (the
    // browse mutex), so the whole request has one deadline, the limit of one
    // fetch, and every step counts against it: the discovery's name look-ups,
    // the check of each candidate server, the query, and after a failure the
    // new choice and the second try. Otherwise a few servers that answer
    // slowly would each take a fetch's full limit in turn.
    const RadioDeadline deadline = RadioRequestDeadline();
    if (state.Server.empty())
        state.Server = PickDirectoryServer(state, deadline);
    for (bool retry = false;; retry = true) {
        std::string body;
        try {
            body = RadioDirectoryFetch(Utf8Text("https://" + state.Server + path), deadline);
        } catch (const std::exception&) {
            if (retry)
                throw;
            state.Server = PickDirectoryServer(state, deadline);
            continue;
        }
        return ParseJsonBody(body);
    }
}

std::vector<DirectoryCategory> ParseDirectoryCategories(const KT::jsonValue& value, const char* codeMember)
{
    std::vector<DirectoryCategory> list;
    const auto array = value.array();
    if (!array)
        return list;
    for (const KT::jsonValue& element : *array) {
        DirectoryCategory entry;
        entry.name = TextMember(element, "name");
        if (codeMember)
            entry.code = TextMember(element, codeMember);
        entry.stationCount = NumberMember(element, "stationcount", std::numeric_limits<int64_t>::min(),
                                          std::numeric_limits<int64_t>::max());
        if (entry.name.empty() || (codeMember && entry.code.empty()))
            continue;
        list.push_back(std::move(entry));
    }
    return list;
}

std::vector<DirectoryStation> ParseDirectoryStations(const KT::jsonValue& value)
{
    std::vector<DirectoryStation> list;
    const auto array = value.array();
    if (!array)
        return list;
    constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
    for (const KT::jsonValue& element : *array) {
        DirectoryStation station;
        station.name = KT::trim(TextMember(element, "name").c_str());
        station.url = TextMember(element, "url");
        station.homepage = TextMember(element, "homepage");
        station.favicon = TextMember(element, "favicon");
        station.codec = TextMember(element, "codec");
        station.stationuuid = TextMember(element, "stationuuid");
        station.bitrate = static_cast<int32_t>(NumberMember(element, "bitrate", kLow, kHigh));
        station.clickcount = static_cast<int32_t>(NumberMember(element, "clickcount", kLow, kHigh));
        if (station.name.empty() || station.url.empty() || station.stationuuid.empty())
            continue;
        list.push_back(std::move(station));
    }
    return list;
}

std::vector<DirectoryCategory> RadioDirectoryClient::ListTags()
{
    return ParseDirectoryCategories(Query("/json/tags"), nullptr);
}

std::vector<DirectoryCategory> RadioDirectoryClient::ListLanguages()
{
    return ParseDirectoryCategories(Query("/json/languages"), "iso_639");
}

std::vector<DirectoryCategory> RadioDirectoryClient::ListCountries()
{
    return ParseDirectoryCategories(Query("/json/countries"), "iso_3166_1");
}

namespace {

// The directory's percent-encoding of a path part: letters, digits and
// "_-!.~'()*" stay.
std::string EncodePathPart(const std::string& text)
{
    return KT::percentEncode(text.c_str(), "_-!.~'()*");
}

} // namespace

std::vector<DirectoryStation> RadioDirectoryClient::StationsByCountryCode(const std::string& code)
{
    return ParseDirectoryStations(Query("/json/stations/bycountrycodeexact/" + EncodePathPart(code)));
}

std::vector<DirectoryStation> RadioDirectoryClient::StationsByLanguage(const std::string& language)
{
    return ParseDirectoryStations(Query("/json/stations/bylanguageexact/" + EncodePathPart(language)));
}

std::vector<DirectoryStation> RadioDirectoryClient::StationsByTag(const std::string& tag)
{
    return ParseDirectoryStations(Query("/json/stations/bytagexact/" + EncodePathPart(tag)));
}
