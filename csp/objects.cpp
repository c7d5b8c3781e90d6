/*
 * Implements the provider's key and hash objects and the handle tables through which they are
 * found. Software keys and hashes pass their work to CryptoAPI through the provider held by the
 * globals, while card keys use the key interfaces obtained from their context. A handle is entered
 * both in a process-wide table and in its context's own set, and dropping it undoes both. Signing
 * runs from CHash::Sign through the key's Sign to SignatureBlock; verifying a card signature
 * rebuilds the same block and compares. CryptoAPI callers exchange RSA numbers lowest byte first
 * while the card code works highest byte first, so the bytes are reversed at that border.
 * Functions that return a DWORD use 0 for success.
 */
#include "csp/objects.h"

#include <algorithm>
#include <cstring>

#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "csp/context.h"
#include "csp/names.h"
#include "platform/capi/host/certs.h"
#include "platform/capi/host/crypt.h"

namespace vesk::csp {

namespace {
// A plain pointer that is not deleted here; whoever calls set_globals keeps the object alive. It
// is null until then, so users test it before use.
CGlobals* g_globals = nullptr;
// One lock serves both the key and the hash table. It is recursive, so a thread that already holds
// it can enter again, and as a local static it exists by the time a table is first built.
std::recursive_mutex& object_lock() {
    static std::recursive_mutex m;
    return m;
}
DWORD last_or_fail() {
    // Callers return this straight after a failed call, and 0 would read as success, so a missing
    // error code is replaced by NTE_FAIL.
    DWORD e = vyx::GetLastError();
    return e ? e : NTE_FAIL;
}
HCRYPTPROV soft_provider() {
    CGlobals* g = globals();
    return g ? g->Provider() : 0;
}
} // namespace

CGlobals* globals() { return g_globals; }
void set_globals(CGlobals* g) { g_globals = g; }

LiveTable<CContext>& live_contexts() {
    static LiveTable<CContext> t(process_mutex());
    return t;
}
LiveTable<CKey>& live_keys() {
    static LiveTable<CKey> t(object_lock());
    return t;
}
LiveTable<CHash>& live_hashes() {
    static LiveTable<CHash> t(object_lock());
    return t;
}

// Registers the key in the table first, since that yields the handle, then records the handle in
// the context's set under the context's lock. The context must not be null. drop_key is the
// counterpart.
std::uintptr_t adopt_key(const std::shared_ptr<CContext>& context, std::shared_ptr<CKey> key) {
    std::uintptr_t h = live_keys().add(std::move(key));
    std::lock_guard g(context->Lock());
    context->Keys().insert(h);
    return h;
}

std::uintptr_t adopt_hash(const std::shared_ptr<CContext>& context, std::shared_ptr<CHash> hash) {
    std::uintptr_t h = live_hashes().add(std::move(hash));
    std::lock_guard g(context->Lock());
    context->Hashes().insert(h);
    return h;
}

// Taking the handle out of the table comes first and decides the outcome: a second drop of the
// same handle finds nothing and returns false. The context may already be gone, in which case
// there is no set to clean. The local pointer holds the key until the function ends, so this
// reference is released after the context's lock.
bool drop_key(std::uintptr_t handle) {
    auto key = live_keys().take(handle);
    if (!key) return false;
    if (auto c = key->Context()) {
        std::lock_guard g(c->Lock());
        c->Keys().erase(handle);
    }
    return true;
}

bool drop_hash(std::uintptr_t handle) {
    auto hash = live_hashes().take(handle);
    if (!hash) return false;
    if (auto c = hash->Context()) {
        std::lock_guard g(c->Lock());
        c->Hashes().erase(handle);
    }
    return true;
}

CKey::CKey(std::shared_ptr<CContext> context) : context_(std::move(context)) {}
CKey::~CKey() { tag_ = 0; }

CSoftKey::~CSoftKey() {
    if (key_) (void)CryptDestroyKey(key_);
}

namespace {

// The length protocol of the parameters the CSP answers itself.
DWORD hand_out(const void* value, DWORD size, BYTE* data, DWORD* length) {
    // A null data pointer asks for the size. A buffer that is too small is left untouched and gets
    // the needed size with ERROR_MORE_DATA: a 4-byte value offered 2 bytes sets *length to 4. The
    // length pointer itself must not be null.
    if (!data) {
        *length = size;
        return 0;
    }
    if (*length < size) {
        *length = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, value, size);
    *length = size;
    return 0;
}

void reverse_copy_into(const BYTE* in, std::size_t n, BYTE* out) { std::reverse_copy(in, in + n, out); }

// A key's DER length from its header: a SEQUENCE with a short, one-byte or
// two-byte length; 0 for anything else.
std::size_t der_sequence_length(const BYTE* d) {
    // The result includes the header. For 30 82 03 10 it is 0x310 + 4 = 788. Longer forms used for
    // a length that fits a shorter one are refused, as DER demands: 81 needs at least 0x80 and 82
    // at least 0x100. Later bytes are read only when the earlier ones call for them, up to the
    // fourth.
    if (d[0] != 0x30) return 0;
    if (d[1] < 0x80) return std::size_t(d[1]) + 2;
    if (d[1] == 0x81) return d[2] < 0x80 ? 0 : std::size_t(d[2]) + 3;
    if (d[1] == 0x82) {
        const std::size_t n = std::size_t(d[2]) << 8 | d[3];
        return n < 0x100 ? 0 : n + 4;
    }
    return 0;
}

} // namespace

// Gives the content bytes of the identifier without tag and length, which SignatureBlock adds.
// Success with an empty result means that the hash is signed bare, without a DigestInfo.
// CHash::Create also uses the return value as its test for accepted algorithms.
bool HashOid(ALG_ID alg, std::vector<BYTE>& oid) {
    switch (alg) {
    case CALG_MD5: oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}; return true;
    case CALG_SHA1: oid = {0x2B, 0x0E, 0x03, 0x02, 0x1A}; return true;
    case CALG_SSL3_SHAMD5: oid.clear(); return true;
    case CALG_SHA_256: oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}; return true;
    case CALG_SHA_384: oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}; return true;
    case CALG_SHA_512: oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}; return true;
    default: return false; // MD2 and MD4 among them: too weak to sign with
    }
}

