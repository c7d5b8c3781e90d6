// libFuzzer target: the eToken and the smart-card provider over a card whose
// minidriver answers, PC/SC answers and card-type database entry come from
// the input. The stand-in minidriver is built in: the module loader's
// dlopen and dlsym are this file's (see CMakeLists.txt), and the card-type
// database names it for every answer to reset the input gives.
//
// The input is four bytes of answers, then entries of a kind byte, a
// two-byte big-endian length and the content, until the input ends:
//   byte 0  the context version the minidriver offers (low 3 bits);
//   byte 1  bit 0 the card accepts the user PIN "1234", bit 1 a PIN change,
//           bit 2 an unblock, bit 3 the card type names no module;
//   byte 2  the tries the minidriver reports after a wrong PIN;
//   byte 3  the number of operations run (low 5 bits).
//   kinds 0-7     a card file (cardid, mscp/cmapfile, mscp/kxc00,
//                 mscp/ksc00, mscp/kxc01, mscp/ksc01, mscp/msroots, nrxfile);
//   kinds 8, 9    a container's key-exchange and signature PUBLICKEYBLOB
//                 (the low bit of the first byte is the container index);
//   kind 16       the answer to reset;
//   kind 17       the token's APDU answers, each a length byte and the bytes;
//   kind 18, 19   CardSignData and CardRSADecrypt answers, in turn;
//   kind 20       the operations, one byte each;
//   kind 21       failures: pairs of a call number and a code index (the
//                 numbered PC/SC or minidriver call fails with that code).
// Invariants: a signature or decrypted block is no longer than the key;
// an unwrapped value is shorter than its block; what list_objects names can
// be looked up; a card's calls after the card is gone fail instead of
// reaching freed memory.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/minidriver/etoken_card.h"
#include "cardserver/pcsc/pcsc.h"
#include "core/messages/content_registry.h"
#include "core/messages/signed/signed_content.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;
using vesk::fuzz::broken;

// Runs an eToken through operations chosen by the input while fake reader, resource manager and
// minidriver classes play the machine around it. LLVMFuzzerTestOneInput parses the bytes into a
// Card and points g_card at it; the fakes take their answers and planned failures from there, so
// the pointer must be set before the eToken exists and stay valid until its minidriver context is
// deleted. The module path leads from the card-type lookup through the path check and the loader
// calls to FuzzCardAcquireContext, which creates the fake minidriver. Failing calls are normal
// results; a broken rule ends in broken().
constexpr const char* kReader = "Fuzz Reader 0";
// One path ties the fakes together: the card-type lookup returns it, and the path check and the
// loader accept it by exact comparison.
constexpr const char* kModule = "/usr/lib/vesk/fuzz-minidriver.so";
// The operations send this PIN and the minidriver compares against it, so whether a login succeeds
// is decided by the input's flag bits.
constexpr const char* kPin = "1234";

// The position in this list is the entry's kind, so kind 1 fills mscp/cmapfile. Reordering it
// would change what existing inputs mean. The names must have the form path_of builds.
const char* const kFiles[] = {"cardid",       "mscp/cmapfile", "mscp/kxc00", "mscp/ksc00",
                              "mscp/kxc01",   "mscp/ksc01",    "mscp/msroots", "nrxfile"};

// Brings the PC/SC codes, which are of type LONG, to the 32-bit type that the fakes return,
// whatever the width of LONG.
std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

// The input's code index is taken modulo the 12 entries, so 13 selects entry 1,
// SCARD_W_RESET_CARD. None of the entries is a success code, so a planned failure does fail.
const std::uint32_t kFailures[] = {u(SCARD_E_NO_SMARTCARD),   u(SCARD_W_RESET_CARD),     u(SCARD_W_REMOVED_CARD),
                                   u(SCARD_E_NOT_TRANSACTED), u(SCARD_F_INTERNAL_ERROR), u(SCARD_E_FILE_NOT_FOUND),
                                   u(SCARD_W_WRONG_CHV),      u(SCARD_W_CHV_BLOCKED),    u(SCARD_E_NO_KEY_CONTAINER),
                                   u(SCARD_E_INVALID_PARAMETER), u(SCARD_E_NO_MEMORY),   u(SCARD_E_UNSUPPORTED_FEATURE)};

