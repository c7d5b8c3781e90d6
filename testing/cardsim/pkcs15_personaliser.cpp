// The simulator's PKCS#15 personaliser.
#include "testing/cardsim/pkcs15_personaliser.h"

#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "testing/cardsim/vicc.h"
#include "testing/der_bytes.h"

namespace vesk::cardsim {
namespace {

using testing::der_bytes::tlv;

// Joins the parts in order; every structure below is built from the inside out with this and tlv,
// so the order of the parts is the order of the DER fields.
Bytes cat(std::initializer_list<Bytes> parts) { return testing::der_bytes::concat(parts); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes hex_bytes(const std::string& h) { return testing::der_bytes::hex(h); }

// DER INTEGER of an unsigned value in the fewest octets: 1024 gives 02 02 04 00. The loop runs at
// least once, so 0 still gets its one octet.
Bytes integer(std::uint32_t v) {
    Bytes c;
    do {
        c.insert(c.begin(), static_cast<std::uint8_t>(v & 0xFF));
        v >>= 8;
    } while (v);
    // A set top bit would read as a negative number, so 128 is written as 00 80.
    if (c[0] & 0x80) c.insert(c.begin(), 0);
    return tlv(0x02, c);
}

// A BIT STRING of named bits, DER: no trailing zero octets, unused bits
// counted in the last.
Bytes named_bits(std::uint8_t tag, const std::vector<int>& bits) {
    // The highest bit decides the length; the order of `bits` does not matter and a repeated bit
    // changes nothing.
    int top = -1;
    for (int b : bits) top = std::max(top, b);
    if (top < 0) return tlv(tag, {0x00});
    Bytes octets(static_cast<std::size_t>(top / 8 + 1), 0);
    // Bit 0 is the most significant bit of the first octet: {0, 4, 5} gives 8C with 2 unused bits,
    // content 02 8C; {9} gives 00 40 with 6 unused, content 06 00 40.
    for (int b : bits) octets[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
    const std::uint8_t unused = static_cast<std::uint8_t>(7 - top % 8);
    Bytes c = {unused};
    c.insert(c.end(), octets.begin(), octets.end());
    return tlv(tag, c);
}

// A PKCS#15 Path: the file path, and with `area` also index and length. File 4340, index 0, length
// 300 gives 30 0B 04 02 43 40 02 01 00 80 02 01 2C. The two come together or not at all.
Bytes path_of(const Bytes& path, const std::optional<std::pair<std::uint16_t, std::uint16_t>>& area = {}) {
    Bytes c = tlv(0x04, path);
    if (area) {
        c = cat({c, integer(area->first)});
        Bytes len = integer(area->second);
        // Only the tag octet changes; length and value stay as integer() made them.
        len[0] = 0x80; // [0] IMPLICIT INTEGER
        c = cat({c, len});
    }
    return tlv(0x30, c);
}

Bytes fid_path(std::uint16_t fid) { return {std::uint8_t(fid >> 8), std::uint8_t(fid)}; }

// Removes any child with this identifier before adding the new one, so identifiers stay unique in
// the directory. The old node is destroyed: a reference to it held from before is no longer valid.
void put_file(FileSystem& fs, FileNode& dir, std::uint16_t fid, Bytes content) {
    std::erase_if(dir.children, [&](const std::unique_ptr<FileNode>& c) { return c->fid == fid; });
    fs.add_ef(dir, fid, std::move(content));
}

// The last two bytes of a path, big-endian: 3F 00 50 15 43 31 gives 4331. A path shorter than two
// bytes gives 0.
std::uint16_t fid_of(const Bytes& path) {
    return path.size() >= 2 ? static_cast<std::uint16_t>(path[path.size() - 2] << 8 | path.back()) : 0;
}

std::uint16_t cdf_fid(Pkcs15CertDir d) {
    switch (d) {
    case Pkcs15CertDir::trusted: return kFidTrustedCdf;
    case Pkcs15CertDir::useful: return kFidUsefulCdf;
    default: return kFidCdf;
    }
}

// Lets a unique_ptr free the certificate on each early return of issue_certificate.
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

} // namespace

// The fields must stay in the order of the TokenInfo SEQUENCE. Empty manufacturer, label and last
// update are left out, but the flags are mandatory, so no flags is still written, as 03 01 00.
Bytes pkcs15_token_info(const Pkcs15Layout& l) {
    Bytes c = cat({integer(static_cast<std::uint32_t>(l.version)), tlv(0x04, hex_bytes(l.serial_hex))});
    if (!l.manufacturer.empty()) c = cat({c, tlv(0x0C, text(l.manufacturer))});
    if (!l.label.empty()) c = cat({c, tlv(0x80, text(l.label))});
    c = cat({c, named_bits(0x03, {})});
    if (!l.last_update.empty()) c = cat({c, tlv(0xA5, tlv(0x18, text(l.last_update)))});
    return tlv(0x30, c);
}

// The entries follow one another without an outer SEQUENCE. Each is written under the same
// condition under which pkcs15_write_files makes its file; change both together, or the ODF points
// to a file that is not there.
Bytes pkcs15_odf(const Pkcs15Layout& l) {
    Bytes c;
    if (!l.pins.empty()) c = cat({c, tlv(0xA8, path_of(fid_path(kFidAodf)))});
    if (!l.keys.empty()) c = cat({c, tlv(0xA0, path_of(fid_path(kFidPrkdf)))});
    for (auto d : {Pkcs15CertDir::certificates, Pkcs15CertDir::trusted, Pkcs15CertDir::useful}) {
        // The enum value is itself the ODF tag, and cdf_fid gives the file that belongs to it.
        if (std::any_of(l.certs.begin(), l.certs.end(), [&](const Pkcs15CertSpec& s) { return s.directory == d; }))
            c = cat({c, tlv(static_cast<std::uint8_t>(d), path_of(fid_path(cdf_fid(d))))});
    }
    return cat({c, l.odf_fill});
}

Bytes pkcs15_pin_entry(const Pkcs15PinSpec& pin) {
    // pinFlags: case-sensitive(0), initialized(4), needs-padding(5); an
    // unblocking PIN would add unblockingPin(7).
    const Bytes common = tlv(0x30, cat({tlv(0x0C, text(pin.label)), named_bits(0x03, {0})}));
    const Bytes auth = tlv(0x30, tlv(0x04, pin.auth_id));
    // Encoded as 02 8C when initialized, 02 84 when not.
    const std::vector<int> flags = pin.initialized ? std::vector<int>{0, 4, 5} : std::vector<int>{0, 5};
    const auto stored = static_cast<std::uint32_t>(pin.stored_length);
    // The three numbers are minLength, storedLength and maxLength: at least 4 digits, and the
    // maximum equals the stored length.
    Bytes attrs = cat({named_bits(0x03, flags), tlv(0x0A, {static_cast<std::uint8_t>(pin.pin_type)}), integer(4),
                       integer(stored), integer(stored)});
    // pinReference is [0] IMPLICIT, so the INTEGER tag is replaced: reference 1 becomes 80 01 01.
    Bytes ref = integer(pin.reference);
    ref[0] = 0x80;
    attrs = cat({attrs, ref});
    // padChar is optional; a negative pad leaves it out, while 0 is a real pad byte and is written
    // as 04 01 00.
    if (pin.pad >= 0) attrs = cat({attrs, tlv(0x04, {static_cast<std::uint8_t>(pin.pad)})});
    // The path is the fixed 3F00/5015, whatever directory the files are later written into.
    attrs = cat({attrs, path_of({0x3F, 0x00, 0x50, 0x15})});
    return tlv(0x30, cat({common, auth, tlv(0xA1, tlv(0x30, attrs))}));
}

// Common object attributes, then the key's class attributes, then under [1] the RSA ones. The id
// is what pairs the key with its certificate, and auth_id names the PIN entry that protects it.
Bytes pkcs15_key_entry(const Pkcs15KeySpec& key) {
    Bytes common = tlv(0x0C, text(key.label));
    common = cat({common, named_bits(0x03, {0})});
    if (!key.auth_id.empty()) common = cat({common, tlv(0x04, key.auth_id)});
    // Checked separately from auth_id: a spec that wants the rules in place of an authId must
    // leave auth_id empty, or the entry carries both.
    if (key.access_rules) {
        // Read under PIN 2 (authId 02), as a card without authIds states it.
        const Bytes rule = tlv(0x30, cat({named_bits(0x03, {0}), tlv(0x04, {0x02})}));
        common = cat({common, tlv(0x30, rule)});
    }
    // Usage {1, 2} (decrypt and sign) becomes 03 02 05 60.
    Bytes klass = cat({tlv(0x04, key.id), named_bits(0x03, key.usage)});
    if (key.reference >= 0) klass = cat({klass, integer(static_cast<std::uint32_t>(key.reference))});
    klass = tlv(0x30, klass);
    const Bytes attrs =
        tlv(0x30, cat({path_of(key.path), integer(static_cast<std::uint32_t>(key.modulus_bits))}));
    return tlv(0x30, cat({tlv(0x30, common), klass, tlv(0xA1, attrs)}));
}

Bytes pkcs15_cert_entry(const Pkcs15CertSpec& cert) {
    const Bytes common = tlv(0x30, tlv(0x0C, text(cert.label)));
    Bytes klass = tlv(0x04, cert.id);
    // DER leaves out a value equal to its default, so authority appears only when true, with FF as
    // DER's TRUE.
    if (cert.authority) klass = cat({klass, tlv(0x01, {0xFF})});
    // The entry holds a path, not the certificate; the area narrows it to a stretch of a larger
    // file.
    const Bytes attrs = tlv(0x30, path_of(cert.path, cert.area));
    return tlv(0x30, cat({common, tlv(0x30, klass), tlv(0xA1, attrs)}));
}

// Entries stand one after another with no outer SEQUENCE, so a reader takes them until the fill or
// the end of the file.
Bytes pkcs15_aodf(const Pkcs15Layout& l) {
    Bytes c;
    for (const auto& p : l.pins) c = cat({c, pkcs15_pin_entry(p)});
    return cat({c, l.directory_fill});
}

Bytes pkcs15_prkdf(const Pkcs15Layout& l) {
    Bytes c;
    for (const auto& k : l.keys) c = cat({c, pkcs15_key_entry(k)});
    return cat({c, l.directory_fill});
}

// Takes just the entries of the one directory, in layout order; with none the result is the fill
// alone.
Bytes pkcs15_cdf(const Pkcs15Layout& l, Pkcs15CertDir directory) {
    Bytes c;
    for (const auto& s : l.certs)
        if (s.directory == directory) c = cat({c, pkcs15_cert_entry(s)});
    return cat({c, l.directory_fill});
}

void pkcs15_personalise(IsoModel& model, FileNode& app, const Pkcs15Layout& l) {
    pkcs15_write_files(model.files(), app, l);
    // A PIN without an unblocking code gets 0 as the last argument, any other 3.
    for (const auto& p : l.pins) model.add_pin(p.reference, Pin(p.value, p.tries, p.unblock, p.unblock.empty() ? 0 : 3));
}

// SEQUENCE of modulus and exponent; empty when the key gives no public numbers.
Bytes rsa_public_key_der(const RsaKeySlot& key) {
    Bytes n, e;
    if (!key.public_numbers(n, e)) return {};
    auto positive = [](Bytes v) {
        // Keeps the number positive: a 1024-bit modulus has its top bit set, so its 128 bytes
        // become 129 with a leading 00.
        if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0x00);
        return tlv(0x02, v);
    };
    return tlv(0x30, cat({positive(n), positive(e)}));
}

FileNode& nadrix_write_files(FileSystem& fs, const RsaKeySlot& mother) {
    FileNode& mf = fs.mf();
    // A second call starts afresh: the earlier directory goes with its whole content, and
    // references into it end there.
    std::erase_if(mf.children, [](const std::unique_ptr<FileNode>& c) { return c->fid == kFidNadrixDf; });
    FileNode& df = fs.add_df(mf, kFidNadrixDf);
    fs.add_ef(df, 0x6F04, Bytes(mother.bytes(), 0x00));
    fs.add_ef(df, 0x6F05, rsa_public_key_der(mother));
    fs.add_ef(df, 0x6F06, Bytes(mother.bytes(), 0x00));
    // Ten files, since the identifiers count in hexadecimal and both ends are included.
    for (std::uint16_t fid = 0x6F10; fid <= 0x6F19; ++fid) fs.add_ef(df, fid, Bytes(kNadrixKeyFileSize, 0x00));
    return df;
}

// One SEQUENCE per area around a path with index and length, one after another without an outer
// wrapper.
Bytes pkcs15_unused_space(const std::vector<Pkcs15FreeArea>& areas) {
    Bytes c;
    for (const auto& a : areas) c = cat({c, tlv(0x30, path_of(fid_path(a.fid), std::pair{a.index, a.length}))});
    return c;
}

// Files are replaced one by one and nothing else is removed: writing a smaller layout over a
// larger one leaves the old directory files in place, merely no longer named by the ODF.
void pkcs15_write_files(FileSystem& fs, FileNode& app, const Pkcs15Layout& l) {
    put_file(fs, app, kFidTokenInfo, pkcs15_token_info(l));
    put_file(fs, app, kFidOdf, pkcs15_odf(l));
    if (!l.pins.empty()) put_file(fs, app, kFidAodf, pkcs15_aodf(l));
    if (!l.keys.empty()) put_file(fs, app, kFidPrkdf, pkcs15_prkdf(l));
    for (auto d : {Pkcs15CertDir::certificates, Pkcs15CertDir::trusted, Pkcs15CertDir::useful}) {
        if (std::any_of(l.certs.begin(), l.certs.end(), [&](const Pkcs15CertSpec& s) { return s.directory == d; }))
            put_file(fs, app, cdf_fid(d), pkcs15_cdf(l, d));
    }
    // When two certificates name the same file the later one replaces it, so a shared file needs
    // its complete content in `file`.
    for (const auto& c : l.certs) put_file(fs, app, fid_of(c.path), c.file.empty() ? c.der : c.file);
    if (!l.free_areas.empty()) {
        // With room for the records that freed areas add.
        put_file(fs, app, kFidUnusedSpace, cat({pkcs15_unused_space(l.free_areas), Bytes(96, 0x00)}));
        // Runs after the certificates, so an area inside a certificate file must have file_size 0,
        // or the erased bytes would replace that file.
        for (const auto& a : l.free_areas)
            if (a.file_size) put_file(fs, app, a.fid, Bytes(a.file_size, a.erased));
    }
}

// Builds, signs and encodes an X.509 certificate; an empty result means failure. With a null
// issuer the subject's own key signs and issuer_name is ignored.
Bytes issue_certificate(const RsaKeySlot& subject, const std::string& common_name, const RsaKeySlot* issuer,
                        const std::string& issuer_name, bool ca, long serial, const std::string& key_usage) {
    std::unique_ptr<X509, X509Deleter> x(X509_new());
    if (!x) return {};
    // The field counts from zero: 2 means version 3, which extensions need.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    // Starts an hour back, so a reader whose clock is slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_set_pubkey(x.get(), subject.evp());
    auto name = [](const std::string& cn) {
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Qorvel test"), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        return n;
    };
    X509_NAME* sn = name(common_name);
    X509_NAME* in = name(issuer ? issuer_name : common_name);
    // Both setters copy the name, so the two originals are freed here.
    X509_set_subject_name(x.get(), sn);
    X509_set_issuer_name(x.get(), in);
    X509_NAME_free(sn);
    X509_NAME_free(in);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* e =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE")) {
        X509_add_ext(x.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    if (!key_usage.empty()) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, key_usage.c_str());
        if (!e) return {};
        X509_add_ext(x.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (X509_sign(x.get(), (issuer ? issuer : &subject)->evp(), EVP_sha256()) <= 0) return {};
    // With a null pointer i2d_X509 allocates the buffer itself, which then has to go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    if (n <= 0) return {};
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// The CA keys live only during this call, so each call gives different certificates and no further
// one can be issued under the same CA later. The second CA issues nothing but its own certificate.
Pkcs15Layout pkcs15_standard_layout(const RsaKeySlot& auth, const RsaKeySlot& sign) {
    Pkcs15Layout l;
    l.pins = {{1, {0x01}, "PIN 1", "1234", "12345678", 3}, {2, {0x02}, "PIN 2", "5678", "87654321", 3}};
    auto ca1 = RsaKeySlot::generate(1024);
    auto ca2 = RsaKeySlot::generate(1024);
    // Key usages as an issuer gives them, so that a reader of the card sees
    // what each key is for.
    const Bytes auth_cert = issue_certificate(auth, "Test User auth", ca1.get(), "Test CA 1", false, 11,
                                              "critical,digitalSignature,keyEncipherment");
    const Bytes sign_cert =
        issue_certificate(sign, "Test User sign", ca1.get(), "Test CA 1", false, 12, "critical,nonRepudiation");
    const Bytes ca1_cert = issue_certificate(*ca1, "Test CA 1", nullptr, {}, true, 1, "critical,keyCertSign,cRLSign");
    const Bytes ca2_cert = issue_certificate(*ca2, "Test CA 2", nullptr, {}, true, 2, "critical,keyCertSign,cRLSign");
    const int auth_bits = static_cast<int>(auth.bytes() * 8), sign_bits = static_cast<int>(sign.bytes() * 8);
    // Ids 45 and 46 recur in the certificates below, and auth ids 01 and 02 are those of the PINs
    // above; these links must stay matched.
    l.keys = {{{0x45}, "auth key", {kUsageDecrypt, kUsageSign}, {0x01}, false, 1, {0x4B, 0x01}, auth_bits, 1},
              {{0x46}, "sign key", {kUsageNonRepudiation}, {0x02}, false, 2, {0x4B, 0x02}, sign_bits, 2}};
    // The order is fixed: write_standard_certificates names the files by position in
    // kStandardCertificateNames.
    l.certs = {
        {{0x45}, "auth cert", false, Pkcs15CertDir::certificates, {0x43, 0x31}, auth_cert, {}, {}},
        {{0x46}, "sign cert", false, Pkcs15CertDir::certificates, {0x43, 0x32}, sign_cert, {}, {}},
        {{0x51}, "CA 1", true, Pkcs15CertDir::trusted, {0x43, 0x33}, ca1_cert, {}, {}},
        {{0x52}, "CA 2", true, Pkcs15CertDir::trusted, {0x43, 0x34}, ca2_cert, {}, {}},
    };
    return l;
}

Pkcs15Layout pkcs15_standard_card(IsoModel& model) {
    auto auth = RsaKeySlot::generate(1024);
    auto sign = RsaKeySlot::generate(1024);
    // The layout needs the keys for its certificates, so it is made before they move into the
    // model. No file or PIN is written here; pkcs15_personalise does that with the result.
    Pkcs15Layout l = pkcs15_standard_layout(*auth, *sign);
    model.add_key(1, std::move(auth), 1);
    model.add_key(2, std::move(sign), 2);
    return l;
}

std::shared_ptr<KeyCardModel> personalised_myeid(const ModelOptions& options, Pkcs15Layout* written,
                                                 std::uint16_t free_bytes) {
    return personalised_card(make_myeid_model(options), options, written, free_bytes);
}

// The model must already hold keys in slots 1 and 2 and a 5015 directory directly below the MF;
// without that directory the result is null.
std::shared_ptr<KeyCardModel> personalised_card(std::shared_ptr<KeyCardModel> model, const ModelOptions& options,
                                                Pkcs15Layout* written, std::uint16_t free_bytes) {
    if (!model) return nullptr;
    FileNode* app = nullptr;
    for (auto& c : model->files().mf().children)
        if (c->fid == 0x5015) app = c.get();
    if (!app) return nullptr;
    Pkcs15Layout layout = pkcs15_standard_layout(*model->key(1), *model->key(2));
    // A serial of its own, as an issuer gives every card: the card server's
    // registry copies of an earlier card in the same state folder are not
    // this card's.
    std::uint8_t serial[4];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    // One 00 and four random bytes: five bytes, as long as the default serial.
    layout.serial_hex = "00" + testing::der_bytes::to_hex(Bytes(serial, serial + sizeof serial));
    // The PINs are the model's; the entries say what they are.
    const std::string* values[] = {&options.pin1, &options.pin2};
    for (std::size_t i = 0; i < layout.pins.size(); ++i) {
        Pkcs15PinSpec& p = layout.pins[i];
        p.pad = 0x00; // as the family models take their PINs
        p.value = *values[i];
        p.unblock = options.puk;
        p.tries = options.tries;
    }
    // Lists file 4340 as one free stretch from index 0 and leaves 256 zero bytes behind the
    // entries of each directory file.
    if (free_bytes) {
        // Room for the data and for the directory entries of what is written.
        layout.free_areas.push_back({0x4340, 0, free_bytes, free_bytes, 0x00});
        layout.directory_fill = Bytes(256, 0x00);
    }
    pkcs15_write_files(model->files(), *app, layout);
    // Moved out only after the files are written, as the layout is empty-handed afterwards.
    if (written) *written = std::move(layout);
    return model;
}

std::string write_standard_certificates(const Pkcs15Layout& layout, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot make " + folder.string() + ": " + ec.message();
    // Pairs names and certificates by position up to the shorter list, so the third certificate
    // becomes ca.der. A failure midway leaves the files already written.
    const std::size_t n = std::min(layout.certs.size(), std::size(kStandardCertificateNames));
    for (std::size_t i = 0; i < n; ++i) {
        const std::filesystem::path file = folder / (std::string(kStandardCertificateNames[i]) + ".der");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(layout.certs[i].der.data()),
                  static_cast<std::streamsize>(layout.certs[i].der.size()));
        if (!out) return "cannot write " + file.string();
    }
    return "";
}

std::shared_ptr<KeyCardModel> pkcs15_program_card(const ModelOptions& options, const Bytes& atr,
                                                  const std::string& certs_dir, std::string& why,
                                                  std::uint16_t free_bytes, const std::string& model) {
    // The family models with the common layout take the card; the answer to
    // reset is set below, after the personalisation.
    auto blank = std::dynamic_pointer_cast<KeyCardModel>(make_model(model, {}, options));
    // Null both when make_model gives nothing and when the model is not a KeyCardModel.
    if (!blank) {
        why = "no PKCS#15 card on the model " + model + " (or its key files cannot be read)";
        return nullptr;
    }
    Pkcs15Layout layout;
    auto card = personalised_card(std::move(blank), options, &layout, free_bytes);
    if (!card) {
        why = "the " + model + " model has no PKCS#15 application to personalise";
        return nullptr;
    }
    if (!atr.empty()) card->set_atr(atr);
    if (!certs_dir.empty()) why = write_standard_certificates(layout, certs_dir);
    // `why` decides the result, so it must be empty on entry; a failure to write the certificates
    // also drops the finished card.
    return why.empty() ? card : nullptr;
}

} // namespace vesk::cardsim
