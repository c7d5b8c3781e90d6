// Shrouded key bags, certificate bags and PKCS#8 private keys.
#include <cstring>
#include <new>

#include "core/cert/ext/ext_base.h"
#include "core/cert/ext/general_name.h"
#include "core/messages/pkcs12/pkcs12_types.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {
namespace {

// Used by fresh_pbe for a bag that was filled by hand and so brings no algorithm of its own from a
// file.
const char kDefaultPbe[] = "sha1With168Bit3Des";



// The object of an object value of type iid; null when the value is of
// another type or holds no object.
template <class T>
Ref<T> object_of(ISComAny* value) {
    // A null value, a wrong type and a failed read all leave out null, so set_value needs one test
    // for every kind of bad input.
    Ref<T> out;
    std::uint32_t is = 0;
    if (value && value->is_type(T::iid, &is) == 0 && is) (void)value->read_object(out.put_void(), T::iid);
    return out;
}

// A bag answers IAsn1Type with its ASN.1 value, the bag interfaces with itself.
template <class Part, class Bag>
std::uint32_t bag_query(Bag* bag, const IID& id, void** out) {
    // This interface is answered by hand because the cast has to name Part, the base that holds
    // the bag's ASN.1 value. The pointer handed out needs its own reference, hence the add_ref. A
    // null out falls through to query_interfaces.
    if (out && id == IAsn1Type::iid) {
        bag->add_ref();
        *out = static_cast<IAsn1Type*>(static_cast<Part*>(bag));
        return 0;
    }
    return query_interfaces<IPkcs12SafeBagInternal, IPkcs12SafeBag>(bag, id, out);
}

// The value is handed over only after the object was written into it, so a failed write leaves
// *out untouched.
template <class T>
std::uint32_t hand_out_object(T* object, ISComAny** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the value");
    Ref<ISComAny> a;
    if (std::uint32_t rc = any_new(T::iid, &a)) return rc;
    if (std::uint32_t rc = a->write_object(object, T::iid)) return rc;
    return any_hand_out(a, out);
}

// Both parts are read from the algorithm before id is changed, so an algorithm that cannot give
// them leaves the identifier as it was.
[[nodiscard]] std::uint32_t set_algorithm(AlgorithmIdentifier& id, IAlgAlgorithm& alg) {
    Buffer oid, params;
    if (std::uint32_t rc = alg.get_id(oid)) return rc;
    if (std::uint32_t rc = alg.get_parameters(params)) return rc;
    if (std::uint32_t rc = id.m_algorithm.set(ObjectIdentifierConst{oid.size, oid.data})) return rc;
    return id.m_parameters.assign(params.data, params.size);
}

} // namespace

// The bytes must be overwritten before set_absent, because afterwards the value no longer leads to
// them. The const_cast is needed since contents() gives a read-only view.
void wipe_octets(Asn1BlockValue<Asn1Member>& value) noexcept {
    auto c = value.contents();
    secure_wipe(const_cast<std::uint8_t*>(c.data()), c.size());
    value.set_absent();
}

// Reads the count back from the encoded parameters. Zero stands for "not known": no algorithm,
// parameters that do not decode, or a count that does not fit in 32 bits. No error is passed on.
std::uint32_t pbe_iterations(IAlgPBE* pbe) {
    if (!pbe) return 0;
    Buffer params;
    if (pbe->get_parameters(params)) return 0;
    Pkcs12PbeParams p;
    Asn1DerStream s(params);
    std::uint32_t count = 0;
    if (p.decode(s) || p.m_iterations.get_ulong(&count)) return 0;
    return count;
}

// Gives the algorithm for the next encryption. Without a used one it is the default; otherwise it
// has the same identifier and iteration count with a new salt. Parameters with an 8-byte salt and
// count 2048 come back with 8 other bytes and still 2048.
std::uint32_t fresh_pbe(IAlgPBE* used, Ref<IAlgPBE>& out) {
    if (!used) {
        Ref<IAlgAlgorithm> alg;
        if (std::uint32_t rc = VeskAlgFromName(kDefaultPbe, AlgType::pbe, Buffer{}, alg.put())) return rc;
        if (alg->query_interface(IAlgPBE::iid, out.put_void()))
            return VeskReportError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
        return 0;
    }
    Buffer id, params;
    if (std::uint32_t rc = used->get_id(id)) return rc;
    if (std::uint32_t rc = used->get_parameters(params)) return rc;
    Pkcs12PbeParams p;
    Asn1DerStream in(params);
    // Parameters of another shape than salt and iteration count end here with the decoder's error,
    // as there is then no salt that could be replaced.
    if (std::uint32_t rc = p.decode(in)) return rc;
    // A salt is never written twice: same length (20 bytes for none), new bytes.
    const std::size_t length = p.m_salt.contents().empty() ? 20 : p.m_salt.contents().size();
    Buffer salt;
    if (std::uint32_t rc = pkcs12_random_bytes(salt, static_cast<std::uint32_t>(length))) return rc;
    // Only the salt is replaced in the decoded structure, so the iteration count is encoded again
    // as it was read.
    if (p.m_salt.set_buffer(salt)) return pkcs12_no_memory();
    Buffer fresh;
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = p.encode(s, &n, 0)) return rc;
    if (std::uint32_t rc = s.to_buffer(&fresh)) return rc;
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = VeskAlgFromId(id, AlgType::pbe, fresh, alg.put())) return rc;
    if (alg->query_interface(IAlgPBE::iid, out.put_void()))
        return VeskReportError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
    return 0;
}

