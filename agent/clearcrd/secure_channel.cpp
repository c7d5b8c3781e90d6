// The IP10 secure-messaging channel: setup by ephemeral P-256
// Diffie-Hellman, command wrapping with AES-128-CBC and AES-CMAC, and the
// checked unwrapping of answers.
#include "agent/clearcrd/secure_channel.h"

#include <cstring>

#include "agent/clearcrd/clearcrd_internal.h"
#include "agent/clearcrd/p256.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

// The AES block size, which is also the length of a MAC and of the AES-128 keys.
constexpr std::size_t kBlock = 16;

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "Out of memory"); }

// Adds 1 to the counter as a big-endian number: a last byte of FF becomes 00 and the carry goes to
// the byte before it. All FF wraps to zero.
void increment(std::array<std::uint8_t, 16>& ssc) {
    for (int i = 15; i >= 0; --i)
        if (++ssc[static_cast<std::size_t>(i)] != 0) break;
}

// ISO/IEC 7816-4 padding: 80, then 00 up to a multiple of 16 (a whole
// block gets a full padding block).
[[nodiscard]] std::uint32_t pad(Buffer& b) {
    // 5 bytes grow to 16 and 16 bytes to 32. Only the 80 is written here, so the 00 bytes depend
    // on resize clearing what it adds.
    const std::uint64_t n = b.size;
    if (b.resize((n / kBlock + 1) * kBlock)) return no_memory();
    b.data[n] = 0x80;
    return 0;
}

std::uint32_t append(Buffer& b, const std::uint8_t* p, std::size_t n) {
    const std::uint64_t at = b.size;
    if (b.resize(at + n)) return no_memory();
    // The source may be null when there is nothing to copy, and memcpy must not get a null pointer
    // even for zero bytes.
    if (n) std::memcpy(b.data + at, p, n);
    return 0;
}

// The CBC encryption of whole blocks under a key, from an IV.
std::uint32_t cbc(IAlgCipherKey& key, bool encrypt, const std::uint8_t iv[16], const Buffer& in, Buffer& out) {
    // The IV is set anew on each call, so no chaining state passes from one message to the next.
    Buffer iv_buffer;
    if (iv_buffer.assign(iv, kBlock)) return no_memory();
    if (std::uint32_t rc = encrypt ? key.encrypt_init(iv_buffer) : key.decrypt_init(iv_buffer)) return rc;
    if (std::uint32_t rc = encrypt ? key.encrypt_update(in, out) : key.decrypt_update(in, out)) return rc;
    // Whole blocks must come out as whole blocks. A cipher that padded or kept a block back would
    // shift everything the callers take from fixed offsets.
    if (out.size != in.size) return VeskReportError(E_INTERNAL, "The cipher held back part of the data");
    return 0;
}

// IV := AES(K_enc, ssc), by encrypting the counter under a zero IV.
std::uint32_t counter_iv(IAlgCipherKey& key, const std::array<std::uint8_t, 16>& ssc, std::uint8_t iv[16]) {
    // With a zero IV, CBC over one block is the plain AES encryption of that block.
    const std::uint8_t zero[16] = {};
    Buffer in, out;
    if (in.assign(ssc.data(), ssc.size())) return no_memory();
    if (std::uint32_t rc = cbc(key, true, zero, in, out)) return rc;
    std::memcpy(iv, out.data, kBlock);
    return 0;
}

// K := the first 16 bytes of SHA-256(Z || counter).
std::uint32_t derive_key(IAlgHash& sha256, const SecureBuffer& z, std::uint8_t counter, SecureBuffer& key) {
    Buffer input;
    if (input.resize(z.size() + 4)) return no_memory();
    std::memcpy(input.data, z.data(), z.size());
    // The counter is four bytes, big-endian, of which the first three stay 00. A 32-byte Z gives
    // 36 bytes of input ending in 00 00 00 01 for the first key.
    input.data[z.size() + 3] = counter;
    Buffer digest;
    std::uint32_t rc = sha256.init();
    if (!rc) rc = sha256.update(input);
    if (!rc) rc = sha256.final(digest);
    // The wipe comes before rc is looked at, so the copy of Z is cleared on failure too.
    secure_wipe(input.data, static_cast<std::size_t>(input.size));
    if (!rc && digest.size < kBlock) rc = VeskReportError(E_INTERNAL, "SHA-256 gave %llu bytes",
                                                         static_cast<unsigned long long>(digest.size));
    if (!rc) key.assign(digest.data, kBlock);
    if (digest.data) secure_wipe(digest.data, static_cast<std::size_t>(digest.size));
    return rc;
}

