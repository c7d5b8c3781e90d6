// The card's keys: the private key hands its raw operation to the card and
// makes its signatures with the algorithm plug-in's signer; the public key
// is the container's, read (or made) on the card.
#include <cstring>

#include "algorithms/crypto/rsa.h"
#include "cardserver/drivers/common/driver_util.h"
#include "cardserver/drivers/dotnet/dotnet_impl.h"
#include "core/asn1/oid.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

std::uint32_t card_gone() { return VeskReportError(E_CARD_NO_CARD, "The card has been removed"); }

// Gives the card behind the link, or null and the card-gone error when there is no link or the
// card has cut it. The pointer is borrowed: each operation here fetches it anew and none stores
// it.
std::uint32_t card_of(const sComMember<DotnetLink>& link, DotnetCardOps** out) {
    *out = link ? link->card.load() : nullptr;
    return *out ? 0 : card_gone();
}

std::uint32_t rsa_alg(IAlgAlgorithm** out) {
    // Whatever kept the algorithm from being found, the caller sees E_NOT_SUPPORTED; a nonzero
    // result is traced and its code is not passed on.
    if (alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, out)) {
        VESK_TRACE(TRC_ERROR, "DOTNET:DotnetPrivateKey:get_alg: Could not get alg from OID\n");
        return VeskReportError(E_NOT_SUPPORTED, "get_alg failed");
    }
    return 0;
}

// The size of the key that the card holds in the key's container: the
// modulus of the container's public key, read once (a container without a
// key gets one of the family's size first).
std::uint32_t container_key_bits(const sComMember<DotnetLink>& link, std::uint32_t number,
                                 std::atomic<std::uint32_t>& bits, std::atomic<bool>& read) {
    // Once the flag is set the stored size answers without the card, so a key that has been asked
    // before still gives its size after the card is gone.
    if (read.load()) return 0;
    DotnetCardOps* c = nullptr;
    if (std::uint32_t rc = card_of(link, &c)) return rc;
    Buffer der;
    if (std::uint32_t rc = c->container_public_key(number, der)) return rc;
    const std::uint32_t found = drv::rsa_modulus_bits(std::span<const std::uint8_t>(der.data, std::size_t(der.size)));
    // Zero means that no modulus could be read from the encoding. Neither the size nor the flag is
    // changed then, so the next call asks the card again.
    if (!found) return VeskReportError(E_LOAD_PUBLIC_KEY, "The card's public key of container %u cannot be read", number);
    // The size goes in before the flag, so a thread that sees the flag set also sees the size read
    // from the card. In the other order it could take the size given at construction for the real
    // one.
    bits.store(found);
    read.store(true);
    return 0;
}

std::uint32_t traced_503(const char* text, const char* trace) {
    // Both texts are passed as arguments of "%s", so a percent sign in them is not taken for a
    // format.
    VESK_TRACE(TRC_ERROR, "%s", trace);
    return VeskReportError(E_NOT_SUPPORTED, "%s", text);
}

} // namespace

// --- DotnetPrivateKey ----------------------------------------------------------------

std::uint32_t DotnetPrivateKey::get_alg(IAlgAlgorithm** out) { return rsa_alg(out); }

std::uint32_t DotnetPrivateKey::clone(IAlgKey** out) {
    // No copy is made: the caller gets this same object with one more reference, and so the same
    // stored size.
    return query_interface(IAlgKey::iid, reinterpret_cast<void**>(out));
}

std::uint32_t DotnetPrivateKey::get_keysize(std::uint32_t& bits) {
    std::uint32_t rc = container_key_bits(link_, number_, bits_, bits_read_);
    // The size is given out even when the read failed. It is then the one set at construction, and
    // only the return code tells that the card did not confirm it.
    bits = bits_.load();
    return rc;
}

std::uint32_t DotnetPrivateKey::get_data(Buffer&) {
    return VeskReportError(E_NOT_SUPPORTED, "The function get_data on private key is not supported by DOTNET carddriver!\n");
}

std::uint32_t DotnetPrivateKey::get_public_key(IAlgPublicKey** out) {
    *out = nullptr;
    // The only certificate looked up below is the one named auth, so another key number is refused
    // before the card is asked.
    if (number_ != 1)
        return VeskReportError(E_NOT_SUPPORTED, "DOTNET:DotnetPrivateKey:get_public_key : Invalid type key. key id : %u",
                               static_cast<unsigned>(number_));
    DotnetCardOps* c = nullptr;
    if (std::uint32_t rc = card_of(link_, &c)) return rc;
    sComMember<IBase> object;
    // The public key comes out of the certificate, not out of the container. A card without an
    // auth certificate therefore fails here with the lookup's result, although its key exists.
    if (std::uint32_t rc = c->find("auth", 3, object.put())) return drv::bare_error(rc);
    sComMember<ICertCertificate> cert;
    if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, reinterpret_cast<void**>(cert.put()))) return rc;
    return cert->get_public_key(out);
}

std::uint32_t DotnetPrivateKey::sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) {
    *out = nullptr;
    Ref<IAlgSign> signer;
    if (std::uint32_t rc = alg_from_id(algorithm, AlgType::signature, parameters, signer)) return rc;
    // Until detach the Ref owns the signer and releases it on an error return, so the caller gets
    // either a signer that accepted this key or null.
    if (std::uint32_t rc = signer->init_sign(this)) return rc;
    *out = signer.detach();
    return 0;
}

