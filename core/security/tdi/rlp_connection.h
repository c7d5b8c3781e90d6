#pragma once
// The remote logon protocol connection kind of the TDI helper: over the
// driver it establishes a GSS-API security context between the two ends
// (the outgoing side initiates with its process's credential, the incoming
// side accepts), and hands the exported context to the driver as its ready
// signal. A node marked for outgoing remote logon also sends the user's
// certificates to the peer and serves the peer's remote card requests
// (CRchClient), once the context is complete.
//
// The GSS-API functions come from veskgss, loaded once for the process by
// the IDUP binding (the `Module` value of the machine hive's VESKGSS key).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/base/strings.h"
#include "core/security/tdi/connection.h"
#include "core/security/tdi/rch_client.h"

namespace vesk::tdi {

// Driver functions of the remote logon kind.
inline constexpr std::uint32_t kFnRlpToken = 1;           // receive: the peer's context token
inline constexpr std::uint32_t kFnRlpContinueToken = 2;   // send: a token while the exchange goes on
inline constexpr std::uint32_t kFnRlpReady = 3;           // send: the exported context
inline constexpr std::uint32_t kFnRlpRemoteRequest = 5;   // receive: one remote card request
inline constexpr std::uint32_t kFnRlpCredential = 6;      // send: the exported certificates
inline constexpr std::uint32_t kFnRlpErrorText = 8;       // send: the acceptor's error text
inline constexpr std::uint32_t kFnRlpOpaque = 10;         // send: the MAC address record
inline constexpr std::uint32_t kFnRlpLastToken = 13;      // send: the token that came with completion
inline constexpr std::uint32_t kFnRlpChannelConnect = 15;
inline constexpr std::uint32_t kFnRlpChannelDisconnect = 16;

inline constexpr std::uint32_t kRlpMaxToken = 8096;

// The opaque data record of a MAC address text.
VESK_EXPORT std::string rlp_mac_record(const std::string& mac);

class VESK_EXPORT RLP_Connection final : public TConnection {
public:
    enum ContextState : std::uint32_t {
        kNoContext = 0,
        kInitializing = 1,
        kAccepting = 2,
        kReady = 3,
        kDeleted = 4,
        kDeleting = 5,
        kExportCredentials = 6,
        kAwaitConnect = 7,
    };
    static const char* state_name(std::uint32_t state);

    static TConnection* make(const ConnectionArgs& args);

    // ICredCallback
    std::uint32_t on_cred_callback(ISecCredentials* credentials, std::uint32_t status) override;
    // TConnection
    void card_in_notify(const std::string& reader) override;
    void card_out_notify() override;
    void process_event(IEvent* event) override;

    std::uint32_t contextState() const { return contextState_; }
    bool has_rch_client() const { return rch_client_ != nullptr; }

private:
    explicit RLP_Connection(const ConnectionArgs& args) : TConnection(args) {}
    ~RLP_Connection() override;

    bool remote_card_node() const;
    void connect_complete();
    void ProcessGssConnection();
    std::int64_t GSS_InitSecContext(bool with_input);
    void GSS_AcceptContext();
    std::int64_t GSS_DeleteContext();
    void process_error(std::uint32_t major, std::uint32_t minor, bool initiating);
    // tdi_send; a failure is traced as "<where>: <connection> <what> -
    // <description>" and answers false.
    bool send_traced(std::uint32_t function, const void* data, std::size_t length, const char* where,
                     const char* what);
    // Exports the context and sends it as the ready signal; false when the
    // export failed.
    bool send_ready_signal(const char* where);
    void export_certificates();
    void send_card_notice(std::uint16_t type);
    void restore_priority();
    // The credential handle the library takes for `credential_`.
    const void* claimant_handle();

    std::uint32_t contextState_ = kNoContext;
    void* context_ = nullptr;
    LibString card_number_;
    // Made and used on the worker; the card-in thread reads it under the lock.
    std::mutex rch_lock_;
    std::unique_ptr<CRchClient> rch_client_;
    sComMember<ISecCredentials> credential_;
    std::string claimant_name_;
    bool priority_lowered_ = false;
};

} // namespace vesk::tdi
