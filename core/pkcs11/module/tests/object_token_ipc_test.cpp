// The object token of slot 1000: the trusted certificates of the test's
// VESK_ROOT as certificate, NSS trust and public-key objects, seen in
// process and by pkcs11-tool; session objects and software mechanisms.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/cert/x509obj/certificate.h"
#include "core/pkcs11/module/tests/outside_fixture.h"
#include "core/pkcs11/module/tests/p11_calls.h"
#include "core/pkcs11/module/tests/slot_fixture.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "testing/der_bytes.h"

#include <p11-kit/pkcs11x.h>

namespace vesk::pkcs11_test {
namespace {

using vesk::testing::run_command;
using vesk::testing::shell_quote;
namespace fs = std::filesystem;

// Binary mode keeps DER and ciphertext bytes as they are. A file that cannot be opened gives an
// empty result and no error, so a caller notices it only through its own comparison.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held, so one name can serve several rounds. The stream closes on return,
// which puts the bytes on disk before a command started afterwards reads them.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The numbers of an RSA key as `openssl rsa -text` prints them, by name
// ("modulus", "publicExponent", "prime1" ...).
std::map<std::string, Bytes> rsa_parts(const std::string& text) {
    // An entry appears only once a value has been read for it, so a heading such as "Private-Key:"
    // leaves nothing in the map.
    std::map<std::string, Bytes> out;
    std::istringstream in(text);
    std::string name;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // OpenSSL indents the hex rows of a long number under its heading, so a leading blank
        // marks a continuation of the number named last.
        if (line[0] == ' ') {
            // The name is empty after a value that stood on its heading's own line or after a
            // heading without a colon; indented rows that follow are then dropped.
            if (!name.empty()) {
                const Bytes more = vesk::testing::der_bytes::hex(line);
                // Rows are appended in print order, most significant byte first. OpenSSL prints a
                // 00 in front of a number whose top bit is set, and that byte stays, so a 2048-bit
                // modulus comes out as 257 bytes.
                out[name].insert(out[name].end(), more.begin(), more.end());
            }
            continue;
        }
        const auto colon = line.find(':');
        name = colon == std::string::npos ? "" : line.substr(0, colon);
        // "publicExponent: 65537 (0x10001)": the value on the line itself.
        const auto hex = line.find("(0x");
        // Small numbers carry their hex in brackets, and the 3 skips "(0x". For "65537 (0x10001)"
        // the digits are "10001", padded to "010001" because bytes need digit pairs, which gives
        // 01 00 01.
        if (hex != std::string::npos) {
            std::string digits = line.substr(hex + 3, line.find(')', hex) - hex - 3);
            if (digits.size() % 2) digits = "0" + digits;
            out[name] = vesk::testing::der_bytes::hex(digits);
            // The value is complete, so a later indented row must not be added to it.
            name.clear();
        }
    }
    return out;
}

// Fixture for slot 1000. The tests that need certificates call trust() for each of them before
// start(), so the store is filled before the module is used; the others run on an empty store.
class Pkcs11ObjectTokenTest : public Pkcs11SlotFixture {
protected:
    // A self-signed CA of OpenSSL added to "TrustedCertificates"; its subject
    // as the name object writes it comes from the token's label.
    void trust(const std::string& cn) {
        // The common name goes into the shell command between single quotes and into an OpenSSL
        // subject, so it must hold neither a quote nor a slash.
        const std::string dir = shell_quote(scratch_.path().string());
        std::string file = cn;
        // Blanks become underscores because the file name is put into the command unquoted: "Root
        // One" gives Root_One.key and Root_One.der, and the fingerprint check below relies on that
        // name.
        std::replace(file.begin(), file.end(), ' ', '_');
        int status = 0;
        // With -nodes the key is written without a passphrase, so openssl does not stop to ask for
        // one. The command's error output is kept for the failure message.
        const std::string out = run_command("cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + file +
                                                ".key -subj '/O=Kelvaro Tests/CN=" + cn + "' -days 30 -outform DER -out " +
                                                file + ".der 2>&1",
                                            &status);
        // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
        // check HasFatalFailure() after their trust() calls.
        ASSERT_EQ(status, 0) << out;
        const Bytes der = read_file(scratch_.path() / (file + ".der"));
        Buffer b;
        ASSERT_EQ(b.assign(der.data(), der.size()), 0u);
        sComMember<ICertCertificate> cert;
        ASSERT_EQ(VeskLoadCertificate(&b, cert.put()), 0u) << VeskGetErrorDesc();
        // The installation makes the store's key; root may write it.
        vyx::CfgKey key = nullptr;
        // The create flag makes the key if it does not exist yet, so that the store opened below
        // has a key to work on.
        ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", "TrustedCertificates", vyx::CfgFlagWrite | vyx::CfgFlagCreate),
                  vyx::CfgOk);
        // Only the key's existence matters here; the certificate itself is written through the
        // store object.
        vyx::CfgCloseKey(key, 0);
        sComMember<ICertCertificateStore> store;
        ASSERT_EQ(VeskOpenCertificateStore("TrustedCertificates", store.put()), 0u) << VeskGetErrorDesc();
        ASSERT_EQ(store->add(cert.get(), InfoAttrList{}), 0u) << VeskGetErrorDesc();
        // Reached only when the store took the certificate, so ders_[i] belongs to the i-th
        // successful trust() call.
        ders_.push_back(der);
    }

