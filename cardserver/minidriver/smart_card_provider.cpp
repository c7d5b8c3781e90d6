// The smart-card provider over the card's minidriver. Each operation is one
// PC/SC transaction on the provider's own connection; a card reset by
// another connection is reconnected without a reset of our own.
#include "cardserver/minidriver/smart_card_provider.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "cardserver/drivers/common/driver_util.h"
#include "cardserver/minidriver/card_module.h"
#include "cardserver/pcsc/pcsc.h"
#include "core/runtime/os/trace.h"

namespace vesk::md {
namespace {

// Gives access to the keys and certificates of a smart card through the minidriver that its card
// type names. SmartCardAcquireContext takes reader and container from the name; Provider::open
// then connects, loads the module and finds or creates the container's map record, whose index
// addresses the later key, certificate and signing calls. Those run through frame, which wraps a
// body in a transaction and, when asked, presents the PIN. That PIN is set through set_prov_param
// and shared by the contexts on one reader. A hash goes through create_hash, set_hash_param and
// sign_hash in that order.
std::uint32_t u(LONG v) { return static_cast<std::uint32_t>(v); }

constexpr std::uint32_t kDefaultBits = 2048;

// 36 is an MD5 value and a SHA-1 value together, 16 + 20. Zero marks an unsupported algorithm,
// which create_hash refuses.
std::size_t hash_size(std::uint32_t alg) {
    switch (alg) {
    case CALG_MD5: return 16;
    case CALG_SHA1: return 20;
    case CALG_SSL3_SHAMD5: return 36;
    case CALG_SHA_256: return 32;
    case CALG_SHA_384: return 48;
    case CALG_SHA_512: return 64;
    default: return 0;
    }
}

// The SSL3 hash gets the empty name, which stands for padding without a DigestInfo.
const char* hash_name(std::uint32_t alg) {
    switch (alg) {
    case CALG_MD5: return "MD5";
    case CALG_SHA1: return "SHA1";
    case CALG_SHA_256: return "SHA256";
    case CALG_SHA_384: return "SHA384";
    case CALG_SHA_512: return "SHA512";
    default: return "";
    }
}

// The PIN of one reader's card, shared by the contexts acquired on it.
struct PinCell {
    std::mutex lock;
    SecureBuffer pin;
};

// The map holds weak pointers, so a PIN lasts only while some context on that reader lives. Lookup
// and creation share one lock, so two contexts acquired at the same time get the same cell.
std::shared_ptr<PinCell> pin_cell(const std::string& reader) {
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<PinCell>> cells;
    std::lock_guard g(lock);
    for (auto it = cells.begin(); it != cells.end();) it = it->second.expired() ? cells.erase(it) : std::next(it);
    std::shared_ptr<PinCell> cell = cells[reader].lock();
    if (!cell) {
        cell = std::make_shared<PinCell>();
        cells[reader] = cell;
    }
    return cell;
}

// Splits \\.\Reader 0\abc into "Reader 0" and "abc"; without a second part guid comes back empty.
// A name without the prefix or with an empty reader is refused.
bool split_container(const std::string& name, std::string& reader, std::string& guid) {
    static constexpr char kPrefix[] = "\\\\.\\";
    if (name.compare(0, 4, kPrefix) != 0) return false;
    const std::string rest = name.substr(4);
    // The reader ends at the first backslash: the container name after it
    // comes from the card and must not choose another reader.
    const std::size_t cut = rest.find('\\');
    if (cut == std::string::npos) {
        reader = rest;
        guid.clear();
    } else {
        reader = rest.substr(0, cut);
        guid = rest.substr(cut + 1);
    }
    return !reader.empty();
}

class Provider final : public ISmartCardProvider {
public:
    // reader_ is declared before pin_, so it is already set when pin_cell reads it; the parameter
    // has been moved from by then.
    Provider(pcsc::Winscard* sc, std::string reader) : sc_(sc), reader_(std::move(reader)), pin_(pin_cell(reader_)) {}
    ~Provider() {
        // The module reaches the card through this connection, so its context must end before the
        // disconnect; left to the member's own destructor it would end after it. The handles are
        // still zero if open failed early.
        md_.reset();
        if (card_) (void)sc_->disconnect(card_, SCARD_LEAVE_CARD);
        if (context_) (void)sc_->release_context(context_);
    }

    std::uint32_t open(const std::string& guid, std::uint32_t flags);

