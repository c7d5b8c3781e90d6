/*
 * Collects a soft EID's certificates and private keys from its folder and writes them into one
 * PKCS#12 file, led by a wizard. RunSoftExportWizard calls OpenP12 before the dialog appears; the
 * PIN page then calls DecryptP12 and the file page ExportP12, and both report success only when
 * their call returns 0. The steps share the wizard's members and must run in this order: OpenP12
 * fills the certificates and the key files, DecryptP12 the keys and the PIN, and ExportP12 uses
 * them and protects the new file with the same PIN.
 */
#include "clientapi/soft/soft_export.h"

#include <dirent.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "clientapi/frame/frame.h"
#include "clientapi/routines/text.h"
#include "clientapi/soft/soft_common.h"
#include "clientapi/soft/soft_portal.h"
#include "clientapi/soft/soft_strings.h"
#include "clientapi/soft/soft_wizard.h"
#include "core/card/soft/soft_counter.h"
#include "core/card/soft/soft_name.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"
#include "core/runtime/startup/startup.h"

namespace vesk::kvapi {

namespace fs = std::filesystem;
namespace txt = soft_text;
using namespace soft_files;
using ui::ControlKind;

namespace {

std::uint32_t load_key_file(const std::string& path, Ref<IPkcs12>& out) {
    std::vector<std::uint8_t> data;
    Buffer in;
    if (!read_file(path, data) || in.assign(data.data(), data.size()))
        return VeskReportError(E_DATA_ERROR, "Error %d, received when trying to open file %s", errno, path.c_str());
    // No password is needed to load the file; DecryptP12 opens it with the PIN later.
    return VeskLoadPkcs12(&in, out.put());
}

// The private key of an opened key file; 504 when it holds none.
std::uint32_t key_of(IPkcs12* file, Ref<IAlgPrivateKey>& out, const char* missing) {
    // `safes` and `bags` hold the place of the two listings and start at null. A loop can end
    // early, when the key is found or a value cannot be read, with its iterator still held, so
    // those ways out release what is left.
    IBase* safes = nullptr;
    std::uint32_t safe_type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    while (!out && file->list_safes(&safes, &safe_type, safe.put()) == 0) {
        IBase* bags = nullptr;
        std::uint32_t bag_type = 0;
        Ref<IPkcs12SafeBag> bag;
        while (!out && safe->list_bags(&bags, &bag_type, bag.put()) == 0) {
            // Other kinds of bag, such as certificates, are skipped. The first shrouded key bag
            // that yields a private key ends both loops.
            if (bag_type != kPkcs12BagShroudedKey) continue;
            Ref<ISComAny> value;
            if (std::uint32_t rc = bag->get_value(value.put())) {
                if (bags) bags->release();
                if (safes) safes->release();
                return rc;
            }
            std::uint32_t is = 0;
            if (value && value->is_type(IAlgPrivateKey::iid, &is) == 0 && is)
                (void)value->read_object(out.put_void(), IAlgPrivateKey::iid);
        }
        if (bags) bags->release();
    }
    if (safes) safes->release();
    if (!out) return VeskReportError(E_DATA_ERROR, "%s", missing);
    return 0;
}

std::uint32_t add_pair(IPkcs12AuthenticatedSafe* safe, ICertCertificate* cert, IAlgPrivateKey* key,
                       std::uint8_t key_id) {
    VESK_TRACE(TRC_INFO, "KVAPI: Exporting Sign Cert and KEY!\n");
    // Both bags of the pair get this one byte as their localKeyId, which ties the certificate to
    // its key.
    const std::uint8_t id[] = {key_id};
    struct Item {
        std::uint32_t bag_type;
        const IID& iid;
        IBase* object;
    } items[] = {{kPkcs12BagCertificate, ICertCertificate::iid, cert}, {kPkcs12BagShroudedKey, IAlgPrivateKey::iid, key}};
    for (const Item& item : items) {
        Ref<IPkcs12SafeBag> bag;
        Ref<IPkcs12Attribute> attribute;
        // A failure from here on can leave the safe half filled. ExportP12 then returns the code
        // before it encodes or writes anything.
        if (std::uint32_t rc = safe->add_bag(item.bag_type, bag.put())) return rc;
        Ref<ISComAny> value = object_value(item.iid, item.object), id_value = bytes_value(id);
        if (!value || !id_value) return E_NO_MEMORY;
        if (std::uint32_t rc = bag->set_value(value.get())) return rc;
        if (std::uint32_t rc = bag->add_attribute(kPkcs12AttributeLocalKeyId, attribute.put())) return rc;
        if (std::uint32_t rc = attribute->set(id_value.get())) return rc;
    }
    return 0;
}


// The wizard takes ownership of its pages through add_page, so the reference to it is meant to
// hold for a page's whole life.
class ExportPage : public ui::Page {
public:
    explicit ExportPage(CSoftExportWizard& wizard) : wizard_(wizard) {}

protected:
    CSoftExportWizard& wizard_;
};

class CSoftExportWizardEnterPinPage final : public ExportPage {
public:
    explicit CSoftExportWizardEnterPinPage(CSoftExportWizard& w) : ExportPage(w) {
        add(ControlKind::Static, 3356).picture = "soft-eid-pin";
        add(ControlKind::Static, 1000, "Please enter the PIN for this soft EID.");
        add(ControlKind::Static, 1001, "PIN:");
        add_edit(kIdcExportPin, 17, true);
    }
    bool on_set_active() override {
        // This is the first page, so there is nothing to go back to. Next stays enabled without a
        // PIN typed in.
        wizard_buttons(*this, false, true);
        return true;
    }
    bool on_wizard_next() override {
        // Without a stored secret an empty PIN is passed on, and opening the key files decides
        // whether it fits.
        const SecureBuffer* pin = secret(kIdcExportPin);
        return wizard_.DecryptP12(pin ? *pin : SecureBuffer()) == 0;
    }
};

class CSoftExportWizardChooseFilePage final : public ExportPage {
public:
    explicit CSoftExportWizardChooseFilePage(CSoftExportWizard& w) : ExportPage(w) {
        add(ControlKind::Static, 1000, "This wizard will guide you through the process of Exporting a soft EID.");
        add(ControlKind::Static, 3358).picture = "soft-eid-file";
        add(ControlKind::Static, 1001, "&Filename:");
        add_edit(kIdcExportPath, 259);
        add(ControlKind::Button, kIdcExportBrowse, "&Browse");
    }
    bool on_set_active() override {
        // path_ keeps the last path chosen or submitted, so Next is enabled again when the user
        // returns to this page.
        wizard_buttons(*this, true, !path_.empty());
        return true;
    }
    void on_change(int id) override {
        if (id == kIdcExportPath) wizard_buttons(*this, true, !text(kIdcExportPath).empty());
    }
    void on_command(int id) override {
        if (id != kIdcExportBrowse || !host()) return;
        ui::FileDialogRequest request;
        request.save = true;
        request.title = to_utf8(txt::kOpenSoftEid);
        request.filters = {{txt::kP12FilterName, txt::kP12FilterPatterns}, {"All files (*.*)", "*.*"}};
        std::vector<std::string> paths;
        // A cancelled dialog, an empty choice or a path longer than the edit field's 259
        // characters leaves the page as it was.
        if (host()->file_dialog(request, &paths) != ui::kIdOk || paths.empty() || paths.front().size() > 259) return;
        path_ = paths.front();
        // "backup" becomes "backup.p12", while "backup.pfx" is kept. This applies to the dialog's
        // choice only; a name typed into the field is used as it stands. ExportP12 looks for an
        // existing file itself, so it sees the name as changed here.
        if (fs::path(path_).extension().empty()) path_ += ".p12";
        set_text(kIdcExportPath, path_);
        wizard_buttons(*this, true, true);
    }
    bool on_wizard_next() override {
        // The field decides, not path_: the user may have edited the text after browsing.
        path_ = text(kIdcExportPath);
        return wizard_.ExportP12(path_) == 0;
    }

private:
    std::string path_;
};

class CSoftExportWizardDonePage final : public ExportPage {
public:
    explicit CSoftExportWizardDonePage(CSoftExportWizard& w) : ExportPage(w) {
        add(ControlKind::Static, 3354).picture = "soft-eid-done";
        add(ControlKind::Static, kIdcExportDone, "Soft EID export was successfull !");
    }
    bool on_set_active() override {
        // The file is written by now, so neither button has anything left to do.
        wizard_buttons(*this, false, false);
        owner()->frame_control(ui::kIdFinish)->text = to_utf8(txt::kDone);
        return true;
    }
};

} // namespace

CSoftExportWizard::CSoftExportWizard() {
    caption = "Soft EID Export Wizard";
    // The pages are added in the order the data needs: the keys must be decrypted before the file
    // page can export them.
    add_page(std::make_unique<CSoftExportWizardEnterPinPage>(*this));
    add_page(std::make_unique<CSoftExportWizardChooseFilePage>(*this));
    add_page(std::make_unique<CSoftExportWizardDonePage>(*this));
}

CSoftExportWizard::~CSoftExportWizard() = default;

// Leaves out the decrypted keys; OpenP12 and DecryptP12 reset those themselves.
void CSoftExportWizard::ReleaseObjects() {
    auth_cert_.reset();
    sign_cert_.reset();
    ca_cert_.reset();
    auth_file_.reset();
    sign_file_.reset();
}

std::uint32_t CSoftExportWizard::OpenP12(const std::string& name) {
    // Comes before the certificate and PKCS#12 calls below, and its failure ends the opening
    // before any member is changed.
    if (std::uint32_t rc = VeskInitialize(0)) return rc;
    // Kept because DecryptP12 finds the PIN counter by this name.
    name_ = name;
    ReleaseObjects();
    auth_key_.reset();
    sign_key_.reset();
    const fs::path folder = fs::path(SoftEidRoot()) / FormUrlEncode(name);
    std::string paths[5];
    // The position here is also the index in `paths`, and the checks below rely on it: 0 and 1 for
    // auth, 2 and 3 for sign, 4 for the CA. A file that is absent leaves its path empty.
    constexpr const char* kFiles[5] = {"auth.crt", "auth.key", "sign.crt", "sign.key", "ca.crt"};
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir) return VeskReportError(E_INTERNAL, "%s", "Failed to open soft credentials folder");
        while (dirent* e = ::readdir(dir.get())) {
            const std::string entry = e->d_name;
            if (entry.empty() || entry[0] == '.' || entry.size() < 4) continue;
            for (int i = 0; i < 5; ++i)
                if (entry == kFiles[i]) paths[i] = (folder / entry).string();
        }
    }
    // A file that is present but cannot be read fails at once, with a code that tells which group
    // it belongs to. An absent file is passed over here and judged by the checks that follow.
    if (!paths[0].empty() && !(auth_cert_ = read_certificate(paths[0]))) return kExportAuthFiles;
    if (!paths[1].empty() && load_key_file(paths[1], auth_file_)) return kExportAuthFiles;
    if (!paths[2].empty() && !(sign_cert_ = read_certificate(paths[2]))) return kExportSignFiles;
    if (!paths[3].empty() && load_key_file(paths[3], sign_file_)) return kExportSignFiles;
    if (!paths[4].empty() && !(ca_cert_ = read_certificate(paths[4]))) return kExportCaFile;
    // The wizard is not on screen yet, so the message box gets no owner.
    auto box = [](std::u16string_view text) { KvMessageBox(nullptr, text, txt::kExportCaption, kMbIconError); };
    // The least that can be exported is the CA certificate and one pair. With only ca.crt and
    // auth.key in the folder the call ends here, without a message box.
    if (!ca_cert_ || (!auth_cert_ && !sign_cert_)) {
        VESK_TRACE(TRC_ERROR, "KVAPI: CSoftExportWizard::OpenP12 -> CACert or Auth/Sign cert is missing!\n");
        return kExportIncomplete;
    }
    if (auth_cert_ && !auth_file_) return box(txt::kNoAuthKeyFile), kExportIncomplete;
    // Reached only when the sign certificate exists, as the check above has already ended the case
    // without either certificate. ca.crt, sign.crt, sign.key and a lone auth.key end here.
    if (!auth_cert_ && auth_file_) return box(txt::kNoAuthCert), kExportKeyWithoutCert;
    if (sign_cert_ && !sign_file_) return box(txt::kNoSignKeyFile), kExportIncomplete;
    if (!sign_cert_ && sign_file_) return box(txt::kNoSignCert), kExportKeyWithoutCert;
    return 0;
}

