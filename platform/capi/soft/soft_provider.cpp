/*
 * Implements the entry points of a CryptoAPI software provider over libcrypto. A caller acquires a
 * context, gets key and hash handles from it and passes them back with the context; an entry looks
 * its handles up in one process-wide, mutex-guarded set of live objects before it uses them.
 * Session keys hold their raw bytes and a running cipher, while RSA keys are shared between the
 * context's two slots and the key handles. Contexts without the verification flag load their RSA
 * keys from a sealed per-user file and rewrite it when a key is generated or imported. Numbers
 * cross the interface least significant byte first, so RSA data is reversed on its way to and from
 * libcrypto.
 */
#include "platform/capi/soft/soft_provider.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/host/provider.h"
#include "platform/dpapi/dpapi.h"

using namespace vesk::capi;

namespace {

using vesk::SecureBuffer;

// ---- libcrypto ----------------------------------------------------------

// One library context with the default and the legacy provider (DES, RC2
// and RC4 live in the legacy one), made on first use.
OSSL_LIB_CTX* libctx() {
    // The static initialiser runs once even when several threads arrive together. A private
    // context keeps the legacy provider out of libcrypto's default context, so other users of the
    // library in this process do not see its algorithms. It is not freed.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        if (c) {
            (void)OSSL_PROVIDER_load(c, "default");
            (void)OSSL_PROVIDER_load(c, "legacy");
        }
        return c;
    }();
    return ctx;
}

struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct PctxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); } };
struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); } };
struct CipherFree { void operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); } };
struct MdFree { void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); } };
// Clears the number before freeing it, because the same deleter serves the private parts of RSA
// keys as well as public numbers.
struct BnFree { void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A shared RSA key (a container's key is shared by every handle of it).
using SharedPkey = std::shared_ptr<EVP_PKEY>;
// Takes over the caller's reference to the key and frees it when the last holder goes. Callers
// therefore pass the result of release(), not get(), or the key would be freed twice.
SharedPkey share(EVP_PKEY* p) { return SharedPkey(p, [](EVP_PKEY* k) { EVP_PKEY_free(k); }); }

// Records the code as the thread's last error and returns FALSE, so an entry can refuse a call
// with a single return statement. Internal helpers return the code itself instead and leave it to
// the entry to pass it on to this function.
BOOL fail(DWORD code) {
    vyx::SetLastError(code);
    return FALSE;
}

// Writes n bytes to an output buffer of CryptoAPI's kind: no buffer asks for
// the size; a short one gets the size and ERROR_MORE_DATA.
BOOL put(BYTE* out, DWORD* len, const void* data, std::size_t n) {
    // The length travels in a DWORD, so a larger size could not be reported without being cut.
    if (n > 0xFFFFFFFFu) return fail(NTE_BAD_LEN);
    if (!out) {
        *len = DWORD(n);
        return TRUE;
    }
    // Data is not read on this path or on the size query above, which lets callers pass a null
    // data pointer when they already know that the buffer is missing or too short.
    if (*len < n) {
        *len = DWORD(n);
        return fail(ERROR_MORE_DATA);
    }
    if (n) std::memcpy(out, data, n);
    *len = DWORD(n);
    return TRUE;
}

BOOL put_dword(BYTE* out, DWORD* len, DWORD v) { return put(out, len, &v, sizeof v); }

// ---- algorithms ---------------------------------------------------------

enum class Kind { hash, block, stream, rsa };

// One row of the algorithm table. The bit counts are the nominal ones shown to callers, which
// differ from the stored length for the DES family: DES says 56 here but key_bytes gives it 8
// bytes, parity bits included.
struct AlgInfo {
    ALG_ID alg;
    Kind kind;
    DWORD default_bits, min_bits, max_bits;
    const char* name;
    const char* long_name;
    bool aes_provider_only; // SHA-2 and AES: not in the type 1 provider
};

constexpr DWORD kRsaDefaultBits = 2048;

// The row order is the order in which CPGetProvParam enumerates algorithms. That entry copies the
// names into the fixed arrays of PROV_ENUMALGS and PROV_ENUMALGS_EX without a length test, so with
// its terminator a short name must fit 20 bytes and a long name 40. The longest now, such as
// "Advanced Encryption Standard (AES) 128", takes 39.
constexpr AlgInfo kAlgs[] = {
    {CALG_RC2, Kind::block, 128, 40, 128, "RC2", "RSA Data Security's RC2", false},
    {CALG_RC4, Kind::stream, 128, 40, 128, "RC4", "RSA Data Security's RC4", false},
    {CALG_DES, Kind::block, 56, 56, 56, "DES", "Data Encryption Standard (DES)", false},
    {CALG_3DES_112, Kind::block, 112, 112, 112, "3DES TWO KEY", "Two Key Triple DES", false},
    {CALG_3DES, Kind::block, 168, 168, 168, "3DES", "Three Key Triple DES", false},
    {CALG_AES_128, Kind::block, 128, 128, 128, "AES 128", "Advanced Encryption Standard (AES) 128", true},
    {CALG_AES_192, Kind::block, 192, 192, 192, "AES 192", "Advanced Encryption Standard (AES) 192", true},
    {CALG_AES_256, Kind::block, 256, 256, 256, "AES 256", "Advanced Encryption Standard (AES) 256", true},
    {CALG_SHA1, Kind::hash, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)", false},
    {CALG_MD5, Kind::hash, 128, 128, 128, "MD5", "Message Digest 5 (MD5)", false},
    {CALG_SSL3_SHAMD5, Kind::hash, 288, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5", false},
    {CALG_SHA_256, Kind::hash, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)", true},
    {CALG_SHA_384, Kind::hash, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)", true},
    {CALG_SHA_512, Kind::hash, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)", true},
    {CALG_RSA_SIGN, Kind::rsa, kRsaDefaultBits, 512, 16384, "RSA_SIGN", "RSA Signature", false},
    {CALG_RSA_KEYX, Kind::rsa, kRsaDefaultBits, 512, 16384, "RSA_KEYX", "RSA Key Exchange", false},
};

// Gives the libcrypto name of a single digest. CALG_SSL3_SHAMD5 yields null because it is a pair
// of digests and has no one name; callers deal with it before they come here or test for null.
const char* md_name(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5: return "MD5";
    case CALG_SHA1: return "SHA1";
    case CALG_SHA_256: return "SHA256";
    case CALG_SHA_384: return "SHA384";
    case CALG_SHA_512: return "SHA512";
    default: return nullptr;
    }
}

// ---- objects ------------------------------------------------------------

struct Context;

// Backs one key handle, either RSA or session. A non-null pkey marks the RSA kind, and then secret
// and iv stay empty; the entries tell the two kinds apart by that pointer alone.
struct Key {
    // Not owned. It ties the handle to the context that made it, and CPReleaseContext deletes the
    // keys that carry its pointer.
    Context* ctx;
    ALG_ID alg;
    // This is the flag CPExportKey tests before it gives out secret material; CPSetKeyParam keeps
    // it in step with the CRYPT_EXPORT bit of permissions.
    bool exportable;
    // RSA
    SharedPkey pkey;
    bool has_private = false;
    // session keys
    SecureBuffer secret;
    // One block long for block ciphers and empty for RC4, so an empty vector also serves as the
    // test for a key that takes neither IV nor mode.
    std::vector<BYTE> iv;      // as set (KP_IV) or zero
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = PKCS5_PADDING;
    // Set for every session key but handed to the cipher for RC2 alone, whose strength can differ
    // from the length of its key.
    DWORD effective_bits = 0;  // RC2
    DWORD permissions = 0;
    // A message under way (between the first and the final call).
    CipherCtxPtr run;
    // Direction of the message under way. A call in the other direction drops the run and starts
    // afresh from the IV.
    bool run_encrypt = false;
};

// Backs one hash handle. While finished is false the digest contexts take data; once it is true,
// value is the result and the contexts are no longer used for it.
struct Hash {
    Context* ctx;
    ALG_ID alg;
    MdCtxPtr md;       // MD5 for CALG_SSL3_SHAMD5
    MdCtxPtr md2;      // SHA-1 for CALG_SSL3_SHAMD5
    // Filled by hash_value on the first request, or directly by CPSetHashParam. For
    // CALG_SSL3_SHAMD5 it holds the 16 MD5 bytes followed by the 20 SHA-1 bytes.
    std::vector<BYTE> value;
    bool finished = false;
};

// Backs one provider handle. It owns its container name and enumeration state and holds shared
// references to its RSA keys, so a key handle can outlast the replacement of the key in its slot.
struct Context {
    std::string container;
    // When set, the container name stays empty and no key file is read or written; generated and
    // imported RSA keys then live in the two slots only.
    bool verify = false;
    DWORD type = PROV_RSA_AES;
    std::string prov_name;
    SharedPkey exchange, signature;
    bool exchange_exportable = false, signature_exportable = false;
    // Each kind of enumeration has its own position, so a caller may interleave them on one
    // context.
    std::size_t enum_pos = 0, enum_ex_pos = 0, enum_cont_pos = 0;
    std::vector<std::string> enum_containers;
};

// Live handles, so that a handle this module did not hand out is refused
// instead of dereferenced; mutex guards the three sets. Never destroyed: a
// module unloaded before us (the CSP) releases its contexts at exit.
struct Live {
    std::mutex mutex;
    std::unordered_set<Context*> contexts;
    std::unordered_set<Key*> keys;
    std::unordered_set<Hash*> hashes;
};
Live& live() {
    static Live* l = new Live;
    return *l;
}

// The handle is the object's address, but it is used merely as a lookup value until the set
// confirms it, so a stale or made-up number is refused without being read. The lock covers the
// lookup, not the use of the returned pointer.
Context* context_of(HCRYPTPROV h) {
    std::lock_guard lock(live().mutex);
    auto* c = reinterpret_cast<Context*>(h);
    return live().contexts.count(c) ? c : nullptr;
}
Key* key_of(Context* ctx, HCRYPTKEY h) {
    std::lock_guard lock(live().mutex);
    auto* k = reinterpret_cast<Key*>(h);
    // The set test has to come first, because it decides whether k may be dereferenced at all. The
    // context test then refuses a live key that belongs to another context.
    return live().keys.count(k) && k->ctx == ctx ? k : nullptr;
}
Hash* hash_of(Context* ctx, HCRYPTHASH h) {
    std::lock_guard lock(live().mutex);
    auto* x = reinterpret_cast<Hash*>(h);
    return live().hashes.count(x) && x->ctx == ctx ? x : nullptr;
}
// Ownership passes from the unique_ptr to the live set. From here on the object is freed by
// CPDestroyKey, or by CPReleaseContext if the caller leaves it open.
HCRYPTKEY hand_out(std::unique_ptr<Key> k) {
    std::lock_guard lock(live().mutex);
    Key* p = k.release();
    live().keys.insert(p);
    return reinterpret_cast<HCRYPTKEY>(p);
}
HCRYPTHASH hand_out(std::unique_ptr<Hash> h) {
    std::lock_guard lock(live().mutex);
    Hash* p = h.release();
    live().hashes.insert(p);
    return reinterpret_cast<HCRYPTHASH>(p);
}

// Finds the table row for an algorithm as this context sees it. Null covers both an unknown
// identifier and one that the provider type does not offer: CALG_AES_256 is found for PROV_RSA_AES
// but not for PROV_RSA_FULL.
const AlgInfo* alg_info(const Context* ctx, ALG_ID alg) {
    for (const auto& a : kAlgs)
        if (a.alg == alg) return a.aes_provider_only && ctx->type != PROV_RSA_AES ? nullptr : &a;
    return nullptr;
}

// ---- numbers ------------------------------------------------------------

// A big number into n bytes, least significant first; false when it does
// not fit.
bool bn_le(const BIGNUM* bn, BYTE* out, std::size_t n) {
    // The padded form fills exactly n bytes, adding zeros at the high end for a short number, and
    // returns -1 when the number needs more. Blob fields have fixed widths, so both properties are
    // needed.
    return BN_bn2lebinpad(bn, out, int(n)) == int(n);
}

BnPtr get_bn(EVP_PKEY* k, const char* name) {
    // Starting from null makes libcrypto allocate the number, which the returned pointer then
    // owns. A private part that the key does not hold comes back as null.
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &bn)) return nullptr;
    return BnPtr(bn);
}

