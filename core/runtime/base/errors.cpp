// The error table, the per-thread error record and the named counters.
#include "core/runtime/base/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>

#include "core/runtime/base/strings.h"
#include "core/runtime/os/trace.h"

// Turns error codes into a text kept per thread, and keeps named counters per thread or per
// process. A report formats the caller's text, puts the table's text for the code before it,
// replaces the thread's record, traces the message and returns the code, so a caller can report
// and return in one statement. thread_state() is the way to the record: it creates it on demand
// and yields null once the thread is ending, which its users must handle. Counter calls go through
// select_map(), which also takes the lock for the process scope. Searches of this table stop at
// the row with a null symbol, so that row must stay last.
extern "C" VESK_EXPORT const VeskErrorEntry VeskErrorTable[kVeskErrorTableRows + 1] = {
    {3, "E_NOT_FOUND", "Not Found"},
    {500, "E_INVALID_PARAMETER", "Invalid parameter"},
    {501, "E_ACCESS_DENIED", "Access denied"},
    {502, "E_INTERNAL", "Internal error"},
    {503, "E_NOT_SUPPORTED", "Not supported"},
    {504, "E_DATA_ERROR", "Data error"},
    {505, "E_ITERATOR_ERROR", "Bad iterator"},
    {506, "E_REGISTRY_ERROR", "Registry error"},
    {507, "E_NOT_IMPLEMENTED", "Not implemented"},
    {508, "E_ALREADY_EXISTS", "Already exists"},
    {509, "E_HEX_TO_BUFFER_FAIL", "HexToBuffer failed"},
    {510, "E_PARSE_TIME", "Failed to parse Time string"},
    {511, "E_NO_MEMORY", "Failed to allocate memory"},
    {512, "E_REMOTE_ERROR", "The remote end returned an error"},
    {1000, "E_ALG_NOT_FOUND", "Failed to locate algorithm"},
    {1001, "E_INVALID_KEY_SIZE", "Invalid key size"},
    {1001, "E_INVALID_KEY", "Invalid key value"},
    {1002, "E_INVALID_ICV_SIZE", "ICV is of wrong length"},
    {1003, "E_DIGEST_ERROR", "Digest error"},
    {1004, "E_BAD_CALL_ORDER", "Bad call order"},
    {1005, "E_WRONG_KEY", "Wrong key"},
    {1007, "E_CREATE_KEY_ERROR", "Failed to create RSA key"},
    {1008, "E_LOAD_PUBLIC_KEY", "Failed to load public key"},
    {1009, "E_LOAD_PRIVATE_KEY", "Failed to load private key"},
    {1012, "E_ALG_SIGNATURE_VERIFICATION_ERROR", "Failed to verify signature"},
    {1013, "E_ALG_BAD_PARAM", "Bad parameter for algorithm"},
    {1014, "E_WRAP_TO_LONG", "Data to wrap is to long"},
    {1015, "E_UNWRAP_ERROR", "Failed to unwrap"},
    {1016, "E_BAD_ALG_PARAM", "Bad algorithm parameters"},
    {1017, "E_UNSUPPORTED_ALG", "Unsupported algorithm"},
    {5101, "E_QUOTE_NOT_APPROVED", "Quote hash isn't approved"},
    {5102, "E_QUOTE_DATA_ERROR", "Quote data error"},
    {5103, "E_QUOTE_SIGNATURE_DATA_ERROR", "Bad sign data"},
    {5104, "E_QUOTE_MISSING", "Quote missing"},
    {5105, "E_QUOTE_SIGNATURE_VERIFICATION_ERROR", "Failed to verify quote signature"},
    {5106, "E_QUOTE_INCORRECT_USAGE", "Incorrect extension"},
    {5107, "E_QUOTE_VERIFICATION_ERROR", "Failed to verify quote"},
    {5500, "E_CARD_ERROR", "Smart card error"},
    {5501, "E_CARD_NO_CARD", "No card present"},
    {5502, "E_CARD_NO_READER", "No reader present"},
    {5503, "E_FAILED_TO_START_CARDSERVER", "Card server failed to start within timeout"},
    {5504, "E_READER_NOT_FOUND", "The named reader is not present"},
    {5505, "E_CANT_DETECT_CARDTYPE", "Can't detect card type"},
    {5506, "E_FILE_NOT_FOUND", "File/Directory was not found"},
    {5508, "E_CORRUPT_DATA", "Part of data is missing/or has wrong format"},
    {5510, "E_CARD_WRONG_AUTHPIN", "Wrong authentication PIN"},
    {5511, "E_CARD_WRONG_SIGNPIN", "Wrong signature PIN"},
    {5512, "E_CARD_WRONG_PUK", "Wrong PUK"},
    {5513, "E_CARD_WRONG_IK", "Wrong administration key"},
    {5514, "E_CARD_AUTHPIN_FULL", "The Auth PIN file is full (No space left)"},
    {5515, "E_CARD_SIGNPIN_FULL", "The Sign PIN file is full (No space left)"},
    {5516, "E_CARD_AUTH_PIN_NEEDED", "Auth PIN needed to perform the card operation"},
    {5517, "E_CARD_SIGN_PIN_NEEDED", "Sign PIN needed to perform the card operation"},
    {5518, "E_CARD_MANKEY_NEEDED", "Admin PIN needed to perform the card operation"},
    {5519, "E_CARD_AUTHPIN_BLOCKED", "Auth PIN is blocked"},
    {5520, "E_CARD_SIGNPIN_BLOCKED", "Sign PIN is blocked"},
    {5521, "E_CARD_MANKEY_BLOCKED", "IK/Manager key is blocked."},
    {5530, "E_CARD_UNKNOWN", "Unknown type of card"},
    {5531, "E_CARD_BLOCKED", "Too many wrong PIN codes"},
    {5532, "E_CARD_FULL", "The card is full, no free space"},
    {5534, "E_CARD_WRITE_ERASE", "Failure when updating card"},
    {5640, "E_CARD_PCSC", "The PCSC module is not accessable/available"},
    {5642, "E_CARD_SCARD_READER", "All errors that concerns readers in PCSC module"},
    {5644, "E_CARD_READER_LOCKED", "The smart card reader is locked"},
    {5001, "E_VERIFY_CERTIFICATE_NO_CHAIN", "Could not find a certificate chain"},
    {5002, "E_VERIFY_CERTIFICATE_NOT_TRUSTED", "Root of found certificate chain was not trusted"},
    {5003, "E_VERIFY_CERTIFICATE_PATHLEN_CONSTRAINTS_FAILED", "Check of certificate chain path length contraints failed"},
    {5004, "E_VERIFY_CERTIFICATE_EXPIRED", "Certificate was expired (or not yet valid)"},
    {5005, "E_VERIFY_CERTIFICATE_BASIC_CONSTRAINTS_FAILED", "Basic constraints check failed"},
    {5006, "E_VERIFY_CERTIFICATE_POLICY_FAILED", "Check of certificate policy failed"},
    {5007, "E_VERIFY_CERTIFICATE_NAME_CONSTRAINTS_FAILED", "Name constraints check failed"},
    {5008, "E_VERIFY_REVSTATUS_UNDETERMINED", "Revocation status could not be determined"},
    {5009, "E_VERIFY_REVSTATUS_UNDETERMINED_FAILED_AUTH", "Revocation status undetermined due to failure to verify CRL issuer or OCSP responder"},
    {5010, "E_VERIFY_REVOKED", "Revocation status is revoked (all reasons except no hold)"},
    {5011, "E_VERIFY_ONHOLD", "Revocation status is revoked (certificate was placed on hold)"},
    {5012, "E_VERIFY_REJECTED", "Certificate was rejected by verifier"},
    {5013, "E_CERT_ISSUER_NOT_FOUND", "Certificate issuer was not found"},
    {5014, "E_CERT_VALUE_MISSING", "Certificate value missing"},
    {5015, "E_CERT_PARSE_ERROR", "Certificate parse error"},
    {5016, "E_AVA_NOT_FOUND", "Attribute value assertion not found"},
    {5017, "E_TIME_ERROR", "Certificate time error"},
    {5018, "E_EXTENSTION_NOT_FOUND", "Extension not found"},
    {5019, "E_CERT_NOT_YET_VALID", "Certificate is not yet valid"},
    {5020, "E_CERT_EXPIRED", "Certificate is expired"},
    {5021, "E_CERT_ATTR_NOT_FOUND", "Attribute not found"},
    {5022, "E_ATTR_DATA_ERROR", "Attribute data error"},
    {5023, "E_CERT_NOT_TRUSTED", "Certificate is not trusted"},
    {5024, "E_CERT_FAILED_TO_BUILD_CHAIN", "Failed to build certificate chain"},
    {5026, "E_VERIFY_CERTIFICATE_SIGNATURE", "Failed to verify certificate signature"},
    {5027, "E_STORE_ERROR", "Certificate store error"},
    {5028, "E_UNSUPPORTED_CDP", "Unsupported CDP type"},
    {5029, "E_CRL_BAD_DELTA", "Bad delta CRL"},
    {5030, "E_PROVIDER_ERROR", "Provider error"},
    {5031, "E_CERT_DECODE_ERROR", "Failed to decode certificate"},
    {7000, "E_STATE_ERROR", ""},
    {7001, "E_NO_PIN", "No PIN given for logon"},
    {7002, "E_INVALID_PAC", ""},
    {7003, "E_USER_NOT_FOUND", ""},
    {7004, "E_AUTHENTICATION", ""},
    {7005, "E_INVALID_VERSION", "PKCS#12 not version 3"},
    {7006, "E_INVALID_PROTECTION", "Not password protected"},
    {7007, "E_INVALID_MAC_ALG", "PFX is not MAC'ed with SHA.1"},
    {7008, "E_INVALID_MAC", "MAC is invalid or wrong password"},
    {7009, "E_FORMAT_ERROR", "BER code is invalid"},
    {7010, "E_INVALID_ENC_ALG", "Invalid encryption alg"},
    {7011, "E_INVALID_KEY_TYPE", "Invalid key in keyBag"},
    {7012, "E_INVALID_CERT", "The certificate is invalid"},
    {7013, "E_INVALID_DATA", "The data is invalid"},
    {7014, "E_INVALID_BAG_TYPE", "The bag type is invalid"},
    {7015, "E_INVALID_SAFE_TYPE", "The safe type is invalid"},
    {7016, "E_INVALID_ATTR_TYPE", "The attribute type is invalid"},
    {7017, "E_WRONG_PASSWORD", "The password is wrong"},
    {7018, "E_SIGN_ERROR", ""},
    {7019, "E_MECHANISM_ERROR", ""},
    {7023, "E_VERIFICATION_ERROR", "Failed to verify"},
    {7024, "E_NO_USER_LOGGED_ON", ""},
    {7025, "E_TOKEN_ERROR", ""},
    {7026, "E_CONTENT_NOT_FOUND", "Content not found"},
    {7027, "E_INVALID_EXT_SIG", "External signature is not a valid PKCS#7 encoding"},
    {6301, "E_DIRECTORY_ERROR", "Directory error"},
    {6302, "E_UNKNOWN_CREDENTIALS", "Unknown Credentials"},
    {6303, "E_INVALID_CREDENTIALS", "Invalid Credentials"},
    {6304, "E_INAPPROPRIATE_AUTH", "Inappropriate authentication"},
    {6305, "E_NO_SUCH_OBJECT", "No such object"},
    {6306, "E_SERVER_DOWN", "Server down"},
    {6307, "E_NO_SUCH_VALUE", "No such value"},
    {6308, "E_ATTRIBUTE_ALREADY_EXISTS", "Attribute already exists"},
    {6309, "E_NO_SUCH_ATTRIBUTE", "No such attribute"},
    {6310, "E_BIND_ERROR", "Bind error"},
    {6000, "E_DECRYPT_ERROR", "Failed to decrypt data"},
    {6001, "E_ENCRYPT_ERROR", "Failed to encrypt data"},
    {6003, "E_INVALID_NAME", "Invalid name"},
    {6004, "E_NO_RECIPIENTS", "No recipients set for encrypt operation"},
    {6005, "E_FAILED_RECCERT_VERIFY", "Failed to verify recipient certificate"},
    {6006, "E_NO_CONTENT", "Content has not been set"},
    {6500, "E_PAC_VERIFY_ERROR", "Failed to verify PAC"},
    {6501, "E_INVALID_ID", "Invalid id"},
    {6502, "E_CA_DB_NOT_OPEN", "CA database is not open"},
    {6503, "E_GENERAL_CA_ERROR", "General CA error"},
    {6504, "E_REQUEST_CANCELLED", "Certification request cancelled"},
    {6505, "E_INVALID_POLICY", "Invalid policy supplied"},
    {6506, "E_INVALID_REQUEST_TYPE", "Invalid request type supplied"},
    {6507, "E_PAC_DECODE_ERROR", "Failed to decode PAC"},
    {6600, "E_WAIT_CARD_CANCEL", "User cancel"},
    {6601, "E_USER_CANCELED", "User cancel"},
    {6602, "E_NOT_INSTALLED", "Not installed"},
    {6603, "E_INSTALL_FAILED", "Installed failed"},
    {6604, "E_ATTACH_THREAD_FAILED", "Failed to attach to input thread"},
    {6605, "E_DIALOG_FAILED", "Dialog failed"},
    {6606, "E_CRED_NOT_READY", "Credentials not ready"},
    {6700, "E_LOGON_FAILED", "Logon failed"},
    {6800, "E_SSL_NO_ENGINE", "No SSL engine was loaded"},
    {6801, "E_SSL_HANDSHAKE_ERROR", "Handshake error"},
    {6900, "E_VHSM_INTERNAL", "VHSM Internal error"},
    {6901, "E_VHSM_CONFIG", "VHSM Configuration error"},
    {6902, "E_VHSM_NETWORK", "VHSM Network error"},
    {6903, "E_VHSM_WRONG_ANS", "VHSM Received wrong answer"},
    {6904, "E_VHSM_WRONG_USAGE", "VHSM Wrong PKCS11 usage"},
    {6905, "E_VHSM_NO_SESSION", "VHSM No session established"},
    {6906, "E_VHSM_CRYPT", "VHSM Encrypt/Decrypt error"},
    {6907, "E_VHSM_ENC", "VHSM Encode error"},
    {6908, "E_VHSM_DEC", "VHSM Decode error"},
    {6909, "E_VHSM_CERT", "VHSM Certificat error"},
    {6910, "E_VHSM_KRAPI", "VHSM KrAPI error"},
    {7100, "E_STAGE_INTERNAL", "STAGE Internal error"},
    {7101, "E_STAGE_UNAUTHORIZED", "STAGE Unauthorized error"},
    {0, nullptr, nullptr},
};

