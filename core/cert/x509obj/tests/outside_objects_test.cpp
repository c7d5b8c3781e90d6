// Certificates, lists and pairs that others made: Debian's
// python3-cryptography-vectors (its x509 folder and PKITS's pairs) and
// objects made here with the openssl CLI for the same cases. Each decodes,
// hands back its bytes unchanged and verifies where its issuer is at hand;
// a pair keeps each part in its role through encode and decode; a DER
// UTF8String that is not UTF-8 is refused, as OpenSSL refuses it.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cert/x509obj/crl.h"
#include "core/cert/x509obj/pair.h"
#include "core/cert/x509obj/tests/x509obj_test_util.h"

namespace vesk {
namespace {

using namespace x509obj_test;
namespace fs = std::filesystem;

// Where Debian's python3-cryptography-vectors puts its x509 folder.
const fs::path kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/x509";

// The DER of a file: as it stands, or the body of its first PEM block.
Bytes der_of_file(const fs::path& path) {
    Bytes raw = read_file(path);
    const std::string text(raw.begin(), raw.end());
    const auto begin = text.find("-----BEGIN ");
    if (begin == std::string::npos) return raw;
    const auto body = text.find('\n', begin) + 1;
    const auto end = text.find("-----END ", body);
    std::string b64;
    for (char c : text.substr(body, end - body))
        if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
    Bytes out(b64.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    EXPECT_GE(n, 0) << path;
    const auto pad = static_cast<std::size_t>(std::count(b64.end() - std::min<std::size_t>(2, b64.size()), b64.end(), '='));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
    return out;
}

class OutsideObjectsTest : public CertTest {
protected:
    void SetUp() override {
        CertTest::SetUp();
        ASSERT_TRUE(fs::is_directory(kVectors)) << "install python3-cryptography-vectors";
    }
    // openssl's -config file of one certificate extension section "x".
    void write_config(const std::string& leaf, const std::string& extensions) {
        std::ofstream(dir_ / leaf) << "[req]\ndistinguished_name=dn\n[dn]\n[x]\n" << extensions;
    }
};

// The certificates of a pair's parts as they encode; empty for an absent part.
struct Parts {
    Bytes forward, reverse;
};
Parts parts_of(ICertCertificatePair* p) {
    Parts out;
    Ref<ICertCertificate> f, r;
    EXPECT_EQ(p->get_forward(f.put()), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(p->get_reverse(r.put()), 0u) << VeskGetErrorDesc();
    Buffer fb, rb;
    if (f && f->encode(fb) == 0) out.forward = bytes(fb);
    if (r && r->encode(rb) == 0) out.reverse = bytes(rb);
    return out;
}

// The text of the first extension with the OID, or its code.
std::uint32_t extension_text(ICertExtensionList* list, const ObjectIdentifierConst& oid, std::string* text) {
    Ref<ICertExtension> ext;
    Buffer id;
    if (id.assign(oid.data, oid.size)) return 107;
    if (std::uint32_t rc = list->find_extension(id, ext.put())) return rc;
    char* t = nullptr;
    if (std::uint32_t rc = ext->to_string(&t)) return rc;
    *text = t;
    VeskStringFree(t);
    return 0;
}

TEST_F(OutsideObjectsTest, PkitsPairsKeepEachPartInItsRole) {
    bool seen_forward = false, seen_reverse = false;
    for (const auto& entry : fs::directory_iterator(kVectors / "PKITS_data/certpairs")) {
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes file_der = read_file(entry.path());
        // Each of these pairs holds one part, [0] forward or [1] reverse.
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(buf(file_der), p.put()), 0u) << VeskGetErrorDesc();
        const Parts parts = parts_of(p.get());
        const bool has_forward = !parts.forward.empty(), has_reverse = !parts.reverse.empty();
        ASSERT_NE(has_forward, has_reverse);
        seen_forward |= has_forward;
        seen_reverse |= has_reverse;
        const Bytes cert = has_forward ? parts.forward : parts.reverse;

        Buffer once;
        ASSERT_EQ(p->encode(once), 0u) << VeskGetErrorDesc();
        // Forward alone is written untagged; reverse alone keeps its [1].
        EXPECT_EQ(bytes(once), has_forward ? tlv(0x30, cert) : tlv(0x30, tlv(0xA1, cert)));
        if (has_reverse) {
            EXPECT_EQ(bytes(once), file_der);
        }
        Ref<ICertCertificatePair> again;
        ASSERT_EQ(VeskLoadCertificatePair(once, again.put()), 0u) << VeskGetErrorDesc();
        const Parts back = parts_of(again.get());
        EXPECT_EQ(back.forward, parts.forward);
        EXPECT_EQ(back.reverse, parts.reverse);
        Buffer twice;
        ASSERT_EQ(again->encode(twice), 0u);
        EXPECT_EQ(bytes(twice), bytes(once));
    }
    EXPECT_TRUE(seen_forward && seen_reverse);
}

TEST_F(OutsideObjectsTest, PkitsPairsHoldTheMembersOpensslShows) {
    for (const auto& entry : fs::directory_iterator(kVectors / "PKITS_data/certpairs")) {
        SCOPED_TRACE(entry.path().filename().string());
        const Bytes file_der = read_file(entry.path());
        // openssl's view: the elements one level down, each "offset: d=1 hl=H l=L ... cont [ n ]"
        // (a tagged member, n 0 forward, 1 reverse) or a bare SEQUENCE (a member by position).
        int status = -1;
        const std::string out =
            run_command("openssl asn1parse -inform DER -in " + shell_quote(entry.path().string()) + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
        Bytes forward, reverse;
        int position = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("d=1") == std::string::npos) continue;
            unsigned offset = 0, hl = 0, l = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), " %u: d=1 hl=%u l=%u", &offset, &hl, &l), 3) << line;
            ASSERT_LE(std::size_t(offset) + hl + l, file_der.size());
            const bool tagged = line.find("cont [") != std::string::npos;
            const auto from = file_der.begin() + offset + (tagged ? hl : 0);
            const Bytes member(from, file_der.begin() + offset + hl + l);
            const bool is_forward = tagged ? line.find("cont [ 0 ]") != std::string::npos : position == 0;
            (is_forward ? forward : reverse) = member;
            ++position;
        }
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(buf(file_der), p.put()), 0u) << VeskGetErrorDesc();
        const Parts parts = parts_of(p.get());
        EXPECT_EQ(parts.forward, forward);
        EXPECT_EQ(parts.reverse, reverse);
    }
}

