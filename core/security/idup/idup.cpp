// The IDUP environment, credentials and the single-buffer protect and
// unprotect calls over the suite's message mechanism.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/asn1/oid.h"
#include "core/card/card_interfaces.h"
#include "core/cert/ext/general_name.h"
#include "core/cert/x509cert/name.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"
#include "core/security/idup/idup_env.h"
#include "core/security/logonhelper/logon_helper.h"
#include "core/security/mechanism_registry.h"
#include "core/security/mechanisms.h"

namespace vesk::idup {
namespace {

// The trailing 1.3.6.1.5.7.3.1 follows from the BER rule that the first two arcs share a byte:
// 0x2B is 43, which is 1 * 40 + 3; the remaining arcs are below 128 and take one byte each.
constexpr std::uint8_t kEnvironmentOid[] = {0x2B, 0x06, 0x01, 0x05, 0x07, 0x03, 0x01}; // 1.3.6.1.5.7.3.1

// Values of the options' service_type, matched by number in protect. Types 2 and 5 take the same
// route, and types 3 and 6 differ in whether an envelope of the input is made beside the detached
// signature.
constexpr std::uint32_t kServiceSign = 0, kServiceEnvelope = 1, kServiceEnvelopeSign = 2, kServiceSignedDetached = 3,
                        kServiceSignEnvelope = 4, kServiceEnvelopeThenSign = 5, kServiceDetached = 6;

// Lets the protect path run with a null minor pointer. The other entry points that report a minor
// code refuse a null one at their start and write through it directly.
void set_minor(std::uint32_t* minor, std::uint32_t v) noexcept {
    if (minor) *minor = v;
}

// A buffer counts as set when it has both a length and a pointer, so a length with a null value is
// treated like no buffer at all.
bool is_set(const gss_buffer_desc* b) noexcept { return b && b->length && b->value; }

// The text of a set buffer up to its first NUL (the length may count one).
std::string buffer_text(const gss_buffer_desc* b, std::uint64_t length) {
    // The length is a separate argument because a caller may want fewer bits than the descriptor
    // holds, but the set check still looks at the descriptor's own length. The result may be empty
    // even for a set buffer, when the given length is 0 or the first byte is NUL.
    if (!is_set(b)) return {};
    const auto* p = static_cast<const char*>(b->value);
    return std::string(p, strnlen(p, static_cast<std::size_t>(length)));
}

// Lengths are compared first, so memcmp never reads past the shorter OID. The three target name
// types are all six bytes and differ in the last one, which makes the full comparison necessary. A
// null OID matches nothing.
bool same_oid(const gss_OID_desc* oid, const std::uint8_t* arcs, std::size_t n) noexcept {
    return oid && oid->length == n && oid->elements && std::memcmp(oid->elements, arcs, n) == 0;
}

// Empties an output buffer without freeing what it pointed to: output
// buffers are the caller's to release.
void empty(gss_buffer_t b) noexcept {
    if (!b) return;
    b->length = 0;
    b->value = nullptr;
}

std::uint32_t logon_helper(Ref<IUiLogonHelper>& out) {
    std::uint32_t rc = VeskGetLogonHelper(out.put());
    if (rc) VESK_TRACE(TRC_ERROR, "idupgss: get_credentials: Failed to get LogonHelper - %d.\n", rc);
    return rc;
}

// The environment's credentials, else the user's choice: type 1
// authentication credentials, type 2 signing credentials.
std::uint32_t get_credentials(IdupEnvironment* env, int type, Ref<ISecCredentials>& out) {
    // Credentials fixed at establish time win for both types, so type matters just when the user
    // has to be asked. A null env skips this branch, which is how idup_acquire_cred_with_auth goes
    // straight to the selection.
    if (env && env->credentials) {
        out = env->credentials.get();
        return 0;
    }
    Ref<IUiLogonHelper> helper;
    if (std::uint32_t rc = logon_helper(helper)) return rc;
    // Any type other than 1 falls through to the signing selection below.
    if (type == 1) return helper->select_auth_cred(nullptr, 0, out.put(), 0, nullptr);
    return helper->select_sign_cred(nullptr, 0, out.put());
}

// Runs before the user is asked to authenticate, so a missing or expired certificate ends the call
// without a prompt. Returns an IDUP minor code, not a library error, and idup_sign passes it on
// unchanged.
std::uint32_t check_sign_cert(ISecCredentials* credentials) {
    Ref<IBase> object;
    Ref<ICertCertificate> cert;
    if (credentials->lookup("sign", kCredCertificate, object.put()) != 0 || !object ||
        object->query_interface(ICertCertificate::iid, cert.put_void()) != 0 || !cert) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to find signature certificate\n");
        return kMinorNoSignCert;
    }
    TTime now{};
    if (VeskGetCurrentTime(now) != 0) return kMinorNoSignCert;
    // The validity check is made on whole seconds: the current time's fraction is dropped first.
    now.millisec = 0;
    if (cert->check_validity(&now) != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Signature certificate expired (or not yet valid)\n");
        return kMinorSignCertExpired;
    }
    return 0;
}

// Signs `input` into `out`: an IDUP minor code, 0 on success.
std::uint32_t idup_sign(IdupEnvironment* env, const gss_buffer_desc* input, gss_buffer_t out, bool detached,
                        const char* content_type, bool binary) {
    // Order of work: pick credentials, check their certificate, have the user authenticate them,
    // then sign. Each step returns its own minor code, and out is not written until the signature
    // exists.
    Ref<ISecCredentials> credentials;
    // A failed selection and an empty one both end as kMinorSignCanceled, so the caller cannot
    // tell a helper error from a user who declined; the trace written by logon_helper helps when
    // the helper itself was missing.
    if (get_credentials(env, 2, credentials) != 0 || !credentials) {
        VESK_TRACE(TRC_INFO, "VESK: User canceled selection of signature certificate\n");
        return kMinorSignCanceled;
    }
    if (std::uint32_t rc = check_sign_cert(credentials.get())) return rc;
    Ref<IUiLogonHelper> helper;
    if (logon_helper(helper) != 0 ||
        helper->authenticate_signature_cred(credentials.get(), "", 0, nullptr) != 0) {
        VESK_TRACE(TRC_INFO, "VESK: User canceled signing operation\n");
        return kMinorSignCanceled;
    }
    Buffer message;
    // A zero-length input skips the copy and is signed as an empty message, without its value
    // pointer being looked at.
    if (input->length && message.assign(input->value, input->length)) return kMinorSignOther;
    // The mechanism works in place: message goes in as the content and comes back as the signed
    // result, which is then copied to out. The codes named here get their own minor code; the rest
    // become kMinorSignOther.
    switch (env->mechanism->sign(message, content_type, credentials.get(), detached, binary)) {
    case 0: break;
    case E_DATA_ERROR: return kMinorDataError;
    case E_SIGN_ERROR: return kMinorNoSignCert;
    case E_MECHANISM_ERROR: return kMinorMechanismError;
    default: return kMinorSignOther;
    }
    if (!fill_buffer(out, message.data, message.size)) return kMinorSignOther;
    return 0;
}

// The display text of a refused recipient, without a terminating NUL.
std::string recipient_text(const EntityName& name) {
    // The value is checked for the kind its type name promises before it is read. A wrong kind or
    // an unlisted type gives "unknown name", while a value of the right kind that cannot be read
    // or printed gives "error". The text is for the report alone, so a failure here does not stop
    // the call.
    ISComAny* v = name.value.get();
    std::string out;
    if (name.type == "email") {
        if (any_expect(v, kAnyText) != 0) return "unknown name";
        return any_read_text(v, &out) == 0 ? out : "error";
    }
    Ref<ICertName> dn;
    if (name.type == "dn") {
        if (any_expect(v, ICertName::iid) != 0) return "unknown name";
        if (v->read_object(dn.put_void(), ICertName::iid) != 0 || !dn) return "error";
    } else if (name.type == "cert") {
        // A certificate recipient is shown by its subject, so it ends in the same name-to-text
        // step as a "dn" recipient.
        Ref<ICertCertificate> cert;
        if (any_expect(v, ICertCertificate::iid) != 0) return "unknown name";
        if (v->read_object(cert.put_void(), ICertCertificate::iid) != 0 || !cert ||
            cert->get_subject(dn.put()) != 0 || !dn)
            return "error";
    } else {
        return "unknown name";
    }
    char* text = nullptr;
    if (dn->to_string(&text) != 0 || !text) return "error";
    out = text;
    // The string from to_string is copied into out first, then given back to its own release
    // function.
    VeskStringFree(text);
    return out;
}

// The outcome of resolve_targets: names turned into entries the mechanism can encrypt to, and the
// display texts of names that were passed over. The texts end up in the bad-target report.
struct Targets {
    std::vector<EntityName> recipients;
    std::vector<std::string> unusable;
};

std::uint32_t resolve_targets(const idup_name_set_desc* names, Targets& out) {
    const GssFunctions* f = gss_functions();
    // An empty name set succeeds before the library is needed; idup_encrypt then finds no
    // recipients and answers kMinorNoUsableTarget. With names present, gss_bind must have
    // succeeded earlier, which idup_establish_env sees to.
    if (!names || !names->count) return 0;
    if (!f) return VeskReportError(E_STATE_ERROR, "veskgss is not loaded");
    for (std::uint32_t i = 0; i < names->count; ++i) {
        std::uint32_t minor = 0;
        gss_buffer_desc text{};
        gss_OID type = nullptr; // the name's own OID: never released here
        std::uint32_t major = f->display_name(&minor, names->members[i], &text, &type);
        std::string shown = buffer_text(&text, text.length);
        const bool dn = same_oid(type, gss::kNameTypeDn, sizeof gss::kNameTypeDn);
        const bool email = same_oid(type, gss::kNameTypeEmail, sizeof gss::kNameTypeEmail);
        const bool cert = same_oid(type, gss::kNameTypeCert, sizeof gss::kNameTypeCert);
        // A name that cannot be displayed, or whose type is none of the three, is set aside and
        // the loop goes on. A name of a known type whose content fails to parse is treated more
        // strictly: it ends the whole call further down.
        if (major != 0 || !(dn || email || cert)) {
            // The text is released here just when display_name succeeded; shown already holds its
            // own copy.
            if (major == 0) (void)f->release_buffer(&minor, &text);
            out.unusable.push_back(shown);
            continue;
        }
        // The three branches each leave their result in rc rather than returning, so that the
        // display text is released once, after them, on success and failure alike.
        EntityName entry;
        std::uint32_t rc = 0;
        if (dn) {
            Ref<ICertName> parsed;
            rc = VeskLoadCertificateName(nullptr, parsed.put());
            if (rc == 0) rc = parsed->from_string(shown.c_str());
            if (rc == 0) rc = msg_detail::object_value(parsed.get(), ICertName::iid, entry.value);
            entry.type = "dn";
        } else if (email) {
            rc = any_new(kAnyText, &entry.value);
            if (rc == 0) rc = entry.value->write_string(shown.c_str());
            entry.type = "email";
        } else {
            // The display text is not enough for a certificate name: the bytes come from
            // export_name and are loaded as an encoded certificate.
            gss_buffer_desc exported{};
            if (f->export_name(&minor, names->members[i], &exported) != 0) {
                rc = VeskReportError(E_DATA_ERROR, "bad encoding");
            } else {
                Buffer der;
                Ref<ICertCertificate> certificate;
                rc = der.assign(exported.value, exported.length);
                if (rc == 0) rc = VeskLoadCertificate(&der, certificate.put());
                if (rc == 0) rc = msg_detail::object_value(certificate.get(), ICertCertificate::iid, entry.value);
                (void)f->release_buffer(&minor, &exported);
            }
            entry.type = "cert";
        }
        (void)f->release_buffer(&minor, &text);
        // Recipients collected so far stay in out, but idup_encrypt drops them with the error, so
        // nothing is encrypted for part of the list.
        if (rc) return rc;
        out.recipients.push_back(std::move(entry));
    }
    return 0;
}

// Replaces the bad-target array: texts with status 0, then 4.
void report_bad_targets(idup_target_info_desc* info, const std::vector<std::string>& unusable,
                        const std::vector<EntityName>& refused) {
    // Slots follow the order unusable, then refused. With one unusable name and two refused
    // recipients n is 3: slot 0 gets status 0, slots 1 and 2 get status 4. For n of 0 one element
    // is still allocated, because calloc of nothing may return null and would look like a failure.
    const std::size_t n = unusable.size() + refused.size();
    auto* bad = static_cast<idup_bad_target_name_desc*>(std::calloc(n ? n : 1, sizeof(idup_bad_target_name_desc)));
    if (!bad) return;
    std::size_t at = 0;
    auto add = [&](const std::string& text, std::uint32_t status) {
        bad[at].status = status;
        // If the text cannot be allocated the slot still keeps its status and its place, so the
        // count stays right.
        if ((bad[at].text = new_buffer())) (void)fill_buffer(bad[at].text, text.data(), text.size());
        ++at;
    };
    for (const std::string& t : unusable) add(t, 0);
    for (const EntityName& r : refused) add(recipient_text(r), 4);
    // The old array is released after the new one is complete. When the allocation above fails,
    // the earlier report is left whole instead of pointing at freed memory.
    release_bad_targets(info->bad, info->bad_count);
    info->bad = bad;
    info->bad_count = static_cast<std::uint32_t>(n);
}

// Returns 0, an IDUP minor code, or the library's own error when the target info is missing or a
// name fails to resolve; protect stores whichever it is as the minor code.
std::uint32_t idup_encrypt(IdupEnvironment* env, idup_target_info_desc* info, const gss_buffer_desc* input,
                           gss_buffer_t out, const char* content_type, bool binary) {
    if (!info) return VeskReportError(E_INVALID_PARAMETER, "no target info");
    Targets targets;
    if (std::uint32_t rc = resolve_targets(info->names, targets)) return rc;
    if (targets.recipients.empty()) {
        report_bad_targets(info, targets.unusable, {});
        return kMinorNoUsableTarget;
    }
    Buffer message;
    if (input->length && message.assign(input->value, input->length)) return kMinorEnvelopeOther;
    std::vector<EntityName> refused;
    std::uint32_t code = 0;
    // The envelope replaces message in place, and refused collects the recipients the mechanism
    // would not take. The code is kept instead of returned at once so that the bad targets below
    // are reported on failure too.
    switch (env->mechanism->envelope(message, content_type, targets.recipients, binary, refused)) {
    case 0: break;
    case E_DATA_ERROR: code = kMinorDataError; break;
    case E_NO_RECIPIENTS: code = kMinorNoRecipients; break;
    case E_FAILED_RECCERT_VERIFY: code = kMinorRecipientVerify; break;
    case E_MECHANISM_ERROR: code = kMinorMechanismError; break;
    default: code = kMinorEnvelopeOther; break;
    }
    if (code == 0 && !fill_buffer(out, message.data, message.size)) code = kMinorEnvelopeOther;
    // The report is also made when the call succeeds: an envelope may have been made for some
    // targets while others were left out, so a result of 0 does not mean that everyone named can
    // open it.
    if (!targets.unusable.empty() || !refused.empty()) report_bad_targets(info, targets.unusable, refused);
    return code;
}

// Combined services are built by recursion: the first layer goes to a local buffer or to out2, and
// a second call with a simple service type does the rest. That inner call resets and then sets
// minor, so the caller sees the code of the step that ran last.
std::uint32_t protect(IdupEnvironment* env, std::uint32_t type, idup_target_info_desc* info,
                      const gss_buffer_desc* input, const char* content_type, std::uint32_t* minor, gss_buffer_t out1,
                      gss_buffer_t out2) {
    // The two names for envelope-then-sign are merged here: 2 becomes 5 before the switch, which
    // therefore has no case for 2.
    if (type == kServiceEnvelopeSign) type = kServiceEnvelopeThenSign;
    set_minor(minor, 0);
    switch (type) {
    case kServiceSign:
    case kServiceSignedDetached:
    case kServiceSignEnvelope:
    case kServiceDetached: {
        const bool detached = type == kServiceSignedDetached || type == kServiceDetached;
        gss_buffer_desc signed_out{};
        // Where the signature goes: type 0 to out1, types 3 and 6 to out2 because it is detached,
        // type 4 to the local buffer as input for the envelope. For type 6 out1 stays empty.
        gss_buffer_t target = detached ? out2 : (type == kServiceSignEnvelope ? &signed_out : out1);
        std::uint32_t rc = idup_sign(env, input, target, detached, content_type, type == kServiceSignEnvelope);
        set_minor(minor, rc);
        if (rc) return gss::kFailure;
        if (type == kServiceSign || type == kServiceDetached) return 0;
        if (type == kServiceSignedDetached) {
            // The envelope is made from the original input, not from the signature, and goes to
            // out1 while out2 already holds the signature. If it fails, out2 is freed and emptied
            // so that the caller does not get a signature without its message.
            std::uint32_t major = protect(env, kServiceEnvelope, info, input, "binary", minor, out1, out2);
            if (major) {
                release_buffer_content(out2);
                empty(out2);
            }
            return major;
        }
        std::uint32_t major = protect(env, kServiceEnvelope, info, &signed_out, "binary", minor, out1, out2);
        // The intermediate signed message is freed whether or not the envelope succeeded; its
        // bytes were only the input of that step.
        std::free(signed_out.value);
        return major;
    }
    case kServiceEnvelope:
    case kServiceEnvelopeThenSign: {
        // For type 5 the envelope goes to this local buffer and the signing call puts the final
        // message in out1. For type 1 it goes to out1 directly and the buffer stays empty.
        gss_buffer_desc enveloped{};
        const bool then_sign = type == kServiceEnvelopeThenSign;
        std::uint32_t rc = idup_encrypt(env, info, input, then_sign ? &enveloped : out1, content_type, then_sign);
        set_minor(minor, rc);
        if (rc) return gss::kFailure;
        if (!then_sign) return 0;
        std::uint32_t major = protect(env, kServiceSign, info, &enveloped, "binary", minor, out1, out2);
        std::free(enveloped.value);
        return major;
    }
    default:
        return gss::kBadQop;
    }
}

} // namespace

