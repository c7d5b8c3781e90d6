// libFuzzer target: the URL monikers over a directory connection and an HTTP
// transfer whose answers come from the input (the client libraries are
// replaced here; the monikers' own code runs as built).
//
// Input: the first byte picks the moniker (bit 0: LDAP or HTTP), the rest is
// read as a script.
//   LDAP, one op byte at a time:
//     0 entry: length byte, DN (mapped to printable ASCII)
//     1 attribute: name byte (below 0xC0: one of the names below), or 0xFF,
//       length byte and a name mapped to printable ASCII
//     2 value: two length bytes (big-endian, at most what is left), bytes
//     3 end of the search: result code byte
//     4 the connection fails: code byte (0x0B: the answer passed the bound)
//     5 a search reference
//   HTTP: status byte (0: 200, else 200 + 100 * (b % 5)), then the body; bit
//   1 of the first byte: the transfer fails with the body too large.
// Invariants: a moniker that answers 0 hands out what it was given (HTTP:
// the body; LDAP: a document that reads back without an XML error and gives
// every certificate, CRL and pair value in order) and never more than the
// bound; a failing one leaves the result as it was. DNs, attribute names and
// object classes are printable here: the document is XML, and a server's
// names are text.
#include <ldap.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/store/directory/directory.h"
#include "core/store/retrieval/dsml_reader.h"
#include "core/store/retrieval/url_moniker.h"
#include "platform/http/http_get.h"
#include "platform/ldap/qoldap.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;

namespace {

constexpr std::size_t kBound = 4096;

struct FakeValue {
    std::string name;
    std::vector<std::vector<std::uint8_t>> values;
};

struct FakeEntry {
    std::string dn;
    std::vector<FakeValue> attributes;
};

} // namespace

// The handle and message types of libldap, completed here for the fake.
struct ldapmsg {
    int type = 0; // 0x64 entry, 0x65 done, 0x73 reference
    int code = 0;
    FakeEntry entry;
};
struct ldap {
    std::vector<ldapmsg> script;
    std::size_t next = 0;
    bool fail_at_end = false;
    int fail_code = 0;
    int last = 0;
    bool searched = false;
};
struct berelement {
    std::size_t at = 0;
};

namespace {

std::vector<std::uint8_t> g_input;
std::size_t g_total_served = 0; // value bytes of all entries handed out
std::vector<std::vector<std::uint8_t>> g_expected;

const char* const kNames[] = {"userCertificate;binary", "cACertificate;binary", "certificateRevocationList;binary",
                              "authorityRevocationList;binary", "crossCertificatePair;binary", "cn", "mail",
                              "objectClass", "userSMIMECertificate"};

std::string printable(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + p[i] % 0x5F);
    return s;
}

// Whether the document carries the value in Base64, which is how values
// are read back: one with a byte outside printable ASCII and the six
// Windows-1252 letters (other values are written as text).
bool written_in_base64(const std::vector<std::uint8_t>& v) {
    for (std::uint8_t b : v)
        if ((b < 0x20 || b > 0x7E) && b != 0xC4 && b != 0xC5 && b != 0xD6 && b != 0xE4 && b != 0xE5 && b != 0xF6)
            return true;
    return false;
}