    void release() override { delete this; }
    // The PIN is only stored here, not tried, so a wrong one shows at the next authenticated
    // operation. Both parameters set the same PIN, and an empty value clears it for the other
    // contexts on the reader too.
    std::uint32_t set_prov_param(std::uint32_t param, std::span<const std::uint8_t> value,
                                 std::uint32_t flags) override {
        if (param != PP_KEYEXCHANGE_PIN && param != PP_SIGNATURE_PIN) return NTE_BAD_TYPE;
        if (flags) return NTE_BAD_FLAGS;
        std::lock_guard g(pin_->lock);
        pin_->pin.assign(value.data(), value.size());
        // A terminator is not part of the PIN.
        while (!pin_->pin.empty() && pin_->pin[pin_->pin.size() - 1] == 0) pin_->pin.resize(pin_->pin.size() - 1);
        return 0;
    }
    std::uint32_t get_user_key(std::uint32_t key_spec) override {
        if (!has_container_) return NTE_BAD_KEYSET;
        std::vector<std::uint8_t> modulus;
        std::uint32_t e = 0;
        return public_key(key_spec, modulus, e);
    }
    std::uint32_t gen_key(std::uint32_t key_spec, std::uint32_t flags) override;
    std::uint32_t get_key_param(std::uint32_t key_spec, std::uint32_t param, std::vector<std::uint8_t>& out,
                                std::uint32_t flags) override;
    std::uint32_t set_key_param(std::uint32_t key_spec, std::uint32_t param, std::span<const std::uint8_t> value,
                                std::uint32_t flags) override;
    std::uint32_t export_public_key_info(std::uint32_t key_spec, PublicKeyInfo& out) override;
    std::uint32_t create_hash(std::uint32_t alg_id, SmartCardHash& out) override {
        if (!hash_size(alg_id)) return NTE_BAD_ALGID;
        out.alg = alg_id;
        out.value.clear();
        return 0;
    }
    std::uint32_t sign_hash(const SmartCardHash& hash, std::uint32_t key_spec, std::uint32_t flags,
                            std::vector<std::uint8_t>& signature) override;

private:
    // One transaction; `authenticate`: the PIN is presented first and the
    // card deauthenticated afterwards.
    template <class F>
    std::uint32_t frame(bool authenticate, F&& body);
    std::uint32_t begin();
    std::uint32_t public_key(std::uint32_t key_spec, std::vector<std::uint8_t>& modulus, std::uint32_t& e);
    std::uint32_t read_map(std::vector<std::uint8_t>& map);
    std::string cert_file(std::uint32_t key_spec) const {
        return key_spec == AT_SIGNATURE ? signature_cert_file(index_) : key_exchange_cert_file(index_);
    }