// The card the input describes, and the count of calls made to it.
struct Card {
    std::uint8_t version = 7;
    std::uint8_t flags = 0;
    // Reported unchanged after each wrong PIN; it does not count down, and 0 stands for a blocked
    // PIN.
    std::uint8_t tries = 3;
    std::uint8_t operations = 0;
    std::map<std::string, Bytes> files;
    // Both maps are keyed by container index. The input can fill 0 and 1; CardCreateContainer
    // stores under whatever index it is given.
    std::map<int, Bytes> kx_blobs, sig_blobs;
    Bytes atr;
    std::vector<Bytes> apdu_answers, sign_answers, decrypt_answers;
    Bytes ops;
    // Keyed by call number. Counting starts at 1, so a key of 0 is never met, and as parse takes
    // the number from one byte, only the first 255 calls can be made to fail.
    std::map<std::uint32_t, std::uint32_t> failures;
    // Positions of the next unused answer in the three lists above.
    std::size_t next_apdu = 0, next_sign = 0, next_decrypt = 0;
    std::uint32_t calls = 0;
    // Minidriver contexts acquired and not yet deleted; it must be back at 0 when a run ends.
    int contexts = 0;

    // The result the next call gives: 0, or the failure the input set for it.
    std::uint32_t call() {
        // Resource manager and minidriver calls share this one count, so a retry loop in the code
        // under test reaches the limit whichever of them it calls.
        if (++calls > 100000) broken("a card that is called without end");
        const auto it = failures.find(calls);
        // With the pair 3, 14 in the input, calls 1 and 2 give 0 and call 3 gives kFailures[14 %
        // 12], which is SCARD_W_REMOVED_CARD.
        return it == failures.end() ? 0 : kFailures[it->second % std::size(kFailures)];
    }
};

// Points at a Card on the stack of LLVMFuzzerTestOneInput and is null between runs. The fakes use
// it without a test.
Card* g_card = nullptr;

// Does not fail: input that breaks off gives a card made of whatever was complete up to there.
Card parse(const std::uint8_t* data, std::size_t size) {
    Card c;
    // Too short for the four answer bytes, so the defaults stand: version 7, three tries, no
    // flags, no files.
    if (size < 4) return c;
    c.version = data[0] & 7;
    c.flags = data[1];
    c.tries = data[2];
    c.operations = data[3] & 31;
    std::size_t at = 4;
    // at never passes size, because an entry's length is checked before at moves over it; the
    // unsigned subtraction therefore cannot wrap.
    while (size - at >= 3) {
        const std::uint8_t kind = data[at];
        const std::size_t n = std::size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        // An entry that claims more than what is left ends the parsing, and its content is
        // dropped.
        if (n > size - at) break;
        Bytes v(data + at, data + at + n);
        at += n;
        if (kind < 8) {
            // A later entry of the same kind replaces the file.
            c.files[kFiles[kind]] = std::move(v);
        } else if (kind == 8 || kind == 9) {
            // The first byte selects the container, so an entry without one has nowhere to go.
            if (v.empty()) continue;
            const int index = v[0] & 1;
            (kind == 8 ? c.kx_blobs : c.sig_blobs)[index] = Bytes(v.begin() + 1, v.end());
        } else if (kind == 16) {
            c.atr = std::move(v);
        } else if (kind == 17) {
            // The length is cut to what remains. From 02 90 00 05 61 come two answers: 90 00, then
            // 61, since the 5 is cut to 1. A length byte of 0 gives an empty answer.
            for (std::size_t i = 0; i < v.size();) {
                const std::size_t k = std::min<std::size_t>(v[i], v.size() - i - 1);
                c.apdu_answers.emplace_back(v.begin() + std::ptrdiff_t(i + 1), v.begin() + std::ptrdiff_t(i + 1 + k));
                i += 1 + k;
            }
        } else if (kind == 18) {
            c.sign_answers.push_back(std::move(v));
        } else if (kind == 19) {
            c.decrypt_answers.push_back(std::move(v));
        } else if (kind == 20) {
            c.ops = std::move(v);
        } else if (kind == 21) {
            // An odd last byte is ignored, and a later pair for the same call number replaces the
            // earlier one.
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) c.failures[v[i]] = v[i + 1];
        }
    }
    return c;
}