// Builds the PKCS #1 v1.5 signature block of k bytes: 00 01, a run of FF, 00, then the DigestInfo
// or the bare hash. For SHA-1 the OID has 5 bytes and the hash 20, so the DigestInfo is 35 bytes;
// with k = 128 that leaves 128 - 35 - 3 = 90 bytes of FF.
DWORD SignatureBlock(const std::vector<BYTE>& hash, const std::vector<BYTE>& oid, std::size_t k,
                     SecureBuffer& block) {
    SecureBuffer t;
    if (!oid.empty()) {
        // DigestInfo with NULL parameters; every length fits one byte.
        const std::size_t o = oid.size(), h = hash.size();
        // The 8 counts four two-byte pieces: the inner SEQUENCE header, the OID header, the NULL
        // and the OCTET STRING header. Above 0x7F the one-byte length form would no longer do.
        // SHA-512 gives 9 + 64 + 8 = 81, well within it.
        if (o + h + 8 > 0x7F) return NTE_BAD_HASH;
        const BYTE head[] = {0x30, BYTE(o + h + 8), 0x30, BYTE(o + 4), 0x06, BYTE(o)};
        const BYTE mid[] = {0x05, 0x00, 0x04, BYTE(h)};
        t.append(head, sizeof head);
        t.append(oid.data(), o);
        t.append(mid, sizeof mid);
    }
    t.append(hash.data(), hash.size());
    // Eleven bytes are the three fixed ones plus the minimum of eight FF that the padding
    // requires. The test also keeps the subtractions below from wrapping.
    if (k < t.size() + 11) return NTE_BAD_LEN;
    block.assign(nullptr, 0);
    block.resize(k);
    BYTE* em = block.data();
    em[0] = 0x00;
    em[1] = 0x01;
    std::memset(em + 2, 0xFF, k - t.size() - 3);
    em[k - t.size() - 1] = 0x00;
    std::memcpy(em + k - t.size(), t.data(), t.size());
    return 0;
}

// Brings a big-endian number to exactly k bytes. With k = 128, a 129-byte number that starts with
// 00 loses that byte, and a 127-byte number lands at offset 1. Zeros are dropped only while the
// number is too long; if it still does not fit, the result is false and out is unchanged.
bool ToModulusLength(const Buffer& number, std::size_t k, SecureBuffer& out) {
    std::size_t skip = 0;
    while (number.size - skip > k && number.data[skip] == 0) ++skip;
    if (number.size - skip > k) return false;
    out.assign(nullptr, 0);
    out.resize(k);
    // Right-aligns the number. The bytes in front of it are not written here, so this relies on
    // resize filling new bytes with zero.
    std::memcpy(out.data() + (k - (number.size - skip)), number.data + skip, std::size_t(number.size - skip));
    return true;
}

// Records the algorithm and checks that a provider is there; the key handle comes later, from
// Generate, Derive or an import.
DWORD CSoftKey::Create(ALG_ID alg, DWORD) {
    alg_ = alg;
    return soft_provider() ? 0 : NTE_BAD_UID;
}

DWORD CSoftKey::Generate(DWORD flags) {
    HCRYPTKEY k = 0;
    if (!CryptGenKey(soft_provider(), alg_, flags, &k)) return last_or_fail();
    // The old handle goes only after the new one exists, so a failed call leaves the previous key
    // usable. Derive and both import paths keep to the same order.
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    return 0;
}

