/*
 * Builds, signs, encodes, loads, verifies and opens PACs: signed records with an issuer, a
 * subject, roles, groups, privileges and access entries that carry passwords. A password is either
 * clear in a wiping buffer or ciphertext in the record, and a flag beside it says which. Signing
 * encrypts the clear ones under a password key and wraps that key for a user and a system key;
 * open_with goes the other way. Edit marks in the entries, their holders and the PAC decide
 * whether verify encodes the record afresh or uses the bytes kept in last_ by decode and encode.
 * Signature algorithm, issuer and subject must be set before signing.
 */
#include "core/messages/pac/pac.h"

#include <cstring>
#include <new>
#include <string>

#include "core/cert/x509cert/x509_util.h"
#include "core/cert/x509obj/x509obj_util.h"
#include "core/messages/pac/pac_types.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk {

namespace {

// The initialisation vector of every password value of every PAC: the
// format fixes one constant of eight ASCII letters, which other readers of
// PACs share.
constexpr char kPasswordIv[] = "QorvelIV";

// The count of 8 leaves out the terminating zero of the array.
Buffer password_iv() {
    Buffer iv;
    (void)iv.assign(kPasswordIv, 8);
    return iv;
}

// No such item (the not-applicable result).
constexpr std::uint32_t kNotApplicable = 102;

std::uint32_t no_memory() { return VeskReportError(E_NO_MEMORY, "Out of memory"); }

// Hands the caller a copy of its own, so the text outlives the list item it came from. A failed
// copy leaves null in *out and gives the out of memory error.
std::uint32_t dup(const std::string& s, char** out) {
    *out = VeskStringDup(s.c_str());
    return *out ? 0 : no_memory();
}

// Ignores case for ASCII letters only: "Admin" equals "ADMIN", while bytes above 127 must match
// exactly. The pointer b must not be null, so callers test it first.
bool fold_equal(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Gives the index of the first match, or the list size when there is none; callers compare with
// size() and must not use the index before that.
template <class List>
std::size_t find_named(List& list, const char* name) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (fold_equal(list[i].m_name.get_string(), name)) return i;
    return list.size();
}

// The next item of an enumeration over list, by the iterator convention.
template <class List, class Emit>
std::uint32_t next_item(List& list, IBase** it, Emit&& emit) {
    if (!it) return VeskReportError(E_INVALID_PARAMETER, "No iterator");
    auto* wrap = IteratorWrap<std::size_t>::from(*it);
    if (!wrap) {
        // The first call of a walk gets a new wrapper at position 0, which the caller passes back
        // in on each later call.
        wrap = new (std::nothrow) IteratorWrap<std::size_t>(0);
        if (!wrap) return no_memory();
        *it = wrap;
    }
    // Checked against the present size, so a list that shrank during the walk ends it early and is
    // not read past its end. With two items the third call lands here, releases the wrapper and
    // clears the caller's pointer.
    if (wrap->position >= list.size()) {
        wrap->release();
        *it = nullptr;
        return kIteratorEnd;
    }
    // The position moves on before emit reports, so an item whose copy failed is not offered again
    // by the next call.
    return emit(list[wrap->position++]);
}

// Shared by groups and privileges. The name is looked up, ignoring case, before anything is
// appended, so a refused name leaves the list as it was.
template <class List>
std::uint32_t add_named(List& list, const char* name, const char* exists) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "No name");
    if (find_named(list, name) < list.size()) return VeskReportError(E_ALREADY_EXISTS, "%s", exists);
    auto* item = list.append();
    if (!item) return no_memory();
    // The item is already in the list at this point, so it is taken out again if its name cannot
    // be stored; otherwise a nameless item would be encoded.
    if (std::uint32_t rc = item->m_name.set_cstr(name)) {
        list.erase(list.size() - 1);
        return rc;
    }
    return 0;
}

template <class List>
std::uint32_t remove_named(List& list, const char* name, const char* missing) {
    // A null name counts as not found, which also keeps it away from fold_equal.
    const std::size_t i = name ? find_named(list, name) : list.size();
    if (i == list.size()) return VeskReportError(kNotApplicable, "%s", missing);
    list.erase(i);
    return 0;
}

