// The remote logon protocol connection of the TDI helper.
#include "core/security/tdi/rlp_connection.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/card/session/session.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/secure_buffer.h"
#include "core/runtime/os/trace.h"
#include "core/security/idup/gss_binding.h"

namespace vesk::tdi {
namespace {

using vyx::TRC_DFLOW;
using vyx::TRC_ERROR;
using vyx::TRC_FLOW;
using vyx::TRC_INFO;
using vyx::TRC_LOGIC;
using vyx::TRC_VERBOSE;
using vyx::TRC_WARNING;

constexpr std::uint32_t kGssComplete = 0;
constexpr std::uint32_t kGssContinueNeeded = 1;
constexpr std::uint32_t kGssCode = 1; // GSS_C_GSS_CODE
constexpr std::uint32_t kRequestFlags = 12; // replay and sequence detection

// 1.2.754.54.7.4, the client authentication mechanism.
std::uint8_t kDefaultMechanism[] = {0x2A, 0x85, 0x72, 0x36, 0x07, 0x04};

// The context functions of veskgss in RFC 2744's argument order.
using init_fn = std::uint32_t (*)(std::uint32_t*, const void*, void**, void*, gss_OID, std::uint32_t, std::uint32_t,
                                  void*, gss_buffer_t, gss_OID*, gss_buffer_t, std::uint32_t*, std::uint32_t*);
using accept_fn = std::uint32_t (*)(std::uint32_t*, void**, const void*, gss_buffer_t, void*, void**, gss_OID*,
                                    gss_buffer_t, std::uint32_t*, std::uint32_t*, void**);
using delete_fn = std::uint32_t (*)(std::uint32_t*, void**, gss_buffer_t);
using export_fn = std::uint32_t (*)(std::uint32_t*, void**, gss_buffer_t);
using display_status_fn = std::uint32_t (*)(std::uint32_t*, std::uint32_t, int, gss_OID, std::uint32_t*, gss_buffer_t);
using release_buffer_fn = std::uint32_t (*)(std::uint32_t*, gss_buffer_t);

struct ContextFunctions {
    init_fn init = nullptr;
    accept_fn accept = nullptr;
    delete_fn remove = nullptr;
    export_fn export_context = nullptr;
    display_status_fn display_status = nullptr;
    release_buffer_fn release_buffer = nullptr;
};

std::mutex g_load_lock;
// Published once and never freed: the library stays loaded for the process.
std::atomic<const ContextFunctions*> g_functions{nullptr};

// The six functions, resolved in the library the IDUP binding loaded.
const ContextFunctions* load_veskgss() {
    if (const ContextFunctions* f = g_functions.load(std::memory_order_acquire)) return f;
    std::lock_guard g(g_load_lock);
    if (const ContextFunctions* f = g_functions.load(std::memory_order_acquire)) return f;
    if (idup::gss_bind() != 0 || !idup::gss_functions()) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:load_veskgss: Failed to load veskgss DLL\n");
        return nullptr;
    }
    void* module = idup::gss_functions()->module;
    auto* f = new ContextFunctions;
    auto look_up = [&](const char* name, auto& out) {
        out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(::dlsym(module, name));
        if (!out) VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:load_veskgss: Failed to locate VESKGSS function %s\n", name);
        return out != nullptr;
    };
    if (!look_up("gss_init_sec_context", f->init) || !look_up("gss_accept_sec_context", f->accept) ||
        !look_up("gss_delete_sec_context", f->remove) || !look_up("gss_export_sec_context", f->export_context) ||
        !look_up("gss_display_status", f->display_status) || !look_up("gss_release_buffer", f->release_buffer)) {
        delete f;
        return nullptr;
    }
    g_functions.store(f, std::memory_order_release);
    return f;
}

// A buffer the library handed out, released by it on scope exit (its bytes
// wiped first: tokens and exported contexts carry key material).
class GssBuffer {
public:
    explicit GssBuffer(const ContextFunctions* f) : f_(f) {}
    ~GssBuffer() { reset(); }
    GssBuffer(const GssBuffer&) = delete;
    GssBuffer& operator=(const GssBuffer&) = delete;
    gss_buffer_t put() {
        reset();
        return &b_;
    }
    void reset() {
        if (b_.length && b_.value) {
            secure_wipe(b_.value, std::size_t(b_.length));
            std::uint32_t minor = 0;
            (void)f_->release_buffer(&minor, &b_);
        }
        b_ = gss_buffer_desc{0, nullptr};
    }
    const void* data() const { return b_.value; }
    std::size_t size() const { return b_.value ? std::size_t(b_.length) : 0; }
    bool empty() const { return size() == 0; }

private:
    const ContextFunctions* f_;
    gss_buffer_desc b_{0, nullptr};
};

} // namespace