DWORD CSoftKey::Derive(CHash& base, DWORD flags) {
    HCRYPTKEY k = 0;
    if (!CryptDeriveKey(soft_provider(), alg_, base.SoftHash(), flags, &k)) return last_or_fail();
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    return 0;
}

DWORD CSoftKey::Import(const BYTE* data, DWORD length, CKey* pub, DWORD flags) {
    VESK_TRACE(TRC_DFLOW, " CSP: CSoftKey:Import: %s\n", BlobTypeName(data[0]));
    // A SIMPLEBLOB is for a card key unless a software key is named.
    if (data[0] == SIMPLEBLOB && (!pub || pub->IsCardKey())) return ImportFromCard(data, length, pub, flags);
    // The wrapping key must have a software handle; without this test a key lacking one would be
    // passed on as 0, which means no wrapping key.
    if (pub && !pub->SoftKey()) return NTE_BAD_KEY;
    HCRYPTKEY k = 0;
    // The caller's flags as given: a key is exportable only when asked.
    if (!CryptImportKey(soft_provider(), data, length, pub ? pub->SoftKey() : 0, flags, &k)) return last_or_fail();
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    // Offset 4 of the BLOBHEADER holds the algorithm of the imported key, which replaces whatever
    // Create recorded.
    if (length >= sizeof(BLOBHEADER)) std::memcpy(&alg_, data + 4, sizeof alg_);
    return 0;
}

// Unwraps a session key that was encrypted for the card key. The blob is an 8-byte BLOBHEADER, a
// 4-byte identifier of the wrapping algorithm and then the ciphertext, so a 2048-bit card key
// gives 12 + 256 = 268 bytes.
DWORD CSoftKey::ImportFromCard(const BYTE* data, DWORD length, CKey* card, DWORD flags) {
    constexpr DWORD head = sizeof(BLOBHEADER) + sizeof(ALG_ID);
    if (length <= head) return NTE_BAD_DATA;
    ALG_ID session = 0, wrap = 0;
    std::memcpy(&session, data + 4, sizeof session);
    std::memcpy(&wrap, data + sizeof(BLOBHEADER), sizeof wrap);
    VESK_TRACE(TRC_DFLOW, " CSP: CSoftKey:Import: SIMPLEBLOB %s\n", AlgIdName(session));
    std::shared_ptr<CCardKey> own;
    // With no card key named, one is made for the algorithm in the blob. It is not entered in the
    // handle tables and lives until this function returns.
    if (!card) {
        own = std::make_shared<CCardKey>(Context());
        if (DWORD rc = own->Create(wrap, 0)) return rc;
        card = own.get();
    }
    SecureBuffer plain(data + head, length - head);
    DWORD n = DWORD(plain.size());
    // Decrypts in place and sets n to the plaintext length; the buffer is then cut to that, so
    // that leftover ciphertext is not taken for key bytes.
    if (DWORD rc = card->Decrypt(plain.data(), &n, TRUE, nullptr, 0)) return rc;
    plain.resize(n);
    CGlobals* g = globals();
    if (!g) return NTE_FAIL;
    HCRYPTKEY k = 0;
    if (DWORD rc = g->ImportPlainKey(session, plain, flags, &k)) return rc;
    if (key_) (void)CryptDestroyKey(key_);
    key_ = k;
    alg_ = session;
    return 0;
}

// Takes one of two routes: a card key as the wrapping key leads to ExportForCard, which supports
// SIMPLEBLOB without flags, and the rest goes to CryptExportKey. A null pub passes 0 there, for
// blob types that need no wrapping key.
DWORD CSoftKey::Export(CKey* pub, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length) {
    if (pub && pub->IsCardKey()) {
        if (blob_type != SIMPLEBLOB) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: Unsupported blob type\n");
            *length = 0;
            return NTE_BAD_TYPE;
        }
        if (flags) {
            VESK_TRACE(TRC_VERBOSE, " CSP: CSoftKey:Export: Bad flags %x\n", flags);
            *length = 0;
            return NTE_BAD_FLAGS;
        }
        return ExportForCard(*pub, data, length);
    }
    if (pub && !pub->SoftKey()) return NTE_BAD_KEY;
    if (!CryptExportKey(key_, pub ? pub->SoftKey() : 0, blob_type, flags, data, length)) {
        *length = 0;
        return last_or_fail();
    }
    return 0;
}

