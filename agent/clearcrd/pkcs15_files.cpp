// The PKCS#15 files that formatting and key generation share: the built-in
// UnusedSpace and PrkDF images, the two entries of the private key
// directory, the UnusedSpace records, and the key-identifier hash.
#include <cstring>

#include "agent/clearcrd/clearcrd_internal.h"
#include "cardserver/pkcs15/asn1/values.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

using pkcs15::named_bit;

// Access modes and the flags of the directory entries (PKCS#15 bit numbers).
constexpr std::uint32_t kRead = named_bit(0), kUpdate = named_bit(1), kExecute = named_bit(2);
constexpr std::uint32_t kPrivate = named_bit(0);
constexpr std::uint32_t kAuthenticationUsage = named_bit(2) | named_bit(3) | named_bit(5); // sign, signRecover, unwrap
constexpr std::uint32_t kSignatureUsage = named_bit(9);                                     // nonRepudiation
constexpr std::uint32_t kKeyAccess = named_bit(0) | named_bit(2) | named_bit(3); // sensitive, alwaysSensitive, neverExtractable
constexpr std::uint8_t kNoAuthId = 0;    // a rule granted always (NULL)
constexpr std::size_t kKeyIdLength = 20; // SHA-1

// One access rule: a mask of access modes that share one condition. Modes with different
// conditions need separate rules, and set_rules writes them in list order.
struct Rule {
    std::uint32_t modes;
    std::uint8_t auth_id;
};

// One record of the UnusedSpace file before encoding. A free file is named by its path with index
// 0; a free IP10 key slot has an empty path and its key number in index.
struct FreeSpace {
    std::vector<std::uint8_t> path;
    std::uint32_t index, length;
    std::uint8_t auth_id;
    std::vector<Rule> rules;
};

// The digits in these names are authentication ids. KeyEntry keeps pointers to such lists, so they
// have to live as long as the entries that use them.
const std::vector<Rule> kUpdateBy1 = {{kUpdate, 1}};
const std::vector<Rule> kReadAlwaysUpdateBy1 = {{kRead, kNoAuthId}, {kUpdate, 1}};
const std::vector<Rule> kReadUpdateBy1 = {{kRead | kUpdate, 1}};
const std::vector<Rule> kUpdateExecuteBy1 = {{kUpdate | kExecute, 1}};
const std::vector<Rule> kExecuteBy2UpdateBy1 = {{kExecute, 2}, {kUpdate, 1}};

// The records come in the order in which they stand in the file. A type without a case gives an
// empty list, which unused_space_image turns into an error.
std::vector<FreeSpace> free_space_of(CardType type) {
    std::vector<FreeSpace> r;
    switch (type) {
    case IP8:
        r.push_back({{0x3F, 0x00, 0x43, 0x3F}, 0, 19200, 1, kUpdateBy1});
        r.push_back({{0x3F, 0x00, 0x43, 0x3E}, 0, 4416, 1, kReadUpdateBy1});
        // The private key files 5B01 to 5B04 are executed under authentication 1, the last two,
        // 5B05 and 5B06, under authentication 2; updating takes 1 for all six.
        for (std::uint8_t f = 1; f <= 4; ++f) r.push_back({{0x3F, 0x00, 0x5B, f}, 0, 512, 1, kUpdateExecuteBy1});
        for (std::uint8_t f = 5; f <= 6; ++f) r.push_back({{0x3F, 0x00, 0x5B, f}, 0, 512, 1, kExecuteBy2UpdateBy1});
        break;
    case IP9:
    case IP9B:
        r.push_back({{0x3F, 0x00, 0x43, 0x3F}, 0, 20000, 1, kReadAlwaysUpdateBy1});
        r.push_back({{0x3F, 0x00, 0x43, 0x3E}, 0, 3104, 1, kReadUpdateBy1});
        // On these cards 5B01 to 5B04 lie directly under 3F00, but 5B05 and 5B06 lie under 5016,
        // so their paths are two bytes longer than on IP8.
        for (std::uint8_t f = 1; f <= 4; ++f) r.push_back({{0x3F, 0x00, 0x5B, f}, 0, 1298, 1, kUpdateExecuteBy1});
        for (std::uint8_t f = 5; f <= 6; ++f)
            r.push_back({{0x3F, 0x00, 0x50, 0x16, 0x5B, f}, 0, 1298, 1, kExecuteBy2UpdateBy1});
        break;
    case IP10:
        r.push_back({{0x3F, 0x00, 0x43, 0x3F}, 0, 30000, 1, kReadAlwaysUpdateBy1});
        r.push_back({{0x3F, 0x00, 0x43, 0x3E}, 0, 3104, 1, kReadUpdateBy1});
        // Key slots have no file of their own, so the number alone tells them apart. Numbers 4 to
        // 18 give 15 records, 17 with the two files above. Here the record's own auth_id follows
        // the execute rule: 2 for the slots executed under authentication 2.
        for (std::uint32_t k = 4; k <= 9; ++k) r.push_back({{}, k, 2048, 1, kUpdateExecuteBy1});
        for (std::uint32_t k = 10; k <= 12; ++k) r.push_back({{}, k, 2048, 2, kExecuteBy2UpdateBy1});
        for (std::uint32_t k = 13; k <= 16; ++k) r.push_back({{}, k, 256, 1, kUpdateExecuteBy1});
        for (std::uint32_t k = 17; k <= 18; ++k) r.push_back({{}, k, 256, 2, kExecuteBy2UpdateBy1});
        break;
    default:
        break;
    }
    return r;
}

