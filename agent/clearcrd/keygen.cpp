// On-card key generation of a formatted worker card: plain GENERATE on IP9
// and IP9B, terminal authentication and GENERATE over secure messaging on
// IP10; then the key identifiers into the PrkDF and the keys' places out of
// the UnusedSpace.
#include <cstring>
#include <vector>

#include "agent/clearcrd/clearcrd_internal.h"
#include "agent/clearcrd/p256.h"
#include "agent/clearcrd/secure_channel.h"
#include "agent/clearcrd/terminal_key.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

constexpr const char kTraceName[] = "clearcrd::do_ip10_key_generation -> ";

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "Out of memory"); }

// The card's answer ends with 90 00 (an empty one does not).
bool accepted(const Buffer& answer) {
    return answer.size >= 2 && answer.data[answer.size - 2] == 0x90 && answer.data[answer.size - 1] == 0x00;
}

// One wrapped command of the procedure: SecureCommand's failure as it
// is, a refusal traced with the step's text and given as 504.
std::uint32_t wrapped(const std::vector<std::uint8_t>& command, std::uint32_t expected, Buffer& answer,
                      const char* refusal) {
    if (std::uint32_t rc = SecureCommand(command.data(), command.size(), expected, answer)) return rc;
    if (accepted(answer)) return 0;
    VESK_TRACE(TRC_ERROR, "%s%s", kTraceName, refusal);
    return VeskReportError(E_DATA_ERROR, "Command error from card");
}

// The key identifier of a GENERATE answer: SHA-1 over the modulus of its
// public key template, a 00 in front of a modulus whose first byte is 80
// or more. An answer without the template or the modulus made no key
// that could be recorded: 504.
std::uint32_t generated_key_hash(const Buffer& answer, Buffer& hash) {
    Buffer body, key, modulus;
    if (body.assign(answer.data, answer.size - 2)) return no_memory();
    if (std::uint32_t rc = find_tlv(body, 0x7F49, key)) return rc;
    if (key.empty()) return VeskReportError(E_DATA_ERROR, "The card's answer holds no public key");
    if (std::uint32_t rc = find_tlv(key, 0x81, modulus)) return rc;
    if (modulus.empty()) return VeskReportError(E_DATA_ERROR, "The card's public key holds no modulus");
    Buffer input;
    const std::size_t lead = modulus.data[0] >= 0x80 ? 1 : 0;
    if (input.resize(lead + modulus.size)) return no_memory();
    if (lead) input.data[0] = 0x00;
    std::memcpy(input.data + lead, modulus.data, std::size_t(modulus.size));
    return key_identifier_hash(input, hash);
}

// GENERATE of one IP10 key number.
std::uint32_t generate_ip10_key(std::uint8_t number, const char* refusal, Buffer& hash) {
    const std::vector<std::uint8_t> cmd = {0x0C, 0x46, 0x02, number, 0x08, 0x7F, 0x49, 0x05,
                                           0x82, 0x03, 0x01, 0x00, 0x01};
    Buffer answer;
    if (std::uint32_t rc = SecureCommand(cmd.data(), cmd.size(), 500, answer)) return rc;
    if (!accepted(answer)) {
        VESK_TRACE(TRC_ERROR, "%s%s", kTraceName, refusal);
        if (answer.size >= 2)
            VESK_TRACE(TRC_ERROR, "%sERROR OUTPUT: 0x%X 0x%X , length: %d\n", kTraceName,
                       answer.data[answer.size - 2], answer.data[answer.size - 1], int(answer.size));
        return VeskReportError(E_DATA_ERROR, "Command error from card");
    }
    return generated_key_hash(answer, hash);
}

// The channel's keys go when the procedure ends, whichever way.
struct ChannelScope {
    ~ChannelScope() { close_secure_channel(); }
};

} // namespace