// Writes the layout that ImportFromCard reads. The size depends on the card key alone, so a length
// query is answered without touching the session key: 2048 bits give 12 + 256 = 268.
DWORD CSoftKey::ExportForCard(CKey& card, BYTE* data, DWORD* length) {
    constexpr DWORD head = sizeof(BLOBHEADER) + sizeof(ALG_ID);
    const DWORD k = card.KeySize() / 8;
    const DWORD size = head + k;
    if (!data) {
        VESK_TRACE(TRC_DFLOW, " CSP: CSoftKey:Export: Check length %d\n", int(size));
        *length = size;
        return 0;
    }
    if (*length < size) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CSoftKey:Export: ERROR_MORE_DATA %d < %d\n", int(*length), int(size));
        *length = size;
        return ERROR_MORE_DATA;
    }
    CGlobals* g = globals();
    if (!g) return NTE_FAIL;
    SecureBuffer plain;
    if (DWORD rc = g->ExportPlainKey(key_, plain)) {
        *length = 0;
        return rc;
    }
    // Only k bytes are reserved behind the header, so a longer plain key must be stopped before
    // the copy.
    if (plain.size() > k) return NTE_BAD_LEN;
    std::memcpy(data + head, plain.data(), plain.size());
    DWORD n = DWORD(plain.size());
    // The plain key lies in the caller's buffer at this point and is encrypted where it stands,
    // with k bytes of room for the result.
    if (DWORD rc = card.Encrypt(data + head, &n, k, TRUE, nullptr, 0)) {
        // On failure the plain key could still be there, so the whole area is cleared before
        // returning.
        secure_wipe(data + head, k);
        return rc;
    }
    ALG_ID wrap = 0;
    DWORD wl = sizeof wrap;
    if (DWORD rc = card.GetParam(KP_ALGID, reinterpret_cast<BYTE*>(&wrap), &wl, 0)) return rc;
    // The header is written last, once encryption and the algorithm query have succeeded. It names
    // the session key's algorithm; the identifier after it names the wrapping key's.
    BLOBHEADER h{SIMPLEBLOB, CUR_BLOB_VERSION, 0, alg_};
    std::memcpy(data, &h, sizeof h);
    std::memcpy(data + sizeof h, &wrap, sizeof wrap);
    *length = head + n;
    return 0;
}

DWORD CSoftKey::Encrypt(BYTE* data, DWORD* length, DWORD buffer, BOOL final, CHash* hash, DWORD flags) {
    if (!CryptEncrypt(key_, hash ? hash->SoftHash() : 0, final, flags, data, length, buffer)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::Decrypt(BYTE* data, DWORD* length, BOOL final, CHash* hash, DWORD flags) {
    if (!CryptDecrypt(key_, hash ? hash->SoftHash() : 0, final, flags, data, length)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (!CryptGetKeyParam(key_, param, data, length, flags)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::SetParam(DWORD param, const BYTE* data, DWORD flags) {
    // A certificate means nothing to a software key.
    if (param == KP_CERTIFICATE) return 0;
    if (!CryptSetKeyParam(key_, param, data, flags)) return last_or_fail();
    return 0;
}

DWORD CSoftKey::Duplicate(DWORD flags, std::shared_ptr<CKey>& out) {
    auto copy = std::make_shared<CSoftKey>(Context());
    copy->alg_ = alg_;
    // An object without a key handle is copied as one without a handle. The new handle belongs to
    // the copy at once, and out is set only on success.
    if (key_ && !CryptDuplicateKey(key_, nullptr, flags, &copy->key_)) return last_or_fail();
    out = std::move(copy);
    return 0;
}

// Must succeed before the key is used: it fetches the public key that Encrypt, Verify and Export
// work with and the size in bits that the length calculations rest on.
DWORD CCardKey::Create(ALG_ID alg, DWORD) {
    VESK_TRACE(TRC_INFO, " CSP: CCardKey:Create: %s\n", AlgIdName(alg));
    alg_ = alg;
    if (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Create: Bad alg id\n");
        return NTE_BAD_ALGID;
    }
    auto c = Context();
    if (!c) return NTE_BAD_UID;
    if (DWORD rc = c->GetUserPublicKey(alg, public_)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Create: No public key found\n");
        return rc;
    }
    std::uint32_t bits = 0;
    if (std::uint32_t rc = public_->get_keysize(bits)) return rc;
    bits_ = bits;
    return 0;
}

DWORD CCardKey::Generate(DWORD flags) {
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Generate: Enter (dwFlags %x %s)\n", flags, KeyFlagsText(flags).c_str());
    // The card's keys are made on the card, not here: only the size they
    // have is "generated".
    if ((flags >> 16) != bits_) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Generate: Wrong keysize %d != %d\n", int(flags >> 16), int(bits_));
        return NTE_BAD_ALGID;
    }
    return 0;
}

DWORD CCardKey::Derive(CHash&, DWORD) {
    VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Derive: Not supported!\n");
    return NTE_BAD_ALGID;
}

DWORD CCardKey::Import(const BYTE*, DWORD, CKey*, DWORD) { return NTE_BAD_TYPE; }

// Hands out the public half as a PUBLICKEYBLOB. The refusals made through the lambda also set
// *length to 0, so that a caller does not take the old value for a size.
DWORD CCardKey::Export(CKey* pub, DWORD blob_type, DWORD flags, BYTE* data, DWORD* length) {
    auto refuse = [&](DWORD code) {
        *length = 0;
        return code;
    };
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: Bad flags %x\n", flags);
        return refuse(NTE_BAD_FLAGS);
    }
    if (blob_type == PRIVATEKEYBLOB) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: Can't export private key\n");
        return refuse(NTE_BAD_TYPE);
    }
    if (blob_type != PUBLICKEYBLOB) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: Unsupported blob type\n");
        return refuse(NTE_BAD_TYPE);
    }
    if (pub) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: Can't have exp key and PUBLICKEYBLOB\n");
        return refuse(NTE_BAD_PUBLIC_KEY);
    }
    Buffer der;
    if (!public_ || public_->get_data(der)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: Failed to get data!\n");
        return refuse(NTE_BAD_PUBLIC_KEY);
    }
    // Turns the DER-encoded public key into a CryptoAPI blob. Size queries and short buffers are
    // handled by this call too, so *length is left as it sets it.
    if (!CryptDecodeObject(X509_ASN_ENCODING, RSA_CSP_PUBLICKEYBLOB, der.data, DWORD(der.size), 0, data, length)) {
        const DWORD e = vyx::GetLastError();
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Export: CryptDecodeObject error %x\n", e);
        return e ? e : NTE_FAIL;
    }
    // The decoder marks the blob as a key exchange key, so the algorithm field at offset 4 is
    // overwritten to let a signature key be recognised as such. A size query has no buffer to
    // patch.
    if (data) std::memcpy(data + 4, &alg_, sizeof alg_);
    return 0;
}