namespace vesk {

// A linear scan, because the rows are not sorted by code (5001 comes after 5644). A code without a
// row, such as 107, gives null; so does 0, since the loop stops at the closing row before
// comparing it.
const VeskErrorEntry* find_error(std::uint32_t code) noexcept {
    // The first row with the code wins (1001 appears twice).
    for (const VeskErrorEntry* e = VeskErrorTable; e->symbol; ++e)
        if (e->code == code) return e;
    return nullptr;
}

namespace {

// Owns the calling thread's record. The destructor runs at the end of every
// thread; `t_ending` (trivially destructible, so still readable while other
// thread-local objects go away) keeps code that runs during that clean-up -
// a credentials release that records an error, say - from making a new
// record that nobody would free.
struct ThreadRecordHolder {
    // Null until something on this thread asks thread_state() to create the record.
    VeskThreadState* record = nullptr;
    ~ThreadRecordHolder();
};

thread_local bool t_ending = false;
thread_local ThreadRecordHolder t_holder;

ThreadRecordHolder::~ThreadRecordHolder() {
    // Raised before the delete, because destroying the record releases its impersonation state.
    // Code run by that release then gets null from thread_state() instead of the half-destroyed
    // record.
    t_ending = true;
    delete record;
    record = nullptr;
}

// The process-wide counters and the lock that guards them.
std::mutex g_process_stats_lock;
// Reached through select_map(), which locks the mutex first; direct access would race with other
// threads.
VeskStatisticMap g_process_stats;

// The size includes the terminator, so a detail holds at most 2047 characters.
constexpr std::size_t kMessageMax = 2048;

// Formats into a buffer of kMessageMax bytes; longer texts are cut.
void format_detail(char (&out)[kMessageMax], const char* format, va_list args) {
    // Starts as an empty string, which is the result for a null format.
    out[0] = '\0';
    if (!format) return;
    // A fixed text (most reports) needs no formatting.
    if (!std::strchr(format, '%')) {
        // Leaves the last byte for the terminator: a fixed text of 3000 characters is copied as
        // 2047.
        const std::size_t n = std::min(std::strlen(format), sizeof out - 1);
        std::memcpy(out, format, n);
        out[n] = '\0';
        return;
    }
    // vsnprintf cuts and terminates by itself and returns the length it wanted, so a large n is no
    // error. Only a negative result leaves the buffer unreliable and is turned into an empty text.
    int n = std::vsnprintf(out, sizeof out, format, args);
    if (n < 0) out[0] = '\0';
}

// Code 1000 with the detail "Present" is recorded as "Failed to locate algorithm Present".
// Chaining 504 with the detail "bad" onto that gives "Data error bad [ 1000 : Failed to locate
// algorithm Present]". The message is put together in stack arrays, so it can be traced even if no
// record can be allocated.
std::uint32_t record_error(std::uint32_t code, bool chain, const char* format, va_list args) {
    // Format first: the arguments may point at the record's current text.
    char detail[kMessageMax];
    format_detail(detail, format, args);

    const VeskErrorEntry* row = find_error(code);
    // The symbol goes to the trace only; the stored message never contains it.
    const char* symbol = row ? row->symbol : "UNKNOWN";
    const char* table_text = row ? row->text : "";

    // Table text (short), a blank, the detail and the bracketed suffix: each
    // of the last two is cut at kMessageMax - 1 characters.
    char message[2 * kMessageMax + 256];
    std::size_t len = 0;
    // The blank is left out only for an unchained report without table text: code 107 then records
    // just the detail. A chained report always has it, so without table text its message begins
    // with a blank.
    for (const char* part : {table_text, (chain || table_text[0]) ? " " : "", static_cast<const char*>(detail)}) {
        // Clips each part to the room left and keeps one byte free for the terminator set after
        // the loop.
        const std::size_t n = std::min(std::strlen(part), sizeof message - 1 - len);
        std::memcpy(message + len, part, n);
        len += n;
    }
    message[len] = '\0';

    // Null when the thread is ending or memory has run out. The error is then still traced and
    // returned, but not recorded.
    VeskThreadState* ts = thread_state(true);
    // With no earlier text there is nothing to enclose, and the chained report ends after its
    // detail.
    if (chain && ts && ts->last_error_text) {
        // The size limits how far repeated chaining can grow. Older errors are nested towards the
        // end of the suffix, so a cut loses the oldest ones first, along with the closing
        // brackets.
        char suffix[kMessageMax];
        // Reads the old code and text, so it must come before both are replaced below.
        std::snprintf(suffix, sizeof suffix, " [ %d : %s]", static_cast<int>(ts->last_error),
                      ts->last_error_text);
        // Written over the terminator at len. The suffix is passed as an argument because the old
        // text may contain percent signs.
        std::snprintf(message + len, sizeof message - len, "%s", suffix);
    }
    if (ts) {
        // Freed only now: the detail and the suffix may both have been built from this string, and
        // each is by this point a copy of its own.
        VeskStringFree(ts->last_error_text);
        ts->last_error_text = VeskStringDup(message);
        ts->last_error = code;
    }
    // Outside the block above, so an error on a thread without a record still leaves a trace.
    VESK_TRACE(TRC_ERROR, "VESK: Error %u %s %s\n", code, symbol, message);
    return code;
}

// Returns the counters for a scope, or null. For the process scope the caller's lock object
// receives the mutex and must stay alive as long as the map is used. Null means either an unknown
// scope or a thread without a record; callers look at the scope again to tell which.
VeskStatisticMap* select_map(std::int32_t scope, std::unique_lock<std::mutex>& lock) {
    if (scope == kVeskStatProcess) {
        // Moves a held lock into the caller's empty one, so the mutex stays locked after this
        // function returns.
        lock = std::unique_lock<std::mutex>(g_process_stats_lock);
        return &g_process_stats;
    }
    if (scope == kVeskStatThread) {
        // No lock is taken, since each thread gets its own record and so its own map.
        VeskThreadState* ts = thread_state(true);
        return ts ? &ts->statistics : nullptr;
    }
    return nullptr;
}

// Meant for unknown scopes only. It replaces the thread's recorded error as any other report does.
std::uint32_t bad_scope() { return VeskReportError(E_INVALID_PARAMETER, "Bad scope"); }

} // namespace

// For callers that are variadic themselves. They start and end args, and must not read from it
// again after this call, because formatting may have consumed it.
std::uint32_t report_error_v(std::uint32_t code, const char* format, va_list args) {
    return record_error(code, false, format, args);
}

// Differs from report_error_v in keeping the thread's previous error, in brackets at the end of
// the new message.
std::uint32_t chain_error_v(std::uint32_t code, const char* format, va_list args) {
    return record_error(code, true, format, args);
}

// Stores the text exactly as given: no table text is added and nothing is traced. On a thread
// without a record the call has no effect.
void set_thread_error(std::uint32_t code, const char* text) {
    VeskThreadState* ts = thread_state(true);
    if (!ts) return;
    // Copied before the old text is freed, so the argument may be the record's own current text.
    char* copy = VeskStringDup(text);
    VeskStringFree(ts->last_error_text);
    ts->last_error_text = copy;
    ts->last_error = code;
}

// Passing false looks without allocating, for readers that can treat a missing record as "no
// error". Passing true may still return null, when the thread is ending or the allocation fails.
VeskThreadState* thread_state(bool create) {
    // Must come before the holder is touched: once this flag is set, the holder's destructor has
    // begun or already finished.
    if (t_ending) return nullptr;
    ThreadRecordHolder& h = t_holder;
    // The non-throwing new matters because this runs while errors are being reported, possibly a
    // lack of memory; a throw here would replace the error being reported.
    if (!h.record && create) h.record = new (std::nothrow) VeskThreadState();
    return h.record;
}

} // namespace vesk

