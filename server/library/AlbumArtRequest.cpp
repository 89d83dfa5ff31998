#include "server/library/AlbumArtRequest.h"

#include "foundation/core/KTText.h"
#include "foundation/core/XBase64.h"
#include "foundation/core/XStr.h"
#include "foundation/image/ImageSniff.h"
#include "foundation/net/XUrl.h"
#include "server/library/ArtStore.h"

#include <charconv>
#include <limits>
#include <utility>
#include <vector>

namespace {

bool EqualsNoCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// An optional '-' and decimal digits that fit a signed 64-bit number.
bool ParseArtKey(std::string_view text, int64_t& key)
{
    if (text.empty() || text.size() > 20)
        return false;
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, key, 10);
    return error == std::errc() && last == end;
}

// One to eight hexadecimal digits.
bool ParseUserKey(std::string_view text, uint32_t& key)
{
    if (text.empty() || text.size() > 8)
        return false;
    key = 0;
    for (char c : text) {
        const int digit = KT::hexValue(static_cast<unsigned char>(c));
        if (digit < 0)
            return false;
        key = key * 16 + static_cast<uint32_t>(digit);
    }
    return true;
}

// A base64 character of the URL form ('-' stands for '/').
bool IsUrlBase64Character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
}

// Whole groups of four base64 characters, '=' only as the last one or two,
// decoding to bytes without a zero byte.
bool ParseFolderPath(std::string_view text, std::string& path)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        if (!IsUrlBase64Character(text[i]))
            return false;
    }
    const size_t length = text.size() / 4 * 3 - padding;
    if (length == 0)
        return false;
    path = Base64DecodeFromUrl(std::string(text).c_str()).ToUtf8();
    // The decoder stops at a zero byte: a shorter result held one.
    return path.size() == length;
}

// Leading blanks, one optional sign, then decimal digits up to the first
// other character (none: 0), kept within 64 bits.
int64_t ParseSizeValue(std::u16string_view text)
{
    size_t i = 0;
    while (i < text.size() && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    int64_t value = 0;
    constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
    for (; i < text.size() && KT::isDigit(text[i]); ++i) {
        const int digit = text[i] - u'0';
        value = value > (kMost - digit) / 10 ? kMost : value * 10 + digit;
    }
    return negative ? -value : value;
}

// The value of the first query field whose decoded name is exactly "size";
// 0 when there is none.
int64_t QuerySize(std::string_view query)
{
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
        if (UrlDecode(XStr(std::string(name).c_str(), true)).Equals(u"size"))
            return ParseSizeValue(UrlDecode(XStr(std::string(value).c_str(), true)).View());
    }
    return 0;
}

} // namespace

AlbumArtRequest ParseAlbumArtRequest(std::string_view path, std::string_view query)
{
    AlbumArtRequest request;
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t slash = path.find('/');
        pieces.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    if (pieces.size() < 3)
        return request;
    const std::string_view last = pieces.back();
    const std::string_view argument = pieces[pieces.size() - 2];

    // Each argument is read aside: a refused request carries nothing.
    if (EqualsNoCase(last, "userart.jpg") || EqualsNoCase(last, "userupart.jpg")) {
        uint32_t key = 0;
        if (ParseUserKey(argument, key)) {
            request.Form = EqualsNoCase(last, "userart.jpg") ? AlbumArtForm::User : AlbumArtForm::UpstreamUser;
            request.UserKey = key;
        }
    } else if (EqualsNoCase(last, "folderimg.jpg")) {
        std::string folder;
        if (ParseFolderPath(argument, folder)) {
            request.Form = AlbumArtForm::Folder;
            request.FolderPath = std::move(folder);
        }
    } else if (int64_t key = 0; ParseArtKey(argument, key) && key != 0) {
        request.Form = AlbumArtForm::Library;
        request.ArtKey = key;
        request.Size = ArtStore::ClampArtSize(QuerySize(query));
    }
    return request;
}

const char* AlbumArtContentType(const uint8_t* bytes, size_t length)
{
    switch (SniffImage(bytes, length).formatIndex) {
    case 2:
        return "image/png";
    case 3:
        return "image/gif";
    case 4:
        return "image/x-bmp";
    case 5:
        return "image/webp";
    default:
        return "image/jpeg";
    }
}
