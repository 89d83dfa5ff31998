/*
 * Lists the machine's IPv4 addresses as dotted text and narrows such a list to a single private
 * range, parsing each text back into a number for the range test.
 */
#include "foundation/net/XLocalAddresses.h"

#include "platform/NetInterfaces.h"

#include <cstdint>
#include <vector>

XStr FormatIPv4(int a, int b, int c, int d)
{
    return XStr::Formatted(u"%i.%i.%i.%i", a, b, c, d);
}

uint32_t ParseIPv4(const XStr& text)
{
    XStrList parts(text.GetText(), u".");
    if (parts.GetCount() != 4)
        return 0;
    uint32_t value = 0;
    for (int64_t i = 0; i < 4; ++i)
        value = (value << 8) + static_cast<uint32_t>(ParseInt64(parts.At(i)));
    return value;
}

XStrList GetLocalIPv4Addresses()
{
    XStrList out;
    std::vector<uint32_t> addresses;
    (void)platform::ListUpIPv4Addresses(addresses); // none are listed when the system cannot say
    for (uint32_t a : addresses) {
        XStr text = FormatIPv4(static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
                               static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
        out.AddMove(text);
    }
    return out;
}

XStrList SelectPreferredAddresses(const XStrList& all)
{
    struct Range {
        uint32_t base;
        uint32_t mask;
    };
    static constexpr Range kRanges[] = {
        {0xC0A80000, 0xFFFF0000}, // 192.168.0.0/16
        {0xAC100000, 0xFFF00000}, // 172.16.0.0/12
        {0x0A000000, 0xFF000000}, // 10.0.0.0/8
        {0xA9FE0000, 0xFFFF0000}, // 169.254.0.0/16, link-local
    };
    for (const Range& r : kRanges) {
        XStrList picked;
        for (int64_t i = 0; i < all.GetCount(); ++i) {
            // Text without exactly four parts parses to 0, which lies in none of the ranges.
            if ((ParseIPv4(all.At(i)) & r.mask) == (r.base & r.mask))
                picked.Add(all.At(i).GetText(), all.At(i).GetTag());
        }
        if (picked.GetCount() > 0)
            return picked;
    }
    return XStrList();
}

XStrList GetPreferredLocalAddresses()
{
    return SelectPreferredAddresses(GetLocalIPv4Addresses());
}
