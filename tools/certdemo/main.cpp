// What a user of a PKI suite does first, with nothing but the suite: start
// the library with its algorithm plug-in, make a certification authority's
// key and self-signed certificate, issue a user certificate under it, let
// OpenSSL read both, revoke the user certificate in a signed CRL, and see a
// changed certificate refused. One line per step; on failure the step, the
// code and its text. Runs only in the state folder VESK_ROOT names.
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "core/cert/x509obj/certificate.h"
#include "core/cert/x509obj/crl.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/paths.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "tools/common/report.h"

namespace {

using vesk::Buffer;
using vesk::Ref;
constexpr const char* kProgram = "vesk-certdemo";

// Both forms hand back the result of vesk::tool::fail, which the callers pass up to main as the
// exit status. Callers stop on a non-zero value, so that result must not be 0.
int fail(const std::string& what, std::uint32_t code) { return vesk::tool::fail(kProgram, what, code); }
int fail(const std::string& what) { return vesk::tool::fail(kProgram, what); }

// sha256WithRSAEncryption, 1.2.840.113549.1.1.11.
const std::uint8_t kSha256Rsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};

// Gives a question mark when the conversion fails, so a progress line can still be printed.
// openssl_cross_check compares this text too, and there a question mark matches no serial number.
std::string hex_of(const Buffer& b) {
    vesk::LibString hex;
    if (VeskBufferToHex(b, hex.put())) return "?";
    return hex.c_str();
}

// A failed call and a null result both give a question mark. s takes charge of the raw string, and
// the return value is a copy made before s is destroyed.
std::string text_of(vesk::ICertName* name) {
    char* raw = nullptr;
    if (name->to_string(&raw) || !raw) return "?";
    vesk::LibString s(raw);
    return s.c_str();
}

// A path cannot be built from a null pointer, so this may be called only with VESK_ROOT set. main
// turns back before run when the paths are not relocated.
std::filesystem::path state_folder() { return std::getenv("VESK_ROOT"); }

// One generate_key_pair call fills both halves. The authority's private half signs both
// certificates and the CRL; of the user's pair only the public half is used, as the key in the
// certificate.
struct KeyPair {
    Ref<vesk::IAlgPublicKey> pub;
    Ref<vesk::IAlgPrivateKey> priv;
};

// Start-up as an installed suite does it: the machine hive names the folder
// of the plug-in and the plug-in list, VeskInitialize loads them.
int start_library() {
    // The hive holds the folder and the module name apart: /opt/x/libalg.so would give /opt/x and
    // libalg, without the extension.
    const std::filesystem::path plugin(VESK_ALG_MODULE_PATH);
    const std::string dir = plugin.parent_path().string();
    const std::string module = plugin.stem().string();
    vyx::CfgKey key = nullptr;
    // A non-zero result is a failure. Hive errors take their text from CfgResultText, so they
    // bypass the local fail helpers.
    if (auto rc = vyx::CfgOpenKey(&key, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate))
        return vesk::tool::fail(kProgram, "opening Software\\Qorvel\\Vesk in " + vesk::paths::machine_hive().string(),
                                rc, vyx::CfgResultText(rc));
    vyx::CfgKeyPtr hold(key);
    // The length is size() + 1, so the ending zero byte is stored with the text. Both values have
    // to be written before VeskInitialize, which finds the plug-in through them.
    if (auto rc = vyx::CfgSetValue(key, "InstallDir", vyx::CfgTypeString, 0, 0, dir.c_str(),
                                   static_cast<std::uint32_t>(dir.size() + 1)))
        return vesk::tool::fail(kProgram, "writing InstallDir", rc, vyx::CfgResultText(rc));
    if (auto rc = vyx::CfgSetValue(key, "Modules", vyx::CfgTypeString, 0, 0, module.c_str(),
                                   static_cast<std::uint32_t>(module.size() + 1)))
        return vesk::tool::fail(kProgram, "writing Modules", rc, vyx::CfgResultText(rc));
    if (auto rc = VeskInitialize(vesk::kVeskInitNoListener)) return fail("starting the library", rc);
    // A successful start is not taken as proof that the plug-in loaded: sha256 must be found by
    // name before later steps ask for RSA and the random source.
    Ref<vesk::IAlgHash> probe;
    if (auto rc = vesk::alg_from_name("sha256", vesk::AlgType::hash, probe))
        return fail("finding sha256 (is " + plugin.string() + " loadable?)", rc);
    std::printf("library started, algorithms loaded from %s\n", plugin.filename().c_str());
    return 0;
}

