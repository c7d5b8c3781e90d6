// The card's private keys: every operation checks that the key's PIN counts
// as submitted, presents the cached PIN again, selects the key and lets the
// card family driver run the RSA command.
#include "cardserver/pkcs15/card_keys.h"

#include <cstdio>
#include <cstring>

#include "algorithms/crypto/rsa.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/asn1/oid.h"
#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509cert/attr_value.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

constexpr std::uint32_t kNotPresent = 102;
// The one answer to every malformed decrypted block.
constexpr const char* kBadUnwrapBlock = "Bad padding in unwrapped data";

std::uint32_t card_gone() { return VeskReportError(E_CARD_NO_CARD, "The card has been removed"); }

// Only the first four characters count, so "auth" and "authentication" both give 1 and "signature"
// gives 2. Null and other names give 0, which is no PIN number and which the callers refuse.
std::uint32_t pin_of_name(const char* name) {
    if (name && std::strncmp(name, "auth", 4) == 0) return 1;
    if (name && std::strncmp(name, "sign", 4) == 0) return 2;
    return 0;
}

Buffer slice(const Buffer& b, std::size_t from, std::size_t n) {
    Buffer out;
    if (n) (void)out.assign(b.data + from, n);
    return out;
}

// Whether a block is a PKCS#1 v1.5 type 1 block: 00 01, at least eight FF,
// then 00 before the last 16 bytes.
bool is_type1_block(const Buffer& in) {
    const std::size_t n = static_cast<std::size_t>(in.size);
    if (n < 11 || in.data[0] != 0x00 || in.data[1] != 0x01) return false;
    std::size_t i = 2;
    while (i < n && in.data[i] == 0xFF) ++i;
    // i started at 2, so i >= 10 means that the eight bytes at 2 to 9 were all FF. The loop may
    // also have run off the end, hence i < n before the byte is read.
    return i >= 10 && i < n && in.data[i] == 0x00 && i < n - 16;
}

} // namespace

// Puts back leading zeros so that the result has the length of the modulus; as a big-endian number
// it stays the same. With k = 128 and 126 bytes from the card, two zeros go in front. A result
// that is already k bytes long, or one for a block of another form, is left alone.
void pad_type1_result(const Buffer& block, std::size_t k, Buffer& result) {
    const std::size_t have = static_cast<std::size_t>(result.size);
    if (have >= k || !is_type1_block(block)) return;
    Buffer padded;
    if (padded.resize(k)) return;
    std::memset(padded.data, 0, k - have);
    if (have) std::memcpy(padded.data + (k - have), result.data, have);
    result = std::move(padded);
}

// --- the link ------------------------------------------------------------------------

std::uint32_t Pkcs15CardLink::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecCredentialProvider>(this, id, out);
}
std::uint32_t Pkcs15CardLink::lookup(const char* name, std::uint32_t type, IBase** out) {
    // Cleared before the link is tested, so a caller also gets null when the card has gone.
    if (out) *out = nullptr;
    return card ? card->lookup(name, type, out) : card_gone();
}
std::uint32_t Pkcs15CardLink::unregister_object(const char* name, std::uint32_t type) {
    return card ? card->unregister_object(name, type) : card_gone();
}
std::uint32_t Pkcs15CardLink::list_objects(IBase** iterator, char** name, std::uint32_t& type) {
    return card ? card->list_objects(iterator, name, type) : card_gone();
}
std::uint32_t Pkcs15CardLink::process_pacs() { return card ? card->process_pacs() : card_gone(); }

// --- private keys --------------------------------------------------------------------

Pkcs15PrivateKey::Pkcs15PrivateKey(std::string name, std::uint32_t modulus_bits, Pkcs15CardLink* link,
                                   std::uint32_t pin, std::uint32_t key_reference, const Buffer& path)
    : m_name(std::move(name)), m_modulusBits(modulus_bits), m_link(link), m_pin(pin), m_keyReference(key_reference),
      m_path(path) {}

std::uint32_t Pkcs15PrivateKey::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    // The class has two interface bases, each with its own address inside the object, so the casts
    // must name the base. IBase is answered through the same base as the key interfaces, which
    // gives one fixed pointer for it.
    if (id == IBase::iid || id == IAlgKey::iid || id == IAlgPrivateKey::iid) {
        *out = static_cast<IAlgPrivateKey*>(this);
    } else if (id == ISecCredentialExternalAuth::iid) {
        *out = static_cast<ISecCredentialExternalAuth*>(this);
    } else {
        *out = nullptr;
        return kSComNoInterface;
    }
    add_ref();
    return 0;
}

