// The PKCS#12 file and its safes: decoding, the MAC check and opening with
// the password, and writing under a password.
#include <cstring>
#include <new>

#include "core/messages/data_content.h"
#include "core/messages/pkcs12/pkcs12_types.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// What a MAC is written with when no encryption of the file gives a count.
constexpr std::uint32_t kDefaultIterations = 2000;
// Counts read from a file above this are refused: each one is a hash, and
// the MAC is checked before anything else of the file is trusted.
constexpr std::uint32_t kMaxIterations = 10'000'000;
// Bytes of fresh salt drawn by each encode. A salt read from a file may have another length, since
// open passes it to the key derivation as it stands.
constexpr std::uint32_t kMacSaltSize = 20;



// Serves both for a content info with no content at all and for one whose content does not turn
// out to be of the class its type calls for.
std::uint32_t no_content() {
    return VeskReportError(E_FORMAT_ERROR, "%s", "Content info without its content");
}

// Holds a new data content with the bytes in the content info.
[[nodiscard]] std::uint32_t put_data(Pkcs7ContentInfo& info, const Buffer& bytes) {
    // The new object starts with one reference, held here and dropped at the end on success and
    // failure alike. After success the content info is what keeps it alive.
    CPkcs7DataContent* data = new_data_content();
    if (!data) return pkcs12_no_memory();
    std::uint32_t rc = data->set_bytes(bytes.span());
    if (!rc) rc = info.m_contentType.set(oidPkcs7DataContent);
    if (!rc) info.m_content.set(static_cast<IAsn1Type*>(data));
    data->release();
    return rc;
}

// Differences are gathered over the whole length with no early exit, so the time taken does not
// tell how many leading bytes of a MAC were right. Only a difference in length returns at once,
// for example a 32-byte digest in the file against a computed MAC of 20 bytes.
bool constant_time_equal(const Buffer& a, std::span<const std::uint8_t> b) {
    if (a.size != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<std::uint8_t>(a.data[i] ^ b[i]);
    return diff == 0;
}

// The HMAC of the bytes under a key derived from the password.
[[nodiscard]] std::uint32_t compute_mac(const ObjectIdentifierConst& mac_oid, const ObjectIdentifierConst& hash_oid,
                                        std::uint32_t key_size, const char* password, const Buffer& salt,
                                        std::uint32_t iterations, const Buffer& data, Buffer& mac) {
    Ref<IAlgMac> alg;
    if (std::uint32_t rc = alg_from_oid(mac_oid, AlgType::mac, alg)) return rc;
    Buffer hash;
    // The derivation looks its hash up by an OID held in a Buffer, so the constant is copied into
    // one.
    if (hash.assign(hash_oid.data, hash_oid.size)) return pkcs12_no_memory();
    SecureBuffer key;
    // The 3 is the RFC 7292 purpose byte for MAC keys. Encryption keys use 1 and IVs use 2, so the
    // same password and salt give unrelated bytes for each use. Another value here would make
    // every MAC fail to match.
    if (std::uint32_t rc = pkcs12_derive_key(password, salt, iterations, hash, 3, key_size, key)) return rc;
    Ref<IAlgMacKey> mac_key;
    if (std::uint32_t rc = alg->create_key(BufferView(key.span()).get(), mac_key.put())) return rc;
    if (std::uint32_t rc = mac_key->init()) return rc;
    if (std::uint32_t rc = mac_key->update(data)) return rc;
    return mac_key->final(mac);
}

} // namespace

// --- safes -----------------------------------------------------------------

std::uint32_t Pkcs12_AuthenticatedSafeImpl::query_interface(const IID& id, void** out) {
    return query_interfaces<IPkcs12AuthenticatedSafe>(this, id, out);
}

