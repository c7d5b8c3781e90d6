/*
 * Imports PKCS#12 files into the user's soft EIDs and certificate stores. KvappReadPfxFile
 * supplies the bytes, KvappCheckPfxPassword tries the password on them, and KvappImportPfx does
 * the import; all three cut the bytes into blobs with pfx_blobs. From a blob the import collects
 * the certificates and the first private key, then gives each certificate a place by its kind.
 * Functions with a code return 0 for success; the first failure ends the import, and what was
 * placed before it stays.
 */
#include "agent/p12wizard/pfx_file.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "agent/certmove/ms_store.h"
#include "core/asn1/oid.h"
#include "core/card/soft/soft_name.h"
#include "core/cert/ext/ext_base.h"
#include "core/cert/x509obj/certificate.h"
#include "core/messages/pkcs12/pkcs12.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/trace.h"
#include "platform/capi/sysstore/system_store.h"

namespace vesk::agent::p12wizard {

namespace fs = std::filesystem;

namespace {

std::uint32_t not_pfx() { return VeskReportError(E_DATA_ERROR, "%s", "not a PFX file"); }

// An empty buffer stands for the empty password. Any other must end in a NUL, because the result
// is read as a C string.
const char* password_of(const PfxImport& state) {
    return state.password.size() ? reinterpret_cast<const char*>(state.password.data()) : "";
}

std::uint32_t open_blob(std::span<const std::uint8_t> blob, const PfxImport& state, Ref<IPkcs12>& out) {
    Buffer in;
    if (in.assign(blob.data(), blob.size())) return VeskReportError(E_NO_MEMORY, "%s", "PFX");
    if (std::uint32_t rc = VeskLoadPkcs12(&in, out.put())) return rc;
    return out->open(password_of(state));
}

struct Content {
    std::vector<Ref<ICertCertificate>> certs;
    Ref<ISComAny> key; // the first private key
};

// Walks the safes and the bags inside each. A shrouded key that cannot be read fails the call,
// while a certificate bag that yields no certificate is skipped, as are bags of other kinds.
std::uint32_t read_content(IPkcs12* p12, Content& out) {
    IBase* safes = nullptr;
    std::uint32_t safe_type = 0;
    Ref<IPkcs12AuthenticatedSafe> safe;
    while (p12->list_safes(&safes, &safe_type, safe.put()) == 0) {
        IBase* bags = nullptr;
        std::uint32_t bag_type = 0;
        Ref<IPkcs12SafeBag> bag;
        while (safe->list_bags(&bags, &bag_type, bag.put()) == 0) {
            if (bag_type == kPkcs12BagShroudedKey) {
                if (!out.key) {
                    if (std::uint32_t rc = bag->get_value(out.key.put())) {
                        // This return leaves both walks before their end, so the two cursors are
                        // released by hand.
                        if (bags) bags->release();
                        if (safes) safes->release();
                        return rc;
                    }
                }
                continue;
            }
            if (bag_type != kPkcs12BagCertificate) continue;
            Ref<ISComAny> value;
            Ref<ICertCertificate> cert;
            std::uint32_t is = 0;
            if (bag->get_value(value.put()) == 0 && value && value->is_type(ICertCertificate::iid, &is) == 0 && is &&
                value->read_object(cert.put_void(), ICertCertificate::iid) == 0 && cert)
                out.certs.push_back(std::move(cert));
        }
    }
    return 0;
}

// Gives an empty string when a step fails. The characters belong to the local text, so they are
// copied out.
std::string name_text(ICertCertificate* cert, bool subject) {
    Ref<ICertName> name;
    LibString text;
    if ((subject ? cert->get_subject(name.put()) : cert->get_issuer(name.put())) || !name ||
        name->to_string(text.put()) || !text.c_str())
        return {};
    return text.c_str();
}

// Judges by the printed form of basicConstraints, so it depends on to_string writing exactly "cA =
// TRUE". A certificate without the extension counts as an end-entity one.
bool is_ca(ICertCertificate* cert) {
    Ref<ICertExtensionList> list;
    if (cert->get_extensions(list.put()) || !list) return false;
    Buffer oid;
    if (oid.assign(oidCeBasicConstraints.data, oidCeBasicConstraints.size)) return false;
    Ref<ICertExtension> bc;
    LibString text;
    return list->find_extension(oid, bc.put()) == 0 && bc && bc->to_string(text.put()) == 0 && text.c_str() &&
           std::strstr(text.c_str(), "cA = TRUE");
}

// An empty result means the encoding failed; KvappImportPfx tests for it before it places the
// certificate.
std::vector<std::uint8_t> der_of(ICertCertificate* cert) {
    Buffer der;
    if (cert->encode(der) || !der.size) return {};
    return {der.data, der.data + der.size};
}

// A free soft EID name for the certificate: its subject's common name when
// it has one, else the whole subject; " (2)", " (3)" ... when taken.
std::uint32_t soft_eid_folder(ICertCertificate* cert, std::string& name, fs::path& folder) {
    std::string base = name_text(cert, true);
    // With "C=DE, CN=Alice, O=Org" the first cut leaves "Alice, O=Org" and the second "Alice". If
    // that folder is taken, the loop below goes on to "Alice (2)" and gives up after "Alice
    // (999)".
    if (auto cn = base.find("CN="); cn != std::string::npos) {
        base = base.substr(cn + 3);
        if (auto end = base.find_first_of(",/"); end != std::string::npos) base.resize(end);
    }
    for (char& c : base)
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) c = '_';
    if (!soft::soft_name_usable(base)) base = "Imported EID";
    const fs::path root = paths::data_dir() / "Kelvaro" / "SoftCert";
    for (int n = 1; n < 1000; ++n) {
        name = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        folder = root / soft::soft_name_encode(name);
        std::error_code ec;
        // An error here reads as "does not exist"; create_directories then meets the same trouble
        // and reports it.
        if (!fs::exists(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec) return VeskReportError(E_ACCESS_DENIED, "%s", "cannot make the soft EID folder");
            // Mode 0700, since the key file will lie in this folder.
            fs::permissions(folder, fs::perms::owner_all, ec);
            return 0;
        }
    }
    return VeskReportError(E_ALREADY_EXISTS, "%s", "no free soft EID name");
}

// Writes beside the target and renames, so path appears whole or not at all. Mode 0600 is set
// while the temporary file is still empty, before key bytes go in. The inner block closes the
// stream ahead of the rename.
bool write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        ::chmod(tmp.c_str(), 0600);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A full disk shows up here; the stream's destructor would drop the error.
        if (!out.flush()) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// The properties carry a certificate's tie to its key; one imported without a key comes with an
// empty set.
std::uint32_t add_to(std::string_view store_name, const std::vector<std::uint8_t>& der,
                     const sysstore::Properties& properties) {
    sysstore::SystemStore store;
    if (std::uint32_t rc = store.open(store_name)) return rc;
    return store.add(der, properties);
}

// The soft EID's key file: a PKCS#12 file of the key alone, under the
// password the user typed.
std::uint32_t key_file(ISComAny* key, const PfxImport& state, Buffer& out) {
    // Loading an empty buffer starts a new container. The safe can stay unprotected because a
    // shrouded key bag is encrypted by itself.
    Buffer empty;
    Ref<IPkcs12> p12;
    Ref<IPkcs12AuthenticatedSafe> safe;
    Ref<IPkcs12SafeBag> bag;
    if (std::uint32_t rc = VeskLoadPkcs12(&empty, p12.put())) return rc;
    if (std::uint32_t rc = p12->add_safe(kPkcs12SafeUnprotected, safe.put())) return rc;
    if (std::uint32_t rc = safe->add_bag(kPkcs12BagShroudedKey, bag.put())) return rc;
    if (std::uint32_t rc = bag->set_value(key)) return rc;
    return p12->encode(password_of(state), out);
}

// The key's certificate as a soft EID of its own and in "MY" bound to it.
std::uint32_t import_key(ISComAny* key, ICertCertificate* cert, const PfxImport& state) {
    Buffer key_der;
    // Encoded before the folder is made, so a failure here leaves nothing on disk.
    if (std::uint32_t rc = key_file(key, state, key_der)) return rc;
    std::string name;
    fs::path folder;
    if (std::uint32_t rc = soft_eid_folder(cert, name, folder)) return rc;
    const std::vector<std::uint8_t> der = der_of(cert);
    const std::string flags = std::string("exportable=") + (state.exportable ? "1" : "0") +
                              "\nstrong-protection=" + (state.strong_protection ? "1" : "0") + "\n";
    if (!write_file(folder / "auth.key", std::span<const std::uint8_t>(key_der.data, key_der.size)) || !write_file(folder / "auth.crt", der) ||
        !write_file(folder / ".flags", std::span(reinterpret_cast<const std::uint8_t*>(flags.data()), flags.size()))) {
        // A half-written folder would show as an empty soft EID.
        std::error_code ec;
        // soft_eid_folder made this folder under a name it had found free, so the removal does not
        // reach an older soft EID.
        fs::remove_all(folder, ec);
        return VeskReportError(E_ACCESS_DENIED, "%s", "cannot write the soft EID");
    }
    certmove::MS_Certificate my(cert, certmove::kAtKeyExchange);
    // Takes the soft EID's plain name, not the encoded form used for its folder.
    my.bind_reader(std::u16string(name.begin(), name.end()));
    if (!my.has_context()) return VeskReportError(E_DATA_ERROR, "%s", "certificate");
    return add_to("MY", der, my.context()->properties);
}

} // namespace

