// Extensions of a certificate and a CRL that the openssl CLI writes: every
// value decodes into its registered class, encodes back to the same bytes,
// prints its text form and survives a round trip through its typed value.
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "core/cert/ext/tests/ext_test_util.h"

namespace vesk::ext_test {
namespace {

// Builds a self-signed certificate, a CRL and a delta CRL with the openssl command line and checks
// the extension classes against their bytes. The two config strings feed made(), which runs the
// commands on first use and keeps the DER for the rest of the run. record() picks one extension
// out of that DER by OID, and rows() pairs it with the text it should print, so an edit to a
// config string usually needs a matching edit in rows(). Other tests start from the offsets
// openssl lists, or from whole extension lists found in the decoded ASN.1 tree.
const char* kConfig = R"([req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = t
[ext]
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always,issuer:always
keyUsage = critical, digitalSignature, keyEncipherment, decipherOnly
extendedKeyUsage = serverAuth, clientAuth, 1.2.3.4
basicConstraints = critical, CA:TRUE, pathlen:3
policyConstraints = requireExplicitPolicy:1, inhibitPolicyMapping:2
nameConstraints = permitted;DNS:.example.com, excluded;IP:10.0.0.0/255.0.0.0
subjectAltName = email:a@b.c, DNS:host.example, URI:http://x/y, IP:10.0.0.1, IP:::1, RID:1.2.3.4, dirName:dir_sect, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@realm
issuerAltName = email:ca@b.c, URI:http://ca/
crlDistributionPoints = URI:http://crl/a.crl
freshestCRL = URI:http://crl/delta.crl
authorityInfoAccess = OCSP;URI:http://ocsp/, caIssuers;URI:http://ca/ca.crt
nsCertType = client, email
certificatePolicies = 1.2.3.5, @pol
policyMappings = 1.2.3.5:1.2.3.6
1.2.3.99 = DER:04:02:41:42
[dir_sect]
O = Org
CN = dir
[pol]
policyIdentifier = 1.2.3.7
CPS.1 = http://cps/
userNotice.1 = @notice
[notice]
explicitText = "Hello"
organization = "Org"
noticeNumbers = 1, 2
)";

const char* kCaConfig = R"([ca]
default_ca = own
[own]
dir = .
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
policy = any
[any]
[crl_ext]
authorityKeyIdentifier = keyid:always
issuerAltName = URI:http://ca/
issuingDistributionPoint = @idp
[delta_ext]
authorityKeyIdentifier = keyid:always
deltaCRL = critical, DER:02:09:42:ED:12:3B:0B:D8:20:3A:14
[idp]
fullname = URI:http://crl/a.crl
onlysomereasons = keyCompromise, CACompromise
indirectCRL = TRUE
)";

struct Made {
    Bytes cert, crl, delta, extensions;
};

// The static is filled once, by the first caller, so the tests share one key and one set of files.
// The returned object keeps its address until the program ends, which the cache in record()
// depends on.
const Made& made() {
    static Made m = [] {
        Made r;
        TempDir d;
        // Each ofstream here is a temporary that closes at the end of its statement, so the
        // contents are written out before the first command reads them.
        std::ofstream(d / "req.cnf") << kConfig;
        std::ofstream(d / "ca.cnf") << kCaConfig;
        std::ofstream(d / "index.txt") << "";
        // A CRL number longer than five octets (RFC 5280 allows 20).
        std::ofstream(d / "crlnumber") << "0102030405060708090A\n";
        sh(d, "openssl req -x509 -nodes -days 30 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout ca.key "
              "-out ca.pem -subj /CN=t -set_serial 0x1234 -config req.cnf");
        sh(d, "openssl x509 -in ca.pem -outform DER -out ca.der");
        sh(d, "openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -revoke ca.pem -crl_reason keyCompromise "
              "-crl_compromise 20240102030405Z");
        sh(d, "openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem");
        sh(d, "openssl crl -in crl.pem -outform DER -out crl.der");
        // The previous -gencrl moved the crlnumber file on from ...090A to ...090B, so this list
        // carries a number one higher: rows() expects ...853130 for the CRL and ...853131 here.
        // Swapping the two commands would swap the numbers.
        sh(d, "openssl ca -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts delta_ext -out delta.pem");
        sh(d, "openssl crl -in delta.pem -outform DER -out delta.der");
        r.cert = read_file(d / "ca.der");
        r.crl = read_file(d / "crl.der");
        r.delta = read_file(d / "delta.der");
        return r;
    }();
    return m;
}

