// Changing and unblocking PINs, and the files of the personalisation
// application beside the PKCS#15 one: the mother card's public key and the
// encrypted copies of the authentication and signature PINs, which a change
// rewrites. Those copies are only written or handed out whole, never
// decrypted here.
//
// A new PIN is checked against every place it has to fit before the card is
// asked to change it: once the card has taken it, a PIN block or record cut
// short would be a different PIN, or a stale copy.
#include <cstring>

#include "cardserver/pkcs15/asn1/token_info.h"
#include "cardserver/pkcs15/asn1/values.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk {
namespace {

constexpr std::uint32_t kInitializedFlag = pkcs15::named_bit(4);
constexpr std::uint8_t kEncryptedAuthPin[] = {0x6F, 0x04};
constexpr std::uint8_t kMotherKey[] = {0x6F, 0x05};
constexpr std::uint8_t kEncryptedSignPin[] = {0x6F, 0x06};

Buffer path_of(const std::uint8_t (&fid)[2]) {
    Buffer b;
    (void)b.assign(fid, 2);
    return b;
}

// The new PIN's place in the record: after 00 01 and 30 random bytes, with
// its terminating zero.
constexpr std::size_t kRecordSize = 64;
constexpr std::size_t kRecordPinAt = 32;
constexpr std::size_t kRecordPinMax = kRecordSize - kRecordPinAt - 1;

} // namespace

void Pkcs15Card::write_pin_objects() {
    if (CPKCS15Objects* aodf = find_directory(kDirAuthObjects); !aodf || aodf->Write())
        VESK_TRACE(TRC_WARNING,
                   "VESK: The PIN is changed but the updated authentications objects is not written into the card.\n");
    if (m_tokenInfo) {
        (void)m_tokenInfo->SetLastUpdateNow();
        if (m_tokenInfo->LastUpdateChanged() && m_tokenInfo->Write(*this))
            VESK_TRACE(TRC_WARNING, "VESK: The PIN is changed but the updated token info is not written into the card.\n");
    }
}

std::uint32_t Pkcs15Card::check_new_pin(std::string_view text, std::uint32_t id, SecureBuffer& block) {
    if (std::uint32_t rc = build_pin_block(text, id, block)) {
        if (rc == E_CARD_WRONG_AUTHPIN || rc == E_CARD_WRONG_SIGNPIN)
            return VeskChainError(E_INVALID_PARAMETER, "The new PIN is longer than the card's PIN block");
        return rc;
    }
    return 0;
}

std::uint32_t Pkcs15Card::encrypted_pin_record(std::string_view text, const Buffer& key_file, Buffer* out) {
    out->clear();
    if (text.size() > kRecordPinMax)
        return VeskReportError(E_INVALID_PARAMETER, "The PIN is longer than the encrypted PIN record takes");
    Ref<IAlgAsymmetric> rsa;
    Ref<IAlgPublicKey> mother;
    Ref<IAlgRandom> random;
    if (std::uint32_t rc = alg_from_name("pkcs-1-rsaEncryption", AlgType::asymmetric, rsa)) return rc;
    if (std::uint32_t rc = rsa->load_public_key(key_file, mother.put())) return rc;
    if (std::uint32_t rc = alg_from_name("random", AlgType::random, random)) return rc;
    SecureBuffer record(kRecordSize);
    {
        Buffer noise;
        const std::uint32_t rc = random->get_bytes(kRecordSize, noise);
        if (rc == 0 && noise.size == kRecordSize) std::memcpy(record.data(), noise.data, kRecordSize);
        secure_wipe(noise.data, static_cast<std::size_t>(noise.size));
        if (rc) return rc;
        if (noise.size != kRecordSize) return VeskReportError(E_INTERNAL, "Too few random bytes");
    }
    record[0] = 0x00;
    record[1] = 0x01;
    std::memcpy(record.data() + kRecordPinAt, text.data(), text.size());
    record[kRecordPinAt + text.size()] = 0x00;
    const BufferView view(record.span());
    return mother->wrap(view.get(), *out);
}

