#include "scanner/TagReaderRecord.h"

#include "platform/ChildProcess.h"
#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"
#include "server/common/DataFolder.h"
#include "server/common/DebugLog.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::ProcessIdentity;

// The places this process holds. The lock makes taking one (counting, then
// counting it) one step for the threads of the process; it is never held
// while anything waits for a share or a child.
struct PlacesHere {
    std::mutex lock;
    size_t taken = 0;
    uint64_t nextSequence = 0;
    // The mark that files not read wait for (WhenRoom), while one waits.
    std::shared_ptr<std::atomic<bool>> room;
    size_t roomCap = 0;
    std::chrono::steady_clock::time_point lastRoomLook;
};

PlacesHere& Places()
{
    // Never destroyed: a reader may give its place back while the process ends.
    static PlacesHere* const places = new PlacesHere;
    return *places;
}

// Reads an unsigned number and the separator after it from the front of text.
template <typename Number>
bool TakeNumber(std::string_view& text, char separator, Number& out)
{
    const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || at == text.data() || at == text.data() + text.size() || *at != separator)
        return false;
    text.remove_prefix(static_cast<size_t>(at - text.data()) + 1);
    return true;
}

struct EntryName {
    ProcessIdentity scanner;
    std::string bootId;
};

// "<scanner pid>.<scanner start>.<sequence>.<boot id>"; nothing for another name.
std::optional<EntryName> ParseEntryName(std::string_view name)
{
    EntryName entry;
    uint64_t sequence = 0;
    if (!TakeNumber(name, '.', entry.scanner.pid) || !TakeNumber(name, '.', entry.scanner.startTicks) ||
        !TakeNumber(name, '.', sequence) || entry.scanner.pid <= 0)
        return std::nullopt;
    entry.bootId = std::string(name);
    return entry;
}

// "<program pid> <program start>\n"; nothing while it is not (yet) whole.
std::optional<ProcessIdentity> ParseContent(std::string_view content)
{
    ProcessIdentity program;
    if (!TakeNumber(content, ' ', program.pid) || !TakeNumber(content, '\n', program.startTicks) ||
        !content.empty() || program.pid <= 0)
        return std::nullopt;
    return program;
}

// The record folder, made when missing (0700); a link is not followed.
bool OpenRecord(const std::string& folder, platform::UniqueFd& out)
{
    if (folder.empty())
        return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    out.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out.IsValid();
}

std::string ReadEntry(int folderFd, const std::string& name)
{
    platform::UniqueFd file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file)
        return std::string();
    char bytes[64];
    const ssize_t got = ::read(file.Get(), bytes, sizeof bytes);
    return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : std::string();
}

void RemoveEntry(int folderFd, const std::string& name)
{
    (void)::unlinkat(folderFd, name.c_str(), 0);
}

// The programs that the instance's other scanners recorded and that still
// live, with the starts under way of other scanners that still live; the
// stale entries met (of any scanner, this one's too) are removed.
size_t CountOthers(int folderFd, const ProcessIdentity& self)
{
    std::vector<std::string> names;
    {
        platform::UniqueDir listing;
        if (!platform::OpenFolderForListingAt(folderFd, ".", listing))
            return 0;
        while (const dirent* entry = ::readdir(listing.Get())) {
            if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN)
                names.emplace_back(entry->d_name);
        }
    }
    size_t count = 0;
    for (const std::string& name : names) {
        const std::optional<EntryName> entry = ParseEntryName(name);
        if (!entry)
            continue;
        if (entry->bootId != platform::BootId()) {
            RemoveEntry(folderFd, name);
            continue;
        }
        const std::optional<ProcessIdentity> program = ParseContent(ReadEntry(folderFd, name));
        const ProcessIdentity& named = program ? *program : entry->scanner;
        if (!platform::IsLive(named)) {
            RemoveEntry(folderFd, name);
            continue;
        }
        // This process counts its own programs in memory.
        if (entry->scanner != self)
            ++count;
    }
    return count;
}

// The programs held: this process's left behind and places (under the
// places' lock), and what CountOthers finds in the record when there is one.
size_t HeldPrograms(const PlacesHere& places, const platform::UniqueFd& record,
                    const std::optional<ProcessIdentity>& self)
{
    const size_t others = record && self ? CountOthers(record.Get(), *self) : 0;
    return platform::ChildrenLeftBehind() + places.taken + others;
}

} // namespace

TagReaderPlace::~TagReaderPlace()
{
    Release();
}