std::uint32_t CSoftExportWizard::DecryptP12(const SecureBuffer& pin) {
    // open takes a C string, so one byte is added for the closing zero: "1234" takes five. The
    // buffer stays filled because ExportP12 encrypts with it.
    pin_.resize(pin.size() + 1);
    if (pin.size()) std::memcpy(pin_.data(), pin.data(), pin.size());
    pin_.data()[pin.size()] = 0;
    const char* password = reinterpret_cast<const char*>(pin_.data());
    // Cleared before the attempt, so a failed retry leaves no key behind from an earlier one.
    auth_key_.reset();
    sign_key_.reset();

    // One check of the PIN against the soft EID's counter: the same tries
    // as the soft token's, under the same lock.
    std::uint32_t rc = 0, left = soft::kSoftFullTries;
    bool locked = false;
    const char* which = "m_pAuthToken";
    // The lock spans reading the counter, trying the PIN and writing the counter. Otherwise two
    // processes could read the same count and spend one try twice.
    soft::soft_counter_locked(name_, [&] {
        // At zero the PIN is not tried at all, so even the right one is refused.
        if (soft::soft_counter_read(name_, left) && left == 0) {
            locked = true;
            return;
        }
        if (auth_file_) rc = auth_file_->open(password);
        // The sign file is tried only after the auth file has opened, or when there is no auth
        // file. One wrong PIN therefore costs one try, not two, and `which` names the file that
        // failed for the trace.
        if (!rc && sign_file_) {
            which = "m_pSignToken";
            rc = sign_file_->open(password);
        }
        // Only a wrong password lowers the count, from 3 to 2 for example, and success restores
        // the full number. Another error, such as a damaged file, leaves the counter alone.
        if (rc == E_WRONG_PASSWORD) {
            left = left > 0 ? left - 1 : 0;
            if (!soft::soft_counter_write(name_, left)) VESK_TRACE(TRC_ERROR, "KVAPI: the PIN counter was not written\n");
        } else if (rc == 0) {
            left = soft::kSoftFullTries;
            (void)soft::soft_counter_write(name_, left);
        }
    });
    // The message boxes come after the lock is released, so a box left open does not hold up
    // others that need the counter.
    ui::Page* owner = &current();
    if (locked) {
        KvMessageBox(owner, txt::kPinLocked, txt::kExportCaption, kMbIconError);
        return kExportPinLocked;
    }
    if (rc == E_WRONG_PASSWORD) {
        VESK_TRACE(TRC_ERROR, "CSoftExportWizard::DecryptP12 -> %s BAD PASSWORD!\n", which);
        // When this attempt used the last try, the user is told at once that the PIN is locked,
        // not merely that it was wrong.
        KvMessageBox(owner, left == 0 ? txt::kPinLocked : txt::kInvalidPassword, txt::kExportCaption, kMbIconError);
        return rc;
    }
    if (rc) {
        VESK_TRACE(TRC_ERROR, "CSoftExportWizard::DecryptP12 -> %s ERROR!\n", which);
        KvMessageBox(owner, txt::kDecryptError, txt::kExportCaption, kMbIconError);
        return rc;
    }
    // Keys are taken out only after every key file present has opened. A file without a private
    // key makes the whole step fail.
    if (auth_file_)
        if (std::uint32_t e = key_of(auth_file_.get(), auth_key_, "Failed to locate private auth key in P12")) return e;
    if (sign_file_)
        if (std::uint32_t e = key_of(sign_file_.get(), sign_key_, "Failed to locate private sign key in P12")) return e;
    return 0;
}

