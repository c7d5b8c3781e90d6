/*
 * Runs one side of a finite-field Diffie-Hellman exchange on big numbers that the object keeps
 * between calls. create comes first: it decodes the DER parameters, takes or generates the group,
 * then draws the private value and derives the public one from it. After that get_public_value and
 * set_peer_value may come in either order, and each moves state_ on. The shared secret is computed
 * inside set_peer_value, so get_shared_secret only writes out a stored number. Raw values leave in
 * minimal big-endian form, while get_parameters adds a sign octet where DER needs one.
 */
#include "algorithms/plugin/dh_alg.h"

#include <algorithm>
#include <vector>

#include "algorithms/crypto/prime.h"
#include "algorithms/plugin/alg_util.h"
#include "algorithms/plugin/rsa_key.h"
#include "core/asn1/oid.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

namespace {

using crypto::BigNum;
using crypto::BnPtr;

std::uint32_t create_failed(const char* why) { return VeskReportError(E_CREATE_KEY_ERROR, "%s", why); }
std::uint32_t bad_group(const char* why) { return VeskReportError(E_BAD_ALG_PARAM, "%s", why); }

// The value of a non-negative INTEGER's contents, leading zero octets
// skipped; null for a negative one or when memory runs out (*negative tells).
BnPtr integer_value(std::span<const std::uint8_t> c, bool* negative) {
    *negative = !c.empty() && (c[0] & 0x80);
    // Callers test the flag before the pointer, because a null result with the flag clear is
    // reported as lack of memory.
    if (*negative) return nullptr;
    while (!c.empty() && c[0] == 0) c = c.subspan(1);
    BnPtr v = crypto::bn_make();
    if (v && !crypto::bn_from_bytes(c.data(), c.size(), v.get())) v.reset();
    return v;
}

// The shortest non-negative INTEGER contents of a.
std::uint32_t set_integer(Asn1Integer<>& m, const BigNum* a) {
    // The buffer has one spare zero octet in front, which is included only when needed. A value of
    // 0x80 goes out as 00 80, since 80 alone would read as negative; 0x7F goes out as 7F. Zero has
    // n == 0 and becomes the single octet 00, and that test comes first so that bytes[1] is not
    // read from a one-element vector.
    const std::size_t n = crypto::bn_byte_length(a);
    std::vector<std::uint8_t> bytes(n + 1, 0);
    crypto::bn_to_bytes(a, bytes.data() + 1);
    const bool sign_octet = n == 0 || (bytes[1] & 0x80);
    return m.set_contents(bytes.data() + (sign_octet ? 0 : 1), sign_octet ? n + 1 : n);
}

// The minimal big-endian form of a number (a secret passes through a wiped
// buffer only).
std::uint32_t output_number(const BigNum* a, Buffer& out) {
    SecureBuffer bytes(crypto::bn_byte_length(a));
    crypto::bn_to_bytes(a, bytes.data());
    return alg::set_output(out, bytes.data(), bytes.size());
}

} // namespace

std::uint32_t CDhAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgKeyAgreement, IAlgAlgorithm>(this, id, out);
}

// p and g as the parameters give them. The group is checked before anything
// is computed with it: p odd (the constant-time exponentiation needs an odd
// modulus, and no prime above 2 is even), of a size we take, and g in
// [2, p - 2] (1 and p - 1 generate nothing worth agreeing on).
std::uint32_t CDhAlgInternal::take_group(const DHParameter& params) {
    bool negative = false;
    prime_ = integer_value(params.m_prime.contents(), &negative);
    if (negative) return bad_group("Negative DH prime");
    if (!prime_) return alg::report_no_memory();
    base_ = integer_value(params.m_base.contents(), &negative);
    if (negative) return bad_group("Negative DH base");
    if (!base_) return alg::report_no_memory();

    const int bits = crypto::bn_bit_length(prime_.get());
    if (bits < kMinGroupBits || bits > kMaxGroupBits) return bad_group("DH prime of an unsupported size");
    if (!crypto::bn_is_odd(prime_.get())) return bad_group("Even DH prime");
    // The upper bound is built once as a number, so a single comparison refuses p - 1, p and
    // everything above.
    BnPtr top = crypto::bn_make();  // p - 2
    if (!top || !crypto::bn_set(top.get(), 2) || !crypto::bn_sub(top.get(), prime_.get(), top.get()))
        return alg::report_no_memory();
    if (crypto::bn_cmp(base_.get(), top.get()) > 0 || crypto::bn_is_word(base_.get(), 0) ||
        crypto::bn_is_word(base_.get(), 1))
        return bad_group("DH base outside [2, p - 2]");

    // A given length is rounded down to whole octets, so 2050 bits give 256. Without one the size
    // of p is rounded up, so a 2047-bit p also gives 256. The result only steers the size of the
    // private value in create; the group itself stays as given.
    if (params.m_privateValueLength.present()) {
        std::uint32_t length = 0;
        if (params.m_privateValueLength.get_ulong(&length)) return create_failed("Failed to create DH params");
        key_bytes_ = length / 8;
    } else {
        key_bytes_ = (static_cast<std::size_t>(bits) + 7) / 8;
    }
    return 0;
}