    pcsc::Winscard* sc_;
    std::string reader_;
    std::shared_ptr<PinCell> pin_;
    pcsc::ScContext context_ = 0;
    pcsc::ScHandle card_ = 0;
    std::uint32_t protocol_ = 0;
    MinidriverContext md_;
    bool has_container_ = false;
    std::uint8_t index_ = 0;
};

// One reconnect and one new try are made after a reset. The reconnect may settle on another
// protocol, so the module's context gets the new value. md_ must be acquired by then, which holds
// because open enters its first frame after acquire.
std::uint32_t Provider::begin() {
    std::uint32_t rc = sc_->begin_transaction(card_);
    if (rc == u(SCARD_W_RESET_CARD)) {
        if ((rc = sc_->reconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                 protocol_)))
            return rc;
        md_.data().protocol = protocol_;
        rc = sc_->begin_transaction(card_);
    }
    return rc;
}

// If begin fails there is no transaction to end; after it, an error from the PIN or the body still
// reaches end_transaction, and that error is what the caller gets. A body must not call public_key
// or another operation that uses frame, since those start a transaction of their own.
template <class F>
std::uint32_t Provider::frame(bool authenticate, F&& body) {
    if (std::uint32_t rc = begin()) return rc;
    std::uint32_t rc = 0;
    if (authenticate) {
        // The lock covers only the presentation; the body runs without it. With no PIN stored the
        // body is skipped.
        std::lock_guard g(pin_->lock);
        rc = pin_->pin.empty() ? NTE_SILENT_CONTEXT : md_->CardAuthenticateEx(ROLE_USER, 0, pin_->pin.span(), nullptr, nullptr);
    }
    if (!rc) rc = body();
    std::uint32_t disposition = SCARD_LEAVE_CARD;
    // If the module cannot drop the authentication, the card is reset instead, so that the next
    // user of the card does not find the PIN still presented.
    if (authenticate && md_->CardDeauthenticate(kUserName, 0) != 0) disposition = SCARD_RESET_CARD;
    (void)sc_->end_transaction(card_, disposition);
    return rc;
}

std::uint32_t Provider::read_map(std::vector<std::uint8_t>& map) {
    return md_->CardReadFile(szBASE_CSP_DIR, szCONTAINER_MAP_FILE, 0, map);
}

// Early returns may leave context_ or card_ open; the destructor closes them, so nothing is undone
// here.
std::uint32_t Provider::open(const std::string& guid, std::uint32_t flags) {
    if (std::uint32_t rc = sc_->establish_context(context_)) return rc;
    if (std::uint32_t rc = sc_->connect(context_, reader_.c_str(), SCARD_SHARE_SHARED,
                                        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, card_, protocol_))
        return rc;
    CardData data;
    if (std::uint32_t rc = sc_->get_attrib(card_, SCARD_ATTR_ATR_STRING, data.atr)) return rc;
    // The first card type of the answer to reset that names a card module.
    std::string module_path;
    for (const std::string& type : pcsc::ListCardTypes(data.atr)) {
        if (pcsc::GetCardTypeProviderName(type, pcsc::kProviderCardModule, module_path) == 0 && !module_path.empty()) {
            data.card_name = type;
            break;
        }
    }
    if (data.card_name.empty()) return u(SCARD_E_UNKNOWN_CARD);
    std::shared_ptr<CardModule> module;
    if (std::uint32_t rc = CardModule::load(module_path, module)) return rc;
    data.version = kCardDataVersionSeven;
    data.alloc = heap_alloc;
    data.realloc = heap_realloc;
    data.free = heap_free;
    data.winscard = sc_;
    data.context = context_;
    data.card = card_;
    data.protocol = protocol_;
    if (std::uint32_t rc = md_.acquire(std::move(module), std::move(data))) return rc;
    // Without a container name has_container_ stays false, and the key operations then answer
    // NTE_BAD_KEYSET.
    if (guid.empty()) return flags & CRYPT_VERIFYCONTEXT ? 0 : NTE_BAD_KEYSET;

    return frame(false, [&]() -> std::uint32_t {
        std::vector<std::uint8_t> map;
        if (std::uint32_t rc = read_map(map)) return rc;
        const std::vector<ContainerMapRecord> records = parse_container_map(map);
        // The position in the map is the container index, and index_ is one byte, so records past
        // 255 are not considered. GUIDs are compared without regard to case.
        for (std::size_t i = 0; i < records.size() && i < 256; ++i) {
            if ((records[i].flags & CONTAINER_MAP_VALID_CONTAINER) && strcasecmp(records[i].guid.c_str(), guid.c_str()) == 0) {
                if (flags & CRYPT_NEWKEYSET) return NTE_EXISTS;
                index_ = static_cast<std::uint8_t>(i);
                has_container_ = true;
                return 0;
            }
        }
        // This is tested before CRYPT_NEWKEYSET, so with both flags a missing container is neither
        // an error nor created.
        if (flags & CRYPT_VERIFYCONTEXT) return 0;
        if (!(flags & CRYPT_NEWKEYSET)) return NTE_BAD_KEYSET;
        // A new record in the first free place.
        std::size_t at = 0;
        while (at < records.size() && (records[at].flags & CONTAINER_MAP_VALID_CONTAINER)) ++at;
        // A limit of 39 characters leaves the last of the 40 places as a terminating zero.
        if (at >= 256 || guid.size() > 39) return NTE_BAD_KEYSET;
        ContainerMapRecord fresh{guid, CONTAINER_MAP_VALID_CONTAINER, 0, 0};
        const std::vector<std::uint8_t> record = container_map_record(fresh);
        // Two valid records, 172 bytes, grow to 258 before the new one is copied in at offset 172;
        // a free place inside the map leaves the size as it is.
        map.resize(std::max(map.size(), (at + 1) * kContainerMapRecordSize), 0);
        std::copy(record.begin(), record.end(), map.begin() + static_cast<std::ptrdiff_t>(at * kContainerMapRecordSize));
        // The PIN is presented only now, so opening an existing container needs none. The caller
        // cannot have set one on this context yet, so it has to come from another live context on
        // the same reader. Taking the lock here works because frame takes it only when it
        // authenticates itself.
        std::lock_guard g(pin_->lock);
        if (pin_->pin.empty()) return NTE_SILENT_CONTEXT;
        if (std::uint32_t rc = md_->CardAuthenticateEx(ROLE_USER, 0, pin_->pin.span(), nullptr, nullptr)) return rc;
        const std::uint32_t rc = md_->CardWriteFile(szBASE_CSP_DIR, szCONTAINER_MAP_FILE, 0, map);
        (void)md_->CardDeauthenticate(kUserName, 0);
        if (rc) return rc;
        index_ = static_cast<std::uint8_t>(at);
        has_container_ = true;
        return 0;
    });
}

// Uses a transaction of its own, so callers finish with it before they start theirs. An absent
// container and an empty blob both become NTE_NO_KEY, since a map record can exist before its
// keys: open writes new ones with key sizes of zero.
std::uint32_t Provider::public_key(std::uint32_t key_spec, std::vector<std::uint8_t>& modulus, std::uint32_t& e) {
    if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return NTE_BAD_TYPE;
    ContainerInfo info;
    std::uint32_t rc = frame(false, [&] { return md_->CardGetContainerInfo(index_, 0, info); });
    if (rc == u(SCARD_E_NO_KEY_CONTAINER)) return NTE_NO_KEY;
    if (rc) return rc;
    const std::vector<std::uint8_t>& blob =
        key_spec == AT_SIGNATURE ? info.signature_public_key : info.key_exchange_public_key;
    if (blob.empty()) return NTE_NO_KEY;
    std::uint32_t bits = 0;
    return parse_rsa_public_key_blob(blob, modulus, e, bits) ? 0 : NTE_BAD_DATA;
}

std::uint32_t Provider::gen_key(std::uint32_t key_spec, std::uint32_t flags) {
    if (!has_container_) return NTE_BAD_KEYSET;
    if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return NTE_BAD_ALGID;
    // The upper half of flags is the key size: 0x04000000 asks for 1024 bits and zero there gives
    // the default. The value fits the 16-bit field of the map.
    const std::uint32_t bits = (flags >> 16) ? (flags >> 16) : kDefaultBits;
    return frame(true, [&]() -> std::uint32_t {
        if (std::uint32_t rc = md_->CardCreateContainer(index_, CARD_CREATE_CONTAINER_KEY_GEN, key_spec, bits, {}))
            return rc;
        // The container map records the key's size.
        std::vector<std::uint8_t> map;
        // The map is read after the key is made, so that any change the module made to it
        // meanwhile is not overwritten by an older copy.
        if (std::uint32_t rc = read_map(map)) return rc;
        const std::size_t at = std::size_t(index_) * kContainerMapRecordSize;
        if (map.size() < at + kContainerMapRecordSize) return NTE_BAD_KEYSET;
        // The signature size lies at 82 in the record and the key-exchange size at 84; for index 2
        // and a signature key this is 2 * 86 + 82 = 254. The other size is left alone.
        const std::size_t field = at + (key_spec == AT_SIGNATURE ? 82 : 84);
        map[field] = static_cast<std::uint8_t>(bits);
        map[field + 1] = static_cast<std::uint8_t>(bits >> 8);
        return md_->CardWriteFile(szBASE_CSP_DIR, szCONTAINER_MAP_FILE, 0, map);
    });
}

std::uint32_t Provider::get_key_param(std::uint32_t key_spec, std::uint32_t param, std::vector<std::uint8_t>& out,
                                      std::uint32_t flags) {
    out.clear();
    if (!has_container_) return NTE_BAD_KEYSET;
    if (param != KP_CERTIFICATE) return NTE_BAD_TYPE;
    if (flags) return NTE_BAD_FLAGS;
    std::vector<std::uint8_t> modulus;
    std::uint32_t e = 0;
    // The key is looked for first, so a container without it reports NTE_NO_KEY and not a missing
    // certificate.
    if (std::uint32_t rc = public_key(key_spec, modulus, e)) return rc;
    const std::string file = cert_file(key_spec);
    const std::uint32_t rc = frame(false, [&] { return md_->CardReadFile(szBASE_CSP_DIR, file.c_str(), 0, out); });
    if (rc == u(SCARD_E_FILE_NOT_FOUND) || (rc == 0 && out.empty())) return u(SCARD_E_NO_SUCH_CERTIFICATE);
    return rc;
}

std::uint32_t Provider::set_key_param(std::uint32_t key_spec, std::uint32_t param, std::span<const std::uint8_t> value,
                                      std::uint32_t flags) {
    if (!has_container_) return NTE_BAD_KEYSET;
    if (param != KP_CERTIFICATE) return NTE_BAD_TYPE;
    if (flags) return NTE_BAD_FLAGS;
    if (value.empty()) return NTE_BAD_DATA;
    std::vector<std::uint8_t> modulus;
    std::uint32_t e = 0;
    // A certificate is stored only for a key that is on the card.
    if (std::uint32_t rc = public_key(key_spec, modulus, e)) return rc;
    const std::string file = cert_file(key_spec);
    return frame(true, [&]() -> std::uint32_t {
        std::uint32_t rc = md_->CardWriteFile(szBASE_CSP_DIR, file.c_str(), 0, value);
        // Writing is tried first, so an existing file is not created anew; a missing one is
        // created at the certificate's size and then written.
        if (rc == u(SCARD_E_FILE_NOT_FOUND)) {
            if ((rc = md_->CardCreateFile(szBASE_CSP_DIR, file.c_str(), static_cast<std::uint32_t>(value.size()),
                                          CardFileAccessCondition::EveryoneReadUserWriteAc)))
                return rc;
            rc = md_->CardWriteFile(szBASE_CSP_DIR, file.c_str(), 0, value);
        }
        return rc;
    });
}

std::uint32_t Provider::export_public_key_info(std::uint32_t key_spec, PublicKeyInfo& out) {
    if (!has_container_) return NTE_BAD_KEYSET;
    std::vector<std::uint8_t> modulus;
    std::uint32_t e = 0;
    if (std::uint32_t rc = public_key(key_spec, modulus, e)) return rc;
    // Most significant byte first: 65537 becomes 00 01 00 01.
    const std::uint8_t exponent[4] = {static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
                                      static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)};
    Buffer der;
    if (drv::rsa_public_key_der(modulus, exponent, der)) return NTE_BAD_DATA;
    out.algorithm = "1.2.840.113549.1.1.1";
    out.parameters = {0x05, 0x00};
    out.public_key.assign(der.data, der.data + der.size);
    return 0;
}