// Encrypts with the public key, in place for the caller. *length is the input size, buffer the
// room available; the output is as long as the modulus.
DWORD CCardKey::Encrypt(BYTE* data, DWORD* length, DWORD buffer, BOOL, CHash*, DWORD) {
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Encrypt: Enter %d of %d\n", int(*length), int(buffer));
    if (alg_ != CALG_RSA_KEYX && alg_ != CALG_RSA_SIGN) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Encrypt: Invalid alg\n");
        return NTE_BAD_KEY;
    }
    if (!public_) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Encrypt: No public key\n");
        return NTE_BAD_PUBLIC_KEY;
    }
    if (!data && *length) return ERROR_INVALID_PARAMETER;
    // Works on a copy, so the caller's data stays as it was until the result is known to fit.
    SecureBuffer work(data, *length);
    // The input of a signature key is turned to highest byte first; that of an exchange key goes
    // in as given. The result is reversed for both.
    if (alg_ == CALG_RSA_SIGN) std::reverse(work.begin(), work.end());
    BufferView in({work.data(), work.size()});
    Buffer wrapped;
    SecureBuffer out;
    // A result given as a number may lack leading zeros, and the caller expects exactly bits_ / 8
    // bytes, so it is brought to that length before it is reversed.
    if (public_->wrap(in.get(), wrapped) || !ToModulusLength(wrapped, bits_ / 8, out)) {
        VESK_TRACE(TRC_VERBOSE, alg_ == CALG_RSA_KEYX ? " CSP: CCardKey:Encrypt: Public key wrap error\n"
                                                       : " CSP: CCardKey:Encrypt: Public key transform error\n");
        return NTE_NO_KEY;
    }
    if (out.size() > buffer) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Encrypt: Bad len %d < %d\n", int(buffer), int(out.size()));
        return NTE_BAD_LEN;
    }
    reverse_copy_into(out.data(), out.size(), data);
    *length = DWORD(out.size());
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Encrypt: Done %d bytes\n", int(*length));
    return 0;
}