std::uint32_t do_ip10_key_generation(const TerminalAuthentication& terminal, std::span<const std::uint8_t> pin,
                                     Buffer& auth_hash, Buffer& sign_hash) {
    Buffer answer;
    console("=== External Authenticate\n");
    if (std::uint32_t rc = wrapped({0x0C, 0x22, 0x41, 0xB6, 0x06, 0x83, 0x01, 0x01, 0x95, 0x01, 0x80}, 500, answer,
                                   "MSE-SET  PuK.CA.AUT failed due to Command error from car\n"))
        return rc;
    std::vector<std::uint8_t> pso = {0x0C, 0x2A, 0x00, 0xBE, 0x00};
    pso.insert(pso.end(), terminal.certificate.begin(), terminal.certificate.end());
    if (std::uint32_t rc = wrapped(pso, 500, answer,
                                   "PSO\x96"
                                   "VERIFY CERTIFICATE failed due to Command error from car\n"))
        return rc;
    std::vector<std::uint8_t> at = {0x0C, 0x22, 0x81, 0xA4, 0x0D, 0x83, 0x08};
    at.insert(at.end(), terminal.key_reference.begin(), terminal.key_reference.end());
    at.insert(at.end(), {0x95, 0x01, 0x80});
    if (std::uint32_t rc = wrapped(at, 500, answer, "MSE-SET  PrK.ICC.AUT failed due to Command error from car\n"))
        return rc;
    if (std::uint32_t rc = wrapped({0x8C, 0x84, 0x00, 0x00, 0x00}, 8, answer,
                                   "GET CHALLENGE failed due to Command error from car\n"))
        return rc;
    if (answer.size < 10) {
        VESK_TRACE(TRC_ERROR, "%sGET CHALLENGE failed due to Command error from car\n", kTraceName);
        return VeskReportError(E_DATA_ERROR, "Command error from card");
    }
    const std::uint32_t challenge_answer = std::uint32_t(answer.size);

    // own_x || TerminalId8 || challenge || card_x || TerminalAuthBlock
    const SecureChannel& ch = secure_channel();
    Buffer input;
    auto put = [&](const std::uint8_t* p, std::size_t n) {
        const std::uint64_t was = input.size;
        if (input.resize(was + n)) return false;
        std::memcpy(input.data + was, p, n);
        return true;
    };
    if (!put(ch.own_x.data(), ch.own_x.size()) || !put(terminal.id.data(), terminal.id.size()) ||
        !put(answer.data, 8) || !put(ch.card_x.data(), ch.card_x.size()) ||
        !put(terminal.auth_block.data(), terminal.auth_block.size()))
        return no_memory();
    Ref<IAlgHash> sha256;
    if (std::uint32_t rc = alg_from_oid(oidSha256, AlgType::hash, sha256)) return rc;
    Buffer digest;
    if (std::uint32_t rc = sha256->init()) return rc;
    if (std::uint32_t rc = sha256->update(input)) return rc;
    if (std::uint32_t rc = sha256->final(digest)) return rc;
    std::uint8_t signature[64];
    if (!P256Sign(terminal.private_key.data(), digest.data, std::size_t(digest.size), signature, P256Curve()))
        return VeskReportError(E_DATA_ERROR, "Failed to sign ECDH");
    std::vector<std::uint8_t> authenticate = {0x0C, 0x82, 0x00, 0x00, 0x48};
    authenticate.insert(authenticate.end(), terminal.id.begin(), terminal.id.end());
    authenticate.insert(authenticate.end(), signature, signature + sizeof signature);
    if (std::uint32_t rc = wrapped(authenticate, challenge_answer, answer,
                                   "ECDH EXTERNAL AUTHENTICATE failed due to Command error from car\n"))
        return rc;

    console("=== Create auth key\n");
    if (std::uint32_t rc = generate_ip10_key(0x04, "Create auth private key pair failed due to Command error from card\n",
                                             auth_hash))
        return rc;
    console("=== Create sign key\n");
    if (std::uint32_t rc = generate_ip10_key(0x0A, "Create sign private key pair failed due to Command error from car\n",
                                             sign_hash))
        return rc;

    // The reset ends the channel; the card is back in its application with
    // the PIN verified for the plain updates that follow.
    Session& s = session();
    if (winscard().reconnect(s.card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                             s.protocol))
        return VeskReportError(E_DATA_ERROR, "SCardReconnect failed (reset)");
    close_secure_channel();
    if (std::uint32_t rc = SelectAid(kPkcs15Aid, sizeof kPkcs15Aid)) return rc;
    return do_verify_pin(kPinReference, pin);
}