// Narrows the library's verification errors to the IDUP minor codes that callers of unprotect see.
// A certificate on hold is reported as revoked, and a code not listed becomes
// kMinorUnprotectOther, so the original value is lost here.
std::uint32_t unprotect_minor(std::uint32_t code) noexcept {
    switch (code) {
    case E_VERIFY_CERTIFICATE_NO_CHAIN: return kMinorNoChain;
    case E_CERT_DECODE_ERROR: return kMinorCertDecode;
    case E_VERIFY_CERTIFICATE_NOT_TRUSTED: return kMinorNotTrusted;
    case E_VERIFY_REVOKED:
    case E_VERIFY_ONHOLD: return kMinorRevoked;
    case E_VERIFY_CERTIFICATE_SIGNATURE: return kMinorBadCertSignature;
    case E_VERIFICATION_ERROR: return kMinorVerification;
    case E_VERIFY_CERTIFICATE_EXPIRED: return kMinorCertExpired;
    case E_VERIFY_REVSTATUS_UNDETERMINED: return kMinorRevocationUnknown;
    default: return kMinorUnprotectOther;
    }
}

} // namespace vesk::idup

using namespace vesk;
using namespace vesk::idup;

extern "C" {

VESK_EXPORT std::uint32_t idup_establish_env(IBase* credentials, const gss_OID_desc* mechanism, void*, void*,
                                             std::uint32_t* minor, idup_env_t* env_out, gss_OID* actual,
                                             idup_environment_policies_desc** policies, gss_OID_set* oid_set) {
    if (!minor || !env_out) return gss::kFailure;
    *minor = 0;
    // A missing library is a failure like any other, with its name in the
    // thread's error text.
    if (std::uint32_t rc = gss_bind()) {
        *minor = rc;
        return gss::kFailure;
    }
    const GssFunctions* f = gss_functions();
    auto* env = new (std::nothrow) IdupEnvironment;
    if (!env) {
        *minor = VeskReportError(E_NO_MEMORY, "idup_establish_env: out of memory");
        return gss::kFailure;
    }
    // An object that does not offer ISecCredentials is not an error: the environment then has no
    // credentials of its own and get_credentials asks the user when some are needed.
    if (credentials) (void)credentials->query_interface(ISecCredentials::iid, env->credentials.put_void());
    *env_out = env;

    // The PKCS #7 mechanism is the default. A caller's OID replaces both pointer and length, and
    // one without elements counts as not given.
    const std::uint8_t* arcs = oidPkcs7Mech.data;
    std::uint32_t arcs_len = static_cast<std::uint32_t>(oidPkcs7Mech.size);
    if (mechanism && mechanism->elements) {
        arcs = static_cast<const std::uint8_t*>(mechanism->elements);
        arcs_len = mechanism->length;
    }
    if (actual) {
        *actual = static_cast<gss_OID>(std::calloc(1, sizeof(gss_OID_desc)));
        // The copy is the caller's. The length is set after the bytes are in place, so if memory
        // runs out the zeroed descriptor reads as an empty OID and the call goes on.
        if (*actual && arcs_len && ((*actual)->elements = std::malloc(arcs_len))) {
            std::memcpy((*actual)->elements, arcs, arcs_len);
            (*actual)->length = arcs_len;
        }
    }
    Buffer id;
    ISecMechanism* made = nullptr;
    std::uint32_t rc = id.assign(arcs, arcs_len);
    if (rc == 0) rc = VeskMechanismFromId(id, &made);
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to create mechanism - %d (%s)\n", rc, VeskGetErrorDesc());
        *minor = rc;
        return gss::kBadMech;
    }
    // attach takes over the reference VeskMechanismFromId returned; the environment holds its own
    // through the message interface, and this one is dropped on return.
    Ref<ISecMechanism> mech;
    mech.attach(made);
    (void)mech->query_interface(ISecMessageMechanism::iid, env->mechanism.put_void());

    // The policies passed in are not read.
    if (policies) *policies = idup_alloc_environment_policies(nullptr);
    if (oid_set) {
        gss_OID_desc oid{sizeof kEnvironmentOid, const_cast<std::uint8_t*>(kEnvironmentOid)};
        // The set is the caller's and is added to, not created here.
        std::uint32_t major = f->add_oid_set_member(minor, &oid, oid_set);
        // GSS-API keeps errors in the upper 16 bits of the major status and supplementary
        // information in the lower ones. kBadMech, 0x10000, is above the limit and is returned; a
        // value such as kContinueNeeded, 1, is not an error.
        if (major > 0xFFFF) return major;
    }
    VESK_TRACE(TRC_VERBOSE, "VESK: Environment established\n");
    return 0;
}

