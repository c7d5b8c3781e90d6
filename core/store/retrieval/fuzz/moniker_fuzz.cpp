// libFuzzer target: the URL monikers over a directory connection and an HTTP
// transfer whose answers come from the input (the client libraries are
// replaced here; the monikers' own code runs as built).
//
// Input: the first byte picks the moniker (bit 0: LDAP or HTTP), the rest is
// read as a script.
//   LDAP: the script of testing/fuzz/fake_ldap.h.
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
#include "testing/fuzz/fake_ldap.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;

namespace {

constexpr std::size_t kBound = 4096;

std::vector<std::uint8_t> g_input;
std::size_t g_total_served = 0; // value bytes of all entries handed out
std::vector<std::vector<std::uint8_t>> g_expected;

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

// Every entry handed out: its value bytes, and the values the document
// carries in Base64 in order.
void served(const ldapmsg& m) {
    for (const FakeLdapValue& a : m.entry.attributes)
        for (const auto& v : a.values) {
            g_total_served += v.size();
            if (is_value_kind(a.name) && written_in_base64(v)) g_expected.push_back(v);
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

} // namespace vesk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    g_input.assign(data, data + size);
    g_total_served = 0;
    g_expected.clear();
    fuzz::g_fake_ldap = {.script = data + 1, .size = size - 1, .bound = kBound, .one_search = true, .served = served};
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
