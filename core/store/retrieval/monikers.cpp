// The LDAP and HTTP monikers and the process-wide table of VeskGetUrl.
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/store/directory/directory.h"
#include "core/store/retrieval/url_moniker.h"
#include "platform/http/http_get.h"
#include "platform/ldap/qoldap.h"

namespace vesk {
namespace {

namespace ql = qoldap;

// Whether the thread's last fetch was refused for the size of its answer.
thread_local bool t_too_large = false;

class MonikerBase : public ICertUrlMoniker, public sComBase {
public:
    explicit MonikerBase(bool secure) : secure_(secure) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertUrlMoniker>(this, id, out);
    }
    std::uint32_t reserved() override { return VeskReportError(E_NOT_SUPPORTED, "%s", ""); }

protected:
    bool secure_;
};

// Closes an LDAP session on every path.
struct Session {
    ql::Handle* ld = nullptr;
    ~Session() { (void)ql::ldap_unbind_s(ld); }
};
struct MessageHolder {
    ql::Message* m = nullptr;
    ~MessageHolder() { (void)ql::ldap_msgfree(m); }
};

std::string ldap_text(ql::Handle* ld, int code) {
    std::string text = ql::ldap_err2string(code);
    std::string extra = ql::ldap_diagnostic(ld);
    if (!extra.empty() && extra.size() < 128) text += " additional info: " + extra;
    return text;
}

class CLdapMoniker final : public MonikerBase {
public:
    using MonikerBase::MonikerBase;

    std::uint32_t get(const char* url, std::uint32_t auth_type, const Buffer* credentials, Buffer* result) override {
        if (!url || !result) return E_INVALID_PARAMETER;
        VESK_TRACE(TRC_INFO, "VESK: ldap get url %s\n", url);
        try {
            LdapUrlParts u;
            if (std::uint32_t rc = parse_ldap_url(url, secure_, u)) return rc;
            if (u.host.empty()) return VeskReportError(E_NOT_SUPPORTED, "%s", "");
            if (auth_type > 3) return VeskReportError(E_UNKNOWN_CREDENTIALS, "%s", "");
            const std::size_t bound = max_answer_size();
            Session s;
            s.ld = ql::ldap_open(u.host.c_str(), u.port, secure_, tls_ca_file().c_str(), bound);
            if (!s.ld) return VeskReportError(E_DIRECTORY_ERROR, "%s", "");
            if (std::uint32_t rc = bind(s.ld, auth_type, credentials)) return rc;
            std::vector<char*> attrs;
            for (auto& a : u.attributes) attrs.push_back(a.data());
            attrs.push_back(nullptr);
            std::vector<DsmlEntry> entries;
            if (std::uint32_t rc = search(s.ld, u, u.attributes.empty() ? nullptr : attrs.data(), bound, entries))
                return rc;
            std::string doc = render_dsml(entries);
            entries.clear();
            if (result->assign(doc.data(), doc.size())) return VeskReportError(E_NO_MEMORY, "%s", "");
            return 0;
        } catch (const std::bad_alloc&) {
            return VeskReportError(E_NO_MEMORY, "%s", "");
        }
    }

private:
    // Types 0, 2 and 3 bind anonymously; type 1 with "name:password" (a NUL
    // ends the password; no colon: the whole buffer is the name).
    static std::uint32_t bind(ql::Handle* ld, std::uint32_t auth_type, const Buffer* credentials) {
        int rc = 0;
        if (auth_type == 1 && credentials && credentials->size) {
            std::string_view all(reinterpret_cast<const char*>(credentials->data), credentials->size);
            std::size_t colon = all.find(':');
            std::string name(all.substr(0, colon));
            SecureBuffer password;
            if (colon != std::string_view::npos) {
                std::string_view p = all.substr(colon + 1);
                p = p.substr(0, p.find('\0'));
                password.assign(p.data(), p.size());
            }
            password.append("", 1);
            rc = ql::ldap_simple_bind_s(ld, name.c_str(), reinterpret_cast<const char*>(password.data()));
        } else {
            rc = ql::ldap_simple_bind_s(ld, nullptr, nullptr);
        }
        if (rc) return VeskReportError(E_BIND_ERROR, "%s", ql::ldap_err2string(rc));
        return 0;
    }

    // The search, its entries taken one message at a time: each is let go
    // once copied, and the answer is refused as soon as it passes the bound
    // (a single message announcing more is refused by the client library
    // before it is read).
    static std::uint32_t search(ql::Handle* ld, const LdapUrlParts& u, char** attrs, std::size_t bound,
                                std::vector<DsmlEntry>& entries) {
        auto too_large = [&] {
            t_too_large = true;
            return VeskReportError(E_DATA_ERROR, "Failed to download data: The answer is larger than %s",
                                   http::size_text(bound).c_str());
        };
        const int id = ql::ldap_search(ld, u.has_base ? u.base.c_str() : nullptr, u.scope, u.filter.c_str(), attrs, 0);
        if (id < 0) {
            const int code = ql::ldap_last_error(ld);
            return VeskReportError(E_DIRECTORY_ERROR, "%s", ldap_text(ld, code).c_str());
        }
        std::size_t total = 0;
        for (;;) {
            MessageHolder msg;
            const int type = ql::ldap_result(ld, id, 0, &msg.m);
            if (type <= 0) {
                const int code = ql::ldap_last_error(ld);
                if (code == ql::kAnswerTooLarge) return too_large();
                return VeskReportError(E_DIRECTORY_ERROR, "%s", ldap_text(ld, code).c_str());
            }
            if (type == ql::kResultSearchEntry) {
                const std::size_t before = entries.size();
                entries_of(ld, msg.m, entries);
                for (std::size_t i = before; i < entries.size(); ++i) {
                    total += entries[i].dn.size();
                    for (const DsmlAttribute& a : entries[i].attributes) {
                        total += a.name.size();
                        for (const auto& v : a.values) total += v.size();
                    }
                }
                if (total > bound) return too_large();
                continue;
            }
            if (type == ql::kResultSearchDone) {
                const int rc = ql::ldap_result2error(ld, msg.m, 0);
                if (rc) return VeskReportError(E_DIRECTORY_ERROR, "%s", ldap_text(ld, rc).c_str());
                return 0;
            }
            // Referrals and other messages of the search carry no entry.
        }
    }

