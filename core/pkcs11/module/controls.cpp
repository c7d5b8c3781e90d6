// The operation controls of the card tokens.
#include "core/pkcs11/module/controls.h"

#include <algorithm>
#include <cstring>

#include "core/asn1/oid.h"
#include "core/pkcs11/module/module_impl.h"
#include "core/pkcs11/text/pkcs11_text.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vesk::p11 {
namespace {

// The lowest bit marks the states that accept more input: kStarted (1) and kUpdated (9) are odd,
// while idle and the three pending states are even. The digest tests just that bit, so a new state
// needs a value of the right parity.
constexpr std::uint8_t kIdle = 0, kStarted = 1, kOnePending = 6, kUpdated = 9, kUpdatePending = 10,
                       kFinalPending = 18;

CK_RV wrong_state(std::uint8_t state) {
    return VeskReportError(CKR_GENERAL_ERROR, "wrong current state: (%02x)", unsigned(state));
}

// Hands a computed result over: NULL output asks for the length (CKR_OK), a
// short one gets CKR_BUFFER_TOO_SMALL; delivered tells whether it was copied.
CK_RV hand_over(const std::uint8_t* bytes, std::size_t n, CK_BYTE* out, CK_ULONG* out_len, bool& delivered) {
    // Cleared before the first return, so a caller sees true only when the bytes were really
    // copied and may then drop its own copy.
    delivered = false;
    if (!out_len) return report(CKR_ARGUMENTS_BAD, "The output length is NULL");
    if (!out) {
        *out_len = n;
        return CKR_OK;
    }
    // The length is room on entry and the true size on return. A 32-byte digest offered 20 bytes
    // of room gives CKR_BUFFER_TOO_SMALL and sets the length to 32; nothing is copied, so no
    // truncated result gets out.
    if (*out_len < n) {
        *out_len = n;
        return report(CKR_BUFFER_TOO_SMALL, "The output buffer is too small");
    }
    // An empty result may have no data pointer at all, and memcpy must not be given one even for
    // zero bytes.
    if (n) std::memcpy(out, bytes, n);
    *out_len = n;
    delivered = true;
    return CKR_OK;
}

// A key operation's failure. A card that asks for its PIN again has
// forgotten it (the card server's forget-PINs request, a lingering PIN's
// time, a wrong PIN of another process): the token logs out and never
// presents a PIN itself.
CK_RV key_failure(CToken* token, std::uint32_t rc, CK_RV otherwise) {
    // These two codes are turned into a logout whatever the caller passed as its fallback, so the
    // token's login state follows the card's before the application hears of it.
    if (rc == E_CARD_AUTH_PIN_NEEDED || rc == E_CARD_SIGN_PIN_NEEDED) {
        (void)token->logout();
        return VeskChainError(CKR_USER_NOT_LOGGED_IN, "The card needs its PIN again: log in");
    }
    // A zero fallback means that the key's own code goes out unchanged. The signing paths ask for
    // that; RSA decryption passes CKR_ENCRYPTED_DATA_INVALID instead.
    if (otherwise == 0) return rc;
    return VeskChainError(otherwise, "The key refused the operation");
}

// The sizes are compared first, so memcmp never reads past the shorter identifier; two empty ones
// count as equal.
bool same_oid(const Buffer& oid, const ObjectIdentifierConst& c) {
    return oid.size == c.size && (c.size == 0 || std::memcmp(oid.data, c.data, c.size) == 0);
}

// The modulus's octets.
template <class Key>
std::uint32_t octets_of(Key* key, std::size_t& k) {
    std::uint32_t bits = 0;
    if (std::uint32_t rc = key->get_keysize(bits)) return rc;
    // Rounded up to whole octets: 2048 bits give 256, 1025 bits give 129. On a failed size query k
    // keeps its old value.
    k = (static_cast<std::size_t>(bits) + 7) / 8;
    return 0;
}

// A raw result left-padded to k bytes (raw RSA drops leading zeros).
std::uint32_t to_k(Buffer& value, std::size_t k) {
    // A value that is already long enough is left as it is, never cut, so a caller that needs
    // exactly k bytes has to refuse longer ones itself, as open does.
    if (value.size >= k) return 0;
    Buffer full;
    if (std::uint32_t rc = full.resize(k)) return rc;
    std::memset(full.data, 0, k);
    // The number keeps its value because the zeros go in front: 255 bytes with k = 256 get one
    // zero octet and then the old bytes. If the resize above fails, value is still untouched.
    std::memcpy(full.data + (k - value.size), value.data, static_cast<std::size_t>(value.size));
    value = std::move(full);
    return 0;
}

// The PKCS#1 type-1 block of the data (at least eight 0xFF bytes).
CK_RV type1_block(const CK_BYTE* data, std::size_t len, std::size_t k, SecureBuffer& block) {
    // The 11 octets are the two leading ones, the eight 0xFF at least, and the zero before the
    // data. A 256-byte modulus therefore takes at most 245 bytes.
    if (len + 11 > k) return report(CKR_DATA_LEN_RANGE, "Data too large for the key");
    block.resize(k);
    std::uint8_t* b = block.data();
    b[0] = 0x00;
    b[1] = 0x01;
    // With k = 256 and 51 bytes of data, the 0xFF run is 202 long and fills 2 to 203, the zero
    // stands at 204 and the data runs from 205 to 255.
    std::memset(b + 2, 0xFF, k - len - 3);
    b[k - len - 1] = 0x00;
    if (len) std::memcpy(b + k - len, data, len);
    return CKR_OK;
}

// The data left-padded with zeros to k bytes (raw RSA).
CK_RV raw_block(const CK_BYTE* data, std::size_t len, std::size_t k, SecureBuffer& block) {
    // Data of exactly k bytes is accepted and then gets no padding; this function compares lengths
    // and not the number with the modulus.
    if (len > k) return report(CKR_DATA_LEN_RANGE, "Data too large for the key");
    block.resize(k);
    std::memset(block.data(), 0, k);
    if (len) std::memcpy(block.data() + (k - len), data, len);
    return CKR_OK;
}

// The data after exactly a PKCS#1 type-1 padding; false for a malformed block.
bool strip_type1(const std::uint8_t* b, std::size_t k, std::size_t& start) {
    // The length test comes first because it also makes the two octets behind it readable.
    if (k < 11 || b[0] != 0x00 || b[1] != 0x01) return false;
    std::size_t i = 2;
    while (i < k && b[i] == 0xFF) ++i;
    // The scan stops at the first octet that is not 0xFF; reaching k means no separator was found,
    // and i - 2 is the length of the run. For the block with 51 data bytes in 256, i is 204, the
    // run is 202 and start becomes 205. A separator in the last octet gives start equal to k,
    // which means empty data and is valid.
    if (i == k || b[i] != 0x00 || i - 2 < 8) return false;
    start = i + 1;
    return true;
}

// The common ground of the controls: each operation is refused here and a derived class overrides
// those it can do. Controls are set up by their Prepare, then InitOper, and then the operation
// calls, which the derived classes check against state_ where they track it.
class ControlBase : public COperationControl {
public:
    explicit ControlBase(CToken* token) : token_(token) {}
    // Succeeds without doing anything, since the RSA encryption and decryption controls have no
    // running context to start.
    CK_RV InitOper() override { return CKR_OK; }
    CK_RV Oper(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override { return unsupported(); }
    CK_RV VerifyOper(const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override { return unsupported(); }
    CK_RV UpdateOper(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override { return unsupported(); }
    CK_RV FinalOper(CK_BYTE*, CK_ULONG*) override { return unsupported(); }
    CK_RV VerifyFinalOper(const CK_BYTE*, CK_ULONG) override { return unsupported(); }
    CK_RV GetOperState(CK_BYTE*, CK_ULONG*) override { return unsupported(); }
    CK_RV SetOperState(const CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) override {
        return unsupported();
    }
    // Tells the token before going idle. Derived classes do not extend this, so it is the one
    // place where an operation is ended from outside.
    void EndOper() override {
        token_->OperationDone();
        state_ = kIdle;
    }
    // The last writer wins: the cipher control's Prepare sets the same field from its mechanism,
    // so flags given before Prepare are replaced.
    void SetSpecialHandlingFlags(std::uint32_t flags) override { special_ = flags; }

protected:
    static CK_RV unsupported() { return report(CKR_GENERAL_ERROR, "The operation does not do that"); }
    // A plain pointer that this class neither counts nor releases, so the token must outlive the
    // control.
    CToken* token_; // the session holds it
    std::uint8_t state_ = kIdle;
    // Read by the cipher controls alone, which look for kSpecialFinalBlock in it.
    std::uint32_t special_ = 0;
};

// --- Digest ----------------------------------------------------------------------

class CDigestControl final : public ControlBase {
public:
    using ControlBase::ControlBase;
    // Has to succeed before any other call, because the methods below use hash_ without testing
    // it.
    CK_RV Prepare(CMech* mech) {
        sComMember<IAlgAlgorithm> alg;
        // The interface query runs only after GetAlgorithm has returned zero, so alg is set by
        // then; an algorithm that is not a hash ends in the same error.
        if (mech->GetAlgorithm(alg.put()) || !(hash_ = alg.query<IAlgHash>()))
            return VeskChainError(CKR_MECHANISM_INVALID, "Mechanism not supported");
        computed_ = false;
        return CKR_OK;
    }
    CK_RV InitOper() override {
        // The state moves on only after the hash has started. computed_ is not reset here but in
        // Prepare and SetOperState, so a control that has already produced a digest goes through
        // Prepare again before a new run.
        if (std::uint32_t rc = hash_->init()) return rc;
        state_ = kStarted;
        return CKR_OK;
    }
    // The first call hashes the input and keeps the digest; a repeat after a length query or a
    // short buffer skips to the delivery and ignores its input. The hash is finalised once, so the
    // digest has to be kept for that repeat.
    CK_RV Oper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override {
        if (!computed_) {
            // Demands kStarted itself and not just an odd state, so a single-part call cannot
            // follow an update.
            if (state_ != kStarted) return wrong_state(state_);
            if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "pData is NULL");
            // Set before the hash runs: if a step fails, computed_ is still false and the state is
            // no longer kStarted, so later calls are refused and do not go on from a half-fed
            // hash.
            state_ = kOnePending;
            BufferView data({in, static_cast<std::size_t>(in_len)});
            if (std::uint32_t rc = hash_->update(data.get())) return rc;
            if (std::uint32_t rc = hash_->final(digest_)) return rc;
            computed_ = true;
        } else if (state_ != kOnePending) {
            return wrong_state(state_);
        }
        return deliver(out, out_len);
    }
    CK_RV UpdateOper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE*, CK_ULONG*) override {
        pkcs11::P11DumpBytes("DigestUpdate", in, in ? in_len : 0, vyx::TRC_VERBOSE.bits);
        // True for kStarted and kUpdated. A digest that is being finished, or was delivered, takes
        // no more data.
        if (!(state_ & 1)) return wrong_state(state_);
        if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "pPart is NULL");
        // The even value stays if the update fails, which blocks both further updates and the
        // final; it becomes kUpdated only after success.
        state_ = kUpdatePending;
        BufferView data({in, static_cast<std::size_t>(in_len)});
        if (std::uint32_t rc = hash_->update(data.get())) return rc;
        state_ = kUpdated;
        return CKR_OK;
    }
    CK_RV FinalOper(CK_BYTE* out, CK_ULONG* out_len) override {
        if (!computed_) {
            // kStarted passes as well, so a final without any update gives the digest of empty
            // input.
            if (!(state_ & 1)) return wrong_state(state_);
            state_ = kFinalPending;
            if (std::uint32_t rc = hash_->final(digest_)) return rc;
            computed_ = true;
        } else if (state_ != kFinalPending) {
            // Reached when the digest came from the single-part call, or when it has already been
            // delivered and the state is idle.
            return wrong_state(state_);
        }
        if (out) pkcs11::P11DumpBytes("DigestFinal", digest_.data, digest_.size, vyx::TRC_VERBOSE.bits);
        return deliver(out, out_len);
    }
    CK_RV GetOperState(CK_BYTE* out, CK_ULONG* len) override {
        Buffer state;
        // Neither state_ nor the hash's course is changed here: the snapshot goes out by the usual
        // length rules and the digest can take further updates.
        if (std::uint32_t rc = hash_->get_state(state)) return rc;
        bool delivered = false;
        if (out && *len >= state.size) pkcs11::P11DumpBytes("DigestGetState", state.data, state.size, vyx::TRC_VERBOSE.bits);
        return hand_over(state.data, state.size, out, len, delivered);
    }
    // The two key handles are ignored, since a plain digest has no keys to restore.
    CK_RV SetOperState(const CK_BYTE* bytes, CK_ULONG len, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) override {
        pkcs11::P11DumpBytes("DigestSetState", bytes, len, vyx::TRC_VERBOSE.bits);
        BufferView state({bytes, static_cast<std::size_t>(len)});
        if (hash_->set_state(state.get()))
            return VeskChainError(CKR_SAVED_STATE_INVALID, "The state is not a running digest");
        // A state set into a finished or idle digest resumes it.
        computed_ = false;
        // An odd state is kept. The even ones (0, 6, 10, 18) become 9, from which updates and the
        // final go on while the single-part call stays refused.
        if (!(state_ & 1)) state_ = kUpdated;
        return CKR_OK;
    }

private:
    CK_RV deliver(CK_BYTE* out, CK_ULONG* out_len) {
        bool delivered = false;
        const CK_RV rv = hand_over(digest_.data, digest_.size, out, out_len, delivered);
        // A length query or a short buffer leaves the pending state in place, which is what admits
        // the retry. After delivery the idle state refuses a second fetch although computed_ is
        // still true.
        if (delivered) state_ = kIdle;
        return rv;
    }
    sComMember<IAlgHash> hash_;
    Buffer digest_;
    bool computed_ = false;
};

// --- RSA encryption and decryption ------------------------------------------

// The result of a single-part operation, computed once and kept until the
// caller's buffer takes it.
class OnceResult {
public:
    // A flag of its own is needed because an empty value is a valid result, for example the
    // decryption of an empty message.
    bool computed() const noexcept { return computed_; }
    void set(SecureBuffer value) {
        value_ = std::move(value);
        computed_ = true;
    }
    // The value survives until it has been copied, then it is dropped and the flag cleared, so a
    // length query followed by the real call costs one key operation and not two.
    CK_RV give(CK_BYTE* out, CK_ULONG* out_len, bool& delivered) {
        const CK_RV rv = hand_over(value_.data(), value_.size(), out, out_len, delivered);
        if (delivered) {
            value_ = SecureBuffer();
            computed_ = false;
        }
        return rv;
    }

private:
    SecureBuffer value_;
    bool computed_ = false;
};

// Copies; the source buffer keeps its content, so a caller with secret data must wipe that one
// itself.
SecureBuffer secure(const Buffer& b) { return SecureBuffer(b.data, static_cast<std::size_t>(b.size)); }

// Runs the public key over one block of input. It has no state checks of its own: whether result_
// holds something decides between computing and handing out again.
class CCipherRsaEncryptControl final : public ControlBase {
public:
    using ControlBase::ControlBase;
    CK_RV Prepare(const CK_MECHANISM* mechanism, CObj* key) {
        // Decides the padding for good: raw RSA takes the data as a number, any other mechanism
        // goes through the key's wrap.
        raw_ = mechanism->mechanism == CKM_RSA_X_509;
        sComMember<IAlgKey> k = key->get_key();
        if (!k) return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "The key has no key interface");
        key_ = k.query<IAlgPublicKey>();
        VESK_TRACE(TRC_VERBOSE, key_ ? " P11: CCipherRsaEncryptControl:ctor: Public key loaded\n"
                                     : " P11: CCipherRsaEncryptControl:ctor: No public key loaded\n");
        // The query yields nothing for a key without the public interface, so a private key is
        // turned down here and not at the first use.
        if (!key_) return report(CKR_KEY_TYPE_INCONSISTENT, "The key is not a public key");
        return CKR_OK;
    }
    CK_RV Oper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override {
        VESK_TRACE(TRC_DUMP, " P11: CCipherRsaEncryptControl::Oper: Input length = %d, Allocated for output = %d\n",
                   int(in_len), out_len ? int(*out_len) : 0);
        // Even a pure length query performs the encryption. The retry then gets the kept result,
        // and its input is not looked at.
        if (!result_.computed()) {
            if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "pData is NULL");
            std::size_t k = 0;
            if (std::uint32_t rc = octets_of(key_.get(), k)) return rc;
            Buffer wrapped;
            if (raw_) {
                SecureBuffer block;
                if (CK_RV rv = raw_block(in, in_len, k, block)) return rv;
                BufferView b({block.data(), block.size()});
                // The interfaces name the bare RSA steps by direction of the key: decrypt on a
                // public key is the raw public operation, used here to encrypt and in open to
                // check signatures, and encrypt on a private key is the raw private one.
                if (std::uint32_t rc = key_->decrypt(b.get(), wrapped)) return fail(rc);
                if (to_k(wrapped, k)) return report(CKR_HOST_MEMORY);
            } else {
                // Tested before the key is used, so too much data gets its own code and not the
                // general failure of the transform. With 256 octets the limit is 245 bytes.
                if (in_len + 11 > k) return report(CKR_DATA_LEN_RANGE, "Data too large for the key");
                BufferView data({in, static_cast<std::size_t>(in_len)});
                if (std::uint32_t rc = key_->wrap(data.get(), wrapped)) return fail(rc);
            }
            result_.set(secure(wrapped));
        }
        bool delivered = false;
        const CK_RV rv = result_.give(out, out_len, delivered);
        if (delivered)
            VESK_TRACE(TRC_VERBOSE, " P11: CCipherRsaEncryptControl::Oper: %d bytes copied to output buffer\n",
                       int(*out_len));
        else if (rv == CKR_BUFFER_TOO_SMALL || !out)
            VESK_TRACE(TRC_INFO,
                       " P11: CCipherRsaEncryptControl::Oper: Supplied output buffer too small (%d bytes required)\n",
                       int(*out_len));
        return rv;
    }
    CK_RV UpdateOper(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        VESK_TRACE(TRC_ERROR, " P11: CCipherRsaEncryptControl::UpdateOper: Operation not supported\n");
        // Overrides the base's CKR_GENERAL_ERROR with the code that tells an application to use
        // the single-part call.
        return report(CKR_FUNCTION_NOT_SUPPORTED, "RSA encryption is single-part");
    }
    CK_RV FinalOper(CK_BYTE*, CK_ULONG*) override {
        VESK_TRACE(TRC_ERROR, " P11: CCipherRsaEncryptControl::FinalOper: Operation not supported\n");
        return report(CKR_FUNCTION_NOT_SUPPORTED, "RSA encryption is single-part");
    }