// --- the resource manager

class FuzzWinscard final : public pcsc::Winscard {
public:
    std::uint32_t establish_context(pcsc::ScContext& context) override {
        context = 1;
        return g_card->call();
    }
    // Releasing, disconnecting and ending a transaction succeed without going through call(), so
    // cleanup neither fails nor shifts the numbers of the calls that can.
    std::uint32_t release_context(pcsc::ScContext) override { return 0; }
    std::uint32_t list_readers(pcsc::ScContext, std::string& multi) override {
        // PC/SC returns readers as a multi-string: each name ends in a zero and one more zero ends
        // the list.
        multi = std::string(kReader) + '\0' + '\0';
        return 0;
    }
    std::uint32_t connect(pcsc::ScContext, const char* reader, std::uint32_t, std::uint32_t, pcsc::ScHandle& card,
                          std::uint32_t& protocol) override {
        // The fake offers one reader, so another name here means that the name was damaged on the
        // way.
        if (!reader || std::strcmp(reader, kReader) != 0) broken("a connection to another reader");
        card = 1;
        protocol = SCARD_PROTOCOL_T1;
        return g_card->call();
    }
    std::uint32_t reconnect(pcsc::ScHandle card, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t& protocol) override {
        // connect gives out handle 1 as its sole value, so anything else was not obtained from it.
        if (card != 1) broken("a reconnect without a connection");
        protocol = SCARD_PROTOCOL_T1;
        return g_card->call();
    }
    std::uint32_t disconnect(pcsc::ScHandle, std::uint32_t) override { return 0; }
    std::uint32_t begin_transaction(pcsc::ScHandle card) override {
        if (card != 1) broken("a transaction without a connection");
        return g_card->call();
    }
    std::uint32_t end_transaction(pcsc::ScHandle, std::uint32_t) override { return 0; }
    std::uint32_t status(pcsc::ScHandle, std::uint32_t& state, std::uint32_t& protocol, Bytes& atr) override {
        state = SCARD_PRESENT | SCARD_POWERED;
        protocol = SCARD_PROTOCOL_T1;
        atr = g_card->atr;
        return g_card->call();
    }
    std::uint32_t get_attrib(pcsc::ScHandle, std::uint32_t attribute, Bytes& value) override {
        if (attribute != SCARD_ATTR_ATR_STRING) return u(SCARD_E_UNSUPPORTED_FEATURE);
        value = g_card->atr;
        return g_card->call();
    }
    std::uint32_t transmit(pcsc::ScHandle, std::uint32_t, const std::uint8_t* send, std::size_t length,
                           std::uint8_t* receive, std::size_t& received) override {
        // A command APDU has at least its four header bytes.
        if (!send || length < 4) broken("a command shorter than its header");
        // The planned failure comes before an answer is taken, so a failed command leaves the next
        // answer for the one after it.
        if (std::uint32_t rc = g_card->call()) return rc;
        Card& c = *g_card;
        // Sent as the whole answer to every command once the input's answers are used up.
        const Bytes none{0x6A, 0x82};
        const Bytes& answer = c.next_apdu < c.apdu_answers.size() ? c.apdu_answers[c.next_apdu++] : none;
        // received holds the buffer's capacity on entry and the answer's length on return. An
        // answer that does not fit is still used up.
        if (answer.size() > received) return u(SCARD_E_INSUFFICIENT_BUFFER);
        if (!answer.empty()) std::memcpy(receive, answer.data(), answer.size());
        received = answer.size();
        return 0;
    }
    std::uint32_t get_status_change(pcsc::ScContext, std::uint32_t, pcsc::ScReaderState*, std::size_t) override {
        return u(SCARD_E_TIMEOUT);
    }
    // Each reading moves the clock by a millisecond and sleep_ms adds its time at once, so loops
    // that wait for a deadline reach it without real waiting.
    std::uint64_t now_ms() override { return ++clock_; }
    void sleep_ms(std::uint32_t ms) override { clock_ += ms; }

private:
    std::uint64_t clock_ = 0;
};