// A new group: g = 2 and a safe prime p = 2q + 1 with p = 11 (mod 24) of
// 8 * (privateValueLength / 8) bits.
std::uint32_t CDhAlgInternal::generate_group(const DHParameter& params, crypto::RandomSource& random) {
    if (!params.m_privateValueLength.present()) return create_failed("Missing key-size in parameters");
    std::uint32_t length = 0;
    if (params.m_privateValueLength.get_ulong(&length)) return create_failed("Failed to create DH params");
    key_bytes_ = length / 8;
    // The prime's size is the requested length cut to a multiple of 8: a request for 1023 bits
    // gives 127 octets and a 1016-bit prime. The range check works on the cut value, so 8199 still
    // passes as 8192.
    const std::size_t bits = 8 * key_bytes_;
    if (bits < static_cast<std::size_t>(kMinGroupBits) || bits > static_cast<std::size_t>(kMaxGeneratedBits))
        return create_failed("Failed to rand DH prime");

    base_ = crypto::bn_make();
    BnPtr add = crypto::bn_make();
    BnPtr rem = crypto::bn_make();
    if (!base_ || !add || !rem || !crypto::bn_set(base_.get(), 2) || !crypto::bn_set(add.get(), 24) ||
        !crypto::bn_set(rem.get(), 11))
        return create_failed("Failed to create DH params");
    // The remainder 11 modulo 24 fits generator 2. It makes p = 3 (mod 8), so 2 is not a square
    // modulo p and, p being a safe prime, generates the whole group of order p - 1. It also makes
    // q = 5 (mod 12), so neither 2 nor 3 divides q. For example p = 59 = 2 * 29 + 1 leaves 11, and
    // 2 has order 58.
    prime_.reset(crypto::bn_generate_prime(static_cast<int>(bits), 1, add.get(), rem.get(), random));
    if (!prime_) return create_failed("Failed to rand DH prime");
    return 0;
}

std::uint32_t CDhAlgInternal::create(const Buffer& parameters) {
    if (variant_ != 0) return VeskReportError(E_NOT_IMPLEMENTED, "%s", "dhKeyAgreement");
    if (alg::broken(parameters)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Parameters without bytes");
    alg::AlgRandomSource random;
    if (std::uint32_t rc = random.open()) return rc;

    DHParameter params;
    Asn1DerStream in(parameters);
    if (std::uint32_t rc = params.decode(in)) return rc;
    if (in.remaining())
        return VeskReportError(kAsn1ErrMalformed, "%s", "Data remaining after decode of SEQUENCE DHParameter");

    // One octet of contents is free to act as the request for a new group, because such a prime
    // could never reach kMinGroupBits. The base sent along with it is ignored.
    std::uint32_t rc = params.m_prime.contents().size() == 1 ? generate_group(params, random) : take_group(params);
    if (rc) return rc;

    // key_bytes_ counts octets but is used here as a number of bits. A 2048-bit p without a length
    // gives 256 bits and a 4096-bit p gives 512; a privateValueLength of 160 gives 20, which is
    // raised to 256. The cap of 1u << 20 bounds the exponent when the parameters name a huge
    // length.
    const int private_bits = std::max(static_cast<int>(std::min<std::size_t>(key_bytes_, 1u << 20)), kMinPrivateBits);
    private_value_ = crypto::bn_make();
    if (!private_value_ || !crypto::bn_random(private_value_.get(), private_bits, 1, 1, random))
        return create_failed("Failed to rand private DH key");

    auto ctx = crypto::bn_context_new();
    if (!ctx) return VeskReportError(E_INTERNAL, "%s", "");
    public_value_ = crypto::bn_make();
    if (!public_value_ ||
        !crypto::bn_modexp(public_value_.get(), base_.get(), private_value_.get(), prime_.get(), ctx.get()))
        return create_failed("DH modexp failed");
    return 0;
}

std::uint32_t CDhAlgInternal::get_id(Buffer& id) {
    return alg::set_output(id, oidDhKeyAgreement.data, static_cast<std::size_t>(oidDhKeyAgreement.size));
}

std::uint32_t CDhAlgInternal::get_parameters(Buffer& parameters) {
    if (!prime_ || !base_) {
        parameters.clear();
        return 0;
    }
    // privateValueLength is left out of the encoding, so a peer that creates its object from these
    // parameters takes its key size from the length of p.
    DHParameter params;
    if (set_integer(params.m_prime, prime_.get()) || set_integer(params.m_base, base_.get()))
        return alg::report_no_memory();
    Asn1DerStream out;
    std::uint64_t length = 0;
    if (std::uint32_t rc = params.encode(out, &length, 0)) return rc;
    return out.to_buffer(&parameters);
}

std::uint32_t CDhAlgInternal::get_name(char** name) { return alg::set_output(name, "dhKeyAgreement"); }

std::uint32_t CDhAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::key_agreement);
    return 0;
}