std::uint32_t Pkcs15PrivateKey::release() {
    // The count is kept in a local because the object may no longer exist when it is returned. It
    // starts at 1, the creator's reference.
    const std::int32_t left = --m_count;
    if (left == 0) delete this;
    return static_cast<std::uint32_t>(left);
}

// The pointer is borrowed from the link and is not counted. Fetch it anew in each operation and do
// not store it, since the link may be cut between calls.
std::uint32_t Pkcs15PrivateKey::card(Pkcs15Card** out) {
    *out = m_link ? m_link->card : nullptr;
    return *out ? 0 : card_gone();
}

std::uint32_t Pkcs15PrivateKey::get_alg(IAlgAlgorithm** out) {
    if (alg_from_oid(oidRsaPkcs, AlgType::asymmetric, Buffer{}, out)) {
        VESK_TRACE(TRC_ERROR, "PKCS15:Pkcs15PrivateKey:get_alg: Could not get alg from OID\n");
        return VeskReportError(E_NOT_SUPPORTED, "get_alg failed");
    }
    return 0;
}

// A clone is this same object with one more reference, not a copy.
std::uint32_t Pkcs15PrivateKey::clone(IAlgKey** out) { return query_interface(IAlgKey::iid, reinterpret_cast<void**>(out)); }

std::uint32_t Pkcs15PrivateKey::get_keysize(std::uint32_t& bits) {
    bits = m_modulusBits;
    return 0;
}

std::uint32_t Pkcs15PrivateKey::get_data(Buffer&) {
    VESK_TRACE(TRC_ERROR, "PKCS15:Pkcs15PrivateKey:get_data: Not supported!.\n");
    return VeskReportError(E_NOT_SUPPORTED, "get_data not supported for card key");
}

std::uint32_t Pkcs15PrivateKey::get_info(const char*, Buffer&) { return VeskReportError(E_NOT_SUPPORTED, "get_info"); }
std::uint32_t Pkcs15PrivateKey::set_info(const char*, const Buffer&) {
    return VeskReportError(E_NOT_SUPPORTED, "set_info");
}

// Finds the public half by the key's own name: in life cycle state 3 inside the certificate stored
// under that name, otherwise as a public key object. The 3 compared with the state and the 3
// passed to lookup are separate numbers, one a state and the other an object type.
std::uint32_t Pkcs15PrivateKey::get_public_key(IAlgPublicKey** out) {
    *out = nullptr;
    Pkcs15Card* c = nullptr;
    if (std::uint32_t rc = card(&c)) return rc;
    std::uint32_t state = 0;
    if (std::uint32_t rc = c->get_card_life_cycle(state)) return rc;
    Ref<IBase> object;
    if (state == 3) {
        if (std::uint32_t rc = c->lookup(m_name.c_str(), 3, object.put())) return rc;
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = object->query_interface(ICertCertificate::iid, cert.put_void())) return rc;
        return cert->get_public_key(out);
    }
    if (std::uint32_t rc = c->lookup(m_name.c_str(), 1, object.put())) return rc;
    return object->query_interface(IAlgPublicKey::iid, reinterpret_cast<void**>(out));
}

std::uint32_t Pkcs15PrivateKey::sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) {
    *out = nullptr;
    Ref<IAlgSign> signer;
    if (std::uint32_t rc = alg_from_id(algorithm, AlgType::signature, parameters, signer)) return rc;
    // If this fails, the Ref releases the signer and *out stays null; detach passes the reference
    // on only after success.
    if (std::uint32_t rc = signer->init_sign(this)) return rc;
    *out = signer.detach();
    return 0;
}

