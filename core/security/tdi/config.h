#pragma once
// Configuration of the TDI helper: per application, destination address
// and port, read from HKLM Software\Qorvel\Qorvel Client\Remote Logon\Config
// \<application>\<address>\<port> (each level may be "default"). A
// connection takes the node that fits it best and keeps it for its life,
// also across a reload.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/base/export.h"

namespace vesk::tdi {

// Bits of the node's flags.
inline constexpr std::uint32_t kFlagRemoteCard = 0x100000;
inline constexpr std::uint32_t kFlagCloseOnCardOut = 0x400000;
inline constexpr std::uint32_t kFlagKillOnCardOut = 0x800000;
inline constexpr std::uint32_t kFlagSendMac = 0x1000000;
// The authentication kind's mutual-authentication bit.
inline constexpr std::uint32_t kKindMutual = 0x40000;
inline constexpr std::uint32_t kKindDefault = 0x10004;

// The authentication kind of AuthOid bytes: 0 for bytes of no known
// mechanism, and for none at all (an empty value names nothing).
std::uint32_t auth_kind_of(const std::vector<std::uint8_t>& oid);

class CConfigObject {
public:
    // Key names as read ("default" in any case for a wildcard level).
    CConfigObject(const std::string& application, const std::string& address, const std::string& port);

    // 10 exact, down to 1 for default\default\default; 0 no match.
    [[nodiscard]] int match(const std::string& name, std::uint32_t address, std::uint16_t port) const;

    std::string name;        // "<application>\<address>\<port>"
    std::string application;
    std::uint32_t address = 0; // first octet most significant; 0 any
    std::uint32_t port = 0;    // 0 any
    std::uint32_t flags = 0;
    bool has_id_meth = false;
    std::uint16_t id_meth = 0;
    bool req_card = false;
    bool has_auth_oid = false;
    std::vector<std::uint8_t> auth_oid;
    std::uint32_t auth_kind = kKindDefault;
    std::string proxy_ip;
    std::uint16_t proxy_port = 0;
    std::string connect_alert_message;
    std::string connect_alert_title;
    std::string application_credential;
    std::uint16_t selection_bits = 0;

    // The selection bits from IdMeth and ReqCard.
    void compute_selection_bits();
};

using ConfigNode = std::shared_ptr<const CConfigObject>;

class VESK_EXPORT CConfig {
public:
    CConfig();
    // 1 when the tree was read to its end, 0 after a registry error (the
    // nodes read before it stay).
    int read_config();
    // The best node; a later node wins a tie, an exact one ends the walk.
    [[nodiscard]] ConfigNode find(const std::string& name, std::uint32_t address, std::uint16_t port) const;
    const std::vector<ConfigNode>& nodes() const { return nodes_; }

private:
    std::vector<ConfigNode> nodes_;
};

} // namespace vesk::tdi