// Shared by the key bag and VeskLoadPkcs8. It does not wipe the key octets in info; both callers
// do that afterwards, on success and on failure.
std::uint32_t load_private_key_info(const Pkcs8PrivateKeyInfo& info, Ref<IAlgPrivateKey>& out) {
    Buffer oid, params, octets;
    if (info.m_privateKeyAlgorithm.m_algorithm.get_buffer(&oid)) return pkcs12_no_memory();
    if (info.m_privateKeyAlgorithm.m_parameters.get_buffer(&params)) return pkcs12_no_memory();
    Ref<IAlgAlgorithm> alg;
    // The code is returned unchanged because VeskLoadPkcs8 tests it for E_ALG_NOT_FOUND.
    if (std::uint32_t rc = VeskAlgFromId(oid, AlgType::asymmetric, params, alg.put())) return rc;
    Ref<IAlgAsymmetric> asym;
    if (alg->query_interface(IAlgAsymmetric::iid, asym.put_void()))
        return VeskReportError(E_INVALID_KEY_TYPE, "%s", "No asymmetric algorithm for the key");
    // The key octets are passed as a view, so no further copy of them is made here that would need
    // wiping.
    auto c = info.m_privateKey.contents();
    std::uint32_t rc = asym->load_private_key(BufferView(c).get(), out.put());
    return rc;
}

// --- the bag registry ------------------------------------------------------

IAsn1Type* Pkcs12_SafeBagImpl::create(const ObjectIdentifierConst& oid) {
    // Only these two bag types have a class. Null stands both for any other OID and for memory
    // running out, so a caller cannot tell the two apart.
    if (oid == pkcs12_oid::shrouded_key_bag) {
        auto* b = new (std::nothrow) Pkcs12_ShroudedKeyBagImpl;
        return b ? static_cast<IAsn1Type*>(static_cast<Pkcs8EncryptedPrivateKeyInfo*>(b)) : nullptr;
    }
    if (oid == pkcs12_oid::cert_bag) {
        auto* b = new (std::nothrow) Pkcs12_CertBagImpl;
        return b ? static_cast<IAsn1Type*>(static_cast<Pkcs12CertBag*>(b)) : nullptr;
    }
    return nullptr;
}

// The open and seal of the certificate bag cast m_certValue to exactly this octet string type
// without a check. A second certificate type added here would need those casts changed too.
IAsn1Type* Pkcs12_CertImpl::create(const ObjectIdentifierConst& oid) {
    if (!(oid == pkcs12_oid::x509_certificate)) return nullptr;
    return asn1_new<Asn1Object<Asn1OctetString<>>>();
}

// Null when the value is absent or does not answer the internal bag interface; the failed query is
// not reported, so callers must test the result.
Ref<IPkcs12SafeBagInternal> Pkcs12SafeBag::bag() const {
    Ref<IPkcs12SafeBagInternal> b;
    if (IAsn1Type* v = m_bagValue.get()) (void)v->query_interface(IPkcs12SafeBagInternal::iid, b.put_void());
    return b;
}

// --- shrouded key bag ------------------------------------------------------

Pkcs12_ShroudedKeyBagImpl::~Pkcs12_ShroudedKeyBagImpl() { wipe_octets(info_.m_privateKey); }

std::uint32_t Pkcs12_ShroudedKeyBagImpl::query_interface(const IID& id, void** out) {
    return bag_query<Pkcs8EncryptedPrivateKeyInfo>(this, id, out);
}

std::uint32_t Pkcs12_ShroudedKeyBagImpl::get_type(std::uint32_t* type) { return put_type(type, kPkcs12BagShroudedKey); }

// Only key_ changes. The encrypted data stays the old one until seal, and pbe_ is kept, so the
// next seal uses the same algorithm and iteration count for the new key.
std::uint32_t Pkcs12_ShroudedKeyBagImpl::set_value(ISComAny* value) {
    Ref<IAlgPrivateKey> key = object_of<IAlgPrivateKey>(value);
    if (!key) return VeskReportError(E_INVALID_DATA, "%s", "ShroudedKeyBad - invalid data supplied");
    key_ = key;
    return 0;
}