// --- the minidriver

bool is_pin(std::span<const std::uint8_t> pin) {
    // The lengths are compared first, so "12345" is refused and memcmp reads no further than
    // either PIN.
    return pin.size() == std::strlen(kPin) && std::memcmp(pin.data(), kPin, pin.size()) == 0;
}

std::string path_of(const char* dir, const char* file) {
    // "mscp" and "cmapfile" give "mscp/cmapfile"; a null or empty directory gives the bare file
    // name, as for "cardid".
    std::string p = dir && *dir ? std::string(dir) + "/" : std::string();
    return p + (file ? file : "");
}

class FuzzMinidriver final : public md::IMinidriver {
public:
    // The context frees itself here, and the private destructor keeps other code from doing it. It
    // reads g_card, so it has to run before the pointer is reset.
    std::uint32_t CardDeleteContext() override {
        --g_card->contexts;
        delete this;
        return 0;
    }
    std::uint32_t CardGetContainerInfo(std::uint8_t index, std::uint32_t, md::ContainerInfo& info) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        const auto kx = g_card->kx_blobs.find(index), sig = g_card->sig_blobs.find(index);
        // A container is missing only when it has neither key. With one of the two, the call
        // succeeds and the other blob is left empty.
        if (kx == g_card->kx_blobs.end() && sig == g_card->sig_blobs.end()) return u(SCARD_E_NO_KEY_CONTAINER);
        info.key_exchange_public_key = kx == g_card->kx_blobs.end() ? Bytes{} : kx->second;
        info.signature_public_key = sig == g_card->sig_blobs.end() ? Bytes{} : sig->second;
        return 0;
    }
    std::uint32_t CardAuthenticatePin(const char*, std::span<const std::uint8_t> pin, std::uint32_t* left) override {
        return authenticate(pin, left);
    }
    std::uint32_t CardDeauthenticate(const char*, std::uint32_t) override { return g_card->call(); }
    std::uint32_t CardCreateFile(const char* dir, const char* file, std::uint32_t, md::CardFileAccessCondition) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        // emplace keeps a file that already exists, content included, and the call still reports
        // success.
        g_card->files.emplace(path_of(dir, file), Bytes{});
        return 0;
    }
    std::uint32_t CardReadFile(const char* dir, const char* file, std::uint32_t, Bytes& data) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        const auto it = g_card->files.find(path_of(dir, file));
        if (it == g_card->files.end()) return u(SCARD_E_FILE_NOT_FOUND);
        data = it->second;
        return 0;
    }
    std::uint32_t CardWriteFile(const char* dir, const char* file, std::uint32_t, std::span<const std::uint8_t> data) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        const auto it = g_card->files.find(path_of(dir, file));
        // Writing does not create a file; CardCreateFile or the input must have put it there
        // first.
        if (it == g_card->files.end()) return u(SCARD_E_FILE_NOT_FOUND);
        it->second.assign(data.begin(), data.end());
        return 0;
    }
    std::uint32_t CardCreateContainer(std::uint8_t index, std::uint32_t flags, std::uint32_t key_spec, std::uint32_t bits,
                                      std::span<const std::uint8_t>) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        // Only key generation is accepted, not the import of key data, and sizes must be whole
        // bytes from 512 to 4096 bits.
        if (!(flags & md::CARD_CREATE_CONTAINER_KEY_GEN) || bits < 512 || bits > 4096 || bits % 8)
            return u(SCARD_E_INVALID_PARAMETER);
        // A key of the asked size whose modulus is a fixed pattern.
        Bytes modulus(bits / 8, 0xC5);
        // A modulus has its full length only with the top bit set. The pattern's 0xC5 already has
        // it; this line keeps the size right if the pattern is changed.
        modulus[0] |= 0x80;
        (key_spec == md::AT_SIGNATURE ? g_card->sig_blobs : g_card->kx_blobs)[index] =
            md::rsa_public_key_blob(modulus, 65537, key_spec == md::AT_SIGNATURE ? md::CALG_RSA_SIGN : md::CALG_RSA_KEYX);
        return 0;
    }
    std::uint32_t CardRSADecrypt(md::CardRsaDecryptInfo& info) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        Card& c = *g_card;
        if (c.next_decrypt >= c.decrypt_answers.size()) return u(SCARD_E_UNSUPPORTED_FEATURE);
        const Bytes& a = c.decrypt_answers[c.next_decrypt++];
        // The answer is copied as it stands, of any length and unrelated to the block sent, so the
        // length and padding checks of the code above the minidriver are put to work.
        info.data.assign(a.data(), a.size());
        return 0;
    }
    std::uint32_t CardSignData(md::CardSigningInfo& info) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        Card& c = *g_card;
        if (c.next_sign >= c.sign_answers.size()) return u(SCARD_E_UNSUPPORTED_FEATURE);
        info.signed_data = c.sign_answers[c.next_sign++];
        return 0;
    }
    std::uint32_t CardChangeAuthenticator(const char*, std::span<const std::uint8_t> current, std::span<const std::uint8_t>,
                                          std::uint32_t, std::uint32_t, std::uint32_t* left) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        // Both the input's flag and the right current PIN are needed. The new PIN is not stored,
        // so the old one goes on being the right one after a change.
        if (!(g_card->flags & 2) || !is_pin(current)) return wrong(left);
        return 0;
    }
    std::uint32_t CardUnblockPin(const char*, std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::uint32_t,
                                 std::uint32_t) override {
        if (std::uint32_t rc = g_card->call()) return rc;
        // The flag alone decides; neither of the PINs passed in is looked at.
        return g_card->flags & 4 ? 0 : u(SCARD_W_WRONG_CHV);
    }
    std::uint32_t CardGetProperty(const char*, std::span<std::uint8_t>, std::uint32_t& size, std::uint32_t) override {
        size = 0;
        return u(SCARD_E_UNSUPPORTED_FEATURE);
    }
    std::uint32_t CardAuthenticateEx(std::uint32_t, std::uint32_t, std::span<const std::uint8_t> pin, SecureBuffer*,
                                     std::uint32_t* left) override {
        return authenticate(pin, left);
    }
    std::uint32_t CardChangeAuthenticatorEx(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>, std::uint32_t,
                                            std::span<const std::uint8_t>, std::uint32_t, std::uint32_t*) override {
        return u(SCARD_E_UNSUPPORTED_FEATURE);
    }

