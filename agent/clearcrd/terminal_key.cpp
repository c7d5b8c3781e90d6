// Reading the terminal authentication set from its root-only PEM file.
#include "agent/clearcrd/terminal_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/fd.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"

namespace vesk::clearcrd {
namespace {

// More than any set of the form needs.
constexpr std::size_t kMaxFile = 16384;
constexpr std::uint8_t kPrime256v1[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// One text for every reason, which stays in the trace.
std::uint32_t not_configured(const char* why) {
    VESK_TRACE(TRC_ERROR, "clearcrd::load_terminal_authentication -> %s\n", why);
    return VeskReportError(E_NOT_SUPPORTED, "terminal key not configured");
}

using vyx::Fd;

// The bytes of the one block with this label; false when there is none,
// more than one, or its Base64 is not strict.
bool pem_block(std::string_view text, std::string_view label, SecureBuffer& out) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t at = text.find(begin);
    if (at == std::string_view::npos || text.find(begin, at + 1) != std::string_view::npos) return false;
    const std::size_t from = at + begin.size();
    const std::size_t to = text.find(end, from);
    if (to == std::string_view::npos) return false;
    auto bytes = vyx::Base64DecodeStrict(text.substr(from, to - from));
    if (!bytes) return false;
    out.assign(bytes->data(), bytes->size());
    if (!bytes->empty()) secure_wipe(bytes->data(), bytes->size());
    return true;
}

// ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING
// (32 bytes here), parameters [0] OID OPTIONAL, publicKey [1] OPTIONAL }.
// Reads the 32-byte scalar; the parameters, when there, must name
// prime256v1. The public key is not read.
bool ec_private_key(const SecureBuffer& der, SecureBuffer& scalar) {
    const std::uint8_t* p = der.data();
    const std::size_t n = der.size();
    // SEQUENCE with a one-byte or 81 length over the whole buffer.
    std::size_t at = 0, length = 0;
    if (n < 2 || p[at++] != 0x30) return false;
    if (p[at] < 0x80) length = p[at++];
    else if (p[at] == 0x81 && n > 2) length = p[at + 1], at += 2;
    else return false;
    if (at + length != n) return false;
    // version 1
    if (n - at < 3 || p[at] != 0x02 || p[at + 1] != 0x01 || p[at + 2] != 0x01) return false;
    at += 3;
    // privateKey
    if (n - at < 34 || p[at] != 0x04 || p[at + 1] != 0x20) return false;
    scalar.assign(p + at + 2, 32);
    at += 34;
    // parameters, optional
    if (at < n && p[at] == 0xA0) {
        if (n - at < 2 + sizeof kPrime256v1 || p[at + 1] != sizeof kPrime256v1 ||
            std::memcmp(p + at + 2, kPrime256v1, sizeof kPrime256v1) != 0)
            return false;
    }
    return true;
}

template <std::size_t N>
bool fixed_block(std::string_view text, std::string_view label, std::array<std::uint8_t, N>& out) {
    SecureBuffer b;
    if (!pem_block(text, label, b) || b.size() != N) return false;
    std::memcpy(out.data(), b.data(), N);
    return true;
}

bool sized_block(std::string_view text, std::string_view label, std::size_t size, std::vector<std::uint8_t>& out) {
    SecureBuffer b;
    if (!pem_block(text, label, b) || b.size() != size) return false;
    out.assign(b.data(), b.data() + size);
    return true;
}

} // namespace

std::uint32_t load_terminal_authentication_file(const char* path, TerminalAuthentication& out) {
    const Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return not_configured("the terminal key file cannot be opened");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_configured("the terminal key file is no file");
    // A key others could read or replace is no key of this terminal.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0)
        return not_configured("the terminal key file is not root's alone (owner root, mode 0600)");
    if (st.st_size <= 0 || std::size_t(st.st_size) > kMaxFile) return not_configured("the terminal key file's size");
    SecureBuffer text(std::size_t(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t r = ::read(fd.get(), text.data() + got, text.size() - got);
        if (r <= 0) return not_configured("the terminal key file cannot be read");
        got += std::size_t(r);
    }
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    SecureBuffer der;
    if (!pem_block(view, "EC PRIVATE KEY", der) || !ec_private_key(der, out.private_key))
        return not_configured("the terminal key file has no P-256 EC PRIVATE KEY");
    if (!sized_block(view, "CARD VERIFIABLE CERTIFICATE", kTerminalCertificateLength, out.certificate) ||
        !fixed_block(view, "TERMINAL KEY REFERENCE", out.key_reference) ||
        !fixed_block(view, "TERMINAL ID", out.id) ||
        !sized_block(view, "TERMINAL AUTH BLOCK", kTerminalAuthBlockLength, out.auth_block)) {
        out.private_key.clear();
        return not_configured("the terminal key file lacks a block or a block has the wrong length");
    }
    return 0;
}

std::uint32_t load_terminal_authentication(TerminalAuthentication& out) {
    vyx::CfgKey raw = nullptr;
    if (vyx::CfgOpenKey(&raw, "Brovanta", "Kelvaro", nullptr, 0) != vyx::CfgOk)
        return not_configured("no machine value TerminalAuthKeyFile");
    vyx::CfgKeyPtr key(raw);
    char path[4096] = {};
    std::uint32_t size = sizeof path - 1;
    if (vyx::CfgGetValue(raw, kTerminalAuthKeyValue, vyx::CfgTypeString, 0, path, &size) != vyx::CfgOk || !path[0])
        return not_configured("no machine value TerminalAuthKeyFile");
    return load_terminal_authentication_file(path, out);
}

} // namespace vesk::clearcrd
