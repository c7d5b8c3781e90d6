#pragma once
// Error codes, the per-thread error record and named counters.
//
// A failing function returns VeskReportError(code, "detail %s", ...), which
// records "<table text> <detail>" for the thread and hands the code back; a
// function that failed because a callee failed returns VeskChainError(...)
// instead, which keeps the callee's text as " [ <code> : <text>]" behind the
// new one. VeskGetErrorDesc gives the calling thread's last text.
//
// Codes without a table row are valid too (sCom 100-128, ASN.1 1050-1056,
// the registry layer's small codes): they are recorded with the caller's
// text alone.
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

// --- General
inline constexpr std::uint32_t E_NOT_FOUND = 3;
inline constexpr std::uint32_t E_INVALID_PARAMETER = 500;
inline constexpr std::uint32_t E_ACCESS_DENIED = 501;
inline constexpr std::uint32_t E_INTERNAL = 502;
inline constexpr std::uint32_t E_NOT_SUPPORTED = 503;
inline constexpr std::uint32_t E_DATA_ERROR = 504;
inline constexpr std::uint32_t E_ITERATOR_ERROR = 505;
inline constexpr std::uint32_t E_REGISTRY_ERROR = 506;
inline constexpr std::uint32_t E_NOT_IMPLEMENTED = 507;
inline constexpr std::uint32_t E_ALREADY_EXISTS = 508;
inline constexpr std::uint32_t E_HEX_TO_BUFFER_FAIL = 509;
inline constexpr std::uint32_t E_PARSE_TIME = 510;
inline constexpr std::uint32_t E_NO_MEMORY = 511;
inline constexpr std::uint32_t E_REMOTE_ERROR = 512;
// --- Algorithms
inline constexpr std::uint32_t E_ALG_NOT_FOUND = 1000;
inline constexpr std::uint32_t E_INVALID_KEY_SIZE = 1001;
inline constexpr std::uint32_t E_INVALID_KEY = 1001; // shares 1001; reports as E_INVALID_KEY_SIZE
inline constexpr std::uint32_t E_INVALID_ICV_SIZE = 1002;
inline constexpr std::uint32_t E_DIGEST_ERROR = 1003;
inline constexpr std::uint32_t E_BAD_CALL_ORDER = 1004;
inline constexpr std::uint32_t E_WRONG_KEY = 1005;
inline constexpr std::uint32_t E_CREATE_KEY_ERROR = 1007;
inline constexpr std::uint32_t E_LOAD_PUBLIC_KEY = 1008;
inline constexpr std::uint32_t E_LOAD_PRIVATE_KEY = 1009;
inline constexpr std::uint32_t E_ALG_SIGNATURE_VERIFICATION_ERROR = 1012;
inline constexpr std::uint32_t E_ALG_BAD_PARAM = 1013;
inline constexpr std::uint32_t E_WRAP_TO_LONG = 1014;
inline constexpr std::uint32_t E_UNWRAP_ERROR = 1015;
inline constexpr std::uint32_t E_BAD_ALG_PARAM = 1016;
// An algorithm the suite does not offer, named by a message (the text names its OID).
inline constexpr std::uint32_t E_UNSUPPORTED_ALG = 1017;
// --- Quote verification
inline constexpr std::uint32_t E_QUOTE_NOT_APPROVED = 5101;
inline constexpr std::uint32_t E_QUOTE_DATA_ERROR = 5102;
inline constexpr std::uint32_t E_QUOTE_SIGNATURE_DATA_ERROR = 5103;
inline constexpr std::uint32_t E_QUOTE_MISSING = 5104;
inline constexpr std::uint32_t E_QUOTE_SIGNATURE_VERIFICATION_ERROR = 5105;
inline constexpr std::uint32_t E_QUOTE_INCORRECT_USAGE = 5106;
inline constexpr std::uint32_t E_QUOTE_VERIFICATION_ERROR = 5107;
// --- Cards and readers
inline constexpr std::uint32_t E_CARD_ERROR = 5500;
inline constexpr std::uint32_t E_CARD_NO_CARD = 5501;
inline constexpr std::uint32_t E_CARD_NO_READER = 5502;
inline constexpr std::uint32_t E_FAILED_TO_START_CARDSERVER = 5503;
inline constexpr std::uint32_t E_READER_NOT_FOUND = 5504;
inline constexpr std::uint32_t E_CANT_DETECT_CARDTYPE = 5505;
inline constexpr std::uint32_t E_FILE_NOT_FOUND = 5506;
inline constexpr std::uint32_t E_CORRUPT_DATA = 5508;
inline constexpr std::uint32_t E_CARD_WRONG_AUTHPIN = 5510;
inline constexpr std::uint32_t E_CARD_WRONG_SIGNPIN = 5511;
inline constexpr std::uint32_t E_CARD_WRONG_PUK = 5512;
inline constexpr std::uint32_t E_CARD_WRONG_IK = 5513;
inline constexpr std::uint32_t E_CARD_AUTHPIN_FULL = 5514;
inline constexpr std::uint32_t E_CARD_SIGNPIN_FULL = 5515;
inline constexpr std::uint32_t E_CARD_AUTH_PIN_NEEDED = 5516;
inline constexpr std::uint32_t E_CARD_SIGN_PIN_NEEDED = 5517;
inline constexpr std::uint32_t E_CARD_MANKEY_NEEDED = 5518;
inline constexpr std::uint32_t E_CARD_AUTHPIN_BLOCKED = 5519;
inline constexpr std::uint32_t E_CARD_SIGNPIN_BLOCKED = 5520;
inline constexpr std::uint32_t E_CARD_MANKEY_BLOCKED = 5521;
inline constexpr std::uint32_t E_CARD_UNKNOWN = 5530;
inline constexpr std::uint32_t E_CARD_BLOCKED = 5531;
inline constexpr std::uint32_t E_CARD_FULL = 5532;
inline constexpr std::uint32_t E_CARD_WRITE_ERASE = 5534;
inline constexpr std::uint32_t E_CARD_PCSC = 5640;
inline constexpr std::uint32_t E_CARD_SCARD_READER = 5642;
inline constexpr std::uint32_t E_CARD_READER_LOCKED = 5644;
// --- Certificates, verification and stores
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_NO_CHAIN = 5001;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_NOT_TRUSTED = 5002;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_PATHLEN_CONSTRAINTS_FAILED = 5003;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_EXPIRED = 5004;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED = 5005;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_POLICY_FAILED = 5006;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED = 5007;
inline constexpr std::uint32_t E_VERIFY_REVSTATUS_UNDETERMINED = 5008;
inline constexpr std::uint32_t E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH = 5009;
inline constexpr std::uint32_t E_VERIFY_REVOKED = 5010;
inline constexpr std::uint32_t E_VERIFY_ONHOLD = 5011;
inline constexpr std::uint32_t E_VERIFY_REJECTED = 5012;
inline constexpr std::uint32_t E_CERT_ISSUER_NOT_FOUND = 5013;
inline constexpr std::uint32_t E_CERT_VALUE_MISSING = 5014;
inline constexpr std::uint32_t E_CERT_PARSE_ERROR = 5015;
inline constexpr std::uint32_t E_AVA_NOT_FOUND = 5016;
inline constexpr std::uint32_t E_TIME_ERROR = 5017;
inline constexpr std::uint32_t E_EXTENSTION_NOT_FOUND = 5018;
inline constexpr std::uint32_t E_CERT_NOT_YET_VALID = 5019;
inline constexpr std::uint32_t E_CERT_EXPIRED = 5020;
inline constexpr std::uint32_t E_CERT_ATTR_NOT_FOUND = 5021;
inline constexpr std::uint32_t E_ATTR_DATA_ERROR = 5022;
inline constexpr std::uint32_t E_CERT_NOT_TRUSTED = 5023;
inline constexpr std::uint32_t E_CERT_FAILED_TO_BUILD_CHAIN = 5024;
inline constexpr std::uint32_t E_VERIFY_CERTIFICATE_SIGNATURE = 5026;
inline constexpr std::uint32_t E_STORE_ERROR = 5027;
inline constexpr std::uint32_t E_UNSUPPORTED_CDP = 5028;
inline constexpr std::uint32_t E_CRL_BAD_DELTA = 5029;
inline constexpr std::uint32_t E_PROVIDER_ERROR = 5030;
inline constexpr std::uint32_t E_CERT_DECODE_ERROR = 5031;
// --- State, logon, PKCS#12 and tokens
inline constexpr std::uint32_t E_STATE_ERROR = 7000;
inline constexpr std::uint32_t E_NO_PIN = 7001;
inline constexpr std::uint32_t E_INVALID_PAC = 7002;
inline constexpr std::uint32_t E_USER_NOT_FOUND = 7003;
inline constexpr std::uint32_t E_AUTHENTICATION = 7004;
inline constexpr std::uint32_t E_INVALID_VERSION = 7005;
inline constexpr std::uint32_t E_INVALID_PROTECTION = 7006;
inline constexpr std::uint32_t E_INVALID_MAC_ALG = 7007;
inline constexpr std::uint32_t E_INVALID_MAC = 7008;
inline constexpr std::uint32_t E_FORMAT_ERROR = 7009;
inline constexpr std::uint32_t E_INVALID_ENC_ALG = 7010;
inline constexpr std::uint32_t E_INVALID_KEY_TYPE = 7011;
inline constexpr std::uint32_t E_INVALID_CERT = 7012;
inline constexpr std::uint32_t E_INVALID_DATA = 7013;
inline constexpr std::uint32_t E_INVALID_BAG_TYPE = 7014;
inline constexpr std::uint32_t E_INVALID_SAFE_TYPE = 7015;
inline constexpr std::uint32_t E_INVALID_ATTR_TYPE = 7016;
inline constexpr std::uint32_t E_WRONG_PASSWORD = 7017;
inline constexpr std::uint32_t E_SIGN_ERROR = 7018;
inline constexpr std::uint32_t E_MECHANISM_ERROR = 7019;
inline constexpr std::uint32_t E_VERIFICATION_ERROR = 7023;
inline constexpr std::uint32_t E_NO_USER_LOGGED_ON = 7024;
inline constexpr std::uint32_t E_TOKEN_ERROR = 7025;
inline constexpr std::uint32_t E_CONTENT_NOT_FOUND = 7026;
inline constexpr std::uint32_t E_INVALID_EXT_SIG = 7027;
// --- Directory
inline constexpr std::uint32_t E_DIRECTORY_ERROR = 6301;
inline constexpr std::uint32_t E_UNKNOWN_CREDENTIALS = 6302;
inline constexpr std::uint32_t E_INVALID_CREDENTIALS = 6303;
inline constexpr std::uint32_t E_INAPPROPRIATE_AUTH = 6304;
inline constexpr std::uint32_t E_NO_SUCH_OBJECT = 6305;
inline constexpr std::uint32_t E_SERVER_DOWN = 6306;
inline constexpr std::uint32_t E_NO_SUCH_VALUE = 6307;
inline constexpr std::uint32_t E_ATTRIBUTE_ALREADY_EXISTS = 6308;
inline constexpr std::uint32_t E_NO_SUCH_ATTRIBUTE = 6309;
inline constexpr std::uint32_t E_BIND_ERROR = 6310;
// --- Encryption and decryption
inline constexpr std::uint32_t E_DECRYPT_ERROR = 6000;
inline constexpr std::uint32_t E_ENCRYPT_ERROR = 6001;
inline constexpr std::uint32_t E_INVALID_NAME = 6003;
inline constexpr std::uint32_t E_NO_RECIPIENTS = 6004;
inline constexpr std::uint32_t E_FAILED_RECCERT_VERIFY = 6005;
inline constexpr std::uint32_t E_NO_CONTENT = 6006;
// --- Privilege attribute certificates and certification authority
inline constexpr std::uint32_t E_PAC_VERIFY_ERROR = 6500;
inline constexpr std::uint32_t E_INVALID_ID = 6501;
inline constexpr std::uint32_t E_CA_DB_NOT_OPEN = 6502;
inline constexpr std::uint32_t E_GENERAL_CA_ERROR = 6503;
inline constexpr std::uint32_t E_REQUEST_CANCELLED = 6504;
inline constexpr std::uint32_t E_INVALID_POLICY = 6505;
inline constexpr std::uint32_t E_INVALID_REQUEST_TYPE = 6506;
inline constexpr std::uint32_t E_PAC_DECODE_ERROR = 6507;
// --- User interface and installation
inline constexpr std::uint32_t E_WAIT_CARD_CANCEL = 6600;
inline constexpr std::uint32_t E_USER_CANCELED = 6601;
inline constexpr std::uint32_t E_NOT_INSTALLED = 6602;
inline constexpr std::uint32_t E_INSTALL_FAILED = 6603;
inline constexpr std::uint32_t E_ATTACH_THREAD_FAILED = 6604;
inline constexpr std::uint32_t E_DIALOG_FAILED = 6605;
inline constexpr std::uint32_t E_CRED_NOT_READY = 6606;
// --- Logon
inline constexpr std::uint32_t E_LOGON_FAILED = 6700;
// --- SSL
inline constexpr std::uint32_t E_SSL_NO_ENGINE = 6800;
inline constexpr std::uint32_t E_SSL_HANDSHAKE_ERROR = 6801;
// --- VHSM
inline constexpr std::uint32_t E_VHSM_INTERNAL = 6900;
inline constexpr std::uint32_t E_VHSM_CONFIG = 6901;
inline constexpr std::uint32_t E_VHSM_NETWORK = 6902;
inline constexpr std::uint32_t E_VHSM_WRONG_ANS = 6903;
inline constexpr std::uint32_t E_VHSM_WRONG_USAGE = 6904;
inline constexpr std::uint32_t E_VHSM_NO_SESSION = 6905;
inline constexpr std::uint32_t E_VHSM_CRYPT = 6906;
inline constexpr std::uint32_t E_VHSM_ENC = 6907;
inline constexpr std::uint32_t E_VHSM_DEC = 6908;
inline constexpr std::uint32_t E_VHSM_CERT = 6909;
inline constexpr std::uint32_t E_VHSM_KRAPI = 6910;
// --- STAGE
inline constexpr std::uint32_t E_STAGE_INTERNAL = 7100;
inline constexpr std::uint32_t E_STAGE_UNAUTHORIZED = 7101;

