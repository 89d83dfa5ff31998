// The self-test's reference files: the sources they come from, the cache in
// the application-data folder, fetching with the digest check, manifests.
#include "server/device/SelfTest.h"

#include "foundation/audio/CodecWrappers.h"
#include "foundation/core/XBuffer.h"
#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "foundation/net/XUrlFile.h"
#include "server/common/DataFolder.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <mutex>

namespace {

// The files the build made with scripts/make-test-vectors.sh, as
// {name, size, SHA-256} lines.
const TestVectorDigest kBuiltDigests[] = {
#include "TestVectorTable.inc"
    {"", 0, ""}, // keeps the table non-empty when the build made no set
};

// Guards currentSources, which both the setter and the getter may replace.
std::mutex sourcesLock;
// Null until the first call of SetSelfTestSources or GetSelfTestSources.
std::unique_ptr<SelfTestSources> currentSources;

// The result points into sources.digests, so it is valid only while that object lives unchanged.
const TestVectorDigest* FindDigest(const SelfTestSources& sources, const XStr& name)
{
    // The built table ends in an entry with an empty name; an empty request must never match such
    // an entry.
    if (name.IsEmpty())
        return nullptr;
    const std::string utf8 = name.ToUtf8();
    for (const TestVectorDigest& digest : sources.digests)
        if (digest.name == utf8)
            return &digest;
    return nullptr;
}

// The SHA-256 of a file as 64 lower-case hexadecimal digits, with its size;
// false when it cannot be read.
bool HashFile(const XStr& path, std::string& hex, uint64_t& size)
{
    XFile file;
    if (!file.OpenPath(path, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    // The smart pointer frees the context on every early return below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    std::array<uint8_t, 16384> buffer;
    size = 0;
    for (;;) {
        bool error = false;
        const uint32_t count = file.Read(buffer.data(), buffer.size(), &error);
        if (error)
            return false;
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), count) != 1)
            return false;
        size += count;
    }
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return false;
    static constexpr char kHex[] = "0123456789abcdef";
    hex.clear();
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return true;
}

// The digest is compared as text, so the table must hold lower-case digits, as HashFile produces
// them.
bool Matches(const XStr& path, const TestVectorDigest& expected)
{
    std::string hex;
    uint64_t size = 0;
    return HashFile(path, hex, size) && size == expected.size && hex == expected.sha256;
}

// Downloads url into temp and keeps it only when it is the file the table
// names.
bool FetchChecked(const XStr& url, const XStr& temp, const TestVectorDigest& expected)
{
    // The expected size serves as the download limit, so a longer body is dropped as soon as it
    // passes that size. A shorter or altered one is caught by the digest afterwards.
    if (!DownloadToFile(url, temp, expected.size))
        return false;
    if (Matches(temp, expected))
        return true;
    (void)DeleteFileByPath(temp);
    return false;
}

} // namespace

SelfTestSources DefaultSelfTestSources()
{
    SelfTestSources sources;
    const XStr configured(TUNDO_TEST_VECTOR_URL, true);
    sources.programFolder = GetProgramFolder();
    // Relies on programFolder having been set on the line before.
    sources.vectorFolderUrl = configured.IsEmpty() ? sources.programFolder + u"test-vectors/" : configured;
    sources.radioDirectoryUrl = XStr(TUNDO_RADIO_DIRECTORY_URL, true);
    for (const TestVectorDigest& digest : kBuiltDigests)
        if (!digest.name.empty())
            sources.digests.push_back(digest);
    return sources;
}

void SetSelfTestSources(const SelfTestSources& sources)
{
    std::lock_guard guard(sourcesLock);
    currentSources = std::make_unique<SelfTestSources>(sources);
}

// Builds the defaults on first use and returns a copy made under the lock, so a caller keeps a
// consistent set even if another thread calls SetSelfTestSources meanwhile.
SelfTestSources GetSelfTestSources()
{
    std::lock_guard guard(sourcesLock);
    if (!currentSources)
        currentSources = std::make_unique<SelfTestSources>(DefaultSelfTestSources());
    return *currentSources;
}

// The source is opened before the target, so an address that cannot be opened leaves an existing
// file as it was. After that the target is replaced, and any failure while copying removes it.
bool DownloadToFile(const XStr& url, const XStr& file, uint64_t maxBytes)
{
    XUrlFile source;
    if (!source.Open(url))
        return false;
    XFile out;
    if (!out.OpenPath(file, XFile::kWrite, XFileDisposition::CreateAlways))
        return false;
    std::array<uint8_t, 1024> piece;
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
        const int32_t count = source.Read(piece.data(), static_cast<int32_t>(piece.size()));
        if (count == 0)
            break;
        // A body cut off before its announced end, or longer than the file
        // may be, is no copy of the file.
        if (count < 0 || total + static_cast<uint64_t>(count) > maxBytes ||
            !out.Write(piece.data(), static_cast<uint32_t>(count), XFile::kEnd)) {
            ok = false;
            break;
        }
        total += static_cast<uint64_t>(count);
    }
    // Closed before the delete, because some platforms refuse to remove an open file.
    out.Close();
    if (!ok)
        (void)DeleteFileByPath(file);
    return ok;
}