std::string rlp_mac_record(const std::string& mac) {
    const std::string text = mac.substr(0, 254);
    std::string r("\x00\x00\x01\x01\x00\x00\x00", 7);
    r.push_back(char(text.size() + 1));
    r += text;
    r.push_back('\0');
    return r;
}

const char* RLP_Connection::state_name(std::uint32_t s) {
    static const char* const names[] = {"GSSNoContext",      "GSSInitializingContext", "GSSAcceptingContext",
                                        "GSSContextReady",   "GSSContextDeleted",      "GSSContextDeleting",
                                        "GSSExportCredentials"};
    return s <= 6 ? names[s] : "bad context state";
}

TConnection* RLP_Connection::make(const ConnectionArgs& args) { return new RLP_Connection(args); }

RLP_Connection::~RLP_Connection() {
    {
        std::lock_guard g(rch_lock_);
        rch_client_.reset();
    }
    // A context the driver never closed would stay in the library for good.
    if (context_) {
        if (const ContextFunctions* f = g_functions.load(std::memory_order_acquire)) {
            GssBuffer token(f);
            std::uint32_t minor = 0;
            (void)f->remove(&minor, &context_, token.put());
        }
        context_ = nullptr;
    }
    restore_priority();
}

bool RLP_Connection::remote_card_node() const { return config_node() && (config_node()->flags & kFlagRemoteCard); }

void RLP_Connection::restore_priority() {
    if (!priority_lowered_) return;
    priority_lowered_ = false;
    if (CProcess* p = process()) p->restore_priority();
}

const void* RLP_Connection::claimant_handle() {
    // veskgss takes no object it did not hand out itself: credentials the
    // node names go to it by that name, which it loads in the same way.
    if (config_node() && !config_node()->application_credential.empty()) {
        claimant_name_ = "#" + config_node()->application_credential;
        return claimant_name_.c_str();
    }
    return credential_.get();
}

