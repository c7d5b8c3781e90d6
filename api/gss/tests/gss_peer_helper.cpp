// One side of a context through libveskgss over a socket: gss_peer_helper
// client|server <fd> <credential handle text> <out file> [<PIN>]. With a
// PIN, the process's PIN entry backend is a scripted one that answers the
// one PIN prompt with it, and "pin prompts <n>" ends the out file. Tokens go
// as a 4-byte length and the bytes. After establishment the client wraps and
// signs "from client", the server undoes both, wraps "from server" and
// checks that a MIC with a flipped byte is refused; the out file gets
// "got <text>" lines and "flipped <major> <minor>".
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/gss/veskgss.h"
#include "core/security/logonhelper/logon_helper.h"
#include "platform/ui/backend.h"

namespace {

// Runs a fixed script over one socket: the handshake, then protected messages in both directions.
// main sets up the credential and the optional PIN backend and calls run, whose client and server
// branches mirror each other; each send on one side needs its receive on the other in the same
// order, or both processes wait. The helpers share the descriptor and the report stream kept here.
// The exit code tells which step stopped the run, and failed library calls also leave a line in
// the report.
int fd = -1;
std::ofstream out;

// The length goes out in host byte order, so both ends must share it. Each part has to leave in a
// single write, as a short count is treated as failure. An empty buffer sends only the length.
bool send(const gss_buffer_desc& b) {
    const std::uint32_t n = static_cast<std::uint32_t>(b.length);
    return ::write(fd, &n, 4) == 4 && (n == 0 || ::write(fd, b.value, n) == static_cast<ssize_t>(n));
}

// A stream may deliver a part in pieces, so both loops read until the count is full. End of stream
// and errors both end in false.
bool receive(std::vector<std::uint8_t>& b) {
    std::uint32_t n = 0;
    std::size_t got = 0;
    auto* p = reinterpret_cast<std::uint8_t*>(&n);
    while (got < 4) {
        const ssize_t r = ::read(fd, p + got, 4 - got);
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    // The length comes from the peer, so it is bounded before memory is reserved: 16,777,216 bytes
    // pass, one more does not.
    if (n > (1u << 24)) return false;
    b.resize(n);
    for (got = 0; got < n;) {
        const ssize_t r = ::read(fd, b.data() + got, n - got);
        if (r <= 0) return false;
        got += std::size_t(r);
    }
    return true;
}

// The result borrows the vector's storage and is valid only until the vector is resized or
// destroyed.
gss_buffer_desc view(std::vector<std::uint8_t>& b) { return {b.size(), b.empty() ? nullptr : b.data()}; }

std::string text_of(gss_buffer_desc& b) {
    std::string s(static_cast<char*>(b.value), b.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return s;
}

int fail(int code, const char* what, OM_uint32 major, OM_uint32 minor) {
    out << "failed " << what << " " << major << " " << minor << "\n";
    return code;
}

} // namespace

int run(bool client, gss_cred_id_t cred);

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) return 2;
    const bool client = std::string(argv[1]) == "client";
    fd = std::atoi(argv[2]);
    // The handle is the argument's own address, not a parsed value; the library reads the text
    // behind it. argv outlives every use in run.
    auto cred = reinterpret_cast<gss_cred_id_t>(argv[3]);
    out.open(argv[4]);
    std::shared_ptr<vesk::ui::ScriptedBackend> backend;
    if (argc == 6) {
        backend = std::make_shared<vesk::ui::ScriptedBackend>();
        backend->push_pin(argv[5]);
        // The backend must be in place before run, because the handshake may already need the PIN.
        vesk::logon_helper_set_backend(backend);
    }
    const int rc = run(client, cred);
    // The count is written after failed runs too. The local shared pointer keeps the backend
    // readable until the helper is told to drop it.
    if (backend) {
        out << "pin prompts " << backend->prompts().size() << "\n";
        vesk::logon_helper_set_backend(nullptr);
    }
    return rc;
}