std::uint32_t make_key(IAlgCipher& aes, const char* name, const SecureBuffer& value, Ref<IAlgCipherKey>& out) {
    Buffer v;
    if (v.assign(value.data(), value.size())) return no_memory();
    std::uint32_t rc = aes.create_key(name, v, out.put());
    secure_wipe(v.data, static_cast<std::size_t>(v.size));
    if (!rc) rc = out->set_mode(0);
    return rc;
}

// A length field of a DO: one byte to 127, 81 L to 255, else 82 and two.
std::uint32_t put_length(Buffer& b, std::size_t n) {
    // 17 gives 11, 200 gives 81 C8 and 300 gives 82 01 2C. The longest form holds up to 65535.
    std::uint8_t l[3];
    std::size_t count = 0;
    if (n <= 0x7F) {
        l[count++] = static_cast<std::uint8_t>(n);
    } else if (n <= 0xFF) {
        l[count++] = 0x81;
        l[count++] = static_cast<std::uint8_t>(n);
    } else {
        l[count++] = 0x82;
        l[count++] = static_cast<std::uint8_t>(n >> 8);
        l[count++] = static_cast<std::uint8_t>(n);
    }
    return append(b, l, count);
}

// The MAC of ssc || data (padded), under K_mac.
std::uint32_t channel_mac(const SecureChannel& ch, const Buffer& data, std::uint8_t mac[16]) {
    // Uses the counter as it stands, so the caller must have stepped it first. SecureCommand
    // builds its own input because the header there is padded separately from the body.
    Buffer input;
    if (append(input, ch.ssc.data(), ch.ssc.size()) || append(input, data.data, static_cast<std::size_t>(data.size)) ||
        pad(input))
        return no_memory();
    return aes_cmac(*ch.mac_key, input.data, static_cast<std::size_t>(input.size), mac);
}