private:
    // Whatever code the transform gave is folded into one; failures of the key size query do not
    // come here and reach the caller as they are.
    CK_RV fail(std::uint32_t rc) {
        VESK_TRACE(TRC_ERROR, " P11: CCipherRsaEncryptControl::Oper: Transform failed - %d - %s\n", int(rc),
                   VeskGetErrorDesc());
        return VeskChainError(CKR_ENCRYPTED_DATA_INVALID, "Encryption failed");
    }
    sComMember<IAlgPublicKey> key_;
    bool raw_ = false;
    OnceResult result_;
};

// Mirrors the encryption control with a private key, which adds two duties: a key that wants its
// PIN again must log the token out, and the recovered plaintext must not stay behind in ordinary
// buffers.
class CCipherRsaDecryptControl final : public ControlBase {
public:
    using ControlBase::ControlBase;
    CK_RV Prepare(const CK_MECHANISM* mechanism, CObj* key) {
        raw_ = mechanism->mechanism == CKM_RSA_X_509;
        sComMember<IAlgKey> k = key->get_key();
        if (!k) return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "The key has no key interface");
        key_ = k.query<IAlgPrivateKey>();
        VESK_TRACE(TRC_VERBOSE, key_ ? " P11: CCipherRsaDecryptControl:ctor: Private key loaded\n"
                                     : " P11: CCipherRsaDecryptControl:ctor: No private key loaded\n");
        if (!key_) return report(CKR_KEY_TYPE_INCONSISTENT, "The key is not a private key");
        return CKR_OK;
    }
    CK_RV Oper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override {
        VESK_TRACE(TRC_DUMP, " P11: CCipherRsaDecryptControl::Oper: Input length = %d, Allocated for output = %d\n",
                   int(in_len), out_len ? int(*out_len) : 0);
        // The private key works once per message: a length query computes and keeps the plaintext,
        // and the following call only copies it.
        if (!result_.computed()) {
            if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "pEncryptedData is NULL");
            std::size_t k = 0;
            if (std::uint32_t rc = octets_of(key_.get(), k)) return rc;
            // An RSA ciphertext is as long as the modulus. For 2048 bits 256 bytes pass, while 255
            // or 257 are refused without troubling the key.
            if (in_len != k) return report(CKR_ENCRYPTED_DATA_LEN_RANGE, "The data is not as long as the modulus");
            BufferView data({in, static_cast<std::size_t>(in_len)});
            Buffer value;
            // The raw private operation returns the whole block, whereas unwrap also takes the
            // padding off.
            const std::uint32_t rc = raw_ ? key_->encrypt(data.get(), value) : key_->unwrap(data.get(), value);
            if (rc) {
                VESK_TRACE(TRC_ERROR, " P11: CCipherRsaDecryptControl::Oper: Transform failed - %d - %s\n", int(rc),
                           VeskGetErrorDesc());
                return key_failure(token_, rc, CKR_ENCRYPTED_DATA_INVALID);
            }
            // Restricted to raw RSA: an unwrapped message has a length of its own, and leading
            // zeros would change it.
            if (raw_ && to_k(value, k)) return report(CKR_HOST_MEMORY);
            result_.set(secure(value));
            // The result now lives in a SecureBuffer; this clears the ordinary copy that it was
            // made from.
            if (value.data) secure_wipe(value.data, static_cast<std::size_t>(value.size));
        }
        bool delivered = false;
        const CK_RV rv = result_.give(out, out_len, delivered);
        // Covers the length query, the short buffer and a NULL length alike, hence the test of
        // out_len inside the trace.
        if (!delivered) {
            VESK_TRACE(TRC_INFO,
                       " P11: CCipherRsaDecryptControl::output: Supplied output buffer too small (%d bytes required)\n",
                       out_len ? int(*out_len) : 0);
            return rv;
        }
        VESK_TRACE(TRC_VERBOSE, " P11: CCipherRsaDecryptControl::Oper: %d bytes copied to output buffer\n",
                   int(*out_len));
        // Sent only after the plaintext was copied. Before that the caller may still come back for
        // the kept result, so the operation is not over.
        token_->OperationDone();
        return CKR_OK;
    }
    CK_RV UpdateOper(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        VESK_TRACE(TRC_ERROR, " P11: CCipherRsaDecryptControl::UpdateOper: Operation not supported\n");
        return report(CKR_FUNCTION_NOT_SUPPORTED, "RSA decryption is single-part");
    }
    CK_RV FinalOper(CK_BYTE*, CK_ULONG*) override {
        VESK_TRACE(TRC_ERROR, " P11: CCipherRsaDecryptControl::FinalOper: Operation not supported\n");
        return report(CKR_FUNCTION_NOT_SUPPORTED, "RSA decryption is single-part");
    }

