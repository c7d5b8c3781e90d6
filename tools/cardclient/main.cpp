// qocard-client: the reader functions from the command line, as any client
// process of the session uses them (soft EIDs first, then the session's
// card server, started through the session manager when needed).
//
//   list                         "<type>\t<name>" per reader
//   count                        the number of readers
//   refresh                      refreshes both card servers' readers
//   events <seconds>             prints "listening", then one line per card
//                                event ("<event>\t<reader>[\t<code>]")
//   certs <reader>               one line per certificate of the card:
//                                "<name>\t<subject>\t<issuer>\t<serial hex>\t<key usage>"
//   cert <reader> <name>         that certificate's DER on stdout
//   tries <reader> <ref>         the PIN's remaining tries
//   verify <reader> <ref>        PIN on the first line of stdin
//   change-pin <reader> <ref>    old and new PIN on the first two lines
//   sign <reader> <key> <sha256 hex> [--pin-ref R]
//                                a PKCS#1 v1.5 block of the key's size given
//                                to the key's raw operation; prints its hex
//                                (with --pin-ref, the PIN on stdin first)
//   unwrap <reader> <key> <cryptogram hex> [--pin-ref R]
//                                the key's unwrap of a PKCS#1 v1.5
//                                cryptogram; prints the value's hex
//
// Failures exit 1 with "<code> <text>" on stderr; wrong usage exits 2.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/asn1/oid.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/strings.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/startup/startup.h"
#include "tools/common/secret_line.h"

using namespace vesk;
using vesk::tool::read_secret_line;
using vesk::tool::text_of;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: qocard-client list | count | refresh | events <seconds>\n"
                 "       qocard-client certs <reader> | cert <reader> <name> > FILE.der\n"
                 "       qocard-client tries <reader> <ref> | verify <reader> <ref> | change-pin <reader> <ref>\n"
                 "       qocard-client sign <reader> <key> <sha256 hex> [--pin-ref <ref>]\n"
                 "       qocard-client unwrap <reader> <key> <cryptogram hex> [--pin-ref <ref>]\n"
                 "  <reader>  a reader's name as `list` prints it\n"
                 "  <ref>     the PIN: 1 authentication PIN, 2 signature PIN\n"
                 "  <name>    a certificate's name as `certs` prints it (auth, sign, ca, ...)\n"
                 "  <key>     a private key's name: auth (under PIN 1) or sign (under PIN 2)\n"
                 "  PINs are read from stdin, one per line (change-pin: the old one, then the new one).\n");
    return 2;
}

// Reports a failed library call and gives exit status 1. The text comes from VeskGetErrorDesc
// without rc being passed, so a caller should report before it makes further library calls that
// could set another text. stdout is flushed first, to keep lines already printed ahead of the
// error when both streams share a terminal or file.
int failed(std::uint32_t rc) {
    std::fflush(stdout);
    std::fprintf(stderr, "%u %s\n", rc, VeskGetErrorDesc());
    return 1;
}

// Accepts a whole decimal number from 0 to 255 and leaves ref alone otherwise: "" and "x" stop at
// end == s, "1x" at *end, and "-1", "256" or a number too big for long, which strtol clamps, at
// the range test.
bool parse_ref(const char* s, std::uint8_t& ref) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end || v < 0 || v > 255) return false;
    ref = std::uint8_t(v);
    return true;
}

std::uint32_t open_card(const char* reader, sComMember<ICardCard>& card) {
    sComMember<ICardReader> r;
    if (std::uint32_t rc = VeskOpenReader(reader, r.put())) return rc;
    return r->open_card(card.put());
}

int list() {
    IBase* it = nullptr;
    for (;;) {
        std::uint32_t type = 0;
        LibString name;
        std::uint32_t rc = VeskListReaders(&it, &type, name.put());
        if (rc == 2) return 0;
        if (rc) {
            // The iterator is a raw pointer, so nothing else would release what it still holds
            // when the walk breaks off.
            if (it) it->release();
            return failed(rc);
        }
        std::printf("%u\t%s\n", type, name.c_str());
    }
}

int count() {
    std::uint16_t n = 0;
    if (std::uint32_t rc = VeskReaderCount(&n)) return failed(rc);
    std::printf("%u\n", unsigned(n));
    return 0;
}

// Turns each reader or card event into one line on stdout. It is reference counted and its
// destructor is private, so it has to be created with new and held by a counted pointer, as events
// does; a Printer on the stack would not compile.
class Printer final : public ICardCallback, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCallback>(this, id, out);
    }
    std::uint32_t reader_in(const char* r) override { return line("reader_in", r); }
    std::uint32_t reader_out(const char* r) override { return line("reader_out", r); }
    std::uint32_t reader_event(const char* r, std::uint32_t code) override {
        return line("reader_event", r, std::to_string(code));
    }
    std::uint32_t card_in(const char* r) override { return line("card_in", r); }
    std::uint32_t card_out(const char* r) override { return line("card_out", r); }