// Decrypts with the card's private key, asking the cache first. A hit returns the stored plaintext
// without fetching the private key; a miss yields the entry that is filled at the end.
DWORD CCardKey::Decrypt(BYTE* data, DWORD* length, BOOL, CHash*, DWORD) {
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Decrypt: Enter %d bytes\n", int(*length));
    auto c = Context();
    CGlobals* g = globals();
    if (!c || !g) return NTE_BAD_UID;
    if (!data && *length) return ERROR_INVALID_PARAMETER;
    // The lookup uses the ciphertext in the caller's byte order, before the reversal below.
    auto entry = g->LookupDecryptCache(c->Identity(), KeySpec(), data, *length);
    if (entry->has_plaintext) {
        VESK_TRACE(TRC_INFO, " CSP: CCardKey:Decrypt: CACHE HIT!\n");
        if (entry->plaintext.size() > *length) return NTE_BAD_DATA;
        std::memcpy(data, entry->plaintext.data(), entry->plaintext.size());
        *length = DWORD(entry->plaintext.size());
        return 0;
    }
    if (alg_ != CALG_RSA_KEYX && alg_ != CALG_RSA_SIGN) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Decrypt: Invalid alg\n");
        return NTE_BAD_KEY;
    }
    SecureBuffer work(data, *length);
    // The caller's ciphertext starts with its lowest byte, while unwrap takes the highest first.
    std::reverse(work.begin(), work.end());
    Ref<IAlgPrivateKey> key;
    if (DWORD rc = c->GetUserPrivateKey(alg_, key)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Decrypt: Not private key found\n");
        return rc;
    }
    BufferView in({work.data(), work.size()});
    Buffer plain;
    const std::uint32_t rc = key->unwrap(in.get(), plain);
    SecureBuffer text(plain.data, std::size_t(plain.size));
    // The plaintext is moved to a SecureBuffer and its source wiped before the return code is
    // looked at, so whatever a failed unwrap left behind is cleared as well.
    if (plain.size) secure_wipe(plain.data, std::size_t(plain.size));
    if (rc) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Decrypt: Private key transform error\n");
        return alg_ == CALG_RSA_SIGN ? NTE_BAD_DATA : NTE_NO_KEY;
    }
    // A plaintext never outgrows its ciphertext; one that would is refused
    // rather than written past the caller's buffer.
    if (text.size() > *length) return NTE_BAD_DATA;
    if (!text.empty()) std::memcpy(data, text.data(), text.size());
    *length = DWORD(text.size());
    // Reached only after a successful decryption that fits the caller's buffer, so failures are
    // not cached.
    g->AddDecryptCache(entry, text.data(), DWORD(text.size()));
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Decrypt: Done %d bytes\n", int(*length));
    return 0;
}

DWORD CCardKey::GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:GetParam: Bad flags %x\n", flags);
        *length = 0;
        return NTE_BAD_FLAGS;
    }
    DWORD value = 0;
    switch (param) {
    case KP_ALGID: value = alg_; break;
    case KP_BLOCKLEN:
    // Both parameters are in bits, and for RSA the block is as long as the modulus, so one value
    // answers both.
    case KP_KEYLEN: value = bits_; break;
    // The card key is used, never read out or exported in private form.
    case KP_PERMISSIONS: value = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ; break;
    case KP_CERTIFICATE: {
        auto c = Context();
        if (!c) return NTE_BAD_UID;
        Buffer der;
        if (DWORD rc = c->GetUserCert(alg_, der)) return rc;
        // The certificate varies in size, so callers usually ask with a null pointer first;
        // hand_out covers that as it does for the DWORD values.
        return hand_out(der.data, DWORD(der.size), data, length);
    }
    default:
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:GetParam: Unsupported param!\n");
        *length = 0;
        return NTE_BAD_TYPE;
    }
    return hand_out(&value, sizeof value, data, length);
}

DWORD CCardKey::SetParam(DWORD param, const BYTE* data, DWORD flags) {
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:SetParam: Bad flags %x\n", flags);
        return NTE_BAD_FLAGS;
    }
    auto c = Context();
    if (!c) return NTE_BAD_UID;
    if (!data) return ERROR_INVALID_PARAMETER;
    switch (param) {
    case KP_CERTIFICATE: {
        // The length comes from the DER header alone (the call carries
        // none); the certificate is decoded from exactly those bytes.
        const std::size_t n = der_sequence_length(data);
        if (!n) return NTE_NO_MEMORY;
        VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:SetParam: KP_CERTIFICATE len %d\n", int(n));
        return c->SetUserCert(alg_, data, DWORD(n));
    }
    case KP_KEYEXCHANGE_PIN:
    case KP_SIGNATURE_PIN: {
        // The PIN arrives as a string that must end in a zero byte; the terminator is not part of
        // the stored length.
        SecureBuffer pin(data, std::strlen(reinterpret_cast<const char*>(data)));
        // The numbers match the key specs: 1 is AT_KEYEXCHANGE and 2 is AT_SIGNATURE.
        c->SetPin(param == KP_KEYEXCHANGE_PIN ? 1 : 2, &pin);
        return 0;
    }
    default:
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:SetParam: Unsupported param\n");
        return NTE_BAD_TYPE;
    }
}

DWORD CCardKey::Duplicate(DWORD flags, std::shared_ptr<CKey>& out) {
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Duplicate: Bad flags %x\n", flags);
        return NTE_BAD_FLAGS;
    }
    // Takes algorithm, size and public key from this object instead of calling Create, which would
    // look the key up again.
    auto copy = std::make_shared<CCardKey>(Context());
    copy->alg_ = alg_;
    copy->bits_ = bits_;
    copy->public_ = public_.get();
    out = std::move(copy);
    return 0;
}