std::string lower(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

bool is_value_kind(std::string name) {
    name = lower(name);
    const std::size_t semi = name.find(';');
    name = name.substr(0, semi);
    return name == "usercertificate" || name == "cacertificate" || name == "usersmimecertificate" ||
           name == "certificaterevocationlist" || name == "authorityrevocationlist" || name == "crosscertificatepair";
}

// The script of the LDAP answer.
void read_script(ldap& ld, const std::uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    auto take = [&](std::size_t k) {
        const std::size_t got = std::min(k, n - at);
        at += got;
        return got;
    };
    while (at < n) {
        const std::uint8_t op = p[at++] % 6;
        if (op == 0) {
            if (at >= n) break;
            const std::size_t len = p[at++];
            const std::size_t start = at;
            const std::size_t got = take(len);
            ldapmsg m;
            m.type = 0x64;
            // A DN names an attribute first, as every DN does.
            m.entry.dn = "cn=" + printable(p + start, got);
            ld.script.push_back(std::move(m));
        } else if (op == 1) {
            if (at >= n || ld.script.empty() || ld.script.back().type != 0x64) continue;
            const std::uint8_t b = p[at++];
            FakeValue a;
            if (b == 0xFF && at < n) {
                const std::size_t len = p[at++];
                const std::size_t start = at;
                a.name = printable(p + start, take(len));
                if (a.name.empty()) a.name = "x";
            } else {
                a.name = kNames[b % std::size(kNames)];
            }
            // One attribute of a name per entry, as a server sends them.
            bool again = false;
            for (const FakeValue& f : ld.script.back().entry.attributes) again = again || f.name == a.name;
            if (!again) ld.script.back().entry.attributes.push_back(std::move(a));
        } else if (op == 2) {
            if (at + 2 > n || ld.script.empty() || ld.script.back().type != 0x64 ||
                ld.script.back().entry.attributes.empty()) {
                at = std::min(n, at + 2);
                continue;
            }
            const std::size_t len = (std::size_t(p[at]) << 8) | p[at + 1];
            at += 2;
            const std::size_t start = at;
            const std::size_t got = take(len);
            FakeValue& a = ld.script.back().entry.attributes.back();
            if (lower(a.name) == "objectclass") {
                // Object classes are names, text as a DN is.
                const std::string text = printable(p + start, got);
                a.values.emplace_back(text.begin(), text.end());
            } else {
                a.values.emplace_back(p + start, p + start + got);
            }
        } else if (op == 3) {
            ldapmsg m;
            m.type = 0x65;
            m.code = at < n ? p[at++] % 0x60 : 0;
            ld.script.push_back(std::move(m));
        } else if (op == 4) {
            ld.fail_at_end = true;
            ld.fail_code = at < n ? p[at++] : 0x51;
            break;
        } else {
            ldapmsg m;
            m.type = 0x73;
            ld.script.push_back(std::move(m));
        }
    }
}

} // namespace

// --- The settings and the HTTP transfer the monikers call