// Type and name are compared exactly, unlike group, privilege and role names. Returns the list
// size when nothing matches, which includes a null type or name.
std::size_t find_access_at(PacList<CAccess>& list, const char* type, const char* name) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].matches(type, name)) return i;
    return list.size();
}

// Overwrites and drops a value block that held clear text.
void wipe_stored(Asn1OctetString<>& stored) {
    // The block starts with its header, so the length wiped is header plus contents. A field
    // without a block has nothing to wipe.
    if (const std::uint8_t* b = stored.value_block())
        secure_wipe(const_cast<std::uint8_t*>(b), asn1_block_header_size(b) + asn1_block_contents_length(b));
    // Leaves the field absent; both callers then store empty contents, so that the field is
    // present again.
    stored.set_absent();
}

} // namespace

// --- access entries ---------------------------------------------------------

CAccess::CAccess() {
    // A new entry starts with two clear, empty passwords, so it does not count as holding
    // ciphertext and can be signed once values are set.
    password_.clear = old_.clear = true;
    (void)m_password.set_contents(nullptr, 0);
    (void)m_oldPassword.set_contents(nullptr, 0);
}

CAccess::~CAccess() = default; // the wiping buffers clear themselves

std::uint32_t CAccess::decode(Asn1Stream& s) {
    std::uint32_t rc = Access::decode(s);
    // Whatever was read is taken to be ciphertext until open has run, and clear values from before
    // are dropped. This happens after a failed decode too.
    password_.clear = old_.clear = false;
    password_.value.clear();
    old_.value.clear();
    return rc;
}

std::uint32_t CAccess::encode(Asn1Stream& s, std::uint64_t* length, std::uint8_t omit) {
    // Clear values are written from their buffers and not kept in the record.
    for (auto [secret, stored] : {std::pair{&password_, &m_password}, std::pair{&old_, &m_oldPassword}})
        if (secret->clear && stored->set_contents(secret->value.data(), secret->value.size())) return no_memory();
    // The result is kept and returned at the end, so that the clear text lent to the record is
    // wiped below even when encoding fails.
    std::uint32_t rc = Access::encode(s, length, omit);
    for (auto [secret, stored] : {std::pair{&password_, &m_password}, std::pair{&old_, &m_oldPassword}}) {
        // Ciphertext has its only copy in the record and must stay there.
        if (!secret->clear) continue;
        wipe_stored(*stored);
        (void)stored->set_contents(nullptr, 0);
    }
    return rc;
}

std::uint32_t CAccess::get_type(char** type) { return dup(m_type.get_string(), type); }
std::uint32_t CAccess::get_name(char** name) { return dup(m_name.get_string(), name); }
std::uint32_t CAccess::get_empty_text(char** text) { return dup("", text); }

// Before the PAC is opened this returns the stored ciphertext with result 0, so the caller cannot
// tell from the result which of the two it got.
std::uint32_t CAccess::get(const PacSecret& s, const Asn1OctetString<>& stored, Buffer& out) {
    const auto bytes = s.clear ? s.value.span() : stored.contents();
    return out.assign(bytes.data(), bytes.size()) ? no_memory() : 0;
}

// The new value is clear whatever was there before, and the old stored one is wiped. The edit mark
// makes the PAC count as modified, so verify no longer relies on the loaded bytes.
std::uint32_t CAccess::set(PacSecret& s, Asn1OctetString<>& stored, const Buffer& in) {
    s.value.assign(in.data, in.size);
    s.clear = true;
    wipe_stored(stored);
    (void)stored.set_contents(nullptr, 0);
    edited_ = true;
    return 0;
}

// A failure on the name leaves the type already changed; add_access therefore drops the whole
// entry on an error.
std::uint32_t CAccess::set_names(const char* type, const char* name) {
    if (std::uint32_t rc = m_type.set_cstr(type)) return rc;
    return m_name.set_cstr(name);
}

bool CAccess::matches(const char* type, const char* name) const {
    return type && name && m_type.get_string() == type && m_name.get_string() == name;
}

// An empty stored value is not ciphertext, so a loaded entry without an old password does not stop
// the PAC from being signed again.
bool CAccess::holds_ciphertext() const {
    return (!password_.clear && !m_password.contents().empty()) || (!old_.clear && !m_oldPassword.contents().empty());
}