// The key is the address of der, not its contents, so pass only buffers that live for the whole
// run, such as those of made(). A temporary could reuse an old address and get another buffer's
// record.
const ExtRecord& record(const Bytes& der, const std::string& oid) {
    static std::map<std::pair<const void*, std::string>, ExtRecord> cache;
    auto key = std::make_pair(static_cast<const void*>(&der), oid);
    auto it = cache.find(key);
    if (it == cache.end()) {
        auto list = extensions_of(der);
        const ExtRecord* r = find(list, oid);
        // A missing OID is cached as an empty record, so callers must check value before they
        // trust the result. The record is copied because list dies with this block, and the
        // returned reference stays good since std::map does not move its nodes on insertion.
        it = cache.emplace(key, r ? *r : ExtRecord{}).first;
    }
    return it->second;
}

// Drops the blanks that to_hex puts between octets, so "55 1D 2E" becomes "551D2E", the form key
// identifiers have in the extension text.
std::string hex_plain(std::span<const std::uint8_t> b) {
    std::string s = to_hex(b);
    std::erase(s, ' ');
    return s;
}

// The key identifier openssl computed (OCTET STRING contents of the SKI).
std::string key_id() {
    // Skips the tag and one length octet of the inner OCTET STRING, 04 14 before a 20-octet
    // identifier. That holds only for contents under 128 octets, where DER uses a single length
    // octet.
    const ExtRecord& r = record(made().cert, "2.5.29.14");
    return r.value.size() > 2 ? hex_plain(std::span(r.value).subspan(2)) : "";
}

enum Source { kCert, kCrl, kDelta };

const Bytes& source(Source s) { return s == kCert ? made().cert : s == kCrl ? made().crl : made().delta; }

// round_trip only decides whether TypedValuesRoundTrip uses the row. An empty text is still an
// expectation and is compared like the others.
struct Row {
    Source src;
    const char* oid;
    std::string text;  // the expected text form
    bool round_trip;   // set_value takes back what get_value gives
};

// Expected texts follow from the configs and the options in made(). The certificate is
// self-signed, so its authority key identifier repeats key_id() and names its own issuer and
// serial, CN=t and 1234. The CRL asks for keyid:always alone and so shows no issuer.
std::vector<Row> rows() {
    return {
        {kCert, "2.5.29.14", key_id(), true},
        {kCert, "2.5.29.35", "Keyid:" + key_id() + " Issuer:DN=\"CN=t\" Serial:1234", true},
        {kCert, "2.5.29.15", "digitalSignature,keyEncipherment,decipherOnly", true},
        {kCert, "2.5.29.19", "cA = TRUE , pathLenConstraint = 3", true},
        {kCert, "2.5.29.36", "", false},
        {kCert, "2.5.29.30", "", false},
        {kCert, "2.5.29.17",
         "Mail=a@b.c,Host=host.example,URL=http://x/y,IP=10.0.0.1,IP=00000000000000000000000000000001,"
         "OID=1.2.3.4,DN=\"CN=dir,O=Org\",Other Name:UPN=user@realm",
         true},
        {kCert, "2.5.29.18", "Mail=ca@b.c,URL=http://ca/", true},
        {kCert, "2.16.840.1.113730.1.1", "sslClient,smime", true},
        {kCert, "2.5.29.37", "TLS Web Server Authentication,TLS Web Client Authentication,1.2.3.4", true},
        {kCert, "2.5.29.32", "1.2.3.5\n1.2.3.7 CPS==http://cps/ UserNotice==Org:1,2/Hello", false},
        {kCert, "2.5.29.33", "1.2.3.5=1.2.3.6", true},
        {kCert, "2.5.29.31", "Fullname: URL=http://crl/a.crl", true},
        {kCert, "2.5.29.46", "Fullname: URL=http://crl/delta.crl", true},
        {kCert, "1.3.6.1.5.5.7.1.1", "id-ad-ocsp URL=http://ocsp/\nid-ad-caIssuers URL=http://ca/ca.crt", true},
        {kCrl, "2.5.29.28", "", false},
        {kCrl, "2.5.29.35", "Keyid:" + key_id(), true},
        {kCrl, "2.5.29.18", "URL=http://ca/", true},
        // CRL numbers past 32 bits print in full; their typed value cannot hold them.
        {kCrl, "2.5.29.20", "4759477275222530853130", false},
        {kCrl, "2.5.29.21", "keyCompromise", true},
        {kCrl, "2.5.29.24", "", false},
        {kDelta, "2.5.29.20", "4759477275222530853131", false},
        {kDelta, "2.5.29.27", "", false},
    };
}