bool same_mac(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint8_t diff = 0;
    // The differences of all 16 bytes are collected without an early exit, so the time taken does
    // not show where the first one is.
    for (std::size_t i = 0; i < kBlock; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// For an answer that fails a check. Closing the channel makes later commands fail with
// E_STATE_ERROR until do_secure_channel has run again.
std::uint32_t channel_broken(const char* why) {
    close_secure_channel();
    return VeskReportError(E_DATA_ERROR, "%s", why);
}

// R: MAC first (over what precedes DO8E), then DO87 decrypted, then DO99.
std::uint32_t unwrap_answer(SecureChannel& ch, const Buffer& r, Buffer& answer) {
    Buffer mac;
    if (std::uint32_t rc = find_tlv(r, 0x8E, mac)) return (close_secure_channel(), rc);
    std::uint32_t mac_at = 0;
    if (std::uint32_t rc = find_tlv_offset(r, 0x8E, mac_at)) return (close_secure_channel(), rc);
    Buffer covered;
    // The MAC covers the bytes up to the tag of DO8E, which is why its offset is needed as well as
    // its value.
    if (covered.assign(r.data, mac_at)) return no_memory();
    std::uint8_t computed[16];
    if (std::uint32_t rc = channel_mac(ch, covered, computed)) return rc;
    // The size is checked before the comparison, which reads 16 bytes from both sides.
    if (mac.size != kBlock || !same_mac(mac.data, computed)) return channel_broken("MAC reply error");

    Buffer do87;
    if (std::uint32_t rc = find_tlv(r, 0x87, do87)) return (close_secure_channel(), rc);
    if (!do87.empty()) {
        // The first byte is the padding indicator: a DO87 of 33 bytes carries 32 bytes of
        // cryptogram.
        const std::uint64_t cryptogram = do87.size - 1;
        if (do87.data[0] != 0x01 || cryptogram == 0 || cryptogram % kBlock)
            return channel_broken("The answer's DO87 has a bad padding indicator or length");
        // The counter was stepped after the command was sent, so this IV differs from the one the
        // command was encrypted with.
        std::uint8_t iv[16];
        if (std::uint32_t rc = counter_iv(*ch.enc_key, ch.ssc, iv)) return rc;
        Buffer in, plain;
        if (in.assign(do87.data + 1, cryptogram)) return no_memory();
        if (std::uint32_t rc = cbc(*ch.enc_key, false, iv, in, plain)) return rc;
        if (append(answer, plain.data, static_cast<std::size_t>(plain.size))) return no_memory();
    }
    Buffer do99;
    if (std::uint32_t rc = find_tlv(r, 0x99, do99)) return (close_secure_channel(), rc);
    // The status bytes of DO99 follow the data, so the answer has the layout of an unprotected
    // one.
    return append(answer, do99.data, static_cast<std::size_t>(do99.size));
}

} // namespace

// The one channel of the process, shared by setup, SecureCommand and closing.
SecureChannel& secure_channel() {
    static SecureChannel ch;
    return ch;
}

// Drops both keys and resets the counter; card_x and own_x keep their values. Closing a closed
// channel changes nothing.
void close_secure_channel() {
    SecureChannel& ch = secure_channel();
    ch.enc_key.reset();
    ch.mac_key.reset();
    ch.ssc.fill(0);
    ch.open = false;
}

std::uint32_t aes_cmac(IAlgCipherKey& key, const std::uint8_t* data, std::size_t length, std::uint8_t mac[16]) {
    const std::uint8_t zero[16] = {};
    // The subkeys: L = AES(K, 0), K1 = L << 1 (xor 87 when a bit falls
    // out), K2 = K1 << 1 likewise.
    Buffer zeros, l;
    if (zeros.resize(kBlock)) return no_memory();
    if (std::uint32_t rc = cbc(key, true, zero, zeros, l)) return rc;
    std::uint8_t k1[16], k2[16];
    auto doubled = [](const std::uint8_t* in, std::uint8_t* out) {
        // The top bit is kept before the shift loses it. 0 - carry is all ones or zero, so 87 is
        // applied without a branch on a bit derived from the key.
        const std::uint8_t carry = in[0] >> 7;
        for (std::size_t i = 0; i < kBlock; ++i)
            out[i] = static_cast<std::uint8_t>(in[i] << 1 | (i + 1 < kBlock ? in[i + 1] >> 7 : 0));
        out[kBlock - 1] ^= static_cast<std::uint8_t>(0x87 & (0 - carry));
    };
    doubled(l.data, k1);
    doubled(k1, k2);
    secure_wipe(l.data, kBlock);
    // The message with its last block completed (K1) or padded (K2).
    const bool whole = length > 0 && length % kBlock == 0;
    // Length 0 gives one block, 20 gives two and 32 gives two. An empty message thus still has a
    // last block to pad.
    const std::size_t blocks = whole ? length / kBlock : length / kBlock + 1;
    Buffer m;
    if (m.resize(blocks * kBlock)) return no_memory();
    if (length) std::memcpy(m.data, data, length);
    if (!whole) m.data[length] = 0x80;
    const std::uint8_t* sub = whole ? k1 : k2;
    for (std::size_t i = 0; i < kBlock; ++i) m.data[(blocks - 1) * kBlock + i] ^= sub[i];
    secure_wipe(k1, sizeof k1);
    secure_wipe(k2, sizeof k2);
    Buffer out;
    if (std::uint32_t rc = cbc(key, true, zero, m, out)) return rc;
    // Each CBC block depends on all the blocks before it, so the last one is the MAC and the
    // others are dropped.
    std::memcpy(mac, out.data + (blocks - 1) * kBlock, kBlock);
    return 0;
}

std::uint32_t do_secure_channel() {
    const std::uint8_t mse[] = {0x00, 0x22, 0x41, 0xA4, 0x06, 0x80, 0x01, 0x4F, 0x83, 0x01, 0x03};
    std::uint8_t sw[2];
    std::size_t n = sizeof sw;
    if (transmit("do_secure_channel 1", mse, sizeof mse, sw, n)) return kTransmitFailed;
    if (status_word(sw, n) != 0x9000) return VeskReportError(E_DATA_ERROR, "Failed to select AK key");

    std::uint8_t own[64];
    SecureBuffer own_private(32);
    if (!P256MakeKey(own, own_private.data(), P256Curve()))
        return VeskReportError(E_DATA_ERROR, "Failed to create ECC DH key pair");
    std::uint8_t authenticate[10 + 64] = {0x00, 0x86, 0x00, 0x00, 0x45, 0x7C, 0x43, 0x85, 0x41, 0x04};
    std::memcpy(authenticate + 10, own, 64);
    n = sizeof sw;
    if (transmit("do_secure_channel 2", authenticate, sizeof authenticate, sw, n)) return kTransmitFailed;
    // The card announces exactly its 69 bytes.
    if (!(sw[n - 2] == 0x61 && sw[n - 1] == 0x45)) return VeskReportError(E_DATA_ERROR, "Failed to setup secure channel");
    Buffer card;
    if (std::uint32_t rc = ReadResult(card, sw[n - 1], kSecureBuffer)) return rc;
    if (card.size != 69) return VeskReportError(E_DATA_ERROR, "Failed to setup secure channel");
    // The five bytes in front are skipped; the remaining 64 are x then y, as P256SharedSecret
    // takes them.
    const std::uint8_t* card_key = card.data + 5;

    SecureBuffer z(32);
    if (!P256SharedSecret(card_key, own_private.data(), z.data(), P256Curve()))
        return VeskReportError(E_DATA_ERROR, "Failed calculate secure channel");
    // The ephemeral private key has no further use once Z exists.
    own_private.clear();

    Ref<IAlgHash> sha256;
    if (std::uint32_t rc = alg_from_oid(oidSha256, AlgType::hash, sha256)) return rc;
    SecureBuffer k_enc, k_mac;
    // Counter 1 gives the encryption key and 2 the MAC key, so one Z yields two separate keys.
    if (std::uint32_t rc = derive_key(*sha256, z, 1, k_enc)) return rc;
    if (std::uint32_t rc = derive_key(*sha256, z, 2, k_mac)) return rc;
    z.clear();

    Ref<IAlgCipher> aes;
    if (std::uint32_t rc = alg_from_oid(oidAES128_CBC, AlgType::symmetric, aes)) return rc;
    SecureChannel& ch = secure_channel();
    // open is false from here until both keys are in place, so a failing make_key cannot leave a
    // usable channel with one key.
    close_secure_channel();
    if (std::uint32_t rc = make_key(*aes, "id", k_enc, ch.enc_key)) return rc;
    if (std::uint32_t rc = make_key(*aes, "mac", k_mac, ch.mac_key)) return rc;
    // The counter starts at 1 and is stepped before use: the first command is protected with 2 and
    // its answer with 3.
    ch.ssc.fill(0);
    ch.ssc[15] = 1;
    std::memcpy(ch.card_x.data(), card_key, 32);
    std::memcpy(ch.own_x.data(), own, 32);
    ch.open = true;
    return 0;
}

std::uint32_t SecureCommand(const std::uint8_t* command, std::size_t length, std::uint32_t expected, Buffer& answer) {
    SecureChannel& ch = secure_channel();
    answer.clear();
    if (!ch.open) return VeskReportError(E_STATE_ERROR, "No secure channel");
    // The header needs 4 bytes. Wrapping adds at most 39: the fifth header byte, 5 for the front
    // of DO87, 16 of padding and 18 for DO8E, less the 5 bytes in front of the data. The 64 kept
    // free cover that.
    if (length < 4 || length > kSecureBuffer - 64)
        return VeskReportError(E_INVALID_PARAMETER, "A plain command of %zu bytes", length);
    // Stepped before the IV and the MAC are made, as both must use the same new value.
    increment(ch.ssc);

    // The body: DO87 with the encrypted data, or DO97 with Le.
    Buffer body;
    // The fifth byte, the plain length, is not carried over, since the wrapped command gets its
    // own. With neither data nor an expected answer the body stays empty and the MAC covers the
    // counter and the header alone.
    if (length > 5) {
        Buffer data;
        if (data.assign(command + 5, length - 5) || pad(data)) return no_memory();
        std::uint8_t iv[16];
        if (std::uint32_t rc = counter_iv(*ch.enc_key, ch.ssc, iv)) return rc;
        Buffer cryptogram;
        if (std::uint32_t rc = cbc(*ch.enc_key, true, iv, data, cryptogram)) return rc;
        const std::uint8_t tag = 0x87, indicator = 0x01;
        // The length counts the indicator byte too: 10 bytes of data are padded to 16 and give 87
        // 11 01 before the cryptogram.
        if (append(body, &tag, 1) || put_length(body, static_cast<std::size_t>(cryptogram.size) + 1) ||
            append(body, &indicator, 1) ||
            append(body, cryptogram.data, static_cast<std::size_t>(cryptogram.size)))
            return no_memory();
    } else if (expected > 2) {
        const std::uint8_t do97[] = {0x97, 0x01, static_cast<std::uint8_t>(expected)};
        if (append(body, do97, sizeof do97)) return no_memory();
    }
    // MAC over ssc || the header padded to a block || the body padded.
    const std::uint8_t header[16] = {command[0], command[1], command[2], command[3], 0x80};
    Buffer mac_input;
    if (append(mac_input, ch.ssc.data(), ch.ssc.size()) || append(mac_input, header, sizeof header)) return no_memory();
    if (!body.empty()) {
        // The padding is for the MAC only, so it goes on a copy and the body is sent without it.
        Buffer padded_body = body;
        if (pad(padded_body) || append(mac_input, padded_body.data, static_cast<std::size_t>(padded_body.size))) return no_memory();
    }
    std::uint8_t mac[16];
    if (std::uint32_t rc = aes_cmac(*ch.mac_key, mac_input.data, static_cast<std::size_t>(mac_input.size), mac))
        return rc;

    std::uint8_t work[kSecureBuffer];
    std::memcpy(work, command, 4);
    std::size_t total = 5;
    std::memcpy(work + total, body.data, static_cast<std::size_t>(body.size));
    total += static_cast<std::size_t>(body.size);
    work[total++] = 0x8E;
    work[total++] = 0x10;
    std::memcpy(work + total, mac, sizeof mac);
    total += sizeof mac;

    // Chaining: parts of 197 bytes with the chaining bit, the rest last.
    const std::uint8_t cla = work[0];
    std::uint8_t sw[kSecureBuffer];
    std::size_t n = 0;
    // A part is 5 header bytes and 192 (C0) of the body. A total of 405 sends 192, goes to 213,
    // sends 192, goes to 21, and leaves a last part with 16 bytes.
    while (total > kChainPart) {
        work[0] = cla | 0x10;
        work[4] = 0xC0;
        n = sizeof sw;
        if (transmit("SecureCommand 1", work, kChainPart, sw, n)) return kTransmitFailed;
        if (n != 2 || status_word(sw, n) != 0x9000) return VeskReportError(E_DATA_ERROR, "Failed to send multipple APDU");
        // The rest moves up behind the header, which is used again for each part. The ranges can
        // overlap, hence memmove.
        std::memmove(work + 5, work + kChainPart, total - kChainPart);
        total -= kChainPart - 5;
    }
    work[0] = cla & 0xEF;
    work[4] = static_cast<std::uint8_t>(total - 5);
    n = sizeof sw;
    if (transmit("SecureCommand 2", work, total, sw, n)) return kTransmitFailed;
    // One step for the answer, however many parts the command took. It comes before the answer is
    // unwrapped, which needs the new value.
    increment(ch.ssc);
    // Without 61 there is nothing to fetch, and the answer stays empty.
    if (sw[n - 2] != 0x61) return 0;

    Buffer r;
    if (std::uint32_t rc = ReadResult(r, sw[n - 1], kSecureBuffer)) return (close_secure_channel(), rc);
    if (std::uint32_t rc = unwrap_answer(ch, r, answer)) {
        // Data may have been added before a later step failed; the caller must not see part of an
        // answer.
        answer.clear();
        return rc;
    }
    return 0;
}

} // namespace vesk::clearcrd
