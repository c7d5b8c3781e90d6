// The object classes of an opened PKCS#15 application: card objects, the
// directory entries and directories, their loading, encoding and rewriting,
// the data object, and the helpers the profile shares.
#include <algorithm>
#include <cstring>

#include "cardserver/pkcs15/asn1/values.h"
#include "cardserver/pkcs15/card_objects.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/pkcs15/unused_space.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

// A file area as a path gives it.
struct Area {
    Buffer path;
    // Tells whether index and length mean anything. area_of sets both to 0 when it is false.
    bool has_index_length = false;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

// Turns a decoded path into an Area for the Init methods, which pass its parts on when they
// register a card object.
std::uint32_t area_of(const PKCS15PathEx<16>& p, Area* out) {
    if (std::uint32_t rc = pkcs15::path_bytes(p, &out->path)) return rc;
    // Index and length count only as a pair: a path that carries just one of them is treated as
    // naming the whole file.
    out->has_index_length = p.m_index.present() && p.m_length.present();
    out->index = out->has_index_length ? static_cast<std::uint16_t>(pkcs15::integer_ulong(p.m_index)) : 0;
    out->length = out->has_index_length ? static_cast<std::uint16_t>(pkcs15::integer_ulong(p.m_length)) : 0;
    return 0;
}

// Copies the contents of a decoded value into a Buffer that can be kept apart from that value.
template <class O>
Buffer octets(const O& v) {
    Buffer b;
    auto c = v.contents();
    (void)b.assign(c.data(), c.size());
    return b;
}

// Tags of the ObjectValue and ReferencedValue alternatives.
constexpr std::int32_t kRefPath = 16;
constexpr std::int32_t kRefUrl = 19;

// True when the value is given by reference, by path or by URL, instead of being held in the entry
// itself.
template <class V>
bool is_indirect(const V& value) {
    return value.selection() == kRefPath || value.selection() == kRefUrl;
}

// Encodes into a stream of its own first, so out is not filled when the encoding fails.
std::uint32_t der_of(IAsn1Type& value, Buffer* out) {
    Asn1DerStream s;
    std::uint64_t n = 0;
    if (std::uint32_t rc = value.encode(s, &n, 0)) return rc;
    return s.to_buffer(out);
}

// Adds more to the end of to. The two must be different buffers, because resizing to would also
// change the size read from more. The empty case returns early, so memcpy is not called for
// nothing.
std::uint32_t append(Buffer* to, const Buffer& more) {
    if (more.empty()) return 0;
    // The old size is kept because resize changes it, and the new bytes start there.
    const std::uint64_t at = to->size;
    if (to->resize(at + more.size)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    std::memcpy(to->data + at, more.data, static_cast<std::size_t>(more.size));
    return 0;
}

// The record must give the directory's file by path.
template <class R>
std::uint32_t directory_path(const R& record, const char* what, Buffer* out) {
    // Only a directory that sits in its own file can be loaded and later rewritten, so the other
    // alternatives are refused. The word in what only serves the message.
    if (record.selection() != kRefPath)
        return VeskReportError(E_NOT_SUPPORTED, "Unsupported type of %s object (Path is not given)", what);
    return pkcs15::path_bytes(record.m_path, out);
}

// An empty or erased file holds no entries.
bool erased(const Buffer& content) {
    // The first byte decides, as an entry starts with 0x30. The empty test must come first, since
    // there is no first byte to read otherwise.
    return content.empty() || content.data[0] == 0x00 || content.data[0] == 0xFF;
}

// Loop condition of the Load methods. It stops without an error at the end of the content or at
// the first byte that is not 0x30, so two entries followed by FF fill load as two entries.
bool next_is_sequence(const Buffer& content, const Asn1Stream& s) {
    return s.remaining() > 0 && content.size >= s.remaining() && s.data()[0] == 0x30;
}

} // namespace

// --- helpers ---------------------------------------------------------------------

std::uint32_t certificate_length(std::span<const std::uint8_t> der, std::uint32_t* length) {
    *length = 0;
    // Gives the full size of the encoding, header included, from its first bytes alone, so a
    // caller needs only the start of a file to learn how much belongs to the certificate.
    if (der.size() < 2) return VeskReportError(E_DATA_ERROR, "Certificate is too short");
    // Two zero bytes succeed with length 0, meaning that no certificate is there. Callers must
    // test for 0 as well as for an error.
    if (der[0] == 0 && der[1] == 0) return 0;
    const std::uint8_t form = der[1];
    // Only lengths written in one to four following octets are accepted. The low bits of this byte
    // give that number.
    if (form < 0x81 || form > 0x84) return VeskReportError(E_DATA_ERROR, "Illegal certificate length [%x]", form);
    const std::size_t octets = form - 0x80u;
    if (der.size() < 2 + octets) return VeskReportError(E_DATA_ERROR, "Certificate is too short");
    std::uint64_t n = 0;
    // Big-endian: 30 82 03 10 has two length octets giving 0x310, or 784. With the two leading
    // bytes and the two octets the result is 788.
    for (std::size_t i = 0; i < octets; ++i) n = (n << 8) | der[2 + i];
    n += 2 + octets;
    // The sum is kept in 64 bits so that this test works: four octets of FF plus the 6 header
    // bytes would wrap around in 32 bits.
    if (n > 0xFFFFFFFFu) return VeskReportError(E_DATA_ERROR, "Illegal certificate length [%x]", form);
    *length = static_cast<std::uint32_t>(n);
    return 0;
}

// Looks for the mark in the last 16 bytes of the encoding as its own length field gives it, not of
// the buffer, so bytes after the encoding do not matter. A malformed or too short encoding simply
// counts as no container.
bool is_public_key_container(std::span<const std::uint8_t> der) {
    static constexpr char kMark[] = "PKCS15PUBLICKEYS";
    std::uint32_t n = 0;
    if (der.size() < 2 || certificate_length(der, &n) || n == 0 || der.size() < n || n < 16) return false;
    // The count is 16 and not sizeof kMark, which would include the terminating zero. The test for
    // n below 16 above keeps the start inside the buffer.
    return std::memcmp(der.data() + n - 16, kMark, 16) == 0;
}

// Builds the key that tells file areas apart. With index 0x0100 and length 0x0200, the bytes 01 00
// 02 00 follow the path, so two certificates in one file get different keys. Without them, the key
// is the bare path.
std::uint32_t path_key(const Buffer& path, bool has_index_length, std::uint16_t index, std::uint16_t length,
                       Buffer* out) {
    if (path.empty()) return VeskReportError(E_INVALID_PARAMETER, "Enpty path");
    *out = path;
    // The assignment returns no code, so a copy of a different size is taken as a failed
    // allocation. The same test is used by the setters and getters below.
    if (out->size != path.size) return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (has_index_length) {
        const std::uint8_t tail[4] = {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
                                      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        Buffer t;
        if (t.assign(tail, sizeof tail)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        return append(out, t);
    }
    return 0;
}

// Compares the shorter path with the end of the longer one, in either order of arguments: 50 15 44
// 01 matches 3F 00 50 15 44 01.
bool path_suffix_match(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // An empty path matches only another empty one. Without this line it would be a suffix of
    // everything.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    if (a.size() > b.size()) std::swap(a, b);
    return std::equal(a.begin(), a.end(), b.end() - static_cast<std::ptrdiff_t>(a.size()));
}

// Applies a mask to a bit string, with the mask's lowest byte going to the first octet. For bits
// 80 01 and mask 0x0204, setting gives 84 03, while set = false keeps only the masked bits and
// gives 00 00. Octets after the fourth stay as they were.
std::uint32_t bits_with_mask(std::span<const std::uint8_t> bits, std::uint32_t mask, bool set, Buffer* out) {
    if (out->assign(bits.data(), bits.size())) return VeskReportError(E_NO_MEMORY, "Out of memory");
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t m = static_cast<std::uint8_t>(mask >> (8 * i));
        if (!set) {
            // Clearing never lengthens the string: octets that are not there are already clear.
            if (i < out->size) out->data[i] &= m;
            continue;
        }
        if (i >= out->size) {
            // A zero mask byte must not add an octet, so the string grows only as far as the mask
            // has bits to set.
            if (m == 0) continue;
            if (out->resize(i + 1)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        }
        out->data[i] |= m;
    }
    return 0;
}

// --- card objects ----------------------------------------------------------------

CCardObject::CCardObject(const Buffer& iD, std::int32_t role, CPKCS15Object* parent, std::uint16_t location,
                         Pkcs15Card* card)
    : m_location(location), m_role(role), m_iD(iD), m_card(card), m_parent(parent) {}

// The base object has no content of its own to write. It succeeds without touching the card,
// except for an object known by URL, which has no place on the card.
std::uint32_t CCardObject::Update(std::int32_t) {
    if (m_location == kLocationUrl)
        return VeskReportError(E_NOT_SUPPORTED, "A card object referenced by URL cannot be written to the card");
    return 0;
}

std::uint32_t CCardObject::Write() { return Update(0); }

std::uint32_t CCardObject::PathKey(Buffer* out) const {
    return path_key(m_path, m_indexLengthPresent != 0, m_index, m_length, out);
}

std::uint32_t CCardCertObject::GetData(Buffer* out, std::int32_t* kind) {
    // An object held directly or by URL has no file to read, so this stops before the card is
    // asked.
    if (m_location != kLocationPath) {
        VESK_TRACE(TRC_WARNING, "PKCS15:CCardCertObject:GetData: Type of cardobject is not of PATH type.\n");
        return VeskReportError(E_CARD_ERROR, "Type of cardobject is not of PATH type");
    }
    if (std::uint32_t rc = m_card->read_certificate(m_path, m_indexLengthPresent != 0, m_index, m_length, out))
        return rc;
    // The kind comes from the content just read and not from the directory entry: 2 for a public
    // key container, 1 for anything else. Callers that don't need it pass null.
    if (kind) *kind = is_public_key_container(out->span()) ? 2 : 1;
    return 0;
}

// Only keeps the bytes in memory. Update or Write brings them to the card.
std::uint32_t CCardCertObject::SetData(const Buffer& data) {
    m_data = data;
    return m_data.size == data.size ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

// Writes the data at offset 0 of the file already named by m_path, unlike Write, which first looks
// for a free place. A nonzero recreate asks for the file to be created.
std::uint32_t CCardCertObject::Update(std::int32_t recreate) {
    return m_card->write_file(m_path, m_data, 0, recreate ? kWriteCreate : kWriteExisting, kAppPkcs15);
}

// Places a new certificate: find room, write the data, then record the place in the parent entry
// and in this object. The directory file itself changes only when the directory's own Write runs
// later.
std::uint32_t CCardCertObject::Write() {
    const std::uint16_t length = static_cast<std::uint16_t>(m_data.size);
    std::uint16_t index = 0;
    std::uint32_t rc = m_card->m_unusedSpace
                           ? m_card->m_unusedSpace->FindUnusedSpace(&m_path, length, &index, 1)
                           : VeskReportError(E_CARD_ERROR, "Can't find any unused space");
    if (rc) {
        VESK_TRACE(TRC_ERROR, "PKCS15:CCardCertObject:Write: Failed to find unusedspace on the card.\n");
        return rc;
    }
    // The data goes first. If this fails, the parent entry has not been changed and does not point
    // at content that was never written.
    if ((rc = m_card->write_file(m_path, m_data, index, kWriteExisting, kAppPkcs15))) return rc;
    if (m_parent) {
        // For a certificate entry these two calls also mark it as modified, which is what makes
        // CPKCS15Certificates::Write rewrite the directory.
        if ((rc = m_parent->SetIndex(index))) return rc;
        if ((rc = m_parent->SetLength(length))) return rc;
    }
    // At index 0 the flag stays as it was, so PathKey does not start to add an index and length
    // for this object.
    if (index != 0) {
        m_index = index;
        m_indexLengthPresent = 1;
    }
    m_length = length;
    return 0;
}

// --- entries -----------------------------------------------------------------------

std::uint32_t CPKCS15AuthenticationObject::Init(Pkcs15Card& card) {
    auto& pin = m_entry.m_pin;
    Area area;
    // The path is optional for a PIN. Without one, the area stays empty and the object is
    // registered with an empty path.
    if (pin.m_typeAttributes.m_path.present()) {
        if (std::uint32_t rc = area_of(pin.m_typeAttributes.m_path, &area)) return rc;
    }
    m_iD = octets(pin.m_classAttributes.m_authId);
    // Registration is the last step and passes this as the parent, so no failure after it can
    // destroy an entry that the card object points to.
    m_cardObject = card.add_card_object(area.path, area.has_index_length, area.index, area.length, m_iD, kRolePin,
                                        octets(pin.m_commonObjectAttributes.m_authId), this);
    return 0;
}

std::uint32_t CPKCS15AuthenticationObject::Encode(Buffer* out) { return der_of(m_entry, out); }

std::uint32_t CPKCS15X509Certificate::Init(Pkcs15Card& card, std::int32_t role, IBase* certificate) {
    m_certificate = certificate;
    auto& cert = m_entry.m_x509Certificate;
    if (cert.m_commonObjectAttributes.m_label.present()) m_label = cert.m_commonObjectAttributes.m_label.get_string();
    m_iD = octets(cert.m_classAttributes.m_id);
    const auto& value = cert.m_typeAttributes.m_value;
    // Only an X.509 entry with an indirect value gets a card object. Other values keep just the
    // label, the identifier and the certificate.
    if (m_entry.selection() == static_cast<std::int32_t>(decltype(m_entry.m_x509Certificate)::asn1_tag) &&
        is_indirect(value)) {
        if (value.m_indirect.selection() == kRefPath) {
            Area area;
            if (std::uint32_t rc = area_of(value.m_indirect.m_path, &area)) return rc;
            CCardCertObject* o = card.add_card_cert_object(area.path, area.has_index_length, area.index, area.length,
                                                           m_iD, role, octets(cert.m_commonObjectAttributes.m_authId),
                                                           this);
            // The certificate was already loaded by the directory's Load, so the card object
            // shares it with the entry.
            o->m_object = certificate;
            m_cardObject = o;
        } else if (value.m_indirect.selection() == kRefUrl) {
            (void)card.add_direct_object(m_iD, role);
        }
    }
    // Makes Encode keep the path as it was decoded instead of taking it from the card object.
    m_readFromCard = 1;
    return 0;
}

std::uint32_t CPKCS15X509Certificate::Encode(Buffer* out) {
    // Cleared on each encoding, so the directory must collect the modified flags before it encodes
    // its entries.
    m_modified = 0;
    // A deleted entry succeeds and leaves out empty. The directory's Write then appends nothing
    // for it, and the entry disappears from the rewritten file.
    if (m_deleted) return 0;
    auto& path = m_entry.m_x509Certificate.m_typeAttributes.m_value.m_indirect.m_path;
    // A created entry has no path until its card object has been written and a place chosen, so
    // the path is fetched from that object only now.
    if (!m_readFromCard && m_cardObject) {
        auto& value = m_entry.m_x509Certificate.m_typeAttributes.m_value;
        (void)value.select(kRefPath);
        (void)value.m_indirect.select(kRefPath);
        if (path.m_path.set_buffer(m_cardObject->m_path)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    }
    return der_of(m_entry, out);
}

// Called by the card object once it knows where the data went. The flag makes the directory's next
// Write store the change.
std::uint32_t CPKCS15X509Certificate::SetIndex(std::uint16_t index) {
    m_entry.m_x509Certificate.m_typeAttributes.m_value.m_indirect.m_path.m_index.set_ulong(index);
    m_modified = 1;
    return 0;
}

std::uint32_t CPKCS15X509Certificate::SetLength(std::uint16_t length) {
    m_entry.m_x509Certificate.m_typeAttributes.m_value.m_indirect.m_path.m_length.set_ulong(length);
    m_modified = 1;
    return 0;
}

std::uint32_t CPKCS15PrivateRSAKey::Init(Pkcs15Card& card) {
    auto& key = m_entry.m_privateRSAKey;
    m_iD = octets(key.m_classAttributes.m_id);
    if (key.m_classAttributes.m_keyReference.present())
        m_keyIndex = pkcs15::integer_ulong(key.m_classAttributes.m_keyReference);
    const auto& value = key.m_typeAttributes.m_value;
    const bool by_path = value.selection() == kRefPath && value.m_indirect.selection() == kRefPath;
    const auto& path = value.m_indirect.m_path;
    // A path with an index but no file names a key by number, and this number replaces a key
    // reference read just above.
    if (by_path && path.m_path.contents().empty() && path.m_index.present()) {
        m_keyIndex = pkcs15::integer_ulong(path.m_index);
        VESK_TRACE(TRC_LOGIC, "VESK: Card has PKCS#15 private key index set (%d)\n", int(m_keyIndex));
    }
    m_modulusLength = pkcs15::integer_ulong(key.m_typeAttributes.m_modulusLength);
    // Lengths below 512 are not believed: 0 or 511 becomes 1024, while 512 is kept.
    if (m_modulusLength < 512) {
        VESK_TRACE(TRC_ERROR, "VESK: PKCS#15 moduluslength is wrong %d, we will use 1024\n", int(m_modulusLength));
        m_modulusLength = 1024;
    }
    // Kept as a function because both role branches need it, and a key whose usage fits neither
    // should get the usage error first.
    auto reachable = [&]() -> std::uint32_t {
        if (!is_indirect(value)) return VeskReportError(E_NOT_SUPPORTED, "PKCS#15 does not support direct private keys");
        if (!by_path) return VeskReportError(E_NOT_SUPPORTED, "PKCS#15 does not support URL private keys");
        return 0;
    };
    const std::uint32_t usage = pkcs15::bit_flags(key.m_classAttributes.m_usage);
    const Buffer authId = octets(key.m_commonObjectAttributes.m_authId);
    std::int32_t role = 0;
    Buffer keyAuthId;
    // In PKCS#15 usage flags, bit 9 is nonRepudiation and bit 2 is sign. Bit 9 is looked at first,
    // so a key with both bits and an authentication identifier becomes a kRoleSignKey only.
    if (usage & pkcs15::named_bit(9)) {
        if (std::uint32_t rc = reachable()) return rc;
        if (!authId.empty()) {
            role = kRoleSignKey;
            keyAuthId = authId;
        } else if (key.m_commonObjectAttributes.m_accessControlRules.present()) {
            m_accessRules = 1;
            role = kRoleSignKey;
            const std::uint8_t two = 0x02;
            (void)keyAuthId.assign(&two, 1);
        }
    }
    // Also reached by a key with bit 9 but neither an identifier nor access rules. If bit 2 is set
    // too, it becomes a kRoleAuthKey with an empty identifier; with bit 9 alone it is refused.
    if (role == 0) {
        if (!(usage & pkcs15::named_bit(2)))
            return VeskReportError(E_NOT_SUPPORTED, "PKCS#15 does not support this private key");
        if (std::uint32_t rc = reachable()) return rc;
        role = kRoleAuthKey;
        keyAuthId = authId;
    }
    Area area;
    if (std::uint32_t rc = area_of(path, &area)) return rc;
    // Done last, after all checks, so a refused key leaves no card object that points to its
    // destroyed entry.
    m_cardObject =
        card.add_card_object(area.path, area.has_index_length, area.index, area.length, m_iD, role, keyAuthId, this);
    return 0;
}

// --- the data object ------------------------------------------------------------------

std::uint32_t CPKCS15_DataObject::query_interface(const IID& id, void** out) {
    if (!out) return 100;
    if (id == IBase::iid || id == ISecDataObject::iid) {
        // The caller receives a counted reference and must release it. Both identifiers lead to
        // the same interface pointer.
        add_ref();
        *out = static_cast<ISecDataObject*>(this);
        return 0;
    }
    *out = nullptr;
    return 100;
}

std::uint32_t CPKCS15_DataObject::release() {
    // The new count is kept in a local variable because m_count no longer exists after the delete.
    const std::int32_t left = --m_count;
    if (left == 0) delete static_cast<CPKCS15Object*>(this);
    return static_cast<std::uint32_t>(left);
}

std::uint32_t CPKCS15_DataObject::get_pin_number(std::uint16_t& pin) {
    pin = m_pinNumber;
    return 0;
}
std::uint32_t CPKCS15_DataObject::set_pin_number(std::uint16_t pin) {
    m_pinNumber = pin;
    return 0;
}
std::uint32_t CPKCS15_DataObject::get_private(std::uint8_t& value) {
    value = m_private ? 1 : 0;
    return 0;
}
std::uint32_t CPKCS15_DataObject::set_private(std::uint8_t value) {
    // Any nonzero value is stored as 1, so the getter returns exactly 0 or 1.
    m_private = value ? 1 : 0;
    return 0;
}
std::uint32_t CPKCS15_DataObject::get_modifiable(std::uint8_t& value) {
    value = m_modifiable ? 1 : 0;
    return 0;
}
std::uint32_t CPKCS15_DataObject::set_modifiable(std::uint8_t value) {
    m_modifiable = value ? 1 : 0;
    return 0;
}
std::uint32_t CPKCS15_DataObject::get_application(char** text) {
    *text = m_hasApplication ? VeskStringDup(m_application.c_str()) : nullptr;
    // A null text is a success when no application was set, and an allocation failure otherwise.
    return (*text || !m_hasApplication) ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}
std::uint32_t CPKCS15_DataObject::set_application(const char* text) {
    // The flag keeps "not set" apart from an empty name: after null the getter gives null, after
    // "" it gives an empty string.
    m_hasApplication = text != nullptr;
    m_application = text ? text : "";
    return 0;
}
std::uint32_t CPKCS15_DataObject::get_extra(Buffer& out) {
    out = m_extra;
    return out.size == m_extra.size ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}
std::uint32_t CPKCS15_DataObject::set_extra(const Buffer& in) {
    m_extra = in;
    return m_extra.size == in.size ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}
std::uint32_t CPKCS15_DataObject::get_value(Buffer& out) {
    out = m_value;
    return out.size == m_value.size ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}
std::uint32_t CPKCS15_DataObject::set_value(const Buffer& in) {
    m_value = in;
    return m_value.size == in.size ? 0 : VeskReportError(E_NO_MEMORY, "Out of memory");
}

// --- directories ------------------------------------------------------------------------

CPKCS15AuthenticationObjects::CPKCS15AuthenticationObjects(Pkcs15Card* card) {
    m_kind = kDirAuthObjects;
    m_card = card;
}

// Reads the directory file and turns each entry into an object. The first entry that cannot be
// decoded, is not a PIN or fails Init ends the whole load with an error, while entries added
// before it stay in m_entries.
std::uint32_t CPKCS15AuthenticationObjects::Load(const PKCS15PathOrObjectsChoice<PKCS15AuthenticationType>& record) {
    if (std::uint32_t rc = directory_path(record, "authentication", &m_path)) return rc;
    if (std::uint32_t rc = m_card->read_cached_file(m_path, &m_content)) return rc;
    if (erased(m_content)) return 0;
    Asn1BerStream s(m_content);
    while (next_is_sequence(m_content, s)) {
        auto entry = std::make_unique<CPKCS15AuthenticationObject>();
        if (std::uint32_t rc = entry->m_entry.decode(s)) return rc;
        if (entry->m_entry.selection() != static_cast<std::int32_t>(decltype(entry->m_entry.m_pin)::asn1_tag))
            return VeskReportError(E_NOT_SUPPORTED,
                                   "Unknown/unsupported type of choosed authentication object (Is not PIN)");
        // Init hands the entry's address to the card object. The entry is on the heap, so moving
        // its unique_ptr into m_entries keeps that address valid.
        if (std::uint32_t rc = entry->Init(*m_card)) return rc;
        m_entries.push_back(std::move(entry));
    }
    return 0;
}

// All entries are encoded before anything is written, so a failing one leaves the file on the card
// as it was.
std::uint32_t CPKCS15AuthenticationObjects::Write() {
    Buffer all;
    for (auto& e : m_entries) {
        Buffer one;
        if (std::uint32_t rc = e->Encode(&one)) {
            VESK_TRACE(TRC_ERROR, "PKCS15:CPKCS15AuthenticationObjects:Write: Error updating object\n");
            return rc;
        }
        if (std::uint32_t rc = append(&all, one)) return rc;
    }
    if (all.empty()) return 0;
    return m_card->write_file(m_path, all, 0, kWriteExisting, kAppPkcs15);
}

std::uint32_t CPKCS15AuthenticationObjects::Create(std::int32_t, const Buffer&, CPKCS15Object** out) {
    *out = nullptr;
    return VeskReportError(E_NOT_SUPPORTED, "Can't create new P#15 auth objects");
}

CPKCS15Certificates::CPKCS15Certificates(Pkcs15Card* card, std::int32_t kind) {
    m_kind = kind;
    m_card = card;
}

std::uint32_t CPKCS15Certificates::Load(const PKCS15PathOrObjectsChoice<PKCS15CertificateType>& record) {
    if (std::uint32_t rc = directory_path(record, "certificate", &m_path)) return rc;
    if (std::uint32_t rc = m_card->read_cached_file(m_path, &m_content)) return rc;
    // Remembered so that Write can fill the file up to its old size.
    m_fileSize = m_content.size;
    if (erased(m_content)) return 0;
    Asn1BerStream s(m_content);
    while (next_is_sequence(m_content, s)) {
        auto entry = std::make_unique<CPKCS15X509Certificate>();
        if (std::uint32_t rc = entry->m_entry.decode(s)) return rc;
        if (entry->m_entry.selection() !=
            static_cast<std::int32_t>(decltype(entry->m_entry.m_x509Certificate)::asn1_tag))
            return VeskReportError(E_NOT_SUPPORTED,
                                   "Unknown/unsupported type of choosed authentication object (Is not x509Certificate)");
        auto& cert = entry->m_entry.m_x509Certificate;
        if (cert.m_classAttributes.m_id.contents().empty()) {
            VESK_TRACE(TRC_ERROR, "PKCS15:CPKCS15Certificates:Constructor: iD in CDF is empty, is skipping entry\n");
            // decode has already moved the stream past this entry, so the loop goes on with the
            // next one.
            continue;
        }
        sComMember<ICertCertificate> certificate;
        // Unlike a decoding error, a certificate that cannot be loaded costs only its own entry,
        // and the rest of the directory stays usable.
        if (m_card->load_certificate(entry->m_entry, certificate.put())) {
            VESK_TRACE(TRC_ERROR,
                       "PKCS15:CPKCS15Certificates:Constructor: Cerificate is not valid, is skipping entry\n");
            continue;
        }
        const std::uint8_t authority = cert.m_classAttributes.m_authority.raw();
        // Raw authority values 0 and 254 leave the role to the directory through EntryRole. Other
        // values make it a CA certificate.
        const std::int32_t role = (authority != 0 && authority != 254) ? kRoleCaCertificate : EntryRole();
        if (std::uint32_t rc = entry->Init(*m_card, role, certificate.get())) return rc;
        m_entries.push_back(std::move(entry));
    }
    return 0;
}

std::uint32_t CPKCS15Certificates::Write() {
    bool modified = false;
    // Must run before the encoding loop, because Encode clears each entry's flag and the change
    // would go unnoticed.
    for (auto& e : m_entries) modified = modified || e->IsModified();
    Buffer all;
    for (auto& e : m_entries) {
        Buffer one;
        if (std::uint32_t rc = e->Encode(&one)) {
            VESK_TRACE(TRC_ERROR, "PKCS15:CPKCS15Certificates:Write: Error updating object\n");
            return rc;
        }
        if (std::uint32_t rc = append(&all, one)) return rc;
    }
    if (!modified) return 0;
    // A shorter list is filled to the old size so that no remains of old entries follow it: 300
    // bytes of entries in a 1000-byte file get 700 fill bytes. Load stops at the first of them.
    if (all.size < m_fileSize) {
        const std::uint64_t used = all.size;
        if (all.resize(m_fileSize)) return VeskReportError(E_NO_MEMORY, "Out of memory");
        std::memset(all.data + used, m_card->m_erasedIsFF ? 0xFF : 0x00, static_cast<std::size_t>(m_fileSize - used));
    }
    if (all.empty()) return 0;
    return m_card->write_file(m_path, all, 0, kWriteExisting, kAppPkcs15);
}

// Adds an entry in memory only. The card is written later, by the card object's Write for the
// certificate and by this directory's Write for the entry.
std::uint32_t CPKCS15Certificates::Create(std::int32_t role, const Buffer& iD, CPKCS15Object** out) {
    *out = nullptr;
    auto entry = std::make_unique<CPKCS15X509Certificate>();
    auto& cert = entry->m_entry.choose(&PKCS15CertificateType::m_x509Certificate);
    entry->m_iD = iD;
    const bool ca = role == kRoleCaCertificate;
    entry->m_label = ca ? "CACERT" : "CERT";
    if (set_label(cert.m_commonObjectAttributes.m_label, entry->m_label.c_str()) ||
        cert.m_classAttributes.m_id.set_buffer(iD))
        return VeskReportError(E_NO_MEMORY, "Out of memory");
    if (ca) cert.m_classAttributes.m_authority.set(true);
    // Makes Encode take the path from the card object, which learns it only when the certificate
    // is written.
    entry->m_readFromCard = 0;
    entry->m_kind = role;
    entry->m_cardObject = m_card->add_direct_cert_object(iD, role, entry.get());
    // Set so that the next Write of the directory stores the new entry even if no other entry has
    // changed.
    entry->m_modified = 1;
    *out = entry.get();
    // m_entries owns the entry. The pointer in out is borrowed and is valid only while the
    // directory keeps it.
    m_entries.push_back(std::move(entry));
    return 0;
}

CPKCS15PrivateKeyObjects::CPKCS15PrivateKeyObjects(Pkcs15Card* card) {
    m_kind = kDirPrivateKeys;
    m_card = card;
}

std::uint32_t CPKCS15PrivateKeyObjects::Load(const PKCS15PathOrObjectsChoice<PKCS15PrivateKeyType>& record) {
    if (std::uint32_t rc = directory_path(record, "authentication", &m_path)) return rc;
    if (std::uint32_t rc = m_card->read_cached_file(m_path, &m_content)) return rc;
    // No separate test for an erased file is needed: empty content or fill does not start with
    // 0x30, so the loop ends at once with no entries.
    Asn1BerStream s(m_content);
    while (next_is_sequence(m_content, s)) {
        auto entry = std::make_unique<CPKCS15PrivateRSAKey>();
        if (std::uint32_t rc = entry->m_entry.decode(s)) return rc;
        if (entry->m_entry.selection() !=
            static_cast<std::int32_t>(decltype(entry->m_entry.m_privateRSAKey)::asn1_tag))
            return VeskReportError(E_NOT_SUPPORTED,
                                   "Unknown/unsupported type of choosed authentication object (Is not privateRSAKey)");
        // A key that Init refuses, for its usage or its kind of reference, ends the load with that
        // error instead of being skipped.
        if (std::uint32_t rc = entry->Init(*m_card)) return rc;
        m_entries.push_back(std::move(entry));
    }
    return 0;
}

// Key entries are read-only here: Load is the only way they come into being, and neither changes
// nor new keys go back to the card.
std::uint32_t CPKCS15PrivateKeyObjects::Write() {
    return VeskReportError(E_NOT_SUPPORTED, "Writing private key object is not supported");
}

std::uint32_t CPKCS15PrivateKeyObjects::Create(std::int32_t, const Buffer&, CPKCS15Object** out) {
    *out = nullptr;
    return VeskReportError(E_NOT_SUPPORTED, "Can't create private key objects");
}

} // namespace vesk