TagReaderPlace::TagReaderPlace(TagReaderPlace&& other) noexcept
    : taken_(std::exchange(other.taken_, false))
    , folder_(std::move(other.folder_))
    , entry_(std::move(other.entry_))
    , program_(std::exchange(other.program_, std::nullopt))
{
    other.folder_.clear();
    other.entry_.clear();
}

TagReaderPlace& TagReaderPlace::operator=(TagReaderPlace&& other) noexcept
{
    if (this != &other) {
        Release();
        taken_ = std::exchange(other.taken_, false);
        folder_ = std::move(other.folder_);
        entry_ = std::move(other.entry_);
        program_ = std::exchange(other.program_, std::nullopt);
        other.folder_.clear();
        other.entry_.clear();
    }
    return *this;
}

TagReaderPlace TagReaderPlace::Take(size_t cap, size_t& held)
{
    PlacesHere& places = Places();
    std::lock_guard guard(places.lock);
    TagReaderPlace place;
    const std::string folder = TagReaderRecordFolder();
    const std::optional<ProcessIdentity> self = platform::LiveProcess(::getpid());
    platform::UniqueFd record;
    if (self && OpenRecord(folder, record)) {
        // The entry is made before the others are counted (see the class).
        const std::string name = TagReaderRecordEntryName(*self, places.nextSequence++, platform::BootId());
        platform::UniqueFd entry(
            ::openat(record.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (entry) {
            place.folder_ = folder;
            place.entry_ = name;
        } else {
            DebugPrint(u"The tag reader's entry in %s cannot be made (errno %d).", XStr(folder.c_str(), true), errno);
        }
    }
    held = HeldPrograms(places, record, self);
    if (held >= cap) {
        if (!place.entry_.empty())
            RemoveEntry(record.Get(), place.entry_);
        place.folder_.clear();
        place.entry_.clear();
        return place;
    }
    ++places.taken;
    place.taken_ = true;
    return place;
}

CallLeftBehind TagReaderPlace::WhenRoom(size_t cap)
{
    PlacesHere& places = Places();
    std::lock_guard guard(places.lock);
    if (!places.room || places.room->load()) {
        places.room = std::make_shared<std::atomic<bool>>(false);
        places.lastRoomLook = std::chrono::steady_clock::now();
    }
    places.roomCap = cap;
    return places.room;
}

void TagReaderPlace::LookForRoom()
{
    constexpr auto kRoomLookInterval = std::chrono::seconds(1);
    PlacesHere& places = Places();
    std::lock_guard guard(places.lock);
    const auto now = std::chrono::steady_clock::now();
    if (!places.room || places.room->load() || now - places.lastRoomLook < kRoomLookInterval)
        return;
    places.lastRoomLook = now;
    platform::UniqueFd record;
    const std::optional<ProcessIdentity> self = platform::LiveProcess(::getpid());
    if (self)
        (void)OpenRecord(TagReaderRecordFolder(), record);
    if (HeldPrograms(places, record, self) < places.roomCap)
        places.room->store(true, std::memory_order_release);
}

void TagReaderPlace::Started(pid_t pid)
{
    if (!taken_ || entry_.empty())
        return;
    program_ = platform::LiveProcess(pid);
    if (!program_)
        return;
    platform::UniqueFd record(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    platform::UniqueFd entry(
        record ? ::openat(record.Get(), entry_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    // One write: a scanner that reads the entry meanwhile finds it empty or
    // whole, or cut short, which counts as a start under way.
    const std::string content = TagReaderRecordContent(*program_);
    if (!entry || !platform::WriteAll(entry.Get(), content.data(), content.size()))
        DebugPrint(u"The tag reader's entry %s cannot be written (errno %d).", XStr(entry_.c_str(), true), errno);
}

void TagReaderPlace::Release()
{
    if (!taken_)
        return;
    PlacesHere& places = Places();
    std::lock_guard guard(places.lock);
    --places.taken;
    taken_ = false;
    if (!entry_.empty() && !(program_ && platform::IsLive(*program_))) {
        platform::UniqueFd record(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (record)
            RemoveEntry(record.Get(), entry_);
    }
    folder_.clear();
    entry_.clear();
    program_.reset();
}

std::string TagReaderRecordFolder()
{
    return GetCollectionFilePath(u"TagReaderPrograms").ToUtf8();
}

std::string TagReaderRecordEntryName(const ProcessIdentity& scanner, uint64_t sequence, const std::string& bootId)
{
    return std::to_string(scanner.pid) + "." + std::to_string(scanner.startTicks) + "." + std::to_string(sequence) +
           "." + bootId;
}

std::string TagReaderRecordContent(const ProcessIdentity& program)
{
    return std::to_string(program.pid) + " " + std::to_string(program.startTicks) + "\n";
}