TEST_F(OutsideObjectsTest, PairsBuiltHereKeepTheirPartsInTheirRoles) {
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "a");
    make_self_signed("ec -pkeyopt ec_paramgen_curve:P-256", "", "b");
    auto a = load(file("a.der")), b = load(file("b.der"));
    ASSERT_TRUE(a && b);
    struct Case {
        ICertCertificate* forward;
        ICertCertificate* reverse;
        Bytes written;
    } cases[] = {
        {a.get(), nullptr, tlv(0x30, file("a.der"))},
        {nullptr, b.get(), tlv(0x30, tlv(0xA1, file("b.der")))},
        {a.get(), b.get(), tlv(0x30, cat(file("a.der"), file("b.der")))},
    };
    for (const Case& k : cases) {
        Ref<ICertCertificatePair> p;
        ASSERT_EQ(VeskLoadCertificatePair(Buffer{}, p.put()), 0u);
        if (k.forward) {
            ASSERT_EQ(p->set_forward(k.forward), 0u);
        }
        if (k.reverse) {
            ASSERT_EQ(p->set_reverse(k.reverse), 0u);
        }
        Buffer der;
        ASSERT_EQ(p->encode(der), 0u) << VeskGetErrorDesc();
        EXPECT_EQ(bytes(der), k.written);
        Ref<ICertCertificatePair> back;
        ASSERT_EQ(VeskLoadCertificatePair(der, back.put()), 0u) << VeskGetErrorDesc();
        const Parts parts = parts_of(back.get());
        EXPECT_EQ(parts.forward, k.forward ? file("a.der") : Bytes{});
        EXPECT_EQ(parts.reverse, k.reverse ? file("b.der") : Bytes{});
        int equal = 0;
        ASSERT_EQ(back->is_equal(p.get(), &equal), 0u);
        EXPECT_EQ(equal, 1);
    }
}