void RLP_Connection::process_event(IEvent* event) {
    const int type = event->get_type();
    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:RLP_Connection:process_event: %s Processing event 0x%x\n", name().c_str(),
               unsigned(type));
    switch (type) {
    case kEvConnect:
        context_ = nullptr;
        contextState_ = kAwaitConnect;
        break;
    case kEvAccept:
        context_ = nullptr;
        contextState_ = kAccepting;
        break;
    case kEvClose:
        switch (contextState_) {
        case kNoContext: contextState_ = kDeleted; break;
        case kInitializing:
        case kAccepting:
        case kReady:
        case kExportCredentials: (void)GSS_DeleteContext(); break;
        case kDeleted:
        case kDeleting:
        case kAwaitConnect: break;
        default:
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:process_event: %s Illegal state 0x%x\n", name().c_str(),
                       contextState_);
        }
        // A credential still asked for is not wanted any more.
        if (awaiting_credential_) {
            awaiting_credential_ = false;
            if (CProcess* p = process()) (void)p->remove_waiter(this);
        }
        close();
        break;
    case kEvContext:
        if (contextState_ == kInitializing) {
            if (GSS_InitSecContext(true) != kGssContinueNeeded) restore_priority();
        } else if (contextState_ == kAccepting) {
            GSS_AcceptContext();
        }
        break;
    case kEvGssRemoteMessage: {
        if (!rch_client_) break;
        // The peer's card requests wait for the authenticated context.
        if (contextState_ != kReady) {
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:process_event: %s Remote card request in state %s, dropped\n",
                       name().c_str(), state_name(contextState_));
            break;
        }
        try {
            std::string packet = tdi_receive(kFnRlpRemoteRequest, kRchMaxData);
            if (packet.empty()) {
                VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:process_event: %s No packet in reply\n", name().c_str());
                break;
            }
            SecureBuffer copy(packet.data(), packet.size());
            rch_client_->ProcessMessage(copy.span());
            secure_wipe(packet.data(), packet.size());
        } catch (const ConnectionError& e) {
            VESK_TRACE(TRC_ERROR,
                       "QOTDIHLP:RLP_Connection:process_event: %s Failed to receive message from TDI driver - %s\n",
                       name().c_str(), e.describe().c_str());
        }
        break;
    }
    case kEvErrMsgToken:
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:process_event: %s Received RL_EVENT_ERR_MSG_TOKEN\n",
                   name().c_str());
        (void)report_error(event);
        tdi_disconnect();
        break;
    case kEvConnectComplete: connect_complete(); break;
    case kEvChannelConnect: {
        std::uint8_t b[8];
        const std::uint32_t port = event->get_port(), address = event->get_address();
        std::memcpy(b, &port, 4);
        std::memcpy(b + 4, &address, 4);
        (void)send_traced(kFnRlpChannelConnect, b, sizeof b, "process_event", "Failed to send data");
        break;
    }
    case kEvChannelDisconnect: {
        const std::uint32_t address = event->get_address();
        (void)send_traced(kFnRlpChannelDisconnect, &address, 4, "process_event", "Failed to send data");
        break;
    }
    default: break;
    }
}

void RLP_Connection::connect_complete() {
    if (contextState_ != kAwaitConnect) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:process_event: %s RLP_EVENT_CONNECT_COMPLETE in wrong state!\n",
                   name().c_str());
        return;
    }
    contextState_ = kInitializing;
    if (CProcess* p = process()) {
        p->set_lower_priority();
        priority_lowered_ = true;
    }
    sComMember<ISecCredentials> cred;
    const std::uint32_t rc = get_credential(cred.put(), this);
    if (rc == E_CRED_NOT_READY) {
        awaiting_credential_ = true;
        return;
    }
    if (rc != 0 || !cred) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:RLP_Connection:process_event: %s get_credential did not return a credential\n",
                   name().c_str());
        tdi_disconnect();
        return;
    }
    credential_ = cred.get();
    if (CProcess* p = process(); p && p->ask_connect_alert(thread_id(), config_node()) != 0) {
        tdi_disconnect();
        return;
    }
    ProcessGssConnection();
}

std::uint32_t RLP_Connection::on_cred_callback(ISecCredentials* credentials, std::uint32_t status) {
    awaiting_credential_ = false;
    if (closing()) return 0;
    if (status != 0 || !credentials) {
        tdi_disconnect();
        return 0;
    }
    credential_ = credentials;
    ProcessGssConnection();
    return 0;
}

void RLP_Connection::ProcessGssConnection() {
    const std::int64_t rc = GSS_InitSecContext(false);
    if (rc != kGssComplete && rc != kGssContinueNeeded) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:ProcessGssConnection: %s Gss_InitSecContext failed\n",
                   name().c_str());
        restore_priority();
        return;
    }
    if (!remote_card_node()) return;
    sComMember<ICardCard> card;
    if (const std::uint32_t e = get_card(card.put())) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:ProcessGssConnection: %s Error while retrieving card number - %s (%d)\n",
                   name().c_str(), VeskGetErrorDesc(), int(e));
    }
    if (card) {
        if (const std::uint32_t e = card->get_card_number(card_number_.put()))
            VESK_TRACE(TRC_ERROR,
                       "QOTDIHLP:RLP_Connection:ProcessGssConnection: %s Error while retrieving card number - %s (%d)\n",
                       name().c_str(), VeskGetErrorDesc(), int(e));
    }
    VESK_TRACE(TRC_INFO,
               "QOTDIHLP:RLP_Connection:ProcessGssConnection: %s Should perform remote logon to create RCH client object\n",
               name().c_str());
    if (!credential_) {
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:RLP_Connection:ProcessGssConnection: %s Empty credential object returned from process object\n",
                   name().c_str());
        return;
    }
    auto made = std::make_unique<CRchClient>(card.get(), credential_.get(), this);
    std::lock_guard g(rch_lock_);
    rch_client_ = std::move(made);
}