private:
    ~Printer() override = default;
    // A reader_event with code 5 from reader R1 prints "reader_event\tR1\t5"; events without a
    // code leave out the second tab as well. A null reader name gives an empty field.
    std::uint32_t line(const char* what, const char* reader, const std::string& code = "") {
        std::lock_guard g(lock_);
        std::printf("%s\t%s%s%s\n", what, reader ? reader : "", code.empty() ? "" : "\t", code.c_str());
        // Into a pipe stdout is buffered in blocks, so without the flush a waiting program would
        // see the events late.
        std::fflush(stdout);
        return 0;
    }
    std::mutex lock_;
};

// Listens for the given time. The session's card server is asked for every
// half second, so that a card server that went away is replaced and this
// process's callbacks are connected to the new one.
int events(const char* seconds) {
    char* end = nullptr;
    long s = std::strtol(seconds, &end, 10);
    if (end == seconds || *end || s < 0) return usage();
    sComMember<Printer> printer;
    printer.attach(new Printer);
    if (std::uint32_t rc = VeskCardRegisterCallback("qocard-client", printer.get())) return failed(rc);
    // Printed only after the registration succeeded, so a program that waits for this line can
    // cause an event and expect to see it.
    std::printf("listening\n");
    std::fflush(stdout);
    // The steady clock does not jump when the system time is changed. The end is tested between
    // sleeps of half a second, so the command can run over by about that much.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(s);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        sComMember<ICardCardServer> server;
        (void)VeskGetCardServer(server.put());
    }
    (void)VeskCardUnregisterCallback("qocard-client");
    return 0;
}

// The reference and the PIN are read before the card is opened, so wrong usage or a failed read of
// stdin never reaches the card. The PIN comes from stdin and not from an argument, as arguments
// can be seen in the process list.
int verify(const char* reader, const char* ref_text) {
    std::uint8_t ref = 0;
    if (!parse_ref(ref_text, ref)) return usage();
    SecureBuffer pin;
    if (!read_secret_line(pin)) return usage();
    sComMember<ICardCard> card;
    if (std::uint32_t rc = open_card(reader, card)) return failed(rc);
    if (std::uint32_t rc = card->verify_pin(text_of(pin), ref)) return failed(rc);
    return 0;
}

int change_pin(const char* reader, const char* ref_text) {
    std::uint8_t ref = 0;
    if (!parse_ref(ref_text, ref)) return usage();
    SecureBuffer old_pin, new_pin;
    if (!read_secret_line(old_pin) || !read_secret_line(new_pin)) return usage();
    sComMember<ICardCard> card;
    if (std::uint32_t rc = open_card(reader, card)) return failed(rc);
    if (std::uint32_t rc = card->change_pin(text_of(old_pin), text_of(new_pin), ref)) return failed(rc);
    return 0;
}

int tries(const char* reader, const char* ref_text) {
    std::uint8_t ref = 0;
    if (!parse_ref(ref_text, ref)) return usage();
    sComMember<ICardCard> card;
    if (std::uint32_t rc = open_card(reader, card)) return failed(rc);
    std::uint16_t remain = 0;
    if (std::uint32_t rc = card->pin_remain(ref, remain)) return failed(rc);
    std::printf("%u\n", unsigned(remain));
    return 0;
}

// The card's credentials, as any client sees them before a PIN.
std::uint32_t card_credentials(const char* reader, sComMember<ISecCredentials>& creds) {
    sComMember<ICardCard> card;
    if (std::uint32_t rc = open_card(reader, card)) return rc;
    return card->identify(creds.put());
}

// Looks the name up among certificates only, then asks the object for its certificate interface,
// which fills cert. A lookup that succeeds without an object, or with one of another kind, ends as
// E_NOT_SUPPORTED, so on 0 the caller can use cert without a null test.
std::uint32_t certificate_named(ISecCredentials* creds, const char* name, sComMember<ICertCertificate>& cert) {
    sComMember<IBase> object;
    if (std::uint32_t rc = creds->lookup(name, kCredCertificate, object.put())) return rc;
    if (!object || object->query_interface(ICertCertificate::iid, cert.put_void()) != 0)
        return VeskReportError(E_NOT_SUPPORTED, "%s is not a certificate", name);
    return 0;
}

std::string name_text(ICertName* name) {
    LibString text;
    if (!name || name->to_string(text.put()) || !text.c_str()) return "?";
    return text.c_str();
}