int make_key(vesk::IAlgRandom* random, const char* whose, KeyPair& out) {
    Ref<vesk::IAlgAsymmetric> rsa;
    if (auto rc = vesk::alg_from_name("pkcs-1-rsaEncryption", vesk::AlgType::asymmetric, rsa))
        return fail("finding RSA", rc);
    // The size has to be set first, since generate_key_pair takes none.
    if (auto rc = rsa->set_keysize(2048)) return fail("setting the RSA key size", rc);
    if (auto rc = rsa->generate_key_pair(random, out.pub.put(), out.priv.put()))
        return fail(std::string("generating the ") + whose + " key", rc);
    std::printf("made the %s key: RSA, 2048 bits\n", whose);
    return 0;
}

// Serial numbers: 8 random bytes, the top bit clear so the number is positive.
int random_serial(vesk::IAlgRandom* random, Buffer& serial) {
    if (auto rc = random->get_bytes(8, serial)) return fail("drawing a serial number", rc);
    // The mask clears the sign bit and the OR keeps the first byte from being zero: 80 becomes 01
    // and FF becomes 7F. With a first byte from 01 to 7F the DER integer needs no padding byte and
    // keeps its full 8 bytes.
    serial.data[0] = static_cast<std::uint8_t>((serial.data[0] & 0x7F) | 0x01);
    return 0;
}

// One critical extension given by its OID and its DER value.
std::uint32_t add_extension(vesk::ICertCertificate& cert, std::initializer_list<std::uint8_t> oid,
                            std::initializer_list<std::uint8_t> value) {
    Ref<vesk::ICertExtensionList> list;
    Ref<vesk::ICertExtension> ext;
    Buffer oid_buf, value_buf;
    IBase* at_end = nullptr;
    std::uint32_t rc = 0;
    // The chain stops at the first non-zero code, and rc then holds the code of the call that
    // failed. make_certificate and revoke use the same pattern, so the order inside a condition is
    // the order of the calls.
    if ((rc = oid_buf.assign(std::data(oid), oid.size())) || (rc = value_buf.assign(std::data(value), value.size())))
        return rc;
    if ((rc = cert.get_extensions(list.put())) || (rc = list->add_extension(&at_end, oid_buf, 1, ext.put())))
        return rc;
    return ext->set_der(value_buf);
}