private:
    sComMember<IAlgPrivateKey> key_;
    bool raw_ = false;
    OnceResult result_;
};

// --- Signatures --------------------------------------------------------------

// The DER of an AlgorithmIdentifier with NULL parameters.
void alg_id(const ObjectIdentifierConst& oid, Bytes& out) {
    // Lengths are written as single octets, which holds for contents below 128. The 4 counts the
    // identifier's own header and the two octets of NULL: SHA-256, with a 9-byte identifier, gives
    // 30 0D 06 09, the identifier, then 05 00, 15 octets in all. The result is appended to out.
    out.push_back(0x30);
    out.push_back(static_cast<std::uint8_t>(oid.size + 4));
    out.push_back(0x06);
    out.push_back(static_cast<std::uint8_t>(oid.size));
    out.insert(out.end(), oid.data, oid.data + oid.size);
    out.push_back(0x05);
    out.push_back(0x00);
}

// Also the list of hashes that PSS accepts: pss_parameters refuses a hash without an entry. The
// other callers dereference the result untested, so they depend on that check having run.
const ObjectIdentifierConst* hash_oid(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1: return &oidSha1;
    case CKM_SHA256: return &oidSha256;
    case CKM_SHA384: return &oidSha384;
    case CKM_SHA512: return &oidSha512;
    default: return nullptr;
    }
}