TEST(OpenSslExtensions, EveryValueDecodesPrintsAndEncodesBack) {
    for (const Row& row : rows()) {
        const ExtRecord& r = record(source(row.src), row.oid);
        // record() answers a missing OID with an empty value, so this stops the test with the OID
        // named instead of feeding empty bytes to set_der.
        ASSERT_FALSE(r.value.empty()) << row.oid << " not found";
        Ref<ICertExtension> e = make_ext(row.oid);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->set_der(buf(r.value)), 0u) << row.oid << " " << last_error();
        EXPECT_EQ(der_of(e.get()), r.value) << row.oid;
        EXPECT_EQ(text_of(e.get()), row.text) << row.oid;
    }
}

// Passes the value through a second, fresh extension and compares with openssl's bytes, so a field
// lost in either get_value or set_value shows up as a difference in the encoding.
TEST(OpenSslExtensions, TypedValuesRoundTrip) {
    for (const Row& row : rows()) {
        if (!row.round_trip) continue;
        const ExtRecord& r = record(source(row.src), row.oid);
        Ref<ICertExtension> e = make_ext(row.oid);
        ASSERT_EQ(e->set_der(buf(r.value)), 0u) << row.oid;
        Ref<ISComAny> v;
        ASSERT_EQ(e->get_value(v.put()), 0u) << row.oid << " " << last_error();
        ASSERT_TRUE(v) << row.oid;
        Ref<ICertExtension> copy = make_ext(row.oid);
        ASSERT_EQ(copy->set_value(v.get()), 0u) << row.oid << " " << last_error();
        EXPECT_EQ(der_of(copy.get()), r.value) << row.oid;
    }
}

TEST(OpenSslExtensions, GetDerEqualsWhatAsn1parseStrparseShows) {
    TempDir d;
    const Bytes& cert = made().cert;
    std::ofstream(d / "c.der", std::ios::binary).write(reinterpret_cast<const char*>(cert.data()), cert.size());
    // The offsets of the extension values as openssl sees them.
    const std::string listing = run("openssl asn1parse -inform DER -in '" + (d / "c.der").string() + "'");
    std::size_t checked = 0;
    std::istringstream lines(listing);
    std::string line, last_oid;
    while (std::getline(lines, line)) {
        if (line.find(" OBJECT ") != std::string::npos) {
            // asn1parse prints the object after the last colon, by name when it knows one. The
            // text only marks that an extension value may follow; it is not used as an OID.
            last_oid = line.substr(line.rfind(':') + 1);
            continue;
        }
        // A critical extension has a BOOLEAN line between its OID and its value. Such lines are
        // passed over with last_oid kept, so the OCTET STRING after them still counts.
        if (line.find("OCTET STRING") == std::string::npos || last_oid.empty()) continue;
        const std::string offset = line.substr(0, line.find(':'));
        const fs::path out = d / ("v" + std::to_string(checked) + ".der");
        int st = 0;
        run("openssl asn1parse -inform DER -in '" + (d / "c.der").string() + "' -strparse " + offset + " -noout -out '" +
                out.string() + "'",
            &st);
        if (st != 0) continue;
        const Bytes want = read_file(out);
        // The listing may give a name instead of a dotted OID, so the extension is found by
        // comparing value bytes, and its OID is taken from the matching record.
        for (const ExtRecord& r : extensions_of(cert)) {
            if (r.value != want) continue;
            std::uint8_t* c = nullptr;
            std::uint64_t n = 0;
            ASSERT_EQ(VeskStringToOid(r.oid.c_str(), &c, &n), 0u);
            Buffer oid;
            (void)oid.assign(c, n);
            VeskBufferFree(c);
            register_builtin_extensions();
            Ref<ICertExtension> e;
            if (VeskCertExtensionFromOid(&oid, e.put())) break;  // not a registered class
            ASSERT_EQ(e->set_der(buf(want)), 0u) << r.oid;
            EXPECT_EQ(der_of(e.get()), want) << r.oid;
            ++checked;
            break;
        }
        // One OID accounts for one value: the next OCTET STRING is ignored until another OBJECT
        // line has been seen.
        last_oid.clear();
    }
    // Without a lower bound the test would pass with nothing compared, for instance if the listing
    // came back empty.
    EXPECT_GE(checked, 9u);
}

