/*
 * Runs TLS over tokens in memory instead of a socket: the caller passes in the peer's bytes and
 * carries the returned bytes back. A step queues its token in input_ and calls the SSL facade, and
 * during that call the engine pulls from input_ through on_recv and pushes into output_ through
 * on_send. take_output then hands the queued bytes to the caller. After create, input_init or
 * input_accept is repeated until state_ is kTlsEstablished, and only then do wrap and unwrap work.
 * Failure details travel in the last error, which has to be read before another call can replace
 * it.
 */
#include "core/security/tls/tls_handler.h"

#include <algorithm>
#include <cstring>

#include "core/runtime/base/errors.h"
#include "core/runtime/os/last_error.h"
#include "core/runtime/os/trace.h"
#include "core/security/tls/ssl_facade.h"

namespace vesk {
namespace {

// Receive room per SSL_Recv call of unwrap: one TLS record's plaintext.
constexpr std::uint32_t kRecvChunk = 16384;

TLS_Handler* handler_of(void* user) { return static_cast<TLS_Handler*>(user); }

// The code of a failed facade call as the suite reports it: no engine keeps
// its own code and text, anything else becomes `code` with the engine's
// number in the text.
std::uint32_t facade_failure(std::uint32_t code, const char* what) {
    // Must follow the failed call directly, with the last error still in place. With 1234 there
    // and the text "Failed to wrap data", the report reads "Failed to wrap data - 1234".
    const std::uint32_t last = vyx::GetLastError();
    if (last == kSslNoEngine) return VeskReportError(E_SSL_NO_ENGINE, "%s", "");
    return VeskReportError(code, "%s - %d", what, static_cast<int>(last));
}

} // namespace

// --- shared by both sides ------------------------------------------------------

TLS_Handler::~TLS_Handler() {
    // Closed before the queues are cleared, since the engine holds this object as its callback
    // argument and may still call on_send while closing. Such bytes land in output_ and are
    // dropped.
    if (session_) (void)SSL_Close(session_);
    session_ = nullptr;
    output_.clear();
    input_.clear();
}

SslCallbacks TLS_Handler::callbacks() {
    SslCallbacks cb;
    // Zeroing makes each callback that is not set below null. The client adds its credential
    // callback to the copy it gets, the server leaves it null.
    std::memset(&cb, 0, sizeof cb);
    cb.size = sizeof cb;
    cb.send = &TLS_Handler::tls_send_callback;
    cb.receive = &TLS_Handler::tls_recv_callback;
    cb.information = &TLS_Handler::tls_info_callback;
    return cb;
}

std::uint32_t TLS_Handler::create(bool mutual, bool server, ISecCredentials* credentials,
                                  std::unique_ptr<TLS_Handler>& out) {
    // A handler the caller still had in out is destroyed first, and each error return below leaves
    // out null.
    out.reset();
    std::unique_ptr<TLS_Handler> made;
    if (server) {
        if (!credentials) {
            VESK_TRACE(TRC_ERROR, "VESK: Server credential is required in server mode\n");
            return VeskReportError(E_MECHANISM_ERROR, "%s", "Missing server credential");
        }
        // The nothrow form returns null when the object can't be allocated, which the check after
        // both branches turns into E_NO_MEMORY.
        made.reset(new (std::nothrow) TLS_ServerHandler(mutual, credentials));
    } else {
        if (mutual && !credentials) {
            VESK_TRACE(TRC_ERROR, "VESK: Client credential is required for mutual authentication\n");
            return VeskReportError(E_MECHANISM_ERROR, "%s", "Missing client credential");
        }
        made.reset(new (std::nothrow) TLS_ClientHandler(mutual, credentials));
    }
    if (!made) return VeskReportError(E_NO_MEMORY, "%s", "");
    // A handler without a session could never complete a handshake: its
    // failure is the caller's, not a later step's.
    if (!made->session_) return made->failure_ ? made->failure_ : VeskReportError(E_MECHANISM_ERROR, "%s", "No SSL session");
    out = std::move(made);
    return 0;
}

// The token is queued first because the engine reads it from input_ while the step runs. An empty
// token is valid: a client's first step has nothing from the peer yet. Bytes the engine does not
// take stay queued for the next step.
std::uint32_t TLS_Handler::input_init(const Buffer& input, Buffer& output) {
    if (input.size) input_.insert(input_.end(), input.data, input.data + input.size);
    return init_step(output);
}

std::uint32_t TLS_Handler::input_accept(const Buffer& input, Buffer& output) {
    if (input.size) input_.insert(input_.end(), input.data, input.data + input.size);
    return accept_step(output);
}

// Reached only in a handler that does not override it, which is the server. The client replaces it
// with a real handshake step.
std::uint32_t TLS_Handler::init_step(Buffer&) {
    VESK_TRACE(TRC_ERROR, "VESK: Init can not be called in server mode\n");
    return VeskReportError(E_STATE_ERROR, "%s", "Init can not be called in server mode");
}

// The counterpart for the client, which overrides only init_step.
std::uint32_t TLS_Handler::accept_step(Buffer&) {
    VESK_TRACE(TRC_ERROR, "VESK: Accept can not be called in client mode\n");
    return VeskReportError(E_STATE_ERROR, "%s", "Accept can not be called in client mode");
}

// Returning 0 does not mean the handshake is complete. Would-block also gives 0, with the state
// unchanged, and the caller sends the output, waits for the next token and calls again. Completion
// shows only in get_state. The failure argument is a trace format that must take one int.
std::uint32_t TLS_Handler::handshake_step(std::uint32_t required, const char* failure, Buffer& output) {
    // A finished handshake can't be stepped again, and required ties the step to the side that
    // owns it.
    if (state_ != required || handshake_done_) return VeskReportError(E_STATE_ERROR, "%s", "State error");
    std::uint32_t rc = 0;
    if (SSL_Handshake(session_) == 0) {
        VESK_TRACE(TRC_VERBOSE, "VESK: Handshake phase complete\n");
        handshake_done_ = true;
        state_ = kTlsEstablished;
    } else if (const std::uint32_t last = vyx::GetLastError(); last != kSslWouldBlock) {
        VESK_TRACE(TRC_ERROR, failure, static_cast<int>(last));
        rc = last == kSslNoEngine ? VeskReportError(E_SSL_NO_ENGINE, "%s", "")
                                  : VeskReportError(E_SSL_HANDSHAKE_ERROR, "- %d", static_cast<int>(last));
    }
    // What the engine sent goes to the peer even after a failure: its alert.
    if (std::uint32_t out_rc = take_output(output)) return out_rc;
    // A failure to copy the output takes precedence over rc, so running out of memory can hide a
    // handshake error.
    return rc;
}

// Accepts everything at once and never reports would-block, so the engine sees no partial write.
// Nothing is transmitted here: the bytes wait in output_ for take_output.
int TLS_Handler::on_send(const void* data, std::uint32_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (length) output_.insert(output_.end(), p, p + length);
    return static_cast<int>(length);
}

int TLS_Handler::on_recv(void* buffer, std::uint32_t length) {
    // input_read_ never passes the size of input_, so the subtraction can't wrap around.
    const std::size_t available = input_.size() - input_read_;
    if (available == 0) {
        // An empty queue is not the end of the stream, since the next token may bring more. Hence
        // -1 with would-block rather than 0, which in a receive call means that the peer closed.
        vyx::SetLastError(kSslWouldBlock);
        return -1;
    }
    // With 5 bytes queued and reads of 3, the first takes 3 and moves input_read_ to 3. The second
    // takes min(3, 2) = 2, reaches the end and resets the queue.
    const std::size_t n = std::min<std::size_t>(length, available);
    std::memcpy(buffer, input_.data() + input_read_, n);
    input_read_ += n;
    // Dropping the consumed bytes here keeps input_ from growing for the whole life of the
    // session.
    if (input_read_ == input_.size()) {
        input_.clear();
        input_read_ = 0;
    }
    return static_cast<int>(n);
}

// The caller's buffer is emptied first, so no queued bytes means an empty token. If the assign
// fails, output_ keeps its bytes and a later call can still deliver them.
std::uint32_t TLS_Handler::take_output(Buffer& output) {
    output.clear();
    if (output_.empty()) return 0;
    if (output.assign(output_.data(), output_.size())) return VeskReportError(E_NO_MEMORY, "%s", "");
    output_.clear();
    return 0;
}

std::uint32_t TLS_Handler::wrap(const Buffer& input, Buffer& output) {
    if (state_ != kTlsEstablished) {
        VESK_TRACE(TRC_ERROR, "VESK: Wrap can not be called until handshake is complete\n");
        return VeskReportError(E_STATE_ERROR, "%s", "Wrap can not be called until handshake is complete");
    }
    // SSL_Send returns its count as an int. A longer message could give a count that turns
    // negative and reads as a failure.
    if (input.size > 0x7FFFFFFF) return VeskReportError(E_INVALID_PARAMETER, "%s", "Message too long to wrap");
    // A count is success; only -1 is a failure.
    const int r = SSL_Send(session_, input.size ? input.data : nullptr, static_cast<std::uint32_t>(input.size), 0);
    if (r < 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to wrap data - %d\n", r);
        // Records queued before the failure are discarded, otherwise the next successful call
        // would send them along with its own.
        output_.clear();
        return facade_failure(E_ENCRYPT_ERROR, "Failed to wrap data");
    }
    return take_output(output);
}

// A token need not hold a whole record. If the engine can't deliver anything yet, the result is 0
// with an empty output, and a later call brings the rest.
std::uint32_t TLS_Handler::unwrap(const Buffer& input, Buffer& output) {
    output.clear();
    if (state_ != kTlsEstablished) {
        VESK_TRACE(TRC_ERROR, "VESK: Unwrap can not be called until handshake is complete\n");
        return VeskReportError(E_STATE_ERROR, "%s", "Unwrap can not be called until handshake is complete");
    }
    if (input.size) input_.insert(input_.end(), input.data, input.data + input.size);
    // Read until the engine has nothing more to give: the output is only the
    // bytes it delivered.
    std::vector<std::uint8_t> received;
    for (;;) {
        // Marks where this read starts. After a first read of 3 bytes, at is 3, the vector grows
        // to 3 + 16384, and a second read of 3 trims it to 6.
        const std::size_t at = received.size();
        received.resize(at + kRecvChunk);
        const int r = SSL_Recv(session_, received.data() + at, kRecvChunk, 0);
        if (r > 0) {
            received.resize(at + static_cast<std::size_t>(r));
            continue;
        }
        // Takes back the room that was not filled, before any of the exits below. Otherwise the
        // message would end in 16384 zero bytes.
        received.resize(at);
        if (r == 0) break; // the peer closed, nothing more will come
        if (vyx::GetLastError() == kSslWouldBlock) break;
        VESK_TRACE(TRC_ERROR, "VESK: Failed to unwrap data - %d\n", r);
        // Plaintext already read from earlier records of this call is wiped and not returned: the
        // caller gets an error, never part of a message.
        secure_wipe(received.data(), received.size());
        return facade_failure(E_DECRYPT_ERROR, "Failed to unwrap data");
    }
    std::uint32_t rc = 0;
    if (!received.empty() && output.assign(received.data(), received.size()))
        rc = VeskReportError(E_NO_MEMORY, "%s", "");
    // Wiped on success and when the output could not be allocated, so the working copy of the
    // plaintext does not stay behind in freed memory.
    secure_wipe(received.data(), received.size());
    return rc;
}

// The value handed over is the pointer itself, hence its address and the size of a pointer, not of
// the verifier object.
std::uint32_t TLS_Handler::set_verifier(ICertVerifier* verifier) {
    if (!session_) return VeskReportError(E_STATE_ERROR, "%s", "No SSL session");
    if (SSL_SetInfo(session_, kSslInfoVerifier, &verifier, sizeof verifier) != 0)
        return facade_failure(E_MECHANISM_ERROR, "Failed to set the certificate verifier");
    return 0;
}

// The engine knows the handler only as the user pointer given to SSL_Create, so the handler must
// stay at the same address until its session is closed.
int TLS_Handler::tls_send_callback(void* user, const void* data, std::uint32_t length) {
    return handler_of(user)->on_send(data, length);
}

int TLS_Handler::tls_recv_callback(void* user, void* buffer, std::uint32_t length) {
    return handler_of(user)->on_recv(buffer, length);
}

// No network stands behind the handler: the peer is 0.0.0.0 port 0.
int TLS_Handler::tls_info_callback(void*, std::uint32_t kind, void* out) {
    // The caller must provide room by kind: eight bytes for kind 1, four for kind 2. Other kinds
    // return -1 and leave out untouched.
    if (kind == 1) {
        const std::uint8_t address[8] = {2, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(out, address, sizeof address);
        return 0;
    }
    if (kind == 2) {
        const std::uint32_t one = 1;
        std::memcpy(out, &one, sizeof one);
        return 0;
    }
    return -1;
}

// --- the client ----------------------------------------------------------------

TLS_ClientHandler::TLS_ClientHandler(bool mutual, ISecCredentials* credentials)
    : TLS_Handler(kTlsClientHandshaking, mutual) {
    SslCallbacks cb = callbacks();
    // Installed even when the client is not mutual. Whether there is a credential to give is
    // decided when the engine asks.
    cb.client_credentials = &TLS_ClientHandler::tls_client_cred_callback;
    void* session = nullptr;
    if (int r = SSL_Create(this, &cb, 0, &session); r != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to create SSL session - %d\n", r);
        // A constructor can't return a code, so it is kept in failure_, and create returns it when
        // it finds session_ null.
        failure_ = facade_failure(E_MECHANISM_ERROR, "Failed to create SSL session");
        return;
    }
    session_ = session;
    (void)SSL_SetBool(session_, kSslOptionVerifyPeer, 1);
    (void)SSL_SetBool(session_, kSslOptionCheckName, 0);
    (void)SSL_SetBool(session_, kSslOptionSessionCache, 0);
    // Kept for the callback: the credential goes to the engine only when it asks for one during
    // the handshake.
    credentials_ = credentials;
    (void)SSL_SetURL(session_, "localhost");
}

TLS_ClientHandler::~TLS_ClientHandler() {
    // The session goes first: the engine may still hold the credential.
    if (session_) (void)SSL_Close(session_);
    // Nulling keeps the base destructor, which runs next, from closing the same session again.
    session_ = nullptr;
    credentials_.reset();
}

std::uint32_t TLS_ClientHandler::init_step(Buffer& output) {
    return handshake_step(kTlsClientHandshaking, "VESK: Client failure in handshake - %d\n", output);
}

// Runs inside SSL_Handshake, called back by the engine. A nonzero return means that no credential
// was supplied.
int TLS_ClientHandler::supply_client_credentials() {
    if (!credentials_) {
        VESK_TRACE(TRC_ERROR, "VESK: No client credentials available\n");
        return -1;
    }
    const int r = SSL_SetClientCredentials(session_, credentials_.get(), 0);
    if (r != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to set client credentials to SSL library - %d\n",
                   static_cast<int>(vyx::GetLastError()));
        return r;
    }
    return 0;
}

// The downcast is valid because only the client's constructor puts this function in a callback
// table.
int TLS_ClientHandler::tls_client_cred_callback(void* user) {
    return static_cast<TLS_ClientHandler*>(handler_of(user))->supply_client_credentials();
}

// --- the server ----------------------------------------------------------------

TLS_ServerHandler::TLS_ServerHandler(bool mutual, ISecCredentials* credentials)
    : TLS_Handler(kTlsServerHandshaking, mutual) {
    SslCallbacks cb = callbacks();
    void* session = nullptr;
    if (int r = SSL_Create(this, &cb, 1, &session); r != 0) {
        VESK_TRACE(TRC_ERROR, "VESK: Failed to create SSL session - %d\n", r);
        failure_ = facade_failure(E_MECHANISM_ERROR, "Failed to create SSL session");
        return;
    }
    session_ = session;
    (void)SSL_SetBool(session_, kSslOptionVerifyPeer, 1);
    (void)SSL_SetBool(session_, kSslOptionSessionCache, 0);
    if (SSL_SetServerCredentials(session_, credentials) != 0) {
        // Saved before the close and the trace, either of which may change the last error, and put
        // back below because facade_failure reads it from there.
        const std::uint32_t last = vyx::GetLastError();
        (void)SSL_Close(session_);
        // Null serves twice: create sees that construction failed, and the destructor does not
        // close the session again.
        session_ = nullptr;
        VESK_TRACE(TRC_ERROR, "VESK: Failed to set server credentials to SSL library - %d\n", static_cast<int>(last));
        vyx::SetLastError(last);
        failure_ = facade_failure(E_MECHANISM_ERROR, "Failed to set server credentials to SSL library");
        return;
    }
    // A server that is not mutual sets both options to 0 explicitly instead of relying on the
    // engine's defaults.
    const std::uint32_t ask = mutual ? 1 : 0;
    // If the request option fails, the require option is not tried. Either failure is handled the
    // same way.
    if (SSL_SetBool(session_, kSslOptionRequestCertificate, ask) != 0 ||
        SSL_SetBool(session_, kSslOptionRequireCertificate, ask) != 0) {
        const std::uint32_t last = vyx::GetLastError();
        VESK_TRACE(TRC_ERROR, "VESK: Failed to setup SSL to require client certificate - %d\n",
                   static_cast<int>(last));
        // Carrying on without the options would let a mutual server accept a client with no
        // certificate, so its session is given up. Otherwise no certificate was wanted, the
        // failure is only traced and the session stays usable.
        if (mutual) {
            (void)SSL_Close(session_);
            session_ = nullptr;
            VESK_TRACE(TRC_ERROR, "VESK: Failed to setup SSL\n");
            vyx::SetLastError(last);
            failure_ = facade_failure(E_MECHANISM_ERROR, "Failed to setup SSL to require client certificate");
        }
    }
}

std::uint32_t TLS_ServerHandler::accept_step(Buffer& output) {
    return handshake_step(kTlsServerHandshaking, "VESK: Server failure in handshake - %d\n", output);
}

} // namespace vesk