    // Holds the generated keys and certificates, the files exchanged with openssl and the NSS
    // database.
    vesk::testing::TempDir scratch_;
    // DER of the added certificates in the order of the trust() calls, for comparison with
    // CKA_VALUE.
    std::vector<Bytes> ders_;
};

// Two certificates must give six objects in a fixed pattern: certificate, trust and public key of
// the first, then the same three of the second. The handle indexes used further down depend on
// this order.
TEST_F(Pkcs11ObjectTokenTest, TrustedCertificatesAreThreeObjectsEachInStoreOrder) {
    trust("Root One");
    trust("Root Two");
    if (HasFatalFailure()) return;
    start();
    P11 p{f_};
    const CK_TOKEN_INFO info = p.token_info(1000);
    // A PKCS#11 label is a 32-byte field padded with blanks and has no terminating NUL, hence the
    // explicit length: 20 letters and blanks of the name, then 12 blanks.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32),
              "Kelvaro Object Token            ");
    // Compared for equality, not by mask, so an additional flag such as CKF_LOGIN_REQUIRED would
    // fail here too.
    EXPECT_EQ(info.flags, CK_FLAGS(CKF_WRITE_PROTECTED));
    const CK_SESSION_HANDLE s = p.open(1000);
    const auto all = p.find(s);
    ASSERT_EQ(all.size(), 6u);
    const CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_NSS_TRUST, CKO_PUBLIC_KEY};
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // The remainder picks the class and i < 3 picks the certificate: object 4 has remainder 1,
        // so it is the trust object of "Root Two".
        EXPECT_EQ(p.ulong_attr(s, all[i], CKA_CLASS), classes[i % 3]);
        const std::string label = text(p.attr(s, all[i], CKA_LABEL));
        EXPECT_EQ(label.rfind("Trusted:", 0), 0u) << label;
        EXPECT_NE(label.find(i < 3 ? "Root One" : "Root Two"), std::string::npos) << label;
    }
    // Indexes 0 and 3 are the two certificate objects, and each value must be byte for byte what
    // OpenSSL wrote.
    EXPECT_EQ(p.attr(s, all[0], CKA_VALUE), ders_[0]);
    EXPECT_EQ(p.attr(s, all[3], CKA_VALUE), ders_[1]);
    // NSS reads this value as a CA that may issue certificates for the given use; it is checked
    // for TLS servers and for e-mail.
    EXPECT_EQ(p.ulong_attr(s, all[1], CKA_TRUST_SERVER_AUTH), CKT_NSS_TRUSTED_DELEGATOR);
    EXPECT_EQ(p.ulong_attr(s, all[1], CKA_TRUST_EMAIL_PROTECTION), CKT_NSS_TRUSTED_DELEGATOR);
    // The trust object's hash is OpenSSL's fingerprint of the certificate.
    int status = 0;
    const std::string fp = run_command("openssl x509 -inform DER -in " +
                                           shell_quote((scratch_.path() / "Root_One.der").string()) +
                                           " -noout -fingerprint -sha1 2>&1",
                                       &status);
    ASSERT_EQ(status, 0) << fp;
    // OpenSSL prints the fingerprint as upper-case pairs joined by colons, so the hash is brought
    // to that form: "AB12" becomes "AB:12". The text is then searched for, since the line also has
    // a prefix.
    std::string hex = hex_upper(p.attr(s, all[1], CKA_CERT_SHA1_HASH)), colons;
    for (std::size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    EXPECT_NE(fp.find(colons), std::string::npos) << fp << " / " << colons;
    // By class alone: the two certificates.
    EXPECT_EQ(p.find_class(s, CKO_CERTIFICATE), (std::vector<CK_OBJECT_HANDLE>{all[0], all[3]}));

    const std::string listing = run_command(
        loader_env() + "pkcs11-tool --module " + shell_quote(VESK_CORE_LIBRARY) + " --slot 1000 -O 2>&1", &status);
    ASSERT_EQ(status, 0) << listing;
    std::size_t at = 0;
    // Each name must occur at least twice, both hits for "Root One" before those for "Root Two".
    // The search resumes one character after the last hit, so no occurrence counts twice.
    for (const char* want : {"Root One", "Root One", "Root Two", "Root Two"}) {
        at = listing.find(want, at);
        ASSERT_NE(at, std::string::npos) << want << "\n" << listing;
        ++at;
    }
    EXPECT_NE(listing.find("Certificate Object"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Public Key Object"), std::string::npos) << listing;
}

// NSS through our module: certutil lists both trusted certificates of the
// object token as trusted CAs for SSL and e-mail.
TEST_F(Pkcs11ObjectTokenTest, CertutilListsTheTrustedCertificatesAsTrustedCas) {
    // The certificates must be in the store before certutil loads the module in its own process.
    trust("Root One");
    trust("Root Two");
    if (HasFatalFailure()) return;
    start();
    const fs::path db = scratch_.path() / "nssdb";
    fs::create_directories(db);
    const std::string d = "sql:" + shell_quote(db.string());
    int status = 0;
    // The database gets an empty password, so that neither this command nor the later ones wait
    // for input.
    std::string out = run_command("certutil -N -d " + d + " --empty-password 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    // Without -force modutil would ask for confirmation. The loader environment goes only to the
    // commands that load the module, which making the database does not.
    out = run_command(loader_env() + "modutil -force -dbdir " + d + " -add Kelvaro -libfile " +
                          shell_quote(VESK_CORE_LIBRARY) + " 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << out;
    // The -h option limits the listing to the named token, which must match the label the module
    // reports without its padding.
    const std::string listing =
        run_command(loader_env() + "certutil -L -d " + d + " -h 'Kelvaro Object Token' 2>&1", &status);
    ASSERT_EQ(status, 0) << listing;
    for (const char* cn : {"Root One", "Root Two"}) {
        SCOPED_TRACE(cn);
        std::istringstream in(listing);
        std::string row;
        // A row counts only if it names the certificate and starts with the token's name, which
        // NSS puts before the nickname of a certificate on another token. If several rows fit, the
        // last one is used.
        for (std::string line; std::getline(in, line);)
            if (line.find(cn) != std::string::npos && line.rfind("Kelvaro Object Token:", 0) == 0) row = line;
        ASSERT_FALSE(row.empty()) << listing;
        // The last field is "SSL,S/MIME,code signing".
        while (!row.empty() && row.back() == ' ') row.pop_back();
        // The trailing blanks are gone by now, so what follows the last blank is the whole trust
        // field.
        const std::string flags = row.substr(row.find_last_of(' ') + 1);
        const auto comma = flags.find(',');
        ASSERT_NE(comma, std::string::npos) << row;
        // A capital C marks a CA accepted for issuing server certificates.
        EXPECT_NE(flags.substr(0, comma).find('C'), std::string::npos) << row;
        // The second field lies between the two commas. For "C,C," the first comma is at 1 and the
        // next at 3, so one character is taken. The code-signing field is not checked.
        EXPECT_NE(flags.substr(comma + 1, flags.find(',', comma + 1) - comma - 1).find('C'), std::string::npos) << row;
    }
}

// An RSA key of OpenSSL's made from its parts on the object token: its
// signatures verify with openssl dgst, the public key's encryption opens
// with openssl pkeyutl and the private key opens OpenSSL's; the private
// parts stay inside.
TEST_F(Pkcs11ObjectTokenTest, RsaKeyFromItsPartsWorksWithOpenssl) {
    // No certificate is added here, so the keys created below are the only objects this test
    // needs.
    start();
    const fs::path dir = scratch_.path();
    const std::string key = shell_quote((dir / "key.pem").string()), pub = shell_quote((dir / "pub.pem").string());
    int status = 0;
    std::string out = run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                      " 2>&1 && openssl pkey -in " + key + " -pubout -out " + pub + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    const std::string text = run_command("openssl rsa -in " + key + " -noout -text 2>&1", &status);
    ASSERT_EQ(status, 0) << text;
    std::map<std::string, Bytes> parts = rsa_parts(text);
    // Indexing the map adds an empty entry for a missing name, so a change in OpenSSL's text
    // output shows up here with the text and not later as a refused template.
    for (const char* name : {"modulus", "publicExponent", "privateExponent", "prime1", "prime2", "exponent1",
                             "exponent2", "coefficient"})
        ASSERT_FALSE(parts[name].empty()) << name << "\n" << text;

    P11 p{f_};
    const CK_SESSION_HANDLE s = p.open(1000, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    // The attribute points into the vector held by the map and copies nothing. The entries of
    // parts must stay unchanged until both C_CreateObject calls are done.
    auto part = [&](CK_ATTRIBUTE_TYPE t, const char* name) {
        return CK_ATTRIBUTE{t, parts[name].data(), parts[name].size()};
    };
    // CKA_TOKEN is false, which asks for a session object. All eight numbers of the key are given,
    // including the primes and the CRT values.
    std::vector<CK_ATTRIBUTE> priv_t{{CKA_CLASS, &priv_class, sizeof priv_class},
                                     {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                     {CKA_TOKEN, &no, sizeof no},
                                     part(CKA_MODULUS, "modulus"),
                                     part(CKA_PUBLIC_EXPONENT, "publicExponent"),
                                     part(CKA_PRIVATE_EXPONENT, "privateExponent"),
                                     part(CKA_PRIME_1, "prime1"),
                                     part(CKA_PRIME_2, "prime2"),
                                     part(CKA_EXPONENT_1, "exponent1"),
                                     part(CKA_EXPONENT_2, "exponent2"),
                                     part(CKA_COEFFICIENT, "coefficient")};
    // The public half needs only the modulus and the public exponent. It becomes an object of its
    // own with its own handle, used for encryption below.
    std::vector<CK_ATTRIBUTE> pub_t{{CKA_CLASS, &pub_class, sizeof pub_class},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    part(CKA_MODULUS, "modulus"),
                                    part(CKA_PUBLIC_EXPONENT, "publicExponent")};
    CK_OBJECT_HANDLE priv = 0, pubkey = 0;
    ASSERT_EQ(f_->C_CreateObject(s, priv_t.data(), priv_t.size(), &priv), CKR_OK) << VeskGetErrorDesc();
    ASSERT_EQ(f_->C_CreateObject(s, pub_t.data(), pub_t.size(), &pubkey), CKR_OK) << VeskGetErrorDesc();
    // Counts significant bits, not bytes: the 257 bytes handed in with their leading 00 must still
    // give 2048 and not 2056.
    EXPECT_EQ(p.ulong_attr(s, priv, CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(p.attr(s, priv, CKA_MODULUS), parts["modulus"]);
    // The public exponent is left out of this list because it is no secret. Each of the others
    // must return no bytes together with the error code for a sensitive attribute.
    for (CK_ATTRIBUTE_TYPE secret : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                     CKA_COEFFICIENT}) {
        CK_RV rv = CKR_OK;
        EXPECT_TRUE(p.attr(s, priv, secret, &rv).empty()) << secret;
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE) << secret;
    }

    const Bytes data = bytes("a message signed on the object token");
    write_file(dir / "data.bin", data);
    // The 32 is the salt length, equal to the size of a SHA-256 digest. It must agree with
    // rsa_pss_saltlen:32 below, or openssl would reject the signature.
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    struct SignCase {
        const char* name;
        CK_MECHANISM mechanism;
        const char* sigopt;
    };
    const SignCase signs[] = {
        {"SHA256_RSA_PKCS", {CKM_SHA256_RSA_PKCS, nullptr, 0}, ""},
        {"SHA256_RSA_PKCS_PSS", {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss},
         " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"},
    };
    for (const SignCase& c : signs) {
        SCOPED_TRACE(c.name);
        // C_SignInit takes a pointer to a non-const mechanism while the case table is const, so a
        // copy is passed.
        CK_MECHANISM m = c.mechanism;
        ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK) << VeskGetErrorDesc();
        Bytes sig(512);
        // Goes in as the buffer's capacity, 512, and comes back as the signature's length.
        CK_ULONG n = sig.size();
        ASSERT_EQ(f_->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &n), CKR_OK)
            << VeskGetErrorDesc();
        sig.resize(n);
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
        EXPECT_EQ(n, 256u);
        write_file(dir / "sig.bin", sig);
        // The check uses the public key that OpenSSL derived from its own file, so it does not
        // depend on the module's view of the key.
        const std::string verdict =
            run_command("openssl dgst -sha256 -verify " + pub + c.sigopt + " -signature " +
                            shell_quote((dir / "sig.bin").string()) + " " + shell_quote((dir / "data.bin").string()) +
                            " 2>&1",
                        &status);
        EXPECT_EQ(status, 0) << verdict;
        EXPECT_NE(verdict.find("Verified OK"), std::string::npos) << verdict;
    }

    // The public key encrypts for openssl pkeyutl -decrypt; the private key
    // does not encrypt.
    CK_MECHANISM pkcs1{CKM_RSA_PKCS, nullptr, 0};
    // The refused call must not leave an operation active in the session, since the C_EncryptInit
    // with the public key follows on the same session.
    EXPECT_EQ(f_->C_EncryptInit(s, &pkcs1, priv), CKR_FUNCTION_NOT_SUPPORTED);
    // Sixteen bytes fit easily: PKCS#1 v1.5 padding takes at least 11 of the 256 bytes and leaves
    // room for 245.
    const Bytes secret = bytes("sixteen secrets!");
    ASSERT_EQ(f_->C_EncryptInit(s, &pkcs1, pubkey), CKR_OK) << VeskGetErrorDesc();
    Bytes wrapped(512);
    CK_ULONG n = wrapped.size();
    ASSERT_EQ(f_->C_Encrypt(s, const_cast<CK_BYTE*>(secret.data()), secret.size(), wrapped.data(), &n), CKR_OK)
        << VeskGetErrorDesc();
    wrapped.resize(n);
    write_file(dir / "wrapped.bin", wrapped);
    out = run_command("openssl pkeyutl -decrypt -inkey " + key + " -in " + shell_quote((dir / "wrapped.bin").string()) +
                          " -out " + shell_quote((dir / "opened.bin").string()) + " 2>&1",
                      &status);
    // OpenSSL can open the data only if the module used the same modulus and exponent and the same
    // padding.
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(read_file(dir / "opened.bin"), secret);

    // And the private key opens what openssl pkeyutl -encrypt made.
    write_file(dir / "plain.bin", secret);
    out = run_command("openssl pkeyutl -encrypt -pubin -inkey " + pub + " -in " +
                          shell_quote((dir / "plain.bin").string()) + " -out " +
                          shell_quote((dir / "theirs.bin").string()) + " 2>&1",
                      &status);
    ASSERT_EQ(status, 0) << out;
    const Bytes theirs = read_file(dir / "theirs.bin");
    ASSERT_EQ(f_->C_DecryptInit(s, &pkcs1, priv), CKR_OK) << VeskGetErrorDesc();
    Bytes opened(512);
    // The length was overwritten by C_Encrypt, so it has to be set to the full capacity again
    // before C_Decrypt reads it.
    n = opened.size();
    ASSERT_EQ(f_->C_Decrypt(s, const_cast<CK_BYTE*>(theirs.data()), theirs.size(), opened.data(), &n), CKR_OK)
        << VeskGetErrorDesc();
    // Cuts the buffer to the length reported, so the comparison also shows that the padding was
    // removed.
    opened.resize(n);
    EXPECT_EQ(opened, secret);
}

// The token's own edges: log-ins do nothing, the mechanism list is the
// registry's in software and says how many entries it needs, created
// objects get handles, unknown classes and bad templates are refused.
TEST_F(Pkcs11ObjectTokenTest, EdgesOfTheObjectToken) {
    start();
    P11 p{f_};
    const CK_SESSION_HANDLE s = p.open(1000, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // An empty "TrustedCertificates": no objects, the mechanisms all the same.
    EXPECT_TRUE(p.find(s).empty());
    // The token accepts an arbitrary PIN, because no log-in is required for it.
    EXPECT_EQ(p.login(s, "anything"), CKR_OK);
    EXPECT_EQ(f_->C_Logout(s), CKR_OK);
    CK_SESSION_INFO si{};
    ASSERT_EQ(f_->C_GetSessionInfo(s, &si), CKR_OK);
    // After the log-in and log-out the session must be a public read/write one.
    EXPECT_EQ(si.state, CKS_RW_PUBLIC_SESSION);
    CK_ULONG n = 0;
    // A null list asks only for the number of entries, which sizes the vector below.
    ASSERT_EQ(f_->C_GetMechanismList(1000, nullptr, &n), CKR_OK);
    // The list must be longer than the two places offered next, or the call meant to fail would
    // succeed.
    ASSERT_GT(n, 4u);
    std::vector<CK_MECHANISM_TYPE> list(n);
    CK_ULONG few = 2;
    EXPECT_EQ(f_->C_GetMechanismList(1000, list.data(), &few), CKR_BUFFER_TOO_SMALL);
    // The call with too little room must still report the full number, so a caller can allocate
    // and try again.
    EXPECT_EQ(few, n);
    ASSERT_EQ(f_->C_GetMechanismList(1000, list.data(), &n), CKR_OK);
    for (CK_MECHANISM_TYPE want : {CKM_AES_CBC_PAD, CKM_DES3_CBC, CKM_RC4, CKM_SHA256, CKM_SHA256_RSA_PKCS})
        EXPECT_NE(std::find(list.begin(), list.end(), want), list.end()) << want;
    // Each listed mechanism must also be answered by C_GetMechanismInfo, and none may claim to run
    // in hardware.
    for (CK_MECHANISM_TYPE m : list) {
        CK_MECHANISM_INFO mi{};
        ASSERT_EQ(f_->C_GetMechanismInfo(1000, m, &mi), CKR_OK);
        EXPECT_EQ(mi.flags & CKF_HW, 0u) << m;
    }
    CK_OBJECT_CLASS data = CKO_DATA, odd = 0x77, nss_trust = CKO_NSS_TRUST, pub = CKO_PUBLIC_KEY,
                    priv = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    const char label[] = "note";
    // These few bytes only fill templates that lack other parts, so no key is ever built from
    // them.
    std::uint8_t value[3] = {7, 8, 9}, modulus[4] = {0xC5, 1, 2, 3}, exponent[3] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    struct Case {
        const char* what;
        // The attributes point at the local variables above, which therefore have to outlive the
        // loop over the cases.
        std::vector<CK_ATTRIBUTE> t;
        CK_RV expected;
    };
    // Zero is also the value of CKO_DATA, so in the case that uses it only the length of two bytes
    // is wrong.
    std::uint16_t short_class = 0;
    const Case cases[] = {
        {"an empty template", {}, CKR_TEMPLATE_INCOMPLETE},
        {"no class", {{CKA_LABEL, const_cast<char*>(label), 4}}, CKR_TEMPLATE_INCOMPLETE},
        {"an unknown class", {{CKA_CLASS, &odd, sizeof odd}}, CKR_TEMPLATE_INCOMPLETE},
        {"the NSS trust class", {{CKA_CLASS, &nss_trust, sizeof nss_trust}}, CKR_TEMPLATE_INCOMPLETE},
        {"a class of two bytes", {{CKA_CLASS, &short_class, sizeof short_class}}, CKR_ARGUMENTS_BAD},
        {"a NULL value with a length", {{CKA_CLASS, &data, sizeof data}, {CKA_VALUE, nullptr, 3}}, CKR_ARGUMENTS_BAD},
        {"an RSA public key without its exponent",
         {{CKA_CLASS, &pub, sizeof pub}, {CKA_KEY_TYPE, &rsa, sizeof rsa}, {CKA_MODULUS, modulus, sizeof modulus}},
         CKR_TEMPLATE_INCOMPLETE},
        {"an RSA private key of two parts",
         {{CKA_CLASS, &priv, sizeof priv},
          {CKA_KEY_TYPE, &rsa, sizeof rsa},
          {CKA_MODULUS, modulus, sizeof modulus},
          {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}},
         CKR_TEMPLATE_INCOMPLETE},
        {"a data object",
         {{CKA_CLASS, &data, sizeof data},
          {CKA_LABEL, const_cast<char*>("x"), 1},
          {CKA_VALUE, value, sizeof value},
          {CKA_TOKEN, &yes, sizeof yes}},
         CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(f_->C_CreateObject(s, const_cast<CK_ATTRIBUTE*>(c.t.data()), c.t.size(), &h), c.expected);
        // A refused template has no object to look at; the checks below run for the data object
        // only.
        if (c.expected != CKR_OK) continue;
        // The label was given as one byte, "x", and is read back with a terminating NUL added. The
        // value below comes back without one.
        EXPECT_EQ(p.attr(s, h, CKA_LABEL), (Bytes{'x', 0}));
        EXPECT_EQ(p.attr(s, h, CKA_VALUE), Bytes(value, value + 3));
        EXPECT_TRUE(p.bool_attr(s, h, CKA_TOKEN));
        // The data object is the last case, so finding it alone also shows that the eight refused
        // templates before it left nothing behind.
        EXPECT_EQ(p.find(s), std::vector<CK_OBJECT_HANDLE>{h});
    }
    // Created objects live in this module instance only.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    // Finalizing ended the old session, so a new one is opened for the search. The object is gone
    // although it was created with CKA_TOKEN set to true.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(p.find(p.open(1000)).empty());
}

} // namespace
} // namespace vesk::pkcs11_test