std::uint32_t CAccess::protect_one(PacSecret& s, Asn1OctetString<>& stored, IAlgCipherKey* key, const Buffer& iv) {
    // An empty password is not encrypted: it stays clear and is written as empty contents, which
    // open_one recognises.
    if (!s.clear || s.value.empty()) return 0;
    Buffer in, out;
    if (in.assign(s.value.data(), s.value.size())) return no_memory();
    std::uint32_t rc = key->encrypt(iv, in, out);
    // Wiped before the result is looked at, so the copy is gone on failure too.
    secure_wipe(in.data, in.size);
    if (rc) return rc;
    // The clear value is given up only after the ciphertext is stored; an error here leaves the
    // entry still clear.
    if (std::uint32_t r = stored.set_contents(out.data, out.size)) return r;
    s.value.clear();
    s.clear = false;
    return 0;
}

std::uint32_t CAccess::open_one(PacSecret& s, Asn1OctetString<>& stored, IAlgCipherKey* key, const Buffer& iv) {
    // Makes opening repeatable: after a run that failed partway, the values already opened are
    // passed over and not decrypted twice.
    if (s.clear) return 0;
    const auto c = stored.contents();
    // Nothing was encrypted for an empty password, so the cipher is not called and the value
    // simply becomes clear.
    if (c.empty()) {
        s.clear = true;
        return 0;
    }
    Buffer in, out;
    if (in.assign(c.data(), c.size())) return no_memory();
    // On failure the ciphertext and the flag stay as they are, so another key can still be tried.
    if (std::uint32_t rc = key->decrypt(iv, in, out)) return rc;
    s.value.assign(out.data, out.size);
    secure_wipe(out.data, out.size);
    s.clear = true;
    (void)stored.set_contents(nullptr, 0);
    return 0;
}

std::uint32_t CAccess::protect(IAlgCipherKey* key, const Buffer& iv) {
    if (std::uint32_t rc = protect_one(password_, m_password, key, iv)) return rc;
    return protect_one(old_, m_oldPassword, key, iv);
}

std::uint32_t CAccess::open(IAlgCipherKey* key, const Buffer& iv) {
    if (std::uint32_t rc = open_one(password_, m_password, key, iv)) return rc;
    return open_one(old_, m_oldPassword, key, iv);
}

// --- items of a holder ------------------------------------------------------

std::uint32_t PacItems::list_groups(IBase** it, char** name) {
    return next_item(groups_, it, [&](auto& g) { return dup(g.m_name.get_string(), name); });
}
std::uint32_t PacItems::has_group(const char* name, std::uint32_t* flag) {
    *flag = name && find_named(groups_, name) < groups_.size() ? 1 : 0;
    return 0;
}
std::uint32_t PacItems::add_group(const char* name) {
    std::uint32_t rc = add_named(groups_, name, "Group already exists");
    // Marked only on success: a refused name changes nothing, and verify must go on using the
    // loaded bytes.
    if (rc == 0) edited_ = true;
    return rc;
}
std::uint32_t PacItems::remove_group(const char* name) {
    std::uint32_t rc = remove_named(groups_, name, "Group not found");
    if (rc == 0) edited_ = true;
    return rc;
}
std::uint32_t PacItems::list_privileges(IBase** it, char** name) {
    return next_item(privileges_, it, [&](auto& p) { return dup(p.m_name.get_string(), name); });
}
std::uint32_t PacItems::has_privilege(const char* name, std::uint32_t* flag) {
    *flag = name && find_named(privileges_, name) < privileges_.size() ? 1 : 0;
    return 0;
}
std::uint32_t PacItems::add_privilege(const char* name) {
    std::uint32_t rc = add_named(privileges_, name, "Privilege already exists");
    if (rc == 0) edited_ = true;
    return rc;
}
std::uint32_t PacItems::remove_privilege(const char* name) {
    std::uint32_t rc = remove_named(privileges_, name, "Privilege not found");
    if (rc == 0) edited_ = true;
    return rc;
}
std::uint32_t PacItems::list_accesses(IBase** it, char** type, char** name) {
    return next_item(accesses_, it, [&](CAccess& a) {
        if (std::uint32_t rc = a.get_type(type)) return rc;
        return a.get_name(name);
    });
}
// The caller gets the entry in the list itself, so a password set through it changes this PAC and
// is noticed by edited().
std::uint32_t PacItems::find_access(const char* type, const char* name, IQorvAccess** out) {
    const std::size_t i = find_access_at(accesses_, type, name);
    if (i == accesses_.size()) return VeskReportError(kNotApplicable, "Access not found");
    return accesses_[i].query_interface(IQorvAccess::iid, reinterpret_cast<void**>(out));
}
std::uint32_t PacItems::add_access(const char* type, const char* name, IQorvAccess** out) {
    if (!type || !name) return VeskReportError(E_INVALID_PARAMETER, "No type or name");
    // With the exact comparison, ("ldap", "X") and ("ldap", "x") are two separate entries.
    if (find_access_at(accesses_, type, name) < accesses_.size())
        return VeskReportError(E_ALREADY_EXISTS, "Access already exists");
    CAccess* a = accesses_.append();
    if (!a) return no_memory();
    if (std::uint32_t rc = a->set_names(type, name)) {
        accesses_.erase(accesses_.size() - 1);
        return rc;
    }
    // Set before the interface is asked for, because the entry is in the list by now whatever that
    // call returns.
    edited_ = true;
    return a->query_interface(IQorvAccess::iid, reinterpret_cast<void**>(out));
}
std::uint32_t PacItems::remove_access(const char* type, const char* name) {
    const std::size_t i = find_access_at(accesses_, type, name);
    if (i == accesses_.size()) return VeskReportError(kNotApplicable, "Access not found");
    accesses_.erase(i);
    edited_ = true;
    return 0;
}

