/*
 * Drives PKCS#12 tests from both sides: Scratch has openssl make a key, a certificate and exported
 * files, and the library loads those bytes through load. From the loaded object bags_of flattens
 * the safes into a list of bags, attributes_of does the same for one bag, and text_of, bytes_of
 * and object_of take the typed value out. The *_value helpers build such values for the opposite
 * direction. Nearly all checks are non-fatal gtest expectations, so a helper still returns
 * something after a failure and the test goes on.
 */
#pragma once
// What the PKCS#12 tests share: a scratch folder with an openssl-made key
// and certificate, files exported by openssl pkcs12, walking a file's safes
// and bags, and the typed values bags and attributes exchange.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/plugin/tests/plugin_loader.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "testing/command.h"
#include "testing/der_bytes.h"

namespace vesk::pkcs12_test {

using testing::der_bytes::buf;
using testing::der_bytes::bytes;
using testing::der_bytes::Bytes;
using testing::der_bytes::hex;
using testing::der_bytes::last_error;
using testing::der_bytes::to_hex;
using testing::read_file;
using testing::shell_quote;

// Typed values, built with the exported sCom calls only.
inline std::uint32_t value_new(const IID& type, Ref<ISComAny>* out) {
    // The value is built in a local and moved out only once its type is set, so a failing call
    // leaves *out as it was.
    Ref<ISComAny> a;
    if (std::uint32_t rc = sComCreateAny(a.put())) return rc;
    if (std::uint32_t rc = a->set_type(type)) return rc;
    *out = std::move(a);
    return 0;
}
inline std::uint32_t value_write_bytes(ISComAny* a, const Bytes& b) {
    // The count goes first and the bytes follow, the order value_read_bytes relies on. Three bytes
    // become the number 3 and then the bytes; an empty buffer is the number 0 alone.
    if (std::uint32_t rc = a->write_u32(static_cast<std::uint32_t>(b.size()))) return rc;
    return b.empty() ? 0 : a->write_bytes(b.data(), b.size());
}
inline std::uint32_t value_read_bytes(ISComAny* a, Buffer* out) {
    std::uint32_t n = 0;
    if (std::uint32_t rc = a->read_u32(&n)) return rc;
    Bytes b(n);
    // A zero count has no bytes behind it, and data() of an empty vector may be null, so the read
    // is skipped.
    if (n)
        if (std::uint32_t rc = a->read_bytes(b.data(), n)) return rc;
    *out = buf(b);
    return 0;
}
inline std::uint32_t value_read_text(ISComAny* a, std::string* out) {
    char* t = nullptr;
    if (std::uint32_t rc = a->read_string(&t)) return rc;
    *out = t ? t : "";
    // The text was copied into *out above, so the library's string can go back through the
    // library's own release call; a null string has become "".
    VeskStringFree(t);
    return 0;
}

// Folds stderr into the output so that a failing command shows its own message in the test log.
// The expectation does not stop the test, so the output is returned either way.
inline std::string run_ok(const std::string& cmd) {
    int status = 0;
    std::string out = testing::run_command(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
    FILE* f = std::fopen(p.c_str(), "wb");
    // A fatal assertion leaves only this function; the caller carries on, with the failure already
    // recorded.
    ASSERT_NE(f, nullptr);
    if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// A key and a self-signed certificate made by openssl in a folder of their own.
class Scratch {
public:
    Scratch() {
        // dir_ is constructed before this body runs, so q can already name files in it. The order
        // of the two commands matters: the second converts the cert.pem that the first one writes.
        run_ok("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=p12-test -days 30 -keyout " + q("key.pem") +
               " -out " + q("cert.pem"));
        run_ok("openssl x509 -in " + q("cert.pem") + " -outform DER -out " + q("cert.der"));
    }
    // q gives a quoted path for shell command lines, path the plain one for file calls; mixing
    // them up would put quote characters into a file name.
    std::string q(const std::string& leaf) const { return shell_quote((dir_ / leaf).string()); }
    std::filesystem::path path(const std::string& leaf) const { return dir_ / leaf; }
    // openssl pkcs12 -export of the key and certificate with the options.
    Bytes export_p12(const std::string& options, const std::string& password, const std::string& leaf = "out.p12") {
        // The options go in unquoted so that one string can carry several switches, while the
        // password is quoted and the shell joins it to "pass:". A second export to the same leaf
        // replaces the first file.
        run_ok("openssl pkcs12 -export " + options + " -inkey " + q("key.pem") + " -in " + q("cert.pem") +
               " -passout pass:" + shell_quote(password) + " -out " + q(leaf));
        return read_file(path(leaf));
    }
    // What openssl pkcs12 prints reading the file with the options.
    std::string read_p12(const Bytes& file, const std::string& password, const std::string& options, int* status) {
        // read.p12 is rewritten by each call. The exit status goes to the caller instead of being
        // expected zero, so a test can also check that openssl refuses a file.
        write_file(path("read.p12"), file);
        return testing::run_command("openssl pkcs12 " + options + " -in " + q("read.p12") + " -passin pass:" +
                                        shell_quote(password) + " 2>&1",
                                    status);
    }

private:
    testing::TempDir dir_;
};

// With a non-zero expect the test passes only if loading fails with exactly that code, and the
// returned reference is then not meant to be used.
inline Ref<IPkcs12> load(const Bytes& file, std::uint32_t expect = 0) {
    Buffer in = buf(file);
    Ref<IPkcs12> p12;
    EXPECT_EQ(VeskLoadPkcs12(&in, p12.put()), expect) << last_error();
    return p12;
}

// One bag together with the type of the safe it was found in. The Ref keeps the bag alive after
// the walk has moved on.
struct BagView {
    std::uint32_t safe_type;
    std::uint32_t type;
    Ref<IPkcs12SafeBag> bag;
};

inline std::vector<BagView> bags_of(IPkcs12& p12) {
    std::vector<BagView> out;
    // A walk starts from a null iterator and ends at the first non-zero return. The iterator is
    // expected to be null again by then, which checks that the library cleared it at the end of
    // the list.
    IBase* safes = nullptr;
    std::uint32_t safe_type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    while (p12.list_safes(&safes, &safe_type, safe.put()) == 0) {
        // The inner iterator is new for each safe, so the bags of every safe are walked from the
        // first one.
        IBase* it = nullptr;
        std::uint32_t type = 0;
        Ref<IPkcs12SafeBag> bag;
        while (safe->list_bags(&it, &type, bag.put()) == 0) out.push_back({safe_type, type, bag});
        EXPECT_EQ(it, nullptr);
    }
    EXPECT_EQ(safes, nullptr);
    return out;
}

struct AttributeView {
    std::uint32_t type;
    Ref<IPkcs12Attribute> attribute;
};

inline std::vector<AttributeView> attributes_of(IPkcs12SafeBag& bag) {
    std::vector<AttributeView> out;
    IBase* it = nullptr;
    std::uint32_t type = 0;
    Ref<IPkcs12Attribute> a;
    while (bag.list_attributes(&it, &type, a.put()) == 0) out.push_back({type, a});
    EXPECT_EQ(it, nullptr);
    return out;
}

// Checks the value's type before reading it, so an attribute holding something else shows up as a
// type mismatch and not just as a failed read.
inline std::string text_of(IPkcs12Attribute& a) {
    Ref<ISComAny> v;
    EXPECT_EQ(a.get(v.put()), 0u);
    std::uint32_t is = 0;
    EXPECT_EQ(v->is_type(kAnyText, &is), 0u);
    EXPECT_EQ(is, 1u);
    std::string s;
    EXPECT_EQ(value_read_text(v.get(), &s), 0u);
    return s;
}

inline Bytes bytes_of(IPkcs12Attribute& a) {
    Ref<ISComAny> v;
    EXPECT_EQ(a.get(v.put()), 0u);
    std::uint32_t is = 0;
    EXPECT_EQ(v->is_type(kAnyBytes, &is), 0u);
    EXPECT_EQ(is, 1u);
    // The read follows the count-then-bytes layout of value_write_bytes, so a value made by
    // bytes_value comes back unchanged.
    Buffer b;
    EXPECT_EQ(value_read_bytes(v.get(), &b), 0u);
    return bytes(b);
}

// The first attribute of the type, or null.
inline Ref<IPkcs12Attribute> find_attribute(IPkcs12SafeBag& bag, std::uint32_t type) {
    for (AttributeView& a : attributes_of(bag))
        if (a.type == type) return a.attribute;
    // An empty Ref is how a missing attribute is told; callers must test for it before using the
    // result.
    return {};
}

// T::iid serves both as the expected type of the bag's value and as the interface asked for, so
// the caller's choice of T is itself checked.
template <class T>
Ref<T> object_of(IPkcs12SafeBag& bag) {
    Ref<ISComAny> v;
    EXPECT_EQ(bag.get_value(v.put()), 0u);
    std::uint32_t is = 0;
    EXPECT_EQ(v->is_type(T::iid, &is), 0u);
    EXPECT_EQ(is, 1u);
    Ref<T> out;
    EXPECT_EQ(v->read_object(out.put_void(), T::iid), 0u);
    return out;
}

template <class T>
Ref<ISComAny> object_value(T* object) {
    Ref<ISComAny> a;
    EXPECT_EQ(value_new(T::iid, &a), 0u);
    EXPECT_EQ(a->write_object(object, T::iid), 0u);
    return a;
}

inline Ref<ISComAny> text_value(const std::string& s) {
    Ref<ISComAny> a;
    EXPECT_EQ(value_new(kAnyText, &a), 0u);
    EXPECT_EQ(a->write_string(s.c_str()), 0u);
    return a;
}

inline Ref<ISComAny> bytes_value(const Bytes& b) {
    Ref<ISComAny> a;
    EXPECT_EQ(value_new(kAnyBytes, &a), 0u);
    EXPECT_EQ(value_write_bytes(a.get(), b), 0u);
    return a;
}

inline Ref<ISComAny> ulong_value(std::uint32_t v) {
    Ref<ISComAny> a;
    EXPECT_EQ(value_new(kAnyUlong, &a), 0u);
    EXPECT_EQ(a->write_u32(v), 0u);
    return a;
}

// Signs with the key and verifies with the certificate's public key.
inline void expect_key_matches(IAlgPrivateKey& key, ICertCertificate& cert) {
    Buffer alg = buf(hex("2A 86 48 86 F7 0D 01 01 0B")); // sha256WithRSAEncryption
    // none stands for absent algorithm parameters and unused fills an output argument whose
    // content is not looked at.
    Buffer none, sig, unused;
    Buffer data = buf({1, 2, 3, 4});
    Ref<IAlgSign> signer;
    ASSERT_EQ(key.sign(alg, none, signer.put()), 0u) << last_error();
    ASSERT_EQ(signer->update(data), 0u);
    ASSERT_EQ(signer->final_sign(none, sig), 0u) << last_error();
    Ref<IAlgPublicKey> pub;
    // The public key is taken from the certificate and not derived from the private key, so a key
    // paired with the wrong certificate fails at final_verify.
    ASSERT_EQ(cert.get_public_key(pub.put()), 0u) << last_error();
    Ref<IAlgSign> verifier;
    ASSERT_EQ(pub->verify(alg, none, verifier.put()), 0u) << last_error();
    ASSERT_EQ(verifier->update(data), 0u);
    EXPECT_EQ(verifier->final_verify(sig, unused), 0u) << last_error();
}

// The text after "<label>: " on the first line of out that has it.
inline std::string field(const std::string& out, const std::string& label) {
    auto at = out.find(label + ": ");
    // A marker instead of an empty string, so that a missing label differs from a label with
    // nothing after it.
    if (at == std::string::npos) return "<none>";
    at += label.size() + 2;
    // For "MAC: sha256\n" and the label "MAC", at is 5 and the newline is at 11, which gives the
    // six characters "sha256". Without a newline the count is huge and substr stops at the end of
    // the text.
    return out.substr(at, out.find('\n', at) - at);
}

} // namespace vesk::pkcs12_test