bool RLP_Connection::send_traced(std::uint32_t function, const void* data, std::size_t length, const char* where,
                                 const char* what) {
    try {
        tdi_send(function, data, length);
        return true;
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:%s: %s %s - %s\n", where, name().c_str(), what,
                   e.describe().c_str());
        return false;
    }
}

bool RLP_Connection::send_ready_signal(const char* where) {
    const ContextFunctions* f = g_functions.load(std::memory_order_acquire);
    GssBuffer token(f);
    std::uint32_t minor = 0;
    if (f->export_context(&minor, &context_, token.put()) != kGssComplete) return false;
    // The export ended the context: its handle is none from here on.
    context_ = nullptr;
    (void)send_traced(kFnRlpReady, token.data(), token.size(), where, "Failed to send ready signal");
    return true;
}

// The peer gets the user's certificates, never a private part.
void RLP_Connection::export_certificates() {
    VESK_TRACE(TRC_INFO,
               "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Outgoing remote logon configured, exporting credential\n",
               name().c_str());
    sComMember<ISecCredentials> cred;
    sComMember<ISecCredentials> certificates;
    Buffer blob;
    bool ok = get_credential(cred.put(), nullptr) == 0 && cred;
    LibString id;
    if (ok) (void)cred->get_id(id.put());
    ok = ok && VeskCreateCredentials(id.c_str(), kPrincipalPerson, kCredentialSoft, certificates.put()) == 0;
    if (ok) {
        IBase* it = nullptr;
        for (;;) {
            LibString object_name;
            std::uint32_t object_type = 0, flags = 0;
            if (cred->list_objects(&it, object_name.put(), object_type, flags) != 0) break;
            if (object_type != kCredCertificate) continue;
            sComMember<IBase> object;
            if (cred->lookup(object_name.c_str(), kCredCertificate, object.put()) == 0 && object)
                (void)certificates->register_object(object_name.c_str(), kCredCertificate, object.get());
        }
        if (it) it->release();
        ok = certificates->export_("", blob) == 0;
    }
    if (!ok) {
        VESK_TRACE(TRC_ERROR,
                   "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Empty credential object returned from process object\n",
                   name().c_str());
        return;
    }
    (void)send_traced(kFnRlpCredential, blob.data, std::size_t(blob.size), "GSS_InitSecContext",
                      "Failed to send exported credentials");
}