private:
    ~FuzzMinidriver() = default;
    // Writes the tries when the caller asks for them. With 3 left the result is a wrong PIN, with
    // 0 a blocked one.
    std::uint32_t wrong(std::uint32_t* left) {
        if (left) *left = g_card->tries;
        return g_card->tries ? u(SCARD_W_WRONG_CHV) : u(SCARD_W_CHV_BLOCKED);
    }
    std::uint32_t authenticate(std::span<const std::uint8_t> pin, std::uint32_t* left) {
        if (std::uint32_t rc = g_card->call()) return rc;
        // Without flag bit 0 even the right PIN is answered as a wrong one.
        return (g_card->flags & 1) && is_pin(pin) ? 0 : wrong(left);
    }
};

// The loader hands this out as the module's entry point, so its signature must stay the one the
// caller of that entry point expects.
std::uint32_t FuzzCardAcquireContext(md::CardData* data, std::uint32_t) {
    if (!data || !data->winscard || !data->card) broken("a context without its connection");
    if (std::uint32_t rc = g_card->call()) return rc;
    // The lower of the two versions wins: a caller asking for 7 from a card that offers 4 gets 4.
    data->version = std::min<std::uint32_t>(data->version, g_card->version);
    // The object now belongs to the caller, who ends it with CardDeleteContext. It is counted only
    // once it exists, so a failed acquire leaves nothing to delete.
    data->functions = new FuzzMinidriver;
    ++g_card->contexts;
    return 0;
}

// --- the reader