// The [3] EXPLICIT Extensions of the certificate, as DER.
Bytes extension_list(const Bytes& cert) {
    Asn1Tree t;
    Asn1DerStream s(cert.data(), cert.size());
    EXPECT_EQ(t.decode(s), 0u);
    for (const Asn1Tree& k : t.children()[0].children()) {
        // The tree's tag keeps the context class bit but not the constructed bit, so [3] is 0x83
        // here although its DER octet is A3. Its only child is the SEQUENCE OF Extension.
        if (k.tag() != 0x83) continue;
        Asn1DerStream out;
        std::uint64_t n = 0;
        EXPECT_EQ(const_cast<Asn1Tree&>(k.children()[0]).encode(out, &n, 0), 0u);
        Buffer b;
        EXPECT_EQ(out.to_buffer(&b), 0u);
        return bytes(b);
    }
    return {};
}

TEST(OpenSslExtensions, UnknownExtensionSurvivesDecodeAndEncode) {
    register_builtin_extensions();
    const Bytes list_der = extension_list(made().cert);
    ASSERT_FALSE(list_der.empty());
    auto* list = new CCertExtensionList;
    Ref<ICertExtensionList> held = Ref<ICertExtensionList>::adopt(list);
    ASSERT_EQ(list->decode(buf(list_der)), 0u) << last_error();
    Buffer oid;
    (void)oid.assign(hex("2A 03 63").data(), 3);
    Ref<ICertExtension> u;
    ASSERT_EQ(list->find_extension(oid, u.put()), 0u);
    char* name = nullptr;
    ASSERT_EQ(u->get_name(&name), 0u);
    EXPECT_EQ(take_string(name), "1.2.3.99");
    EXPECT_EQ(text_of(u.get()), "ce-unknown");
    Buffer again;
    ASSERT_EQ(list->encode(again), 0u) << last_error();
    EXPECT_EQ(bytes(again), list_der);
}

// Every SEQUENCE OF Extension in the tree (certificate, CRL and CRL entry extensions).
void extension_lists(const Asn1Tree& t, std::vector<Bytes>* out) {
    const auto& c = t.children();
    // Looks at the last child for the OCTET STRING because an optional critical flag can stand
    // between it and the OID. The empty check matters, since all_of is true for no elements.
    const bool all_records = t.tag() == 16 && !c.empty() && std::all_of(c.begin(), c.end(), [](const Asn1Tree& k) {
        return k.tag() == 16 && k.children().size() >= 2 && k.children().front().tag() == 6 &&
               k.children().back().tag() == 4;
    });
    if (all_records) {
        Asn1DerStream s;
        std::uint64_t n = 0;
        EXPECT_EQ(const_cast<Asn1Tree&>(t).encode(s, &n, 0), 0u);
        Buffer b;
        EXPECT_EQ(s.to_buffer(&b), 0u);
        out->push_back(bytes(b));
        // A matching list is taken whole, and the search does not go on inside it.
        return;
    }
    for (const Asn1Tree& k : c) extension_lists(k, out);
}

TEST(OpenSslExtensions, EveryListDecodesIntoRegisteredClasses) {
    register_builtin_extensions();
    std::size_t lists = 0;
    for (Source src : {kCert, kCrl, kDelta}) {
        Asn1Tree t;
        Asn1DerStream s(source(src).data(), source(src).size());
        ASSERT_EQ(t.decode(s), 0u);
        std::vector<Bytes> found;
        extension_lists(t, &found);
        for (const Bytes& der : found) {
            ++lists;
            auto* list = new CCertExtensionList;
            Ref<ICertExtensionList> held = Ref<ICertExtensionList>::adopt(list);
            ASSERT_EQ(list->decode(buf(der)), 0u) << last_error();
            IBase* it = nullptr;
            ICertExtension* raw = nullptr;
            int critical = 0;
            // The iterator starts as null and is handed back on each call, and a nonzero result
            // ends the walk. Each extension received is adopted so that its reference is released.
            while (list->next_extension(&it, &raw, &critical) == 0) {
                Ref<ICertExtension> e = Ref<ICertExtension>::adopt(raw);
                char* name = nullptr;
                ASSERT_EQ(e->get_name(&name), 0u);
                const std::string n = take_string(name);
                // A registered class has a name; only the unknown one answers its dotted OID.
                if (n != "1.2.3.99") { EXPECT_FALSE(n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) << n; }
            }
            Buffer again;
            ASSERT_EQ(list->encode(again), 0u) << last_error();
            EXPECT_EQ(bytes(again), der);
        }
    }
    EXPECT_GE(lists, 4u);  // certificate, CRL, its entry, delta CRL
}

} // namespace
} // namespace vesk::ext_test