// The two buffers must not overlap, since the output is written from the front while the input is
// read from the back.
void reverse_into(const BYTE* in, std::size_t n, BYTE* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
}

// ---- RSA ----------------------------------------------------------------

PkeyPtr rsa_generate(DWORD bits) {
    PctxPtr pc(EVP_PKEY_CTX_new_from_name(libctx(), "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    if (!pc || EVP_PKEY_keygen_init(pc.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(pc.get(), int(bits)) <= 0 ||
        EVP_PKEY_keygen(pc.get(), &k) <= 0)
        return nullptr;
    return PkeyPtr(k);
}

// An RSA key from its numbers (the private ones may be absent).
PkeyPtr rsa_from(const BIGNUM* n, const BIGNUM* e, const BIGNUM* const* priv) {
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!bld) return nullptr;
    bool ok = OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) &&
              OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    static const char* const names[6] = {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    if (priv)
        for (int i = 0; i < 6 && ok; ++i) ok = OSSL_PARAM_BLD_push_BN(bld.get(), names[i], priv[i]);
    if (!ok) return nullptr;
    // The builder refers to the numbers until this call copies them into the parameter array, so
    // they must stay alive up to here.
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    PctxPtr pc(EVP_PKEY_CTX_new_from_name(libctx(), "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    if (!params || !pc || EVP_PKEY_fromdata_init(pc.get()) <= 0 ||
        EVP_PKEY_fromdata(pc.get(), &k, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(k);
}

DWORD rsa_bytes(EVP_PKEY* k) { return DWORD(EVP_PKEY_get_size(k)); }

// PUBLICKEYBLOB or PRIVATEKEYBLOB of an RSA key.
DWORD rsa_blob(EVP_PKEY* k, ALG_ID alg, bool priv, SecureBuffer& out) {
    DWORD bits = DWORD(EVP_PKEY_get_bits(k));
    auto n = get_bn(k, OSSL_PKEY_PARAM_RSA_N);
    auto e = get_bn(k, OSSL_PKEY_PARAM_RSA_E);
    // The blob has four bytes for the exponent, and its half-length fields need a bit length that
    // divides by 16. A key outside these limits cannot be expressed and is refused rather than
    // cut.
    if (!n || !e || BN_num_bits(e.get()) > 32 || bits % 16) return NTE_BAD_KEY;
    std::size_t b8 = bits / 8, b16 = bits / 16;
    std::size_t size = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + b8 + (priv ? 5 * b16 + b8 : 0);
    out.resize(size);
    BLOBHEADER h{priv ? PRIVATEKEYBLOB : PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, alg};
    RSAPUBKEY r{priv ? RSA2_MAGIC : RSA1_MAGIC, bits, DWORD(BN_get_word(e.get()))};
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &r, sizeof r);
    BYTE* p = out.data() + sizeof h + sizeof r;
    if (!bn_le(n.get(), p, b8)) return NTE_BAD_KEY;
    p += b8;
    if (!priv) return 0;
    static const char* const names[5] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (const char* name : names) {
        auto v = get_bn(k, name);
        if (!v || !bn_le(v.get(), p, b16)) return NTE_BAD_KEY;
        p += b16;
    }
    // The private exponent comes last and takes the full modulus length, unlike the five
    // half-length parts before it.
    auto d = get_bn(k, OSSL_PKEY_PARAM_RSA_D);
    if (!d || !bn_le(d.get(), p, b8)) return NTE_BAD_KEY;
    return 0;
}

// Reads a PUBLICKEYBLOB or PRIVATEKEYBLOB (header already checked): the
// length must be exactly what the bit length says.
DWORD rsa_from_blob(const BYTE* data, DWORD len, bool priv, PkeyPtr& out) {
    if (len < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return NTE_BAD_DATA;
    RSAPUBKEY r;
    std::memcpy(&r, data + sizeof(BLOBHEADER), sizeof r);
    if (r.magic != (priv ? RSA2_MAGIC : RSA1_MAGIC)) return NTE_BAD_DATA;
    // These bounds come before any size arithmetic, so the lengths worked out below stay small and
    // the halves come out even. They match the range that the algorithm table gives for RSA.
    if (r.bitlen < 512 || r.bitlen > 16384 || r.bitlen % 16 || r.pubexp == 0) return NTE_BAD_DATA;
    std::size_t b8 = r.bitlen / 8, b16 = r.bitlen / 16;
    std::size_t want = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + b8 + (priv ? 5 * b16 + b8 : 0);
    // An exact match means the reads below stay inside the input and nothing trails the key. It
    // also lets an accepted blob be exported again with the same length.
    if (len != want) return NTE_BAD_LEN;
    const BYTE* p = data + sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    BnPtr n(BN_lebin2bn(p, int(b8), nullptr));
    BnPtr e(BN_new());
    if (!n || !e || !BN_set_word(e.get(), r.pubexp)) return NTE_NO_MEMORY;
    // The modulus has the length the blob states.
    if (BN_num_bits(n.get()) != int(r.bitlen)) return NTE_BAD_DATA;
    p += b8;
    if (!priv) {
        out = rsa_from(n.get(), e.get(), nullptr);
        return out ? 0 : NTE_BAD_DATA;
    }
    BnPtr parts[6];
    // Blob order: p, q, dp, dq, qinv, d; the builder wants d first.
    for (int i = 0; i < 5; ++i, p += b16) parts[i + 1].reset(BN_lebin2bn(p, int(b16), nullptr));
    parts[0].reset(BN_lebin2bn(p, int(b8), nullptr));
    const BIGNUM* raw[6];
    for (int i = 0; i < 6; ++i) {
        if (!parts[i]) return NTE_NO_MEMORY;
        // A zero part cannot belong to a working RSA key, so it is refused here before the numbers
        // reach libcrypto.
        if (BN_is_zero(parts[i].get())) return NTE_BAD_DATA;
        raw[i] = parts[i].get();
    }
    out = rsa_from(n.get(), e.get(), raw);
    return out ? 0 : NTE_BAD_DATA;
}

// RSA encryption (PKCS#1 v1.5, or OAEP) into k bytes, reversed.
DWORD rsa_encrypt(EVP_PKEY* k, bool oaep, const BYTE* in, std::size_t n, std::vector<BYTE>& out) {
    PctxPtr pc(EVP_PKEY_CTX_new_from_pkey(libctx(), k, nullptr));
    if (!pc || EVP_PKEY_encrypt_init(pc.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pc.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0)
        return NTE_FAIL;
    std::size_t size = rsa_bytes(k);
    // PKCS#1 v1.5 costs at least 11 bytes and OAEP with SHA-1 costs 42. A 2048-bit key thus takes
    // up to 245 or 214 bytes. The smallest key the provider accepts has 64 bytes, so the
    // subtraction does not wrap.
    if (n > size - (oaep ? 42 : 11)) return NTE_BAD_LEN;
    std::vector<BYTE> big(size);
    if (EVP_PKEY_encrypt(pc.get(), big.data(), &size, in, n) <= 0) return NTE_FAIL;
    out.resize(size);
    reverse_into(big.data(), size, out.data());
    return 0;
}

// RSA decryption of k reversed bytes.
DWORD rsa_decrypt(EVP_PKEY* k, bool oaep, const BYTE* in, std::size_t n, SecureBuffer& out) {
    std::size_t size = rsa_bytes(k);
    // The input must be exactly one RSA block. This also keeps the reversal below inside the
    // buffer, which was sized from the key and not from the input.
    if (n != size) return NTE_BAD_DATA;
    std::vector<BYTE> big(size);
    reverse_into(in, n, big.data());
    PctxPtr pc(EVP_PKEY_CTX_new_from_pkey(libctx(), k, nullptr));
    if (!pc || EVP_PKEY_decrypt_init(pc.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pc.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0)
        return NTE_FAIL;
    // The plaintext length is unknown until the padding has been removed, so the buffer starts at
    // the block size and is cut to the real length after success.
    out.resize(size);
    if (EVP_PKEY_decrypt(pc.get(), out.data(), &size, big.data(), big.size()) <= 0) {
        out.clear();
        return NTE_BAD_DATA;
    }
    out.resize(size);
    return 0;
}

// ---- session keys -------------------------------------------------------

std::size_t block_bytes(ALG_ID alg) {
    switch (alg) {
    case CALG_AES_128: case CALG_AES_192: case CALG_AES_256: return 16;
    case CALG_DES: case CALG_3DES: case CALG_3DES_112: case CALG_RC2: return 8;
    default: return 0;
    }
}

// The key bytes an algorithm takes for a size in bits.
std::size_t key_bytes(ALG_ID alg, DWORD bits) {
    switch (alg) {
    case CALG_DES: return 8;
    case CALG_3DES_112: return 16;
    case CALG_3DES: return 24;
    default: return bits / 8;
    }
}

// Checks the length of key bytes that came from a blob. RC2 and RC4 accept 5 to 16 bytes, an AES
// variant only its own size, and the DES family its fixed stored length.
bool key_length_ok(const AlgInfo& a, std::size_t bytes) {
    if (a.alg == CALG_DES || a.alg == CALG_3DES || a.alg == CALG_3DES_112)
        return bytes == key_bytes(a.alg, 0);
    return bytes * 8 >= a.min_bits && bytes * 8 <= a.max_bits;
}

void set_odd_parity(SecureBuffer& k) {
    for (auto& b : k) {
        BYTE v = b & 0xFE;
        // Sets the lowest bit so that each byte has an odd number of ones. 0x00 becomes 0x01,
        // while 0x03 is first cleared to 0x02, which already has one bit set, and stays 0x02.
        v |= BYTE(~__builtin_parity(v) & 1);
        b = v;
    }
}

// The name depends on the mode, so a change of mode takes effect only when a new run fetches the
// cipher again. RC4 ignores the mode. Null means an unknown algorithm or one that libcrypto does
// not provide.
CipherPtr fetch_cipher(const Key& k) {
    const char* name = nullptr;
    bool ecb = k.mode == CRYPT_MODE_ECB;
    switch (k.alg) {
    case CALG_AES_128: name = ecb ? "AES-128-ECB" : "AES-128-CBC"; break;
    case CALG_AES_192: name = ecb ? "AES-192-ECB" : "AES-192-CBC"; break;
    case CALG_AES_256: name = ecb ? "AES-256-ECB" : "AES-256-CBC"; break;
    case CALG_DES: name = ecb ? "DES-ECB" : "DES-CBC"; break;
    case CALG_3DES: name = ecb ? "DES-EDE3-ECB" : "DES-EDE3-CBC"; break;
    case CALG_3DES_112: name = ecb ? "DES-EDE-ECB" : "DES-EDE-CBC"; break;
    case CALG_RC2: name = ecb ? "RC2-ECB" : "RC2-CBC"; break;
    case CALG_RC4: name = "RC4"; break;
    default: return nullptr;
    }
    return CipherPtr(EVP_CIPHER_fetch(libctx(), name, nullptr));
}

// Takes over the secret and gives the key its starting state: a zero IV, CBC mode and PKCS#5
// padding. The caller must have checked the length, as none of it is checked here.
std::unique_ptr<Key> new_session_key(Context* ctx, const AlgInfo& a, SecureBuffer secret, bool exportable) {
    auto k = std::make_unique<Key>();
    k->ctx = ctx;
    k->alg = a.alg;
    k->exportable = exportable;
    k->secret = std::move(secret);
    k->iv.assign(block_bytes(a.alg), 0);
    // Read from the key's own member because the parameter has already been moved from. A 16-byte
    // RC2 key starts with 128 effective bits.
    k->effective_bits = DWORD(k->secret.size() * 8);
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC |
                     (exportable ? CRYPT_EXPORT : 0);
    return k;
}

// Shares the RSA key instead of copying it. Priv records whether the private half may be used
// through this handle, so decryption and private export can be refused without asking libcrypto.
std::unique_ptr<Key> new_rsa_key(Context* ctx, ALG_ID alg, SharedPkey pkey, bool priv, bool exportable) {
    auto k = std::make_unique<Key>();
    k->ctx = ctx;
    k->alg = alg;
    k->pkey = std::move(pkey);
    k->has_private = priv;
    k->exportable = exportable;
    k->permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC |
                     (exportable ? CRYPT_EXPORT : 0);
    return k;
}

// Starts a message with the key's IV; padding is ours (PKCS#5), so that a
// call that is not final gives back all of its bytes.
DWORD start_run(Key& k, bool encrypt) {
    auto cipher = fetch_cipher(k);
    if (!cipher) return NTE_BAD_ALGID;
    CipherCtxPtr c(EVP_CIPHER_CTX_new());
    // The first initialisation sets only the cipher and the direction. RC2 and RC4 keys vary in
    // length, so the length, and for RC2 the effective bits, must be in place before the second
    // initialisation loads the key.
    if (!c || !EVP_CipherInit_ex2(c.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr)) return NTE_FAIL;
    if (!EVP_CIPHER_CTX_set_key_length(c.get(), int(k.secret.size()))) return NTE_BAD_KEY;
    if (k.alg == CALG_RC2 &&
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_SET_RC2_KEY_BITS, int(k.effective_bits), nullptr) <= 0)
        return NTE_BAD_KEY;
    // The IV is read from the key and not changed by the run, so the next message begins with the
    // same IV unless KP_IV sets another one.
    const BYTE* iv = k.iv.empty() || k.mode == CRYPT_MODE_ECB ? nullptr : k.iv.data();
    if (!EVP_CipherInit_ex2(c.get(), nullptr, k.secret.data(), iv, encrypt ? 1 : 0, nullptr)) return NTE_BAD_KEY;
    // With libcrypto's padding on, decryption would hold back the last block until a final call.
    // With it off, whole blocks go in and the same number of bytes comes out.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    // The run is stored only after every step has succeeded, so a failure leaves no half-prepared
    // cipher in the key.
    k.run = std::move(c);
    k.run_encrypt = encrypt;
    return 0;
}

// Works in place on the caller's buffer. For a block cipher n must be a multiple of the block; the
// callers see to that, and the comparison of lengths catches a partial block that libcrypto would
// keep back.
DWORD run_update(Key& k, BYTE* data, std::size_t n) {
    int out = 0;
    if (n && !EVP_CipherUpdate(k.run.get(), data, &out, data, int(n))) return NTE_BAD_DATA;
    return std::size_t(out) == n ? 0 : NTE_BAD_DATA;
}

// ---- hashes -------------------------------------------------------------

DWORD hash_size(ALG_ID alg) {
    switch (alg) {
    case CALG_MD5: return 16;
    case CALG_SHA1: return 20;
    case CALG_SSL3_SHAMD5: return 36;
    case CALG_SHA_256: return 32;
    case CALG_SHA_384: return 48;
    case CALG_SHA_512: return 64;
    default: return 0;
    }
}

// Returns a running digest, or null if the algorithm cannot be fetched or started. The fetched
// EVP_MD may be freed on return because the context holds its own reference.
MdCtxPtr md_start(const char* name) {
    MdPtr md(EVP_MD_fetch(libctx(), name, nullptr));
    MdCtxPtr c(EVP_MD_CTX_new());
    if (!md || !c || !EVP_DigestInit_ex2(c.get(), md.get(), nullptr)) return nullptr;
    return c;
}

// The value, finishing the hash on first ask.
DWORD hash_value(Hash& h) {
    if (h.finished) return 0;
    BYTE buf[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    h.value.clear();
    // The order fixes the layout of the combined value, with MD5 before SHA-1. Single hashes leave
    // the second context null, and it is skipped.
    for (EVP_MD_CTX* c : {h.md.get(), h.md2.get()}) {
        if (!c) continue;
        if (!EVP_DigestFinal_ex(c, buf, &n)) return NTE_FAIL;
        h.value.insert(h.value.end(), buf, buf + n);
    }
    h.finished = true;
    return 0;
}

// ---- containers ---------------------------------------------------------

std::string hex_name(const std::string& name) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : name) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Accepts just what hex_name writes, that is lowercase digits in pairs. An odd length or another
// character gives nullopt, which makes the container listing pass over foreign files.
std::optional<std::string> unhex_name(const std::string& s) {
    if (s.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = v(s[i]), lo = v(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi << 4 | lo);
    }
    return out;
}

std::filesystem::path container_file(const std::string& name) {
    return vesk::capi::soft::container_dir() / (hex_name(name) + ".key");
}

// The sealed container file holds records, each
//   u32 key spec, u32 exportable, u32 length, PRIVATEKEYBLOB of that length
// after the 4 bytes "VCK1". A record that breaks this layout refuses the
// whole file.
DWORD save_container(const Context& c) {
    SecureBuffer plain("VCK1");
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        const SharedPkey& k = spec == AT_KEYEXCHANGE ? c.exchange : c.signature;
        if (!k) continue;
        SecureBuffer blob;
        if (DWORD rc = rsa_blob(k.get(), spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN, true, blob))
            return rc;
        DWORD head[3] = {spec, DWORD((spec == AT_KEYEXCHANGE ? c.exchange_exportable : c.signature_exportable) ? 1 : 0),
                         DWORD(blob.size())};
        plain.append(head, sizeof head);
        plain.append(blob.data(), blob.size());
    }
    std::vector<std::uint8_t> sealed;
    // A non-zero result means the sealing failed. Nothing has been touched on disk at this point,
    // so an existing container file stays as it was.
    if (vesk::dpapi::protect(vesk::dpapi::Scope::user, plain.span(), sealed)) return NTE_FAIL;
    auto dir = vesk::capi::soft::container_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code of the directory creation is not looked at, because this call fails as well
    // when the directory is absent. It also narrows the mode of a directory that already existed.
    if (::chmod(dir.c_str(), 0700) != 0) return NTE_FAIL;
    auto file = container_file(c.container);
    // The data goes to a neighbouring file and is flushed before the rename puts it in place, so a
    // reader opens either the old container or the complete new one. The temporary name does not
    // end in ".key", which keeps it out of the container listing.
    auto tmp = file;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return NTE_FAIL;
    bool ok = ::write(fd, sealed.data(), sealed.size()) == ssize_t(sealed.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return NTE_FAIL;
    }
    return 0;
}

DWORD load_container(Context& c) {
    auto file = container_file(c.container);
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A file that cannot be opened gives NTE_BAD_KEYSET, while one that opens but cannot be used
    // gives NTE_KEYSET_ENTRY_BAD, so callers can tell an absent container from a damaged one.
    if (fd < 0) return NTE_BAD_KEYSET;
    struct stat st{};
    std::vector<std::uint8_t> sealed;
    // The checks use the open descriptor, so they concern the very file that is read. It must be a
    // regular file owned by the effective user, and its size is bounded before memory is set aside
    // for it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        std::size_t(st.st_size) <= vesk::dpapi::kMaxPlain + vesk::dpapi::kOverhead) {
        sealed.resize(std::size_t(st.st_size));
        // A short read clears the buffer, which the empty test below then treats in the same way
        // as a file that failed the checks.
        if (::read(fd, sealed.data(), sealed.size()) != ssize_t(sealed.size())) sealed.clear();
    }
    ::close(fd);
    SecureBuffer plain;
    if (sealed.empty() || vesk::dpapi::unprotect(vesk::dpapi::Scope::user, sealed, plain))
        return NTE_KEYSET_ENTRY_BAD;
    if (plain.size() < 4 || std::memcmp(plain.data(), "VCK1", 4) != 0) return NTE_KEYSET_ENTRY_BAD;
    std::size_t pos = 4;
    // Reads records until the data ends exactly on a record boundary. A file with no record is
    // valid and leaves both slots empty; if a key spec occurs twice, the later record replaces the
    // earlier one.
    while (pos < plain.size()) {
        DWORD head[3];
        if (plain.size() - pos < sizeof head) return NTE_KEYSET_ENTRY_BAD;
        std::memcpy(head, plain.data() + pos, sizeof head);
        pos += sizeof head;
        // Comparing with the bytes that remain, instead of adding to pos, avoids overflow for a
        // huge length and keeps the blob reader inside the buffer.
        if (head[2] > plain.size() - pos || head[2] < sizeof(BLOBHEADER)) return NTE_KEYSET_ENTRY_BAD;
        PkeyPtr k;
        if (rsa_from_blob(plain.data() + pos, head[2], true, k)) return NTE_KEYSET_ENTRY_BAD;
        pos += head[2];
        if (head[0] == AT_KEYEXCHANGE) {
            c.exchange = share(k.release());
            c.exchange_exportable = head[1] != 0;
        } else if (head[0] == AT_SIGNATURE) {
            c.signature = share(k.release());
            c.signature_exportable = head[1] != 0;
        } else {
            return NTE_KEYSET_ENTRY_BAD;
        }
    }
    return 0;
}

// Names the container used when the caller gives none: the effective user's login name, or
// "default" when the user database has no entry or the lookup fails.
std::string default_container() {
    struct passwd pw{}, *res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
    return "default";
}

// Puts an RSA key into the context's slot and, unless the context is a
// verification context (whose keys live as long as it), the container file.
DWORD store_in_container(Context* ctx, DWORD spec, const SharedPkey& k, bool exportable) {
    if (spec == AT_KEYEXCHANGE) {
        ctx->exchange = k;
        ctx->exchange_exportable = exportable;
    } else {
        ctx->signature = k;
        ctx->signature_exportable = exportable;
    }
    return ctx->verify ? 0 : save_container(*ctx);
}

// Maps everything but CALG_RSA_SIGN to the exchange slot, so callers must already know that the
// algorithm is an RSA one.
DWORD spec_of(ALG_ID alg) { return alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE; }

// The CryptoAPI derivation of key bytes from a hash value: the value itself
// when it is long enough, else the two hashes of it XORed into 64 bytes of
// 0x36 and of 0x5C.
DWORD derive_bytes(Hash& h, std::size_t need, SecureBuffer& out) {
    if (DWORD rc = hash_value(h)) return rc;
    if (h.value.size() >= need) {
        out.assign(h.value.data(), need);
        return 0;
    }
    // The combined 36-byte SSL3 value has no single digest to extend it with, but it is longer
    // than the largest session key in the table, 32 bytes, and so leaves through the branch above.
    const char* name = md_name(h.alg);
    if (!name) return NTE_BAD_HASH;
    out.clear();
    for (BYTE pad : {BYTE(0x36), BYTE(0x5C)}) {
        BYTE buf[64];
        std::memset(buf, pad, sizeof buf);
        // The pad bytes beyond the hash value stay unchanged; with a 20-byte SHA-1 value the last
        // 44 bytes of the block are plain padding.
        for (std::size_t i = 0; i < h.value.size() && i < 64; ++i) buf[i] ^= h.value[i];
        auto c = md_start(name);
        BYTE d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (!c || !EVP_DigestUpdate(c.get(), buf, sizeof buf) || !EVP_DigestFinal_ex(c.get(), d, &n)) return NTE_FAIL;
        out.append(d, n);
        vesk::secure_wipe(d, sizeof d);
    }
    if (out.size() < need) return NTE_BAD_LEN;
    out.resize(need);
    return 0;
}

// Bits of 0 select the default size. Parity is set after the random bytes are drawn, since
// DES-type keys carry it in the lowest bit of each byte.
DWORD gen_secret(const AlgInfo& a, DWORD bits, SecureBuffer& out) {
    if (bits == 0) bits = a.default_bits;
    if (bits < a.min_bits || bits > a.max_bits || bits % 8) return NTE_BAD_FLAGS;
    out.resize(key_bytes(a.alg, bits));
    if (RAND_bytes_ex(libctx(), out.data(), out.size(), 0) != 1) return NTE_FAIL;
    if (a.alg == CALG_DES || a.alg == CALG_3DES || a.alg == CALG_3DES_112) set_odd_parity(out);
    return 0;
}

} // namespace

// ---- the entries --------------------------------------------------------

VESK_CP_ENTRIES(VESK_CP_DECLARE)

#define GET_CONTEXT(c)                                                                                            \
    Context* c = context_of(hProv);                                                                               \
    if (!c) return fail(NTE_BAD_UID)

BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, VTableProvStruc* pVTable) {
    // Sets up a context or, with CRYPT_DELETEKEYSET, removes a container without making one. The
    // new context enters the live set only after its container has been created or loaded, so an
    // error leaves no handle behind.
    if (!phProv) return fail(ERROR_INVALID_PARAMETER);
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT;
    if (dwFlags & ~known) return fail(NTE_BAD_FLAGS);
    auto c = std::make_unique<Context>();
    // Any provider type other than PROV_RSA_FULL, or a missing table, gives the AES type. The
    // choice decides whether alg_info offers SHA-2 and AES.
    c->type = pVTable && pVTable->dwProvType == PROV_RSA_FULL ? PROV_RSA_FULL : PROV_RSA_AES;
    c->prov_name = pVTable && pVTable->pszProvName ? pVTable->pszProvName
                   : c->type == PROV_RSA_AES ? kEnhancedAesProvider
                                             : kEnhancedProvider;
    // CRYPT_VERIFYCONTEXT is made of several bits, so all of them must be present; a plain
    // non-zero test would accept some of them as the whole flag.
    c->verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    if (c->verify && (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) return fail(NTE_BAD_FLAGS);
    if (!c->verify) {
        c->container = szContainer && *szContainer ? szContainer : default_container();
        if (c->container.size() > 260) return fail(NTE_BAD_KEYSET_PARAM);
        auto file = container_file(c->container);
        std::error_code ec;
        bool exists = std::filesystem::exists(file, ec);
        if (dwFlags & CRYPT_DELETEKEYSET) {
            if (!exists) return fail(NTE_BAD_KEYSET);
            if (::unlink(file.c_str()) != 0) return fail(NTE_FAIL);
            *phProv = 0;
            return TRUE;
        }
        if (dwFlags & CRYPT_NEWKEYSET) {
            if (exists) return fail(NTE_EXISTS);
            // Writing the empty container at once makes the name exist on disk, so a later acquire
            // without flags finds it even if no key was ever generated.
            if (DWORD rc = save_container(*c)) return fail(rc);
        } else if (DWORD rc = load_container(*c)) {
            return fail(rc);
        }
    }
    std::lock_guard lock(live().mutex);
    Context* p = c.release();
    live().contexts.insert(p);
    *phProv = reinterpret_cast<HCRYPTPROV>(p);
    return TRUE;
}

BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (dwFlags) return fail(NTE_BAD_FLAGS);
    std::vector<Key*> keys;
    std::vector<Hash*> hashes;
    {
        std::lock_guard lock(live().mutex);
        auto* c = reinterpret_cast<Context*>(hProv);
        // Erasing the handle tests it and retires it in one step under the lock, so of two threads
        // that release the same context only one goes on to free it.
        if (!live().contexts.erase(c)) return fail(NTE_BAD_UID);
        // Handles left open are collected and taken out of the sets while the lock is held, so no
        // lookup can find them after the context is gone. They are deleted after the lock is
        // released; their destructors do not use the context pointer.
        std::erase_if(live().keys, [&](Key* k) { return k->ctx == c ? (keys.push_back(k), true) : false; });
        std::erase_if(live().hashes, [&](Hash* h) { return h->ctx == c ? (hashes.push_back(h), true) : false; });
        delete c;
    }
    for (Key* k : keys) delete k;
    for (Hash* h : hashes) delete h;
    return TRUE;
}

BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    GET_CONTEXT(c);
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    // The upper half of the flags carries the key length and the lower half the options.
    // 0x08000001 asks for 2048 bits and CRYPT_EXPORTABLE; 0 in the upper half means the default
    // length.
    DWORD bits = dwFlags >> 16;
    bool exportable = dwFlags & CRYPT_EXPORTABLE;
    // Callers may pass a key spec in place of an algorithm. It is translated before the table
    // lookup, which knows the algorithm identifiers only.
    if (Algid == AT_KEYEXCHANGE) Algid = CALG_RSA_KEYX;
    if (Algid == AT_SIGNATURE) Algid = CALG_RSA_SIGN;
    const AlgInfo* a = alg_info(c, Algid);
    if (!a || a->kind == Kind::hash) return fail(NTE_BAD_ALGID);
    if (a->kind == Kind::rsa) {
        if (bits == 0) bits = a->default_bits;
        // RSA lengths must divide by 16, not just by 8, because the blob that stores the key
        // splits it into halves of whole bytes.
        if (bits < a->min_bits || bits > a->max_bits || bits % 16) return fail(NTE_BAD_FLAGS);
        auto k = rsa_generate(bits);
        if (!k) return fail(NTE_FAIL);
        SharedPkey shared = share(k.release());
        // The key goes into the context's slot and the container before a handle is given out, so
        // the caller receives no handle to a key whose saving failed.
        if (DWORD rc = store_in_container(c, spec_of(Algid), shared, exportable)) return fail(rc);
        *phKey = hand_out(new_rsa_key(c, Algid, shared, true, exportable));
        return TRUE;
    }
    SecureBuffer secret;
    if (DWORD rc = gen_secret(*a, bits, secret)) return fail(rc);
    *phKey = hand_out(new_session_key(c, *a, std::move(secret), exportable));
    return TRUE;
}

BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hBaseData);
    if (!h) return fail(NTE_BAD_HASH);
    if (!phKey) return fail(ERROR_INVALID_PARAMETER);
    const AlgInfo* a = alg_info(c, Algid);
    if (!a || a->kind == Kind::hash || a->kind == Kind::rsa) return fail(NTE_BAD_ALGID);
    DWORD bits = dwFlags >> 16;
    if (bits == 0) bits = a->default_bits;
    if (bits < a->min_bits || bits > a->max_bits || bits % 8) return fail(NTE_BAD_FLAGS);
    SecureBuffer secret;
    // The same hash value, algorithm and size always give the same key. This step also closes the
    // hash, as reading its value would.
    if (DWORD rc = derive_bytes(*h, key_bytes(Algid, bits), secret)) return fail(rc);
    // Parity bits are not part of the key's strength but belong to the stored form, so derived DES
    // keys get them just as generated ones do.
    if (Algid == CALG_DES || Algid == CALG_3DES || Algid == CALG_3DES_112) set_odd_parity(secret);
    *phKey = hand_out(new_session_key(c, *a, std::move(secret), dwFlags & CRYPT_EXPORTABLE));
    return TRUE;
}

BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    GET_CONTEXT(c);
    Key* k = nullptr;
    {
        // Lookup and removal share one lock here, unlike a call to key_of followed by an erase,
        // which would let two threads both find the key and both delete it.
        std::lock_guard lock(live().mutex);
        auto* p = reinterpret_cast<Key*>(hKey);
        if (!live().keys.count(p) || p->ctx != c) return fail(NTE_BAD_KEY);
        live().keys.erase(p);
        k = p;
    }
    // For an RSA key this drops one reference; the context's slot and other handles can still hold
    // the key itself.
    delete k;
    return TRUE;
}

BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    GET_CONTEXT(c);
    Key* k = key_of(c, hKey);
    if (!k) return fail(NTE_BAD_KEY);
    if (!pbData) return fail(ERROR_INVALID_PARAMETER);
    DWORD v = 0;
    // Read for every parameter before its kind is known, so the buffer must have at least four
    // bytes even for one that is later refused.
    std::memcpy(&v, pbData, sizeof v);
    bool session = !k->pkey;
    switch (dwParam) {
    case KP_IV:
        if (!session || k->iv.empty()) return fail(NTE_BAD_TYPE);
        // The interface passes no length for the IV, so the caller must supply a whole block: 16
        // bytes for AES, 8 for the DES family and RC2.
        std::memcpy(k->iv.data(), pbData, k->iv.size());
        // The IV is read when a run starts, so a message under way is dropped; otherwise the new
        // IV would wait until that message had ended. The mode and the effective length below need
        // the same reset.
        k->run.reset();
        return TRUE;
    case KP_MODE:
        if (!session || k->iv.empty()) return fail(NTE_BAD_TYPE);
        if (v != CRYPT_MODE_CBC && v != CRYPT_MODE_ECB) return fail(NTE_BAD_DATA);
        k->mode = v;
        k->run.reset();
        return TRUE;
    case KP_PADDING:
        // PKCS#5 is the one padding offered and is already set, so the request is checked but
        // changes nothing.
        if (v != PKCS5_PADDING) return fail(NTE_BAD_DATA);
        return TRUE;
    case KP_EFFECTIVE_KEYLEN:
        if (k->alg != CALG_RC2) return fail(NTE_BAD_TYPE);
        if (v < 40 || v > 1024) return fail(NTE_BAD_DATA);
        k->effective_bits = v;
        k->run.reset();
        return TRUE;
    case KP_PERMISSIONS:
        // Export can be given up, never gained.
        if ((v & CRYPT_EXPORT) && !k->exportable) return fail(NTE_BAD_DATA);
        k->permissions = v;
        // Once the export bit is left out, exportable turns false and the test above refuses to
        // bring it back for this handle. Other handles of the same key have their own flag.
        k->exportable = k->exportable && (v & CRYPT_EXPORT);
        return TRUE;
    default:
        return fail(NTE_BAD_TYPE);
    }
}

BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    GET_CONTEXT(c);
    Key* k = key_of(c, hKey);
    if (!k) return fail(NTE_BAD_KEY);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    bool session = !k->pkey;
    switch (dwParam) {
    case KP_ALGID: return put_dword(pbData, pdwDataLen, k->alg);
    case KP_KEYLEN:
        // DES-type keys report their nominal strength, so an 8-byte DES key says 56 and not 64.
        // Other session keys report their stored length and RSA keys the modulus length.
        return put_dword(pbData, pdwDataLen,
                         session ? (k->alg == CALG_DES ? 56 : k->alg == CALG_3DES_112 ? 112 : k->alg == CALG_3DES ? 168
                                                                                          : DWORD(k->secret.size() * 8))
                                 : DWORD(EVP_PKEY_get_bits(k->pkey.get())));
    case KP_BLOCKLEN:
        // RC4 has no block and reports 0; for RSA the block is as long as the modulus.
        return put_dword(pbData, pdwDataLen,
                         session ? DWORD(block_bytes(k->alg) * 8) : DWORD(EVP_PKEY_get_bits(k->pkey.get())));
    case KP_IV:
        if (!session || k->iv.empty()) return fail(NTE_BAD_TYPE);
        return put(pbData, pdwDataLen, k->iv.data(), k->iv.size());
    case KP_MODE:
        if (!session || k->iv.empty()) return fail(NTE_BAD_TYPE);
        return put_dword(pbData, pdwDataLen, k->mode);
    case KP_PADDING:
        if (!session) return fail(NTE_BAD_TYPE);
        return put_dword(pbData, pdwDataLen, k->padding);
    case KP_EFFECTIVE_KEYLEN:
        if (k->alg != CALG_RC2) return fail(NTE_BAD_TYPE);
        return put_dword(pbData, pdwDataLen, k->effective_bits);
    case KP_PERMISSIONS: return put_dword(pbData, pdwDataLen, k->permissions);
    default: return fail(NTE_BAD_TYPE);
    }
}

BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    GET_CONTEXT(c);
    return fail(NTE_BAD_TYPE);
}

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    GET_CONTEXT(c);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    // The size includes the terminating zero, both in the answer to a size query and in the bytes
    // copied.
    auto text = [&](const std::string& s) { return put(pbData, pdwDataLen, s.c_str(), s.size() + 1); };
    switch (dwParam) {
    case PP_NAME: return text(c->prov_name);
    case PP_VERSION: return put_dword(pbData, pdwDataLen, 0x0200);
    case PP_PROVTYPE: return put_dword(pbData, pdwDataLen, c->type);
    case PP_IMPTYPE: return put_dword(pbData, pdwDataLen, CRYPT_IMPL_SOFTWARE);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (c->verify) return fail(NTE_BAD_KEYSET);
        return text(c->container);
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
        // The plain and the extended listing keep separate positions. The loop below skips the
        // rows that this provider type does not offer, so a PROV_RSA_FULL context does not list
        // AES or SHA-2.
        std::size_t& pos = dwParam == PP_ENUMALGS ? c->enum_pos : c->enum_ex_pos;
        std::size_t at = dwFlags & CRYPT_FIRST ? 0 : pos;
        while (at < std::size(kAlgs) && !alg_info(c, kAlgs[at].alg)) ++at;
        if (at >= std::size(kAlgs)) return fail(ERROR_NO_MORE_ITEMS);
        const AlgInfo& a = kAlgs[at];
        BOOL ok;
        if (dwParam == PP_ENUMALGS) {
            PROV_ENUMALGS e{};
            e.aiAlgid = a.alg;
            e.dwBitLen = a.default_bits;
            e.dwNameLen = DWORD(std::strlen(a.name) + 1);
            std::memcpy(e.szName, a.name, e.dwNameLen);
            ok = put(pbData, pdwDataLen, &e, sizeof e);
        } else {
            PROV_ENUMALGS_EX e{};
            e.aiAlgid = a.alg;
            e.dwDefaultLen = a.default_bits;
            e.dwMinLen = a.min_bits;
            e.dwMaxLen = a.max_bits;
            e.dwNameLen = DWORD(std::strlen(a.name) + 1);
            std::memcpy(e.szName, a.name, e.dwNameLen);
            e.dwLongNameLen = DWORD(std::strlen(a.long_name) + 1);
            std::memcpy(e.szLongName, a.long_name, e.dwLongNameLen);
            ok = put(pbData, pdwDataLen, &e, sizeof e);
        }
        // A size query does not move on.
        if (ok && pbData) pos = at + 1;
        return ok;
    }
    case PP_ENUMCONTAINERS: {
        // CRYPT_FIRST takes a sorted snapshot of the directory, and later calls walk through it.
        // Containers made meanwhile appear after the next CRYPT_FIRST; a directory that cannot be
        // read gives an empty list and thus ERROR_NO_MORE_ITEMS.
        if (dwFlags & CRYPT_FIRST) {
            c->enum_containers.clear();
            c->enum_cont_pos = 0;
            std::error_code ec;
            for (auto& e : std::filesystem::directory_iterator(vesk::capi::soft::container_dir(), ec)) {
                std::string leaf = e.path().filename().string();
                // The length test keeps the subtraction in substr from wrapping for names shorter
                // than the extension.
                if (leaf.size() < 4 || leaf.substr(leaf.size() - 4) != ".key") continue;
                if (auto n = unhex_name(leaf.substr(0, leaf.size() - 4))) c->enum_containers.push_back(*n);
            }
            std::sort(c->enum_containers.begin(), c->enum_containers.end());
        }
        if (c->enum_cont_pos >= c->enum_containers.size()) return fail(ERROR_NO_MORE_ITEMS);
        BOOL ok = text(c->enum_containers[c->enum_cont_pos]);
        // Moves on only after a name has been copied, so a size query or a buffer that was too
        // short can be followed by another call for the same name.
        if (ok && pbData) ++c->enum_cont_pos;
        return ok;
    }
    default: return fail(NTE_BAD_TYPE);
    }
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    GET_CONTEXT(c);
    if (!phHash) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags) return fail(NTE_BAD_FLAGS);
    const AlgInfo* a = alg_info(c, Algid);
    if (!a || a->kind != Kind::hash) return fail(NTE_BAD_ALGID);
    if (hKey) return fail(NTE_BAD_KEY); // keyed hashes are not offered
    auto h = std::make_unique<Hash>();
    h->ctx = c;
    h->alg = Algid;
    // The SSL3 value joins two digests, so both run side by side over the same data. The second is
    // checked here because a null second context otherwise means a single hash; the first is
    // checked below for both cases.
    if (Algid == CALG_SSL3_SHAMD5) {
        h->md = md_start("MD5");
        h->md2 = md_start("SHA1");
        if (!h->md2) return fail(NTE_FAIL);
    } else {
        h->md = md_start(md_name(Algid));
    }
    if (!h->md) return fail(NTE_FAIL);
    *phHash = hand_out(std::move(h));
    return TRUE;
}

BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    // The digest contexts are closed or overridden once a value exists, so more data could not
    // change it and is refused.
    if (h->finished) return fail(NTE_BAD_HASH_STATE);
    if (!pbData && dwDataLen) return fail(ERROR_INVALID_PARAMETER);
    for (EVP_MD_CTX* m : {h->md.get(), h->md2.get()})
        if (m && !EVP_DigestUpdate(m, pbData, dwDataLen)) return fail(NTE_FAIL);
    return TRUE;
}

BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    Key* k = key_of(c, hKey);
    // Only session keys have raw bytes to hash; an RSA handle is refused.
    if (!k || k->pkey) return fail(NTE_BAD_KEY);
    if (h->finished) return fail(NTE_BAD_HASH_STATE);
    // Big-endian (the key bytes reversed) unless CRYPT_LITTLE_ENDIAN (1).
    SecureBuffer bytes(k->secret.data(), k->secret.size());
    if (!(dwFlags & 1)) std::reverse(bytes.begin(), bytes.end());
    return CPHashData(hProv, hHash, bytes.data(), DWORD(bytes.size()), 0);
}

BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    if (!pbData) return fail(ERROR_INVALID_PARAMETER);
    // Puts a ready-made hash value in place, for instance to sign a digest computed elsewhere. No
    // length is passed, so the buffer must hold the full size of the algorithm: 32 bytes for
    // SHA-256, 36 for the SSL3 pair.
    if (dwParam != HP_HASHVAL) return fail(NTE_BAD_TYPE);
    h->value.assign(pbData, pbData + hash_size(h->alg));
    // Marks the value as final, which makes hash_value return it instead of finishing the digests
    // and overwriting it.
    h->finished = true;
    return TRUE;
}

BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    switch (dwParam) {
    case HP_ALGID: return put_dword(pbData, pdwDataLen, h->alg);
    case HP_HASHSIZE: return put_dword(pbData, pdwDataLen, hash_size(h->alg));
    case HP_HASHVAL:
        // Both size answers come before hash_value, so asking for the length does not close the
        // hash and more data may still follow.
        if (!pbData) return put(nullptr, pdwDataLen, nullptr, hash_size(h->alg));
        if (*pdwDataLen < hash_size(h->alg)) return put(pbData, pdwDataLen, nullptr, hash_size(h->alg));
        if (DWORD rc = hash_value(*h)) return fail(rc);
        return put(pbData, pdwDataLen, h->value.data(), h->value.size());
    default: return fail(NTE_BAD_TYPE);
    }
}

BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    if (pdwReserved || !phHash) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags) return fail(NTE_BAD_FLAGS);
    auto d = std::make_unique<Hash>();
    d->ctx = c;
    d->alg = h->alg;
    d->value = h->value;
    d->finished = h->finished;
    // Copies each running digest with the data it has taken so far, so the original and the
    // duplicate can go on with different input. The second pair is empty for a single hash and is
    // skipped.
    for (auto [from, to] : {std::pair{h->md.get(), &d->md}, std::pair{h->md2.get(), &d->md2}}) {
        if (!from) continue;
        to->reset(EVP_MD_CTX_new());
        if (!*to || !EVP_MD_CTX_copy_ex(to->get(), from)) return fail(NTE_FAIL);
    }
    *phHash = hand_out(std::move(d));
    return TRUE;
}

BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    GET_CONTEXT(c);
    Hash* h = nullptr;
    {
        std::lock_guard lock(live().mutex);
        auto* p = reinterpret_cast<Hash*>(hHash);
        if (!live().hashes.count(p) || p->ctx != c) return fail(NTE_BAD_HASH);
        live().hashes.erase(p);
        h = p;
    }
    delete h;
    return TRUE;
}