// A version 3 certificate for `subject`, valid from now for `days`, issued
// under `issuer_name` and signed with `signer`.
// An authority gets basicConstraints cA and the keyCertSign and cRLSign
// usages; a user certificate the digitalSignature usage.
int make_certificate(vesk::IAlgRandom* random, const char* subject, vesk::ICertName* issuer_name,
                     vesk::IAlgPublicKey* key, vesk::IAlgPrivateKey* signer, int days, bool authority,
                     Ref<vesk::ICertCertificate>& out) {
    // A null buffer gives a new certificate to fill in; run passes encoded bytes to the same call
    // to read one.
    if (auto rc = VeskLoadCertificate(nullptr, out.put())) return fail("creating a certificate", rc);
    Buffer serial, alg;
    if (int rc = random_serial(random, serial)) return rc;
    // The algorithm is the bare content of the OID, with no tag or length: 2A is 1.2, since 1 * 40
    // + 2 = 42, and 86 48 is 840, since 6 * 128 + 72 = 840.
    if (auto rc = alg.assign(kSha256Rsa, sizeof kSha256Rsa)) return fail("buffer", rc);
    Ref<vesk::ICertName> issuer, subj;
    Ref<vesk::ICertUTCTime> nb, na;
    const std::int64_t now = std::time(nullptr);
    std::uint32_t rc = 0;
    if ((rc = out->set_version(3)) || (rc = out->set_serial(serial)) || (rc = out->set_sign_alg(alg)))
        return fail("setting the version, serial and algorithm", rc);
    // The name object from the getter is written in place and no setter follows; the change
    // reaches the certificate through that object. The issuer and the two dates below work the
    // same way.
    if ((rc = out->get_subject(subj.put())) || (rc = subj->from_string(subject)))
        return fail(std::string("setting the subject ") + subject, rc);
    if ((rc = out->get_issuer(issuer.put()))) return fail("getting the issuer", rc);
    // Without an issuer name the certificate is self-signed, so the issuer is built from the
    // subject text. Otherwise the authority's name is copied as DER, which keeps its encoding,
    // where building it again from text could encode it differently.
    if (issuer_name) {
        Buffer der;
        if ((rc = issuer_name->encode(der)) || (rc = issuer->decode(der))) return fail("setting the issuer", rc);
    } else if ((rc = issuer->from_string(subject))) {
        return fail("setting the issuer", rc);
    }
    // days is widened before the multiplication: 3650 days are 315360000 seconds, but from 24856
    // days on the product would overflow a 32-bit int.
    if ((rc = out->get_not_before(nb.put())) || (rc = nb->set_seconds(now)) || (rc = out->get_not_after(na.put())) ||
        (rc = na->set_seconds(now + std::int64_t(days) * 86400)))
        return fail("setting the validity", rc);
    if ((rc = out->set_public_key(key))) return fail("setting the public key", rc);
    // Key usage is a BIT STRING whose first content byte counts the unused low bits. 01 06 leaves
    // 0000011, which sets bits 5 and 6, keyCertSign and cRLSign; 07 80 leaves the single bit 0,
    // digitalSignature. The authority needs both of its usages, as its key signs the user
    // certificate and the CRL.
    if (authority) {
        // basicConstraints (2.5.29.19) cA TRUE; keyUsage (2.5.29.15) keyCertSign and cRLSign.
        if ((rc = add_extension(*out, {0x55, 0x1D, 0x13}, {0x30, 0x03, 0x01, 0x01, 0xFF})) ||
            (rc = add_extension(*out, {0x55, 0x1D, 0x0F}, {0x03, 0x02, 0x01, 0x06})))
            return fail("marking the certificate as an authority's", rc);
    } else if ((rc = add_extension(*out, {0x55, 0x1D, 0x0F}, {0x03, 0x02, 0x07, 0x80}))) {
        return fail("setting the key usage", rc);
    }
    // Signing comes last because the signature covers the fields set above. A later change makes
    // verification fail, as run shows with the forged certificate.
    if ((rc = out->sign(signer))) return fail(std::string("signing the certificate of ") + subject, rc);
    return 0;
}

int write_file(const std::filesystem::path& path, const Buffer& der) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(der.data), static_cast<std::streamsize>(der.size));
    // A failed open leaves the stream in a failed state, so this test covers opening as well as
    // writing.
    if (!f) return fail("writing " + path.string());
    return 0;
}