// Asks whether the PINs count as submitted but presents none itself; unwrap and encrypt do that
// after taking the lock. The op name affects only the traces.
std::uint32_t Pkcs15PrivateKey::guard(Pkcs15Card& c, const char* op, bool* auth_again) {
    *auth_again = false;
    const bool unwrapping = std::strcmp(op, "unwrap") == 0;
    std::uint32_t needed = 0;
    if (std::uint32_t rc = c.pin_needed(static_cast<std::uint8_t>(m_pin), needed)) return rc;
    if (needed) {
        if (unwrapping) VESK_TRACE(TRC_LOGIC, "VESK: Pincode %s was not submitted.\n", m_pin == 1 ? "auth" : "sign");
        // The code tells the client which of the two PINs to ask the user for.
        return VeskReportError(m_pin == 1 ? E_CARD_AUTH_PIN_NEEDED : E_CARD_SIGN_PIN_NEEDED,
                               "Pin code has to be verified to gain access to private key");
    }
    // A key under PIN 1 is finished here; what follows concerns the signature key alone.
    if (m_pin != 2) return 0;
    CCardObject* sign_key = c.find_card_object(kRoleSignKey);
    if (!sign_key) {
        VESK_TRACE(TRC_ERROR, "PKCS15:Pkcs15PrivateKey::%s: No sign private key found\n", op);
        return VeskReportError(kNotPresent, "No sign private key");
    }
    // An entry of another type makes the cast give null and is then treated like one without
    // access rules.
    const auto* entry = dynamic_cast<const CPKCS15PrivateRSAKey*>(sign_key->m_parent);
    if (entry && entry->m_accessRules) {
        // With access rules on the signature key, PIN 1 must count as submitted as well. The
        // caller learns through auth_again that it has to present both.
        std::uint32_t auth_needed = 0;
        if (std::uint32_t rc = c.pin_needed(1, auth_needed)) return rc;
        if (auth_needed) {
            if (unwrapping) VESK_TRACE(TRC_ERROR, "VESK: Pincode auth was not submitted\n");
            return VeskReportError(E_CARD_AUTH_PIN_NEEDED,
                                   "Authentication PIN code has to be verified to gain access to private key");
        }
        *auth_again = true;
    }
    return 0;
}

std::uint32_t Pkcs15PrivateKey::select_key_reference(Pkcs15Card& c) {
    // Reference 0 means that the key has none: no command is sent and the call succeeds. Otherwise
    // the reference goes out as one byte, for example 05 for key 5.
    if (m_keyReference < 1) return 0;
    const std::uint8_t ref = static_cast<std::uint8_t>(m_keyReference);
    Buffer one;
    if (one.assign(&ref, 1)) return VeskReportError(E_NO_MEMORY, "Out of memory");
    return c.m_cardDevice->select_file_cmd(one, kSelectKeyNumber);
}