VeskThreadState::~VeskThreadState() {
    VeskStringFree(last_error_text);
    last_error_text = nullptr;
    // The current impersonation goes before the saved ones, which keeps the whole teardown newest
    // first.
    impersonated.reset();
    // Most recent first, the reverse of how they were saved.
    while (!saved_impersonations.empty()) saved_impersonations.pop_back();
}

// Each entry owns a library string copied from its argument, so it does not depend on the lifetime
// of the caller's text.
VeskStatisticEntry::VeskStatisticEntry(const char* n, std::uint32_t v) : name(VeskStringDup(n)), value(v) {}
// Copies the string, not the pointer; two entries sharing one name would free it twice.
VeskStatisticEntry::VeskStatisticEntry(const VeskStatisticEntry& o)
    : name(VeskStringDup(o.name)), value(o.value) {}
// Takes over the string and leaves the source without a name, so it is freed once. Being noexcept,
// it lets a growing std::vector move its entries instead of copying each name.
VeskStatisticEntry::VeskStatisticEntry(VeskStatisticEntry&& o) noexcept
    : name(std::exchange(o.name, nullptr)), value(o.value) {}
VeskStatisticEntry& VeskStatisticEntry::operator=(const VeskStatisticEntry& o) {
    // Without this test, self-assignment would free the name and then copy from the freed string.
    if (this != &o) {
        VeskStringFree(name);
        name = VeskStringDup(o.name);
        value = o.value;
    }
    return *this;
}
VeskStatisticEntry& VeskStatisticEntry::operator=(VeskStatisticEntry&& o) noexcept {
    // Here self-assignment would free the name and then take the same pointer back, leaving it
    // dangling.
    if (this != &o) {
        VeskStringFree(name);
        name = std::exchange(o.name, nullptr);
        value = o.value;
    }
    return *this;
}
VeskStatisticEntry::~VeskStatisticEntry() { VeskStringFree(name); }

