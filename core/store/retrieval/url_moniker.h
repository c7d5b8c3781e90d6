#pragma once
// URL monikers: one URL turned into bytes. The LDAP moniker runs one search
// and renders the entries as a DSML 1.0 document; the HTTP moniker downloads
// the resource. VeskGetUrl picks the moniker by the URL's scheme.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/base/strings.h"

namespace vesk {

class ICertUrlMoniker : public IBase {
public:
    static constexpr IID iid = make_guid("2F219912-FA7B-4223-895A-7A2081EEACFB");
    // auth_type: 0 none, 1 name and password ("name:password" in
    // credentials), 2 certificate, 3 credential. On success *result holds
    // the fetched bytes; on failure it keeps its old contents.
    virtual std::uint32_t get(const char* url, std::uint32_t auth_type, const Buffer* credentials, Buffer* result) = 0;
    virtual std::uint32_t reserved() = 0;

protected:
    ~ICertUrlMoniker() = default;
};

// The monikers (one new reference in *out; always 0).
std::uint32_t create_ldap_moniker(ICertUrlMoniker** out, bool secure);
std::uint32_t create_http_moniker(ICertUrlMoniker** out, bool secure);
// Whether the calling thread's last VeskGetUrl failed because the answer
// passed the bound (max_answer_size): a refusal worth reporting, unlike an
// answer that never came.
bool url_answer_too_large();

// --- The DSML document the LDAP moniker writes

struct DsmlAttribute {
    std::string name;
    std::vector<std::vector<std::uint8_t>> values;
};
struct DsmlEntry {
    std::string dn;
    std::vector<DsmlAttribute> attributes; // in the server's order
};

// The document for the entries, line by line as the LDAP moniker writes it.
std::string render_dsml(const std::vector<DsmlEntry>& entries);

// --- LDAP URLs (RFC 2255)

struct LdapUrlParts {
    std::string host;
    std::uint16_t port = 389;
    bool has_base = false;
    std::string base;
    std::vector<std::string> attributes; // empty: all
    int scope = 0;                        // 0 base, 1 one level, 2 subtree
    std::string filter = "(objectclass=*)";
    std::string extensions;
};

// Fills the parts of scheme://host[:port]/base?attributes?scope?filter?ext
// over the defaults (port 636 when secure); 504 (recorded) when malformed.
[[nodiscard]] std::uint32_t parse_ldap_url(std::string_view url, bool secure, LdapUrlParts& out);
// "%" and two hex digits stand for that byte; 504 (recorded) for a "%"
// without them.
[[nodiscard]] std::uint32_t percent_decode(std::string_view text, std::string& out);

} // namespace vesk

extern "C" {

// Fetches a URL of the schemes http, https, ldap and ldaps (any case)
// through the moniker of its scheme; 503 for any other.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskGetUrl(const char* url, std::uint32_t auth_type,
                                                   const vesk::Buffer* credentials, vesk::Buffer* reply);

} // extern "C"