// Decrypts a wrapped value on the card in a fixed order: PIN check, lock, PIN 1 if required, file,
// key reference, the key's own PIN, RSA command. Padding is removed afterwards unless the driver
// has already done so.
std::uint32_t Pkcs15PrivateKey::unwrap(const Buffer& wrapped, Buffer& value) {
    Pkcs15Card* c = nullptr;
    if (std::uint32_t rc = card(&c)) return rc;
    bool auth_again = false;
    if (std::uint32_t rc = guard(*c, "unwrap", &auth_again)) return rc;
    // Held until the function returns, so that selection, PIN and RSA command form one sequence on
    // the card.
    Pkcs15Card::Lock lock(*c);
    if (std::uint32_t rc = lock.result()) return rc;
    if (auth_again) {
        if (c->reverify_pin(1, false)) {
            VESK_TRACE(TRC_LOGIC, "VESK: Failed to verify auth pincode\n");
            return VeskChainError(E_CARD_WRONG_AUTHPIN, "Failed to verify auth pincode");
        }
    }
    // The key's file, when it has one, and its reference: the family
    // drivers name the key of the next RSA command by either.
    const std::size_t n = static_cast<std::size_t>(m_path.size);
    // A two-byte path is a file identifier inside the PKCS#15 application, so the application is
    // selected first. A longer path is split: 3F 00 50 15 45 01 selects 3F 00 50 15 here and 45 01
    // below. An empty path with a key reference needs only the application.
    if (n == 2 || (n == 0 && m_keyReference >= 1)) {
        if (std::uint32_t rc = c->select_pkcs15_application()) return rc;
    } else if (n > 2) {
        if (std::uint32_t rc = c->m_cardDevice->select_file_cmd(slice(m_path, 0, n - 2), kSelectPath)) return rc;
    }
    if (n >= 2) {
        if (std::uint32_t rc = c->m_cardDevice->select_file_cmd(slice(m_path, n - 2, 2), kSelectPath)) return rc;
    }
    // These selections went straight to the driver, so the profile's note of the selected file no
    // longer matches the card and must not survive them.
    c->m_selectedFile.clear();
    if (std::uint32_t rc = select_key_reference(*c)) return rc;
    const char* word = m_pin == 1 ? "auth" : "sign";
    if (std::uint32_t rc = c->reverify_pin(m_pin, false)) {
        VESK_TRACE(TRC_LOGIC, "VESK: Failed to verify %s-Pincode.\n", word);
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Private %s-key unwraps a value.\n", word);
    Buffer raw;
    if (std::uint32_t rc = c->m_cardDevice->rsa_unwrap_cmd(wrapped, raw)) {
        // After a failed command the PIN is marked again, so the client may have to submit it
        // before the next attempt.
        c->set_pin_needed(m_pin, 1, true);
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Unwrap by Private %s-key was completed successfully.\n", word);
    // The signature PIN has served its operation, whatever the block holds.
    if (m_pin != 1) c->set_pin_needed(m_pin, 1, false);
    // raw holds the decrypted block, so it is wiped on every return from here on. The struct keeps
    // a reference and therefore wipes the buffer as it stands at the end.
    struct Wipe {
        Buffer& b;
        ~Wipe() { secure_wipe(b.data, static_cast<std::size_t>(b.size)); }
    } wipe{raw};
    std::int32_t features = 0;
    if (std::uint32_t rc = c->capabilities(&features)) return rc;
    // With this feature the driver has already removed the padding and raw is the message itself;
    // looking for a type 2 block in it would refuse good values.
    if (features & static_cast<std::int32_t>(kFeatureUnwrapStripped)) {
        if (value.assign(raw.data, static_cast<std::size_t>(raw.size))) return VeskReportError(E_NO_MEMORY, "Out of memory");
        return 0;
    }
    std::size_t start = 0;
    // start becomes the offset of the message behind 00 02, the random filler and the closing 00.
    // For a 128-byte block with a 16-byte message it is 112, and the last 16 bytes are copied.
    if (!crypto::pkcs1_type2_message(std::span<const std::uint8_t>(raw.data, static_cast<std::size_t>(raw.size)),
                                     &start))
        return VeskReportError(E_UNWRAP_ERROR, "%s", kBadUnwrapBlock);
    if (value.assign(raw.data + start, static_cast<std::size_t>(raw.size) - start))
        return VeskReportError(E_NO_MEMORY, "Out of memory");
    return 0;
}

// Runs the raw private-key operation on a block that the caller has already padded, using the
// card's signing command. The PINs are presented after the directory is selected but before the
// key's own file, whereas unwrap presents the key's PIN after that file.
std::uint32_t Pkcs15PrivateKey::encrypt(const Buffer& block, Buffer& result) {
    Pkcs15Card* c = nullptr;
    if (std::uint32_t rc = card(&c)) return rc;
    bool auth_again = false;
    if (std::uint32_t rc = guard(*c, "encrypt", &auth_again)) return rc;
    Pkcs15Card::Lock lock(*c);
    if (std::uint32_t rc = lock.result()) return rc;
    const std::size_t n = static_cast<std::size_t>(m_path.size);
    // An empty path selects no file; only the key reference, if there is one, then names the key.
    if (n == 2) {
        if (std::uint32_t rc = c->select_pkcs15_application()) return rc;
    } else if (n > 2) {
        if (std::uint32_t rc = c->m_cardDevice->select_file_cmd(slice(m_path, 0, n - 2), kSelectPath)) return rc;
        c->m_selectedFile.clear();
    }
    if (auth_again) {
        if (c->reverify_pin(1, false)) return VeskChainError(E_CARD_WRONG_AUTHPIN, "Failed to verify auth pincode");
    }
    if (std::uint32_t rc = c->reverify_pin(m_pin, false)) return rc;
    if (n >= 2) {
        if (std::uint32_t rc = c->m_cardDevice->select_file_cmd(slice(m_path, n - 2, 2), kSelectPath)) return rc;
        c->m_selectedFile.clear();
    }
    const char* word = m_pin == 1 ? "auth" : "sign";
    VESK_TRACE(TRC_VERBOSE, "VESK: Private %s-key encrypts a value.\n", word);
    // Comes after the file selections and directly before the RSA command, whose key it names.
    if (std::uint32_t rc = select_key_reference(*c)) return rc;
    if (std::uint32_t rc = c->m_cardDevice->rsa_sign_cmd(block, result)) {
        c->set_pin_needed(m_pin, 1, true);
        return rc;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Encrypt by Private %s-key was completed successfully.\n", word);
    // The target length is the modulus in bytes: for 2048 bits it is 256, so a result of 255 bytes
    // gets one zero in front.
    pad_type1_result(block, m_modulusBits / 8, result);
    // The signature PIN serves one operation and is then marked again, while PIN 1 stays submitted
    // for further ones.
    if (m_pin != 1) c->set_pin_needed(m_pin, 1, false);
    return 0;
}

std::uint32_t Pkcs15PrivateKey::query(const char* name, std::uint32_t, std::uint32_t& flag) {
    Pkcs15Card* c = nullptr;
    if (std::uint32_t rc = card(&c)) return rc;
    const std::uint32_t pin = pin_of_name(name);
    if (pin == 0) return VeskReportError(E_INVALID_PARAMETER, "Invalid name for query, only \"auth\" and \"sign\" are supported.");
    std::uint32_t needed = 0;
    if (std::uint32_t rc = c->pin_needed(static_cast<std::uint8_t>(pin), needed)) return rc;
    // flag is only ever set, not cleared, so the caller has to start it at 0 to tell the two
    // answers apart.
    if (needed) flag = 1;
    return 0;
}

// Takes a PIN as a string value and has the card verify it. The name chooses between the two PINs,
// and the kind argument is ignored.
std::uint32_t Pkcs15PrivateKey::external_auth(const char* name, std::uint32_t, ISComAny** value) {
    Pkcs15Card* c = nullptr;
    if (std::uint32_t rc = card(&c)) return rc;
    ISComAny* any = value ? *value : nullptr;
    std::uint32_t is = 0;
    // A missing value, a failed type query and a value that is not a string all count as no PIN
    // given.
    if (!any || any->is_type(kAnyStringType, &is) || !is) {
        VESK_TRACE(TRC_ERROR, "VESK: Logon failed, no PIN given\n");
        return VeskReportError(E_NO_PIN, "No PIN code present");
    }
    char* text = nullptr;
    if (std::uint32_t rc = any->read_string(&text)) return rc;
    // Set up directly after the string is read, so that each later return, the one for a bad name
    // included, wipes the PIN before its memory is freed. The length is taken first, because
    // wiping destroys the text that strlen measures.
    struct Wipe {
        char* t;
        ~Wipe() {
            if (t) {
                secure_wipe(t, std::strlen(t));
                VeskStringFree(t);
            }
        }
    } wipe{text};
    const std::uint32_t pin = pin_of_name(name);
    if (pin == 0)
        return VeskReportError(E_NOT_SUPPORTED, "Invalid name for external_auth, only \"auth\" and \"sign\" are supported.");
    if (std::uint32_t rc = c->verify_pin(text, static_cast<std::uint8_t>(pin))) {
        VESK_TRACE(TRC_LOGIC, "VESK: Failed to verify auth pincode\n");
        return rc;
    }
    return 0;
}

// --- the key container ----------------------------------------------------------------

std::uint32_t Pkcs15KeyContainer::query_interface(const IID& id, void** out) {
    if (!out) return kSComNoInterface;
    if (!(id == IBase::iid) && !(id == ISecKeyContainer::iid)) {
        *out = nullptr;
        return kSComNoInterface;
    }
    *out = static_cast<ISecKeyContainer*>(this);
    add_ref();
    return 0;
}

std::uint32_t Pkcs15KeyContainer::release() {
    const std::int32_t left = --m_count;
    if (left == 0) delete this;
    return static_cast<std::uint32_t>(left);
}

// Reads the ten possible key files once; a later call returns at once when the first has
// succeeded. The contents are wiped after each read and none are kept in the container.
std::uint32_t Pkcs15KeyContainer::load_keys() {
    if (m_loaded) return 0;
    Pkcs15Card* c = m_link ? m_link->card : nullptr;
    if (!c) return card_gone();
    LibString name;
    if (std::uint32_t rc = c->get_card_name(name.put())) return rc;
    // One lock spans all ten reads.
    Pkcs15Card::Lock lock(*c);
    if (std::uint32_t rc = lock.result()) return rc;
    for (int n = 16; n <= 25; ++n) {
        char file[8];
        // The number is written in hex: 16 gives "$6f10" and 25 gives "$6f19". Five characters and
        // the terminator fit in the eight bytes.
        std::snprintf(file, sizeof file, "$6f%2.2x", n);
        Buffer path, contents;
        if (path.assign(file, std::strlen(file))) return VeskReportError(E_NO_MEMORY, "Out of memory");
        const std::uint32_t rc = c->read_file(path, &contents, kAppNadrix);
        // Wiped before rc is looked at, so that whatever a failed read left behind goes too.
        secure_wipe(contents.data, static_cast<std::size_t>(contents.size));
        // A missing file is no error: cards hold between none and all ten.
        if (rc == 0 || rc == E_FILE_NOT_FOUND || rc == kCardFileMissing) continue;
        VESK_TRACE(TRC_ERROR, "VESK: Failed to read symmetrical key from file %s. Error %d\n", file, int(rc));
        return rc;
    }
    // Reached only when no file gave a real error. After an error the flag stays 0 and the next
    // call starts again from the first file.
    m_loaded = 1;
    return 0;
}

} // namespace vesk