class FuzzReader final : public ICardReaderDevice, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReaderDevice>(this, id, out);
    }
    std::uint32_t reader_type(std::uint32_t& t) override { return t = 1, 0; }
    std::uint32_t name(char** n) override { return (*n = VeskStringDup(kReader)) ? 0 : E_NO_MEMORY; }
    std::uint32_t driver_name(char** n) override { return (*n = VeskStringDup("fuzz")) ? 0 : E_NO_MEMORY; }
    std::uint32_t card_present(std::uint32_t& p) override { return p = 1, 0; }
    // The same bytes that the resource manager's status call gives, so both ways to the answer to
    // reset agree.
    std::uint32_t get_atr(Buffer& atr) override { return atr.assign(g_card->atr.data(), g_card->atr.size()); }
    std::uint32_t get_historical_bytes(Buffer& out) override { return out.clear(), 0; }
    std::uint32_t power_up() override { return 0; }
    std::uint32_t power_down() override { return 0; }
    std::uint32_t command(std::uint32_t, const Buffer&, Buffer&) override {
        // Card traffic has to go through the Winscard object, where calls are counted and can be
        // made to fail; a command sent here would bypass that.
        broken("the eToken spoke to the card past its minidriver's connection");
    }
    std::uint32_t stop() override { return 0; }
    std::uint32_t start() override { return 0; }
    std::uint32_t open_card(ICardCard** out) override { return *out = nullptr, 102; }
    std::uint32_t get_info(std::uint32_t, Buffer&) override { return 3; }

private:
    ~FuzzReader() override = default;
};

Buffer bytes_of(const Bytes& v) {
    Buffer b;
    if (b.assign(v.data(), v.size())) broken("allocation");
    return b;
}

// A type 1 block of the key's size around a SHA-1 DigestInfo.
Buffer sha1_block(std::size_t size) {
    static const Bytes prefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    Bytes b{0x00, 0x01};
    // 15 bytes of prefix and 20 of digest make 35.
    const std::size_t digest = prefix.size() + 20;
    // For a size of 128 this adds 90 bytes of FF, and 2 + 90 + 1 + 35 is 128 again. A size of 38
    // or less gets 8 of them, so the block is 46 bytes long and does not fit such a key.
    b.insert(b.end(), size > digest + 3 ? size - digest - 3 : 8, 0xFF);
    b.push_back(0x00);
    b.insert(b.end(), prefix.begin(), prefix.end());
    b.insert(b.end(), 20, 0x5A);
    return bytes_of(b);
}

// The result is null when the lookup fails, which the input can cause at will, so callers must
// test it. Type 2 under "auth" or "sign" is asked for as a private key.
sComMember<IBase> object(ICardCardProfile* card, const char* name, std::uint32_t type) {
    sComMember<ISecCredentialProvider> provider;
    sComMember<IBase> out;
    if (card->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider.put())) || !provider)
        broken("the eToken has no credential provider");
    (void)provider->lookup(name, type, out.put());
    return out;
}

// What list_objects names can be looked up.
void check_listing(ICardCardProfile* card) {
    sComMember<ISecCredentialProvider> provider;
    if (card->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider.put())) || !provider) return;
    // list_objects keeps its place in this pointer between calls.
    IBase* it = nullptr;
    // The bound ends the walk even if the listing does not.
    for (int i = 0; i < 64; ++i) {
        LibString name;
        std::uint32_t type = 0;
        if (provider->list_objects(&it, name.put(), type)) break;
        sComMember<IBase> found;
        if (provider->lookup(name.c_str(), type, found.put()) || !found) broken("a listed object cannot be looked up");
    }
    // Releases the place when the loop stops with one still held, for instance at the bound.
    if (it) it->release();
}

// Returns 0 when the size cannot be read; run_key then skips the encryption.
std::uint32_t key_bytes(IAlgPrivateKey* key) {
    std::uint32_t bits = 0;
    return key->get_keysize(bits) == 0 ? (bits + 7) / 8 : 0;
}

// Bit 0 of op selects "sign" over "auth", bit 1 unwrapping over encrypting, and bit 2 adds a
// public key request. An op of 6 unwraps with "auth" and then asks for its public key.
void run_key(ICardCardProfile* card, std::uint8_t op) {
    sComMember<IBase> o = object(card, op & 1 ? "sign" : "auth", 2);
    sComMember<IAlgPrivateKey> key;
    if (!o || o->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())) || !key) return;
    const std::uint32_t size = key_bytes(key.get());
    Buffer out;
    if (op & 2) {
        // The content does not matter, as the decrypted block comes from the input's answers.
        Bytes cryptogram(128, 0x33);
        Buffer value;
        if (key->unwrap(bytes_of(cryptogram), value) == 0 && value.size >= 128)
            broken("an unwrapped value as long as its block");
    } else if (size && key->encrypt(sha1_block(size), out) == 0 && out.size > size) {
        broken("a signature longer than its key");
    }
    if (op & 4) {
        sComMember<IAlgPublicKey> pub;
        (void)key->get_public_key(pub.put());
    }
}

