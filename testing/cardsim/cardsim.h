#pragma once
// The card simulator's model kit (test code only): APDUs and their log, the
// card model base, an ISO 7816-4 file tree with access conditions, PIN
// objects with try counters and unblocking codes, RSA key slots computed
// with libcrypto, and the generic model "iso".
//
// A family model derives from CardModel (or IsoModel) and answers the APDUs
// of its family's tables; the file tree, PINs and key slots are its parts.
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::cardsim {

using Bytes = std::vector<std::uint8_t>;

// Status words.
inline constexpr std::uint16_t kSwOk = 0x9000;
inline constexpr std::uint16_t kSwWrongLength = 0x6700;
inline constexpr std::uint16_t kSwSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kSwBlocked = 0x6983;
inline constexpr std::uint16_t kSwConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kSwNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kSwWrongData = 0x6A80;
inline constexpr std::uint16_t kSwFileNotFound = 0x6A82;
inline constexpr std::uint16_t kSwRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kSwWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kSwReferenceNotFound = 0x6A88;
inline constexpr std::uint16_t kSwWrongOffset = 0x6B00;
inline constexpr std::uint16_t kSwInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kSwClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kSwWrongTries = 0x63C0; // | tries left

// One command APDU, short or extended.
struct Apdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    // Absent for cases 1 and 3; 0 stands for the maximum (256 short, 65536 extended).
    std::optional<std::uint32_t> le;
    bool extended = false;

    // Null for bytes that are no well-formed command.
    static std::optional<Apdu> parse(const Bytes& raw);
    // The most response bytes the command accepts.
    std::size_t max_response() const;
};

Bytes response(std::uint16_t sw, const Bytes& data = {});
std::uint16_t status_of(const Bytes& response);

// Every APDU a model saw, with its response, in order; safe to read while
// other threads transmit.
class ApduLog {
public:
    struct Entry {
        std::uint64_t number; // 1, 2, ...
        Bytes command;
        Bytes response;
    };
    void add(const Bytes& command, const Bytes& response);
    std::vector<Entry> entries() const;
    std::uint64_t count() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    std::uint64_t next_ = 1;
};

// A card: its answer to reset, its APDUs, a warm reset that clears the
// security state, and power off. Thread-safe: one APDU at a time.
class CardModel {
public:
    virtual ~CardModel() = default;
    virtual Bytes atr() const = 0;
    // Logs the command and its response; a card that is off answers nothing.
    // A model that stands for a card elsewhere passes the command on instead.
    virtual Bytes transmit(const Bytes& apdu);
    // Warm reset: powered again, verified PINs and selections forgotten.
    void reset();
    void power_off();
    bool powered() const;
    ApduLog& log() noexcept { return log_; }
    // A test's answer in place of the card's for the commands it picks (it
    // returns none for the others); logged like the card's own. Null: none.
    using Interceptor = std::function<std::optional<Bytes>(const Apdu&)>;
    void set_interceptor(Interceptor interceptor);

protected:
    virtual Bytes process(const Apdu& apdu) = 0;
    virtual void clear_security_state() = 0;

private:
    mutable std::recursive_mutex lock_;
    bool powered_ = true;
    ApduLog log_;
    Interceptor interceptor_;
};

// Who may do something to a file: anybody, the holder of a verified PIN, nobody.
struct Access {
    enum Kind { always, pin, never } kind = always;
    std::uint8_t pin_ref = 0;
    static Access by_pin(std::uint8_t ref) { return {pin, ref}; }
};

struct FileNode {
    enum Kind { df, transparent, records } kind = df;
    std::uint16_t fid = 0;
    Bytes content;             // transparent EFs
    std::vector<Bytes> list;   // record EFs, record 1 first
    Access read, update;
    FileNode* parent = nullptr;
    std::vector<std::unique_ptr<FileNode>> children;
};

// The file tree below the MF (3F00), with the current DF and EF.
class FileSystem {
public:
    FileSystem();
    FileNode& mf() noexcept { return *mf_; }
    FileNode& add_df(FileNode& parent, std::uint16_t fid);
    FileNode& add_ef(FileNode& parent, std::uint16_t fid, Bytes content, Access read = {}, Access update = {});
    FileNode& add_record_ef(FileNode& parent, std::uint16_t fid, std::vector<Bytes> records, Access read = {},
                            Access update = {});
    // A child of the current DF, the current DF itself, its parent or the MF;
    // null when none has the identifier.
    FileNode* select_fid(std::uint16_t fid);
    // Identifiers from the MF (from_mf) or from the current DF, pairs of bytes.
    FileNode* select_path(const Bytes& path, bool from_mf);
    FileNode* current_df() const noexcept { return df_; }
    FileNode* current_ef() const noexcept { return ef_; }
    void reset() noexcept;

private:
    void make_current(FileNode* n) noexcept;
    std::unique_ptr<FileNode> mf_;
    FileNode* df_;
    FileNode* ef_ = nullptr;
};

