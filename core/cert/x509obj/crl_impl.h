#pragma once
// The CRL's ASN.1 records and object classes; users go through crl.h.
#include <atomic>
#include <mutex>
#include <vector>

#include "core/cert/x509cert/cert_blocks.h"
#include "core/cert/x509obj/crl.h"

namespace vesk {

// RevokedCertificate ::= SEQUENCE {
//     userCertificate     INTEGER,
//     revocationDate      Time,
//     crlEntryExtensions  Extensions OPTIONAL }
class CCertCRLEntry final : public ICertCRLEntry, public Asn1Sequence<CCertCRLEntry>, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    Asn1Integer<> m_userCertificate;
    Asn1Ref<CCertUTCTime> m_revocationDate;
    Asn1Ref<CCertExtensionList> m_crlEntryExtensions;
    ASN1_SEQUENCE("RevokedCertificates", ASN1_COMPONENT(m_userCertificate), ASN1_COMPONENT(m_revocationDate),
                  ASN1_OPTIONAL(m_crlEntryExtensions))

    CCertCRLEntry() = default;
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCRLEntry, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_serial(Buffer& out) override;
    std::uint32_t get_revocation_date(ICertUTCTime** out) override;
    std::uint32_t get_extensions(ICertExtensionList** out) override;

private:
    ~CCertCRLEntry() override = default;
};

// TBSCertList ::= SEQUENCE {
//     version              INTEGER OPTIONAL,     -- v2 (1)
//     signature            AlgorithmIdentifier,
//     issuer               Name,
//     thisUpdate           Time,
//     nextUpdate           Time OPTIONAL,
//     revokedCertificates  SEQUENCE OF RevokedCertificate OPTIONAL,
//     crlExtensions        [0] EXPLICIT Extensions OPTIONAL }
struct CertificateListToBeSigned : Asn1Sequence<CertificateListToBeSigned> {
    Asn1Integer<> m_version;
    AlgorithmIdentifier m_sign_alg;
    Asn1Ref<CCertName> m_issuer;
    Asn1Ref<CCertUTCTime> m_thisUpdate;
    Asn1Ref<CCertUTCTime> m_nextUpdate;
    Asn1SequenceOf<CCertCRLEntry> m_revokedCertificates;
    Asn1ExplicitTag<0x80, Asn1Ref<CCertExtensionList>> m_extensions;
    ASN1_SEQUENCE("CertificateListToBeSigned", ASN1_OPTIONAL(m_version), ASN1_COMPONENT(m_sign_alg),
                  ASN1_COMPONENT(m_issuer), ASN1_COMPONENT(m_thisUpdate), ASN1_OPTIONAL(m_nextUpdate),
                  ASN1_OPTIONAL(m_revokedCertificates), ASN1_OPTIONAL(m_extensions))
};

// CertificateList ::= SEQUENCE { tbsCertList, signatureAlgorithm, signatureValue }
struct CertificateList : Asn1Sequence<CertificateList> {
    CertificateListToBeSigned m_tobesigned;
    AlgorithmIdentifier m_algorithm;
    Asn1BitString<> m_encrypted;
    ASN1_SEQUENCE("CertificateList", ASN1_COMPONENT(m_tobesigned), ASN1_COMPONENT(m_algorithm),
                  ASN1_COMPONENT(m_encrypted))
};

class CCertCRL final : public ICertCRL, public CertificateList, public sComBase {
public:
    static constexpr bool asn1_counted = true;
    using CertificateList::decode;
    using CertificateList::encode;

    CCertCRL() = default;
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICertCRL, IAsn1Type>(this, id, out);
    }
    std::uint32_t get_version(std::uint16_t* version) override;
    std::uint32_t set_version(std::uint16_t version) override;
    std::uint32_t get_sign_alg(Buffer& out) override;
    std::uint32_t set_sign_alg(const Buffer& oid) override;
    std::uint32_t get_issuer(ICertName** out) override;
    std::uint32_t get_this_update(ICertUTCTime** out) override;
    std::uint32_t get_next_update(ICertUTCTime** out) override;
    std::uint32_t get_extensions(ICertExtensionList** out) override;
    std::uint32_t add_revoked(const Buffer& serial, const TTime& when, ICertCRLEntry** out) override;
    std::uint32_t next_revoked(IBase** it, ICertCRLEntry** out) override;
    std::uint32_t check_revoked(ICertCertificate* cert, CrlRevocationStatus* status) override;
    std::uint32_t sign(IAlgPrivateKey* key) override;
    std::uint32_t verify_with_issuer(ICertCertificate* issuer) override;
    std::uint32_t is_same(ICertCRL* other, int* same) override;
    std::uint32_t get_crl_number(std::uint32_t* number) override;
    std::uint32_t set_crl_number(std::uint32_t number) override;
    std::uint32_t is_delta(int* delta) override;
    std::uint32_t encode(Buffer& out) override;
    std::uint32_t decode(const Buffer& der) override;

    // Makes the list read-only: it is about to be shared by several
    // holders (the parsed-CRL cache).
    void freeze() noexcept { frozen_ = true; }
    bool frozen() const noexcept { return frozen_; }

private:
    ~CCertCRL() override = default;
    // E_NOT_SUPPORTED on a frozen list.
    [[nodiscard]] std::uint32_t check_changeable() const;
    // The entries ordered by serial number (as an integer: length, then
    // bytes), then by position: a lookup in a long list is a binary search
    // over this array alone for most steps. Built by the first lookup; an
    // entry added or handed out (and so open to change) makes it stale, and
    // the next lookup builds it again.
    struct IndexEntry {
        std::uint64_t prefix;        // first eight bytes of the minimal serial
        const std::uint8_t* serial;  // the minimal serial, inside the entry
        std::uint32_t size;
        std::uint32_t position;
        bool operator<(const IndexEntry& o) const noexcept;
    };
    void build_index();
    // The first entry (in list order) with that serial, null for none.
    CCertCRLEntry* find_serial(std::span<const std::uint8_t> serial);
    // The extension list for this object's own use (v2 lists only).
    [[nodiscard]] std::uint32_t own_extensions(ICertExtensionList** out);
    // Whether what was handed out changed the list since it was received.
    bool handed_out_changed();

    // The to-be-signed bytes as received, while nothing was set or signed since.
    Buffer received_tbs_;
    // Set once the extension list or an entry was handed out; kept for the
    // object's life, as those objects may still be held.
    std::atomic<bool> handed_out_{false};
    bool frozen_ = false;
    // Guards the members made on first hand-out: a shared list may be read
    // on several threads at once.
    std::mutex members_lock_;
    // Guards index_ and index_valid_: lookups may run on several threads.
    std::mutex index_lock_;
    std::vector<IndexEntry> index_;
    bool index_valid_ = false;
};

} // namespace vesk