// Has to cover the same hashes as hash_oid; one missing here would yield 0 and make its valid
// parameters look mismatched.
CK_RSA_PKCS_MGF_TYPE mgf_of(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1: return CKG_MGF1_SHA1;
    case CKM_SHA256: return CKG_MGF1_SHA256;
    case CKM_SHA384: return CKG_MGF1_SHA384;
    case CKM_SHA512: return CKG_MGF1_SHA512;
    default: return 0;
    }
}

// In octets, for the same four hashes; pss_encode uses it to check the caller's digest and to lay
// out the block.
std::size_t hash_length(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1: return 20;
    case CKM_SHA256: return 32;
    case CKM_SHA384: return 48;
    case CKM_SHA512: return 64;
    default: return 0;
    }
}

// The checked PSS parameters: the hash (the mechanism's own for the hashing
// forms), MGF1 over the same hash, and the salt length.
struct Pss {
    // Zero is no usable hash, so the structure means something only after pss_parameters has
    // succeeded.
    CK_MECHANISM_TYPE hash = 0;
    std::size_t salt = 0;
};

CK_RV pss_parameters(const CK_MECHANISM* mechanism, Pss& pss) {
    // The length must match exactly, because the whole structure is copied out below.
    if (!mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return report(CKR_MECHANISM_PARAM_INVALID, "The PSS parameters are missing");
    CK_RSA_PKCS_PSS_PARAMS p;
    // Copied instead of cast, since the caller's pointer comes without a promise of alignment.
    std::memcpy(&p, mechanism->pParameter, sizeof p);
    const CK_MECHANISM_TYPE own = HashOfMech(mechanism->mechanism);
    // A hashing mechanism brings its own hash, and the parameter must repeat it. For the bare PSS
    // mechanism own is 0 and the caller may pick any of the known ones. An unknown hash stops
    // here, so mgf_of never returns its 0 for the comparison below.
    if (!hash_oid(p.hashAlg) || (own && p.hashAlg != own))
        return report(CKR_MECHANISM_PARAM_INVALID, "The PSS hash does not fit the mechanism");
    if (p.mgf != mgf_of(p.hashAlg))
        return report(CKR_MECHANISM_PARAM_INVALID, "The mask generation must use the PSS hash");
    // The limit also keeps the salt length within the two octets that pss_der writes for it.
    if (p.sLen > 1024) return report(CKR_MECHANISM_PARAM_INVALID, "The salt is too long");
    pss.hash = p.hashAlg;
    pss.salt = p.sLen;
    return CKR_OK;
}

// The RSASSA-PSS-params of the plug-in's signature algorithm.
Buffer pss_der(const Pss& pss) {
    // For SHA-256 and a 32-byte salt: the hash identifier takes 15 octets, the MGF1 identifier 28,
    // and with their tags and the 5 octets of the salt field the body is 52 (0x34), so 54 octets
    // come out.
    Bytes hash, mgf_inner, body;
    alg_id(*hash_oid(pss.hash), hash);
    // [0] hash, [1] MGF1 with the hash, [2] salt length.
    body.push_back(0xA0);
    body.push_back(static_cast<std::uint8_t>(hash.size()));
    body.insert(body.end(), hash.begin(), hash.end());
    mgf_inner.push_back(0x30);
    // The hash identifier serves as the parameter of MGF1, so it is nested inside: 2 + 9 + 15 = 26
    // (0x1A) for SHA-256.
    mgf_inner.push_back(static_cast<std::uint8_t>(2 + oidMgf1.size + hash.size()));
    mgf_inner.push_back(0x06);
    mgf_inner.push_back(static_cast<std::uint8_t>(oidMgf1.size));
    mgf_inner.insert(mgf_inner.end(), oidMgf1.data, oidMgf1.data + oidMgf1.size);
    mgf_inner.insert(mgf_inner.end(), hash.begin(), hash.end());
    body.push_back(0xA1);
    body.push_back(static_cast<std::uint8_t>(mgf_inner.size()));
    body.insert(body.end(), mgf_inner.begin(), mgf_inner.end());
    const std::uint8_t salt_hi = static_cast<std::uint8_t>(pss.salt >> 8), salt_lo = static_cast<std::uint8_t>(pss.salt);
    body.push_back(0xA2);
    // A DER INTEGER is signed, so from 128 on one octet would read as negative. 32 becomes 02 01
    // 20, 128 becomes 02 02 00 80 and 1024 becomes 02 02 04 00.
    if (pss.salt > 127) {
        body.insert(body.end(), {0x04, 0x02, 0x02, salt_hi, salt_lo}); // salts are at most 1,024
    } else {
        body.insert(body.end(), {0x03, 0x02, 0x01, salt_lo});
    }
    Bytes all{0x30, static_cast<std::uint8_t>(body.size())};
    all.insert(all.end(), body.begin(), body.end());
    Buffer out;
    (void)out.assign(all.data(), all.size());
    return out;
}

// A hash of the plug-in.
std::uint32_t plugin_hash(CK_MECHANISM_TYPE hash, sComMember<IAlgHash>& out) {
    sComMember<IAlgAlgorithm> alg;
    // The hash must be one that hash_oid knows, because its result is dereferenced here without a
    // test; pss_parameters guarantees that for the PSS path.
    if (std::uint32_t rc = alg_from_oid(*hash_oid(hash), AlgType::hash, Buffer{}, alg.put())) return rc;
    out = alg.query<IAlgHash>();
    return out ? 0 : VeskReportError(CKR_MECHANISM_INVALID, "The hash is not a hash");
}

// EMSA-PSS-ENCODE (RFC 8017 9.1.1) of a caller's digest, emBits = modBits - 1.
CK_RV pss_encode(const Pss& pss, const CK_BYTE* digest, std::size_t len, std::uint32_t mod_bits, SecureBuffer& em) {
    // Builds the block from back to front in meaning: the salt is drawn, H is computed over digest
    // and salt, the data block with the salt is laid out, and a mask derived from H hides it. The
    // mask depends on H, so that order is fixed.
    const std::size_t h_len = hash_length(pss.hash);
    // The data must already be a digest; it is not hashed as a message here. SHA-256 demands 32
    // bytes, no more and no less.
    if (len != h_len) return report(CKR_DATA_LEN_RANGE, "The data is not a digest of the PSS hash");
    // One bit less than the modulus keeps the block's number below it. 2048 bits give em_bits 2047
    // and 256 octets; 2049 bits also give 256, one less than the modulus has.
    const std::size_t em_bits = mod_bits - 1, em_len = (em_bits + 7) / 8;
    // The 2 stands for the 0x01 in front of the salt and the closing 0xBC. SHA-256 with a 32-byte
    // salt needs 66 octets.
    if (em_len < h_len + pss.salt + 2) return report(CKR_KEY_SIZE_RANGE, "The key is too short for the salt");
    sComMember<IAlgAlgorithm> random_alg;
    sComMember<IAlgRandom> random;
    Buffer salt;
    // Without a salt no random source is asked for, and the same digest then gives the same block
    // each time.
    if (pss.salt) {
        if (std::uint32_t rc = alg_from_oid(oidRandom, AlgType::random, Buffer{}, random_alg.put())) return rc;
        random = random_alg.query<IAlgRandom>();
        if (!random) return report(CKR_GENERAL_ERROR, "No random source");
        if (std::uint32_t rc = random->get_bytes(static_cast<std::uint32_t>(pss.salt), salt)) return rc;
    }
    sComMember<IAlgHash> hash;
    if (std::uint32_t rc = plugin_hash(pss.hash, hash)) return rc;
    const std::uint8_t zeros[8] = {};
    Buffer h;
    {
        BufferView z({zeros, 8}), d({digest, len}), s({salt.data, static_cast<std::size_t>(salt.size)});
        // H covers eight zero octets, the digest and the salt, in this order; a verifier repeats
        // the same sequence. The chain stops at the first step that fails and returns its code.
        if (std::uint32_t rc = hash->init(); rc || (rc = hash->update(z.get())) || (rc = hash->update(d.get())) ||
                                             (rc = hash->update(s.get())) || (rc = hash->final(h)))
            return rc;
    }
    // The data block is what remains beside H and the last octet. For 2048 bits, SHA-256 and a
    // 32-byte salt it is 223 long: zeros to 189, 0x01 at 190, the salt from 191 to 222, H from 223
    // to 254 and 0xBC at 255.
    const std::size_t db_len = em_len - h_len - 1;
    em.resize(em_len);
    std::uint8_t* e = em.data();
    std::memset(e, 0, em_len);
    e[db_len - pss.salt - 1] = 0x01;
    if (pss.salt) std::memcpy(e + db_len - pss.salt, salt.data, pss.salt);
    // MGF1 over H, xored into DB.
    for (std::uint32_t counter = 0, done = 0; done < db_len; ++counter) {
        // The counter enters the hash as four octets, most significant first, whatever the byte
        // order of the machine.
        const std::uint8_t c[4] = {std::uint8_t(counter >> 24), std::uint8_t(counter >> 16), std::uint8_t(counter >> 8),
                                   std::uint8_t(counter)};
        Buffer mask;
        BufferView hv({h.data, static_cast<std::size_t>(h.size)}), cv({c, 4});
        if (std::uint32_t rc = hash->init(); rc || (rc = hash->update(hv.get())) || (rc = hash->update(cv.get())) ||
                                             (rc = hash->final(mask)))
            return rc;
        // The last round is cut to what is left: 223 octets take seven SHA-256 rounds, the seventh
        // giving 31 of its 32.
        for (std::size_t i = 0; i < mask.size && done < db_len; ++i, ++done) e[done] ^= mask.data[i];
    }
    // Clears the bits above em_bits, after masking because the mask would set them again. For 2048
    // bits the shift is 1 and the mask 0x7F.
    e[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
    // H goes in unmasked: a verifier reads it first to rebuild the mask.
    std::memcpy(e + db_len, h.data, h_len);
    e[em_len - 1] = 0xBC;
    return CKR_OK;
}

// Signature, signature with recovery, verification and verification with
// recovery share the set-up: the mechanism's identifier (with the PSS
// parameters) and the key's role.
class CSignatureControl : public ControlBase {
public:
    // The kind is fixed for the control's life and selects the key's role as well as the calls
    // that are allowed.
    CSignatureControl(CToken* token, OperationKind kind) : ControlBase(token), kind_(kind) {}

    CK_RV Prepare(CMech* mech, const CK_MECHANISM* mechanism, CObj* key) {
        type_ = mech->type();
        if (mech->GetOid(oid_)) return VeskChainError(CKR_MECHANISM_INVALID, "Mechanism not supported");
        // True for PKCS#1 and for X.509 RSA over the caller's own block. Such a mechanism never
        // gets a context and is handled inside this class.
        raw_ = same_oid(oid_, oidRsaPkcs) || same_oid(oid_, oidRsaIso);
        if (mech->alg_type() == AlgType::hash) return report(CKR_MECHANISM_INVALID, "A digest does not sign");
        if (IsPssMech(type_)) {
            // Checked once here; afterwards pss_ feeds the block built in sign_raw, and params_
            // describes the same choice to a key or plug-in that does the encoding.
            if (CK_RV rv = pss_parameters(mechanism, pss_)) return rv;
            params_ = pss_der(pss_);
        }
        sComMember<IAlgKey> k = key->get_key();
        if (!k) return report(CKR_MECHANISM_INVALID, "The key has no key interface");
        // Exactly one of the two key members is set, and the other stays empty; the later methods
        // choose by kind_ and do not test for it again.
        if (signing()) {
            private_ = k.query<IAlgPrivateKey>();
            if (!private_) return report(CKR_KEY_TYPE_INCONSISTENT, "The key is not a private key");
        } else {
            public_ = k.query<IAlgPublicKey>();
            if (!public_) return report(CKR_KEY_TYPE_INCONSISTENT, "The key is not a public key");
        }
        return CKR_OK;
    }

    // Either leaves context_ empty, which marks the mechanism as single-part, or fills it with a
    // running signature or verification. Oper, UpdateOper and FinalOper go by that mark.
    CK_RV InitOper() override {
        if (recovery() && !raw_) return report(CKR_MECHANISM_INVALID, "Only raw RSA recovers the data");
        if (!signing() && type_ == CKM_RSA_PKCS_PSS)
            return report(CKR_MECHANISM_INVALID, "A bare digest's PSS signature is not verified here");
        // These work on the caller's whole block or digest in one step, so there is nothing to
        // start.
        if (raw_ || type_ == CKM_RSA_PKCS_PSS) return CKR_OK;
        if (signing()) {
            // The card key's own context, or the plug-in's encoding over the
            // key's raw private operation where the card has none.
            if (private_->sign(oid_, params_, context_.put()) == 0) return CKR_OK;
            // Any failure of the key's own sign leads here. If the cause was a PIN, the key says
            // so again in init_sign, where key_failure handles it.
            if (std::uint32_t rc = plugin_context()) return rc;
            if (std::uint32_t rc = context_->init_sign(private_.get())) return key_failure(token_, rc, 0);
            return CKR_OK;
        }
        // The same two attempts for verification. A public key needs no login, so a failure is
        // returned without a look at the token.
        if (public_->verify(oid_, params_, context_.put()) == 0) return CKR_OK;
        if (std::uint32_t rc = plugin_context()) return rc;
        return context_->init_verify(public_.get());
    }

    CK_RV Oper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override {
        if (kind_ == OperationKind::verify) return unsupported();
        // Keeps a retry from feeding its data twice: after a length query result_ is filled and
        // the call goes straight to the delivery.
        if (!result_.computed()) {
            if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "pData is NULL");
            if (context_) {
                // With a context the single-part call is one update and the final. Recovery kinds
                // never get here, since InitOper lets them pass only for raw RSA.
                if (CK_RV rv = UpdateOper(in, in_len, nullptr, nullptr)) return rv;
                return FinalOper(out, out_len);
            }
            // For verify_recover the input is the signature and the result is the data; for the
            // signing kinds it is the other way round.
            if (CK_RV rv = kind_ == OperationKind::verify_recover ? recover(in, in_len) : sign_raw(in, in_len))
                return rv;
        }
        return give(out, out_len);
    }

    CK_RV VerifyOper(const CK_BYTE* data, CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len) override {
        if (kind_ != OperationKind::verify) return unsupported();
        if ((!data && len) || (!sig && sig_len)) return report(CKR_ARGUMENTS_BAD, "pData or pSignature is NULL");
        // Raw mechanisms compare blocks here; the others share the multi-part route, so both ways
        // of calling give the same verdict.
        if (raw_) return verify_raw(data, len, sig, sig_len);
        if (CK_RV rv = UpdateOper(data, len, nullptr, nullptr)) return rv;
        return VerifyFinalOper(sig, sig_len);
    }

    CK_RV UpdateOper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE*, CK_ULONG*) override {
        // Applications take this answer as "single-part only" and sign at once.
        if (!context_) return report(CKR_FUNCTION_NOT_SUPPORTED, "The mechanism is single-part");
        if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "pPart is NULL");
        BufferView data({in, static_cast<std::size_t>(in_len)});
        if (std::uint32_t rc = context_->update(data.get())) return rc;
        return CKR_OK;
    }

    CK_RV FinalOper(CK_BYTE* out, CK_ULONG* out_len) override {
        // Raw RSA and bare PSS have no context and end here, as do verifications, whose final is
        // VerifyFinalOper.
        if (!context_ || kind_ != OperationKind::sign) return report(CKR_MECHANISM_INVALID, "No multi-part result");
        if (!result_.computed()) {
            Buffer signature;
            // All data has already gone through UpdateOper, so the final part is empty. Signing
            // happens once; a later call with a larger buffer takes the kept signature.
            if (std::uint32_t rc = context_->final_sign(Buffer{}, signature)) return key_failure(token_, rc, 0);
            result_.set(secure(signature));
        }
        return give(out, out_len);
    }

    CK_RV VerifyFinalOper(const CK_BYTE* sig, CK_ULONG sig_len) override {
        if (!context_ || kind_ != OperationKind::verify) return report(CKR_MECHANISM_INVALID, "No verification");
        if (!sig && sig_len) return report(CKR_ARGUMENTS_BAD, "pSignature is NULL");
        std::size_t k = 0;
        if (std::uint32_t rc = octets_of(public_.get(), k)) return rc;
        // Checked ahead of the verification so that a wrong length gets its own code and not
        // CKR_SIGNATURE_INVALID.
        if (sig_len != k) return report(CKR_SIGNATURE_LEN_RANGE, "The signature is not as long as the modulus");
        BufferView s({sig, static_cast<std::size_t>(sig_len)});
        Buffer unused;
        // Each failure of the context counts as a bad signature, whatever its own code was.
        if (context_->final_verify(s.get(), unused))
            return VeskChainError(CKR_SIGNATURE_INVALID, "The signature does not verify");
        return CKR_OK;
    }