// Reports and returns the error in one expression. The callers use it for any failing setter,
// whatever code the setter gave.
std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "Out of memory"); }

// Appends to the list without clearing it, so it expects a fresh object. On an error the rules
// added so far stay in the list.
std::uint32_t set_rules(Asn1SequenceOf<PKCS15AccessControlRule, 16>& list, const std::vector<Rule>& rules) {
    for (const Rule& rule : rules) {
        PKCS15AccessControlRule* r = list.append();
        if (!r) return no_memory();
        if (r->m_accessMode.set_ulong(rule.modes)) return no_memory();
        // Id 0 stands for the NULL alternative "always"; any other id becomes a one-byte authId.
        // An authentication with id 0 can therefore not be expressed in these tables.
        if (rule.auth_id == kNoAuthId) {
            r->m_securityCondition.choose(&PKCS15SecurityCondition::m_always).set_present(true);
        } else if (r->m_securityCondition.choose(&PKCS15SecurityCondition::m_authId).set_contents(&rule.auth_id, 1)) {
            return no_memory();
        }
    }
    return 0;
}

// The image: the records' DER, then the fill byte up to its size.
std::uint32_t finish_image(Asn1Stream& der, std::size_t size, std::uint8_t fill, Buffer& out) {
    // The size is checked first, because the copy below takes all of the DER and would run past
    // the buffer if the records were longer than the image.
    if (der.written() > size) return VeskReportError(E_INTERNAL, "The built-in image does not fit %zu bytes", size);
    if (out.resize(size)) return no_memory();
    // The fill goes over the whole image and the DER over its start. The fill byte must not be 30:
    // the readers take a 30 as the start of another entry and stop at anything else.
    std::memset(out.data, fill, size);
    const auto bytes = der.view();
    std::memcpy(out.data, bytes.data(), bytes.size());
    return 0;
}

// The values in which the two directory entries differ; make_entry sets what they have in common.
// label and rules are borrowed and must outlive the call.
struct KeyEntry {
    const char* label;
    std::uint8_t auth_id;
    bool user_consent;
    const std::vector<Rule>* rules;
    std::uint8_t id;
    std::uint32_t usage;
    std::uint32_t key_reference;
    std::vector<std::uint8_t> path;
    std::vector<std::uint8_t> index; // INTEGER contents as they are written; none when empty
};

// Gives the identifier the subject key hash form, number 4, with value as the hash, in place of
// any value it had. It serves both new entries and entries decoded from the card.
std::uint32_t set_key_identifier(PKCS15CredentialIdentifier& ci, const Buffer& value) {
    ci.m_id.set_ulong(4);
    auto* hash = asn1_new<Asn1Object<Pkcs15SubjectKeyHash>>();
    if (!hash) return no_memory();
    const std::uint32_t rc = hash->set_buffer(value);
    if (!rc) ci.m_value.set(hash);
    // The local reference is given up on both paths, so a failed set_buffer does not leave the new
    // object behind.
    hash->release();
    return rc ? no_memory() : 0;
}