namespace {

std::uint32_t update_unused_space(CardType type) {
    console("=== Updating \"UnusedSpace\"\n");
    UnusedSpaceList list;
    const bool ip10 = type == IP10;
    if (std::uint32_t rc = ReadUnusedSpaceFile(0x5033, list, ip10 ? 1000 : 300)) return rc;
    if (ip10) {
        (void)RemoveUnusedSpaceByIndex(list, 4);
        (void)RemoveUnusedSpaceByIndex(list, 10);
    } else {
        static constexpr std::uint8_t kAuth[] = {0x3F, 0x00, 0x5B, 0x01};
        static constexpr std::uint8_t kSign[] = {0x3F, 0x00, 0x50, 0x16, 0x5B, 0x05};
        (void)RemoveUnusedSpaceByPath(list, kAuth);
        (void)RemoveUnusedSpaceByPath(list, kSign);
    }
    return WriteUnusedSpaceFile(0x5033, list);
}

// A GenerateKey failure as GenerateNewCardKeys gives it: the card's
// refusal as its status word, anything else as 1.
std::uint32_t key_failure(std::uint32_t rc, const char* what) {
    console("Generate of new %s key failed!\n", what);
    VESK_TRACE(TRC_ERROR, "clearcrd::GenerateNewCardKeys -> Generate of new %s key failed!\n", what);
    if (is_status_word(rc)) return VeskReportError(rc, "The card refused to generate the %s key: %04X", what, rc);
    return VeskReportError(1, "The %s key could not be generated (%u)", what, rc);
}

std::uint32_t ip9_keys(Buffer& auth_hash, Buffer& sign_hash) {
    // Asked as the card's own software does; only a failed transmission counts.
    if (std::uint32_t rc = do_get_key_generation()) return rc;
    Buffer scratch;
    if (std::uint32_t rc = do_get_public_mod(scratch, 0x0001); rc == kTransmitFailed) return rc;
    console("=== Generate new auth key\n");
    if (std::uint32_t rc = GenerateKey(0x5B01)) return key_failure(rc, "auth");
    Buffer modulus;
    if (std::uint32_t rc = do_get_public_mod(modulus, 0x5B01)) return rc;
    if (std::uint32_t rc = key_identifier_hash(modulus, auth_hash)) return rc;
    if (std::uint32_t rc = do_select(0x5016)) return rc;
    console("=== Generate new Sign key\n");
    if (std::uint32_t rc = GenerateKey(0x5B05)) return key_failure(rc, "sign");
    if (std::uint32_t rc = do_get_public_mod(modulus, 0x5B05)) return rc;
    return key_identifier_hash(modulus, sign_hash);
}

// One attempt of generate_keys on the wanted reader.
std::uint32_t keys_in_reader(const SecureBuffer& pin, const char* reader) {
    ConnectionGuard connection;
    TransactionGuard transaction;
    if (std::uint32_t rc = connect_for_attempt(reader, transaction)) return rc;
    if (do_verify_pin(kPinReference, pin.span())) {
        VESK_TRACE(TRC_ERROR, "clearcrd::generate_keys -> WRONG PIN\n");
        return VeskReportError(kWrongPin, "The worker card refused the PIN");
    }
    const std::uint32_t rc = GenerateNewCardKeys(pin.span());
    if (!rc) return 0;
    console("Generate of new keys failed!\n");
    VESK_TRACE(TRC_ERROR, "clearcrd::generate_keys -> GenerateNewCardKeys, ERROR: %d!\n", int(rc));
    // A machine without its terminal set is told so as it is.
    if (rc == E_NOT_SUPPORTED) return rc;
    return VeskChainError(kKeyGenerationFailed, "Generating the worker card's keys failed (%u)", rc);
}

} // namespace

std::uint32_t GenerateKey(std::uint16_t fid) {
    if (do_select(fid)) return 1;
    std::uint32_t bits = 0;
    if (do_get_keylen(bits) == 0) {
        console("Could get keylen! Key exists! Have card been cleaned? Keysize=%d\n", int(bits));
        VESK_TRACE(TRC_ERROR, "clearcrd::GenerateKey -> Could get keylen! Key exists! Have card been cleaned? Keysize=%d\n",
                   int(bits));
        return 1;
    }
    const std::uint8_t cmd[] = {0x00, 0x46, 0x00, 0x00, 0x09, 0x92, 0x00, 0x04, 0x00, 0x00, 0x11, 0x01, 0x00, 0x01};
    std::uint8_t answer[256];
    std::size_t n = sizeof answer;
    if (transmit("GenerateKey", cmd, sizeof cmd, answer, n)) return 2;
    // A refused GENERATE made no key: nothing may be recorded for it.
    const std::uint16_t sw = status_word(answer, n);
    if (sw != 0x9000) {
        console("GENERATE of %04X refused: %04X\n", fid, sw);
        VESK_TRACE(TRC_ERROR, "clearcrd::GenerateKey -> GENERATE of %04X answered %04X\n", fid, sw);
        return sw;
    }
    return 0;
}

std::uint32_t GenerateNewCardKeys(std::span<const std::uint8_t> pin) {
    const CardType type = session().card_type;
    Buffer auth_hash, sign_hash;
    switch (type) {
    case IP9:
    case IP9B:
        if (std::uint32_t rc = ip9_keys(auth_hash, sign_hash)) return rc;
        break;
    case IP10: {
        // Without the machine's terminal set nothing is sent to the card.
        TerminalAuthentication terminal;
        if (std::uint32_t rc = load_terminal_authentication(terminal)) return rc;
        ChannelScope channel;
        if (std::uint32_t rc = do_secure_channel()) return rc;
        if (std::uint32_t rc = do_ip10_key_generation(terminal, pin, auth_hash, sign_hash)) return rc;
        console("=== Writing \"PrkDF\"\n");
        Buffer image;
        if (std::uint32_t rc = prkdf_image(IP10, image)) return rc;
        if (std::uint32_t rc = WriteCardFile(0x4408, image)) return rc;
        break;
    }
    default:
        VESK_TRACE(TRC_ERROR, "clearcrd::GenerateNewCardKeys -> Generating of keys is only supported on IP9/IP10\n");
        console("Generating of keys is only supported on IP9/IP10\n");
        return VeskReportError(1, "Generating of keys is only supported on IP9/IP10");
    }
    console("=== Updating \"PrkDF\"\n");
    if (std::uint32_t rc = RecordGeneratedKeys(type, auth_hash, sign_hash)) return rc;
    return update_unused_space(type);
}

std::uint32_t generate_keys(std::string_view pin, const char* reader) {
    VESK_TRACE(TRC_ERROR, "clearcrd::generate_keys\n");
    return on_wanted_reader("generate_keys", pin, reader, keys_in_reader);
}

} // namespace vesk::clearcrd