namespace vesk {
std::string tls_ca_file() { return {}; }
std::size_t max_answer_size() { return kBound; }

namespace http {
bool get(const std::string&, const char*, Reply& reply, std::size_t max_body) {
    reply = Reply{};
    if (g_input.size() < 2) {
        reply.error = "no answer";
        return false;
    }
    const std::uint8_t s = g_input[1];
    reply.status = s == 0 ? 200 : 200 + 100 * (s % 5);
    reply.body.assign(g_input.begin() + 2, g_input.end());
    if ((g_input[0] & 2) || reply.body.size() > max_body) {
        reply.body.clear();
        reply.too_large = true;
        reply.error = "The body is larger than " + size_text(max_body);
        return false;
    }
    return true;
}
} // namespace http

// --- The LDAP calls the LDAP moniker makes

namespace qoldap {
Handle* ldap_open(const char* host, int port, bool, const char*, std::size_t max_answer) {
    if (!host || !*host || port <= 0 || max_answer != kBound) fuzz::broken("the moniker's bound did not reach ldap_open");
    auto* ld = new ldap;
    read_script(*ld, g_input.data() + 1, g_input.size() - 1);
    return ld;
}
int ldap_simple_bind_s(Handle*, const char*, const char*) { return 0; }
int ldap_search(Handle* ld, const char*, int, const char*, char**, int) {
    if (ld->searched) fuzz::broken("a second search on one handle");
    ld->searched = true;
    return 1;
}
int ldap_result(Handle* ld, int msgid, int all, Message** result) {
    *result = nullptr;
    if (msgid != 1 || all != 0) fuzz::broken("ldap_result for another search or all at once");
    if (ld->next < ld->script.size()) {
        ldapmsg* m = new ldapmsg(ld->script[ld->next++]);
        if (m->type == 0x64)
            for (const FakeValue& a : m->entry.attributes) {
                for (const auto& v : a.values) {
                    g_total_served += v.size();
                    if (is_value_kind(a.name) && written_in_base64(v)) g_expected.push_back(v);
                }
            }
        *result = m;
        return m->type;
    }
    // The script ended without a result message: the connection is gone.
    ld->last = ld->fail_at_end ? ld->fail_code : LDAP_SERVER_DOWN;
    return -1;
}
int ldap_result2error(Handle*, Message* result, int) { return result->code; }
Message* ldap_first_entry(Handle*, Message* result) { return result && result->type == 0x64 ? result : nullptr; }
Message* ldap_next_entry(Handle*, Message*) { return nullptr; }
char* ldap_get_dn(Handle*, Message* entry) { return ::strdup(entry->entry.dn.c_str()); }
char* ldap_first_attribute(Handle*, Message* entry, AttributeCursor** cursor) {
    *cursor = new berelement;
    if (entry->entry.attributes.empty()) return nullptr;
    (*cursor)->at = 1;
    return ::strdup(entry->entry.attributes[0].name.c_str());
}
char* ldap_next_attribute(Handle*, Message* entry, AttributeCursor* cursor) {
    if (cursor->at >= entry->entry.attributes.size()) return nullptr;
    return ::strdup(entry->entry.attributes[cursor->at++].name.c_str());
}
void ldap_end_attributes(AttributeCursor* cursor) { delete cursor; }
void ldap_memfree(void* p) { std::free(p); }
Value** ldap_get_values_len(Handle*, Message* entry, const char* attribute) {
    // The values of the attribute the cursor just named (names may repeat).
    const FakeValue* a = nullptr;
    for (const FakeValue& f : entry->entry.attributes)
        if (f.name == attribute) {
            a = &f;
            break;
        }
    if (!a || a->values.empty()) return nullptr;
    auto** out = new Value*[a->values.size() + 1];
    for (std::size_t i = 0; i < a->values.size(); ++i) {
        out[i] = new Value;
        out[i]->bv_len = a->values[i].size();
        out[i]->bv_val = reinterpret_cast<char*>(const_cast<std::uint8_t*>(a->values[i].data()));
    }
    out[a->values.size()] = nullptr;
    return out;
}
void ldap_value_free_len(Value** values) {
    if (!values) return;
    for (Value** v = values; *v; ++v) delete *v;
    delete[] values;
}
int ldap_unbind_s(Handle* ld) {
    delete ld;
    return 0;
}
int ldap_msgfree(Message* m) {
    delete m;
    return 0;
}
const char* ldap_err2string(int) { return "fake error"; }
int ldap_last_error(Handle* ld) { return ld ? ld->last : LDAP_OTHER; }
std::string ldap_diagnostic(Handle*) { return {}; }
} // namespace qoldap
} // namespace vesk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    g_input.assign(data, data + size);
    g_total_served = 0;
    g_expected.clear();
    const bool ldap = (data[0] & 1) != 0;
    ICertUrlMoniker* raw = nullptr;
    if (ldap) (void)create_ldap_moniker(&raw, false);
    else (void)create_http_moniker(&raw, false);
    Ref<ICertUrlMoniker> m = Ref<ICertUrlMoniker>::adopt(raw);
    Buffer result;
    if (result.assign("old", 3)) fuzz::broken("allocation");
    const std::uint32_t rc =
        m->get(ldap ? "ldap://127.0.0.1:389/dc=example?userCertificate;binary?sub" : "http://127.0.0.1/x", 0, nullptr,
               &result);
    if (rc) {
        if (result.size != 3 || std::memcmp(result.data, "old", 3) != 0) fuzz::broken("a failure changed the result");
        return 0;
    }
    if (!ldap) {
        if (size < 2 || result.size != size - 2 || (result.size && std::memcmp(result.data, data + 2, result.size)))
            fuzz::broken("the body changed on its way");
        if (result.size > kBound) fuzz::broken("a body past the bound");
        if (data[1] != 0 && data[1] % 5 != 0) fuzz::broken("an error status handed out as data");
        return 0;
    }
    if (g_total_served > kBound) fuzz::broken("an LDAP answer past the bound handed out");
    DsmlValues v;
    parse_dsml(result.span(), v);
    if (v.xml_error) fuzz::broken("the moniker's document does not read back");
    if (v.values.size() != g_expected.size()) fuzz::broken("values lost or added");
    for (std::size_t i = 0; i < g_expected.size(); ++i)
        if (v.values[i].second != g_expected[i]) fuzz::broken("a value changed on its way");
    return 0;
}