// Fills a fresh entry as an RSA private key. The key identifier is appended, so a second call on
// the same object would add another one, while the update functions change the first.
std::uint32_t make_entry(const KeyEntry& e, PKCS15PrivateKeyType& out) {
    auto& key = out.choose(&PKCS15PrivateKeyType::m_privateRSAKey);
    auto& common = key.m_commonObjectAttributes;
    if (common.m_label.set_cstr(e.label) || common.m_flags.set_ulong(kPrivate) ||
        common.m_authId.set_contents(&e.auth_id, 1))
        return no_memory();
    // In PKCS#15 this is the number of uses that one consent covers, so 1 asks the user again
    // before each use. Without it the field stays absent.
    if (e.user_consent) common.m_userConsent.set_ulong(1);
    if (std::uint32_t rc = set_rules(common.m_accessControlRules, *e.rules)) return rc;
    auto& attrs = key.m_classAttributes;
    if (attrs.m_id.set_contents(&e.id, 1) || attrs.m_usage.set_ulong(e.usage) || attrs.m_accessFlags.set_ulong(kKeyAccess))
        return no_memory();
    attrs.m_keyReference.set_ulong(e.key_reference);
    PKCS15CredentialIdentifier* ci = key.m_subClassAttributes.m_keyIdentifiers.append();
    if (!ci) return no_memory();
    // The real hash is not known yet. A placeholder of the SHA-1 length keeps the encoded entry
    // the same size when UpdatePrivateKeyHash or RecordGeneratedKeys puts the hash in.
    Buffer placeholder;
    if (placeholder.resize(kKeyIdLength)) return no_memory();
    if (std::uint32_t rc = set_key_identifier(*ci, placeholder)) return rc;
    // The indirect form is selected by its path's tag.
    auto& value = key.m_typeAttributes.m_value;
    if (!value.select(16)) return VeskReportError(E_INTERNAL, "No path form of the key value");
    auto& path = value.m_indirect.choose(&PKCS15ReferencedValue::m_path);
    if (path.m_path.set_contents(e.path.data(), e.path.size())) return no_memory();
    // The contents are set as raw bytes because DER would write the number 4 as the single byte
    // 04, while the card's form is 00 04.
    if (!e.index.empty() && path.m_index.set_contents(e.index.data(), e.index.size())) return no_memory();
    // Both built-in entries start with 2048 bits; RecordGeneratedKeys puts 1024 there for IP9 and
    // IP9B.
    key.m_typeAttributes.m_modulusLength.set_ulong(2048);
    return 0;
}

std::uint32_t encode_entries(PKCS15PrivateKeyType& first, PKCS15PrivateKeyType& second, Asn1Stream& s) {
    // The stream writes backwards: the second entry first.
    std::uint64_t n = 0;
    if (std::uint32_t rc = second.encode(s, &n, 0)) return rc;
    return first.encode(s, &n, 0);
}

} // namespace

// Builds the initial UnusedSpace file from the table of the card type. The result has the full
// file size, fill included, so it can be larger than the records need.
std::uint32_t unused_space_image(CardType type, Buffer& out) {
    const std::vector<FreeSpace> records = free_space_of(type);
    if (records.empty()) return VeskReportError(E_DATA_ERROR, "No free-space image for card type %u", type);
    Asn1DerStream der;
    // Written backwards, so the last record first.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        PKCS15UnusedSpace r;
        if (r.m_path.m_path.set_contents(it->path.data(), it->path.size())) return no_memory();
        r.m_path.m_index.set_ulong(it->index);
        r.m_path.m_length.set_ulong(it->length);
        if (r.m_authId.set_contents(&it->auth_id, 1)) return no_memory();
        if (std::uint32_t rc = set_rules(r.m_accessControlRules, it->rules)) return rc;
        std::uint64_t n = 0;
        if (std::uint32_t rc = r.encode(der, &n, 0)) return rc;
    }
    // The fill is 00 on IP10 and FF on the others; neither is 30, so ReadUnusedSpaceFile stops
    // after the last record.
    return type == IP10 ? finish_image(der, 3072, 0x00, out)
           : type == IP8 ? finish_image(der, 3072, 0xFF, out)
                         : finish_image(der, 2816, 0xFF, out);
}