    static void entries_of(ql::Handle* ld, ql::Message* msg, std::vector<DsmlEntry>& entries) {
        for (ql::Message* e = ql::ldap_first_entry(ld, msg); e; e = ql::ldap_next_entry(ld, e)) {
            DsmlEntry entry;
            if (char* dn = ql::ldap_get_dn(ld, e)) {
                entry.dn = dn;
                ql::ldap_memfree(dn);
            }
            ql::AttributeCursor* cursor = nullptr;
            for (char* name = ql::ldap_first_attribute(ld, e, &cursor); name;
                 name = ql::ldap_next_attribute(ld, e, cursor)) {
                DsmlAttribute a{name, {}};
                ql::Value** values = ql::ldap_get_values_len(ld, e, name);
                for (ql::Value** v = values; v && *v; ++v) {
                    auto* p = reinterpret_cast<const std::uint8_t*>((*v)->bv_val);
                    a.values.emplace_back(p, p + (*v)->bv_len);
                }
                ql::ldap_value_free_len(values);
                ql::ldap_memfree(name);
                entry.attributes.push_back(std::move(a));
            }
            ql::ldap_end_attributes(cursor);
            entries.push_back(std::move(entry));
        }
    }
};

class CHttpMoniker final : public MonikerBase {
public:
    using MonikerBase::MonikerBase;

    std::uint32_t get(const char* url, std::uint32_t auth_type, const Buffer* credentials, Buffer* result) override {
        if (!url || !result) return E_INVALID_PARAMETER;
        try {
            VESK_TRACE(TRC_VERBOSE, "VESK: Opening Internet connection\n");
            VESK_TRACE(TRC_VERBOSE, "VESK: Opening URL '%s'\n", url);
            http::Reply reply;
            if (!http::get(url, tls_ca_file().c_str(), reply, max_answer_size())) {
                t_too_large = reply.too_large;
                VESK_TRACE(TRC_ERROR, "VESK: Failed to download data from '%s' (%s)\n", url, reply.error.c_str());
                return VeskReportError(E_DATA_ERROR, "Failed to download data: %s", reply.error.c_str());
            }
            // An error page is no data.
            if (reply.status < 200 || reply.status > 299)
                return VeskReportError(E_DATA_ERROR, "HTTP status %d", int(reply.status));
            VESK_TRACE(TRC_VERBOSE, "VESK: %d bytes was successfully downloaded from '%s'\n", int(reply.body.size()),
                       url);
            if (result->assign(reply.body.data(), reply.body.size())) return VeskReportError(E_NO_MEMORY, "%s", "");
            return 0;
        } catch (const std::bad_alloc&) {
            return VeskReportError(E_NO_MEMORY, "%s", "");
        }
    }
};

struct Scheme {
    const char* prefix;
    bool ldap;
    bool secure;
};
constexpr Scheme kSchemes[] = {
    {"http://", false, false}, {"https://", false, true}, {"ldap://", true, false}, {"ldaps://", true, true}};

bool starts_with_nocase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix)
        if (!*text || std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
    return true;
}

// The monikers, made at the first VeskGetUrl and kept for the process.
std::once_flag g_table_once;
std::array<sComMember<ICertUrlMoniker>, 4> g_table;

} // namespace

std::uint32_t create_ldap_moniker(ICertUrlMoniker** out, bool secure) {
    *out = new CLdapMoniker(secure);
    return 0;
}

std::uint32_t create_http_moniker(ICertUrlMoniker** out, bool secure) {
    *out = new CHttpMoniker(secure);
    return 0;
}

bool url_answer_too_large() { return t_too_large; }

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskGetUrl(const char* url, std::uint32_t auth_type, const Buffer* credentials,
                                    Buffer* reply) {
    if (!url || !reply) return VeskReportError(E_INVALID_PARAMETER, "%s", "");
    try {
        std::call_once(g_table_once, [] {
            for (std::size_t i = 0; i < std::size(kSchemes); ++i) {
                ICertUrlMoniker* m = nullptr;
                if (kSchemes[i].ldap) (void)create_ldap_moniker(&m, kSchemes[i].secure);
                else (void)create_http_moniker(&m, kSchemes[i].secure);
                g_table[i].attach(m);
            }
        });
    } catch (...) {
        return VeskReportError(E_NO_MEMORY, "%s", "");
    }
    t_too_large = false;
    for (std::size_t i = 0; i < std::size(kSchemes); ++i)
        if (starts_with_nocase(url, kSchemes[i].prefix)) return g_table[i]->get(url, auth_type, credentials, reply);
    return VeskReportError(E_NOT_SUPPORTED, "%s", "");
}
