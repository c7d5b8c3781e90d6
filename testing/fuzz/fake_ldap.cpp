// The fuzz stand-in for the LDAP client calls: see fake_ldap.h.
#include "testing/fuzz/fake_ldap.h"

#include <cstdlib>
#include <cstring>

#include "platform/ldap/qoldap.h"
#include "testing/fuzz/fuzz_check.h"

namespace vesk::fuzz {

// A name byte picks from this table by its remainder, so 0x0A (10 % 9 = 1) gives
// "cACertificate;binary". The size is repeated in the header's declaration and must change with
// it.
const char* const kFakeLdapNames[9] = {"userCertificate;binary", "cACertificate;binary",
                                       "certificateRevocationList;binary", "authorityRevocationList;binary",
                                       "crossCertificatePair;binary", "cn", "mail", "objectClass",
                                       "userSMIMECertificate"};
FakeLdap g_fake_ldap;

// Adding byte % 95 to 0x20 keeps each character within 0x20 to 0x7E: 0x41 becomes 'a' (0x61) and
// 0x5F wraps to a space. No NUL can appear, so the C string copies made later keep the full text.
std::string fake_ldap_printable(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + p[i] % 0x5F);
    return s;
}

namespace {

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Parses the whole input before the first call is answered. Attributes and values attach to
// whatever was added last, so the order of the ops decides where they land.
void read_script(ldap& ld, const std::uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    // Cuts a requested length to what is left, so at never passes n. Callers save at as start
    // beforehand, because take moves it.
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
            m.entry.dn = "cn=" + fake_ldap_printable(p + start, got);
            ld.script.push_back(std::move(m));
        } else if (op == 1) {
            // Without an entry as the last message only the op byte is consumed; the name byte is
            // then read as the next op.
            if (at >= n || ld.script.empty() || ld.script.back().type != 0x64) continue;
            const std::uint8_t b = p[at++];
            FakeLdapValue a;
            // A 0xFF that is the input's last byte falls through to the table, where 255 % 9 picks
            // index 3.
            if (b == 0xFF && at < n) {
                const std::size_t len = p[at++];
                const std::size_t start = at;
                a.name = fake_ldap_printable(p + start, take(len));
                // A zero length, or an input that ends here, would otherwise leave an attribute
                // without a name.
                if (a.name.empty()) a.name = "x";
            } else {
                a.name = kFakeLdapNames[b % std::size(kFakeLdapNames)];
            }
            // One attribute of a name per entry, as a server sends them
            // (names are case-insensitive).
            bool again = false;
            for (const FakeLdapValue& f : ld.script.back().entry.attributes)
                again = again || lower(f.name) == lower(a.name);
            // A dropped duplicate does not become the last attribute: after cn, mail and cn again,
            // a following value goes to mail.
            if (!again) ld.script.back().entry.attributes.push_back(std::move(a));
        } else if (op == 2) {
            // A value with nowhere to go loses only its two length bytes; its content is then read
            // as further ops.
            if (at + 2 > n || ld.script.empty() || ld.script.back().type != 0x64 ||
                ld.script.back().entry.attributes.empty()) {
                at = std::min(n, at + 2);
                continue;
            }
            // The bytes 0x01 0x02 give 258, which take then cuts to the remaining input.
            const std::size_t len = (std::size_t(p[at]) << 8) | p[at + 1];
            at += 2;
            const std::size_t start = at;
            const std::size_t got = take(len);
            FakeLdapValue& a = ld.script.back().entry.attributes.back();
            if (lower(a.name) == "objectclass") {
                const std::string text = fake_ldap_printable(p + start, got);
                a.values.emplace_back(text.begin(), text.end());
            } else {
                a.values.emplace_back(p + start, p + start + got);
            }
        } else if (op == 3) {
            ldapmsg m;
            m.type = 0x65;
            // The remainder keeps the code between 0 and 0x5F, so 0x65 becomes 5. A missing byte
            // means 0, which is success.
            m.code = at < n ? p[at++] % 0x60 : 0;
            ld.script.push_back(std::move(m));
        } else if (op == 4) {
            // Ends the parse, but messages already in the script are still served; the failure
            // shows only once they run out.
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

// The next message of the script as a new one; null (and the failure noted)
// when the script has ended: the connection is gone.
ldapmsg* next_message(ldap* ld) {
    if (ld->next < ld->script.size()) {
        // The caller gets its own copy to free, so the script stays intact and messages can
        // outlive the handle. A copy's next is null because script messages are never linked.
        ldapmsg* m = new ldapmsg(ld->script[ld->next++]);
        if (m->type == 0x64 && g_fake_ldap.served) g_fake_ldap.served(*m);
        return m;
    }
    ld->last = ld->fail_at_end ? ld->fail_code : LDAP_SERVER_DOWN;
    return nullptr;
}

// The exchange moves m to the next message before the old one is deleted, so no freed link is
// read.
void free_chain(ldapmsg* m) {
    while (m) delete std::exchange(m, m->next);
}

} // namespace

} // namespace vesk::fuzz