int run(bool client, gss_cred_id_t cred) {
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // This start value lets the server enter its loop before any call has been made.
    OM_uint32 major = GSS_S_CONTINUE_NEEDED, minor = 0;
    std::vector<std::uint8_t> in;
    if (client) {
        gss_buffer_desc token{};
        major = gss_init_sec_context(&minor, cred, &ctx, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &token,
                                     nullptr, nullptr);
        while (true) {
            // Complete is 0 and continue is 1, while the error codes start at 1 << 16, so a single
            // comparison separates them.
            if (major > GSS_S_CONTINUE_NEEDED) return fail(3, "init", major, minor);
            // The token is sent before the test for completion, since the last call may still
            // produce one that the peer needs.
            if (token.length && !send(token)) return 4;
            gss_release_buffer(&minor, &token);
            if (major == GSS_S_COMPLETE) break;
            if (!receive(in)) return 5;
            gss_buffer_desc b = view(in);
            major = gss_init_sec_context(&minor, cred, &ctx, nullptr, nullptr, 0, 0, nullptr, &b, nullptr, &token,
                                         nullptr, nullptr);
        }
        std::string text = "from client";
        gss_buffer_desc msg{text.size(), text.data()}, wrapped{}, mic{};
        // Once the context stands, any non-zero major is a failure. The second call runs only if
        // the first returned 0, so major and minor belong to the call that failed.
        if ((major = gss_wrap(&minor, ctx, 1, 0, &msg, nullptr, &wrapped)) ||
            (major = gss_get_mic(&minor, ctx, 0, &msg, &mic)))
            return fail(6, "client protects", major, minor);
        // Nothing in the stream tells the two tokens apart; the server relies on this order.
        if (!send(wrapped) || !send(mic)) return 7;
        gss_release_buffer(&minor, &wrapped);
        gss_release_buffer(&minor, &mic);
        gss_buffer_desc plain{};
        if (!receive(in)) return 8;
        gss_buffer_desc b = view(in);
        if ((major = gss_unwrap(&minor, ctx, &b, &plain, nullptr, nullptr))) return fail(9, "unwrap", major, minor);
        out << "got " << text_of(plain) << "\n";
    } else {
        while (major == GSS_S_CONTINUE_NEEDED) {
            if (!receive(in)) return 5;
            gss_buffer_desc b = view(in), token{};
            major = gss_accept_sec_context(&minor, &ctx, cred, &b, nullptr, nullptr, nullptr, &token, nullptr,
                                           nullptr, nullptr);
            if (major > GSS_S_CONTINUE_NEEDED) return fail(3, "accept", major, minor);
            if (token.length && !send(token)) return 4;
            gss_release_buffer(&minor, &token);
        }
        std::vector<std::uint8_t> wrapped, mic;
        if (!receive(wrapped) || !receive(mic)) return 8;
        gss_buffer_desc w = view(wrapped), m = view(mic), plain{}, carried{};
        if ((major = gss_unwrap(&minor, ctx, &w, &plain, nullptr, nullptr))) return fail(9, "unwrap", major, minor);
        out << "got " << text_of(plain) << "\n";
        // The MIC token brings its message along, so nothing but the token is passed in and the
        // text is read from carried.
        if ((major = gss_verify_mic(&minor, ctx, &m, &carried, nullptr))) return fail(10, "verify", major, minor);
        out << "got " << text_of(carried) << "\n";
        // One bit in the middle is inverted, for example at index 50 of 101 bytes. This has to
        // follow the good check, because it changes the token in place.
        mic[mic.size() / 2] ^= 1;
        gss_buffer_desc bad = view(mic), none{};
        major = gss_verify_mic(&minor, ctx, &bad, &none, nullptr);
        // Refusal is the expected outcome, so the codes are reported and the script goes on.
        out << "flipped " << major << " " << minor << "\n";
        std::string text = "from server";
        gss_buffer_desc msg{text.size(), text.data()}, token{};
        if ((major = gss_wrap(&minor, ctx, 1, 0, &msg, nullptr, &token))) return fail(11, "wrap", major, minor);
        if (!send(token)) return 7;
        gss_release_buffer(&minor, &token);
    }
    gss_delete_sec_context(&minor, &ctx, nullptr);
    // This line appears only if no earlier step returned, so its absence marks a run that stopped
    // early.
    out << "done\n";
    return 0;
}
