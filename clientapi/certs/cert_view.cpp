/*
 * Turns one certificate into label and value rows for a two-column list, and formats serial
 * numbers and digests as text for them. The constructor fetches the hash and adds the controls;
 * on_init then sets the title and has the rows gathered in items_, which go to the list control in
 * one step at the end. Label and value travel as one string with a tab between them, and rows()
 * splits it again at the first tab, so certificate text must lose its own tabs before it goes in.
 */
#include "clientapi/certs/cert_view.h"

#include <cstdio>

#include "clientapi/frame/frame.h"
#include "clientapi/routines/routines.h"
#include "clientapi/routines/text.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"

namespace vesk::kvapi {

namespace {

constexpr std::u16string_view kStrVersion = u"Version:";         // 7098
constexpr std::u16string_view kStrSerial = u"Serial:";           // 7095
constexpr std::u16string_view kStrIssuer = u"Issuer:";           // 7090
constexpr std::u16string_view kStrValidFrom = u"Valid from:";    // 7096
constexpr std::u16string_view kStrValidTo = u"Valid to:";        // 7097
constexpr std::u16string_view kStrSubject = u"Subject:";         // 7101
constexpr std::u16string_view kStrFingerprint = u"Fingerprint:"; // 7099

constexpr char kHex[] = "0123456789ABCDEF";

// Text from a certificate as the list shows it: each invalid sequence as
// U+FFFD, and no tab, which would split the row's cells.
std::string shown(std::string_view utf8) {
    // The round trip through wide text does the replacing. The tab loop may then work on single
    // bytes, because in UTF-8 the byte 0x09 never occurs inside a longer character.
    std::string out = to_utf8(to_wide(utf8));
    for (char& c : out)
        if (c == '\t') c = ' ';
    return out;
}

} // namespace

// An empty serial falls through to the hex part and gives an empty string, for which
// AddAttributeRow adds no row. The decimal part collects into 64 bits, so max_decimal must stay at
// 8 or below.
std::string SerialText(const Buffer& serial, std::size_t max_decimal, bool as_signed) {
    if (serial.size >= 1 && serial.size <= max_decimal) {
        std::uint64_t value = 0;
        for (std::uint8_t b : serial) value = value << 8 | b;
        // The signed form reads the low 32 bits: bytes FF FF FF FE print as -2, while a single FF
        // stays 255.
        return as_signed ? std::to_string(std::int32_t(std::uint32_t(value))) : std::to_string(value);
    }
    std::string out;
    for (std::uint64_t i = 0; i < serial.size; ++i) {
        if (i % 2 == 0) out += ' ';
        out += kHex[serial.data[i] >> 4];
        out += kHex[serial.data[i] & 15];
    }
    return out;
}

// The 20 bytes of a SHA-1 digest give ten groups of four digits, the last one also followed by a
// blank.
std::string FingerprintText(const Buffer& digest) {
    std::string out;
    for (std::uint64_t i = 0; i < digest.size; ++i) {
        out += kHex[digest.data[i] >> 4];
        out += kHex[digest.data[i] & 15];
        if (i % 2 == 1) out += ' ';
    }
    return out;
}

std::uint32_t CreateSha1(Ref<IAlgHash>& out) {
    out.reset();
    Ref<IAlgAlgorithm> alg;
    if (std::uint32_t rc = VeskAlgFromName("sha1", AlgType::hash, Buffer{}, alg.put())) return rc;
    out = alg.query<IAlgHash>();
    return out ? 0 : 0xE2000014;
}

CShowCertificateDlg::CShowCertificateDlg(std::u16string_view title, ICertCertificate* cert)
    : title_(title), cert_(cert) {
    // Without the hash the fingerprint row is marked unreadable.
    if (CreateSha1(hash_)) hash_.reset();
    caption = "Show Certificate";
    ui::Control& list = add(ui::ControlKind::List, kIdcCertFields, "List1");
    // About 175 and 250 pixels in the dialog's font.
    list.columns = {{{to_utf8(kStrAttributeColumn), std::string(24, 'x')}, 100},
                    {{to_utf8(kStrValueColumn), std::string(34, 'x')}, 100}};
    add(ui::ControlKind::Button, ui::kIdOk, "OK").is_default = true;
}

// Reads the control and not items_, which is empty again once the list has been filled.
std::vector<CShowCertificateDlg::Row> CShowCertificateDlg::rows() const {
    std::vector<Row> out;
    const ui::Control* list = control(kIdcCertFields);
    if (!list) return out;
    for (const ui::Item& item : list->items) {
        const std::size_t tab = item.text.find('\t');
        out.push_back({item.text.substr(0, tab), tab == std::string::npos ? "" : item.text.substr(tab + 1)});
    }
    return out;
}

void CShowCertificateDlg::on_init() {
    caption = to_utf8(title_);
    FillCertificateList();
}

// An empty value adds no row, so a caller that wants a failed field to show must pass
// kUnreadableField. An empty label is fine and marks a continuation row.
void CShowCertificateDlg::AddAttributeRow(std::u16string_view label, std::string_view value) {
    if (value.empty()) return;
    items_.push_back({to_utf8(label) + '\t' + std::string(value)});
}

void CShowCertificateDlg::AddNameRows(std::u16string_view label, ICertCertificate* cert, bool subject) {
    Ref<ICertName> name;
    LibString text;
    if ((subject ? cert->get_subject(name.put()) : cert->get_issuer(name.put())) || !name ||
        name->to_string(text.put())) {
        AddAttributeRow(label, kUnreadableField);
        return;
    }
    const std::string all = shown(text.c_str());
    bool first = true;
    // The bound includes all.size() so that a trailing comma ends cleanly: find gives npos, the
    // empty part is skipped and start moves past the end. "A,,B" gives two rows, and only the
    // first carries the label.
    for (std::size_t start = 0; start <= all.size();) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        if (comma > start) {
            AddAttributeRow(first ? label : u"", std::string_view(all).substr(start, comma - start));
            first = false;
        }
        start = comma + 1;
    }
}