std::uint32_t DotnetPrivateKey::unwrap(const Buffer& wrapped, Buffer& value) {
    DotnetCardOps* c = nullptr;
    if (std::uint32_t rc = card_of(link_, &c)) return rc;
    Buffer raw;
    if (std::uint32_t rc = c->transform(number_, wrapped, raw)) return rc;
    // raw holds the decrypted block, padding and message. The guard is declared after raw and so
    // destroyed before it, which wipes the bytes while the buffer still owns them, on each return
    // below.
    struct Wipe {
        Buffer& b;
        ~Wipe() { secure_wipe(b.data, static_cast<std::size_t>(b.size)); }
    } wipe{raw};
    // One answer to every malformed block, found without branching on it.
    std::size_t start = 0;
    if (!crypto::pkcs1_type2_message(std::span<const std::uint8_t>(raw.data, static_cast<std::size_t>(raw.size)), &start)) {
        VESK_TRACE(TRC_ERROR, "DOTNET:DotnetPrivateKey:unwrap: Bad padding in unwrapped data\n");
        return VeskReportError(E_UNWRAP_ERROR, "Bad padding in unwrapped data");
    }
    // start is the offset of the message behind the padding. In a 128-byte block with a message of
    // five bytes it is 123, and 128 - 123 = 5 bytes are copied.
    if (value.assign(raw.data + start, static_cast<std::size_t>(raw.size) - start))
        return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

std::uint32_t DotnetPrivateKey::encrypt(const Buffer& block, Buffer& result) {
    DotnetCardOps* c = nullptr;
    if (std::uint32_t rc = card_of(link_, &c)) return rc;
    // The card would sign a block of another length with its key all the
    // same, giving a signature that verifies nowhere.
    if (std::uint32_t rc = container_key_bits(link_, number_, bits_, bits_read_)) return rc;
    // The size is rounded up to whole bytes: 1024 bits take (1024 + 7) / 8 = 128, 2048 bits take
    // 256. The size must have been read above, or the comparison would use the one given at
    // construction.
    if (std::uint64_t(block.size) != (bits_.load() + 7) / 8)
        return VeskReportError(E_INVALID_PARAMETER, "The block has %llu bytes; the key of %u bits takes %u",
                               static_cast<unsigned long long>(block.size), bits_.load(), (bits_.load() + 7) / 8);
    // The block must come already padded to the full key length. A classic card runs it through
    // its decryption, another card through its signing call.
    return c->classic() ? c->transform(number_, block, result) : c->do_sign(number_, block, result);
}

std::uint32_t DotnetPrivateKey::get_info(const char*, Buffer&) {
    return traced_503("DOTNET:DotnetPrivateKey:get_info: Not supported!.\n", "DOTNET:DotnetPrivateKey:get_info: Not supported!.\n");
}
std::uint32_t DotnetPrivateKey::set_info(const char*, const Buffer&) {
    return traced_503("DOTNET:DotnetPrivateKey:set_info: Not supported!.\n", "DOTNET:DotnetPrivateKey:set_info: Not supported!.\n");
}

// --- DotnetPublicKey -----------------------------------------------------------------

std::uint32_t DotnetPublicKey::get_alg(IAlgAlgorithm** out) { return rsa_alg(out); }

std::uint32_t DotnetPublicKey::clone(IAlgKey** out) {
    return query_interface(IAlgKey::iid, reinterpret_cast<void**>(out));
}

std::uint32_t DotnetPublicKey::get_keysize(std::uint32_t& bits) {
    std::uint32_t rc = container_key_bits(link_, number_, bits_, bits_read_);
    bits = bits_.load();
    return rc;
}

std::uint32_t DotnetPublicKey::get_data(Buffer& encoded) {
    DotnetCardOps* c = nullptr;
    if (std::uint32_t rc = card_of(link_, &c)) return rc;
    // The container is asked on each call. One without a key gets one made first, so this read can
    // change the card and can fail for want of a PIN.
    return c->container_public_key(number_, encoded);
}

std::uint32_t DotnetPublicKey::verify(const Buffer&, const Buffer&, IAlgSign** out) {
    *out = nullptr;
    return traced_503("DotnetPublicKey:encrypt: Not supported!.\n", "DOTNET:DotnetPublicKey:encrypt: Not supported!.\n");
}
std::uint32_t DotnetPublicKey::wrap(const Buffer&, Buffer&) {
    return traced_503("DOTNET:DotnetPublicKey:decrypt: Not supported!.\n", "DOTNET:DotnetPublicKey:decrypt: Not supported!.\n");
}
std::uint32_t DotnetPublicKey::decrypt(const Buffer&, Buffer&) {
    return traced_503("DOTNET:DotnetPublicKey:encrypt_value: Not supported!.\n",
                      "DOTNET:DotnetPublicKey:encrypt_value: Not supported!.\n");
}
std::uint32_t DotnetPublicKey::get_info(const char*, Buffer&) {
    return traced_503("DOTNET:DotnetPublicKey:decrypt_value: Not supported!.\n",
                      "DOTNET:DotnetPublicKey:decrypt_value: Not supported!.\n");
}
std::uint32_t DotnetPublicKey::set_info(const char*, const Buffer&) {
    return traced_503("DOTNET:DotnetPublicKey:decrypt_value: Not supported!.\n",
                      "DOTNET:DotnetPublicKey:decrypt_value: Not supported!.\n");
}

} // namespace vesk