// Makes an empty bag of the given type at the end of the list. The list element and the caller
// share one object, so what the caller later sets on the bag is what seal_bags writes.
std::uint32_t Pkcs12_AuthenticatedSafeImpl::add_bag(std::uint32_t type, IPkcs12SafeBag** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the bag");
    const ObjectIdentifierConst* oid = type == kPkcs12BagShroudedKey ? &pkcs12_oid::shrouded_key_bag
                                       : type == kPkcs12BagCertificate ? &pkcs12_oid::cert_bag
                                                                       : nullptr;
    if (!oid) return VeskReportError(E_INVALID_BAG_TYPE, "%s", "Invalid bag type");
    IAsn1Type* part = Pkcs12_SafeBagImpl::create(*oid);
    if (!part) return pkcs12_no_memory();
    Ref<IPkcs12SafeBag> bag;
    // Asked for before the list grows, so a failure here leaves the list untouched.
    std::uint32_t rc = part->query_interface(IPkcs12SafeBag::iid, bag.put_void());
    Pkcs12SafeBag* element = rc ? nullptr : bags_.append();
    if (!rc && !element) rc = pkcs12_no_memory();
    if (!rc) rc = element->m_bagId.set(*oid);
    if (!rc) element->m_bagValue.set(part);
    // Drops the reference from creation. On success the bag lives on through the element and
    // through the reference handed out; on failure nothing here holds it.
    part->release();
    if (rc) {
        // Takes back the half-filled element. Left in place, it would have no value, and
        // open_bags, seal_bags and list_bags would all stop at it with an error.
        if (element) bags_.erase(bags_.size() - 1);
        return rc;
    }
    *out = bag.detach();
    return 0;
}

