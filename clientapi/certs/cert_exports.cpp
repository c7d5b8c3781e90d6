// Certificates and CRLs from DER, their print form and view dialog, and
// certificate files.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "clientapi/certs/cert_files.h"
#include "clientapi/certs/cert_view.h"
#include "clientapi/certs/qoapi_cert.h"
#include "clientapi/dialogs/pin_dialogs.h"
#include "clientapi/routines/library_strings.h"
#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"
#include "core/cert/x509obj/crl.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"

struct QoapiCertFileList {
    std::vector<std::string> paths;
    std::size_t next = 0;
    bool accepted = false;
};

namespace vesk::kvapi {

namespace {

constexpr std::u16string_view kStrPrintVersion = u"Version:\t";       // 7049
constexpr std::u16string_view kStrPrintSerial = u"Serial:\t";         // 7046
constexpr std::u16string_view kStrPrintIssuer = u"Issuer:\t";         // 7045
constexpr std::u16string_view kStrPrintValidFrom = u"Valid from:";    // 7047
constexpr std::u16string_view kStrPrintValidTo = u"Valid to:\t";      // 7048
constexpr std::u16string_view kStrPrintSubject = u"Subject:\t";       // 7052
constexpr std::u16string_view kStrPrintExtension = u"Extension:";     // 7073
constexpr std::u16string_view kStrPrintFingerprint = u"Fingerprint:"; // 7050

[[nodiscard]] std::uint32_t hand_out(const std::string& text, char** out) {
    *out = VeskStringDup(text.c_str());
    return *out ? 0 : VeskReportError(E_NO_MEMORY, "%s", "QOAPI: no memory for the text");
}

[[nodiscard]] std::uint32_t name_text(ICertCertificate* cert, bool subject, std::u16string* out) {
    Ref<ICertName> name;
    std::uint32_t rc = subject ? cert->get_subject(name.put()) : cert->get_issuer(name.put());
    if (rc) return rc;
    if (!name) return VeskReportError(E_DATA_ERROR, "%s", "QOAPI: the certificate has no name");
    LibString text;
    if ((rc = name->to_string(text.put()))) return rc;
    *out = to_wide(text.c_str());
    return 0;
}

[[nodiscard]] std::uint32_t time_text(std::uint32_t rc, ICertUTCTime* time, std::u16string* out) {
    if (rc) return rc;
    std::int64_t seconds = 0;
    if (!time) return VeskReportError(E_DATA_ERROR, "%s", "QOAPI: the certificate has no validity");
    if ((rc = time->get_seconds(&seconds))) return rc;
    *out = FormatTime(std::time_t(seconds), u"%#c");
    return 0;
}

[[nodiscard]] std::uint32_t print_cert(ICertCertificate* cert, std::string* out) {
    Ref<IAlgHash> sha1;
    if (std::uint32_t rc = CreateSha1(sha1)) return rc;
    const std::u16string_view line = library_string(kStrPrintLine);
    std::u16string text;
    auto add = [&](std::u16string_view label, std::u16string_view value) {
        text += format_message(line, {label, value}, false);
    };
    std::uint16_t version = 0;
    if (std::uint32_t rc = cert->get_version(&version)) return rc;
    add(kStrPrintVersion, to_wide(std::to_string(version)));
    Buffer serial;
    if (std::uint32_t rc = cert->get_serial(serial)) return rc;
    add(kStrPrintSerial, to_wide(SerialText(serial, 4, false)));
    std::u16string name;
    if (std::uint32_t rc = name_text(cert, false, &name)) return rc;
    text += FormatDnForPrint(kStrPrintIssuer, name);
    Ref<ICertUTCTime> from, to;
    std::u16string when;
    std::uint32_t got = cert->get_not_before(from.put());
    if (std::uint32_t rc = time_text(got, from.get(), &when)) return rc;
    add(kStrPrintValidFrom, when);
    got = cert->get_not_after(to.put());
    if (std::uint32_t rc = time_text(got, to.get(), &when)) return rc;
    add(kStrPrintValidTo, when);
    if (std::uint32_t rc = name_text(cert, true, &name)) return rc;
    text += FormatDnForPrint(kStrPrintSubject, name);
    Ref<ICertExtensionList> list;
    if (std::uint32_t rc = cert->get_extensions(list.put())) return rc;
    if (list) {
        IBase* it = nullptr;
        std::uint32_t rc = 0;
        for (;;) {
            Ref<ICertExtension> ext;
            int critical = 0;
            if (list->next_extension(&it, ext.put(), &critical) || !ext) break;
            LibString ext_name, value;
            if ((rc = ext->get_name(ext_name.put())) || (rc = ext->to_string(value.put()))) break;
            std::string cell = ext_name.c_str();
            if (cell.size() < 30) cell.resize(30, ' ');
            add(kStrPrintExtension, to_wide(cell + '\t' + value.c_str()));
        }
        if (it) it->release();
        if (rc) return rc;
    }
    Buffer digest;
    if (std::uint32_t rc = cert->digest(sha1.get(), digest)) return rc;
    add(kStrPrintFingerprint, to_wide(FingerprintText(digest)));
    *out = to_utf8(text);
    return 0;
}

[[nodiscard]] std::uint32_t print_name(ICertCertificate* cert, bool subject, std::uint32_t form, char** out) {
    if (!cert || !out) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_PrintCertName: no certificate");
    *out = nullptr;
    std::u16string name;
    if (std::uint32_t rc = name_text(cert, subject, &name)) return rc;
    switch (form) {
    case 1: return hand_out(to_utf8(FormatDnForDisplay(name)), out);
    case 2: return hand_out(to_utf8(name), out);
    case 3: return hand_out(to_utf8(FormatDnForPrint(u"", name)), out);
    default: return 0;
    }
}

// The dialogs' strings of a kind.
struct KindStrings {
    std::u16string_view save;
    std::u16string_view open;
    std::u16string_view filter;
};

constexpr std::u16string_view kCaFilter =
    u"CA certificate files (*.crt;*.cer,*.ca)|*.crt;*.cer;*.ca|Zidivavadiz files (*.at)|*.at|All files "
    u"(*.*)|*.*||"; // 8027
constexpr std::u16string_view kCertFilter =
    u"Certificate files (*.crt,*.cer)|*.crt;*.cer|Zidivavadiz files (*.at)|*.at|All files (*.*)|*.*||"; // 7064, 7066

std::optional<KindStrings> kind_strings(std::uint32_t kind) {
    switch (kind) {
    case 1: return KindStrings{u"Save CA certificate", u"Read CA certificate", kCaFilter};
    case 2: return KindStrings{u"Save authentication certificate", u"Read authentication certificate", kCertFilter};
    case 3: return KindStrings{u"Save signature certificate", u"Read signature certificate", kCertFilter};
    case 4:
        return KindStrings{u"Save secondary authentication certificate",
                           u"Read secondary authentication certificate", kCertFilter};
    case 5:
        return KindStrings{u"Save secondary signature certificate", u"Read secondary signature certificate",
                           kCertFilter};
    case 6: return KindStrings{u"Save secondary CA certificate", u"Read secondary CA certificate", kCaFilter};
    default: return std::nullopt;
    }
}
constexpr std::u16string_view kStrReadCertFromFile = u"Read certificate from file"; // 108

// The file name without folder and extension.
std::string file_stem(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

bool ends_in_pem(const char* path) {
    const char* dot = std::strrchr(path, '.');
    return dot && !std::strchr(dot, '/') && ::strcasecmp(dot, ".pem") == 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

[[nodiscard]] std::uint32_t cannot_write() {
    VESK_TRACE(TRC_VERBOSE, "WriteCertToFile: Can't open certificate file for writing\n");
    return kQoapiFileWriteFailed;
}

[[nodiscard]] std::uint32_t write_pem(const char* path, const Buffer& der) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path, "w+"));
    if (!f) return cannot_write();
    const std::string text = PemCertificate(der);
    const bool written = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size();
    // A full disk shows at the flush at the latest.
    if (std::fclose(f.release()) != 0 || !written)
        return VeskReportError(E_INTERNAL, "WriteCertToFile: writing %s failed", path);
    return 0;
}

[[nodiscard]] std::uint32_t write_der(const char* path, const Buffer& der) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return cannot_write();
    std::size_t done = 0;
    while (done < der.size) {
        const ssize_t n = ::write(fd, der.data + done, der.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    if (::close(fd) != 0 || done != der.size)
        return VeskReportError(E_INTERNAL, "WriteCertToFile: writing %s failed", path);
    return 0;
}

void free_list(QoapiCertFileList** list, QoapiCertFileList* record) {
    delete record;
    if (list) *list = nullptr;
}

} // namespace

std::string PemCertificate(const Buffer& der) {
    const std::string base64 = vyx::Base64Encode(der.span(), false);
    std::string text = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < base64.size(); at += kPemLineLength) {
        text += base64.substr(at, kPemLineLength);
        text += '\n';
    }
    text += "-----END CERTIFICATE-----\n";
    return text;
}

} // namespace vesk::kvapi