std::int64_t RLP_Connection::GSS_InitSecContext(bool with_input) {
    const ContextFunctions* f = load_veskgss();
    if (!f) return -1;
    SecureBuffer input;
    if (with_input) {
        try {
            const std::string got = tdi_receive(kFnRlpToken, kRlpMaxToken);
            input.assign(got.data(), got.size());
        } catch (const ConnectionError&) {
            VESK_TRACE(TRC_ERROR,
                       "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Failed to get event data, closing connection ...\n",
                       name().c_str());
            tdi_disconnect();
            return 0;
        }
    }
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Calling gss_init_sec_context(%u)\n",
               name().c_str(), unsigned(input.size()));
    gss_OID_desc mech{sizeof kDefaultMechanism, kDefaultMechanism};
    if (config_node() && config_node()->has_auth_oid && !config_node()->auth_oid.empty())
        mech = gss_OID_desc{std::uint32_t(config_node()->auth_oid.size()),
                            const_cast<std::uint8_t*>(config_node()->auth_oid.data())};
    gss_buffer_desc in{input.size(), input.empty() ? nullptr : input.data()};
    GssBuffer out(f);
    std::uint32_t minor = 0, flags = 0;
    const std::uint32_t major = f->init(&minor, claimant_handle(), &context_, nullptr, &mech, kRequestFlags, 0, nullptr,
                                        &in, nullptr, out.put(), &flags, nullptr);
    if (major == kGssComplete) {
        VESK_TRACE(TRC_FLOW, "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s GSS_S_COMPLETE\n", name().c_str());
        contextState_ = kReady;
        if (!out.empty() &&
            !send_traced(kFnRlpLastToken, out.data(), out.size(), "GSS_InitSecContext", "Failed to send data"))
            return 0;
        out.reset();
        if (config_node() && (config_node()->flags & kFlagSendMac)) {
            const std::string record = rlp_mac_record(get_mac_address());
            (void)send_traced(kFnRlpOpaque, record.data(), record.size(), "GSS_InitSecContext",
                              "Failed to send opaque data");
        }
        if (!send_ready_signal("GSS_InitSecContext")) {
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Failed to get session key from VESKGSS\n",
                       name().c_str());
            return 0;
        }
        if (remote_card_node()) export_certificates();
        return 0;
    }
    if (major == kGssContinueNeeded) {
        VESK_TRACE(TRC_INFO, "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s GSS_S_CONTINUE_NEEDED\n", name().c_str());
        try {
            tdi_send(kFnRlpContinueToken, out.data(), out.size());
        } catch (const ConnectionError&) {
            VESK_TRACE(TRC_ERROR,
                       "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Failed to send data, closing connection ...\n",
                       name().c_str());
            tdi_disconnect();
        }
        return kGssContinueNeeded;
    }
    VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:GSS_InitSecContext: %s Error from gss_init_sec_context()\n",
               name().c_str());
    process_error(major, minor, true);
    return major;
}

void RLP_Connection::GSS_AcceptContext() {
    const ContextFunctions* f = load_veskgss();
    if (!f) return;
    SecureBuffer input;
    try {
        const std::string got = tdi_receive(kFnRlpToken, kRlpMaxToken);
        input.assign(got.data(), got.size());
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:GSS_AcceptContext: %s Failed to get event data - %s\n",
                   name().c_str(), e.describe().c_str());
        return;
    }
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:RLP_Connection:GSS_AcceptContext: %s Calling gss_accept_sec_context(%u)\n",
               name().c_str(), unsigned(input.size()));
    static const char kNoCredential[] = "NONE";
    gss_buffer_desc in{input.size(), input.empty() ? nullptr : input.data()};
    GssBuffer out(f);
    std::uint32_t minor = 0, flags = 0;
    void* delegated = nullptr;
    const std::uint32_t major = f->accept(&minor, &context_, kNoCredential, &in, nullptr, nullptr, nullptr, out.put(),
                                          &flags, nullptr, &delegated);
    if (major == kGssComplete) {
        VESK_TRACE(TRC_FLOW, "QOTDIHLP:RLP_Connection:GSS_AcceptContext: %s GSSContextReady. Send ready signal to TDI driver\n",
                   name().c_str());
        contextState_ = kReady;
        if (!out.empty() &&
            !send_traced(kFnRlpLastToken, out.data(), out.size(), "GSS_AcceptContext", "Failed to send data"))
            return;
        out.reset();
        if (!send_ready_signal("GSS_AcceptContext"))
            VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:GSS_AcceptContext: %s Failed to obtain session key from GSS\n",
                       name().c_str());
        return;
    }
    if (major == kGssContinueNeeded) {
        contextState_ = kAccepting;
        VESK_TRACE(TRC_INFO, "QOTDIHLP:RLP_Connection:GSS_AcceptContext: %s changed contextState to %s\n",
                   name().c_str(), state_name(contextState_));
        if (!out.empty())
            (void)send_traced(kFnRlpContinueToken, out.data(), out.size(), "GSS_AcceptContext", "Failed to send data");
        return;
    }
    VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:GSS_AcceptContext: %s Error from gss_accept_sec_context()\n",
               name().c_str());
    process_error(major, minor, false);
}

