/*
 * Runs the library and the openssl command line on the same keys and files, so that each can check
 * the other's signed messages. Pki creates the credentials in its constructor and keeps them as
 * files for openssl and as loaded objects for the library. A message is built by wrapping the
 * data, adding signers, setting their digest and attributes, and encoding last; reading goes from
 * loading through optional settings to verify(). The helpers report failures through GoogleTest
 * and do not throw for them, so a caller should test a returned reference before using it.
 */
#pragma once
// What the signed-data tests share: a CA and two signers made by openssl in
// a folder of their own, their keys and certificates loaded as the library
// loads them, building and reading messages, and running openssl on them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/card/credentials/credentials.h"
#include "core/messages/pkcs12/tests/pkcs12_test_util.h"
#include "core/messages/signed/signed_content.h"
#include "core/cert/x509obj/crl.h"
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"
#include "core/verify/config.h"

namespace vesk::signed_test {

using namespace vesk::pkcs12_test;
using testing::der_bytes::concat;

// The value is created with its type first; the flag is then written into it as one octet, 1 or 0.
inline Ref<ISComAny> bool_value(bool b) {
    Ref<ISComAny> a;
    EXPECT_EQ(value_new(kAnyBoolean, &a), 0u);
    EXPECT_EQ(a->write_u8(b ? 1 : 0), 0u);
    return a;
}

// One signer in two forms: loaded objects for the library and PEM files for openssl command lines.
// Both come from the same key pair, so a signature made by one side can be checked by the other.
struct Party {
    Ref<IAlgPrivateKey> key;
    Ref<ICertCertificate> cert;
    Bytes cert_der;
    std::string key_pem; // file names inside the scratch folder
    std::string cert_pem;
};

// openssl's CA with two signers it issued (RSA 2048).
class Pki {
public:
    // Failures here are EXPECTs because GoogleTest's ASSERT macros return from the function, which
    // a constructor does not allow.
    Pki() {
        // Keys are loaded here, before the fixture's SetUp would load the plug-in.
        EXPECT_EQ(testing::load_alg_plugin(), "");
        // -nodes leaves the key unencrypted, so that no openssl command stops to ask for a
        // passphrase.
        run_ok("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=cms-test-ca -days 30 -keyout " + q("ca.key") +
               " -out " + q("ca.pem") + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
        run_ok("openssl x509 -in " + q("ca.pem") + " -outform DER -out " + q("ca.der"));
        for (int i = 0; i < 2; ++i) {
            const std::string n = "signer" + std::to_string(i);
            run_ok("openssl req -newkey rsa:2048 -nodes -subj /CN=" + n + " -keyout " + q(n + ".key") + " -out " +
                   q(n + ".csr"));
            // The serials are 100 and 101. They must differ, because both certificates have the
            // same issuer and a signer info can name its certificate by issuer and serial number.
            run_ok("openssl x509 -req -in " + q(n + ".csr") + " -CA " + q("ca.pem") + " -CAkey " + q("ca.key") +
                   " -set_serial " + std::to_string(100 + i) + " -days 30 -out " + q(n + ".pem"));
            Party p;
            p.key_pem = n + ".key";
            p.cert_pem = n + ".pem";
            // The library gets the key as unencrypted PKCS #8 in DER, while openssl goes on using
            // the PEM file.
            run_ok("openssl pkcs8 -topk8 -nocrypt -in " + q(n + ".key") + " -outform DER -out " + q(n + ".p8"));
            run_ok("openssl x509 -in " + q(n + ".pem") + " -outform DER -out " + q(n + ".der"));
            Buffer p8 = buf(read_file(path(n + ".p8")));
            EXPECT_EQ(VeskLoadPkcs8(&p8, p.key.put()), 0u) << last_error();
            p.cert_der = read_file(path(n + ".der"));
            Buffer der = buf(p.cert_der);
            EXPECT_EQ(VeskLoadCertificate(&der, p.cert.put()), 0u) << last_error();
            signers.push_back(std::move(p));
        }
    }
    // The quoted form is for shell command lines; path() gives the plain one for file access from
    // C++.
    std::string q(const std::string& leaf) const { return shell_quote((dir_ / leaf).string()); }
    std::filesystem::path path(const std::string& leaf) const { return dir_ / leaf; }
    void write(const std::string& leaf, const Bytes& b) const { write_file(path(leaf), b); }

    // openssl cms (or smime) -verify of a DER message; status 0 when it verifies.
    int openssl_verify(const std::string& tool, const Bytes& message, const std::string& content_leaf = "",
                       std::string* output = nullptr) const {
        // Each call overwrites msg.der and verified.bin, so a caller that wants the extracted
        // content has to read it before the next call.
        write("msg.der", message);
        std::string cmd = "openssl " + tool + " -verify -binary -inform DER -in " + q("msg.der") + " -CAfile " + q("ca.pem") +
                          " -out " + q("verified.bin");
        // Needed for a detached message. The named file must already be in the scratch folder.
        if (!content_leaf.empty()) cmd += " -content " + q(content_leaf);
        int status = 0;
        // openssl reports the verification result on stderr, so both streams are joined to give a
        // failed test its reason. A nonzero status goes back to the caller.
        std::string out = testing::run_command(cmd + " 2>&1", &status);
        if (output) *output = out;
        return status;
    }

    std::vector<Party> signers;

private:
    // Members are initialised before the constructor body runs, so the folder already exists when
    // the first openssl command writes to it.
    testing::TempDir dir_;
};

inline Ref<IEnvelopeContent> new_data(const Bytes& data) {
    Ref<IEnvelopeContent> inner;
    EXPECT_EQ(VeskNewContent("pkcs7-data", bytes_value(data).get(), inner.put()), 0u) << last_error();
    return inner;
}

// A new signed content with a data content of the bytes inside.
inline Ref<IEnvelopeSignedContent> new_signed(const Bytes& data) {
    Ref<IEnvelopeContent> content;
    // There are two layers: the bytes become a data content, and that object becomes the value of
    // the signed content around it.
    Ref<IEnvelopeContent> inner = new_data(data);
    EXPECT_EQ(VeskNewContent("pkcs7-signed", object_value<IEnvelopeContent>(inner.get()).get(), content.put()), 0u)
        << last_error();
    return content.query<IEnvelopeSignedContent>();
}

// Reads a ContentInfo as a signed content.
inline Ref<IEnvelopeSignedContent> load_signed(const Bytes& message, std::uint32_t expect = 0) {
    // For a message that should be refused, the caller passes the error code as expect and then
    // checks that the returned reference is empty.
    Buffer in = buf(message);
    Ref<IEnvelopeContent> content;
    EXPECT_EQ(VeskLoadContent(in, content.put()), expect) << last_error();
    return content.query<IEnvelopeSignedContent>();
}

// Adds an attribute of the given type to the signer's signed attributes and returns its new value
// for the caller to fill. As the signature covers these attributes, this has to happen before the
// message is encoded.
inline Ref<ICertAttributeValue> add_attribute(IEnvelopeSigner& signer, const ObjectIdentifierConst& type) {
    Ref<ICertAttributeList> list;
    EXPECT_EQ(signer.get_authenticated_attributes(list.put()), 0u);
    Buffer oid;
    EXPECT_EQ(oid.assign(type.data, type.size), 0u);
    Ref<ICertAttribute> a;
    EXPECT_EQ(list->add_attribute(oid, a.put()), 0u) << last_error();
    Ref<ICertAttributeValue> v;
    EXPECT_EQ(a->add_value(v.put()), 0u) << last_error();
    return v;
}

inline void add_signing_time(IEnvelopeSigner& signer, const char* text) {
    Ref<ICertAttributeValue> v = add_attribute(signer, oidPkcs9SigningTime);
    // ASSERT returns from this helper only; the calling test goes on with the failure recorded.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->parse(text), 0u) << last_error();
}

inline void set_digest(IEnvelopeSigner& signer, const char* dotted) {
    EXPECT_EQ(signer.set_info("algorithm_oid", text_value(dotted).get()), 0u) << last_error();
}

// Adds DER certificates and CRLs to a store of the test's VESK_ROOT (made
// when missing).
inline void add_to_store(const char* name, const std::vector<Bytes>& certs, const std::vector<Bytes>& crls = {}) {
    // Opening with the create flag makes the configuration entry for the store, and the handle is
    // closed at once because nothing is written through it. This comes before the store is opened
    // by the same name.
    vyx::CfgKey key = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&key, "Qorvel", "Vesk", name, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgCloseKey(key, 0);
    Ref<ICertCertificateStore> store;
    ASSERT_EQ(VeskOpenCertificateStore(name, store.put()), 0u);
    for (const Bytes& der : certs) {
        Buffer b = buf(der);
        Ref<ICertCertificate> c;
        ASSERT_EQ(VeskLoadCertificate(&b, c.put()), 0u) << last_error();
        ASSERT_EQ(store->add(c.get(), InfoAttrList{}), 0u) << last_error();
    }
    for (const Bytes& der : crls) {
        Buffer b = buf(der);
        Ref<ICertCRL> c;
        ASSERT_EQ(VeskLoadCrl(&b, c.put()), 0u) << last_error();
        ASSERT_EQ(store->add(c.get(), InfoAttrList{}), 0u) << last_error();
    }
}

// The revocation checkers the verification entry runs, by component name.
inline void set_revocation_providers(const std::vector<const char*>& names) {
    Ref<ICertConfig> config;
    ASSERT_EQ(VeskGetCertConfig(nullptr, config.put()), 0u);
    StringList list;
    for (const char* n : names) list.emplace_back(VeskStringDup(n));
    ASSERT_EQ(config->set_revocation_providers(list), 0u) << last_error();
}

// Must be called before verify(). It leaves the signature and digest checks in place, so tests
// whose CA is in no trusted store can still expect success.
inline void no_certificate_check(IEnvelopeContent& content) {
    EXPECT_EQ(content.set_info("external_certver", bool_value(false).get()), 0u) << last_error();
}

// The bytes are returned even when the status is not the expected one, so a test that needs a
// usable message should check the size too.
inline Bytes encode_info(IEnvelopeContent& content, std::uint32_t expect = 0) {
    Buffer out;
    EXPECT_EQ(content.encode_content_info(out), expect) << last_error();
    return bytes(out);
}

} // namespace vesk::signed_test