// The holder's own mark covers entries added and removed; the loop finds passwords changed through
// an access object, which does not tell its holder.
bool PacItems::edited() const {
    if (edited_) return true;
    for (auto& a : accesses_)
        if (a.edited()) return true;
    return false;
}
void PacItems::clear_edited() {
    edited_ = false;
    for (auto& a : accesses_) a.clear_edited();
}
bool PacItems::holds_ciphertext() const {
    for (auto& a : accesses_)
        if (a.holds_ciphertext()) return true;
    return false;
}

// Ignores case and is false for a null name, so find_role and remove_role report null as not
// found.
bool CRole::named(const char* name) const { return name && fold_equal(m_name.get_string(), name); }

// --- the PAC ------------------------------------------------------------------

CPac::CPac() {
    // A new PAC writes no keys until it is signed with a password key.
    m_tobesigned.m_version.set_absent();
    m_tobesigned.m_userKey.set_absent();
    m_tobesigned.m_systemKey.set_absent();
}

// Gathers the marks from every place an edit can be made. Opening sets none of them, so a loaded
// PAC that was only opened still counts as unmodified.
bool CPac::modified() const {
    if (modified_ || items_.edited()) return true;
    auto& tbs = m_tobesigned;
    for (auto& r : tbs.m_roles)
        if (r.items().edited()) return true;
    // The names can be changed through the objects that get_issuer and get_subject hand out,
    // without a call on the PAC, so they are asked directly.
    if (tbs.m_issuer && tbs.m_issuer->modified()) return true;
    if (tbs.m_subject && tbs.m_subject->modified()) return true;
    return false;
}

void CPac::clear_modified() {
    modified_ = 0;
    items_.clear_edited();
    for (auto& r : m_tobesigned.m_roles) r.items().clear_edited();
}

// Visits the entries of the PAC itself, then those of each role, and stops at the first result
// that is not 0. Signing and opening both go through it, so they cover the same entries.
template <class F>
std::uint32_t CPac::each_access(F&& f) {
    for (auto& a : m_tobesigned.m_accesses)
        if (std::uint32_t rc = f(a)) return rc;
    for (auto& r : m_tobesigned.m_roles)
        for (auto& a : r.m_accesses)
            if (std::uint32_t rc = f(a)) return rc;
    return 0;
}

std::uint32_t CPac::get_sign_alg(Buffer& oid) {
    if (!x509obj_detail::has_sign_alg(m_tobesigned.m_signature)) return VeskReportError(E_DATA_ERROR, "No sign alg set");
    return m_tobesigned.m_signature.m_algorithm.get_buffer(&oid);
}