// The keyUsage extension's words, "-" without one.
std::string key_usage_text(ICertCertificate* cert) {
    sComMember<ICertExtensionList> list;
    Buffer oid;
    sComMember<ICertExtension> usage;
    // The order matters: the list must be there and the OID filled before find_extension is
    // called. A failure in any of these reads as "-", like a certificate without the extension;
    // "?" below means it was found but could not be put into words.
    if (cert->get_extensions(list.put()) || !list || oid.assign(oidCeKeyUsage.data, oidCeKeyUsage.size) ||
        list->find_extension(oid, usage.put()) || !usage)
        return "-";
    LibString text;
    if (usage->to_string(text.put()) || !text.c_str()) return "?";
    return text.c_str();
}

int certs(const char* reader) {
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = card_credentials(reader, creds)) return failed(rc);
    // Names are collected first and the certificates fetched after the walk has ended, so no
    // lookup runs on the credentials while their iterator is in use.
    std::vector<std::string> names;
    IBase* it = nullptr;
    for (;;) {
        LibString name;
        std::uint32_t type = 0, flags = 0;
        const std::uint32_t rc = creds->list_objects(&it, name.put(), type, flags);
        if (rc == kIteratorEnd) break;
        if (rc) {
            if (it) it->release();
            return failed(rc);
        }
        if (type == kCredCertificate && name.c_str()) names.emplace_back(name.c_str());
    }
    for (const std::string& name : names) {
        sComMember<ICertCertificate> cert;
        if (std::uint32_t rc = certificate_named(creds.get(), name.c_str(), cert)) return failed(rc);
        sComMember<ICertName> subject, issuer;
        Buffer serial;
        LibString serial_hex;
        if (std::uint32_t rc = cert->get_subject(subject.put())) return failed(rc);
        if (std::uint32_t rc = cert->get_issuer(issuer.put())) return failed(rc);
        if (std::uint32_t rc = cert->get_serial(serial)) return failed(rc);
        if (std::uint32_t rc = VeskBufferToHex(serial, serial_hex.put())) return failed(rc);
        std::printf("%s\t%s\t%s\t%s\t%s\n", name.c_str(), name_text(subject.get()).c_str(),
                    name_text(issuer.get()).c_str(), serial_hex.c_str(), key_usage_text(cert.get()).c_str());
    }
    return 0;
}

int cert(const char* reader, const char* name) {
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = card_credentials(reader, creds)) return failed(rc);
    sComMember<ICertCertificate> c;
    if (std::uint32_t rc = certificate_named(creds.get(), name, c)) return failed(rc);
    Buffer der;
    if (std::uint32_t rc = c->encode(der)) return failed(rc);
    // A write can succeed into the buffer and fail only when flushed, for example on a full disk,
    // so both results are checked before the command reports success.
    if (std::fwrite(der.data, 1, der.size, stdout) != der.size || std::fflush(stdout) != 0)
        return failed(VeskReportError(E_INTERNAL, "Cannot write the certificate to stdout"));
    return 0;
}

// The DER DigestInfo prefix of SHA-256.
constexpr std::uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The private key `key_name` of the card in `reader`, after the PIN on
// stdin was verified when the arguments end with --pin-ref R.
int card_key(int argc, char** argv, sComMember<IAlgPrivateKey>& key) {
    // The full form is command, reader, key, data, --pin-ref, R, which makes argc 7. Callers must
    // have let through just 5 or 7, because any other count is taken here as a call without a PIN.
    // Returns 0 with key set, or an exit status whose message is already printed.
    const char* reader = argv[2];
    const char* key_name = argv[3];
    std::uint8_t pin_ref = 0;
    bool with_pin = false;
    if (argc == 7) {
        if (std::strcmp(argv[5], "--pin-ref") != 0 || !parse_ref(argv[6], pin_ref)) return usage();
        with_pin = true;
    }
    SecureBuffer pin;
    if (with_pin && !read_secret_line(pin)) return usage();

    sComMember<ICardCard> card;
    if (std::uint32_t rc = open_card(reader, card)) return failed(rc);
    if (with_pin) {
        std::uint32_t rc = card->verify_pin(text_of(pin), pin_ref);
        // Cleared before rc is tested, so the PIN is gone on the failing path too and is not kept
        // during the key operation.
        pin.clear();
        if (rc) return failed(rc);
    }
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = card->identify(creds.put())) return failed(rc);
    sComMember<IBase> object;
    if (std::uint32_t rc = creds->lookup(key_name, kCredPrivateKey, object.put())) return failed(rc);
    if (!object || object->query_interface(IAlgPrivateKey::iid, key.put_void()) != 0)
        return failed(VeskReportError(E_NOT_SUPPORTED, "%s is not a private key", key_name));
    return 0;
}

int print_hex(const Buffer& b) {
    LibString hex;
    if (std::uint32_t rc = VeskBufferToHex(b, hex.put())) return failed(rc);
    std::printf("%s\n", hex.c_str());
    return 0;
}

