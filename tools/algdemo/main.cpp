// Loads the algorithm plug-in the way the library's start-up does and runs
// each family of algorithms once through the registry: a digest, an RSA
// signature and an AES-GCM seal. One line per step; exit 0 only when every
// step, including the ones that must be refused, behaved as it should.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "tools/common/report.h"

namespace {

using vesk::AlgType;
using vesk::Buffer;
using vesk::Ref;

constexpr const char* kProgram = "vesk-algdemo";

int fail(const std::string& what, std::uint32_t code) { return vesk::tool::fail(kProgram, what, code); }
int fail(const std::string& what) { return vesk::tool::fail(kProgram, what); }

// An owned copy of text in the interface's buffer type.
Buffer buffer_of(const char* text, std::uint32_t& rc) {
    // The length leaves out the terminating zero, so "abc" gives 3 bytes. The caller must test rc
    // before using the buffer, as the return value does not show a failed copy.
    Buffer b;
    rc = b.assign(text, std::strlen(text));
    return b;
}

std::string hex_of(const Buffer& b) {
    vesk::LibString hex;
    // The question mark can equal no digest, so in hash_step a failed conversion ends as an
    // unexpected digest.
    if (VeskBufferToHex(b, hex.put())) return "?";
    return hex.c_str();
}

int load_plugin() {
    // Kept loaded for the life of the process: the registry holds its
    // factories, and the sanitizers need its frames to name leaks.
    void* module = dlopen(VESK_ALG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) return fail(std::string("loading ") + VESK_ALG_MODULE_PATH + ": " + dlerror());
    auto init = reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule"));
    if (!init) return fail("veskalg.so has no VeskInitModule");
    if (std::uint32_t rc = init()) return fail("VeskInitModule", rc);

    unsigned count = 0;
    Ref<IBase> it;
    for (;;) {
        AlgType kind{};
        vesk::LibString name;
        Buffer oid;
        // The iterator passes through a raw pointer so that Ref keeps the
        // reference between calls and drops it if we leave early.
        IBase* raw = it.detach();
        std::uint32_t rc = VeskListAlgs(&raw, &kind, name.put(), &oid);
        // Taken back before rc is looked at, so that the returns below release whatever reference
        // the call left in raw.
        it.attach(raw);
        // 2 marks the end of the list; tested first, because the next line would report it as a
        // failure.
        if (rc == 2) break;
        if (rc) return fail("VeskListAlgs", rc);
        ++count;
    }
    if (count == 0) return fail("the plug-in registered no algorithms");
    std::printf("plug-in loaded: %u algorithms registered\n", count);
    return 0;
}

int hash_step() {
    Ref<vesk::IAlgHash> sha;
    if (auto rc = vesk::alg_from_name("sha256", AlgType::hash, sha)) return fail("sha256 lookup", rc);
    std::uint32_t rc = 0;
    Buffer abc = buffer_of("abc", rc);
    if (rc) return fail("buffer", rc);
    Buffer digest;
    // Each call runs only if the one before gave 0, so rc keeps the code of the first that failed.
    if ((rc = sha->init()) || (rc = sha->update(abc)) || (rc = sha->final(digest))) return fail("sha256", rc);
    const std::string hex = hex_of(digest);
    // The well-known SHA-256 result for "abc". The comparison is case-sensitive, so hex_of has to
    // give upper-case digits.
    if (hex != "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")
        return fail("sha256(\"abc\") gave an unexpected digest " + hex);
    std::printf("sha256(\"abc\") = %s\n", hex.c_str());
    return 0;
}

// init_verify starts a new check each time, which lets rsa_step use one object to sign, to verify
// and then to refuse. 0 means the signature fits the message; what final_verify puts in its second
// buffer is dropped.
std::uint32_t verify(vesk::IAlgSign& s, vesk::IAlgPublicKey* pub, const Buffer& message, const Buffer& signature) {
    Buffer unused;
    if (std::uint32_t rc = s.init_verify(pub)) return rc;
    if (std::uint32_t rc = s.update(message)) return rc;
    return s.final_verify(signature, unused);
}

int rsa_step(vesk::IAlgRandom* random) {
    Ref<vesk::IAlgAsymmetric> rsa;
    if (auto rc = vesk::alg_from_name("pkcs-1-rsaEncryption", AlgType::asymmetric, rsa)) return fail("RSA lookup", rc);
    if (auto rc = rsa->set_keysize(2048)) return fail("RSA key size", rc);
    Ref<vesk::IAlgPublicKey> pub;
    Ref<vesk::IAlgPrivateKey> priv;
    if (auto rc = rsa->generate_key_pair(random, pub.put(), priv.put())) return fail("RSA key generation", rc);
    std::uint32_t bits = 0;
    // The size is read back from the finished public key, so a generator that ignored set_keysize
    // is noticed.
    if (auto rc = pub->get_keysize(bits)) return fail("RSA key size", rc);
    if (bits != 2048) return fail("the generated RSA key is not 2048 bits");
    std::printf("RSA key pair generated: %u bits\n", bits);

    Ref<vesk::IAlgSign> s;
    if (auto rc = vesk::alg_from_name("pkcs-1-SHA256withRSAEncryption", AlgType::signature, s))
        return fail("signature lookup", rc);
    std::uint32_t rc = 0;
    Buffer message = buffer_of("transfer 100 to account 42", rc);
    if (rc) return fail("buffer", rc);
    Buffer signature;
    if ((rc = s->init_sign(priv.get())) || (rc = s->update(message)) || (rc = s->final_sign(Buffer{}, signature)))
        return fail("RSA signing", rc);
    std::printf("signed with pkcs-1-SHA256withRSAEncryption: %llu-byte signature\n",
                static_cast<unsigned long long>(signature.size));
    if ((rc = verify(*s, pub.get(), message, signature))) return fail("verifying the signature", rc);
    std::printf("signature verifies\n");

    // Flips the lowest bit of the last character: '2' (0x32) becomes '3' (0x33), so the message
    // now names account 43 at the same length and the old signature must not fit.
    message.data[message.size - 1] ^= 0x01;
    rc = verify(*s, pub.get(), message, signature);
    if (rc == 0) return fail("a changed message verified");
    std::printf("changed message refused: %u %s\n", rc, vesk::tool::error_text(rc).c_str());
    return 0;
}

int gcm_step(vesk::IAlgRandom* random) {
    Ref<vesk::IAlgCipher> gcm;
    if (auto rc = vesk::alg_from_name("aes-256-gcm", AlgType::symmetric, gcm)) return fail("aes-256-gcm lookup", rc);
    std::uint32_t key_size = 0;
    if (auto rc = gcm->get_key_size(key_size)) return fail("GCM key size", rc);
    Buffer key_value, iv;
    if (auto rc = random->get_bytes(key_size, key_value)) return fail("random key", rc);
    // 12 bytes is the IV length GCM uses directly, without hashing it first. The IV serves a
    // single encryption here; a second one under the same key would need a new IV.
    if (auto rc = random->get_bytes(12, iv)) return fail("random IV", rc);
    Ref<vesk::IAlgCipherKey> key;
    if (auto rc = gcm->create_key("demo", key_value, key.put())) return fail("GCM key", rc);
    // From here on the key object stands for the key, so the raw bytes are dropped before any data
    // is handled.
    key_value.clear();
    Ref<vesk::IAlgAeadCipherKey> aead = key.query<vesk::IAlgAeadCipherKey>();
    if (!aead) return fail("the aes-256-gcm key has no AEAD interface");

    std::uint32_t rc = 0;
    Buffer text = buffer_of("meet at the north gate at noon", rc);
    if (rc) return fail("buffer", rc);
    // Encryption and decryption must be given the same additional data, or the tag will not match;
    // here it is empty in all three calls.
    const Buffer aad;
    Buffer sealed, tag, opened;
    if ((rc = aead->encrypt(iv, aad, text, sealed, tag))) return fail("GCM encryption", rc);
    std::printf("aes-256-gcm sealed %llu bytes: %llu-byte ciphertext, %llu-byte tag\n",
                static_cast<unsigned long long>(text.size), static_cast<unsigned long long>(sealed.size),
                static_cast<unsigned long long>(tag.size));
    if ((rc = aead->decrypt(iv, aad, sealed, tag, opened))) return fail("GCM decryption", rc);
    if (!(opened == text)) return fail("GCM decryption gave different text");
    std::printf("decrypted text matches\n");

    if (tag.empty()) return fail("GCM gave an empty tag");
    // Only the top bit of the first tag byte changes. IV, key and ciphertext stay as they were in
    // the successful decryption, so a refusal here points to the tag check.
    tag.data[0] ^= 0x80;
    Buffer rejected;
    rc = aead->decrypt(iv, aad, sealed, tag, rejected);
    if (rc == 0) return fail("a changed tag was accepted");
    std::printf("changed tag refused: %u %s\n", rc, vesk::tool::error_text(rc).c_str());
    return 0;
}

} // namespace

int main() {
    // Goes first because the later steps find their algorithms by name in the registry that the
    // plug-in fills. The first failing step ends the run with its own code.
    if (int rc = load_plugin()) return rc;
    if (int rc = hash_step()) return rc;
    Ref<vesk::IAlgRandom> random;
    if (auto rc = vesk::alg_from_name("random", AlgType::random, random)) return fail("random lookup", rc);
    if (int rc = rsa_step(random.get())) return rc;
    if (int rc = gcm_step(random.get())) return rc;
    std::printf("all algorithm steps passed\n");
    return 0;
}