std::uint32_t Pkcs12_ShroudedKeyBagImpl::get_value(ISComAny** value) { return hand_out_object(key_.get(), value); }

// Decrypts the key info, loads the key from it and starts the attribute list with the inner set.
// load_attributes has to come after this, or the reset at the end would discard the outer
// attributes.
std::uint32_t Pkcs12_ShroudedKeyBagImpl::open(const char* password) {
    Buffer oid, params;
    if (m_encryptionAlgorithm.m_algorithm.get_buffer(&oid) || m_encryptionAlgorithm.m_parameters.get_buffer(&params))
        return pkcs12_no_memory();
    Ref<IAlgAlgorithm> alg;
    if (VeskAlgFromId(oid, AlgType::pbe, params, alg.put()))
        return VeskChainError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
    Ref<IAlgPBE> pbe;
    if (alg->query_interface(IAlgPBE::iid, pbe.put_void()))
        return VeskReportError(E_INVALID_ENC_ALG, "%s", "Invalid encryption algorithm");
    // Kept beyond this call: seal takes the algorithm from it and iterations() the count, even if
    // the decryption below fails.
    pbe_ = pbe;

    Ref<IAlgPBEKey> key;
    if (std::uint32_t rc = pbe_->create_key(password, key.put())) return rc;
    Buffer ciphertext;
    if (m_encryptedData.get_buffer(&ciphertext)) return pkcs12_no_memory();
    Buffer plain;
    // A failed decryption may already have written part of the key, so the buffer is wiped on this
    // path too.
    if (std::uint32_t rc = key->decrypt(ciphertext, plain)) {
        wipe_buffer(plain);
        return rc;
    }
    // The secure buffer takes its own copy, so the ordinary one can be wiped at once and decoding
    // goes on from the secure copy.
    SecureBuffer secret(plain.data, static_cast<std::size_t>(plain.size));
    wipe_buffer(plain);
    Asn1BerStream s(secret.span());
    std::uint32_t rc = info_.decode(s);
    if (!rc) {
        Ref<IAlgPrivateKey> loaded;
        rc = load_private_key_info(info_, loaded);
        // key_ is replaced only by a key that loaded, so a failed open leaves the earlier one in
        // place.
        if (!rc) key_ = loaded;
    }
    // The key object holds the key from here on.
    wipe_octets(info_.m_privateKey);
    // The result is looked at only after the wipe above, so the octets are cleared when decoding
    // or loading failed as well.
    if (rc) return rc;
    return reset_attributes(&info_.m_attributes);
}

// Builds the plain key info, encodes it, then encrypts it under the password with a fresh salt.
// The clear octets are wiped from each intermediate place before an error is returned.
std::uint32_t Pkcs12_ShroudedKeyBagImpl::seal(const char* password) {
    if (!key_) return VeskReportError(E_INVALID_KEY_TYPE, "%s", "No key in keybag");
    // The attributes go inside the encrypted part. If the same ones are also stored in the bag's
    // outer set, append_from matches the two sets on reading and lists each attribute once.
    if (std::uint32_t rc = store_into(info_.m_attributes)) return rc;
    Buffer data;
    if (std::uint32_t rc = key_->get_data(data)) return rc;
    // The result is held back rather than returned, so that data is wiped first.
    std::uint32_t rc = info_.m_privateKey.set_buffer(data) ? pkcs12_no_memory() : 0;
    wipe_buffer(data);
    if (rc) return rc;
    info_.m_version.set_ulong(0);
    Ref<IAlgAlgorithm> key_alg;
    if (!(rc = key_->get_alg(key_alg.put()))) rc = set_algorithm(info_.m_privateKeyAlgorithm, *key_alg);
    Buffer encoded;
    // From here on encoded holds the key in clear, beside the octets in info_. Both are cleared
    // before rc is tested.
    if (!rc) rc = pkcs12_ber_of(info_, encoded);
    wipe_octets(info_.m_privateKey);
    SecureBuffer plain(encoded.data, static_cast<std::size_t>(encoded.size));
    wipe_buffer(encoded);
    if (rc) return rc;

    Ref<IAlgPBE> pbe;
    if ((rc = fresh_pbe(pbe_.get(), pbe))) return rc;
    // Stored before use, so iterations() reports the algorithm that is written and a later seal
    // starts from it.
    pbe_ = pbe;
    Ref<IAlgAlgorithm> as_alg;
    if ((rc = pbe_->query_interface(IAlgAlgorithm::iid, as_alg.put_void()))) return rc;
    // The identifier and the key below must come from the same pbe_ object: the file records its
    // salt and count, and a reader can derive the key only from those.
    if ((rc = set_algorithm(m_encryptionAlgorithm, *as_alg))) return rc;
    Ref<IAlgPBEKey> key;
    if ((rc = pbe_->create_key(password, key.put()))) return rc;
    Buffer ciphertext;
    if ((rc = key->encrypt(BufferView(plain.span()).get(), ciphertext))) return rc;
    return m_encryptedData.set_buffer(ciphertext) ? pkcs12_no_memory() : 0;
}