// Builds the initial private key directory with the authentication key first and the signature key
// second. UpdatePrivateKeyHash and RecordGeneratedKeys tell the keys apart by this order alone.
std::uint32_t prkdf_image(CardType type, Buffer& out) {
    // IP8 and IP9B are refused here, although free_space_of has records for them.
    if (type != IP9 && type != IP10) return VeskReportError(E_DATA_ERROR, "No PrkDF image for card type %u", type);
    const bool ip10 = type == IP10;
    // IP10 keys are numbers on the card: empty path bytes and the index in
    // two content bytes, as the card's own directory has them.
    const KeyEntry entries[2] = {
        {"identification", 1, false, &kUpdateExecuteBy1, std::uint8_t(ip10 ? 0x04 : 0x45), kAuthenticationUsage,
         ip10 ? 4u : 0u, ip10 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0x4B, 0x01},
         ip10 ? std::vector<std::uint8_t>{0x00, 0x04} : std::vector<std::uint8_t>{}},
        {"signature", 2, true, &kExecuteBy2UpdateBy1, std::uint8_t(ip10 ? 0x0A : 0x46), kSignatureUsage,
         ip10 ? 10u : 0u,
         ip10 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{0x3F, 0x00, 0x50, 0x16, 0x4B, 0x02},
         ip10 ? std::vector<std::uint8_t>{0x00, 0x01} : std::vector<std::uint8_t>{}},
    };
    PKCS15PrivateKeyType first, second;
    if (std::uint32_t rc = make_entry(entries[0], first)) return rc;
    if (std::uint32_t rc = make_entry(entries[1], second)) return rc;
    Asn1DerStream der;
    if (std::uint32_t rc = encode_entries(first, second, der)) return rc;
    return ip10 ? finish_image(der, 454, 0x00, out) : finish_image(der, 544, 0xFF, out);
}

// Gives the 20 bytes of SHA-1 over the input exactly as passed. The caller decides which form of
// the key goes in, and the same form must be used wherever identifiers are compared.
std::uint32_t key_identifier_hash(const Buffer& input, Buffer& out) {
    Ref<IAlgHash> sha1;
    if (std::uint32_t rc = alg_from_oid(oidSha1, AlgType::hash, sha1)) return rc;
    if (std::uint32_t rc = sha1->init()) return rc;
    if (std::uint32_t rc = sha1->update(input)) return rc;
    return sha1->final(out);
}

// The directory: entries one after the other while the next byte is 30;
// the fill bytes end the list. The entries do not copy, so every later one
// is decoded on its own and the last of them once more into `second`.
std::uint32_t DecodePrivateKeyFile(std::uint16_t fid, PKCS15PrivateKeyType& first, PKCS15PrivateKeyType& second) {
    // ReadCardFile takes no file identifier, so it depends on this selection.
    if (std::uint32_t rc = do_select(fid)) return rc;
    Buffer bytes;
    if (std::uint32_t rc = ReadCardFile(bytes, 250)) return rc;
    // The decoder's own code goes to the trace only; the caller gets 1 for any entry that does not
    // decode.
    auto failed = [](std::uint32_t rc) {
        VESK_TRACE(TRC_ERROR, "clearcrd::DecodePrivateKeyFile -> pPrivateKey->Decode(asn1Buff) failed due to %x\n", rc);
        return 1u;
    };
    Asn1BerStream s(bytes);
    std::uint64_t last = 0, last_end = 0;
    for (std::size_t count = 0; s.remaining() > 0 && s.data()[0] == 0x30; ++count) {
        // The offset of the entry about to be decoded. With three entries of 80 bytes the offsets
        // are 0, 80 and 160, so last ends as 160 and last_end as 240, and `second` receives the
        // third entry. The middle one is dropped but must still decode.
        const std::uint64_t at = bytes.size - s.remaining();
        PKCS15PrivateKeyType later;
        if (std::uint32_t rc = (count == 0 ? first : later).decode(s)) return failed(rc);
        if (count > 0) {
            last = at;
            last_end = bytes.size - s.remaining();
        }
    }
    // last_end stays 0 with fewer than two entries. The result is then still 0 and `second` is as
    // the caller passed it, which is why the callers check the selection before using an entry.
    if (last_end) {
        Asn1BerStream again(bytes.data + last, last_end - last);
        if (std::uint32_t rc = second.decode(again)) return failed(rc);
    }
    return 0;
}

// Writes exactly the two given entries and an end mark to the file. Both must be complete, as the
// earlier contents are not merged in.
std::uint32_t EncodePrivateKeyFile(std::uint16_t fid, PKCS15PrivateKeyType& first, PKCS15PrivateKeyType& second) {
    if (std::uint32_t rc = do_select(fid)) return rc;
    Asn1BerStream s;
    // The stream writes backwards, so the mark goes in first to stand last. FF is not 30 and ends
    // the reader's loop, which keeps bytes left over from a longer directory from being read as
    // entries.
    const std::uint8_t end[] = {0xFF, 0xFF};
    if (s.write_bytes(end, sizeof end)) return no_memory();
    if (std::uint32_t rc = encode_entries(first, second, s)) return rc;
    Buffer bytes;
    if (std::uint32_t rc = s.to_buffer(&bytes)) return rc;
    return do_write(0, bytes);
}