using namespace vesk;
using namespace vesk::kvapi;

extern "C" {

QOAPI_EXPORT std::uint32_t QOAPI_LoadCert(const std::uint8_t* der, std::uint32_t length, ICertCertificate** out) {
    if (!out || (!der && length)) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_LoadCert: no data");
    *out = nullptr;
    Buffer b;
    if (std::uint32_t rc = b.assign(der, length)) return VeskReportError(rc, "%s", "QOAPI_LoadCert");
    return VeskLoadCertificate(&b, out);
}

QOAPI_EXPORT std::uint32_t QOAPI_LoadCrl(const std::uint8_t* der, std::uint32_t length, ICertCRL** out) {
    if (!out || (!der && length)) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_LoadCrl: no data");
    *out = nullptr;
    Buffer b;
    if (std::uint32_t rc = b.assign(der, length)) return VeskReportError(rc, "%s", "QOAPI_LoadCrl");
    return VeskLoadCrl(&b, out);
}

QOAPI_EXPORT std::uint32_t QOAPI_FreeCert(ICertCertificate* cert) {
    if (cert) cert->release();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_FreeCrl(ICertCRL* crl) {
    if (crl) crl->release();
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_PrintCert(ICertCertificate* cert, char** text) {
    if (!cert || !text) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_PrintCert: no certificate");
    *text = nullptr;
    Ref<ICertCertificate> hold(cert);
    std::string printed;
    if (std::uint32_t rc = print_cert(cert, &printed)) return rc;
    return hand_out(printed, text);
}

QOAPI_EXPORT std::uint32_t QOAPI_PrintCertIssuerName(ICertCertificate* cert, std::uint32_t form, char** text) {
    Ref<ICertCertificate> hold(cert);
    return print_name(cert, false, form, text);
}

QOAPI_EXPORT std::uint32_t QOAPI_PrintCertSubjectName(ICertCertificate* cert, std::uint32_t form, char** text) {
    Ref<ICertCertificate> hold(cert);
    return print_name(cert, true, form, text);
}

QOAPI_EXPORT std::uint32_t QOAPI_ShowCertDlg(ICertCertificate* cert) {
    if (!cert) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_ShowCertDlg: no certificate");
    Ref<ICertCertificate> hold(cert);
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    // No system viewer here: always the library's own dialog.
    CShowCertificateDlg dialog(kStrCertContents, cert);
    (void)RunDialog(dialog);
    return 0;
}

QOAPI_EXPORT std::uint32_t QOAPI_WriteCertToFile(const char* path, ICertCertificate* cert, std::uint32_t kind) {
    if (!cert) return kQoapiNoCertificate;
    Ref<ICertCertificate> hold(cert);
    std::string chosen;
    if (!path) {
        const std::optional<KindStrings> strings = kind_strings(kind);
        if (!strings) return kQoapiFailed;
        std::optional<std::string> picked = SaveFileDialog(strings->save, strings->filter);
        if (!picked) return kQoapiCanceled;
        chosen = std::move(*picked);
        path = chosen.c_str();
    }
    Buffer der;
    if (std::uint32_t rc = cert->encode(der)) return rc;
    return ends_in_pem(path) ? write_pem(path, der) : write_der(path, der);
}

QOAPI_EXPORT std::uint32_t QOAPI_ReadCertFromFile(const char* path, std::uint32_t kind, ICertCertificate** out,
                                                  char** name, char** out_path, QoapiCertFileList** list) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "QOAPI_ReadCertFromFile: no out pointer");
    *out = nullptr;
    if (name) *name = nullptr;
    if (out_path) *out_path = nullptr;
    if (kind > 6) return VeskReportError(E_INVALID_PARAMETER, "QOAPI_ReadCertFromFile: no kind %u", kind);
    QoapiCertFileList* record = list ? *list : nullptr;
    if (record && record->next >= record->paths.size()) {
        free_list(list, record);
        return 0;
    }
    if (!record && !path) {
        const std::optional<KindStrings> strings = kind_strings(kind);
        std::vector<std::string> picked = OpenFilesDialog(strings ? strings->open : kStrReadCertFromFile,
                                                          strings ? strings->filter : kCaFilter);
        if (picked.empty()) return kQoapiCanceled;
        record = new (std::nothrow) QoapiCertFileList;
        if (!record) return VeskReportError(E_NO_MEMORY, "%s", "QOAPI_ReadCertFromFile");
        record->paths = std::move(picked);
    }
    // A failure ends a multi-file read: the list goes with it.
    auto fail = [&](std::uint32_t rc) {
        if (record) free_list(list, record);
        return rc;
    };
    for (;;) {
        const std::string file = record ? record->paths[record->next++] : std::string(path);
        Ref<ICertCertificate> cert;
        if (std::uint32_t rc = ReadCertificateFile(file.c_str(), cert)) return fail(rc);
        int wanted = int(kind);
        if (wanted == 0 && GetCertificateKind(cert.get(), &wanted)) return fail(kQoapiFailed);
        if (CheckCertificateKind(cert.get(), wanted)) {
            if (record && record->next < record->paths.size()) continue;
            const bool accepted = record && record->accepted;
            if (record) free_list(list, record);
            return accepted ? 0 : kQoapiWrongCertKind;
        }
        LibString stem(VeskStringDup(file_stem(file).c_str())), full(VeskStringDup(file.c_str()));
        if (!stem || !full) return fail(VeskReportError(E_NO_MEMORY, "%s", "QOAPI_ReadCertFromFile"));
        if (name) *name = stem.release();
        if (out_path) *out_path = full.release();
        *out = cert.detach();
        if (record) {
            record->accepted = true;
            if (list) *list = record;
            else delete record;
        }
        return 0;
    }
}

} // extern "C"