private:
    bool signing() const { return kind_ == OperationKind::sign || kind_ == OperationKind::sign_recover; }
    bool recovery() const { return kind_ == OperationKind::sign_recover || kind_ == OperationKind::verify_recover; }

    std::uint32_t plugin_context() {
        sComMember<IAlgAlgorithm> alg;
        // The new context has no key yet; the caller has to follow with init_sign or init_verify.
        if (VeskAlgFromId(oid_, AlgType::signature, params_, alg.put()) || !(context_ = alg.query<IAlgSign>()))
            return VeskChainError(CKR_MECHANISM_INVALID, "Mechanism not supported");
        return 0;
    }

    CK_RV give(CK_BYTE* out, CK_ULONG* out_len) {
        bool delivered = false;
        // The flag is not needed here: OnceResult empties itself on delivery.
        return result_.give(out, out_len, delivered);
    }

    // Raw RSA, PKCS#1 type-1 block or PSS encoding of the caller's digest.
    CK_RV sign_raw(const CK_BYTE* in, CK_ULONG in_len) {
        // The size is taken in bits and not through octets_of, because the PSS encoding depends on
        // the exact bit length.
        std::uint32_t bits = 0;
        if (std::uint32_t rc = private_->get_keysize(bits)) return rc;
        const std::size_t k = (bits + 7) / 8;
        SecureBuffer block;
        // Anything that is neither bare PSS nor X.509 gets the type-1 block. PKCS#1 input is
        // signed as given, so a caller that wants a DigestInfo around its hash supplies it.
        CK_RV rv = type_ == CKM_RSA_PKCS_PSS ? pss_encode(pss_, in, in_len, bits, block)
                   : type_ == CKM_RSA_X_509  ? raw_block(in, in_len, k, block)
                                             : type1_block(in, in_len, k, block);
        if (rv) return rv;
        BufferView b({block.data(), block.size()});
        Buffer signature;
        if (std::uint32_t rc = private_->encrypt(b.get(), signature)) return key_failure(token_, rc, 0);
        // The verifying side demands a signature as long as the modulus, so dropped leading zeros
        // have to be put back.
        if (to_k(signature, k)) return report(CKR_HOST_MEMORY);
        result_.set(secure(signature));
        return CKR_OK;
    }

    // The k-byte block under the public key, or a signature error.
    CK_RV open(const CK_BYTE* sig, CK_ULONG sig_len, Buffer& block, std::size_t& k) {
        if (std::uint32_t rc = octets_of(public_.get(), k)) return rc;
        if (sig_len != k) return report(CKR_SIGNATURE_LEN_RANGE, "The signature is not as long as the modulus");
        BufferView s({sig, static_cast<std::size_t>(sig_len)});
        // Longer blocks are refused here, and to_k lengthens shorter ones, so on success the block
        // has exactly k octets. recover and verify_raw index and compare on that basis.
        if (public_->decrypt(s.get(), block) || block.size > k)
            return VeskChainError(CKR_SIGNATURE_INVALID, "The signature does not open under the key");
        if (to_k(block, k)) return report(CKR_HOST_MEMORY);
        return CKR_OK;
    }

    CK_RV recover(const CK_BYTE* sig, CK_ULONG sig_len) {
        Buffer block;
        std::size_t k = 0;
        if (CK_RV rv = open(sig, sig_len, block, k)) return rv;
        std::size_t start = 0;
        if (type_ == CKM_RSA_PKCS && !strip_type1(block.data, k, start))
            return report(CKR_SIGNATURE_INVALID, "The signature's block is not PKCS#1 type 1");
        // With X.509 start stays 0 and the whole block is returned, leading zeros included. With
        // PKCS#1 it is the data alone: for start 205 in 256 octets, the last 51.
        result_.set(SecureBuffer(block.data + start, k - start));
        return CKR_OK;
    }

    CK_RV verify_raw(const CK_BYTE* data, CK_ULONG len, const CK_BYTE* sig, CK_ULONG sig_len) {
        Buffer block;
        std::size_t k = 0;
        if (CK_RV rv = open(sig, sig_len, block, k)) return rv;
        SecureBuffer expected;
        // The expected block is built afresh from the data and compared over its full length, so
        // the padding is never parsed and a deviation in any octet fails. Data too long for the
        // key gets the length error of the block builders.
        if (CK_RV rv = type_ == CKM_RSA_X_509 ? raw_block(data, len, k, expected) : type1_block(data, len, k, expected))
            return rv;
        if (std::memcmp(expected.data(), block.data, k) != 0)
            return report(CKR_SIGNATURE_INVALID, "The signature does not verify");
        return CKR_OK;
    }

    const OperationKind kind_;
    CK_MECHANISM_TYPE type_ = 0;
    Buffer oid_, params_;
    bool raw_ = false;
    Pss pss_;
    sComMember<IAlgPrivateKey> private_;
    sComMember<IAlgPublicKey> public_;
    // Empty for raw RSA and bare PSS, which makes it the test for whether multi-part calls are
    // possible.
    sComMember<IAlgSign> context_;
    OnceResult result_;
};