// Adds the file's records to the end of the list without clearing it. Records decoded before an
// error stay in the list.
std::uint32_t ReadUnusedSpaceFile(std::uint16_t fid, UnusedSpaceList& list, std::uint32_t length) {
    if (std::uint32_t rc = do_select(fid)) return rc;
    Buffer bytes;
    if (std::uint32_t rc = ReadCardFile(bytes, length)) return rc;
    Asn1BerStream s(bytes);
    while (s.remaining() > 0 && s.data()[0] == 0x30) {
        auto record = std::make_unique<PKCS15UnusedSpace>();
        if (std::uint32_t rc = record->decode(s)) {
            VESK_TRACE(TRC_ERROR, "PKCS15:CUnusedSpace:ReadFile: Failed to decode unusedspace entry\n");
            // Here the decoder's own code is returned, unlike in DecodePrivateKeyFile.
            return rc;
        }
        list.push_back(std::move(record));
    }
    return 0;
}

// Writes the list in its own order, going through it from the end because the stream writes
// backwards. An empty list leaves just the mark FF FF, which reads back as no records.
std::uint32_t WriteUnusedSpaceFile(std::uint16_t fid, UnusedSpaceList& list) {
    if (std::uint32_t rc = do_select(fid)) return rc;
    Asn1DerStream s;
    const std::uint8_t end[] = {0xFF, 0xFF};
    if (s.write_bytes(end, sizeof end)) return no_memory();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        std::uint64_t n = 0;
        if (std::uint32_t rc = (*it)->encode(s, &n, 0)) return rc;
    }
    Buffer bytes;
    if (std::uint32_t rc = s.to_buffer(&bytes)) return rc;
    return do_write(0, bytes);
}

// Removes every record whose path has the same bytes; finding none is no error. The change is in
// memory until WriteUnusedSpaceFile is called. An empty path matches all IP10 key slots of the
// built-in image at once, so those are removed by index.
std::uint32_t RemoveUnusedSpaceByPath(UnusedSpaceList& list, std::span<const std::uint8_t> path) {
    std::erase_if(list, [&](const auto& r) {
        const auto p = r->m_path.m_path.contents();
        // The sizes are compared first because std::equal takes the length from p alone and would
        // read past a shorter path.
        return p.size() == path.size() && std::equal(p.begin(), p.end(), path.begin());
    });
    return 0;
}

// Compares the index alone and not the path. For the built-in IP10 records 4 removes one key slot,
// while 0 would remove the two file records. A record whose index cannot be read is kept.
std::uint32_t RemoveUnusedSpaceByIndex(UnusedSpaceList& list, std::uint32_t index) {
    std::erase_if(list, [&](const auto& r) {
        std::uint32_t i = 0;
        return r->m_path.m_index.get_ulong(&i) == 0 && i == index;
    });
    return 0;
}

// The hash object serves both keys; the first key identifier of each entry
// (one is added where the list is empty) becomes the hash of its key.
std::uint32_t UpdatePrivateKeyHash() {
    Ref<IAlgHash> sha1;
    if (std::uint32_t rc = alg_from_oid(oidSha1, AlgType::hash, sha1)) return rc;
    Buffer hashes[2];
    // The order matches the directory: the authentication key's file, then the signature key's.
    const std::uint16_t files[2] = {0x4B01, 0x4B02};
    for (int k = 0; k < 2; ++k) {
        // The second key file lies under 5016, so that directory has to be selected before its
        // modulus is read.
        if (k == 1)
            if (std::uint32_t rc = do_select(0x5016)) return rc;
        Buffer modulus;
        if (std::uint32_t rc = do_get_public_mod(modulus, files[k])) return rc;
        // init starts a new digest each round, so the second hash does not include the first
        // modulus.
        if (std::uint32_t rc = sha1->init()) return rc;
        if (std::uint32_t rc = sha1->update(modulus)) return rc;
        if (std::uint32_t rc = sha1->final(hashes[k])) return rc;
    }
    PKCS15PrivateKeyType entries[2];
    if (std::uint32_t rc = DecodePrivateKeyFile(0x4402, entries[0], entries[1])) return rc;
    for (int k = 0; k < 2; ++k) {
        // m_privateRSAKey may be used only when the RSA alternative is the selected one.
        if (entries[k].selection() != static_cast<std::int32_t>(decltype(entries[k].m_privateRSAKey)::asn1_tag)) {
            VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> default 1\n");
            return 1;
        }
        auto& ids = entries[k].m_privateRSAKey.m_subClassAttributes.m_keyIdentifiers;
        PKCS15CredentialIdentifier* ci = ids.empty() ? ids.append() : ids.at(0);
        if (!ci) return no_memory();
        if (std::uint32_t rc = set_key_identifier(*ci, hashes[k])) return rc;
    }
    // The directory is written once, after both entries have been updated; an error before this
    // point leaves the file as it was.
    return EncodePrivateKeyFile(0x4402, entries[0], entries[1]);
}