XStr AcquireTestVector(const XStr& name)
{
    const SelfTestSources sources = GetSelfTestSources();
    // Points into the local copy above, which must therefore outlive every use of expected.
    const TestVectorDigest* expected = FindDigest(sources, name);
    const XStr root = GetTonewrightAppDataFolder();
    // Only names listed in the table get through, and one with a slash is refused even if listed,
    // so the path built below stays directly in the cache folder.
    if (!expected || root.IsEmpty() || name.Find(u"/") > 0)
        return {};
    const XStr folder = root.JoinPath(u"TestVectors");
    const XStr local = folder.JoinPath(name.GetText());
    if (PathExists(local)) {
        // A cached file is used only while it is still the file the table
        // names; a damaged one is fetched again.
        if (Matches(local, *expected))
            return local;
        (void)DeleteFileByPath(local);
    }
    if (!CreateFolderTree(folder))
        return {};
    // The download goes to a side file and takes the final name only after its digest matched, so
    // an interrupted fetch never sits under the cached name.
    const XStr temp = local + u".temp";
    const XStr url = sources.vectorFolderUrl + name.GetText();
    // If the plain name fails, the same file is tried with ".bin" added, for example "FLAC.flac"
    // and then "FLAC.flac.bin"; both must match the same digest.
    if (!FetchChecked(url, temp, *expected) && !FetchChecked(url + u".bin", temp, *expected))
        return {};
    if (!MoveFileReplacing(temp, local)) {
        (void)DeleteFileByPath(temp);
        return {};
    }
    return local;
}

// Reads "key:value" lines, so "numSamples:44100" sets samples to 44100. Lines without a colon and
// unknown keys are skipped, a repeated key overwrites the earlier value, and fields without a line
// keep what the caller passed in.
bool ParseTestManifest(const std::string& bytes, DecodedAudioInfo& info)
{
    XStr text;
    text.SetFromUtf8(std::string_view(bytes).substr(0, 1023));
    // Chosen once for the whole text: a single CR LF makes that the separator everywhere.
    const char16_t* separator = text.Find(u"\r\n") > 0 ? u"\r\n" : u"\n";
    XStr rest = text;
    for (bool more = true; more;) {
        XStr line;
        XStr after;
        if (rest.Find(separator) > 0) {
            rest.SplitAt(separator, line, after);
            rest = after;
        } else {
            line = rest;
            more = false;
        }
        // Blanks are spaces only here: a tab stays part of the key or value.
        size_t first = 0;
        const std::u16string_view view = line.View();
        while (first < view.size() && view[first] == u' ')
            ++first;
        size_t last = view.size();
        while (last > first && view[last - 1] == u' ')
            --last;
        const std::u16string_view trimmed = view.substr(first, last - first);
        // The first colon divides the line, so a value may contain further colons.
        const size_t colon = trimmed.find(u':');
        if (colon == std::u16string_view::npos)
            continue;
        const std::u16string_view key = trimmed.substr(0, colon);
        const XStr value(trimmed.substr(colon + 1));
        if (key == u"numSamples")
            info.samples = ParseInt64(value);
        else if (key == u"lenMS")
            info.lengthMs = ParseInt64(value);
        else if (key == u"md5")
            info.md5 = value;
    }
    // An MD5 alone does not make a usable manifest.
    return info.samples > 0 || info.lengthMs > 0;
}

// The manifest shares the vector's name up to the last dot: "FLAC.flac" leads to "FLAC.txt", and a
// name without a dot just gets ".txt" added. It is fetched through AcquireTestVector, so it needs
// its own entry in the digest table.
bool ReadTestManifest(const XStr& name, DecodedAudioInfo& info)
{
    XStr manifest = name;
    const int dot = static_cast<int>(name.View().find_last_of(u'.'));
    if (dot >= 0)
        manifest = XStr(name.View().substr(0, static_cast<size_t>(dot)));
    manifest.Append(u".txt");
    const XStr local = AcquireTestVector(manifest);
    if (local.IsEmpty())
        return false;
    XFile file;
    if (!file.OpenPath(local, XFile::kRead, XFileDisposition::OpenExisting))
        return false;
    std::string bytes(1023, '\0');
    bool error = false;
    // Shrinks the buffer to the bytes actually read, so its zero filling is not parsed as text.
    bytes.resize(file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()), &error));
    if (error)
        return false;
    return ParseTestManifest(bytes, info);
}