// This class and the three after it add nothing but the kind; the behaviour is all in
// CSignatureControl.
class CSignControl final : public CSignatureControl {
public:
    explicit CSignControl(CToken* t) : CSignatureControl(t, OperationKind::sign) {}
};
class CSignRecoverControl final : public CSignatureControl {
public:
    explicit CSignRecoverControl(CToken* t) : CSignatureControl(t, OperationKind::sign_recover) {}
};
class CVerifyControl final : public CSignatureControl {
public:
    explicit CVerifyControl(CToken* t) : CSignatureControl(t, OperationKind::verify) {}
};
class CVerifyRecoverControl final : public CSignatureControl {
public:
    explicit CVerifyRecoverControl(CToken* t) : CSignatureControl(t, OperationKind::verify_recover) {}
};

// --- Symmetric ciphers -------------------------------------------------------

constexpr std::size_t kPiece = 8000; // single-part calls feed the cipher this much at a time

// Whether a key value of n bytes fits the mechanism's key type.
bool key_length_fits(CK_MECHANISM_TYPE type, std::size_t n) {
    // The lookup yields class and type together, and only the type is needed. The start value of
    // key_type names no real type, in case the lookup sets none.
    CK_OBJECT_CLASS object_class = 0;
    CK_KEY_TYPE key_type = CK_UNAVAILABLE_INFORMATION;
    GetKeyInfoFromMechType(type, object_class, key_type);
    return SecretKeyLengthFits(key_type, n);
}