VESK_EXPORT std::uint32_t idup_abolish_env(idup_env_t env) {
    // Deleting the environment lets go of its credentials and mechanism references. A null handle
    // does nothing, but a handle must not be used again afterwards.
    delete static_cast<IdupEnvironment*>(env);
    return 0;
}

VESK_EXPORT std::uint32_t idup_acquire_cred_with_auth(void*, const gss_buffer_desc* authenticator, void*, void*,
                                                      const gss_buffer_desc* buffer_a, std::uint32_t* minor,
                                                      IBase** credentials_out, gss_OID_set* oid_set,
                                                      gss_buffer_t buffer_b) {
    if (!minor) return gss::kFailure;
    *minor = 0;
    // The PIN is read by its length: no terminating NUL is assumed.
    const std::size_t pin_length = is_set(authenticator) ? static_cast<std::size_t>(authenticator->length) : 0;
    // The longest PIN taken is 255 bytes, which makes a buffer of 256 with the extra byte. The
    // check comes before the allocation, so the caller's length cannot size it freely.
    if (pin_length > 255) {
        *minor = VeskReportError(E_INVALID_PARAMETER, "idup_acquire_cred_with_auth: PIN too long");
        return gss::kFailure;
    }
    SecureBuffer pin(pin_length + 1); // with the terminating NUL verify_pin reads up to
    if (pin_length) std::memcpy(pin.data(), authenticator->value, pin_length);
    Ref<ISecCredentials> credentials;
    if (VeskGetCredentials(credentials.put()) != 0 || !credentials) {
        // The reference is reset before the second attempt, so nothing left from the failed lookup
        // is carried into it.
        credentials = nullptr;
        if (get_credentials(nullptr, 2, credentials) != 0 || !credentials) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get credentials\n");
            *minor = kMinorNoCredentials;
            return gss::kFailure;
        }
    }
    Ref<IBase> object;
    Ref<ICardCard> card;
    // The PIN can be checked just for credentials that have a card session behind them; others end
    // with kMinorPinFailed before any PIN is presented.
    if (credentials->lookup("card", kCredSessionObject, object.put()) != 0 || !object ||
        object->query_interface(ICardCard::iid, card.put_void()) != 0 || !card) {
        *minor = kMinorPinFailed;
        return gss::kFailure;
    }
    std::uint32_t rc = card->verify_pin(reinterpret_cast<const char*>(pin.data()), kPinSign);
    // The copy of the PIN is wiped before the result is looked at, so the success path and every
    // error path below leave without it.
    pin.clear();
    if (rc) {
        VESK_TRACE(TRC_ERROR, "VESK: Error while verifying PIN - %d (%s)\n", rc, VeskGetErrorDesc());
        switch (rc) {
        case E_CARD_WRONG_AUTHPIN:
        case E_CARD_WRONG_SIGNPIN: *minor = kMinorWrongPin; break;
        case E_CARD_BLOCKED: *minor = kMinorCardBlocked; break;
        case E_CARD_FULL: *minor = kMinorCardFull; break;
        default: *minor = kMinorPinFailed; break;
        }
        return gss::kFailure;
    }
    if (credentials_out) {
        rc = credentials->query_interface(IBase::iid, reinterpret_cast<void**>(credentials_out));
        if (rc) {
            *minor = rc;
            return gss::kFailure;
        }
    }
    if (oid_set) {
        // This function does not load veskgss itself. A caller that wants an OID set must have had
        // idup_establish_env bind the library earlier in the process; one that passes no set can
        // do without it.
        const GssFunctions* f = gss_functions();
        if (!f) {
            *minor = VeskReportError(E_STATE_ERROR, "veskgss is not loaded");
            return gss::kFailure;
        }
        std::uint32_t major = f->create_empty_oid_set(minor, oid_set);
        if (major > 0xFFFF) return major;
    }
    if (buffer_b) {
        // buffer_b receives a copy of buffer_a, or is emptied when buffer_a is not set; what it
        // pointed to before is not freed by this function.
        if (is_set(buffer_a)) {
            if (!fill_buffer(buffer_b, buffer_a->value, buffer_a->length)) {
                *minor = VeskReportError(E_NO_MEMORY, "idup_acquire_cred_with_auth: out of memory");
                return gss::kFailure;
            }
        } else {
            empty(buffer_b);
        }
    }
    return 0;
}