void CShowCertificateDlg::AddTimeRow(std::u16string_view label, std::uint32_t rc, ICertUTCTime* time) {
    std::int64_t seconds = 0;
    std::u16string text;
    if (!rc && time && !time->get_seconds(&seconds)) text = FormatTime(std::time_t(seconds), u"%#c");
    AddAttributeRow(label, text.empty() ? std::string(kUnreadableField) : to_utf8(text));
}

void CShowCertificateDlg::FillCertificateList() {
    items_.clear();
    ICertCertificate* cert = cert_.get();
    if (!cert) {
        set_items(kIdcCertFields, {});
        return;
    }
    std::uint16_t version = 0;
    const bool have_version = cert->get_version(&version) == 0;
    AddAttributeRow(kStrVersion, have_version ? std::to_string(version) : std::string(kUnreadableField));

    Buffer serial;
    AddAttributeRow(kStrSerial, cert->get_serial(serial) ? std::string(kUnreadableField)
                                                         : SerialText(serial, 4, true));
    AddNameRows(kStrIssuer, cert, false);
    Ref<ICertUTCTime> from, to;
    // The code is stored before AddTimeRow is called because the order in which arguments are
    // evaluated is unspecified; in a single call from.get() could be read before put() had filled
    // it.
    std::uint32_t rc = cert->get_not_before(from.put());
    AddTimeRow(kStrValidFrom, rc, from.get());
    rc = cert->get_not_after(to.put());
    AddTimeRow(kStrValidTo, rc, to.get());
    AddNameRows(kStrSubject, cert, true);

    Buffer digest;
    AddAttributeRow(kStrFingerprint, !hash_ || cert->digest(hash_.get(), digest) ? std::string(kUnreadableField)
                                                                                 : FingerprintText(digest));

    // Only version 3 certificates carry extensions. The getter gives the usual number 3, not the 2
    // that stands in the encoding.
    if (have_version && version == 3) {
        Ref<ICertExtensionList> list;
        if (cert->get_extensions(list.put()) || !list) {
            AddAttributeRow(u"X.509 extensions", kUnreadableField);
        } else {
            IBase* it = nullptr;
            for (;;) {
                Ref<ICertExtension> ext;
                int critical = 0;
                if (list->next_extension(&it, ext.put(), &critical) || !ext) break;
                LibString name, value;
                const bool named = ext->get_name(name.put()) == 0 && name;
                const bool valued = ext->to_string(value.put()) == 0 && value;
                const std::string label = named ? shown(name.c_str()) : std::string(kUnreadableField);
                const std::string text = valued ? shown(value.c_str()) : std::string(kUnreadableField);
                // Added directly and not through AddAttributeRow, which would drop an extension
                // whose text is empty.
                items_.push_back({label + '\t' + text});
            }
            // The loop can stop with the cursor still set, for instance on an error, and its
            // reference is then given up here.
            if (it) it->release();
        }
    }
    set_items(kIdcCertFields, std::move(items_));
    items_.clear();
}

} // namespace vesk::kvapi