std::uint32_t CSoftExportWizard::ExportP12(const std::string& path) {
    Buffer empty, encoded;
    Ref<IPkcs12> p12;
    Ref<IPkcs12AuthenticatedSafe> safe;
    // Loading an empty buffer gives a new PKCS#12 object to fill.
    if (std::uint32_t rc = VeskLoadPkcs12(&empty, p12.put())) return rc;
    if (std::uint32_t rc = p12->add_safe(kPkcs12SafePasswordEncrypted, safe.put())) return rc;
    VESK_TRACE(TRC_INFO, "KVAPI: Exporting CA Cert!\n");
    if (ca_cert_) {
        // The CA certificate has no key in this file, so its bag gets no localKeyId.
        Ref<IPkcs12SafeBag> bag;
        if (std::uint32_t rc = safe->add_bag(kPkcs12BagCertificate, bag.put())) return rc;
        Ref<ISComAny> value = object_value(ICertCertificate::iid, ca_cert_.get());
        if (!value) return E_NO_MEMORY;
        if (std::uint32_t rc = bag->set_value(value.get())) return rc;
    }
    // Each pair its own localKeyId: a reader of the file matches every key
    // with its own certificate.
    if (auth_cert_ && auth_key_)
        if (std::uint32_t rc = add_pair(safe.get(), auth_cert_.get(), auth_key_.get(), 0x01)) return rc;
    // A soft EID with just one pair skips the other; OpenP12 has made sure that at least one
    // certificate is there.
    if (sign_cert_ && sign_key_)
        if (std::uint32_t rc = add_pair(safe.get(), sign_cert_.get(), sign_key_.get(), 0x02)) return rc;
    // The whole file is built in memory first, so an encoding error comes before the question
    // about overwriting and leaves the disk untouched.
    if (std::uint32_t rc = p12->encode(reinterpret_cast<const char*>(pin_.size() ? pin_.data() : (const std::uint8_t*)""),
                                       encoded))
        return rc;

    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone also counts as
    // existing. The rename in replace_file would replace the link, not its target.
    if (fs::exists(fs::symlink_status(path, ec))) {
        const int answer = KvMessageBox(&current(), txt::kFileExists, txt::kOpenSoftEid, kMbYesNo | kMbIconWarning |
                                                                                             kMbDefButton2);
        // The second button, No, is the default. Declining returns a nonzero code, so the page
        // does not report success and another name can be entered.
        if (answer != ui::kIdYes) return kSoftDeclined;
    }
    // If writing fails, a file already at this path keeps its content, because the new one is
    // built beside it and renamed last.
    if (!replace_file(path, std::span<const std::uint8_t>(encoded.data, encoded.size))) {
        VESK_TRACE(TRC_ERROR, "KVAPI: Can't write CA certificate!\n");
        return kSoftCannotOpenFile;
    }
    VESK_TRACE(TRC_INFO, "KVAPI: Exporting EID OK!\n");
    return 0;
}

std::uint32_t RunSoftExportWizard(ui::IUiHost& host, const std::string& name) {
    // The wizard lives only for this call, and the certificates, keys and PIN it holds go with it
    // on return.
    CSoftExportWizard wizard;
    // Opened before the dialog runs: a soft EID that cannot be opened shows no wizard, and the
    // caller gets the code of that failure.
    if (std::uint32_t rc = wizard.OpenP12(name)) {
        VESK_TRACE(TRC_ERROR, "QOAPI_ExportSoftTokenWizard -> ERROR: %d\n", int(rc));
        return rc;
    }
    // Any result other than kIdOk counts as cancelled, whichever page the user had reached.
    if (host.run_modal(wizard) == ui::kIdOk) return 0;
    VESK_TRACE(TRC_VERBOSE, "KVAPI: CANCELED BY USER!\n");
    return kSoftCancelled;
}

} // namespace vesk::kvapi