std::uint32_t Pkcs15Card::change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) {
    const std::uint32_t id = reference;
    if (id != 1 && id != 2) return VeskReportError(E_INVALID_PARAMETER, "Invalid pin ID %d", int(id));
    const std::string_view old_text(old_pin ? old_pin : ""), new_text(new_pin ? new_pin : "");
    // The signature PIN is changed only by the holder of the authentication PIN.
    if (id == 2 && (m_pin1.needed || !m_pin1.has_cached)) return VeskReportError(E_CARD_AUTH_PIN_NEEDED, "%s", "");
    SecureBuffer new_block, old_block;
    if (std::uint32_t rc = check_new_pin(new_text, id, new_block)) return rc;
    if (std::uint32_t rc = build_pin_block(old_text, id, old_block)) return rc;

    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    // A card with the personalisation application keeps the PIN in its
    // record too: one that does not fit there is refused before the change.
    if (new_text.size() > kRecordPinMax && select_nadrix_application() == 0)
        return VeskReportError(E_INVALID_PARAMETER, "The new PIN is longer than the encrypted PIN record takes");
    if (id == 2) {
        if (std::uint32_t rc = reverify_pin(1, true)) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to verify pincode. Error: %d.\n", int(rc));
            set_pin_needed(1, 1, true);
            return rc;
        }
    }
    if (std::uint32_t rc = select_pin_path(id)) return rc;
    {
        const BufferView o(old_block.span()), n(new_block.span());
        if (std::uint32_t rc = m_cardDevice->change_pin_cmd(id, o.get(), n.get())) {
            set_pin_needed(1, 1, true);
            set_pin_needed(2, 1, true);
            return rc;
        }
    }
    if (std::uint32_t rc = submit_pin(id, new_text)) return rc;
    if (id == 2) {
        if (m_multiSignTime != 0) m_pin2.linger_deadline = now() + m_multiSignTime;
        else m_pin2.needed = 1;
    }

    if (std::uint32_t rc =
            tell_card_server(id == 1 ? kReaderEventAuthPinChanged : kReaderEventSignPinChanged, "PIN change"))
        return rc;

    CPKCS15AuthenticationObject* object = nullptr;
    if (std::uint32_t rc = find_pin_object(id, &object)) return rc;
    auto& attrs = object->m_entry.m_pin.m_typeAttributes;
    if (!(pkcs15::bit_flags(attrs.m_pinFlags) & kInitializedFlag)) {
        VESK_TRACE(TRC_ERROR, "VESK: PKCS#15 PIN not initialized before\n");
        if (std::uint32_t rc = set_bits(attrs.m_pinFlags, kInitializedFlag)) return rc;
    }
    TTime t{};
    if (std::uint32_t rc = VeskGetCurrentTime(t)) return rc;
    if (std::uint32_t rc = attrs.m_lastPinChange.set_time(t)) return rc;
    object->m_modified = 1;

    bool verified = true;
    {
        const BufferView n(new_block.span());
        if (std::uint32_t rc = m_cardDevice->verify_pin_cmd(id, n.get())) {
            VESK_TRACE(TRC_WARNING, "VESK: PIN has been changed successfully, but it could not be verified - %d\n",
                       int(rc));
            set_pin_needed(id, 1, true);
            verified = false;
        }
    }
    if (std::uint32_t rc = publish_private_keys(id)) return rc;
    if (id == 2) {
        if (std::uint32_t rc = reverify_pin(1, true)) return rc;
    }
    write_pin_objects();

    if (select_nadrix_application()) {
        VESK_TRACE(TRC_INFO, "VESK: There is no Nadrix application on this card so we dont have to update encrypted "
                             "pincodes.\n");
        return 0;
    }
    Buffer key_file, record;
    if (std::uint32_t rc = read_file(path_of(kMotherKey), &key_file, kAppNadrix)) return rc;
    if (encrypted_pin_record(new_text, key_file, &record)) {
        VESK_TRACE(TRC_WARNING, "VESK: The PIN is changed but the encrypted PIN was not written into the card.\n");
        return 0;
    }
    if (id == 2 && reverify_pin(1, true))
        VESK_TRACE(TRC_ERROR, "VESK: Failed to verify auth pincode. Encrypted sign pincode will not be writen into "
                              "it's file.\n");
    if (verified &&
        write_file(path_of(id == 1 ? kEncryptedAuthPin : kEncryptedSignPin), record, 0, kWriteExisting, kAppNadrix))
        VESK_TRACE(TRC_WARNING, "VESK: Failed to write the encrypted pin to the card\n");
    return 0;
}

std::uint32_t Pkcs15Card::unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) {
    const std::uint32_t id = reference;
    if (id != 1 && id != 2) return VeskReportError(E_INVALID_PARAMETER, "Invalid pin ID %d", int(id));
    const std::string_view code_text(unblock_code ? unblock_code : ""), new_text(new_pin ? new_pin : "");
    SecureBuffer new_block, code_block;
    if (std::uint32_t rc = check_new_pin(new_text, id, new_block)) return rc;
    if (std::uint32_t rc = build_pin_block(code_text, id, code_block)) return rc;
    std::uint16_t remain = 0;
    if (std::uint32_t rc = pin_remain(reference, remain)) return rc;
    if (remain > 0) {
        VESK_TRACE(TRC_INFO, "VESK: The PKCS#15 card was not blocked!.\n");
        return 0;
    }
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    if (std::uint32_t rc = select_pin_path(id)) return rc;
    const BufferView c(code_block.span()), n(new_block.span());
    if (std::uint32_t rc = m_cardDevice->unblock_cmd(id, c.get(), n.get())) return rc;
    if (std::uint32_t rc = submit_pin(id, new_text)) return rc;
    if (id == 2) {
        if (m_multiSignTime != 0) m_pin2.linger_deadline = now() + m_multiSignTime;
        else m_pin2.needed = 1;
    }
    return 0;
}

std::uint32_t Pkcs15Card::read_encrypted_pin(std::uint8_t pin, Buffer& out) {
    out.clear();
    if (pin != 1 && pin != 2) {
        VESK_TRACE(TRC_WARNING, "VESK: Unsupported type of action for this type of pincode\n!.\n");
        return VeskReportError(E_NOT_SUPPORTED, "Can't read encrypted PIN# %d", int(pin));
    }
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    return read_file(path_of(pin == 1 ? kEncryptedAuthPin : kEncryptedSignPin), &out, kAppNadrix);
}

std::uint32_t Pkcs15Card::read_mothercard_publickey(Buffer& out) {
    out.clear();
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    return read_file(path_of(kMotherKey), &out, kAppNadrix);
}

std::uint32_t Pkcs15Card::read_nadrix_file(Buffer& out) {
    Lock lock(*this);
    if (std::uint32_t rc = lock.result()) return rc;
    return m_cardDevice->read_nadrix_file(out);
}

} // namespace vesk