std::int64_t RLP_Connection::GSS_DeleteContext() {
    if (!context_) {
        // After the ready signal the export has ended the context already:
        // that counts as its deletion.
        if (contextState_ == kReady) {
            contextState_ = kDeleting;
            VESK_TRACE(TRC_INFO, "QOTDIHLP:RLP_Connection:GSS_DeleteContext: %s Changed contextState to GSSContextDeleting\n",
                       name().c_str());
        }
        return 0;
    }
    const ContextFunctions* f = load_veskgss();
    if (!f) return -1;
    VESK_TRACE(TRC_FLOW, "QOTDIHLP:RLP_Connection:GSS_DeleteContext: %s Calling gss_delete_sec_context\n",
               name().c_str());
    GssBuffer out(f);
    std::uint32_t minor = 0;
    const std::uint32_t major = f->remove(&minor, &context_, out.put());
    if (major != kGssComplete) {
        contextState_ = kDeleted;
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:GSS_DeleteContext: %s Error from gss_delete_sec_context (0x%x)\n",
                   name().c_str(), minor);
        return major;
    }
    context_ = nullptr;
    contextState_ = kDeleting;
    VESK_TRACE(TRC_INFO, "QOTDIHLP:RLP_Connection:GSS_DeleteContext: %s Changed contextState to GSSContextDeleting\n",
               name().c_str());
    if (!out.empty()) {
        (void)send_traced(kFnRlpContinueToken, out.data(), out.size(), "GSS_DeleteContext", "Failed to send GSS token");
    }
    return 0;
}

void RLP_Connection::process_error(std::uint32_t major, std::uint32_t minor, bool initiating) {
    if (initiating && !has_card()) {
        VESK_TRACE(TRC_VERBOSE,
                   "QOTDIHLP:RLP_Connection:process_error: %s Ignore init sec context error because card is not present\n",
                   name().c_str());
        return;
    }
    const ContextFunctions* f = load_veskgss();
    if (!f) return;
    std::string message;
    {
        GssBuffer text(f);
        std::uint32_t status_minor = 0, message_context = 0;
        gss_OID_desc empty{0, nullptr};
        if (f->display_status(&status_minor, major, int(kGssCode), &empty, &message_context, text.put()) ==
            kGssComplete) {
            message.assign(static_cast<const char*>(text.data()), text.size());
            message = message.substr(0, ::strnlen(message.c_str(), 255));
        } else {
            char b[64];
            std::snprintf(b, sizeof b, "Unknown VESKGSS Error %08x.%d", major, int(minor));
            message = b;
        }
    }
    if (initiating) {
        display_error(message);
    } else {
        (void)send_traced(kFnRlpErrorText, message.c_str(), message.size() + 1, "process_error",
                          "Failed to send error message");
    }
    tdi_disconnect();
}

void RLP_Connection::send_card_notice(std::uint16_t type) {
    const std::vector<std::uint8_t> notice = encode_rch_message(kRchVersion, type, "RmCrdIO");
    try {
        tdi_send(kFnRchMessage, notice.data(), notice.size());
    } catch (const ConnectionError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:RLP_Connection:card_notify: %s Failed to send notice - %s\n", name().c_str(),
                   e.describe().c_str());
    }
}

void RLP_Connection::card_in_notify(const std::string&) {
    if (!remote_card_node()) return;
    if (has_card()) {
        VESK_TRACE(TRC_VERBOSE,
                   "QOTDIHLP:RLP_Connection:card_in_notify: %s Card already present, will not send REMOTE_CARD_IN\n",
                   name().c_str());
        return;
    }
    sComMember<ISecCredentials> cred;
    sComMember<ICardCard> card;
    if (reinit_credential(card_number_.c_str(), cred.put()) != 0 || get_card(card.put()) != 0) {
        VESK_TRACE(TRC_WARNING,
                   "QOTDIHLP:RLP_Connection:card_in_notify: %s Failed to re-initialize card with number '%s'\n",
                   name().c_str(), card_number_.c_str());
        return;
    }
    {
        std::lock_guard g(rch_lock_);
        if (rch_client_) rch_client_->set_card_and_credential(card.get(), cred.get());
    }
    send_card_notice(kRchCardIn);
}

void RLP_Connection::card_out_notify() {
    if (remote_card_node()) send_card_notice(kRchCardOut);
}

} // namespace vesk::tdi