// Appends a cipher step's output to a result.
void append(SecureBuffer& to, const Buffer& part) {
    // An update often gives nothing, and an empty part may have no data pointer to copy from.
    if (!part.size) return;
    // The old size is noted before growing, as that is where the new part begins.
    const std::size_t at = to.size();
    to.resize(at + static_cast<std::size_t>(part.size));
    std::memcpy(to.data() + at, part.data, static_cast<std::size_t>(part.size));
}

// The cipher controls keep every result whole in their own buffer until the
// caller's buffer takes it, so a short buffer at any step costs nothing and
// the retry may use another buffer.
class CCipherControl : public ControlBase {
public:
    CCipherControl(CToken* token, bool encrypt) : ControlBase(token), encrypt_(encrypt) {}

    CK_RV Prepare(const CK_MECHANISM* mechanism, CObj* key) {
        type_ = mechanism->mechanism;
        // A NULL parameter with length 0 is valid and means no IV. The bytes are copied below, so
        // the caller's mechanism need not live on.
        if (!mechanism->pParameter && mechanism->ulParameterLen)
            return report(CKR_ARGUMENTS_BAD, "The mechanism's parameter is NULL");
        if (iv_.assign(static_cast<const std::uint8_t*>(mechanism->pParameter), mechanism->ulParameterLen))
            return report(CKR_HOST_MEMORY);
        // The mechanism's own fill rule, whoever sets the control up.
        std::uint32_t flags = 0;
        if (ConvertMechTypeToSpecialHandlingFlags(type_, flags))
            return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "%s", "");
        special_ = flags;
        sComMember<IAlgKey> k = key->get_key();
        // A key that brings its own interface is used through it; for one that is a mere value,
        // CreateKeyObject makes a cipher key from that value.
        if (k) {
            key_ = k.query<IAlgCipherKey>();
            if (!key_) return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "%s", "");
        } else if (CreateKeyObject(type_, key, key_)) {
            return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "%s", "");
        }
        sComMember<IAlgAlgorithm> alg;
        if (key_->get_alg(alg.put())) return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "%s", "");
        sComMember<IAlgCipher> cipher = alg.query<IAlgCipher>();
        if (!cipher || cipher->get_block_size(block_)) return VeskChainError(CKR_KEY_FUNCTION_NOT_PERMITTED, "%s", "");
        // A cipher reporting 0 is treated as having blocks of one octet, so the remainder
        // computations never divide by zero and any length is whole.
        if (block_ == 0) block_ = 1;
        std::uint32_t iv_size = 0;
        // The IV must match exactly: a cipher that reports 16 refuses 12 or 0 bytes, and one that
        // reports 0 refuses any IV. Without a reported size the check is skipped.
        if (cipher->get_iv_size(iv_size) == 0 && iv_.size != iv_size)
            return report(CKR_MECHANISM_PARAM_INVALID, "The IV does not fit the cipher");
        return CKR_OK;
    }

    CK_RV InitOper() override {
        // The key and the IV stay from Prepare, so this starts the cipher from the beginning. What
        // an earlier run left, including an undelivered result, is cleared below.
        if (std::uint32_t rc = encrypt_ ? key_->encrypt_init(iv_) : key_->decrypt_init(iv_)) return rc;
        state_ = kStarted;
        remainder_ = 0;
        pending_ = false;
        result_ = SecureBuffer();
        return CKR_OK;
    }

    CK_RV Oper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override {
        if (!out_len) return report(CKR_ARGUMENTS_BAD, "The output length is NULL");
        if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "The input is NULL");
        // Answered with an upper bound before the cipher runs: 20 bytes with 16-byte blocks give
        // 36, although the padded result has 32. State and input are untouched. Once a result is
        // pending, a NULL output gets its exact length.
        if (!pending_ && !out) {
            *out_len = in_len + block_;
            return CKR_OK;
        }
        if (pending_) {
            if (state_ != kOnePending) return wrong_state(state_);
            // Only the length of the repeated input is compared. Its content is not read again;
            // the caller gets the result of the first call.
            if (in_len != last_len_) return report(CKR_GENERAL_ERROR, "The retry has another input");
        } else {
            if (state_ != kStarted) return wrong_state(state_);
            // Set before the work starts. If a step fails, pending_ is false and the state is no
            // longer kStarted, so nothing can go on until InitOper runs again.
            state_ = kOnePending;
            last_len_ = in_len;
            if (!padded() && in_len % block_) return report(CKR_DATA_LEN_RANGE, "The data is not whole blocks");
            // 20,000 bytes go in as 8000, 8000 and 4000; empty input skips the loop and goes to
            // the end of the cipher. The parts collect in result_, so the caller sees one whole
            // answer.
            for (CK_ULONG at = 0; at < in_len; at += kPiece) {
                const std::size_t n = std::min<std::size_t>(kPiece, in_len - at);
                if (CK_RV rv = step(in + at, n)) return rv;
            }
            if (CK_RV rv = finish_cipher()) return rv;
            // Set after the last step, so a half-made result is never handed out.
            pending_ = true;
        }
        return give(out, out_len, kIdle);
    }

    CK_RV UpdateOper(const CK_BYTE* in, CK_ULONG in_len, CK_BYTE* out, CK_ULONG* out_len) override {
        if (!out_len) return report(CKR_ARGUMENTS_BAD, "The output length is NULL");
        if (!in && in_len) return report(CKR_ARGUMENTS_BAD, "The input is NULL");
        // In contrast to Oper, a NULL output here runs the cipher and returns the exact length.
        // The data is consumed by then, so the next call must be the retry with the same length,
        // and it is not fed again.
        if (pending_) {
            if (state_ != kUpdatePending) return wrong_state(state_);
            if (in_len != last_len_) return report(CKR_GENERAL_ERROR, "The retry has another input");
        } else {
            if (state_ != kStarted && state_ != kUpdated) return wrong_state(state_);
            state_ = kUpdatePending;
            last_len_ = in_len;
            if (CK_RV rv = step(in, in_len)) return rv;
            pending_ = true;
        }
        // Delivery opens the control for the next update; until then the pending state refuses
        // other calls.
        return give(out, out_len, kUpdated);
    }

    CK_RV FinalOper(CK_BYTE* out, CK_ULONG* out_len) override {
        if (!out_len) return report(CKR_ARGUMENTS_BAD, "The output length is NULL");
        if (pending_) {
            if (state_ != kFinalPending) return wrong_state(state_);
        } else {
            // A final straight after the start is allowed and ends an empty message.
            if (state_ != kStarted && state_ != kUpdated) return wrong_state(state_);
            state_ = kFinalPending;
            if (CK_RV rv = finish_cipher()) return rv;
            pending_ = true;
        }
        return give(out, out_len, kIdle);
    }

