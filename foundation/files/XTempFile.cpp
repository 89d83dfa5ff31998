/*
 * Creates uniquely named empty files and deletes them when their owner ends or creates another.
 * Create passes an empty folder to CreateIn, which takes that as the request for the per-user
 * folder that PrivateTempFolder makes and checks. Uniqueness comes from a per-process GUID, a
 * counter shared by all threads and the exclusive CreateNew open, which settles clashes that
 * remain.
 */
#include "foundation/files/XTempFile.h"

#include "foundation/files/XFile.h"
#include "foundation/files/XPath.h"
#include "platform/SecureRandom.h"
#include "platform/XdgFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

constexpr int kMaxTries = 100;

// A random (version 4) GUID, made once per process.
const XStr& ProcessGuidText()
{
    static std::once_flag once;
    static XStr text;
    std::call_once(once, [] {
        uint8_t bytes[16] = {};
        // Without random bytes the names stay unique through the counter.
        (void)platform::FillSecureRandom(bytes, sizeof bytes);
        bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40); // version 4 (Data3, little-endian)
        bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
        text = XStr::HexFrom16Bytes(bytes);
    });
    return text;
}

std::atomic<int32_t> nameCounter {0};

// The user's own folder for temporary files, made when missing. Empty when
// it cannot be made or something else stands there.
XStr PrivateTempFolder()
{
    XStr folder = GetTempFolder();
    folder += XStr::Formatted(u"Tundo-tmp-%u", static_cast<uint32_t>(geteuid()));
    std::string bytes = folder.ToUtf8();
    // ENOENT means the parent is missing, so it is made and mkdir tried again. Other failures,
    // such as a folder that already exists, are settled by the checks below.
    if (mkdir(bytes.c_str(), 0700) != 0 && errno == ENOENT && CreateFolderTree(GetTempFolder()))
        mkdir(bytes.c_str(), 0700);
    // lstat does not follow links, so a symlink at this name fails S_ISDIR even when it points to
    // a directory.
    struct stat st {};
    if (lstat(bytes.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return XStr();
    if ((st.st_mode & 0077) != 0 && chmod(bytes.c_str(), 0700) != 0)
        return XStr();
    AddTrailingBackslash(folder);
    return folder;
}

} // namespace

XStr GetTempFolder()
{
    XStr folder(platform::TempFolder().c_str(), true);
    AddTrailingBackslash(folder);
    return folder;
}

XTempFile::~XTempFile()
{
    if (!path.IsEmpty())
        (void)DeleteFileByPath(path);
}

bool XTempFile::Create(const char* prefix, const char* suffix)
{
    return CreateIn(XStr(), prefix, suffix);
}

bool XTempFile::CreateIn(const XStr& givenFolder, const char* prefix, const char* suffix)
{
    if (!path.IsEmpty()) {
        (void)DeleteFileByPath(path);
        path = XStr();
    }
    XStr prefixText(prefix ? prefix : "TMP", false);
    XStr suffixText(suffix ? suffix : "", false);
    for (int tries = 0; tries < kMaxTries; ++tries) {
        // The folder is worked out again for each try, so the private one is also checked again.
        XStr folder = givenFolder;
        if (folder.IsEmpty())
            folder = PrivateTempFolder();
        else
            AddTrailingBackslash(folder);
        if (folder.IsEmpty())
            return false;
        // Each try takes a fresh number, so a taken name is not tried twice; the increment comes
        // first, which makes 1 the first number.
        int32_t counter = ++nameCounter;
        XStr candidate = folder;
        candidate += XStr::Formatted(u"%s-%s-%d", prefixText, ProcessGuidText(), counter);
        candidate += suffixText;
        XFile file(candidate, XFile::kWrite, XFileDisposition::CreateNew);
        if (file.IsOpen()) {
            path = candidate;
            return true;
        }
    }
    return false;
}