// An outside object: a file of the vectors, or one made here (empty path).
struct Outside {
    const char* file;    // below the vectors' x509 folder
    bool crl;
    bool self_signed;    // verifies with its own key
    bool names_unprintable; // a GeneralNames holds x400Address or ediPartyName
};

TEST_F(OutsideObjectsTest, VectorObjectsDecodeReencodeAndVerify) {
    const Outside cases[] = {
        {"san_x400address.der", false, false, true},
        {"san_edipartyname.der", false, false, true},
        {"custom/unsupported_extension.pem", false, true, false},   // 1.2.3.4: the five octets "value"
        {"custom/unsupported_extension_2.pem", false, false, false},
        {"custom/unsupported_extension_critical.pem", false, true, false},
        {"custom/crl_unrecognized_extension.der", true, false, false}, // 1.2.3.4.5: AB CD EF
        {"custom/san_dirname.pem", false, false, false},
        {"custom/san_email_dns_ip_dirname_uri.pem", false, false, false},
        {"custom/san_other_name.pem", false, false, false},
        {"custom/san_registered_id.pem", false, false, false},
        {"custom/san_ipaddr.pem", false, false, false},
        {"custom/san_uri_with_port.pem", false, false, false},
        {"custom/all_supported_names.pem", false, false, false},
    };
    for (const Outside& k : cases) {
        SCOPED_TRACE(k.file);
        const Bytes der = der_of_file(kVectors / k.file);
        ASSERT_FALSE(der.empty());
        Buffer out;
        Ref<ICertExtensionList> exts;
        if (k.crl) {
            auto crl = load_crl(der);
            ASSERT_TRUE(crl);
            ASSERT_EQ(crl->encode(out), 0u) << VeskGetErrorDesc();
            ASSERT_EQ(crl->get_extensions(exts.put()), 0u);
        } else {
            auto cert = load(der);
            ASSERT_TRUE(cert);
            ASSERT_EQ(cert->encode(out), 0u) << VeskGetErrorDesc();
            if (k.self_signed) {
                EXPECT_EQ(cert->verify_with_issuer(cert.get()), 0u) << VeskGetErrorDesc();
            }
            ASSERT_EQ(cert->get_extensions(exts.put()), 0u);
        }
        EXPECT_EQ(bytes(out), der);
        std::string text;
        const std::uint32_t rc = extension_text(exts.get(), oidCeSubjectAltName, &text);
        if (k.names_unprintable) {
            EXPECT_EQ(rc, 503u);
        } else {
            EXPECT_TRUE(rc == 0 || rc == E_NOT_FOUND) << rc << " " << VeskGetErrorDesc();
        }
    }
}