VESK_EXPORT std::uint32_t idup_se_singlebuffer_protect(idup_env_t env_handle, const idup_protect_options_desc* options,
                                                       idup_target_info_desc* targets, const gss_buffer_desc* input,
                                                       std::int32_t binary, std::uint32_t* minor, gss_buffer_t out1,
                                                       gss_buffer_t out2) {
    // The outputs are emptied before any check, so every failure below returns with nothing stale
    // in them. Their old contents are not freed, so a caller reusing the descriptors has to
    // release them first.
    empty(out1);
    empty(out2);
    auto* env = static_cast<IdupEnvironment*>(env_handle);
    if (!options) return gss::kFailure;
    if (!env || !env->mechanism || !input || !out1 || !out2) {
        set_minor(minor, VeskReportError(E_INVALID_PARAMETER, "idup_se_singlebuffer_protect: no environment"));
        return gss::kFailure;
    }
    std::string content_type = "binary";
    // The caller's content type counts when the binary flag is zero; otherwise the text stays
    // "binary" whatever the options say.
    if (!binary && options->content_type)
        content_type = buffer_text(options->content_type, options->content_type->length);
    return protect(env, options->service_type, targets, input, content_type.c_str(), minor, out1, out2);
}

VESK_EXPORT std::uint32_t idup_se_singlebuffer_unprotect(idup_env_t env_handle, const gss_buffer_desc* protected_in,
                                                         const gss_buffer_desc* detached, std::uint32_t* minor,
                                                         gss_buffer_t out, idup_pidu_information_desc* pidu) {
    if (!minor) return gss::kFailure;
    *minor = 0;
    auto* env = static_cast<IdupEnvironment*>(env_handle);
    if (!env || !env->mechanism || !protected_in || !out) {
        *minor = VeskReportError(E_INVALID_PARAMETER, "idup_se_singlebuffer_unprotect: no environment");
        return gss::kFailure;
    }
    empty(out);
    std::string content_type;
    const bool has_type = pidu && pidu->options && is_set(pidu->options->content_type);
    // Only 32 bits of the content type's length are used.
    if (has_type) {
        const gss_buffer_desc* t = pidu->options->content_type;
        // A length of 0x100000005 is cut to 5 here, so at most the first five bytes of the type
        // are taken.
        content_type = buffer_text(t, static_cast<std::uint32_t>(t->length));
    }
    Buffer message, content;
    if (is_set(protected_in) && message.assign(protected_in->value, protected_in->length)) {
        *minor = E_NO_MEMORY;
        return gss::kFailure;
    }
    if (is_set(detached) && content.assign(detached->value, detached->length)) {
        *minor = E_NO_MEMORY;
        return gss::kFailure;
    }
    std::uint32_t enveloped = 0;
    // Asked first because it decides whether credentials are needed. A failure here reaches the
    // caller as the library's own code, while one from decode goes through unprotect_minor.
    if (std::uint32_t rc = env->mechanism->is_enveloped(message, enveloped)) {
        *minor = rc;
        return gss::kFailure;
    }
    Ref<ISecCredentials> credentials;
    // A message that is signed but not enveloped is opened without credentials, so the user is not
    // asked to choose any; decode then gets a null pointer.
    if (enveloped) {
        if (std::uint32_t rc = get_credentials(env, 1, credentials); rc || !credentials) {
            VESK_TRACE(TRC_ERROR, "VESK: Failed to get credentials - user canceled\n");
            *minor = rc ? rc : E_USER_CANCELED;
            return gss::kFailure;
        }
    }
    std::vector<SignerEntry> signers;
    // decode replaces message with the opened content and fills signers. An absent detached buffer
    // is passed as an empty one, and an absent content type as null.
    if (std::uint32_t rc = env->mechanism->decode(message, content, has_type ? content_type.c_str() : nullptr,
                                                  credentials.get(), signers)) {
        *minor = unprotect_minor(rc);
        return gss::kFailure;
    }
    if (!fill_buffer(out, message.data, message.size)) {
        *minor = VeskReportError(E_NO_MEMORY, "idup_se_singlebuffer_unprotect: out of memory");
        return gss::kFailure;
    }
    // Just the first signer is passed on, even when the message has several, because the
    // information block has room for one name and one time. Without signers the block is left as
    // the caller gave it.
    if (!signers.empty() && pidu) {
        if (pidu->signer) {
            // The old name is freed before the new one is written, so the caller must pass a
            // signer buffer that is either empty or holds releasable content.
            release_buffer_content(pidu->signer);
            (void)fill_buffer(pidu->signer, signers[0].name.data(), signers[0].name.size());
        }
        pidu->signer_value = static_cast<std::uint32_t>(signers[0].signing_time);
    }
    return 0;
}

} // extern "C"
