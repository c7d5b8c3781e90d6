#pragma once
// The certificates of the user's personal store ("MY") with which a
// challenge may be answered: not expired, with a key provider, of the kind
// asked for (signature or authentication) and passing the server's issuer
// and subject filters; each with a display name unique in the list.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capi/sysstore/system_store.h"

namespace vesk::agent::certchoice {

// CertNameToStr's string types and the reverse flag.
inline constexpr std::uint32_t CERT_SIMPLE_NAME_STR = 1;
inline constexpr std::uint32_t CERT_X500_NAME_STR = 3;
inline constexpr std::uint32_t CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

// The store cannot be opened: code 1.
struct SignerError {
    std::uint32_t code;
};

// Blanks trimmed at both ends, blanks next to "+", ",", ";", "=" dropped, a
// run of blanks as one, ASCII letters in lower case.
void NormalizeName(std::u16string& name);
// A normalised filter on a rendered, normalised name: ";" separates
// alternatives, "," the parts of one; an alternative matches when each part
// is a substring of the name. An empty alternative before the end matches
// everything; an empty filter matches nothing.
bool CheckNameFilter(const std::u16string& normalised_name, const std::u16string& filter);

// The DER of a Name rendered as CertNameToStr does it:
// - RDNs in encoding order, or last first with CERT_NAME_STR_REVERSE_FLAG;
//   joined by ", "; the attributes of one RDN joined by " + ".
// - CERT_X500_NAME_STR: "<key>=<value>" with the key CN, L, O, OU, C, S,
//   STREET, T, G, I, SN, DC, E, SERIALNUMBER, PostalCode, or "OID.<dotted>"
//   for others; CERT_SIMPLE_NAME_STR: the values alone.
// - A value is put in double quotes when it is empty, begins or ends with a
//   blank, or holds one of , + = " < > # ; CR LF; a '"' inside is doubled.
// - Values as UTF-16 of their text (string kinds through UTF-8); bytes that
//   are no text are shown as "#" and their DER in hex.
// "" for a name that does not decode.
std::u16string NameToStr(const std::vector<std::uint8_t>& name_der, std::uint32_t type);
// The value after the first "cn=" (else "CN=") of the X.500 rendering (reverse
// order), up to the next "," or "+", trailing blanks trimmed; false and ""
// without one. Quoting is not interpreted.
bool GetCommonName(const std::vector<std::uint8_t>& name_der, std::u16string& out);

// The encoded issuer and subject of a certificate; false when it does not
// decode.
bool CertNames(const std::vector<std::uint8_t>& cert_der, std::vector<std::uint8_t>* issuer,
               std::vector<std::uint8_t>* subject);

// Signature certificate: nonRepudiation (0x40 of the first key usage byte)
// is set, or the certificate has no key usage at all. A key usage that does
// not decode: not one.
bool IsSignCert(const std::vector<std::uint8_t>& cert_der);

class CCertStore {
public:
    CCertStore(const std::u16string& issuers, const std::u16string& subjects, bool authentication);
    ~CCertStore();
    CCertStore(const CCertStore&) = delete;
    CCertStore& operator=(const CCertStore&) = delete;

    void Init(const std::u16string& issuers, const std::u16string& subjects);
    // Refills m_certificates and m_names; throws SignerError{1} when "MY"
    // cannot be opened.
    void ListCertificates();
    // Appends the chain of m_selectedCert, end certificate first, from the
    // suite's chain builder (a partial chain as it stands) to m_chain,
    // leaving out a last element that is self-issued. False when there is no
    // selection or no chain at all.
    bool GetCertificateChain();
    void Clear();

    sysstore::SystemStore m_hStore;
    const sysstore::StoredCertificate* m_selectedCert = nullptr;
    std::vector<sysstore::StoredCertificate> m_certificates;
    std::vector<std::u16string> m_names;
    std::vector<std::vector<std::uint8_t>> m_chain; // DER of each element
    std::u16string m_issuers;
    std::u16string m_subjects;
    bool m_authentication = false;

private:
    void build_names();
};

} // namespace vesk::agent::certchoice