// The state numbers don't follow the order of the exchange: it starts at 2, goes to 1 or 0
// depending on which side's value is handled first, and ends at 3. Compare them for equality only.
std::uint32_t CDhAlgInternal::get_state(std::uint32_t& state) {
    state = state_;
    return 0;
}

std::uint32_t CDhAlgInternal::get_public_value(Buffer& value) {
    if (!public_value_) return VeskReportError(E_BAD_CALL_ORDER, "%s", "DH");
    if (std::uint32_t rc = output_number(public_value_.get(), value)) return rc;
    // The state moves only after the value was written out. Reading the value again in
    // kDhPublicGiven or kDhBothDone changes nothing.
    if (state_ == kDhCreated) state_ = kDhPublicGiven;
    else if (state_ == kDhPeerReceived) state_ = kDhBothDone;
    return 0;
}

// The peer's value must lie in [2, p - 2]: 0, 1 and p - 1 (and anything at
// or above p) would force the secret to a value an attacker knows. Leading
// zero octets are allowed (a peer may pad to the length of p).
std::uint32_t CDhAlgInternal::set_peer_value(const Buffer& value) {
    if (alg::broken(value)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Peer value without bytes");
    if (!private_value_) return VeskReportError(E_BAD_CALL_ORDER, "%s", "DH");
    // The results of an earlier peer value go before the new one is looked at, so after a refusal
    // get_shared_secret reports a call-order error instead of returning the old secret.
    shared_secret_.reset();
    peer_value_.reset();

    std::span<const std::uint8_t> bytes(value.data, static_cast<std::size_t>(value.size));
    while (!bytes.empty() && bytes[0] == 0) bytes = bytes.subspan(1);
    // The length is compared after the zeros are stripped and before a number is built, which
    // bounds the work on oversized input. With a 256-octet p, 257 octets starting with 00 pass,
    // while 257 significant octets are refused. A value of equal length can still exceed p, so the
    // range check below remains necessary.
    if (bytes.size() > crypto::bn_byte_length(prime_.get()))
        return VeskReportError(E_INVALID_KEY_SIZE, "%s", "DH peer value out of range");
    BnPtr peer = crypto::bn_make();
    BnPtr top = crypto::bn_make();
    if (!peer || !top || !crypto::bn_from_bytes(bytes.data(), bytes.size(), peer.get()) ||
        !crypto::bn_set(top.get(), 2) || !crypto::bn_sub(top.get(), prime_.get(), top.get()))
        return alg::report_no_memory();
    if (crypto::bn_cmp(peer.get(), top.get()) > 0 || crypto::bn_is_word(peer.get(), 0) ||
        crypto::bn_is_word(peer.get(), 1))
        return VeskReportError(E_INVALID_KEY_SIZE, "%s", "DH peer value out of range");

    auto ctx = crypto::bn_context_new();
    if (!ctx) return VeskReportError(E_INTERNAL, "%s", "");
    BnPtr secret = crypto::bn_make();
    if (!secret || !crypto::bn_modexp(secret.get(), peer.get(), private_value_.get(), prime_.get(), ctx.get()))
        return VeskReportError(E_INVALID_KEY_SIZE, "%s", "DH keyagreement error");
    // Both numbers are built in locals and stored only once the exponentiation has succeeded, so a
    // stored secret belongs to the stored peer value.
    peer_value_ = std::move(peer);
    shared_secret_ = std::move(secret);
    if (state_ == kDhCreated) state_ = kDhPeerReceived;
    else if (state_ == kDhPublicGiven) state_ = kDhBothDone;
    return 0;
}

std::uint32_t CDhAlgInternal::get_shared_secret(Buffer& secret) {
    if (!shared_secret_) return VeskReportError(E_BAD_CALL_ORDER, "%s", "DH");
    // Leading zero octets are dropped, so the secret is now and then shorter than p, for instance
    // 255 octets in a 2048-bit group. A caller whose key derivation wants a fixed width has to pad
    // it on the left.
    return output_number(shared_secret_.get(), secret);
}

} // namespace vesk