// Signs a finished hash value. An empty oid signs it without a DigestInfo. The result is k bytes,
// highest byte first; CHash::Sign reverses it for the caller.
DWORD CCardKey::Sign(const std::vector<BYTE>& hash, const std::vector<BYTE>& oid, SecureBuffer& out) {
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Sign: Enter\n");
    auto c = Context();
    if (!c) return NTE_BAD_UID;
    Ref<IAlgPrivateKey> key;
    if (DWORD rc = c->GetUserPrivateKey(alg_, key)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Sign: Not private key found\n");
        return rc;
    }
    std::uint32_t bits = 0;
    if (key->get_keysize(bits)) return NTE_FAIL;
    // The block must match the private key that will process it, so its length is taken from that
    // key and not from bits_.
    const std::size_t k = bits / 8;
    SecureBuffer block;
    if (DWORD rc = SignatureBlock(hash, oid, k, block)) return rc;
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Sign: Call encrypt\n");
    BufferView in({block.data(), block.size()});
    Buffer signature;
    // The padding is already in place, so the private key operation gets a full block of modulus
    // length.
    if (key->encrypt(in.get(), signature) || !ToModulusLength(signature, k, out)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Sign: Error in transform\n");
        return NTE_FAIL;
    }
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Sign: Done\n");
    return 0;
}

// Expects the signature highest byte first, as CHash::Verify prepares it. The public key opens it,
// and the result must equal the block that SignatureBlock makes for this hash.
DWORD CCardKey::Verify(const std::vector<BYTE>& hash, const std::vector<BYTE>& signature,
                       const std::vector<BYTE>& oid) {
    if (!public_) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Verify: No public key!\n");
        return NTE_BAD_PUBLIC_KEY;
    }
    const std::size_t k = bits_ / 8;
    BufferView in({signature.data(), signature.size()});
    Buffer opened;
    SecureBuffer got, want;
    // The block begins with 00, which a result given as a plain number would lack; bringing it
    // back to k bytes lets the two blocks be compared position by position.
    if (public_->decrypt(in.get(), opened) || !ToModulusLength(opened, k, got)) return NTE_BAD_SIGNATURE;
    // The whole block must be the one this hash makes: nothing else
    // before, between or after (no room for a forged tail).
    if (SignatureBlock(hash, oid, k, want) || got.size() != want.size() ||
        !std::equal(got.begin(), got.end(), want.begin())) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CCardKey:Verify: Signature compare error\n");
        return NTE_BAD_SIGNATURE;
    }
    VESK_TRACE(TRC_DFLOW, " CSP: CCardKey:Verify: Done\n");
    return 0;
}

CHash::CHash(std::shared_ptr<CContext> context) : context_(std::move(context)) {}
CHash::~CHash() {
    tag_ = 0;
    if (hash_) (void)CryptDestroyHash(hash_);
}

DWORD CHash::Create(ALG_ID alg, CKey* key, DWORD flags) {
    VESK_TRACE(TRC_INFO, " CSP: CHash:Create: %s key %x flags %x\n", AlgIdName(alg), unsigned(key != nullptr), flags);
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Create: Bad flags %x\n", flags);
        return NTE_BAD_FLAGS;
    }
    // Doubles as the check for supported algorithms and stores the identifier that signing and
    // verifying need later.
    if (!HashOid(alg, oid_)) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Create: Bad algid\n");
        return NTE_BAD_ALGID;
    }
    alg_ = alg;
    // The hash is computed by the software provider, so a key given for it must have a handle
    // there.
    if (key && !key->SoftKey()) return NTE_BAD_KEY;
    if (!CryptCreateHash(soft_provider(), alg, key ? key->SoftKey() : 0, 0, &hash_)) return last_or_fail();
    return 0;
}

DWORD CHash::HashData(const BYTE* data, DWORD length, DWORD flags) {
    if (!CryptHashData(hash_, data, length, flags)) return last_or_fail();
    return 0;
}

DWORD CHash::HashSessionKey(CKey& key, DWORD flags) {
    if (key.IsCardKey()) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:HashSessionKey: Can't hash card key\n");
        return NTE_BAD_KEY;
    }
    // Also covers a software key object that has no key yet.
    if (!key.SoftKey()) return NTE_BAD_KEY;
    if (!CryptHashSessionKey(hash_, key.SoftKey(), flags)) return last_or_fail();
    return 0;
}

DWORD CHash::GetParam(DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (!CryptGetHashParam(hash_, param, data, length, flags)) return last_or_fail();
    return 0;
}

