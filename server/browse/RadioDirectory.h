#pragma once

#include "foundation/core/XStr.h"
#include "foundation/formats/KTJson.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct RadioDirectoryState;

// The two internet-radio directories' requests: a cached GET shared by both,
// and the JSON directory's client, which finds the directory's servers
// through DNS, checks and picks one, and reads its lists.

// The answers of the directories, kept for ten to twenty minutes so that a
// control point paging through a list does not fetch it again. Generations
// are whole ten-minute periods of the clock: an answer is served in the
// period it was fetched in and in the next one. Failures are never kept.
class RadioResponseCache {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<uint64_t()>;

    // The most bytes all kept answers hold together; an answer that does not
    // fit is served but not kept.
    static constexpr size_t kMaxKeptBytes = size_t{64} << 20;
    static constexpr uint64_t kPeriodMs = 600000;

    static RadioResponseCache& Instance();

    // The kept answer for url (from this generation or the one before).
    bool Find(const XStr& url, std::string& body);
    // Keeps body under url in this generation, replacing what was kept.
    void Store(const XStr& url, const std::string& body);
    // Drops the kept answer for url: it was fetched but could not be read,
    // and is asked for again next time.
    void Forget(const XStr& url);
    // Drops everything and puts the clock back to the system's (tests).
    void Reset();
    // Replaces the clock (tests); null puts the system's back.
    void SetClock(Clock clock);

private:
    // Moves to a new generation when the period changed; lock held.
    void Rotate();
    void DropAll();

    std::mutex lock;
    std::unordered_map<std::u16string, std::string> current;
    std::unordered_map<std::u16string, std::string> previous;
    uint64_t lastTick = 0;
    size_t keptBytes = 0;
    Clock clock;
};

// The largest body a directory request reads: a longer answer fails as a
// network error and is not kept.
inline constexpr size_t kMaxRadioBodyBytes = size_t{32} << 20;

// A point of the steady clock that a directory request does not pass.
using RadioDeadline = std::chrono::steady_clock::time_point;
inline constexpr RadioDeadline kNoRadioDeadline = RadioDeadline::max();

// GETs url (http or https only; never a local file) with the user agent
// "Tundo UPnP" and a time-out of 30000 ms for the connection and the whole
// body, through the response cache. The download ends within the limit of a
// document's fetch (XUrlFile::DocumentTimeLimit, two minutes), and by
// deadline when that comes first. Throws std::runtime_error("Network error")
// when the address cannot be opened, the final answer is not 2xx, the body
// fails or stalls, the time runs out, or it is longer than
// kMaxRadioBodyBytes. A kept answer is served even after the deadline.
std::string RadioDirectoryFetch(const XStr& url, RadioDeadline deadline = kNoRadioDeadline);
// The time-out of RadioDirectoryFetch in milliseconds; 0 puts back 30000
// (tests shorten it).
void SetRadioFetchTimeout(int32_t milliseconds);
// The deadline of a JSON directory request that starts now: the limit of one
// fetch. Everything the request does counts against it, the name look-ups of
// the discovery, each server's check, the query and its retry, so the request
// holds the browse requests waiting behind it no longer than one slow fetch
// would, however many servers answer slowly.
RadioDeadline RadioRequestDeadline();

// One entry of the JSON directory's tag, language or country list.
struct DirectoryCategory {
    std::string name;
    std::string code; // "iso_639" of a language, "iso_3166_1" of a country, empty for a tag
    int64_t stationCount = 0;
};

// One station of a JSON directory list.
struct DirectoryStation {
    std::string name; // trimmed of bytes of value 32 or less
    std::string url;
    std::string homepage;
    std::string favicon;
    std::string codec;
    std::string stationuuid;
    int32_t bitrate = 0;
    int32_t clickcount = 0;
};

// The directory's discovery host name and the port its servers are dialled
// on: the setting TundoRadioDirectoryHost ("name" or "name:port"), the
// directory's published name when it is empty. Port 0: the https default.
struct DirectoryHostSetting {
    std::string name;
    int32_t port = 0;
};
DirectoryHostSetting ReadDirectoryHostSetting();

// Whether a reverse name may stand for an address of the discovery name: the
// name itself, or a name in its parent domain when that domain is more than a
// top-level one ("de1.api.example.org" for "all.api.example.org"). A
// trailing dot and the case of A to Z do not count.
bool IsTrustedReverseName(const std::string& reverse, const std::string& discovery);

// The servers behind the discovery name: each address it resolves to (60 s
// allowed for temporary failures), named by its reverse name when that name is
// the discovery name or lies in its parent domain (a reverse answer is not
// authenticated; the certificate is checked against the name in full), else by
// its number; with ":port" when the setting has a port. The look-ups cannot be
// interrupted, so they run on a thread of their own that is waited for only
// until deadline (see KT::callDetached). Throws what the resolver throws,
// KT::network_error_timeout when the deadline passes first, KT::user_abort
// when the thread's aborter is set.
std::vector<std::string> DiscoverDirectoryServers(RadioDeadline deadline);
// Returns when "https://" + host + "/json/config" answers a JSON object whose
// "server_name" is a non-empty string; throws otherwise.
void CheckDirectoryServer(const std::string& host, RadioDeadline deadline);
// The first candidate, from a random start, that passes CheckDirectoryServer;
// KT::network_error when there is none, KT::network_error_timeout when the
// deadline passes before one passes.
std::string PickDirectoryServer(RadioDirectoryState& state, RadioDeadline deadline);

// The JSON directory's client over the server child's state.
class RadioDirectoryClient {
public:
    explicit RadioDirectoryClient(RadioDirectoryState& state) : state(state) {}

    // The JSON answer for path (beginning with "/") from the chosen server,
    // choosing one first when none is; when the request fails a new server is
    // chosen and the request made once more. All of it within one
    // RadioRequestDeadline from the call.
    KT::jsonValue Query(const std::string& path);
    std::vector<DirectoryCategory> ListTags();
    std::vector<DirectoryCategory> ListLanguages();
    std::vector<DirectoryCategory> ListCountries();
    std::vector<DirectoryStation> StationsByCountryCode(const std::string& code);
    std::vector<DirectoryStation> StationsByLanguage(const std::string& language);
    std::vector<DirectoryStation> StationsByTag(const std::string& tag);

private:
    RadioDirectoryState& state;
};

// The categories of a list answer: members "name", the code member (empty
// name: none) and "stationcount"; entries without a name, or without a code
// when codeMember is set, are dropped. Anything but an array gives none.
std::vector<DirectoryCategory> ParseDirectoryCategories(const KT::jsonValue& value, const char* codeMember);
// The stations of a station list answer, in order; entries without a name,
// url or stationuuid are dropped. Anything but an array gives none.
std::vector<DirectoryStation> ParseDirectoryStations(const KT::jsonValue& value);
// Parses a whole body as JSON; KT::invalid_input when it is not.
KT::jsonValue ParseJsonBody(const std::string& body);