// Runs a command and gives its standard output; false when it could not run
// or failed.
bool capture(const std::string& command, std::string& out) {
    // Only standard output comes through the pipe; error text reaches out only when the command
    // itself adds 2>&1. out is appended to, not cleared, so a caller that reads it must pass an
    // empty string.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return false;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    // The pipe is read to its end before pclose waits for the child. A command the shell cannot
    // find exits with 127 and so gives false, which is how a missing openssl shows itself.
    const int status = ::pclose(p);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string upper(std::string s) {
    // toupper takes only EOF and unsigned char values, so a negative char has to be cast first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// OpenSSL, which we did not write, reads the certificate we wrote: the
// serial number it prints must be ours, and it must accept the signature
// of the issuer.
int openssl_cross_check(const std::filesystem::path& ca, const std::filesystem::path& user, const Buffer& serial) {
    std::string version;
    // Only a failure of this first call leaves the check out; once openssl has answered, a later
    // failure ends the demo.
    if (!capture("openssl version 2>/dev/null", version)) {
        std::printf("openssl not found: the cross-check is left out\n");
        return 0;
    }
    std::string out;
    const std::string in = "openssl x509 -inform DER -noout -serial -in '" + user.string() + "'";
    if (!capture(in, out)) return fail("openssl could not read " + user.string());
    // Leading zero bytes are dropped because openssl does not print them: 0001A2 becomes 01A2. The
    // size test keeps the last pair, so a zero serial stays 00.
    std::string ours = hex_of(serial);
    while (ours.size() > 2 && ours.compare(0, 2, "00") == 0) ours.erase(0, 2);
    // upper turns openssl's serial= label into SERIAL=. ours is not converted, so the match counts
    // on hex_of giving capital digits.
    if (upper(out).find("SERIAL=" + ours) == std::string::npos)
        return fail("openssl read another serial number: " + out);
    // The certificates are converted to PEM for openssl verify. The suffix is added to the whole
    // name, so demo-ca.der gets demo-ca.der.pem beside it.
    const std::filesystem::path ca_pem = ca.string() + ".pem", user_pem = user.string() + ".pem";
    std::string ignored, verdict;
    if (!capture("openssl x509 -inform DER -in '" + ca.string() + "' -out '" + ca_pem.string() + "'", ignored) ||
        !capture("openssl x509 -inform DER -in '" + user.string() + "' -out '" + user_pem.string() + "'", ignored) ||
        !capture("openssl verify -CAfile '" + ca_pem.string() + "' '" + user_pem.string() + "' 2>&1", verdict))
        return fail("openssl does not accept the user certificate: " + verdict);
    std::printf("openssl reads serial %s and verifies the user certificate against the authority\n", ours.c_str());
    return 0;
}

// Builds, signs and saves the CRL, then checks it from its encoded bytes and not from the object
// that was built. The entry is found by user_serial, which must therefore be the serial number of
// user.
int revoke(vesk::IAlgRandom*, vesk::ICertCertificate* ca, vesk::IAlgPrivateKey* ca_key,
           vesk::ICertCertificate* user, const Buffer& user_serial) {
    Ref<vesk::ICertCRL> crl;
    if (auto rc = VeskLoadCrl(nullptr, crl.put())) return fail("creating a CRL", rc);
    Buffer alg, issuer_der;
    Ref<vesk::ICertName> ca_subject, issuer;
    Ref<vesk::ICertUTCTime> this_update, next_update;
    Ref<vesk::ICertCRLEntry> entry;
    const std::int64_t now = std::time(nullptr);
    std::uint32_t rc = 0;
    if ((rc = alg.assign(kSha256Rsa, sizeof kSha256Rsa)) || (rc = crl->set_version(2)) || (rc = crl->set_sign_alg(alg)))
        return fail("setting the CRL version and algorithm", rc);
    // The authority's subject is copied as DER, as make_certificate does for the user certificate,
    // so the CRL and that certificate carry the same issuer name.
    if ((rc = ca->get_subject(ca_subject.put())) || (rc = ca_subject->encode(issuer_der)) ||
        (rc = crl->get_issuer(issuer.put())) || (rc = issuer->decode(issuer_der)))
        return fail("setting the CRL issuer", rc);
    if ((rc = crl->get_this_update(this_update.put())) || (rc = this_update->set_seconds(now)) ||
        (rc = crl->get_next_update(next_update.put())) || (rc = next_update->set_seconds(now + 7 * 86400)))
        return fail("setting the CRL times", rc);
    // The revocation time is read back from this_update, so the entry and the CRL itself carry the
    // same moment, which the message below prints.
    TTime when{};
    if ((rc = this_update->get_time(when))) return fail("reading the CRL time", rc);
    if ((rc = crl->add_revoked(user_serial, when, entry.put()))) return fail("revoking the user certificate", rc);
    if ((rc = crl->set_crl_number(1))) return fail("numbering the CRL", rc);
    // The entry, the number and the times have to be in place by now, since the signature covers
    // them.
    if ((rc = crl->sign(ca_key))) return fail("signing the CRL", rc);
    Buffer der;
    if ((rc = crl->encode(der))) return fail("encoding the CRL", rc);
    if (int r = write_file(state_folder() / "demo-ca.crl", der)) return r;

    // Parsed from the same bytes that went to demo-ca.crl, so the checks below also cover the
    // encoding.
    Ref<vesk::ICertCRL> loaded;
    if ((rc = VeskLoadCrl(&der, loaded.put()))) return fail("reading the CRL back", rc);
    if ((rc = loaded->verify_with_issuer(ca))) return fail("verifying the CRL", rc);
    // The return code tells only whether the lookup worked; the answer is in status, so both are
    // tested.
    vesk::CrlRevocationStatus status{};
    if ((rc = loaded->check_revoked(user, &status))) return fail("looking the user certificate up in the CRL", rc);
    if (!status.revoked) return fail("the CRL does not list the user certificate");
    std::printf("CRL number 1 signed by the authority: the user certificate is revoked since %04u-%02u-%02u "
                "%02u:%02u:%02uZ\n",
                when.year, when.month, when.day, when.hour, when.minute, when.second);
    // The counter-check: a lookup that called every certificate revoked would pass the test above
    // but fails here.
    vesk::CrlRevocationStatus ca_status{};
    if ((rc = loaded->check_revoked(ca, &ca_status))) return fail("looking the authority up in the CRL", rc);
    if (ca_status.revoked) return fail("the CRL lists the authority's own certificate");
    std::printf("the authority's own certificate is not in the CRL\n");
    return 0;
}

// Takes the steps in order and returns at the first failure. The library objects are held in local
// Refs, so they are released before main calls VeskShutdown.
int run() {
    if (int rc = start_library()) return rc;
    Ref<vesk::IAlgRandom> random;
    if (auto rc = vesk::alg_from_name("random", vesk::AlgType::random, random)) return fail("finding the random source", rc);

    KeyPair ca_key, user_key;
    if (int rc = make_key(random.get(), "authority", ca_key)) return rc;
    Ref<vesk::ICertCertificate> ca;
    if (int rc = make_certificate(random.get(), "CN=Vesk Demo CA,O=Qorvel", nullptr, ca_key.pub.get(),
                                  ca_key.priv.get(), 3650, true, ca))
        return rc;
    Ref<vesk::ICertName> ca_subject;
    if (auto rc = ca->get_subject(ca_subject.put())) return fail("reading the subject", rc);
    if (auto rc = ca->verify_with_key(ca_key.pub.get())) return fail("verifying the self-signed certificate", rc);
    std::printf("self-signed authority certificate \"%s\", valid 10 years: its signature verifies\n",
                text_of(ca_subject.get()).c_str());

    if (int rc = make_key(random.get(), "user", user_key)) return rc;
    Ref<vesk::ICertCertificate> user;
    if (int rc = make_certificate(random.get(), "CN=Alice Example,O=Qorvel", ca_subject.get(), user_key.pub.get(),
                                  ca_key.priv.get(), 365, false, user))
        return rc;
    if (auto rc = user->verify_with_issuer(ca.get())) return fail("verifying the user certificate", rc);
    // The serial is read back from the finished certificate. It then serves as the number openssl
    // has to print and as the one the CRL entry lists.
    Buffer serial;
    if (auto rc = user->get_serial(serial)) return fail("reading the serial number", rc);
    std::printf("user certificate \"CN=Alice Example,O=Qorvel\" serial %s, issued by the authority: it verifies\n",
                hex_of(serial).c_str());

    Buffer ca_der, user_der;
    if (auto rc = ca->encode(ca_der)) return fail("encoding the authority's certificate", rc);
    if (auto rc = user->encode(user_der)) return fail("encoding the user certificate", rc);
    const auto ca_path = state_folder() / "demo-ca.der", user_path = state_folder() / "demo-user.der";
    if (int rc = write_file(ca_path, ca_der)) return rc;
    if (int rc = write_file(user_path, user_der)) return rc;
    std::printf("wrote %s and %s\n", ca_path.c_str(), user_path.c_str());
    if (int rc = openssl_cross_check(ca_path, user_path, serial)) return rc;

    if (int rc = revoke(random.get(), ca.get(), ca_key.priv.get(), user.get(), serial)) return rc;

    // A certificate whose subject changed after signing no longer verifies.
    Ref<vesk::ICertCertificate> forged;
    // Reading user_der into a new object leaves user with its own subject. Only the name is
    // changed; the signature stays the one the authority made.
    if (auto rc = VeskLoadCertificate(&user_der, forged.put())) return fail("reading the user certificate", rc);
    Ref<vesk::ICertName> forged_subject;
    if (auto rc = forged->get_subject(forged_subject.put())) return fail("reading the subject", rc);
    if (auto rc = forged_subject->from_string("CN=Mallory Example,O=Qorvel")) return fail("changing the subject", rc);
    // Here a non-zero code is the wanted result. The test does not ask for a particular code, but
    // prints the one it got.
    const std::uint32_t refused = forged->verify_with_issuer(ca.get());
    if (refused == 0) return fail("a certificate with a changed subject verified");
    std::printf("the same certificate with its subject changed is refused: %u %s\n", refused,
                vesk::tool::error_text(refused).c_str());
    std::printf("certificate demo passed\n");
    return 0;
}

} // namespace

int main() {
    // This comes before start_library, which writes to the machine hive, and before the demo files
    // are made.
    if (!vesk::paths::relocated()) {
        std::fprintf(stderr, "%s: set VESK_ROOT to a scratch folder first\n", kProgram);
        return 2;
    }
    // Lines in order even when stdout and stderr share a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rc = run();
    // Shutdown follows a failed run as well, and rc keeps the result of run for the exit status.
    VeskShutdown();
    return rc;
}