DWORD CHash::SetParam(DWORD param, const BYTE* data, DWORD flags) {
    if (!CryptSetHashParam(hash_, param, data, flags)) return last_or_fail();
    return 0;
}

DWORD CHash::Duplicate(DWORD flags, std::shared_ptr<CHash>& out) {
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Duplicate: Invalid flags\n");
        return NTE_BAD_FLAGS;
    }
    // The context is held weakly, so lock may give null; the copy then simply has no context. Its
    // hash state is separate, and data added to one does not reach the other.
    auto copy = std::make_shared<CHash>(context_.lock());
    if (!CryptDuplicateHash(hash_, nullptr, 0, &copy->hash_)) return last_or_fail();
    copy->alg_ = alg_;
    copy->oid_ = oid_;
    out = std::move(copy);
    return 0;
}

DWORD CHash::Value(std::vector<BYTE>& out) {
    // SHA-512 gives the longest value among the algorithms that Create accepts, exactly 64 bytes.
    // Reading the value finishes the hash, and CryptoAPI takes no further data for it afterwards.
    BYTE value[64];
    DWORD n = sizeof value;
    if (!CryptGetHashParam(hash_, HP_HASHVAL, value, &n, 0)) return last_or_fail();
    out.assign(value, value + n);
    return 0;
}

DWORD CHash::Sign(CKey& key, DWORD flags, BYTE* signature, DWORD* length) {
    if (flags & ~CRYPT_NOHASHOID) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Sign: Invalid flags\n");
        *length = 0;
        return NTE_BAD_FLAGS;
    }
    // MD5 alone is too weak to sign with; it is signed only inside
    // CALG_SSL3_SHAMD5.
    if (alg_ == CALG_MD5) {
        *length = 0;
        // This stands before the length query, so MD5 is refused there too and the caller gets no
        // size for it.
        return NTE_BAD_ALGID;
    }
    // The signature is as long as the modulus: a 2048-bit key needs 256 bytes. Length queries and
    // short buffers are answered from this, before the hash is finished or the key is used.
    const DWORD k = key.KeySize() / 8;
    if (!signature) {
        VESK_TRACE(TRC_DFLOW, " CSP: CHash:Sign: Length check %d\n", int(k));
        *length = k;
        return 0;
    }
    if (*length < k) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Sign: ERROR_MORE_DATA %d > %d\n", int(*length), int(k));
        *length = k;
        return ERROR_MORE_DATA;
    }
    std::vector<BYTE> value;
    if (DWORD rc = Value(value)) return rc;
    SecureBuffer out;
    static const std::vector<BYTE> none;
    // With CRYPT_NOHASHOID the empty identifier is passed, which makes SignatureBlock leave out
    // the DigestInfo.
    if (DWORD rc = key.Sign(value, (flags & CRYPT_NOHASHOID) ? none : oid_, out)) {
        *length = 0;
        return rc;
    }
    // The key's Sign may take its size from the private key, while the buffer was checked against
    // KeySize, so the actual result is checked once more before it is copied.
    if (out.size() > *length) return NTE_FAIL;
    reverse_copy_into(out.data(), out.size(), signature);
    *length = DWORD(out.size());
    return 0;
}

// A software key leaves the whole check to CryptoAPI, including description and flags. For a card
// key the hash value is read here and compared by the key; flags must be 0 and the description is
// not used.
DWORD CHash::Verify(const BYTE* signature, DWORD length, CKey& key, LPCWSTR description, DWORD flags) {
    if (!key.IsCardKey()) {
        if (!key.SoftKey()) return NTE_BAD_KEY;
        if (!CryptVerifySignatureW(hash_, signature, length, key.SoftKey(), description, flags)) {
            const DWORD e = last_or_fail();
            VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Verify: CryptVerifySignature error %x\n", e);
            return e;
        }
        return 0;
    }
    if (flags) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Verify: Invalid flags\n");
        return NTE_BAD_FLAGS;
    }
    // Stops signatures longer than the modulus; a shorter one goes on and is judged by the key.
    if (length > key.KeySize() / 8) {
        VESK_TRACE(TRC_VERBOSE, " CSP: CHash:Verify: Invalid dwSigLen %d > %d\n", int(length), int(key.KeySize() / 8));
        return NTE_BAD_SIGNATURE;
    }
    if (!signature && length) return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> value;
    if (DWORD rc = Value(value)) return rc;
    std::vector<BYTE> sig(signature, signature + length);
    // Undoes the byte order that CHash::Sign gives its callers; the copy keeps their buffer
    // unchanged.
    std::reverse(sig.begin(), sig.end());
    // The stored identifier is passed in each case, so a SHA-1 signature made with CRYPT_NOHASHOID
    // does not match here: the expected block contains a DigestInfo.
    return key.Verify(value, sig, oid_);
}

} // namespace vesk::csp
