#pragma once

#include "kit/NptTypes.h"

#include <cstdint>
#include <vector>

// An IPv4 address (host byte order).
class NPT_IpAddress {
public:
    NPT_IpAddress() = default;
    explicit NPT_IpAddress(uint32_t address) : address_(address) {}

    static const NPT_IpAddress Any;
    static const NPT_IpAddress Loopback;

    uint32_t AsLong() const { return address_; }
    // Dotted decimal, such as "192.168.1.20".
    NPT_String ToString() const;
    // A dotted quad; NPT_ERROR_INVALID_PARAMETERS otherwise (address unchanged).
    NPT_Result Parse(const char* text);

    bool operator==(const NPT_IpAddress&) const = default;

private:
    uint32_t address_ = 0;
};

// An address and port.
class NPT_SocketAddress {
public:
    NPT_SocketAddress() = default;
    NPT_SocketAddress(NPT_IpAddress address, uint16_t port) : address_(address), port_(port) {}

    const NPT_IpAddress& GetIpAddress() const { return address_; }
    uint16_t GetPort() const { return port_; }
    // "a.b.c.d:port"
    NPT_String ToString() const;

private:
    NPT_IpAddress address_;
    uint16_t port_ = 0;
};

// An absolute URL (scheme://host[:port]/path[?query][#fragment]) or, as a
// request target, a path with its query. Percent escapes are kept as they
// came; GetDecodedPath decodes.
class NPT_Url {
public:
    NPT_Url() = default;
    // Parses an absolute URL or a request target beginning with "/"; test IsValid.
    explicit NPT_Url(const char* url);
    NPT_Url(const char* scheme, const char* host, uint16_t port, const char* path, const char* query = nullptr);

    bool IsValid() const { return valid_; }
    const NPT_String& GetScheme() const { return scheme_; }
    const NPT_String& GetHost() const { return host_; }
    uint16_t GetPort() const { return port_; }
    // The path as received, percent escapes kept.
    const NPT_String& GetPath() const { return path_; }
    // The path with percent escapes decoded ("+" stays "+").
    NPT_String GetDecodedPath() const { return PercentDecode(path_.c_str()); }
    const NPT_String& GetQuery() const { return query_; }
    bool HasQuery() const { return hasQuery_; }
    const NPT_String& GetFragment() const { return fragment_; }

    void SetScheme(const char* scheme);
    void SetHost(const char* host) { host_ = host ? host : ""; }
    void SetPort(uint16_t port) { port_ = port; }
    void SetPath(const char* path) { path_ = path && *path ? path : "/"; }
    void SetQuery(const char* query);

    // "scheme://host[:port]/path[?query]"; the port is left out when it is the
    // scheme's default (80 for http).
    NPT_String ToString(bool withFragment = true) const;
    // "/path[?query]"
    NPT_String ToRequestString() const;

    // Encodes every byte of chars, the percent sign when encodePercents is
    // set, control characters and bytes above 126 as "%XX" (upper case).
    static NPT_String PercentEncode(const char* text, const char* chars, bool encodePercents = true);
    // "%XX" becomes the byte; a "%" without two hexadecimal digits stays.
    static NPT_String PercentDecode(const char* text);

private:
    NPT_String scheme_;
    NPT_String host_;
    uint16_t port_ = 0;
    NPT_String path_ = "/";
    NPT_String query_;
    NPT_String fragment_;
    bool hasQuery_ = false;
    bool valid_ = false;
};

using NPT_HttpUrl = NPT_Url;

// The name/value fields of a query ("a=1&b=x+y"): names and values are
// percent-decoded with "+" as a space; a field without "=" has an empty value.
class NPT_UrlQuery {
public:
    struct Field {
        NPT_String m_Name;
        NPT_String m_Value;
    };

    NPT_UrlQuery() = default;
    explicit NPT_UrlQuery(const char* query);

    const std::vector<Field>& GetFields() const { return fields_; }
    // The value of the first field with exactly that name, or null.
    const char* GetField(const char* name) const;

    static NPT_String UrlDecode(const char* text);

private:
    std::vector<Field> fields_;
};