BOOL CPDuplicateKey(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey) {
    GET_CONTEXT(c);
    Key* k = key_of(c, hKey);
    if (!k) return fail(NTE_BAD_KEY);
    if (pdwReserved || !phKey) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags) return fail(NTE_BAD_FLAGS);
    auto d = std::make_unique<Key>();
    d->ctx = c;
    d->alg = k->alg;
    d->exportable = k->exportable;
    // The RSA key is shared, as it does not change after it is built, while the secret, the IV and
    // the settings are copied, so setting a parameter on one handle leaves the other as it was.
    d->pkey = k->pkey;
    d->has_private = k->has_private;
    d->secret = k->secret;
    d->iv = k->iv;
    d->mode = k->mode;
    d->padding = k->padding;
    d->effective_bits = k->effective_bits;
    d->permissions = k->permissions;
    *phKey = hand_out(std::move(d));
    return TRUE;
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    GET_CONTEXT(c);
    if (!phUserKey) return fail(ERROR_INVALID_PARAMETER);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
    // Returns a new handle on the key in the slot, which the caller must destroy; destroying it
    // leaves the slot alone. The handle takes the export flag that was stored with the key.
    const SharedPkey& k = dwKeySpec == AT_KEYEXCHANGE ? c->exchange : c->signature;
    if (!k) return fail(NTE_NO_KEY);
    bool exp = dwKeySpec == AT_KEYEXCHANGE ? c->exchange_exportable : c->signature_exportable;
    *phUserKey = hand_out(new_rsa_key(c, dwKeySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN, k, true, exp));
    return TRUE;
}

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                 DWORD* pdwDataLen) {
    GET_CONTEXT(c);
    Key* k = key_of(c, hKey);
    // Tested before the key result is used, because a bad key handle is answered with a length of
    // zero through this pointer.
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    if (!k) {
        *pdwDataLen = 0;
        return fail(NTE_BAD_KEY);
    }
    Key* wrap = nullptr;
    if (hPubKey && !(wrap = key_of(c, hPubKey))) {
        *pdwDataLen = 0;
        return fail(NTE_BAD_KEY);
    }
    SecureBuffer blob;
    switch (dwBlobType) {
    // A public blob needs no export permission, since that flag protects secret material only. The
    // secret forms below check it before they build anything.
    case PUBLICKEYBLOB:
        if (!k->pkey) return fail(NTE_BAD_KEY);
        if (DWORD rc = rsa_blob(k->pkey.get(), k->alg, false, blob)) return fail(rc);
        break;
    case PRIVATEKEYBLOB:
        if (!k->pkey || !k->has_private) return fail(NTE_BAD_KEY);
        if (!k->exportable) return fail(NTE_BAD_KEY_STATE);
        if (wrap) return fail(NTE_BAD_KEY); // only the plain form is offered
        if (DWORD rc = rsa_blob(k->pkey.get(), k->alg, true, blob)) return fail(rc);
        break;
    // Header, four-byte length and raw key bytes, so an AES-256 key gives 8 + 4 + 32 = 44 bytes.
    case PLAINTEXTKEYBLOB: {
        if (k->pkey) return fail(NTE_BAD_KEY);
        if (!k->exportable) return fail(NTE_BAD_KEY_STATE);
        BLOBHEADER h{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, k->alg};
        DWORD n = DWORD(k->secret.size());
        blob.append(&h, sizeof h);
        blob.append(&n, sizeof n);
        blob.append(k->secret.data(), n);
        break;
    }
    case SIMPLEBLOB: {
        if (k->pkey) return fail(NTE_BAD_KEY);
        // Wrapping uses only the public half, so a handle from an imported public blob is enough.
        if (!wrap || !wrap->pkey) return fail(NTE_BAD_PUBLIC_KEY);
        if (!k->exportable) return fail(NTE_BAD_KEY_STATE);
        std::vector<BYTE> sealed;
        // The blob is built anew on each call, a size query included. The random padding makes the
        // bytes differ between calls, but the length stays 8 + 4 + the modulus size, so the size
        // reported earlier remains right.
        if (DWORD rc = rsa_encrypt(wrap->pkey.get(), false, k->secret.data(), k->secret.size(), sealed)) return fail(rc);
        BLOBHEADER h{SIMPLEBLOB, CUR_BLOB_VERSION, 0, k->alg};
        ALG_ID enc = CALG_RSA_KEYX;
        blob.append(&h, sizeof h);
        blob.append(&enc, sizeof enc);
        blob.append(sealed.data(), sealed.size());
        break;
    }
    default: return fail(NTE_BAD_TYPE);
    }
    return put(pbData, pdwDataLen, blob.data(), blob.size());
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY* phKey) {
    GET_CONTEXT(c);
    if (!pbData || !phKey) return fail(ERROR_INVALID_PARAMETER);
    // The header must be complete before it is copied and its type read; each type then checks the
    // rest of the length for itself.
    if (dwDataLen < sizeof(BLOBHEADER)) return fail(NTE_BAD_LEN);
    BLOBHEADER h;
    std::memcpy(&h, pbData, sizeof h);
    if (h.bVersion != CUR_BLOB_VERSION) return fail(NTE_BAD_VER);
    bool exportable = dwFlags & CRYPT_EXPORTABLE;
    switch (h.bType) {
    case PUBLICKEYBLOB:
    case PRIVATEKEYBLOB: {
        bool priv = h.bType == PRIVATEKEYBLOB;
        ALG_ID alg = h.aiKeyAlg == CALG_RSA_SIGN ? CALG_RSA_SIGN : CALG_RSA_KEYX;
        // The choice above falls back to CALG_RSA_KEYX for any other identifier, and this test
        // then refuses it, so only the two RSA identifiers go on.
        if (h.aiKeyAlg != CALG_RSA_SIGN && h.aiKeyAlg != CALG_RSA_KEYX) return fail(NTE_BAD_ALGID);
        PkeyPtr k;
        if (DWORD rc = rsa_from_blob(pbData, dwDataLen, priv, k)) return fail(rc);
        SharedPkey shared = share(k.release());
        // A private key takes its slot in the context and, for a named container, replaces the
        // stored key of that kind. A public key goes to its handle alone.
        if (priv)
            if (DWORD rc = store_in_container(c, spec_of(alg), shared, exportable)) return fail(rc);
        *phKey = hand_out(new_rsa_key(c, alg, shared, priv, priv && exportable));
        return TRUE;
    }
    case PLAINTEXTKEYBLOB: {
        const AlgInfo* a = alg_info(c, h.aiKeyAlg);
        if (!a || a->kind == Kind::hash || a->kind == Kind::rsa) return fail(NTE_BAD_ALGID);
        DWORD n = 0;
        // This must come before the comparison below, whose unsigned subtraction would wrap for an
        // input shorter than the header and the length field.
        if (dwDataLen < sizeof h + sizeof n) return fail(NTE_BAD_LEN);
        std::memcpy(&n, pbData + sizeof h, sizeof n);
        // The stated length must account for exactly the remaining bytes and must suit the
        // algorithm; 12 key bytes are refused for AES-128 even when the blob agrees with itself.
        if (n != dwDataLen - sizeof h - sizeof n || !key_length_ok(*a, n)) return fail(NTE_BAD_DATA);
        *phKey = hand_out(new_session_key(c, *a, SecureBuffer(pbData + sizeof h + sizeof n, n), exportable));
        return TRUE;
    }
    case SIMPLEBLOB: {
        const AlgInfo* a = alg_info(c, h.aiKeyAlg);
        if (!a || a->kind == Kind::hash || a->kind == Kind::rsa) return fail(NTE_BAD_ALGID);
        SharedPkey unwrap;
        // The private key to unwrap with is the given handle or, with none, the context's exchange
        // key. The signature key is not tried.
        if (hPubKey) {
            Key* w = key_of(c, hPubKey);
            if (!w || !w->pkey || !w->has_private) return fail(NTE_BAD_KEY);
            unwrap = w->pkey;
        } else {
            unwrap = c->exchange;
        }
        if (!unwrap) return fail(NTE_NO_KEY);
        // Four bytes after the header name the wrapping algorithm. They are stepped over, and what
        // follows must be one RSA block of the unwrapping key.
        if (dwDataLen < sizeof h + 4) return fail(NTE_BAD_LEN);
        SecureBuffer secret;
        if (DWORD rc = rsa_decrypt(unwrap.get(), false, pbData + sizeof h + 4, dwDataLen - sizeof h - 4, secret))
            return fail(rc);
        // The length is known only after decryption, so it is checked here and not from the blob.
        if (!key_length_ok(*a, secret.size())) return fail(NTE_BAD_DATA);
        *phKey = hand_out(new_session_key(c, *a, std::move(secret), exportable));
        return TRUE;
    }
    default: return fail(NTE_BAD_TYPE);
    }
}

BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen, DWORD dwBufLen) {
    GET_CONTEXT(c);
    Key* k = key_of(c, hKey);
    if (!k) return fail(NTE_BAD_KEY);
    Hash* h = hHash ? hash_of(c, hHash) : nullptr;
    if (hHash && !h) return fail(NTE_BAD_HASH);
    if (!pdwDataLen) return fail(ERROR_INVALID_PARAMETER);
    DWORD n = *pdwDataLen;
    // The hash takes the plaintext, so this has to happen before the buffer is encrypted in place.
    // A size query passes no data and hashes nothing.
    if (pbData && h && !CPHashData(hProv, hHash, pbData, n, 0)) return FALSE;
    // RSA encrypts one block per call and keeps no run, so Final plays no part. The output is as
    // long as the modulus whatever the input length.
    if (k->pkey) {
        if (k->alg != CALG_RSA_KEYX && k->alg != CALG_RSA_SIGN) return fail(NTE_BAD_KEY);
        DWORD size = rsa_bytes(k->pkey.get());
        if (!pbData) return put(nullptr, pdwDataLen, nullptr, size);
        if (dwBufLen < size) {
            *pdwDataLen = size;
            return fail(ERROR_MORE_DATA);
        }
        std::vector<BYTE> out;
        if (DWORD rc = rsa_encrypt(k->pkey.get(), dwFlags & CRYPT_OAEP, pbData, n, out)) return fail(rc);
        std::memcpy(pbData, out.data(), out.size());
        *pdwDataLen = DWORD(out.size());
        return TRUE;
    }
    std::size_t block = block_bytes(k->alg);
    std::size_t total = n;
    if (block) {
        if (!Final && n % block) return fail(NTE_BAD_DATA);
        // PKCS#5 adds at least one byte, so whole blocks gain another block: with AES 20 bytes
        // become 32, 16 also become 32, and 0 become 16. RC4 has no block and keeps the input
        // length.
        if (Final) total = (n / block + 1) * block;
    }
    if (!pbData || dwBufLen < total) {
        *pdwDataLen = DWORD(total);
        return pbData ? fail(ERROR_MORE_DATA) : TRUE;
    }
    if (k->run && !k->run_encrypt) k->run.reset();
    if (!k->run)
        if (DWORD rc = start_run(*k, true)) return fail(rc);
    if (block && Final) {
        // The pad length is also the pad byte: 20 bytes of AES input get twelve bytes of 0x0C. The
        // buffer test above has already made room for them.
        BYTE pad = BYTE(total - n);
        std::memset(pbData + n, pad, pad);
    }
    DWORD rc = run_update(*k, pbData, total);
    // The end of a message or an error drops the run, so the next call starts again from the key's
    // IV. Otherwise the run stays and carries the chaining on to the next call.
    if (Final || rc) k->run.reset();
    if (rc) return fail(rc);
    *pdwDataLen = DWORD(total);
    return TRUE;
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen) {
    GET_CONTEXT(c);
    Key* k = key_of(c, hKey);
    if (!k) return fail(NTE_BAD_KEY);
    Hash* h = hHash ? hash_of(c, hHash) : nullptr;
    if (hHash && !h) return fail(NTE_BAD_HASH);
    // The output is not longer than the input, so no buffer length is needed. A null buffer is
    // accepted only together with a length of zero.
    if (!pdwDataLen || (!pbData && *pdwDataLen)) return fail(ERROR_INVALID_PARAMETER);
    DWORD n = *pdwDataLen;
    if (k->pkey) {
        if (!k->has_private) return fail(NTE_BAD_KEY);
        SecureBuffer plain;
        if (DWORD rc = rsa_decrypt(k->pkey.get(), dwFlags & CRYPT_OAEP, pbData, n, plain)) return fail(rc);
        std::memcpy(pbData, plain.data(), plain.size());
        *pdwDataLen = DWORD(plain.size());
    } else {
        std::size_t block = block_bytes(k->alg);
        if (block && n % block) return fail(NTE_BAD_DATA);
        if (k->run && k->run_encrypt) k->run.reset();
        if (!k->run)
            if (DWORD rc = start_run(*k, false)) return fail(rc);
        // A final call needs no closing step in libcrypto, since its padding is off and the input
        // is whole blocks; the padding is taken off below.
        DWORD rc = run_update(*k, pbData, n);
        if (Final || rc) k->run.reset();
        if (rc) return fail(rc);
        if (block && Final) {
            // PKCS#5 padding: every pad byte equals the pad length.
            if (n == 0) return fail(NTE_BAD_DATA);
            // Reads the last byte of the decrypted data. The input is a non-zero multiple of the
            // block here, so the check below can look back over a full block without leaving the
            // buffer.
            BYTE pad = pbData[n - 1];
            unsigned bad = pad == 0 || pad > block;
            // Looks at the last pad bytes of the block. A block ending in 03 03 03 gives pad 3 and
            // turns 16 bytes into 13; an ending of 02 03 03 is refused, as is a pad of 0 or one
            // longer than the block.
            for (std::size_t i = 0; i < block && !bad; ++i)
                if (i < pad) bad |= pbData[n - 1 - i] != pad;
            if (bad) return fail(NTE_BAD_DATA);
            n -= pad;
        }
        *pdwDataLen = n;
    }
    // The hash takes the plaintext after the padding is gone, which is the same data CPEncrypt
    // hashes, so both sides reach the same value.
    if (h && !CPHashData(hProv, hHash, pbData, *pdwDataLen, 0)) return FALSE;
    return TRUE;
}

// The signing setup shared by sign and verify: PKCS#1 v1.5 with the
// hash's DigestInfo, or over the bare value (CRYPT_NOHASHOID, SSL3 SHAMD5).
static PctxPtr sign_ctx(EVP_PKEY* k, const Hash& h, DWORD flags, bool sign) {
    PctxPtr pc(EVP_PKEY_CTX_new_from_pkey(libctx(), k, nullptr));
    if (!pc || (sign ? EVP_PKEY_sign_init(pc.get()) : EVP_PKEY_verify_init(pc.get())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) <= 0)
        return nullptr;
    // Setting the digest makes libcrypto put the DigestInfo in front of the value. Without it the
    // value is padded as it stands, which the 36-byte SSL3 value needs because no single digest
    // identifier describes it.
    if (!(flags & CRYPT_NOHASHOID) && h.alg != CALG_SSL3_SHAMD5) {
        MdPtr md(EVP_MD_fetch(libctx(), md_name(h.alg), nullptr));
        if (!md || EVP_PKEY_CTX_set_signature_md(pc.get(), md.get()) <= 0) return nullptr;
    }
    return pc;
}

BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                BYTE* pbSignature, DWORD* pdwSigLen) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    if (!pdwSigLen) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & ~CRYPT_NOHASHOID) return fail(NTE_BAD_FLAGS);
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
    // Signing takes the key from the context's slot, not from a handle, so the key must have been
    // generated, imported or loaded into this context first.
    const SharedPkey& k = dwKeySpec == AT_KEYEXCHANGE ? c->exchange : c->signature;
    if (!k) return fail(NTE_NO_KEY);
    std::size_t size = rsa_bytes(k.get());
    // Answers a size query or a short buffer before hash_value runs, so the hash stays open for
    // more data. Put reads no data in either case.
    if (!pbSignature || *pdwSigLen < size) return put(pbSignature, pdwSigLen, nullptr, size);
    if (DWORD rc = hash_value(*h)) return fail(rc);
    auto pc = sign_ctx(k.get(), *h, dwFlags, true);
    if (!pc) return fail(NTE_BAD_ALGID);
    std::vector<BYTE> big(size);
    if (EVP_PKEY_sign(pc.get(), big.data(), &size, h->value.data(), h->value.size()) <= 0) return fail(NTE_FAIL);
    // Libcrypto gives the signature most significant byte first; the caller gets it reversed, and
    // CPVerifySignature turns it back.
    reverse_into(big.data(), size, pbSignature);
    *pdwSigLen = DWORD(size);
    return TRUE;
}

BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen, HCRYPTKEY hPubKey,
                       LPCWSTR szDescription, DWORD dwFlags) {
    GET_CONTEXT(c);
    Hash* h = hash_of(c, hHash);
    if (!h) return fail(NTE_BAD_HASH);
    Key* k = key_of(c, hPubKey);
    if (!k || !k->pkey) return fail(NTE_BAD_KEY);
    if (!pbSignature) return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & ~CRYPT_NOHASHOID) return fail(NTE_BAD_FLAGS);
    // A signature is as long as the modulus, and any other length is a bad signature and not a
    // usage error. The hash is not closed in that case.
    if (dwSigLen != rsa_bytes(k->pkey.get())) return fail(NTE_BAD_SIGNATURE);
    if (DWORD rc = hash_value(*h)) return fail(rc);
    auto pc = sign_ctx(k->pkey.get(), *h, dwFlags, false);
    if (!pc) return fail(NTE_BAD_ALGID);
    std::vector<BYTE> big(dwSigLen);
    reverse_into(pbSignature, dwSigLen, big.data());
    // Only 1 means that the signature matches; zero and negative results, the latter for errors,
    // are both reported as a bad signature.
    if (EVP_PKEY_verify(pc.get(), big.data(), big.size(), h->value.data(), h->value.size()) != 1)
        return fail(NTE_BAD_SIGNATURE);
    return TRUE;
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    GET_CONTEXT(c);
    if (!pbBuffer && dwLen) return fail(ERROR_INVALID_PARAMETER);
    // A length of zero succeeds without touching the buffer, which may then be null. The generator
    // belongs to the module's own library context, the one gen_secret draws from too.
    if (dwLen && RAND_bytes_ex(libctx(), pbBuffer, dwLen, 0) != 1) return fail(NTE_FAIL);
    return TRUE;
}