// For 30 82 01 0A, 0x82 announces two length bytes, 0x010A is 266, and the four header bytes bring
// the result to 270. An empty SEQUENCE, 30 00, gives 2, which leaves 0 free to mean "none".
std::size_t der_sequence_size(std::span<const std::uint8_t> data) {
    if (data.size() < 2 || data[0] != 0x30) return 0;
    std::uint64_t length = data[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t n = length & 0x7f;
        // 0x80 is the indefinite form; more than eight bytes cannot fit.
        if (n == 0 || n > 8 || data.size() < 2 + n) return 0;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
        header += n;
    }
    // Compared by subtraction: header is known to lie within data, while header + length could
    // wrap for a length near the 64-bit limit.
    if (length > data.size() - header) return 0;
    return header + static_cast<std::size_t>(length);
}

// The spans point into data, which must outlive them unchanged. Stray bytes after the last PFX end
// the walk without an error. Each step takes at least two bytes, so the loop ends.
std::vector<std::span<const std::uint8_t>> pfx_blobs(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> out;
    while (!data.empty()) {
        const std::size_t size = der_sequence_size(data);
        if (size == 0) break;
        const auto blob = data.first(size);
        Buffer in;
        Ref<IPkcs12> p12;
        if (in.assign(blob.data(), blob.size())) break;
        // A PFX under an encryption this suite does not know is still one:
        // the password page tells why it cannot be opened.
        const std::uint32_t rc = VeskLoadPkcs12(&in, p12.put());
        if (rc != 0 && rc != E_INVALID_ENC_ALG) break;
        out.push_back(blob);
        data = data.subspan(size);
    }
    return out;
}