// A PIN with its try counter and, optionally, an unblocking code with its own.
class Pin {
public:
    Pin(std::string value, int tries, std::string unblock = {}, int unblock_tries = 0);
    // 9000, 63Cx with the tries left, or 6983 when blocked.
    std::uint16_t verify(const Bytes& candidate);
    // The status without a try (63Cx, or 9000 when verified).
    std::uint16_t status() const;
    std::uint16_t change(const Bytes& old_value, const Bytes& new_value);
    // Checks the unblocking code; on success sets the new PIN and refills the tries.
    std::uint16_t unblock(const Bytes& code, const Bytes& new_value);
    bool verified() const noexcept { return verified_; }
    void forget() noexcept { verified_ = false; }
    int tries_left() const noexcept { return left_; }
    int unblock_tries_left() const noexcept { return unblock_left_; }
    std::size_t length() const noexcept { return value_.size(); }
    std::size_t unblock_length() const noexcept { return unblock_.size(); }

private:
    Bytes value_, unblock_;
    int max_, left_, unblock_max_, unblock_left_;
    bool verified_ = false;
};

// An RSA key of a card, generated or loaded from a PEM file.
class RsaKeySlot {
public:
    static std::unique_ptr<RsaKeySlot> generate(int bits);
    static std::unique_ptr<RsaKeySlot> from_pem(const std::string& path);
    ~RsaKeySlot();
    RsaKeySlot(const RsaKeySlot&) = delete;
    RsaKeySlot& operator=(const RsaKeySlot&) = delete;

    // The raw private-key operation on a block of key length; empty on failure.
    Bytes private_raw(const Bytes& block) const;
    std::size_t bytes() const;
    // The big-endian magnitudes of modulus and public exponent.
    bool public_numbers(Bytes& modulus, Bytes& exponent) const;
    // SubjectPublicKeyInfo DER and the PEM files openssl reads.
    Bytes public_der() const;
    bool write_public_pem(const std::string& path) const;
    bool write_private_pem(const std::string& path) const;
    // The key itself, for issuing test certificates over it.
    EVP_PKEY* evp() const noexcept { return key_; }

private:
    explicit RsaKeySlot(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_;
};

// The generic model: a file tree, PINs by reference, RSA keys by reference.
//   00 A4 SELECT (P1 00 by identifier, 08 path from the MF, 09 path from the DF)
//   00 B0 READ BINARY, 00 D6 UPDATE BINARY (15-bit offset in P1 P2)
//   00 B2 READ RECORD (P1 record, P2 04 the current EF)
//   00 20 VERIFY (P2 PIN reference; no data asks the status)
//   00 24 CHANGE REFERENCE DATA (P2 reference; data old PIN then new PIN)
//   00 2C RESET RETRY COUNTER (P1 00; data unblocking code then new PIN)
//   00 22 41 B6 MSE SET (data 84 01 key reference), 00 2A 9E 9A PSO COMPUTE
//         DIGITAL SIGNATURE of a whole block with the key's PIN verified
//   80 EE the test echo: answers its data, short or extended
class IsoModel : public CardModel {
public:
    IsoModel();
    Bytes atr() const override { return atr_; }
    void set_atr(Bytes atr) { atr_ = std::move(atr); }
    FileSystem& files() noexcept { return files_; }
    // The PIN of a reference; a key may need one verified.
    Pin& add_pin(std::uint8_t ref, Pin pin);
    Pin* pin(std::uint8_t ref);
    RsaKeySlot& add_key(std::uint8_t ref, std::unique_ptr<RsaKeySlot> key, std::uint8_t pin_ref);
    RsaKeySlot* key(std::uint8_t ref);

protected:
    Bytes process(const Apdu& apdu) override;
    void clear_security_state() override;
    bool allowed(const Access& a);

private:
    Bytes select(const Apdu& a);
    Bytes read_binary(const Apdu& a);
    Bytes update_binary(const Apdu& a);
    Bytes read_record(const Apdu& a);
    Bytes verify(const Apdu& a);
    Bytes change(const Apdu& a);
    Bytes unblock(const Apdu& a);
    Bytes manage_env(const Apdu& a);
    Bytes sign(const Apdu& a);

    Bytes atr_;
    FileSystem files_;
    std::map<std::uint8_t, Pin> pins_;
    struct KeyEntry {
        std::unique_ptr<RsaKeySlot> key;
        std::uint8_t pin_ref;
    };
    std::map<std::uint8_t, KeyEntry> keys_;
    std::optional<std::uint8_t> current_key_;
};

} // namespace vesk::cardsim