// Bit 0 of op asks for a new key set, bit 1 selects the signature key, bit 2 generates a key, and
// bit 3 writes back the certificate just read.
void run_provider(std::uint8_t op) {
    md::SmartCardContext ctx;
    const std::string container = md::qualified_container_name(kReader, "5E1C4F0A-7B2D-4E8A-9C11-0A1B2C3D4E5F");
    const std::uint32_t flags = op & 1 ? md::CRYPT_NEWKEYSET : md::CRYPT_SILENT;
    static FuzzWinscard sc;
    if (md::SmartCardAcquireContext(ctx, container, md::kSmartCardProviderName, md::PROV_RSA_FULL, flags, &sc)) return;
    const std::uint32_t spec = op & 2 ? md::AT_SIGNATURE : md::AT_KEYEXCHANGE;
    (void)ctx->set_prov_param(md::PP_KEYEXCHANGE_PIN, std::span<const std::uint8_t>(
                                                          reinterpret_cast<const std::uint8_t*>(kPin), std::strlen(kPin)),
                              0);
    // CryptoAPI takes the key length in the upper 16 bits of the flags, so this asks for 1024
    // bits.
    if (op & 4) (void)ctx->gen_key(spec, 1024u << 16);
    md::PublicKeyInfo info;
    (void)ctx->export_public_key_info(spec, info);
    Bytes cert;
    if (ctx->get_key_param(spec, md::KP_CERTIFICATE, cert, 0) == 0 && op & 8)
        (void)ctx->set_key_param(spec, md::KP_CERTIFICATE, cert, 0);
    md::SmartCardHash hash;
    // The digest is set directly at SHA-1's 20 bytes, so signing is reached without hashing any
    // data.
    if (ctx->create_hash(md::CALG_SHA1, hash) == 0 && hash.set_hash_param(md::HP_HASHVAL, Bytes(20, 0x11), 0) == 0) {
        Bytes signature;
        (void)ctx->sign_hash(hash, spec, 0, signature);
    }
}

// op modulo 14 selects the operation and its high bits serve as arguments: 145 gives case 5 with a
// last argument of 2, and 119 gives case 7 with run_key's op 7. Return codes are dropped because
// any call may fail by plan.
void run(ICardCardProfile* card, ICardCardDevice* device, std::uint8_t op) {
    std::uint32_t v = 0;
    std::uint16_t tries = 0;
    Buffer out;
    switch (op % 14) {
    case 0: (void)card->get_card_life_cycle(v); break;
    case 1: {
        sComMember<ISecCredentials> creds;
        (void)card->identify(creds.put());
        // Runs whether or not identify succeeded, since the listing must agree with the lookup
        // either way.
        check_listing(card);
        break;
    }
    case 2: (void)card->pin_remain(1, tries); break;
    case 3: (void)card->verify_pin(kPin, 1); break;
    case 4: (void)card->change_pin(kPin, "5678", 1); break;
    case 5: (void)card->unblock_pin("12345678", kPin, 1 + (op >> 7)); break;
    case 6: (void)card->read_nadrix_file(out); break;
    case 7: run_key(card, op >> 4); break;
    case 8: (void)card->write(); break;
    case 9: (void)device->card_status(v); break;
    case 10: {
        Buffer path;
        (void)device->get_public_key(1 + (op >> 7), path, out);
        break;
    }
    case 11: (void)device->rsa_sign_cmd(sha1_block(128), out); break;
    case 12: run_provider(op >> 4); break;
    case 13: drv::forget_all_pins(); break;
    }
}

} // namespace