namespace vesk::qoldap {
using fuzz::g_fake_ldap;

Handle* ldap_open(const char* host, int port, bool, const char*, std::size_t max_answer) {
    if (!host || !*host || port <= 0) fuzz::broken("ldap_open without a host and port");
    // A bound of zero in g_fake_ldap turns this check off.
    if (g_fake_ldap.bound && max_answer != g_fake_ldap.bound) fuzz::broken("the bound did not reach ldap_open");
    auto* ld = new ldap;
    // Each handle parses the input afresh and starts at its beginning, so a second connection
    // meets the same answers.
    fuzz::read_script(*ld, g_fake_ldap.script, g_fake_ldap.size);
    return ld;
}
int ldap_simple_bind_s(Handle*, const char*, const char*) { return 0; }
int ldap_strong_bind(Handle*, const char*, void*) { return LDAP_AUTH_METHOD_NOT_SUPPORTED; }
// Consumes nothing from the script. The count it returns serves as the message id that ldap_result
// compares.
int ldap_search(Handle* ld, const char*, int, const char*, char**, int) {
    if (g_fake_ldap.one_search && ld->searches) fuzz::broken("a second search on one handle");
    return ++ld->searches;
}
int ldap_search_s(Handle* ld, const char* base, int, const char* filter, char**, int, Message** result) {
    *result = nullptr;
    if (!base || !filter) fuzz::broken("a search without a base or filter");
    ++ld->searches;
    // The messages up to the search's result, in one chain.
    ldapmsg** tail = result;
    // When the connection fails midway, the messages read so far stay chained in the result, and
    // the caller still has to free them.
    for (;;) {
        ldapmsg* m = fuzz::next_message(ld);
        if (!m) return ld->last;
        *tail = m;
        tail = &m->next;
        if (m->type == 0x65) return m->code;
    }
}
int ldap_result(Handle* ld, int msgid, int all, Message** result) {
    *result = nullptr;
    // Only the latest search's id is accepted, and messages must be asked for one at a time.
    if (msgid != ld->searches || all != 0) fuzz::broken("ldap_result for another search or all at once");
    ldapmsg* m = fuzz::next_message(ld);
    if (!m) return -1;
    *result = m;
    return m->type;
}
// The code is read before the chain may be freed. A chain without a type 0x65 message gives
// LDAP_OTHER.
int ldap_result2error(Handle*, Message* result, int free_it) {
    int code = LDAP_OTHER;
    for (ldapmsg* m = result; m; m = m->next)
        if (m->type == 0x65) code = m->code;
    if (free_it) fuzz::free_chain(result);
    return code;
}
// Skips references and results. The entry returned is still part of the chain and is freed with
// it; ldap_next_entry resumes here from the following message.
Message* ldap_first_entry(Handle*, Message* result) {
    for (ldapmsg* m = result; m; m = m->next)
        if (m->type == 0x64) return m;
    return nullptr;
}
Message* ldap_next_entry(Handle* ld, Message* entry) { return entry ? qoldap::ldap_first_entry(ld, entry->next) : nullptr; }
// Allocated with strdup, to match the free in ldap_memfree.
char* ldap_get_dn(Handle*, Message* entry) { return ::strdup(entry->entry.dn.c_str()); }
// The cursor is allocated even for an entry without attributes, so ldap_end_attributes is due in
// both cases. Its at is the index of the next name to return.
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
// The name must match exactly, including case, as the attribute calls return it. The bytes are not
// copied: bv_val points into the message, so the values must not be used after it is freed.
Value** ldap_get_values_len(Handle*, Message* entry, const char* attribute) {
    const FakeLdapValue* a = nullptr;
    for (const FakeLdapValue& f : entry->entry.attributes)
        if (f.name == attribute) {
            a = &f;
            break;
        }
    // A missing attribute and one without values look the same to the caller.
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
// Frees the array and its structs up to the closing null, but not the bytes, which belong to the
// message.
void ldap_value_free_len(Value** values) {
    if (!values) return;
    for (Value** v = values; *v; ++v) delete *v;
    delete[] values;
}
// Changes are answered by the script's next message: its result code, or
// the connection's failure.
namespace {
int change_answer(Handle* ld) {
    ldapmsg* m = fuzz::next_message(ld);
    if (!m) return ld->last;
    // A change takes exactly one message; an entry or a reference in that place becomes a protocol
    // error.
    const int code = m->type == 0x65 ? m->code : LDAP_PROTOCOL_ERROR;
    fuzz::free_chain(m);
    return code;
}
// Both lists end with a null pointer. A value of length zero may have a null bv_val.
void check_mods(Modification** mods) {
    if (!mods) fuzz::broken("a change without its list");
    for (; *mods; ++mods) {
        if (!(*mods)->mod_type || !(*mods)->mod_bvalues) fuzz::broken("a modification without type or values");
        for (Value** v = (*mods)->mod_bvalues; *v; ++v)
            if ((*v)->bv_len && !(*v)->bv_val) fuzz::broken("a value without its bytes");
    }
}
} // namespace
int ldap_modify_s(Handle* ld, const char* dn, Modification** mods) {
    if (!dn) fuzz::broken("a modify without a DN");
    check_mods(mods);
    return change_answer(ld);
}
int ldap_add_s(Handle* ld, const char* dn, Modification** mods) {
    if (!dn) fuzz::broken("an add without a DN");
    check_mods(mods);
    return change_answer(ld);
}
int ldap_delete_s(Handle* ld, const char* dn) {
    if (!dn) fuzz::broken("a delete without a DN");
    return change_answer(ld);
}
int ldap_unbind_s(Handle* ld) {
    delete ld;
    return 0;
}
int ldap_msgfree(Message* m) {
    fuzz::free_chain(m);
    return 0;
}
const char* ldap_err2string(int) { return "fake error"; }
int ldap_last_error(Handle* ld) { return ld ? ld->last : LDAP_OTHER; }
std::string ldap_diagnostic(Handle*) { return {}; }
int ldap_option_on(Handle*, int) { return 0; }
} // namespace vesk::qoldap