TEST_F(OutsideObjectsTest, OpenSslObjectsWithUnprintableNamesAndUnknownValuesDecodeAndVerify) {
    // x400Address { built-in-standard-attributes { country-name "US" } } and a
    // dNSName; ediPartyName { partyName "edi" }; extension values that are
    // not one DER element (critical or not).
    const char* x400 = "DER:30:12:A3:08:30:06:61:04:13:02:55:53:82:06:61:2E:76:65:73:6B";
    const char* edi = "DER:30:09:A5:07:A1:05:0C:03:65:64:69";
    write_config("cert.cnf", std::string("subjectAltName=") + x400 + "\nissuerAltName=" + edi +
                                 "\n1.2.3.4=DER:76:61:6C:75:65\n1.2.3.5=critical,DER:01:02\n");
    ASSERT_TRUE(openssl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=ca -days 30 -config cert.cnf "
                        "-extensions x -outform DER -out ca.der"));
    const Bytes ca_der = file("ca.der");
    auto ca = load(ca_der);
    ASSERT_TRUE(ca);
    Buffer out;
    ASSERT_EQ(ca->encode(out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), ca_der);
    EXPECT_EQ(ca->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    Ref<ICertExtensionList> exts;
    ASSERT_EQ(ca->get_extensions(exts.put()), 0u);
    std::string text;
    EXPECT_EQ(extension_text(exts.get(), oidCeSubjectAltName, &text), 503u);
    EXPECT_EQ(extension_text(exts.get(), oidCeIssuerAltName, &text), 503u);

    // A list by "openssl ca -gencrl" with the same kinds of extensions.
    ASSERT_TRUE(openssl("x509 -inform DER -in ca.der -out ca.pem"));
    std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=.\ndatabase=index.txt\n"
                                      "crlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=7\n"
                                      "certificate=ca.pem\nprivate_key=ca.key\ncrl_extensions=crl_ext\n"
                                      "[crl_ext]\nissuerAltName=" << edi << "\n1.2.3.4.5=DER:AB:CD:EF\n";
    std::ofstream(dir_ / "index.txt");
    std::ofstream(dir_ / "crlnumber") << "01\n";
    ASSERT_TRUE(openssl("ca -config ca.cnf -gencrl -out crl.pem"));
    ASSERT_TRUE(openssl("crl -in crl.pem -outform DER -out crl.der"));
    const Bytes crl_der = file("crl.der");
    auto crl = load_crl(crl_der);
    ASSERT_TRUE(crl);
    ASSERT_EQ(crl->encode(out), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(bytes(out), crl_der);
    EXPECT_EQ(crl->verify_with_issuer(ca.get()), 0u) << VeskGetErrorDesc();
    Ref<ICertExtensionList> crl_exts;
    ASSERT_EQ(crl->get_extensions(crl_exts.put()), 0u);
    EXPECT_EQ(extension_text(crl_exts.get(), oidCeIssuerAltName, &text), 503u);
    std::uint32_t number = 0;
    ASSERT_EQ(crl->get_crl_number(&number), 0u) << VeskGetErrorDesc();
    EXPECT_EQ(number, 1u);
}

TEST_F(OutsideObjectsTest, InvalidUtf8InUtf8StringIsRefusedAsOpenSslRefusesIt) {
    // The vectors' certificate, and one made here whose "Vesk\xC3\xA9" is
    // changed to the cut sequence "Vesk\xC3" followed by "A".
    ASSERT_TRUE(openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -utf8 "
                        "-subj " + shell_quote("/CN=Vesk\xC3\xA9") + " -days 30 -outform DER -out good.der"));
    Bytes patched = file("good.der");
    const Bytes from = {'V', 'e', 's', 'k', 0xC3, 0xA9};
    std::size_t changed = 0;
    for (auto it = patched.begin(); (it = std::search(it, patched.end(), from.begin(), from.end())) != patched.end();) {
        it[5] = 'A';
        ++changed;
    }
    ASSERT_GT(changed, 0u);
    Buffer pb = buf(patched);
    write("bad.der", pb);
    {
        Bytes vec = der_of_file(kVectors / "custom/invalid_utf8_common_name.pem");
        Buffer vb = buf(vec);
        write("vector.der", vb);
    }
    EXPECT_NE(load(file("good.der")), nullptr);
    for (const char* leaf : {"vector.der", "bad.der"}) {
        SCOPED_TRACE(leaf);
        std::string said;
        int status = 0;
        said = run_command("cd " + shell_quote(dir_.path().string()) + " && openssl x509 -inform DER -noout -in " +
                               leaf + " 2>&1",
                           &status);
        EXPECT_NE(status, 0) << said;
        Ref<ICertCertificate> c;
        Buffer der = buf(file(leaf));
        // The name's code, chained under the certificate's.
        EXPECT_EQ(VeskLoadCertificate(&der, c.put()), E_CERT_DECODE_ERROR);
        EXPECT_FALSE(c);
        EXPECT_NE(std::string(VeskGetErrorDesc()).find("[ 1052 : Invalid DER, UTF8String holds invalid UTF-8]"),
                  std::string::npos)
            << VeskGetErrorDesc();
    }
}

} // namespace
} // namespace vesk