// The algorithm stands both inside the signed part and beside the signature, and verify refuses a
// PAC in which the two differ, so both are written here.
std::uint32_t CPac::set_sign_alg(const Buffer& oid) {
    if (std::uint32_t rc = m_tobesigned.m_signature.m_algorithm.set_contents(oid.data, oid.size)) return rc;
    if (std::uint32_t rc = m_algorithm.m_algorithm.set_contents(oid.data, oid.size)) return rc;
    modified_ = 1;
    return 0;
}

std::uint32_t CPac::get_issuer(ICertName** out) {
    return x509obj_detail::hand_out(m_tobesigned.m_issuer, reinterpret_cast<void**>(out), ICertName::iid);
}

std::uint32_t CPac::get_subject(ICertName** out) {
    return x509obj_detail::hand_out(m_tobesigned.m_subject, reinterpret_cast<void**>(out), ICertName::iid);
}

// The groups, privileges and accesses that belong to no named role are reached through the PAC's
// own role interface.
std::uint32_t CPac::get_role(IQorvRole** out) {
    return query_interface(IQorvRole::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CPac::list_roles(IBase** it, char** name) {
    return next_item(m_tobesigned.m_roles, it, [&](CRole& r) { return dup(r.m_name.get_string(), name); });
}

std::uint32_t CPac::find_role(const char* name, IQorvRole** out) {
    for (auto& r : m_tobesigned.m_roles)
        if (r.named(name)) return r.query_interface(IQorvRole::iid, reinterpret_cast<void**>(out));
    return VeskReportError(kNotApplicable, "Role not found");
}

std::uint32_t CPac::add_role(const char* name, IQorvRole** out) {
    if (!name) return VeskReportError(E_INVALID_PARAMETER, "No name");
    auto& roles = m_tobesigned.m_roles;
    for (auto& r : roles)
        if (r.named(name)) return VeskReportError(E_ALREADY_EXISTS, "Role already exists");
    CRole* role = roles.append();
    if (!role) return no_memory();
    // The empty role is removed again when its name cannot be stored, as in add_named.
    if (std::uint32_t rc = role->m_name.set_cstr(name)) {
        roles.erase(roles.size() - 1);
        return rc;
    }
    modified_ = 1;
    return role->query_interface(IQorvRole::iid, reinterpret_cast<void**>(out));
}

std::uint32_t CPac::remove_role(const char* name) {
    auto& roles = m_tobesigned.m_roles;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        if (!roles[i].named(name)) continue;
        roles.erase(i);
        // The marks of the removed role went with it, so the PAC has to record the change itself.
        modified_ = 1;
        return 0;
    }
    return VeskReportError(kNotApplicable, "Role not found");
}

std::uint32_t CPac::verify_with_certificate(ICertCertificate* issuer) {
    Ref<IAlgPublicKey> key;
    if (std::uint32_t rc = x509obj_detail::issuer_key(issuer, "No issuer certificate", key)) return rc;
    return verify(key.get());
}

// Settles all that can be refused without the key operation first, then has verify_over fetch the
// signed bytes through the callback.
std::uint32_t CPac::verify(IAlgPublicKey* issuer) {
    auto& tbs = m_tobesigned;
    if (!x509obj_detail::has_sign_alg(tbs.m_signature)) return VeskReportError(E_DATA_ERROR, "No sign alg set");
    if (!issuer) return VeskReportError(E_DATA_ERROR, "No issuer key");
    if (!tbs.m_issuer || !tbs.m_subject) return VeskReportError(E_DATA_ERROR, "No issuer or subject");
    // A record relabelled after signing is not the record that was signed.
    if (!x509obj_detail::same_algorithm(tbs.m_signature, m_algorithm))
        return VeskReportError(E_PAC_VERIFY_ERROR, "Failed to verify PAC");
    const bool fresh = modified();
    return x509obj_detail::verify_over(issuer, tbs.m_signature, nullptr, m_encrypted, [&](Buffer& bytes) -> std::uint32_t {
        // An edited record is encoded as it stands now, so edits made after signing are covered by
        // the check. An unedited one uses the bytes it arrived in; after an opening, a fresh
        // encoding would hold clear passwords where the signer had ciphertext.
        if (fresh) return x509_detail::encode_der(tbs, bytes);
        SignedBlob blob;
        Asn1DerStream s(last_);
        if (std::uint32_t rc = blob.decode(s)) return rc;
        return blob.m_tobesigned.get_buffer(&bytes);
    });
}

// Stores the password key, wrapped with one public key, together with the identifier of its
// cipher, which open_with needs to find that cipher again.
std::uint32_t CPac::wrap_key(PasswordKey& k, const Buffer& oid, const SecureBuffer& value, IAlgPublicKey* with) {
    k.set_present();
    if (std::uint32_t rc = k.m_alg.m_algorithm.set_contents(oid.data, oid.size)) return rc;
    k.m_alg.m_parameters.clear();
    Buffer in, wrapped;
    if (in.assign(value.data(), value.size())) return no_memory();
    std::uint32_t rc = with->wrap(in, wrapped);
    // The clear key is wiped before the result of the wrapping is tested, so it does not remain
    // after an error.
    secure_wipe(in.data, in.size);
    if (rc) return rc;
    return k.m_passwordKey.set_buffer(wrapped, 0);
}

std::uint32_t CPac::create_and_sign(IAlgPrivateKey* signer, IAlgPublicKey* system, IAlgPublicKey* user,
                                    IAlgCipherKey* password_key) {
    auto& tbs = m_tobesigned;
    if (!x509obj_detail::has_sign_alg(tbs.m_signature)) return VeskReportError(E_DATA_ERROR, "No sign alg set");
    if (!signer) return VeskReportError(E_DATA_ERROR, "No signing key");
    if (!tbs.m_issuer || !tbs.m_subject) return VeskReportError(E_DATA_ERROR, "No issuer or subject");
    // Looks through the PAC's own entries and those of every role before anything is changed, so
    // both refusals based on them leave the record as it was.
    bool ciphertext = items_.holds_ciphertext();
    bool accesses = items_.has_accesses();
    for (auto& r : tbs.m_roles) {
        ciphertext = ciphertext || r.items().holds_ciphertext();
        accesses = accesses || r.items().has_accesses();
    }
    // Values still encrypted would be wrapped in a second layer.
    if (ciphertext) return VeskReportError(E_DATA_ERROR, "create_and_sign");
    if (password_key) {
        // Both keys are demanded before the first password is encrypted, since the password key
        // could not be stored without them.
        if (!user || !system) return VeskReportError(E_DATA_ERROR, "No user or system public key for the password key");
        const Buffer iv = password_iv();
        // Must come before the signature, which covers the ciphertext and the wrapped keys and not
        // the clear values.
        if (std::uint32_t rc = each_access([&](CAccess& a) { return a.protect(password_key, iv); })) return rc;
        Ref<IAlgAlgorithm> alg;
        Buffer oid, raw;
        if (std::uint32_t rc = password_key->get_alg(alg.put())) return rc;
        if (std::uint32_t rc = alg->get_id(oid)) return rc;
        if (std::uint32_t rc = password_key->get_data(raw)) return rc;
        SecureBuffer value(raw.data, raw.size);
        secure_wipe(raw.data, raw.size);
        // The same key value is wrapped twice, so the holder of either private key can open the
        // passwords alone.
        if (std::uint32_t rc = wrap_key(tbs.m_userKey, oid, value, user)) return rc;
        if (std::uint32_t rc = wrap_key(tbs.m_systemKey, oid, value, system)) return rc;
    } else {
        // Without a password key no entry may be present, even one whose passwords are empty.
        if (accesses) return VeskReportError(E_DATA_ERROR, "create_and_sign");
        // Removes the keys an earlier signing or a loaded record left behind, since there is
        // nothing for them to open.
        tbs.m_userKey.set_absent();
        tbs.m_systemKey.set_absent();
    }
    return x509obj_detail::sign_over(signer, tbs, tbs.m_signature, m_encrypted);
}

std::uint32_t CPac::encode(Buffer& out) {
    Buffer der;
    if (std::uint32_t rc = x509_detail::encode_der(static_cast<PrivilegeAttributeCertificate&>(*this), der)) return rc;
    last_ = der;
    // A copy that ran out of memory shows only as a different size.
    if (last_.size != der.size) return no_memory();
    out = std::move(der);
    // From here on last_ matches the record, so verify can use it again. An encoding that failed
    // returns earlier and leaves the marks set.
    clear_modified();
    return 0;
}

std::uint32_t CPac::decode(const Buffer& der) {
    // Kept before parsing, because the stream reads from this copy and verify later cuts the
    // signed part out of it.
    last_ = der;
    if (last_.size != der.size) return no_memory();
    Asn1DerStream s(last_);
    std::uint32_t rc = PrivilegeAttributeCertificate::decode(s);
    // The record must fill the input: one extra byte after a complete PAC is refused.
    if (rc == 0 && s.remaining()) rc = VeskReportError(kAsn1ErrMalformed, "Data remaining after decode of PAC");
    clear_modified();
    // The new access entries hold ciphertext: an earlier opening does not
    // cover them.
    opened_ = 0;
    if (rc) return VeskChainError(E_PAC_DECODE_ERROR, "Failed to decode PAC");
    return 0;
}

std::uint32_t CPac::open_with(PasswordKey& k, const char* which, IAlgPrivateKey* key) {
    // Once opened, a further call returns 0 without looking at its key, so success then says
    // nothing about that key.
    if (opened_) return 0;
    if (!k.present() || !k.m_alg.m_algorithm.present()) return VeskReportError(E_DATA_ERROR, "No %s", which);
    if (!key) return VeskReportError(E_DATA_ERROR, "No private key for the %s", which);
    Buffer oid, params;
    if (std::uint32_t rc = x509obj_detail::alg_parts(k.m_alg, &oid, &params)) return rc;
    Ref<IAlgAlgorithm> alg;
    // The identifier comes from the record, so it may name something unknown, or an algorithm that
    // is no cipher; the interface query below catches the latter.
    if (std::uint32_t rc = VeskAlgFromId(oid, AlgType::symmetric, params, alg.put())) return rc;
    Ref<IAlgCipher> cipher;
    if (alg->query_interface(IAlgCipher::iid, reinterpret_cast<void**>(cipher.put())) != 0 || !cipher)
        return VeskReportError(E_DATA_ERROR, "Bad key");
    Buffer wrapped, unwrapped;
    if (std::uint32_t rc = asn1_bitstring_get_value(k.m_passwordKey, &wrapped)) return rc;
    if (std::uint32_t rc = key->unwrap(wrapped, unwrapped)) return rc;
    SecureBuffer value(unwrapped.data, unwrapped.size);
    secure_wipe(unwrapped.data, unwrapped.size);
    std::uint32_t size = 0;
    if (std::uint32_t rc = cipher->get_key_size(size)) return rc;
    // Also protects the subtraction in the copy below, which would wrap round for a longer key.
    if (value.size() > size) return VeskReportError(E_PAC_VERIFY_ERROR, "Key to big");
    SecureBuffer padded(size);
    // The value is placed at the end of the buffer: 21 bytes for a cipher with 24-byte keys start
    // at offset 3, and the padding stays in front.
    if (!value.empty()) std::memcpy(padded.data() + (size - value.size()), value.data(), value.size());
    Buffer key_value;
    if (key_value.assign(padded.data(), padded.size())) return no_memory();
    Ref<IAlgCipherKey> ckey;
    std::uint32_t rc = cipher->create_key("passwordKey", key_value, ckey.put());
    secure_wipe(key_value.data, key_value.size);
    if (rc) return rc;
    const Buffer iv = password_iv();
    // A failure here leaves opened_ at 0, so the call can be repeated; open_one passes over the
    // entries that are already clear.
    if (std::uint32_t r = each_access([&](CAccess& a) { return a.open(ckey.get(), iv); })) return r;
    opened_ = 1;
    return 0;
}

} // namespace vesk

// Creates a PAC and, if there are bytes, decodes them into it. The object is handed out before
// decoding, so the caller must release it even when an error is returned.
extern "C" std::uint32_t VeskLoadPrivilegeAttributeCertificate(const vesk::Buffer& der,
                                                              vesk::IQorvPrivilegeAttributeCertificate** out) {
    if (!out) return VeskReportError(vesk::E_INVALID_PARAMETER, "No out pointer");
    *out = nullptr;
    auto* pac = new (std::nothrow) vesk::CPac;
    if (!pac) return VeskReportError(vesk::E_NO_MEMORY, "Out of memory");
    *out = pac;
    // Empty input is the way to get a new, blank PAC to fill in and sign.
    if (der.size == 0) return 0;
    return pac->decode(der);
}