private:
    bool padded() const { return (special_ & kSpecialFinalBlock) != 0; }

    // One cipher update into the pending result.
    CK_RV step(const CK_BYTE* in, std::size_t n) {
        // Counts across calls: with 16-byte blocks, 10 bytes leave 10 and another 22 leave 0. Only
        // this value tells finish_cipher whether the parts add up to whole blocks.
        if (block_ > 1) remainder_ = static_cast<std::uint32_t>((remainder_ + n) % block_);
        BufferView data({in, n});
        Buffer part;
        const std::uint32_t rc = encrypt_ ? key_->encrypt_update(data.get(), part) : key_->decrypt_update(data.get(), part);
        if (rc) return rc;
        append(result_, part);
        // The part may be plaintext and has just been copied, so the ordinary buffer is cleared at
        // once.
        wipe(part);
        return CKR_OK;
    }

    // The end of the cipher into the pending result. Unpadded: the
    // encryption drops the cipher's fill block; the decryption never lets
    // the cipher finish and pushes the kept-back block out with a dummy one.
    CK_RV finish_cipher() {
        // The single-part call has tested its length already; this catches updates that do not add
        // up, before the cipher is finished.
        if (!padded() && remainder_) return VeskReportError(CKR_DATA_LEN_RANGE, "The data is not whole blocks");
        Buffer part;
        std::uint32_t rc = 0;
        if (encrypt_) {
            rc = key_->encrypt_final(part);
            if (!rc && padded()) append(result_, part);
        } else if (padded()) {
            rc = key_->decrypt_final(part);
            if (!rc) append(result_, part);
        } else if (block_ > 1) {
            // A cipher that expects padding holds the last block back until it knows whether more
            // follows. With 32 bytes of input the updates give 16, and this extra block releases
            // the other 16. Its own decryption stays inside the cipher, which therefore must be
            // initialised again before further use. With one-octet blocks nothing is held back.
            const Bytes dummy(block_, 0x7E);
            BufferView d({dummy.data(), dummy.size()});
            rc = key_->decrypt_update(d.get(), part);
            if (!rc) append(result_, part);
        }
        wipe(part);
        return rc;
    }

    CK_RV give(CK_BYTE* out, CK_ULONG* out_len, std::uint8_t next) {
        bool delivered = false;
        const CK_RV rv = hand_over(result_.data(), result_.size(), out, out_len, delivered);
        // As long as nothing was copied, result, flag and state all stay, so the caller can repeat
        // the call; then the three change together.
        if (delivered) {
            result_ = SecureBuffer();
            pending_ = false;
            state_ = next;
        }
        return rv;
    }

    static void wipe(Buffer& b) {
        if (b.data) secure_wipe(b.data, static_cast<std::size_t>(b.size));
    }

    // Picks the init, update and final of the key; everything else is shared by both directions.
    const bool encrypt_;
    CK_MECHANISM_TYPE type_ = 0;
    sComMember<IAlgCipherKey> key_;
    Buffer iv_;
    std::uint32_t block_ = 1;
    std::uint32_t remainder_ = 0;
    // The input length of the call whose result is pending, kept to recognise a repeat of that
    // call.
    CK_ULONG last_len_ = 0;
    // Needed beside result_, because a finished step may have produced no bytes.
    bool pending_ = false;
    SecureBuffer result_;
};

class CCipherEncryptControl final : public CCipherControl {
public:
    explicit CCipherEncryptControl(CToken* t) : CCipherControl(t, true) {}
};
class CCipherDecryptControl final : public CCipherControl {
public:
    explicit CCipherDecryptControl(CToken* t) : CCipherControl(t, false) {}
};

// Takes over a control just made with new: a failed Prepare releases it and leaves out alone,
// success hands its reference to out without adding another. Preparation is separate from the
// constructor because it has to return a code.
template <class Control>
CK_RV finish(Control* control, CK_RV rv, sComMember<COperationControl>& out) {
    if (rv) {
        control->release();
        return rv;
    }
    out.attach(control);
    return CKR_OK;
}

} // namespace

CK_RV MakeDigestControl(CToken* token, CMech* mech, sComMember<COperationControl>& out) {
    auto* c = new CDigestControl(token);
    return finish(c, c->Prepare(mech), out);
}

CK_RV MakeRsaEncryptControl(CToken* token, const CK_MECHANISM* mechanism, CObj* key,
                            sComMember<COperationControl>& out) {
    auto* c = new CCipherRsaEncryptControl(token);
    return finish(c, c->Prepare(mechanism, key), out);
}

CK_RV MakeRsaDecryptControl(CToken* token, const CK_MECHANISM* mechanism, CObj* key,
                            sComMember<COperationControl>& out) {
    auto* c = new CCipherRsaDecryptControl(token);
    return finish(c, c->Prepare(mechanism, key), out);
}

std::uint32_t CreateKeyObject(CK_MECHANISM_TYPE type, CObj* key, sComMember<IAlgCipherKey>& out) {
    VESK_TRACE(TRC_VERBOSE, " P11: COperationControl::CreateKeyObject: Creating key object for mechanism: %s\n",
               pkcs11::P11MechanismName(type));
    Bytes value;
    if (CK_RV rv = key->get_buffer_attribute(CKA_VALUE, value)) return rv;
    SecureBuffer secret(value.data(), value.size());
    // The first copy is wiped right after the second is made, ahead of the checks, so that none of
    // the error returns below leaves the key value in ordinary memory.
    if (!value.empty()) secure_wipe(value.data(), value.size());
    // Checked before the identifier is looked up, since that lookup goes by the length: AES, for
    // one, has separate identifiers for 16, 24 and 32 byte keys.
    if (!key_length_fits(type, secret.size())) return report(CKR_KEY_SIZE_RANGE, "The key value does not fit the key type");
    Buffer oid;
    if (std::uint32_t rc = ConvertMechTypeToKeyOid(type, secret.size(), oid)) return rc;
    sComMember<IAlgAlgorithm> alg;
    if (std::uint32_t rc = VeskAlgFromId(oid, AlgType::symmetric, Buffer{}, alg.put())) {
        VESK_TRACE(TRC_ERROR, " P11: COperationControl::CreateKeyObject: Failed to create key object - %d (%s)\n",
                   int(rc), VeskGetErrorDesc());
        return VeskChainError(CKR_GENERAL_ERROR, "%s", "");
    }
    sComMember<IAlgCipher> cipher = alg.query<IAlgCipher>();
    if (!cipher) return VeskReportError(CKR_MECHANISM_INVALID, "The mechanism is not a cipher");
    // The view points into secret and does not copy it, so secret has to stay alive until
    // create_key returns.
    BufferView v({secret.data(), secret.size()});
    return cipher->create_key("", v.get(), out.put());
}

CK_RV MakeCipherControl(bool encrypt, CToken* token, const CK_MECHANISM* mechanism, CObj* key,
                        sComMember<COperationControl>& out) {
    // The casts give both branches the common base type that the conditional expression needs.
    CCipherControl* c = encrypt ? static_cast<CCipherControl*>(new CCipherEncryptControl(token))
                                : static_cast<CCipherControl*>(new CCipherDecryptControl(token));
    return finish(c, c->Prepare(mechanism, key), out);
}

CK_RV MakeSignatureControl(OperationKind kind, CToken* token, CMech* mech, const CK_MECHANISM* mechanism, CObj* key,
                           sComMember<COperationControl>& out) {
    CSignatureControl* c = nullptr;
    switch (kind) {
    case OperationKind::sign: c = new CSignControl(token); break;
    case OperationKind::sign_recover: c = new CSignRecoverControl(token); break;
    case OperationKind::verify: c = new CVerifyControl(token); break;
    case OperationKind::verify_recover: c = new CVerifyRecoverControl(token); break;
    // Returns before anything was allocated, so there is no control to release.
    default: return report(CKR_GENERAL_ERROR, "Not a signature operation");
    }
    return finish(c, c->Prepare(mech, mechanism, key), out);
}

} // namespace vesk::p11
