// The simulator's card minidriver (test code only): a module that the card
// type's "CardModule" names. It keeps no card state of its own: every
// function is a few private commands (sim_minidriver_apdus.h) sent through
// the caller's Winscard on the caller's card handle, so the card model is
// the one state behind the card families, the provider and pcscd alike.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "cardserver/minidriver/minidriver.h"
#include "testing/cardsim/sim_minidriver_apdus.h"

namespace {

using namespace vesk::md;
namespace apdu = vesk::cardsim::mdapdu;
using Bytes = std::vector<std::uint8_t>;

// Translates minidriver calls into card commands and the card's status words into result codes.
// CardAcquireContext checks the caller's CardData and attaches a SimMinidriver to it;
// CardDeleteContext detaches and destroys that object. In between, the methods go through send(),
// which builds the command and gathers a chained answer, and transmit(), which makes the Winscard
// call. The object holds nothing but a borrowed pointer to the CardData, which must therefore
// outlive it. RSA values are least significant byte first on the caller's side and most
// significant first on the card's, so signing and decryption reverse them both ways.
constexpr std::uint32_t kVersion = kCardDataVersionSeven;

std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

// The DigestInfo prefixes of PKCS#1 v1.5 signatures by hash name.
const Bytes* digest_prefix(const std::string& name) {
    static const Bytes md5{0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    static const Bytes sha1{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    static const Bytes sha256{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const Bytes sha384{0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const Bytes sha512{0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    if (name == "MD5") return &md5;
    if (name == "SHA1") return &sha1;
    if (name == "SHA256") return &sha256;
    if (name == "SHA384") return &sha384;
    if (name == "SHA512") return &sha512;
    // An unknown name is no error: CardSignData then pads the value without any prefix, as a
    // caller needs who has built the DigestInfo already.
    return nullptr;
}

// Gives 0 for a null or unknown name. The PIN methods that authenticate, change or unblock test
// for that before they send anything.
std::uint32_t pin_of_user(const char* user) {
    if (user && std::strcmp(user, kUserName) == 0) return ROLE_USER;
    if (user && std::strcmp(user, kAdminName) == 0) return ROLE_ADMIN;
    return 0;
}

// An empty result means that no file was named, which the file methods refuse as an invalid
// parameter. A null or empty directory stands for the root, so only the bare file name goes to the
// card.
std::string path_of(const char* dir, const char* file) {
    if (!file || !*file) return {};
    return dir && *dir ? std::string(dir) + "/" + file : std::string(file);
}

class SimMinidriver final : public IMinidriver {
public:
    explicit SimMinidriver(CardData* data) : data_(data) {}

    std::uint32_t CardDeleteContext() override {
        // This must come before the delete, because data_ is gone with the object. The caller is
        // left with a null table in place of a dangling one.
        data_->functions = nullptr;
        delete this;
        return 0;
    }

    // Asks the card for both key kinds and succeeds when at least one is there. Both blobs are
    // cleared first, so an empty blob afterwards tells the caller which kind is missing.
    std::uint32_t CardGetContainerInfo(std::uint8_t index, std::uint32_t, ContainerInfo& info) override {
        info.signature_public_key.clear();
        info.key_exchange_public_key.clear();
        bool any = false;
        for (std::uint8_t spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            Bytes r;
            std::uint16_t sw = 0;
            if (std::uint32_t rc = send(apdu::kPublicKey, index, spec, {}, r, sw)) return rc;
            // The container has no key of this kind; the other kind may still exist, so this is
            // not yet a failure.
            if (sw == 0x6A88) continue;
            // The answer is a four-byte exponent, most significant byte first, and then the
            // modulus, so fewer than 5 bytes cannot hold a key. The exponent 65537 arrives as 00
            // 01 00 01.
            if (sw != 0x9000 || r.size() < 5) return u(SCARD_E_UNEXPECTED);
            const std::uint32_t e = std::uint32_t(r[0]) << 24 | r[1] << 16 | r[2] << 8 | r[3];
            const Bytes blob = rsa_public_key_blob(std::span(r).subspan(4), e,
                                                   spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
            (spec == AT_SIGNATURE ? info.signature_public_key : info.key_exchange_public_key) = blob;
            any = true;
        }
        return any ? 0 : u(SCARD_E_NO_KEY_CONTAINER);
    }

    std::uint32_t CardAuthenticatePin(const char* user_id, std::span<const std::uint8_t> pin,
                                      std::uint32_t* attempts) override {
        const std::uint32_t n = pin_of_user(user_id);
        if (!n) return u(SCARD_E_INVALID_PARAMETER);
        return authenticate(n, pin, attempts);
    }

    std::uint32_t CardDeauthenticate(const char* user_id, std::uint32_t) override {
        Bytes r;
        std::uint16_t sw = 0;
        if (std::uint32_t rc = send(apdu::kDeauthenticate, static_cast<std::uint8_t>(pin_of_user(user_id)), 0, {}, r, sw))
            return rc;
        return sw == 0x9000 ? 0 : u(SCARD_E_UNEXPECTED);
    }

    std::uint32_t CardCreateFile(const char* dir, const char* file, std::uint32_t, CardFileAccessCondition ac) override {
        const std::string path = path_of(dir, file);
        if (path.empty()) return u(SCARD_E_INVALID_PARAMETER);
        Bytes r;
        std::uint16_t sw = 0;
        // The access condition travels in P1 and the path fills the data field. No length byte is
        // needed here, unlike in CardWriteFile, because nothing follows the path.
        if (std::uint32_t rc = send(apdu::kCreateFile, static_cast<std::uint8_t>(ac), 0, Bytes(path.begin(), path.end()), r, sw))
            return rc;
        return file_result(sw);
    }

    // Reads from the growing length of out until an answer is shorter than 256 bytes. A file of
    // 600 bytes takes reads of 256, 256 and 88; one of 512 needs a third read, whose empty answer
    // ends the loop. After a failure out may hold the part read so far.
    std::uint32_t CardReadFile(const char* dir, const char* file, std::uint32_t flags, Bytes& out) override {
        out.clear();
        const std::string path = path_of(dir, file);
        if (path.empty() || flags) return u(SCARD_E_INVALID_PARAMETER);
        for (;;) {
            // P1 and P2 hold 16 bits of offset. At 65536 the cast below would wrap to 0 and the
            // loop would read the start of the file again.
            if (out.size() > 0xFFFF) return u(SCARD_E_UNEXPECTED);
            Bytes r;
            std::uint16_t sw = 0;
            const auto offset = static_cast<std::uint16_t>(out.size());
            if (std::uint32_t rc = send(apdu::kReadFile, static_cast<std::uint8_t>(offset >> 8),
                                        static_cast<std::uint8_t>(offset), Bytes(path.begin(), path.end()), r, sw, true))
                return rc;
            if (sw != 0x9000) return file_result(sw);
            out.insert(out.end(), r.begin(), r.end());
            if (r.size() < 256) return 0;
        }
    }

    // Sends the data in pieces of up to 180 bytes, each with the path and its own offset: 400
    // bytes go out at offsets 0, 180 and 360. A failure stops the loop, but pieces already
    // accepted are not taken back.
    std::uint32_t CardWriteFile(const char* dir, const char* file, std::uint32_t flags,
                                std::span<const std::uint8_t> data) override {
        const std::string path = path_of(dir, file);
        // The limit of 64 keeps each command within the 255 data bytes that send() accepts: 1
        // length byte, 64 of path and 180 of data make 245.
        if (path.empty() || path.size() > 64 || flags) return u(SCARD_E_INVALID_PARAMETER);
        if (data.size() > 0xFFFF) return u(SCARD_E_WRITE_TOO_MANY);
        std::size_t at = 0;
        // The body runs once even for empty data, so an empty write still reaches the card and a
        // missing file is still reported.
        do {
            const std::size_t n = std::min<std::size_t>(data.size() - at, 180);
            Bytes body{static_cast<std::uint8_t>(path.size())};
            body.insert(body.end(), path.begin(), path.end());
            body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + n));
            Bytes r;
            std::uint16_t sw = 0;
            if (std::uint32_t rc = send(apdu::kWriteFile, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at),
                                        body, r, sw))
                return rc;
            if (sw != 0x9000) return file_result(sw);
            at += n;
        } while (at < data.size());
        return 0;
    }

    std::uint32_t CardCreateContainer(std::uint8_t index, std::uint32_t flags, std::uint32_t key_spec,
                                      std::uint32_t key_size, std::span<const std::uint8_t>) override {
        // Only generation on the card is offered. Importing a key is refused, which is why the key
        // data parameter has no name.
        if (flags != CARD_CREATE_CONTAINER_KEY_GEN) return u(SCARD_E_UNSUPPORTED_FEATURE);
        if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return u(SCARD_E_INVALID_PARAMETER);
        Bytes r;
        std::uint16_t sw = 0;
        // The size in bits goes as two bytes, most significant first: 2048 is 08 00.
        const Bytes bits{static_cast<std::uint8_t>(key_size >> 8), static_cast<std::uint8_t>(key_size)};
        if (std::uint32_t rc = send(apdu::kGenerate, index, static_cast<std::uint8_t>(key_spec), bits, r, sw)) return rc;
        if (sw == 0x6982) return u(SCARD_W_SECURITY_VIOLATION);
        if (sw == 0x6A88) return u(SCARD_E_NO_KEY_CONTAINER);
        return sw == 0x9000 ? 0 : u(SCARD_E_INVALID_PARAMETER);
    }

    // Runs the raw private key operation and strips no padding, which is left to the caller.
    // info.data is replaced only at the end, so on a failure it still holds the cryptogram.
    std::uint32_t CardRSADecrypt(CardRsaDecryptInfo& info) override {
        if (info.version != CARD_RSA_KEY_DECRYPT_INFO_VERSION_ONE || info.data.empty()) return u(SCARD_E_INVALID_PARAMETER);
        // Least significant byte first: the operand is the reverse.
        vesk::SecureBuffer operand(info.data.size());
        std::reverse_copy(info.data.begin(), info.data.end(), operand.begin());
        vesk::SecureBuffer out;
        if (std::uint32_t rc = private_op(info.container_index, info.key_spec, operand.span(), out)) return rc;
        if (out.size() > info.data.size()) return u(SCARD_E_INSUFFICIENT_BUFFER);
        // Back at the length given, least significant byte first.
        vesk::SecureBuffer result(info.data.size());
        std::reverse_copy(out.begin(), out.end(), result.begin());
        info.data = std::move(result);
        return 0;
    }

    // Builds the full block here, since the card only does the raw operation. The public key is
    // fetched first because its modulus gives the block length k.
    std::uint32_t CardSignData(CardSigningInfo& info) override {
        if (info.version < CARD_SIGNING_INFO_BASIC_VERSION || info.version > CARD_SIGNING_INFO_CURRENT_VERSION ||
            info.data.empty())
            return u(SCARD_E_INVALID_PARAMETER);
        Bytes value(info.data.rbegin(), info.data.rend());
        ContainerInfo ci;
        if (std::uint32_t rc = CardGetContainerInfo(info.container_index, 0, ci)) return rc;
        const Bytes& blob = info.key_spec == AT_SIGNATURE ? ci.signature_public_key : ci.key_exchange_public_key;
        Bytes modulus;
        std::uint32_t e = 0, bits = 0;
        // CardGetContainerInfo succeeds when either key exists, so the blob for the wanted kind
        // may still be empty; that ends here as a missing key.
        if (!parse_rsa_public_key_blob(blob, modulus, e, bits)) return u(SCARD_E_NO_KEY_CONTAINER);
        const std::size_t k = bits / 8;
        Bytes block;
        if (value.size() == k) {
            // A block of key length is signed as it stands.
            block = std::move(value);
        } else {
            // Without the flag, PKCS#1 padding is assumed. Other paddings are refused only on this
            // branch, as a block of key length needs none.
            if ((info.signing_flags & CARD_PADDING_INFO_PRESENT) && info.padding_type != CARD_PADDING_PKCS1)
                return u(SCARD_E_UNSUPPORTED_FEATURE);
            Bytes t;
            if (const Bytes* prefix = digest_prefix(info.padding_info.algorithm)) t = *prefix;
            t.insert(t.end(), value.begin(), value.end());
            // The 11 bytes are 00 01, the closing 00 and the minimum of eight FF bytes that PKCS#1
            // v1.5 asks for.
            if (t.size() + 11 > k) return u(SCARD_E_INVALID_PARAMETER);
            block.assign({0x00, 0x01});
            // For SHA256 and a 2048-bit key, t is 19 + 32 = 51 bytes, so 256 - 51 - 3 = 202 bytes
            // of FF fill the block to exactly 256.
            block.insert(block.end(), k - t.size() - 3, 0xFF);
            block.push_back(0x00);
            block.insert(block.end(), t.begin(), t.end());
        }
        vesk::SecureBuffer out;
        if (std::uint32_t rc = private_op(info.container_index, info.key_spec, block, out)) return rc;
        Bytes sig(k, 0);
        if (out.size() > k) return u(SCARD_E_UNEXPECTED);
        // A result shorter than the modulus is set to the right behind zeros, so the signature
        // always has k bytes. A 255-byte result leaves sig[0] at 0, which becomes the last byte
        // once reversed.
        std::copy(out.begin(), out.end(), sig.begin() + static_cast<std::ptrdiff_t>(k - out.size()));
        info.signed_data.assign(sig.rbegin(), sig.rend());
        return 0;
    }

    std::uint32_t CardChangeAuthenticator(const char* user_id, std::span<const std::uint8_t> current,
                                          std::span<const std::uint8_t> fresh, std::uint32_t retry_count,
                                          std::uint32_t flags, std::uint32_t* attempts) override {
        if (flags != CARD_AUTHENTICATE_PIN_PIN) return u(SCARD_E_UNSUPPORTED_FEATURE);
        const std::uint32_t n = pin_of_user(user_id);
        if (!n) return u(SCARD_E_INVALID_PARAMETER);
        // The same PIN authorizes the change and is its target. The retry count is accepted, but
        // change() does not send it.
        return change(n, current, n, fresh, retry_count, attempts);
    }

    std::uint32_t CardUnblockPin(const char* user_id, std::span<const std::uint8_t> auth_data,
                                 std::span<const std::uint8_t> new_pin, std::uint32_t retry_count,
                                 std::uint32_t flags) override {
        if (flags != CARD_AUTHENTICATE_PIN_PIN) return u(SCARD_E_UNSUPPORTED_FEATURE);
        const std::uint32_t n = pin_of_user(user_id);
        // Only the user PIN can be unblocked. The authorizing value is checked against
        // kPinUnblock, not against the administrator's PIN.
        if (n != ROLE_USER) return u(SCARD_E_INVALID_PARAMETER);
        return change(kPinUnblock, auth_data, n, new_pin, retry_count, nullptr);
    }

    std::uint32_t CardGetProperty(const char* property, std::span<std::uint8_t> data, std::uint32_t& size,
                                  std::uint32_t flags) override {
        size = 0;
        if (!property) return u(SCARD_E_INVALID_PARAMETER);
        if (std::strcmp(property, CP_CARD_SERIAL_NO) == 0) {
            Bytes id;
            if (std::uint32_t rc = CardReadFile(nullptr, szCARD_IDENTIFIER_FILE, 0, id)) return rc;
            // Set before the space check, so that a caller whose buffer is too small learns the
            // size it needs.
            size = static_cast<std::uint32_t>(id.size());
            if (id.size() > data.size()) return u(SCARD_E_INSUFFICIENT_BUFFER);
            std::copy(id.begin(), id.end(), data.begin());
            return 0;
        }
        if (std::strcmp(property, CP_CARD_PIN_TRY_COUNTER) == 0) {
            if (flags == 0 || flags > kMaxPinId || data.size() < 4) return u(SCARD_E_INVALID_PARAMETER);
            Bytes r;
            std::uint16_t sw = 0;
            // With no data the command carries no PIN; its status word alone gives the state of
            // the counter.
            if (std::uint32_t rc = send(apdu::kVerify, static_cast<std::uint8_t>(flags), 0, {}, r, sw)) return rc;
            // 63C2 gives 2 tries and a blocked PIN (6983) gives 0. A plain 9000 carries no
            // counter, so 1 stands for a PIN that is not blocked.
            std::uint32_t tries = (sw & 0xFFF0) == 0x63C0 ? (sw & 0x0F) : sw == 0x6983 ? 0 : sw == 0x9000 ? 1 : 0;
            if (sw == 0x6A88) return u(SCARD_E_INVALID_PARAMETER);
            std::memcpy(data.data(), &tries, 4);
            size = 4;
            return 0;
        }
        return u(SCARD_E_INVALID_PARAMETER);
    }

    std::uint32_t CardAuthenticateEx(std::uint32_t pin_id, std::uint32_t flags, std::span<const std::uint8_t> pin,
                                     vesk::SecureBuffer* session_pin, std::uint32_t* attempts) override {
        if (flags || session_pin) return u(SCARD_E_UNSUPPORTED_FEATURE);
        if (pin_id == 0 || pin_id > kMaxPinId) return u(SCARD_E_INVALID_PARAMETER);
        return authenticate(pin_id, pin, attempts);
    }

    std::uint32_t CardChangeAuthenticatorEx(std::uint32_t flags, std::uint32_t auth_pin_id,
                                            std::span<const std::uint8_t> auth_data, std::uint32_t target_pin_id,
                                            std::span<const std::uint8_t> target_data, std::uint32_t retry_count,
                                            std::uint32_t* attempts) override {
        // A change is authorized by the PIN itself, so both identifiers must match; an unblock
        // needs another one, so they must differ.
        if (flags == PIN_CHANGE_FLAG_CHANGEPIN && auth_pin_id != target_pin_id) return u(SCARD_E_INVALID_PARAMETER);
        if (flags == PIN_CHANGE_FLAG_UNBLOCK && auth_pin_id == target_pin_id) return u(SCARD_E_INVALID_PARAMETER);
        if (flags != PIN_CHANGE_FLAG_CHANGEPIN && flags != PIN_CHANGE_FLAG_UNBLOCK) return u(SCARD_E_INVALID_PARAMETER);
        return change(auth_pin_id, auth_data, target_pin_id, target_data, retry_count, attempts);
    }

private:
    // One command; `sw` is its status after any GET RESPONSE.
    std::uint32_t send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data, Bytes& out,
                       std::uint16_t& sw, bool expect_data = false) {
        out.clear();
        // The length goes into a single byte, so longer data is refused here and not cut short by
        // the cast below.
        if (data.size() > 255) return u(SCARD_E_INVALID_PARAMETER);
        vesk::SecureBuffer cmd;
        const std::uint8_t header[4] = {apdu::kCla, ins, p1, p2};
        cmd.append(header, 4);
        if (!data.empty()) {
            const std::uint8_t lc = static_cast<std::uint8_t>(data.size());
            cmd.append(&lc, 1);
            cmd.append(data.data(), data.size());
        }
        if (expect_data) {
            // A zero here asks for up to 256 bytes, the most that a short command can request.
            const std::uint8_t le = 0;
            cmd.append(&le, 1);
        }
        if (std::uint32_t rc = transmit(cmd.span(), out)) return rc;
        // 61 xx says that xx more bytes wait. That status is cut off before the next answer is
        // appended with its own, so out has just one status word at its end when the loop stops.
        while (out.size() >= 2 && out[out.size() - 2] == 0x61) {
            const std::uint8_t le = out[out.size() - 1];
            out.resize(out.size() - 2);
            const std::uint8_t get[5] = {0x00, 0xC0, 0x00, 0x00, le};
            Bytes more;
            if (std::uint32_t rc = transmit(get, more)) return rc;
            out.insert(out.end(), more.begin(), more.end());
        }
        if (out.size() < 2) return u(SCARD_E_UNEXPECTED);
        sw = static_cast<std::uint16_t>(out[out.size() - 2] << 8 | out[out.size() - 1]);
        out.resize(out.size() - 2);
        return 0;
    }

    std::uint32_t transmit(std::span<const std::uint8_t> cmd, Bytes& out) {
        // Room for the longest short answer, 256 data bytes and the two status bytes. n goes in as
        // the capacity and comes back as the length received.
        std::uint8_t buf[258];
        std::size_t n = sizeof buf;
        const std::uint32_t rc = data_->winscard->transmit(data_->card, data_->protocol, cmd.data(), cmd.size(), buf, n);
        if (rc) return rc;
        out.assign(buf, buf + n);
        // The answer may be the output of a private key operation, so no copy is left on the
        // stack.
        vesk::secure_wipe(buf, sizeof buf);
        return 0;
    }

    static std::uint32_t pin_result(std::uint16_t sw, std::uint32_t* attempts) {
        if (attempts) *attempts = (sw & 0xFFF0) == 0x63C0 ? (sw & 0x0F) : 0;
        if (sw == 0x9000) return 0;
        // 63C0 must be caught before the masked test below, which would report it as a wrong PIN
        // with tries left. 63C2 passes on to that test and leaves 2 in attempts.
        if (sw == 0x6983 || sw == 0x63C0) return u(SCARD_W_CHV_BLOCKED);
        if ((sw & 0xFFF0) == 0x63C0) return u(SCARD_W_WRONG_CHV);
        if (sw == 0x6A88 || sw == 0x6A80) return u(SCARD_E_INVALID_PARAMETER);
        return u(SCARD_E_UNEXPECTED);
    }

    static std::uint32_t file_result(std::uint16_t sw) {
        switch (sw) {
        case 0x9000: return 0;
        case 0x6A82: return u(SCARD_E_FILE_NOT_FOUND);
        case 0x6A89: return u(SCARD_E_WRITE_TOO_MANY);
        case 0x6982: return u(SCARD_W_SECURITY_VIOLATION);
        default: return u(SCARD_E_UNEXPECTED);
        }
    }

    std::uint32_t authenticate(std::uint32_t n, std::span<const std::uint8_t> pin, std::uint32_t* attempts) {
        // An empty PIN must not be sent: it would become the counter query of CardGetProperty, and
        // a 9000 to that would pass here as a correct PIN.
        if (pin.empty() || pin.size() > 255) return u(SCARD_E_INVALID_PARAMETER);
        Bytes r;
        std::uint16_t sw = 0;
        if (std::uint32_t rc = send(apdu::kVerify, static_cast<std::uint8_t>(n), 0, pin, r, sw)) return rc;
        return pin_result(sw, attempts);
    }

    std::uint32_t change(std::uint32_t auth, std::span<const std::uint8_t> old_value, std::uint32_t target,
                         std::span<const std::uint8_t> new_value, std::uint32_t, std::uint32_t* attempts) {
        // With the length byte in front, 254 bytes of old and new value together just fill the 255
        // that send() allows.
        if (old_value.empty() || new_value.empty() || old_value.size() + new_value.size() > 254)
            return u(SCARD_E_INVALID_PARAMETER);
        vesk::SecureBuffer body;
        // Only the old value has its length given; the new one is the rest. Changing 1234 to 5678
        // sends 04, 31 32 33 34, 35 36 37 38.
        const std::uint8_t n = static_cast<std::uint8_t>(old_value.size());
        body.append(&n, 1);
        body.append(old_value.data(), old_value.size());
        body.append(new_value.data(), new_value.size());
        Bytes r;
        std::uint16_t sw = 0;
        if (std::uint32_t rc = send(apdu::kChange, static_cast<std::uint8_t>(auth), static_cast<std::uint8_t>(target),
                                    body.span(), r, sw))
            return rc;
        return pin_result(sw, attempts);
    }

    // Loads the operand in pieces and then starts the operation, which names only the container
    // and key kind. The load must therefore be complete first, and any refused piece ends the call
    // before the key is used.
    std::uint32_t private_op(std::uint8_t index, std::uint32_t spec, std::span<const std::uint8_t> operand,
                             vesk::SecureBuffer& out) {
        if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return u(SCARD_E_INVALID_PARAMETER);
        if (operand.size() > 512) return u(SCARD_E_INVALID_PARAMETER);
        Bytes r;
        std::uint16_t sw = 0;
        std::size_t at = 0;
        do {
            const std::size_t n = std::min<std::size_t>(operand.size() - at, 200);
            // P1 is 1 on the first piece and 0 on those after it, which tells a new operand from a
            // continued one. A 256-byte operand goes as 200 and 56 bytes.
            if (std::uint32_t rc = send(apdu::kLoad, at == 0 ? 1 : 0, 0, operand.subspan(at, n), r, sw)) return rc;
            if (sw != 0x9000) return u(SCARD_E_INVALID_PARAMETER);
            at += n;
        } while (at < operand.size());
        if (std::uint32_t rc = send(apdu::kPrivate, index, static_cast<std::uint8_t>(spec), {}, r, sw)) return rc;
        if (sw == 0x6982) {
            vesk::secure_wipe(r.data(), r.size());
            return u(SCARD_W_SECURITY_VIOLATION);
        }
        if (sw == 0x6A88) return u(SCARD_E_NO_KEY_CONTAINER);
        if (sw != 0x9000) return u(SCARD_E_INVALID_PARAMETER);
        out.assign(r.data(), r.size());
        // r is an ordinary vector that does not clear its memory when freed, and it may hold
        // decrypted data, so it is wiped once out has its copy.
        vesk::secure_wipe(r.data(), r.size());
        return 0;
    }

    // Borrowed from the caller and used by every command for the Winscard pointer, card handle and
    // protocol; it is never freed here.
    CardData* data_;
};

} // namespace

// Makes all its checks before it allocates, so a refused call leaves data->functions as it was. On
// success the new object lives until the caller invokes CardDeleteContext through that pointer.
extern "C" __attribute__((visibility("default"))) std::uint32_t CardAcquireContext(CardData* data, std::uint32_t flags) {
    if (!data || flags) return u(SCARD_E_INVALID_PARAMETER);
    if (data->version < kCardDataVersionFive) return u(SCARD_E_UNSUPPORTED_FEATURE);
    if (!data->alloc || !data->free || !data->winscard || !data->card) return u(SCARD_E_INVALID_PARAMETER);
    // Lowers a newer caller to version seven and so tells it what is supported; versions five and
    // six stay as they are.
    if (data->version > kVersion) data->version = kVersion;
    // The nothrow form turns a failed allocation into a result code, since no exception should
    // cross this C entry point.
    auto* md = new (std::nothrow) SimMinidriver(data);
    if (!md) return u(SCARD_E_NO_MEMORY);
    data->functions = md;
    return 0;
}