// Zero until open or seal has set an algorithm.
std::uint32_t Pkcs12_ShroudedKeyBagImpl::iterations() const { return pbe_iterations(pbe_.get()); }

// --- certificate bag -------------------------------------------------------

std::uint32_t Pkcs12_CertBagImpl::query_interface(const IID& id, void** out) {
    return bag_query<Pkcs12CertBag>(this, id, out);
}

std::uint32_t Pkcs12_CertBagImpl::get_type(std::uint32_t* type) { return put_type(type, kPkcs12BagCertificate); }

// The encoded certificate in m_certValue stays the old one until seal writes the new one.
std::uint32_t Pkcs12_CertBagImpl::set_value(ISComAny* value) {
    Ref<ICertCertificate> cert = object_of<ICertCertificate>(value);
    if (!cert) return VeskReportError(E_INVALID_DATA, "%s", "CertBag - invalid data supplied");
    cert_ = cert;
    return 0;
}

std::uint32_t Pkcs12_CertBagImpl::get_value(ISComAny** value) { return hand_out_object(cert_.get(), value); }

// The password is not used, because the bag itself holds the certificate unencrypted; any
// encryption is that of the safe around it.
std::uint32_t Pkcs12_CertBagImpl::open(const char*) {
    // The cast relies on Pkcs12_CertImpl::create, which makes no other type. The value is null
    // when the bag has no certificate value.
    auto* octets = static_cast<Asn1Object<Asn1OctetString<>>*>(m_certValue.get());
    if (!octets) return VeskReportError(E_INVALID_CERT, "%s", "");
    Buffer der;
    if (octets->get_buffer(&der)) return pkcs12_no_memory();
    Ref<ICertCertificate> cert;
    if (std::uint32_t rc = VeskLoadCertificate(&der, cert.put())) return rc;
    cert_ = cert;
    // There is no inner set here, so no flags are left and load_attributes appends every attribute
    // of the bag.
    return reset_attributes(nullptr);
}

std::uint32_t Pkcs12_CertBagImpl::seal(const char*) {
    if (!cert_) return VeskReportError(E_INVALID_CERT, "%s", "No cert in certbag");
    // A bag that was not read from a file has no value yet, so the type OID and an empty octet
    // string are made first. A bag that was read keeps both and only its contents are replaced.
    if (!m_certValue.get()) {
        if (std::uint32_t rc = m_certId.set(pkcs12_oid::x509_certificate)) return rc;
        IAsn1Type* fresh = Pkcs12_CertImpl::create(pkcs12_oid::x509_certificate);
        if (!fresh) return pkcs12_no_memory();
        m_certValue.set(fresh);
        // m_certValue keeps its own reference, so the one from creation is given up; the cast
        // below reads the object back from there.
        fresh->release();
    }
    auto* octets = static_cast<Asn1Object<Asn1OctetString<>>*>(m_certValue.get());
    Buffer der;
    if (std::uint32_t rc = cert_->encode(der)) return rc;
    return octets->set_buffer(der) ? pkcs12_no_memory() : 0;
}

} // namespace vesk

using namespace vesk;

extern "C" std::uint32_t VeskLoadPkcs8(const Buffer* in, IAlgPrivateKey** out) {
    if (!in || !out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No key data or no place for the key");
    Pkcs8PrivateKeyInfo info;
    Asn1DerStream s(*in);
    std::uint32_t rc = info.decode(s);
    Ref<IAlgPrivateKey> key;
    if (!rc) {
        rc = load_private_key_info(info, key);
        // Only the missing algorithm is turned into a key type error that names the OID; other
        // failures keep their own codes.
        if (rc == E_ALG_NOT_FOUND)
            rc = VeskChainError(E_INVALID_KEY_TYPE, "Unknown key algorithm %s",
                                info.m_privateKeyAlgorithm.m_algorithm.to_string().c_str());
    }
    // Runs on every path after decoding, since a decode that fails midway may already have filled
    // the key octets.
    wipe_octets(info.m_privateKey);
    // *out is written only after this test, so on failure the caller's pointer keeps its value.
    if (rc) return rc;
    *out = key.detach();
    return 0;
}
