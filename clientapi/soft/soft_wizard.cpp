// The steps of the import wizard: loading, opening and writing a soft EID.
#include "clientapi/soft/soft_wizard.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "clientapi/frame/frame.h"
#include "clientapi/routines/text.h"
#include "clientapi/soft/soft_common.h"
#include "clientapi/soft/soft_portal.h"
#include "clientapi/soft/soft_strings.h"
#include "core/asn1/oid.h"
#include "core/card/soft/soft_counter.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::kvapi {

namespace fs = std::filesystem;
using namespace soft_files;
namespace txt = soft_text;

namespace {

// Gives the library's printed form of one extension. The calls return nonzero on failure, so the
// chain stops at the first that fails, and an absent extension looks the same as one that cannot
// be printed: both are empty.
std::string extension_text(ICertExtensionList* list, const ObjectIdentifierConst& oid) {
    Buffer id;
    Ref<ICertExtension> ext;
    LibString text;
    if (id.assign(oid.data, oid.size) || list->find_extension(id, ext.put()) || !ext ||
        ext->to_string(text.put()) || !text.c_str())
        return {};
    return text.c_str();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The public key's data of a certificate or a private key; empty when none.
std::vector<std::uint8_t> key_data(IAlgPublicKey* key) {
    // Empty stands for every failure here and in the two overloads below, so a caller that
    // compares keys must rule out empty first, or two failures would count as a match.
    Buffer data;
    if (!key || key->get_data(data) || !data.size) return {};
    return {data.data, data.data + data.size};
}
std::vector<std::uint8_t> key_data(ICertCertificate* cert) {
    Ref<IAlgPublicKey> key;
    if (!cert || cert->get_public_key(key.put())) return {};
    return key_data(key.get());
}
std::vector<std::uint8_t> key_data(IAlgPrivateKey* private_key) {
    Ref<IAlgPublicKey> key;
    if (!private_key || private_key->get_public_key(key.put())) return {};
    return key_data(key.get());
}

// The code goes out through rc, which is zero on success; callers test it and not the vector.
std::vector<std::uint8_t> der_of(ICertCertificate* cert, std::uint32_t& rc) {
    Buffer der;
    if ((rc = cert->encode(der))) return {};
    return {der.data, der.data + der.size};
}

// A folder of mode 0700 (made when missing).
bool private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place is refused even when
    // it points to a folder.
    return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The subject of the soft EID a folder holds: its auth.crt's, else its
// sign.crt's; empty when it holds neither.
std::string installed_subject(const fs::path& folder) {
    // The order, auth before sign, is the one WriteCertsToFiles uses to choose the certificate it
    // compares with.
    for (const char* name : {"auth.crt", "sign.crt"})
        if (Ref<ICertCertificate> cert = read_certificate((folder / name).string()))
            return subject_text(cert.get());
    return {};
}

} // namespace

// Works on the printed text of the extensions, so the result depends on the library's exact
// wording, such as "cA = TRUE". The CA tests come first: a certificate that may sign others is a
// CA whatever else its usage says.
SoftEidKind ClassifySoftEidCertificate(ICertCertificate* cert) {
    Ref<ICertExtensionList> list;
    if (!cert || cert->get_extensions(list.put()) || !list) return SoftEidKind::None;
    if (extension_text(list.get(), oidCeBasicConstraints).find("cA = TRUE") != std::string::npos)
        return SoftEidKind::Ca;
    Buffer id;
    Ref<ICertExtension> ext;
    // Presence is tested on its own because extension_text also gives an empty string for an
    // absent extension. Without keyUsage the certificate gets no role, and DecryptP12 passes it
    // over.
    if (id.assign(oidCeKeyUsage.data, oidCeKeyUsage.size) || list->find_extension(id, ext.put()) || !ext)
        return SoftEidKind::None;
    const std::string usage = extension_text(list.get(), oidCeKeyUsage);
    if (usage.find("cRLSign") != std::string::npos || usage.find("keyCertSign") != std::string::npos)
        return SoftEidKind::Ca;
    // The whole text must match, so "nonRepudiation" beside another usage falls through to
    // Authentication.
    if (iequals(usage, "nonRepudiation")) return SoftEidKind::Signature;
    return SoftEidKind::Authentication;
}

// Splits the subject at commas and plus signs and reads each piece by its prefix.
// "GN=Anna,S=Berg,O=Kvarn,C=SE" has no CN, so given name, surname and the joined places give "Anna
// Berg,Kvarn,SE". A CN anywhere in the subject wins over these, since it returns at once.
std::u16string SoftEidNameFromSubject(std::u16string_view subject) {
    std::u16string given, surname, place;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop; with <= an empty subject still
    // makes one harmless pass.
    while (start <= subject.size()) {
        std::size_t end = subject.find_first_of(u",+", start);
        if (end == std::u16string_view::npos) end = subject.size();
        const std::u16string_view piece = subject.substr(start, end - start);
        auto value_after = [&](std::u16string_view prefix, std::u16string_view& value) {
            if (piece.substr(0, prefix.size()) != prefix) return false;
            value = piece.substr(prefix.size());
            return true;
        };
        std::u16string_view value;
        if (value_after(u"CN=", value)) {
            // An empty CN is passed over, and the search goes on for a later one or for the other
            // parts.
            if (!value.empty()) return std::u16string(value);
        } else if (value_after(u"GN=", value)) {
            given = value;
        } else if (value_after(u"S=", value)) {
            surname = value;
        } else if (value_after(u"OU=", value) || value_after(u"O=", value) || value_after(u"L=", value) ||
                   value_after(u"C=", value)) {
            if (!place.empty()) place += u',';
            place += value;
        }
        start = end + 1;
    }
    // All three parts are needed. With one missing the whole subject becomes the name, so the
    // result is empty only for an empty subject.
    if (!given.empty() && !surname.empty() && !place.empty()) return given + u" " + surname + u"," + place;
    return std::u16string(subject);
}

std::uint32_t EncryptKeyToPkcs12(IAlgPrivateKey* key, const char* password, Buffer& out) {
    Buffer empty;
    Ref<IPkcs12> p12;
    Ref<IPkcs12AuthenticatedSafe> safe;
    Ref<IPkcs12SafeBag> bag;
    // Loading from an empty buffer gives a new PKCS#12 object to fill; ParseP12 starts the same
    // way and then decodes into it.
    if (std::uint32_t rc = VeskLoadPkcs12(&empty, p12.put())) return rc;
    if (std::uint32_t rc = p12->add_safe(kPkcs12SafePasswordEncrypted, safe.put())) return rc;
    if (std::uint32_t rc = safe->add_bag(kPkcs12BagShroudedKey, bag.put())) return rc;
    Ref<ISComAny> value = object_value(IAlgPrivateKey::iid, key);
    if (!value) return E_NO_MEMORY;
    if (std::uint32_t rc = bag->set_value(value.get())) return rc;
    return p12->encode(password, out);
}

std::string SoftEidRoot() { return (paths::data_dir() / "Kelvaro" / "SoftCert").string(); }

// --- CSoftWizard

CSoftWizard::~CSoftWizard() { CancelDownload(); }

int CSoftWizard::box(std::u16string_view text, std::u16string_view caption, std::uint32_t type) {
    return KvMessageBox(&current(), text, caption, type);
}

void CSoftWizard::show_error(std::uint32_t code) { (void)ShowErrorCode(code, &current(), caption_, kMbIconError); }

// Zero means that the worker has started, not that the file has arrived. The outcome waits in
// download_rc_ and download_body_ until FinishDownload collects it on the UI thread.
std::uint32_t CSoftWizard::DownloadP12(std::u16string_view uid) {
    // An earlier worker must be joined first: assigning to a std::thread that is still joinable
    // ends the program, and the old worker could set the flags that are reset below.
    CancelDownload();
    caption_ = txt::kDownloadCaption;
    if (!IsPortalUid(uid)) {
        box(txt::kBadUid, caption_, kMbIconError);
        return kSoftNotP12;
    }
    cancel_ = false;
    download_ended_ = false;
    download_percent_ = 0;
    ui::IUiHost* host = this->host();
    // The UID is copied into the lambda, as the caller's view may be gone before the thread reads
    // it. The worker also uses this object's members, so the wizard may not be destroyed before
    // the join in CancelDownload.
    worker_ = std::thread([this, host, id = std::u16string(uid)] {
        std::vector<std::uint8_t> body;
        PortalOptions options;
        options.cancel = &cancel_;
        options.percent = &download_percent_;
        options.total_seconds = portal_seconds;
        const std::int32_t rc = SoftEidPortalDownload(id, body, options);
        {
            std::lock_guard g(download_lock_);
            download_rc_ = rc;
            download_body_ = std::move(body);
        }
        // Set after the result is stored and before the event is posted, so whoever sees the flag
        // or handles the event finds the result complete.
        download_ended_ = true;
        // The host is the one way to reach the UI thread; a wizard that
        // ended meanwhile drops the event.
        if (host && !cancel_) host->post(*this, ui::CardEvent{});
    });
    return 0;
}

// A worker that has ended but is not yet joined counts as not running; FinishDownload or
// CancelDownload still has to join it.
bool CSoftWizard::DownloadRunning() const { return worker_.joinable() && !download_ended_; }

void CSoftWizard::CancelDownload() {
    // The flag goes up before the join, so the request can stop early and the join need not wait
    // for the full time limit. It stays set until the next DownloadP12 and also keeps the worker
    // from posting its event.
    cancel_ = true;
    if (worker_.joinable()) worker_.join();
}

// Meant to be called once DownloadEnded is true; called earlier, the join blocks the UI thread
// until the request is over. The body is moved out, so a download can be collected once.
std::uint32_t CSoftWizard::FinishDownload() {
    if (worker_.joinable()) worker_.join();
    std::int32_t rc = 0;
    std::vector<std::uint8_t> body;
    {
        std::lock_guard g(download_lock_);
        rc = download_rc_;
        body = std::move(download_body_);
    }
    caption_ = txt::kDownloadCaption;
    if (rc != 0) {
        const std::u16string text = std::u16string(txt::kDownloadError) + to_wide(std::to_string(rc));
        box(text, caption_, kMbIconError);
        // Codes are passed on bit for bit, so -1 becomes 0xFFFFFFFF, while a cancelled request
        // gets the import's own code.
        return rc == kPortalCancelled ? kSoftCancelled : static_cast<std::uint32_t>(rc);
    }
    if (std::uint32_t code = ParseP12(body)) {
        box(txt::kCorrupted, caption_, kMbIconError);
        return code;
    }
    return 0;
}

std::uint32_t CSoftWizard::LoadP12File(const std::string& path) {
    result_ = 0;
    caption_ = txt::kOpenSoftEid;
    std::uint32_t rc = ReadP12File(path, file_);
    if (!rc) rc = ParseP12(file_);
    if (rc) show_error(rc);
    return rc;
}

std::uint32_t CSoftWizard::ReadP12File(const std::string& path, std::vector<std::uint8_t>& out) {
    std::error_code ec;
    // The error_code overload does not throw: a path that is missing or cannot be examined counts
    // as not a regular file, as does a folder.
    if (!fs::is_regular_file(path, ec)) return kSoftCannotOpenFile;
    if (!read_file(path, out)) return kSoftCannotRead;
    return 0;
}

// Checks only that the data decodes as PKCS#12; the PIN comes into play in DecryptP12. p12_ is
// replaced on success alone, so a bad file leaves the one loaded before in place.
std::uint32_t CSoftWizard::ParseP12(const std::vector<std::uint8_t>& data) {
    Buffer empty, in;
    Ref<IPkcs12> p12;
    if (VeskLoadPkcs12(&empty, p12.put()) || !p12) return result_ = kSoftUnknown;
    if (in.assign(data.data(), data.size()) || data.empty() || p12->decode(in)) return result_ = kSoftNotP12;
    p12_ = std::move(p12);
    return result_ = 0;
}

// Opens the loaded file with the transport PIN, sorts its certificates by kind, pairs keys with
// certificates and derives the names. Needs a successful ParseP12 before it. Objects and names of
// an earlier attempt are dropped first, so a wrong PIN can be followed by another try on the same
// p12_.
std::uint32_t CSoftWizard::DecryptP12(const SecureBuffer& transport_pin) {
    caption_ = txt::kOpenSoftEid;
    if (std::uint32_t rc = VeskInitialize(0)) return rc;
    if (!p12_) return fail(kSoftUnknown);
    ReleaseObjects();
    auth_name_.clear();
    sign_name_.clear();
    {
        // open takes a C string, so the PIN is copied into a buffer one byte longer and ended with
        // a NUL. The block ends the copy's life before the contents are walked.
        SecureBuffer pin(transport_pin.size() + 1);
        if (transport_pin.size()) std::memcpy(pin.data(), transport_pin.data(), transport_pin.size());
        pin.data()[transport_pin.size()] = 0;
        if (std::uint32_t rc = p12_->open(reinterpret_cast<const char*>(pin.data()))) {
            const std::uint32_t code = rc == E_WRONG_PASSWORD ? kSoftWrongPin : kSoftUnknown;
            show_error(code);
            return fail(code);
        }
    }
    // Keys are only collected during the walk, because the certificate a key belongs to may come
    // in a later bag or safe.
    Ref<IAlgPrivateKey> candidates[2];
    IBase* safes = nullptr;
    std::uint32_t safe_type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    // The way out once the walk has begun: it releases the listing handles still held, drops the
    // objects gathered so far and records the code, so no half-filled set is left for
    // WriteCertsToFiles.
    auto stop = [&](IBase* bags, std::uint32_t code) {
        if (bags) bags->release();
        if (safes) safes->release();
        ReleaseObjects();
        return fail(code);
    };
    while (p12_->list_safes(&safes, &safe_type, safe.put()) == 0) {
        IBase* bags = nullptr;
        std::uint32_t bag_type = 0;
        Ref<IPkcs12SafeBag> bag;
        while (safe->list_bags(&bags, &bag_type, bag.put()) == 0) {
            if (bag_type == kPkcs12BagShroudedKey) {
                Ref<ISComAny> value;
                if (std::uint32_t rc = bag->get_value(value.put())) return stop(bags, rc);
                std::uint32_t is = 0;
                Ref<IAlgPrivateKey> key;
                // A bag whose value is not a readable private key is passed over and does not fail
                // the import.
                if (!value || value->is_type(IAlgPrivateKey::iid, &is) || !is ||
                    value->read_object(key.put_void(), IAlgPrivateKey::iid) || !key)
                    continue;
                if (!candidates[0]) candidates[0] = std::move(key);
                else if (!candidates[1]) candidates[1] = std::move(key);
                else VESK_TRACE(TRC_WARNING, "KVAPI: Found more than two pricate bags!\n");
                continue;
            }
            if (bag_type != kPkcs12BagCertificate) {
                VESK_TRACE(TRC_VERBOSE, "KVAPI: bag of type %u passed over\n", bag_type);
                continue;
            }
            Ref<ICertCertificate> cert = bag_certificate(bag.get());
            if (!cert) continue;
            switch (ClassifySoftEidCertificate(cert.get())) {
            case SoftEidKind::Authentication:
                // A second certificate of one kind ends the import, since nothing here could tell
                // which of the two is meant. The same holds for the signature and CA kinds below.
                if (auth_cert_) return stop(bags, kSoftDuplicateAuth);
                auth_cert_ = std::move(cert);
                break;
            case SoftEidKind::Signature:
                if (sign_cert_) return stop(bags, kSoftDuplicateSign);
                sign_cert_ = std::move(cert);
                break;
            case SoftEidKind::Ca:
                if (ca_cert_) return stop(bags, kSoftDuplicateCa);
                ca_cert_ = std::move(cert);
                break;
            case SoftEidKind::None: break;
            }
        }
    }
    // Keys are matched by the bytes of their public key, not by names or attributes in the file.
    const std::vector<std::uint8_t> auth_data = key_data(auth_cert_.get()), sign_data = key_data(sign_cert_.get());
    for (Ref<IAlgPrivateKey>& candidate : candidates) {
        if (!candidate) continue;
        const std::vector<std::uint8_t> data = key_data(candidate.get());
        // A missing certificate has empty data too, so without this test an unreadable key would
        // match it.
        if (data.empty()) continue;
        if (data == auth_data) {
            if (auth_key_) return stop(nullptr, kSoftTwoAuthKeys);
            auth_key_ = candidate;
        }
        // Not an else branch: one key may serve both certificates, and then auth_key_ and
        // sign_key_ refer to the same object. That is also why the candidate is copied and not
        // moved.
        if (data == sign_data) {
            if (sign_key_) return stop(nullptr, kSoftTwoSignKeys);
            sign_key_ = candidate;
        }
    }
    // A missing key is only traced. A missing user certificate or CA certificate, tested next,
    // ends the import with a message.
    if (!auth_key_ && !sign_key_) VESK_TRACE(TRC_ERROR, "KVAPI: ERROR! No private key/s found!\n");
    if (!auth_cert_ && !sign_cert_) {
        box(txt::kNoUserCert, caption_, kMbIconError);
        return stop(nullptr, kSoftNotP12);
    }
    if (!ca_cert_) {
        box(txt::kNoCaCert, caption_, kMbIconError);
        return stop(nullptr, kSoftNotP12);
    }
    // Each name follows its own certificate, and a missing certificate leaves an empty name, which
    // WriteCertsToFiles relies on when it falls back from auth_name_ to sign_name_.
    for (auto [cert, name] : {std::pair{auth_cert_.get(), &auth_name_}, std::pair{sign_cert_.get(), &sign_name_}}) {
        if (!cert) {
            name->clear();
            continue;
        }
        const std::string subject = subject_text(cert);
        if (subject.empty()) return stop(nullptr, kSoftUnknown);
        *name = SoftEidNameFromSubject(to_wide(subject));
    }
    return result_ = 0;
}

// Must run before WriteCertsToFiles, which reads new_pin_ as a C string; the added NUL ends it,
// and an empty PIN is stored as the NUL alone.
void CSoftWizard::SetNewPin(const SecureBuffer& pin) {
    new_pin_.resize(pin.size() + 1);
    if (pin.size()) std::memcpy(new_pin_.data(), pin.data(), pin.size());
    new_pin_.data()[pin.size()] = 0;
}

// Turns the objects left by DecryptP12 into the installed folder: choose the name, ask before
// replacing, fill a scratch folder, swap it in, then reset the try counter. The folder in use is
// not touched before the swap.
std::uint32_t CSoftWizard::WriteCertsToFiles() {
    if (VeskInitialize(0)) return fail(1);
    // After a failed opening there is nothing to write: its code stands.
    if (!auth_cert_ && !sign_cert_) return fail(result_ ? result_ : kSoftNoName);
    const fs::path root = SoftEidRoot();
    std::error_code ec;
    // Creates what lies above Kelvaro with default modes; Kelvaro and SoftCert are then made one
    // at a time, so that each gets mode 0700. Failures are not tested here, but without a root
    // mkdtemp fails below and reports it.
    fs::create_directories(root.parent_path().parent_path(), ec);
    (void)private_folder(root.parent_path());
    (void)private_folder(root);

    // The authentication name comes first, and `user` below is chosen in the same order, so the
    // folder name and the compared subject belong to one certificate.
    const std::u16string& source = !auth_name_.empty() ? auth_name_ : sign_name_;
    if (source.empty()) return fail(kSoftNoName);
    std::string name = to_utf8(source);
    while (!name.empty() && name.back() == '.') name.pop_back();
    // The name may have consisted of dots alone, which the loop above strips: "Anna Berg." becomes
    // "Anna Berg" and then the folder "Anna+Berg", while "..." ends here.
    if (name.empty()) return fail(kSoftNoName);
    if (!soft::soft_name_usable(name)) {
        box(txt::kNoFolder, caption_, kMbOk);
        return fail(kSoftNoFolder);
    }
    const fs::path folder = root / FormUrlEncode(name);
    folder_ = folder.string();
    ICertCertificate* user = auth_cert_ ? auth_cert_.get() : sign_cert_.get();

    // symlink_status looks at the entry itself, so even a link that leads nowhere counts as
    // existing and brings up the question.
    const bool exists = fs::exists(fs::symlink_status(folder, ec));
    if (exists) {
        // The whole name is in the folder's; another subject there is
        // another person's soft EID, never replaced by this one.
        const std::string installed = installed_subject(folder);
        // An empty subject means that no certificate could be read there; such a folder is not
        // taken for another person's and goes on to the question.
        if (!installed.empty() && installed != subject_text(user)) {
            box(txt::kOtherSubject, txt::kImportTitle, kMbIconError);
            return fail(kSoftNoFolder);
        }
        // The second button, No, is the default, so a hasty Enter keeps the installed soft EID.
        const int answer = box(txt::kOverwrite, txt::kImportTitle, kMbYesNo | kMbDefButton2);
        if (answer == ui::kIdNo) return fail(kSoftDeclined);
        if (answer != ui::kIdYes) return fail(kSoftAskFailed);
    }

    // Everything goes into a new folder beside the old one, which is
    // swapped in only once it is complete: no stale file of an earlier soft
    // EID survives, and a failure leaves the installed one as it was.
    std::string scratch = (root / ("." + FormUrlEncode(name) + ".new-XXXXXX")).string();
    // mkdtemp writes the chosen suffix into scratch itself, so `hold` must be built after it. The
    // folder lies in the same root as the target because a rename cannot cross file systems.
    if (!::mkdtemp(scratch.data())) {
        box(txt::kNoFolder, caption_, kMbOk);
        return fail(kSoftNoFolder);
    }
    // Removes the scratch folder on every way out, so the returns below need no cleanup of their
    // own.
    struct Scratch {
        fs::path path;
        ~Scratch() {
            std::error_code e;
            fs::remove_all(path, e);
        }
    } hold{scratch};

    struct Pair {
        ICertCertificate* cert;
        IAlgPrivateKey* key;
        const char* crt;
        const char* key_file;
        std::uint32_t key_code;
        const char* no_cert;
        const char* no_key;
    };
    const Pair pairs[] = {
        {auth_cert_.get(), auth_key_.get(), "auth.crt", "auth.key", kSoftAuthKeyNotEncrypted,
         "KVAPI: No Auth cert found!\n", "KVAPI: No Auth KEY found!\n"},
        {sign_cert_.get(), sign_key_.get(), "sign.crt", "sign.key", kSoftSignKeyNotEncrypted,
         "KVAPI: No Sign cert found!\n", "KVAPI: No Sign KEY found!\n"},
    };
    for (const Pair& p : pairs) {
        // Certificate and key are written as a pair: when either is missing, neither file is made
        // and the loop goes on to the next pair.
        if (!p.cert || !p.key) {
            VESK_TRACE(TRC_INFO, "%s", !p.cert ? p.no_cert : p.no_key);
            continue;
        }
        std::uint32_t rc = 0;
        const std::vector<std::uint8_t> der = der_of(p.cert, rc);
        if (rc) return fail(rc);
        if (!write_new_file((hold.path / p.crt).string(), der)) return fail(kSoftCannotOpenFile);
        Buffer key_file;
        // Each key gets its own PKCS#12 file under the new PIN; the transport PIN plays no part
        // from here on.
        if (EncryptKeyToPkcs12(p.key, reinterpret_cast<const char*>(new_pin_.data()), key_file))
            return fail(p.key_code);
        if (!write_new_file((hold.path / p.key_file).string(), std::span<const std::uint8_t>(key_file.data, key_file.size)))
            return fail(kSoftCannotOpenFile);
    }
    if (ca_cert_ && (auth_cert_ || sign_cert_)) {
        std::uint32_t rc = 0;
        const std::vector<std::uint8_t> der = der_of(ca_cert_.get(), rc);
        if (rc) return fail(rc);
        if (!write_new_file((hold.path / "ca.crt").string(), der)) return fail(kSoftCannotOpenFile);
    } else {
        VESK_TRACE(TRC_INFO, "KVAPI: No CA cert found!\n");
    }

    // The exchange swaps both folders in one step, so there is no moment without an installed soft
    // EID. RENAME_NOREPLACE makes the call fail if a folder of that name has appeared since the
    // test above, so it is not overwritten unasked.
    const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, hold.path.c_str(), AT_FDCWD, folder.c_str(), flags) != 0) {
        box(txt::kNoFolder, caption_, kMbOk);
        return fail(kSoftNoFolder);
    }
    // After an exchange the scratch path holds the old soft EID, which goes
    // with it; after a plain rename there is nothing left there.
    soft::soft_counter_locked(name, [&] {
        // The counter is set after the swap, so a failed import leaves the old count alone. A
        // failure here is only traced, as the files are already in place.
        if (!soft::soft_counter_write(name, soft::kSoftFullTries))
            VESK_TRACE(TRC_ERROR, "KVAPI: Failed to set default pin in '%s'\n", name.c_str());
    });
    // With the certificates gone and result_ at 0, a second call ends at once with kSoftNoName and
    // does not write again.
    auth_cert_.reset();
    sign_cert_.reset();
    ca_cert_.reset();
    return result_ = 0;
}

void CSoftWizard::ReleaseP12() { p12_.reset(); }

// Drops the certificates and keys but not p12_, so DecryptP12 can fill them again from the same
// file; ReleaseP12 lets go of the file itself.
void CSoftWizard::ReleaseObjects() {
    auth_cert_.reset();
    sign_cert_.reset();
    ca_cert_.reset();
    auth_key_.reset();
    sign_key_.reset();
}

} // namespace vesk::kvapi
