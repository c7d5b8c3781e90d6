// Signed data with one RSA-2048 signer, SHA-256, the signer certificate
// included and signed attributes (content type, message digest, signing
// time), over 1 KiB and 1 MiB of data: building and encoding a ContentInfo
// beside CMS_sign, and decoding and verifying one (the signature and the
// digest, not the certificate path) beside d2i_CMS_bio and CMS_verify; the
// two sides in turns of short repetitions. Where the work differs: ours
// builds the message from typed values and sets the signing time it is
// given; OpenSSL adds its own signing time and reads BIOs.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_messages.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/runtime/scom/scom.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/messages/signed/signed_content.h"

namespace {

using namespace vesk;
// Receives the size of each signed message, so the signing calls have a result the optimizer must
// keep.
volatile std::uintptr_t g_sink;

using Material = bench::RsaMaterial;
using bench::make_rsa_material;

Ref<ISComAny> any_of(const IID& type) { return bench::typed_value(type); }

// Wraps the data step by step: bytes into a pkcs7-data content, that content as an object into a
// pkcs7-signed one, then signer, attributes and certificate. The calls return zero on success, so
// a chain joined with || stops at the first failure and aborts.
Buffer our_sign(const Material& m, const std::vector<std::uint8_t>& data) {
    Ref<ISComAny> bytes = any_of(kAnyBytes);
    // The length goes in ahead of the bytes, 1024 for the 1 KiB case.
    if (bytes->write_u32(static_cast<std::uint32_t>(data.size())) || bytes->write_bytes(data.data(), data.size()))
        std::abort();
    Ref<IEnvelopeContent> inner, content;
    if (VeskNewContent("pkcs7-data", bytes.get(), inner.put())) std::abort();
    Ref<ISComAny> object = any_of(IEnvelopeContent::iid);
    if (object->write_object(inner.get(), IEnvelopeContent::iid)) std::abort();
    if (VeskNewContent("pkcs7-signed", object.get(), content.put())) std::abort();
    // The content was created through the general interface; signers and certificates are added
    // through this one, on the same object.
    Ref<IEnvelopeSignedContent> sd = content.query<IEnvelopeSignedContent>();
    Ref<IEnvelopeSigner> signer;
    if (sd->add_signer_key(m.our_key.get(), m.our_cert.get(), signer.put())) std::abort();
    Ref<ISComAny> oid = any_of(kAnyText);
    // The object identifier of SHA-256, matching EVP_sha256() in their_sign.
    if (oid->write_string("2.16.840.1.101.3.4.2.1")) std::abort();
    if (signer->set_info("algorithm_oid", oid.get())) std::abort();
    Ref<ICertAttributeList> list;
    Ref<ICertAttribute> attribute;
    Ref<ICertAttributeValue> value;
    Buffer type;
    if (type.assign(oidPkcs9SigningTime.data, oidPkcs9SigningTime.size)) std::abort();
    // The signature covers the signed attributes, so the signing time has to be in the list before
    // the message is encoded. The value is fixed, so each repetition signs the same time.
    if (signer->get_authenticated_attributes(list.put()) || list->add_attribute(type, attribute.put()) ||
        attribute->add_value(value.put()) || value->parse("20261220002620Z"))
        std::abort();
    Buffer cert;
    // The certificate is encoded anew on each call, so that cost is part of the signing figure.
    if (m.our_cert->encode(cert) || sd->add_certificate(cert)) std::abort();
    Buffer out;
    if (sd->encode_content_info(out)) std::abort();
    return out;
}

void our_verify(const Buffer& message) {
    Ref<IEnvelopeContent> content;
    if (VeskLoadContent(message, content.put())) std::abort();
    Ref<ISComAny> off = any_of(kAnyBoolean);
    // Must be set before verify(). It is the counterpart of CMS_NO_SIGNER_CERT_VERIFY in
    // their_verify and keeps the certificate path out of the measurement.
    if (off->write_u8(0) || content->set_info("external_certver", off.get())) std::abort();
    if (content.query<IEnvelopeSignedContent>()->verify()) std::abort();
}

std::vector<std::uint8_t> their_sign(const Material& m, const std::vector<std::uint8_t>& data) {
    // The BIO reads straight from data without copying it, so data has to outlive it.
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    // CMS_PARTIAL leaves the structure open, so the signer can be added with a chosen digest; the
    // data is read and signed only in CMS_final. CMS_BINARY prevents line-ending translation, and
    // CMS_NOSMIMECAP leaves out the S/MIME capabilities attribute, which would otherwise add to
    // the signed attributes.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, in, CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP);
    if (!cms || !CMS_add1_signer(cms, m.cert, m.key, EVP_sha256(), CMS_BINARY | CMS_NOSMIMECAP) ||
        !CMS_final(cms, in, nullptr, CMS_BINARY))
        std::abort();
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output itself; it is copied into the vector and then
    // released with OPENSSL_free.
    const int n = i2d_CMS_ContentInfo(cms, &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return out;
}

void their_verify(const std::vector<std::uint8_t>& message) {
    // Decoding advances the pointer it is given, so it gets a local one.
    const unsigned char* p = message.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
    // Verification writes the content out as it digests it; the null sink discards those bytes.
    BIO* out = BIO_new(BIO_s_null());
    // No certificates, store or detached data are passed: the signer certificate and the content
    // are inside the message, and the path check is switched off. Success is exactly 1 here,
    // unlike the zero of our_verify.
    if (!cms || CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        std::abort();
    BIO_free(out);
    CMS_ContentInfo_free(cms);
}

} // namespace

int main() {
    // Comes before the first signature, since our side needs the algorithms of this module.
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    Material m = make_rsa_material();
    struct Size {
        const char* name;
        std::size_t bytes;
        long iters;
        int reps;
    };
    // The small message gets 10 iterations and 101 repetitions, the large one a single iteration
    // and 41, as each call there handles 1024 times the data.
    for (const Size& s : {Size{"1 KiB", 1024, 10, 101}, Size{"1 MiB", 1024 * 1024, 1, 41}}) {
        std::vector<std::uint8_t> data(s.bytes);
        // Keeps the low eight bits: byte 9 is 9 * 31 + 7 = 286, stored as 30.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
        auto [ours, theirs] = bench::seconds_per_call_paired([&] { g_sink = our_sign(m, data).size; },
                                                             [&] { g_sink = their_sign(m, data).size(); }, s.iters,
                                                             s.reps);
        bench::report(std::string("cms sign ") + s.name + " (RSA-2048, SHA-256, signed attributes)", ours * 1e3,
                      "ms/op", "openssl CMS_sign", theirs * 1e3, true);
        // Both messages are built once outside the timing, and each side verifies the one it
        // produced itself.
        const Buffer mine = our_sign(m, data);
        const std::vector<std::uint8_t> other = their_sign(m, data);
        std::tie(ours, theirs) = bench::seconds_per_call_paired([&] { our_verify(mine); },
                                                                [&] { their_verify(other); }, s.iters, s.reps);
        bench::report(std::string("cms verify ") + s.name + " (RSA-2048, SHA-256, signed attributes)", ours * 1e3,
                      "ms/op", "openssl CMS_verify", theirs * 1e3, true);
    }
    // Released only after the loop, because their_sign uses the key and the certificate for both
    // sizes.
    EVP_PKEY_free(m.key);
    X509_free(m.cert);
    return 0;
}