// Hands out one bag per call, with list_next keeping the position in the iterator. An encrypted
// safe read from a file has no bags to list until open has decrypted it.
std::uint32_t Pkcs12_AuthenticatedSafeImpl::list_bags(IBase** iterator, std::uint32_t* type, IPkcs12SafeBag** out) {
    if (!type || !out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the bag");
    return list_next(iterator, bags_.size(), [&](std::size_t i) -> std::uint32_t {
        Ref<IPkcs12SafeBag> bag;
        IAsn1Type* v = bags_[i].m_bagValue.get();
        if (!v) return VeskReportError(E_INVALID_BAG_TYPE, "%s", "Safe bag without a value");
        if (std::uint32_t rc = v->query_interface(IPkcs12SafeBag::iid, bag.put_void())) return rc;
        // Comes before the bag is handed over, so on an error the local reference is released and
        // the caller's pointer stays as it was.
        if (std::uint32_t rc = bag->get_type(type)) return rc;
        *out = bag.detach();
        return 0;
    });
}

// Only parses the structure. Keys and certificates are loaded later, by open_bags, because a key
// bag needs the password.
std::uint32_t Pkcs12_AuthenticatedSafeImpl::decode_contents(std::span<const std::uint8_t> der) {
    Asn1BerStream s(der);
    return bags_.decode(s);
}

// Stops at the first bag that fails, and the bags before it stay opened.
std::uint32_t Pkcs12_AuthenticatedSafeImpl::open_bags(const char* password) {
    for (Pkcs12SafeBag& element : bags_) {
        Ref<IPkcs12SafeBagInternal> bag = element.bag();
        if (!bag) return VeskReportError(E_INVALID_BAG_TYPE, "%s", "Safe bag without a value");
        // Must come before load_attributes: the attribute list is started afresh from those inside
        // the bag's own value, and the attributes of the SET are then matched against them so that
        // repeats are left out.
        if (std::uint32_t rc = bag->open(password)) return rc;
        if (std::uint32_t rc = bag->load_attributes(element.m_bagAttributes)) return rc;
    }
    return 0;
}

// The reverse of open_bags: attributes and contents are first put into the ASN.1 elements, and
// only then is the list encoded. Encoding earlier would write the elements without the caller's
// changes.
std::uint32_t Pkcs12_AuthenticatedSafeImpl::seal_bags(const char* password, Buffer& out) {
    for (Pkcs12SafeBag& element : bags_) {
        Ref<IPkcs12SafeBagInternal> bag = element.bag();
        if (!bag) return VeskReportError(E_INVALID_BAG_TYPE, "%s", "Safe bag without a value");
        if (std::uint32_t rc = bag->store_attributes(element.m_bagAttributes)) return rc;
        if (std::uint32_t rc = bag->seal(password)) return rc;
    }
    // When the encoding comes to zero bytes this returns success and leaves the buffer as it was,
    // so callers pass in an empty one.
    return pkcs12_ber_of(bags_, out);
}

std::uint32_t Pkcs12_UnprotectedSafeImpl::get_type(std::uint32_t* type) { return put_type(type, kPkcs12SafeUnprotected); }

// The safe has no encryption of its own. The password is still needed for the shrouded key bags in
// it, each encrypted separately.
std::uint32_t Pkcs12_UnprotectedSafeImpl::open(const char* password) { return open_bags(password); }

std::uint32_t Pkcs12_UnprotectedSafeImpl::encode(const char* password, Pkcs7ContentInfo& info) {
    Buffer contents;
    if (std::uint32_t rc = seal_bags(password, contents)) return rc;
    return put_data(info, contents);
}

std::uint32_t Pkcs12_PasswordEncryptedSafeImpl::get_type(std::uint32_t* type) { return put_type(type, kPkcs12SafePasswordEncrypted); }

// Keeps the algorithm, with its parameters, and the ciphertext from the file. Nothing is decrypted
// here, since no password is known while decoding and the MAC has not been checked yet.
std::uint32_t Pkcs12_PasswordEncryptedSafeImpl::set_encrypted(const Pkcs7EncryptedContent& data) {
    const AlgorithmIdentifier& id = data.m_encryptedContentInfo.m_contentEncryptionAlgorithm;
    Buffer oid, params;
    if (id.m_algorithm.get_buffer(&oid) || id.m_parameters.get_buffer(&params)) return pkcs12_no_memory();
    Ref<IAlgAlgorithm> alg;
    if (VeskAlgFromId(oid, AlgType::pbe, params, alg.put()))
        return VeskChainError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
    Ref<IAlgPBE> pbe;
    // The lookup gives the general algorithm interface, while making a key from a password needs
    // the password-based one.
    if (alg->query_interface(IAlgPBE::iid, pbe.put_void()))
        return VeskReportError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
    if (data.m_encryptedContentInfo.m_content.get_buffer(&ciphertext_)) return pkcs12_no_memory();
    // Set last, so a new safe whose set-up failed still has no algorithm and open refuses it.
    pbe_ = pbe;
    return 0;
}

std::uint32_t Pkcs12_PasswordEncryptedSafeImpl::iterations() const { return pbe_iterations(pbe_.get()); }

std::uint32_t Pkcs12_PasswordEncryptedSafeImpl::open(const char* password) {
    // A safe made by add_safe has no algorithm until its first encode, so there is nothing to
    // decrypt.
    if (!pbe_) return VeskReportError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
    Ref<IAlgPBEKey> key;
    if (std::uint32_t rc = pbe_->create_key(password, key.put())) return rc;
    Buffer plain;
    std::uint32_t rc = key->decrypt(ciphertext_, plain);
    if (!rc) rc = decode_contents(plain.span());
    // Runs before the result is looked at, so the decrypted bytes are wiped when decryption or
    // parsing failed as well.
    wipe_buffer(plain);
    if (rc) return rc;
    return open_bags(password);
}

std::uint32_t Pkcs12_PasswordEncryptedSafeImpl::encode(const char* password, Pkcs7ContentInfo& info) {
    Buffer contents;
    if (std::uint32_t rc = seal_bags(password, contents)) return rc;
    Ref<IAlgPBE> pbe;
    // Keeps the algorithm and count of the file that was read but takes a new salt, so the same
    // password does not give the same key and IV for changed contents. A safe that was never
    // encrypted gets the default algorithm.
    if (std::uint32_t rc = fresh_pbe(pbe_.get(), pbe)) return rc;
    pbe_ = pbe;
    Ref<IAlgPBEKey> key;
    if (std::uint32_t rc = pbe_->create_key(password, key.put())) return rc;
    Buffer ciphertext;
    std::uint32_t rc = key->encrypt(contents, ciphertext);
    // The encoded bags are wiped whether or not the encryption succeeded.
    wipe_buffer(contents);
    if (rc) return rc;

    CPkcs7EncryptedContent* encrypted = new_encrypted_content();
    if (!encrypted) return pkcs12_no_memory();
    Ref<IEnvelopeContent> hold;
    // Takes over the reference from creation, so each early return below releases the object
    // without further code.
    hold.attach(encrypted);
    Pkcs7EncryptedContent& v = encrypted->value();
    v.m_version.set_ulong(0);
    Pkcs7EncryptedContentInfo& eci = v.m_encryptedContentInfo;
    if ((rc = eci.m_contentType.set(oidPkcs7DataContent))) return rc;
    Buffer id, params;
    // Read from the same object that made the key. The salt and count written here must be those
    // used for the encryption, or a reader would derive another key.
    if ((rc = pbe_->get_id(id)) || (rc = pbe_->get_parameters(params))) return rc;
    if ((rc = eci.m_contentEncryptionAlgorithm.m_algorithm.set(ObjectIdentifierConst{id.size, id.data}))) return rc;
    if ((rc = eci.m_contentEncryptionAlgorithm.m_parameters.assign(params.data, params.size))) return rc;
    if (eci.m_content.set_buffer(ciphertext)) return pkcs12_no_memory();
    if ((rc = info.m_contentType.set(oidPkcs7EncryptedContent))) return rc;
    // Attached only once all fields are filled, so the content info never holds a partly built
    // content.
    info.m_content.set(static_cast<IAsn1Type*>(encrypted));
    return 0;
}

// --- the file --------------------------------------------------------------

std::uint32_t Pkcs12_FileImpl::query_interface(const IID& id, void** out) {
    return query_interfaces<IPkcs12>(this, id, out);
}

// Turns one content info into a safe object. Plain data is parsed into bags at once, while
// encrypted data is only stored until open. Other content types, such as enveloped data for a
// public key, are refused.
std::uint32_t Pkcs12_FileImpl::add_decoded_safe(Pkcs7ContentInfo& info) {
    IAsn1Type* content = info.m_content.get();
    if (!content) return no_content();
    Ref<Pkcs12_AuthenticatedSafeImpl> safe;
    if (info.m_contentType.equals(oidPkcs7DataContent)) {
        CPkcs7DataContent* data = as_data_content(content);
        if (!data) return no_content();
        auto* s = new (std::nothrow) Pkcs12_UnprotectedSafeImpl;
        if (!s) return pkcs12_no_memory();
        // Held from here on, so a failing decode frees the safe and it never reaches the list.
        safe.attach(s);
        if (std::uint32_t rc = s->decode_contents(data->bytes())) return rc;
    } else if (info.m_contentType.equals(oidPkcs7EncryptedContent)) {
        CPkcs7EncryptedContent* encrypted = as_encrypted_content(content);
        if (!encrypted) return no_content();
        auto* s = new (std::nothrow) Pkcs12_PasswordEncryptedSafeImpl;
        if (!s) return pkcs12_no_memory();
        safe.attach(s);
        if (std::uint32_t rc = s->set_encrypted(encrypted->value())) return rc;
    } else {
        return VeskReportError(E_INVALID_PROTECTION, "%s", "Invalid content type");
    }
    try {
        // The vector may throw when it grows. The exception is turned into an error code here, as
        // callers of the interface expect return values.
        safes_.push_back(safe);
    } catch (const std::bad_alloc&) {
        return pkcs12_no_memory();
    }
    return 0;
}

// Reads the structure without a password. The MAC is not checked and no key is loaded until open
// is called.
std::uint32_t Pkcs12_FileImpl::decode(const Buffer& in) {
    // Dropped first, so decoding into the same object again replaces the safes instead of adding
    // to them.
    safes_.clear();
    auth_safe_.clear();
    Asn1BerStream s(in);
    if (std::uint32_t rc = pfx_.decode(s)) return rc;
    std::uint32_t version = 0;
    if (pfx_.m_version.get_ulong(&version) || version != 3)
        return VeskReportError(E_INVALID_VERSION, "%s", "Invalid PKCS#12 version (not v3)");
    const Asn1ObjectIdentifier<>& type = pfx_.m_authSafe.m_contentType;
    if (!type.equals(oidPkcs7DataContent)) {
        // Signed content is a known form of the format that is not supported here, so it is
        // refused without a trace line. Any other type is traced with its OID.
        if (!type.equals(oidPkcs7SignedContent))
            VESK_TRACE(vyx::TRC_ERROR, "PKCS12: Invalid content type: %s\n", type.to_string().c_str());
        return VeskReportError(E_INVALID_PROTECTION, "%s", "Invalid content type");
    }
    CPkcs7DataContent* data = as_data_content(pfx_.m_authSafe.m_content.get());
    if (!data) return no_content();
    // The MAC covers these exact octets. They are kept as read because BER allows several
    // encodings of one value, and encoding the parsed safes again could give different bytes.
    if (auth_safe_.assign(data->bytes().data(), data->bytes().size())) return pkcs12_no_memory();
    const Asn1ObjectIdentifier<>& digest = pfx_.m_macData.m_mac.m_digestAlgorithm.m_algorithm;
    // Checked before the safes are parsed, so a file whose MAC could not be verified later fails
    // early.
    if (!digest.equals(oidSha1) && !digest.equals(oidSha256))
        return VeskReportError(E_INVALID_MAC_ALG, "%s", "Invalid MAC algorithm");
    Pkcs12AuthenticatedSafe safes;
    Asn1BerStream inner(auth_safe_);
    if (std::uint32_t rc = safes.decode(inner)) return rc;
    for (Pkcs7ContentInfo& info : safes)
        if (std::uint32_t rc = add_decoded_safe(info)) return rc;
    return 0;
}

// Checks the MAC over the kept octets first and opens the safes only when it matches. The one
// password serves the MAC, the encrypted safes and the key bags.
std::uint32_t Pkcs12_FileImpl::open(const char* password) {
    const Asn1ObjectIdentifier<>& digest = pfx_.m_macData.m_mac.m_digestAlgorithm.m_algorithm;
    const bool sha1 = digest.equals(oidSha1);
    // Repeated from decode because open can also be called on a file that was never decoded and so
    // has no digest algorithm.
    if (!sha1 && !digest.equals(oidSha256)) return VeskReportError(E_INVALID_MAC_ALG, "%s", "Invalid MAC algorithm");
    Asn1Integer<>& count = pfx_.m_macData.m_iterations;
    // An absent count means 1. It is stored in the file's own MAC data, so the field counts as
    // present afterwards.
    if (!count.present()) count.set_ulong(1);
    std::uint32_t iterations = 0;
    // The limit itself is allowed: 10000000 passes and 10000001 is refused. A count of 0 also
    // passes and acts like 1, since the derivation hashes once before it starts counting rounds.
    if (count.get_ulong(&iterations) || iterations > kMaxIterations)
        return VeskReportError(E_BAD_ALG_PARAM, "MAC iteration count outside 0 to %u", kMaxIterations);
    Buffer salt, mac;
    if (pfx_.m_macData.m_salt.get_buffer(&salt)) return pkcs12_no_memory();
    // The key is as long as the digest: 20 bytes for SHA-1, 32 for SHA-256. The same hash serves
    // both the derivation and the HMAC.
    if (std::uint32_t rc = compute_mac(sha1 ? oidHmacSha1 : oidHmacSha256, sha1 ? oidSha1 : oidSha256, sha1 ? 20 : 32,
                                       password, salt, iterations, auth_safe_, mac))
        return rc;
    // A changed file gives the same error as a wrong password, since the MAC cannot tell the two
    // apart.
    if (!constant_time_equal(mac, pfx_.m_macData.m_mac.m_digest.contents()))
        return VeskReportError(E_WRONG_PASSWORD, "%s", "Wrong password");
    for (const Ref<Pkcs12_AuthenticatedSafeImpl>& safe : safes_)
        if (std::uint32_t rc = safe->open(password)) return rc;
    return 0;
}

// Two passes, so a key bag in the last safe still goes before an encrypted safe at the front. With
// a key bag at 2048 and an encrypted safe at 1000 the result is 2048. A count of 0 means not
// known, and the search goes on.
std::uint32_t Pkcs12_FileImpl::mac_iterations() const {
    for (const Ref<Pkcs12_AuthenticatedSafeImpl>& safe : safes_) {
        for (const Pkcs12SafeBag& element : safe->bags()) {
            Ref<IPkcs12SafeBagInternal> bag = element.bag();
            std::uint32_t type = 0;
            if (bag && bag->get_type(&type) == 0 && type == kPkcs12BagShroudedKey) {
                // The cast is valid only because the type code was compared just above. It goes
                // down through the shared bag base to the final class.
                auto* key_bag = static_cast<Pkcs12_ShroudedKeyBagImpl*>(static_cast<Pkcs12_SafeBagImpl*>(bag.get()));
                if (std::uint32_t n = key_bag->iterations()) return n;
            }
        }
    }
    for (const Ref<Pkcs12_AuthenticatedSafeImpl>& safe : safes_) {
        std::uint32_t type = 0;
        if (safe->get_type(&type) == 0 && type == kPkcs12SafePasswordEncrypted)
            if (std::uint32_t n = static_cast<Pkcs12_PasswordEncryptedSafeImpl*>(safe.get())->iterations()) return n;
    }
    return kDefaultIterations;
}

// Works from the inside out: the safes are encoded, the MAC is computed over the result, and the
// PFX is written around both.
std::uint32_t Pkcs12_FileImpl::encode(const char* password, Buffer& out) {
    Pkcs12AuthenticatedSafe safes;
    for (const Ref<Pkcs12_AuthenticatedSafeImpl>& safe : safes_) {
        Pkcs7ContentInfo* info = safes.append();
        if (!info) return pkcs12_no_memory();
        if (std::uint32_t rc = safe->encode(password, *info)) return rc;
    }
    // Marks the list as present even when there are no safes and nothing was appended.
    safes.set_present();
    Buffer encoded;
    if (std::uint32_t rc = pkcs12_ber_of(safes, encoded)) return rc;

    Buffer salt, mac;
    if (std::uint32_t rc = pkcs12_random_bytes(salt, kMacSaltSize)) return rc;
    // Asked for only after the safes are encoded, because that is when a new encrypted safe gets
    // its algorithm, and with it a count to find.
    const std::uint32_t iterations = mac_iterations();
    Pkcs12MacData& md = pfx_.m_macData;
    if (md.m_salt.set_buffer(salt)) return pkcs12_no_memory();
    md.m_iterations.set_ulong(iterations);
    // Computed over the same buffer that put_data stores below, so the MAC matches the octets a
    // reader will see.
    if (std::uint32_t rc = compute_mac(oidHmacSha1, oidSha1, 20, password, salt, iterations, encoded, mac)) return rc;
    if (md.m_mac.m_digest.set_buffer(mac)) return pkcs12_no_memory();
    // The written MAC is HMAC-SHA1 whatever the file was read with, so the identifier has to
    // replace a SHA-256 one left from decoding.
    if (std::uint32_t rc = md.m_mac.m_digestAlgorithm.m_algorithm.set(oidSha1)) return rc;
    md.set_present();
    if (std::uint32_t rc = put_data(pfx_.m_authSafe, encoded)) return rc;
    pfx_.m_version.set_ulong(3);
    Buffer file;
    if (std::uint32_t rc = pkcs12_ber_of(pfx_, file)) return rc;
    // The caller's buffer changes only here, after every step has succeeded.
    out = std::move(file);
    return 0;
}

std::uint32_t Pkcs12_FileImpl::add_safe(std::uint32_t type, IPkcs12AuthenticatedSafe** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the safe");
    Ref<Pkcs12_AuthenticatedSafeImpl> safe;
    if (type == kPkcs12SafeUnprotected) safe.attach(new (std::nothrow) Pkcs12_UnprotectedSafeImpl);
    else if (type == kPkcs12SafePasswordEncrypted) safe.attach(new (std::nothrow) Pkcs12_PasswordEncryptedSafeImpl);
    else return VeskReportError(E_INVALID_SAFE_TYPE, "%s", "Invalid Safe type");
    // Covers both branches above: a failed allocation gives a null pointer, which leaves the
    // reference empty.
    if (!safe) return pkcs12_no_memory();
    try {
        // The list takes its own reference and the local one goes to the caller, so the safe
        // outlives whichever side lets go first.
        safes_.push_back(safe);
    } catch (const std::bad_alloc&) {
        return pkcs12_no_memory();
    }
    *out = safe.detach();
    return 0;
}

// Follows the order of the list, which is file order with safes from add_safe at the end, and is
// also the order encode writes.
std::uint32_t Pkcs12_FileImpl::list_safes(IBase** iterator, std::uint32_t* type, IPkcs12AuthenticatedSafe** out) {
    if (!type || !out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the safe");
    return list_next(iterator, safes_.size(), [&](std::size_t i) -> std::uint32_t {
        Ref<IPkcs12AuthenticatedSafe> safe;
        if (std::uint32_t rc = safes_[i]->query_interface(IPkcs12AuthenticatedSafe::iid, safe.put_void())) return rc;
        if (std::uint32_t rc = safe->get_type(type)) return rc;
        *out = safe.detach();
        return 0;
    });
}

} // namespace vesk

using namespace vesk;

// With a null or empty input the caller gets an empty file to fill through add_safe. Otherwise the
// file is decoded but not yet opened, so its contents need a call to open with the password.
extern "C" std::uint32_t VeskLoadPkcs12(const Buffer* in, IPkcs12** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the file");
    auto* file = new (std::nothrow) Pkcs12_FileImpl;
    if (!file) return pkcs12_no_memory();
    if (in && in->size > 0) {
        if (std::uint32_t rc = file->decode(*in)) {
            // The destructor is private, so giving up the only reference is how the object is
            // freed.
            file->release();
            return rc;
        }
    }
    *out = file;
    return 0;
}