extern "C" {

// The format follows printf, so text from elsewhere belongs in an argument behind "%s", as the
// registry passes names. Used as the format itself, a percent sign in it would make the formatter
// read arguments that were not passed.
VESK_EXPORT std::uint32_t VeskReportError(std::uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The code is held in rc so that va_end runs before the return, as the language requires.
    std::uint32_t rc = vesk::record_error(code, false, format, args);
    va_end(args);
    return rc;
}

// Used when a caller adds its own context to a failure already recorded on this thread. The new
// code becomes the current one, and the old code survives only as text inside the brackets.
VESK_EXPORT std::uint32_t VeskChainError(std::uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::uint32_t rc = vesk::record_error(code, true, format, args);
    va_end(args);
    return rc;
}

// The pointer refers to the thread's record, so it is good only until the next report on this
// thread; keep a copy if it is needed longer. Never null: a thread without a recorded text gets an
// empty string, and asking creates no record.
VESK_EXPORT const char* VeskGetErrorDesc() {
    VeskThreadState* ts = vesk::thread_state(false);
    return ts && ts->last_error_text ? ts->last_error_text : "";
}

VESK_EXPORT std::uint32_t VeskStatisticClear(std::int32_t scope) {
    std::unique_lock<std::mutex> lock;
    VeskStatisticMap* map = vesk::select_map(scope, lock);
    // With the thread scope a null map means there is no record, so E_NO_MEMORY is returned
    // without being reported; there would be nowhere to store it. Other scopes that give null are
    // unknown and are reported.
    if (!map) return scope == kVeskStatThread ? vesk::E_NO_MEMORY : vesk::bad_scope();
    map->clear();
    return 0;
}

// Adds to a counter, creating it on first use. A null name is counted under the empty name.
VESK_EXPORT std::uint32_t VeskStatisticAdd(std::int32_t scope, const char* name, std::uint32_t amount) {
    std::unique_lock<std::mutex> lock;
    VeskStatisticMap* map = vesk::select_map(scope, lock);
    if (!map) return scope == kVeskStatThread ? vesk::E_NO_MEMORY : vesk::bad_scope();
    // Inserting a new name allocates and may throw, and an exception must not leave a function
    // with C linkage.
    try {
        // A name seen for the first time starts at 0, so the first call leaves it equal to amount.
        std::uint32_t& counter = (*map)[name ? name : ""];
        // For example, 4294967295 plus 2 leaves 1, with no error returned.
        counter += amount; // wraps at 32 bits
    } catch (...) {
        return vesk::E_NO_MEMORY;
    }
    return 0;
}

// Fills the list with a snapshot. For the process scope the lock is held until the return, so the
// values belong to one moment, and the entries own their names, so the list stays usable after
// later changes or a clear.
VESK_EXPORT std::uint32_t VeskStatisticGet(std::int32_t scope, VeskStatisticList& list) {
    std::unique_lock<std::mutex> lock;
    VeskStatisticMap* map = vesk::select_map(scope, lock);
    if (!map) return scope == kVeskStatThread ? vesk::E_NO_MEMORY : vesk::bad_scope();
    // Comes after the scope check, so a refused call leaves the caller's list as it was.
    list.clear();
    try {
        // Makes room for all entries at once, so that none has to be moved while the list is being
        // filled.
        list.reserve(map->size());
        for (const auto& [name, value] : *map) list.emplace_back(name.c_str(), value);
    } catch (...) {
        // The caller gets either the complete list or an empty one, never the part copied before
        // memory ran out.
        list.clear();
        return vesk::E_NO_MEMORY;
    }
    return 0;
}

} // extern "C"