std::uint32_t KvappReadPfxFile(const fs::path& path, std::vector<std::uint8_t>& data) {
    data.clear();
    std::error_code ec;
    // Turns away directories and pipes too, which have no usable size.
    if (!fs::is_regular_file(path, ec)) return VeskReportError(E_NOT_FOUND, "%s", "The specified file does not exist.");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return VeskReportError(E_NOT_FOUND, "%s", "The specified file does not exist.");
    if (size > kMaxPfxFile) return VeskReportError(E_DATA_ERROR, "%s", "not a PFX file (larger than 16 MiB)");
    std::ifstream in(path, std::ios::binary);
    if (!in) return VeskReportError(E_ACCESS_DENIED, "%s", "cannot read the file");
    data.resize(static_cast<std::size_t>(size));
    // An empty file skips the read and is refused below as no PFX. If the file shrank after its
    // size was taken, the read falls short and fails.
    if (size && !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
        data.clear();
        return VeskReportError(E_ACCESS_DENIED, "%s", "cannot read the file");
    }
    if (pfx_blobs(data).empty()) {
        data.clear();
        return not_pfx();
    }
    return 0;
}

// Writes nothing and keeps no opened blob, so KvappImportPfx opens them all again. Run before the
// import, it finds a later blob under another password while nothing has been placed yet.
std::uint32_t KvappCheckPfxPassword(const PfxImport& state) {
    const auto blobs = pfx_blobs(state.data);
    if (blobs.empty()) return not_pfx();
    for (const auto& blob : blobs) {
        Ref<IPkcs12> p12;
        if (std::uint32_t rc = open_blob(blob, state, p12)) return rc;
    }
    return 0;
}

// A blob with a key and the certificates of a user, an issuing CA and a root sends the user's
// through import_key, the issuing CA's to "CA" and the root's to "ROOT" if confirmed.
std::uint32_t KvappImportPfx(const PfxImport& state, const ConfirmRoot& confirm_root) {
    const auto blobs = pfx_blobs(state.data);
    if (blobs.empty()) return not_pfx();
    for (const auto& blob : blobs) {
        Ref<IPkcs12> p12;
        if (std::uint32_t rc = open_blob(blob, state, p12)) return rc;
        Content content;
        if (std::uint32_t rc = read_content(p12.get(), content)) return rc;
        // A blob's key is placed once; a further end-entity certificate goes to "MY" without
        // properties.
        bool key_placed = false;
        for (auto& cert : content.certs) {
            const std::vector<std::uint8_t> der = der_of(cert.get());
            if (der.empty()) return VeskReportError(E_DATA_ERROR, "%s", "certificate");
            std::uint32_t rc = 0;
            if (!is_ca(cert.get())) {
                if (content.key && !key_placed) {
                    rc = import_key(content.key.get(), cert.get(), state);
                    key_placed = true;
                } else {
                    rc = add_to("MY", der, {});
                }
            } else if (name_text(cert.get(), true) == name_text(cert.get(), false)) {
                const std::string subject = name_text(cert.get(), true);
                const std::string thumb = sysstore::thumbprint(der);
                // An empty callback counts as a refusal. Refusing is no error: rc stays 0 and the
                // remaining certificates are still imported.
                if (confirm_root && confirm_root(subject, thumb)) rc = add_to("ROOT", der, {});
                else VESK_TRACE(TRC_WARNING, "QOAPP: trust anchor %s not added\n", thumb.c_str());
            } else {
                rc = add_to("CA", der, {});
            }
            if (rc) return rc;
        }
    }
    return 0;
}

} // namespace vesk::agent::p12wizard