int sign(int argc, char** argv) {
    if (argc != 5 && argc != 7) return usage();
    Buffer digest;
    // 64 hex digits make the 32 bytes of a SHA-256 digest. Checked before card_key, so bad input
    // is refused before a PIN is presented.
    if (VeskBufferFromHex(argv[4], digest) != 0 || digest.size != 32) return usage();
    sComMember<IAlgPrivateKey> key;
    if (int status = card_key(argc, argv, key)) return status;
    std::uint32_t bits = 0;
    if (std::uint32_t rc = key->get_keysize(bits)) return failed(rc);
    const std::size_t size = (bits + 7) / 8;
    const std::size_t info = sizeof kSha256Info + 32;
    // info is 19 + 32 = 51. The other 11 bytes are the three fixed ones, 00 01 and the 00 after
    // the padding, plus the eight FF that PKCS#1 v1.5 asks for at least. The smallest key is thus
    // 62 bytes, and the subtractions below cannot wrap around.
    if (size < info + 11) return failed(VeskReportError(E_NOT_SUPPORTED, "a key of %u bits is too small", bits));
    // 00 01 FF.. 00 DigestInfo, as the CSP pads before the raw operation.
    Buffer block;
    if (block.resize(size) != 0) return failed(VeskReportError(E_NO_MEMORY, "sign"));
    block.data[0] = 0x00;
    block.data[1] = 0x01;
    // For a 256-byte key, 202 bytes of FF fill offsets 2 to 203, the 00 stands at 204, the prefix
    // at 205 to 223 and the digest at 224 to 255.
    std::memset(block.data + 2, 0xFF, size - info - 3);
    block.data[size - info - 1] = 0x00;
    std::memcpy(block.data + size - info, kSha256Info, sizeof kSha256Info);
    std::memcpy(block.data + size - 32, digest.data, 32);
    Buffer signature;
    if (std::uint32_t rc = key->encrypt(block, signature)) return failed(rc);
    // The raw operation drops leading zero octets; a signature has the
    // modulus' length.
    if (signature.size < size) {
        Buffer padded;
        if (padded.resize(size) != 0) return failed(VeskReportError(E_NO_MEMORY, "sign"));
        // Right-aligned, since the octets that went missing are the leading ones: 255 bytes under
        // a 256-byte key are copied to offset 1.
        std::memcpy(padded.data + (size - signature.size), signature.data, std::size_t(signature.size));
        signature = std::move(padded);
    }
    return print_hex(signature);
}

int unwrap(int argc, char** argv) {
    if (argc != 5 && argc != 7) return usage();
    Buffer cryptogram;
    if (VeskBufferFromHex(argv[4], cryptogram) != 0 || cryptogram.size == 0) return usage();
    sComMember<IAlgPrivateKey> key;
    if (int status = card_key(argc, argv, key)) return status;
    Buffer value;
    if (std::uint32_t rc = key->unwrap(cryptogram, value)) return failed(rc);
    // The status is kept instead of returned at once, so that the unwrapped value is wiped even
    // when printing fails.
    const int status = print_hex(value);
    secure_wipe(value.data, static_cast<std::size_t>(value.size));
    return status;
}

// Needs argc of at least 2, which main ensures. The counts include the program and the command, so
// "cert R auth" has 4. A known command with a wrong count falls through to usage; sign and unwrap
// take two counts and test them on their own.
int run(int argc, char** argv) {
    const std::string cmd = argv[1];
    if (cmd == "list" && argc == 2) return list();
    if (cmd == "count" && argc == 2) return count();
    if (cmd == "refresh" && argc == 2) {
        if (std::uint32_t rc = VeskRefreshReaders(0)) return failed(rc);
        return 0;
    }
    if (cmd == "events" && argc == 3) return events(argv[2]);
    if (cmd == "certs" && argc == 3) return certs(argv[2]);
    if (cmd == "cert" && argc == 4) return cert(argv[2], argv[3]);
    if (cmd == "tries" && argc == 4) return tries(argv[2], argv[3]);
    if (cmd == "verify" && argc == 4) return verify(argv[2], argv[3]);
    if (cmd == "change-pin" && argc == 4) return change_pin(argv[2], argv[3]);
    if (cmd == "sign") return sign(argc, argv);
    if (cmd == "unwrap") return unwrap(argc, argv);
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    if (std::uint32_t rc = VeskInitialize(0)) return failed(rc);
    bind_card_proxy_types();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    // By the time run returns, the references held in the commands' local variables are released,
    // so none of them outlives the library. The status is kept so that shutdown follows failed
    // commands too.
    const int status = run(argc, argv);
    std::fflush(stdout);
    VeskShutdown();
    return status;
}