std::uint32_t Provider::sign_hash(const SmartCardHash& hash, std::uint32_t key_spec, std::uint32_t flags,
                                  std::vector<std::uint8_t>& signature) {
    signature.clear();
    if (!has_container_) return NTE_BAD_KEYSET;
    if (flags) return NTE_BAD_FLAGS;
    if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return NTE_BAD_ALGID;
    // The test for empty is needed by itself, because an unknown algorithm has size 0 and an empty
    // value would match it.
    if (hash.value.empty() || hash.value.size() != hash_size(hash.alg)) return NTE_BAD_HASH;
    CardSigningInfo info;
    info.container_index = index_;
    info.key_spec = key_spec;
    info.signing_flags = CARD_PADDING_INFO_PRESENT;
    info.hash_alg = hash.alg;
    // The interface takes the hash least significant byte first. The signature below is passed on
    // in the module's order, without being turned round.
    info.data.assign(hash.value.rbegin(), hash.value.rend());
    info.padding_info.algorithm = hash_name(hash.alg);
    info.padding_type = CARD_PADDING_PKCS1;
    const std::uint32_t rc = frame(true, [&] { return md_->CardSignData(info); });
    if (rc) return rc;
    signature = std::move(info.signed_data);
    return 0;
}

} // namespace

std::uint32_t SmartCardHash::set_hash_param(std::uint32_t param, std::span<const std::uint8_t> v, std::uint32_t flags) {
    if (param != HP_HASHVAL) return NTE_BAD_TYPE;
    if (flags) return NTE_BAD_FLAGS;
    // alg fixes the length, so create_hash must come first; SHA-256 takes exactly 32 bytes.
    if (v.size() != hash_size(alg)) return NTE_BAD_LEN;
    value.assign(v.begin(), v.end());
    return 0;
}

std::uint32_t SmartCardAcquireContext(SmartCardContext& out, const std::string& container,
                                      const std::string& provider, std::uint32_t prov_type, std::uint32_t flags,
                                      pcsc::Winscard* winscard) {
    // Cleared first, so that a failed call leaves no earlier context in out.
    out.reset();
    if (strcasecmp(provider.c_str(), kSmartCardProviderName) != 0) return NTE_KEYSET_NOT_DEF;
    if (prov_type != PROV_RSA_FULL) return NTE_PROV_TYPE_NOT_DEF;
    std::string reader, guid;
    if (!split_container(container, reader, guid)) return NTE_BAD_KEYSET;
    if (!winscard) winscard = pcsc::pcsc_lite_winscard().get();
    auto* p = new Provider(winscard, reader);
    // Ownership is taken before open can fail, so a connection made part way is closed on the
    // error return.
    SmartCardContext held(p);
    if (std::uint32_t rc = p->open(guid, flags)) return rc;
    out = std::move(held);
    return 0;
}

// Builds the form that split_container takes apart; a reader name with a backslash in it would be
// cut there.
std::string qualified_container_name(const std::string& reader, const std::string& guid) {
    return "\\\\.\\" + reader + "\\" + guid;
}

} // namespace vesk::md