class ISecCredentials;

} // namespace vesk

// One row of the error table.
struct VeskErrorEntry {
    std::uint32_t code;
    const char* symbol; // "E_..."
    const char* text;   // may be ""
};

// Number of rows, not counting the terminating {0, null, null} row.
inline constexpr std::size_t kVeskErrorTableRows = 166;

// Named counters, ordered by plain byte comparison of their names.
using VeskStatisticMap = std::map<std::string, std::uint32_t>;

// One element of the list that VeskStatisticGet fills; owns its name (a
// library string, copied with VeskStringDup).
struct VESK_EXPORT VeskStatisticEntry {
    char* name = nullptr;
    std::uint32_t value = 0;

    VeskStatisticEntry() = default;
    VeskStatisticEntry(const char* n, std::uint32_t v);
    VeskStatisticEntry(const VeskStatisticEntry& o);
    VeskStatisticEntry(VeskStatisticEntry&& o) noexcept;
    VeskStatisticEntry& operator=(const VeskStatisticEntry& o);
    VeskStatisticEntry& operator=(VeskStatisticEntry&& o) noexcept;
    ~VeskStatisticEntry();
};
using VeskStatisticList = std::vector<VeskStatisticEntry>;

inline constexpr std::int32_t kVeskStatProcess = 1;
inline constexpr std::int32_t kVeskStatThread = 2;