// The card-type database: every answer to reset is the eToken's, whose
// module is the built-in minidriver unless the input says otherwise.
namespace vesk::pcsc {
std::vector<std::string> ListCardTypes(std::span<const std::uint8_t> atr) {
    // Without an answer to reset no card type matches, so no module name can be found for the
    // card.
    if (atr.empty()) return {};
    return {"eToken"};
}
std::uint32_t GetCardTypeProviderName(const std::string& card_type, std::uint32_t provider, std::string& out) {
    out.clear();
    // Flag bit 3 makes a known card type that names no module, which is a different path from an
    // unknown card.
    if (card_type != "eToken" || provider != kProviderCardModule || (g_card->flags & 8)) return u(SCARD_E_UNKNOWN_CARD);
    out = kModule;
    return 0;
}
// The run passes its own Winscard along; getting here means that it was lost on the way and a real
// reader would be used.
std::shared_ptr<Winscard> pcsc_lite_winscard() { broken("the machine's resource manager was asked for"); }
} // namespace vesk::pcsc

namespace vesk::paths {
bool trusted_module_path(const char* path) { return path && std::strcmp(path, kModule) == 0; }
} // namespace vesk::paths

// The module loader's calls (renamed in this build).
extern "C" void* vesk_fuzz_dlopen(const char* path, int) {
    // The handle is the entry point's own address, since there is no library to open.
    return path && std::strcmp(path, kModule) == 0 ? reinterpret_cast<void*>(&FuzzCardAcquireContext) : nullptr;
}
extern "C" void* vesk_fuzz_dlsym(void* handle, const char* name) {
    // Because of that, looking up the one known symbol just returns the handle; any other name
    // gives null.
    return handle && name && std::strcmp(name, md::kCardAcquireContextName) == 0 ? handle : nullptr;
}
extern "C" int vesk_fuzz_dlclose(void*) { return 0; }

// The certificate bag of "msroots" is a signed-data content.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Registered once per process, before the first input is parsed.
    register_builtin_contents();
    register_signed_contents();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Card card = parse(data, size);
    // Must come before eTokenCardCreate, as the fakes read g_card from their first call on.
    g_card = &card;
    {
        auto sc = std::make_shared<FuzzWinscard>();
        sComMember<FuzzReader> reader;
        reader.attach(new FuzzReader);
        sComMember<ICardCardDevice> device;
        ICardCardDevice* raw = nullptr;
        if (eTokenCardCreate(reader.get(), nullptr, &raw, sc)) broken("no eToken");
        device.attach(raw);
        sComMember<ICardCardProfile> profile;
        if (device->query_interface(ICardCardProfile::iid, reinterpret_cast<void**>(profile.put())) || !profile)
            broken("the eToken is no card profile");
        // A failed open is a normal outcome of the input. The operations are then skipped, but the
        // checks below still run.
        if (profile->open(reader.get(), device.get()) == 0) {
            // Without an operation list each of the 14 cases runs once. Otherwise the count is the
            // operations value plus one, at most the list's length: a value of 4 with ten bytes
            // runs five.
            const std::size_t n = card.ops.empty() ? 14 : std::min<std::size_t>(card.ops.size(), card.operations + 1u);
            for (std::size_t i = 0; i < n; ++i) run(profile.get(), device.get(), card.ops.empty() ? std::uint8_t(i) : card.ops[i]);
        }
        // Keys outlive their card: their calls then fail, touching nothing freed.
        sComMember<IBase> kept = object(profile.get(), "auth", 2);
        // Both interfaces belong to the same card, so both references have to go before the key
        // can be tested without it.
        profile.reset();
        device.reset();
        sComMember<IAlgPrivateKey> key;
        if (kept && kept->query_interface(IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put())) == 0 && key) {
            Buffer out;
            // The block has the length of a 1024-bit key, so its size gives no reason to refuse
            // it; the missing card must.
            if (key->encrypt(sha1_block(128), out) == 0) broken("a key signed after its card was gone");
        }
    }
    // Checked after the inner scope has closed, when the key, the device and the profile have let
    // go of whatever they held.
    if (card.contexts != 0) broken("a minidriver context was not deleted");
    // The Card goes away with this function, so the pointer must not keep its address.
    g_card = nullptr;
    return 0;
}
