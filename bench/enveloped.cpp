// Enveloped data for one RSA-2048 recipient over 1 KiB and 1 MiB, with
// Triple-DES (the default) and AES-256-CBC: building and encoding a
// ContentInfo beside CMS_encrypt, and decoding and decrypting one beside
// d2i_CMS_ContentInfo and CMS_decrypt, the same key and cipher on both sides,
// in turns of short repetitions. Where the work differs: ours builds the
// message from typed values through the content objects, and the decrypt
// hands the content out as a typed value; OpenSSL reads and writes BIOs.
// glibc's mmap threshold is fixed at its default: left to adjust itself, it
// moves the 1 MiB buffers of both sides between fresh mappings and the heap
// in phases longer than a turn, so the two medians could fall in different
// phases and the ratio swing between 0.7 and 1.7.
#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "bench/bench_messages.h"
#include "bench/bench_plugin.h"
#include "bench/bench_util.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/enveloped/enveloped_content.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/scom/scom.h"

namespace {

using namespace vesk;
volatile std::uintptr_t g_sink;

using Material = bench::RsaMaterial;
using bench::make_rsa_material;

Ref<ISComAny> any_of(const IID& type) { return bench::typed_value(type); }

struct Cipher {
    const char* name;
    const char* dotted;
    const EVP_CIPHER* (*openssl)();
};

Buffer our_envelope(const Material& m, const Cipher& c, const std::vector<std::uint8_t>& data) {
    Ref<ISComAny> bytes = any_of(kAnyBytes);
    if (bytes->write_u32(static_cast<std::uint32_t>(data.size())) || bytes->write_bytes(data.data(), data.size()))
        std::abort();
    Ref<IEnvelopeContent> inner, content;
    if (VeskNewContent("pkcs7-data", bytes.get(), inner.put())) std::abort();
    Ref<ISComAny> object = any_of(IEnvelopeContent::iid);
    if (object->write_object(inner.get(), IEnvelopeContent::iid)) std::abort();
    if (VeskNewContent("pkcs7-enveloped", object.get(), content.put())) std::abort();
    Ref<IEnvelopeEnvelopedContent> env = content.query<IEnvelopeEnvelopedContent>();
    std::uint8_t* oid = nullptr;
    std::uint64_t n = 0;
    if (VeskStringToOid(c.dotted, &oid, &n)) std::abort();
    Buffer id;
    if (id.assign(oid, n)) std::abort();
    VeskBufferFree(oid);
    Ref<IAlgCipher> cipher;
    if (alg_from_id(id, AlgType::symmetric, Buffer{}, cipher) || env->set_algorithm(cipher.get())) std::abort();
    if (env->add_recipient_certificate(m.our_cert.get())) std::abort();
    Buffer out;
    if (env->encode_content_info(out)) std::abort();
    return out;
}

void our_decrypt(const Material& m, const Buffer& message, std::size_t size) {
    Ref<IEnvelopeContent> content;
    if (VeskLoadContent(message, content.put())) std::abort();
    Ref<IEnvelopeEnvelopedContent> env = content.query<IEnvelopeEnvelopedContent>();
    if (env->decrypt_with_key(m.our_key.get(), m.our_cert.get())) std::abort();
    Ref<ISComAny> blob;
    std::uint32_t n = 0;
    if (env->get_info("content_blob", blob.put()) || blob->is_type(kAnyBytes, &n) || blob->read_u32(&n) || n != size)
        std::abort();
}

std::vector<std::uint8_t> their_envelope(const Material& m, const Cipher& c, const std::vector<std::uint8_t>& data) {
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    STACK_OF(X509)* to = sk_X509_new_null();
    sk_X509_push(to, m.cert);
    CMS_ContentInfo* cms = CMS_encrypt(to, in, c.openssl(), CMS_BINARY);
    if (!cms) std::abort();
    unsigned char* der = nullptr;
    const int n = i2d_CMS_ContentInfo(cms, &der);
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    sk_X509_free(to);
    BIO_free(in);
    return out;
}

void their_decrypt(const Material& m, const std::vector<std::uint8_t>& message) {
    const unsigned char* p = message.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(message.size()));
    BIO* out = BIO_new(BIO_s_mem());
    if (!cms || CMS_decrypt(cms, m.key, m.cert, nullptr, out, CMS_BINARY) != 1) std::abort();
    g_sink = static_cast<std::uintptr_t>(BIO_ctrl_pending(out));
    BIO_free(out);
    CMS_ContentInfo_free(cms);
}

} // namespace

int main() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (!bench::load_alg_module(VESK_ALG_MODULE_PATH)) return 1;
    Material m = make_rsa_material();
    struct Size {
        const char* name;
        std::size_t bytes;
        long iters;
        int reps;
    };
    const Cipher ciphers[] = {{"Triple-DES", "1.2.840.113549.3.7", EVP_des_ede3_cbc},
                              {"AES-256-CBC", "2.16.840.1.101.3.4.1.42", EVP_aes_256_cbc}};
    for (const Cipher& c : ciphers) {
        for (const Size& s : {Size{"1 KiB", 1024, 10, 101}, Size{"1 MiB", 1024 * 1024, 1, 41}}) {
            std::vector<std::uint8_t> data(s.bytes);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
            const std::string what = std::string(s.name) + " (" + c.name + ", RSA-2048 key transport)";
            auto [ours, theirs] = bench::seconds_per_call_paired([&] { g_sink = our_envelope(m, c, data).size; },
                                                                 [&] { g_sink = their_envelope(m, c, data).size(); },
                                                                 s.iters, s.reps);
            bench::report("cms envelope " + what, ours * 1e3, "ms/op", "openssl CMS_encrypt", theirs * 1e3, true);
            const Buffer mine = our_envelope(m, c, data);
            const std::vector<std::uint8_t> other = their_envelope(m, c, data);
            std::tie(ours, theirs) = bench::seconds_per_call_paired([&] { our_decrypt(m, mine, s.bytes); },
                                                                    [&] { their_decrypt(m, other); }, s.iters, s.reps);
            bench::report("cms decrypt " + what, ours * 1e3, "ms/op", "openssl CMS_decrypt", theirs * 1e3, true);
        }
    }
    EVP_PKEY_free(m.key);
    X509_free(m.cert);
    return 0;
}