// The per-thread record, made on first use and freed when the thread ends
// (any thread, however it was started).
struct VeskThreadState {
    std::uint32_t last_error = 0;
    char* last_error_text = nullptr; // library string, owned
    // The credentials the thread acts for, and those that were current before
    // each nested impersonation (most recent at the back). Held through the
    // IBase slots of their vesk::ISecCredentials interface pointers (the
    // credential code converts with static_cast).
    sComMember<IBase> impersonated;
    std::vector<sComMember<IBase>> saved_impersonations;
    VeskStatisticMap statistics;

    VeskThreadState() = default;
    VeskThreadState(const VeskThreadState&) = delete;
    VeskThreadState& operator=(const VeskThreadState&) = delete;
    ~VeskThreadState();
};

namespace vesk {
// The calling thread's record; with `create` it is made when missing. Null
// when there is none (or it cannot be made, or the thread is ending).
VeskThreadState* thread_state(bool create);
} // namespace vesk

extern "C" {

// Rows in table order, then {0, null, null}.
VESK_EXPORT extern const VeskErrorEntry VeskErrorTable[kVeskErrorTableRows + 1];

// Records code and "<table text> <detail>" for the calling thread; returns
// the code.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskReportError(std::uint32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// As VeskReportError, then " [ <previous code> : <previous text>]".
[[nodiscard]] VESK_EXPORT std::uint32_t VeskChainError(std::uint32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The calling thread's last error text; "" when there is none. Valid until
// the thread's next error (or sCom reply); not to be freed.
VESK_EXPORT const char* VeskGetErrorDesc();

// Scope 1: the process's counters; 2: the calling thread's. Other scopes:
// 500 "Bad scope".
[[nodiscard]] VESK_EXPORT std::uint32_t VeskStatisticClear(std::int32_t scope);
[[nodiscard]] VESK_EXPORT std::uint32_t VeskStatisticAdd(std::int32_t scope, const char* name,
                                                         std::uint32_t amount);
// Replaces the list's contents with the counters in name order.
[[nodiscard]] VESK_EXPORT std::uint32_t VeskStatisticGet(std::int32_t scope, VeskStatisticList& list);

} // extern "C"

namespace vesk {
// The table row of a code (the first one), or null.
const VeskErrorEntry* find_error(std::uint32_t code) noexcept;

// VeskReportError / VeskChainError for callers that have a va_list.
[[nodiscard]] std::uint32_t report_error_v(std::uint32_t code, const char* format, va_list args);
[[nodiscard]] std::uint32_t chain_error_v(std::uint32_t code, const char* format, va_list args);

// Replaces the calling thread's last error code and text as they stand
// (no table text, no trace): for a record that arrives from another thread,
// such as the error of an sCom reply. Null text leaves the record without one.
void set_thread_error(std::uint32_t code, const char* text);
} // namespace vesk