// The entries of the generated keys: the first key identifier of each
// becomes its key's hash, then the key's place and length: IP9 and IP9B the
// key files 5B01 and 3F00 5016 5B05 with 1024 bits, IP10 the key numbers 4
// and 10 with 2048.
std::uint32_t RecordGeneratedKeys(CardType type, const Buffer& auth_hash, const Buffer& sign_hash) {
    const bool ip10 = type == IP10;
    const std::uint16_t fid = ip10 ? 0x4408 : 0x4402;
    PKCS15PrivateKeyType entries[2];
    if (std::uint32_t rc = DecodePrivateKeyFile(fid, entries[0], entries[1])) {
        VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> PrkDF -> DecodePrivateKeyFile\n");
        return rc;
    }
    // The same order as the directory entries, authentication then signature; swapping the
    // arguments would put each hash on the other key.
    const Buffer* hashes[2] = {&auth_hash, &sign_hash};
    // The directory names the first key by 5B01 alone, while the free-space table has 3F00 5B01.
    // The two forms differ for RemoveUnusedSpaceByPath, which compares bytes.
    static constexpr std::uint8_t kAuthPath[] = {0x5B, 0x01};
    static constexpr std::uint8_t kSignPath[] = {0x3F, 0x00, 0x50, 0x16, 0x5B, 0x05};
    const std::span<const std::uint8_t> paths[2] = {kAuthPath, kSignPath};
    for (int k = 0; k < 2; ++k) {
        if (entries[k].selection() != static_cast<std::int32_t>(decltype(entries[k].m_privateRSAKey)::asn1_tag)) {
            VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> default 1\n");
            VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> PrkDF -> UpdatePrivateKeyHash %d\n", k + 1);
            return 1;
        }
        auto& key = entries[k].m_privateRSAKey;
        auto& ids = key.m_subClassAttributes.m_keyIdentifiers;
        PKCS15CredentialIdentifier* ci = ids.empty() ? ids.append() : ids.at(0);
        std::uint32_t rc = ci ? set_key_identifier(*ci, *hashes[k]) : no_memory();
        if (rc) {
            VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> PrkDF -> UpdatePrivateKeyHash %d\n", k + 1);
            return rc;
        }
        auto& attrs = key.m_typeAttributes;
        attrs.m_modulusLength.set_ulong(ip10 ? 2048 : 1024);
        if (!attrs.m_value.select(16)) return VeskReportError(E_INTERNAL, "No path form of the key value");
        auto& path = attrs.m_value.m_indirect.choose(&PKCS15ReferencedValue::m_path);
        // 4 and 10 are the first slots that free_space_of lists for execution under authentication
        // 1 and under authentication 2.
        if (ip10) {
            path.m_index.set_ulong(k == 0 ? 4 : 10);
        } else if (path.m_path.set_contents(paths[k].data(), paths[k].size())) {
            VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> PrkDF -> UpdatePrivateKeyFidAndLen %d\n", k + 1);
            return no_memory();
        }
    }
    // Reached only when both entries are complete, so a failure on the second key does not leave
    // the first one changed on the card.
    if (std::uint32_t rc = EncodePrivateKeyFile(fid, entries[0], entries[1])) {
        VESK_TRACE(TRC_ERROR, "clearcrd::UpdatePrivateKeyHash -> PrkDF -> EncodePrivateKeyFile\n");
        return rc;
    }
    return 0;
}

} // namespace vesk::clearcrd
