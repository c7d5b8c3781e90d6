// The TDI helper's configuration tree and its best-match lookup.
#include "core/security/tdi/config.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/runtime/os/registry_config.h"
#include "core/runtime/os/text.h"
#include "core/runtime/os/trace.h"

namespace vesk::tdi {
namespace {

bool is_default(const std::string& s) { return ::strcasecmp(s.c_str(), "default") == 0; }

struct OidRow {
    std::uint8_t bytes[8];
    std::uint32_t kind;
};
constexpr OidRow kOidRows[] = {
    {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x07, 0, 0}, 0x20001},
    {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x06, 0, 0}, 0x40001},
    {{0x2A, 0x85, 0x70, 0x36, 0x07, 0x04, 0, 0}, 0x10004},
    {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x04, 0, 0}, 0x10004},
    {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x01, 0, 0}, 0x40004},
    {{0x2A, 0x85, 0x72, 0x36, 0x07, 0x09, 0, 0}, 4},
};

// A registry failure that ends the reading.
struct ReadError {
    std::uint32_t code;
};

class NodeReader {
public:
    NodeReader(vyx::CfgKey key, CConfigObject& node) : key_(key), node_(node) {}

    // false when absent; throws ReadError on a failure.
    bool dword(const char* value, std::uint32_t* out) {
        std::uint32_t size = 4;
        const std::uint32_t rc = vyx::CfgGetValue(key_, value, vyx::CfgTypeDword, 0, out, &size);
        if (rc == vyx::CfgNotFound) return false;
        if (rc != vyx::CfgOk) throw ReadError{rc};
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: \"%s\\%s\" = 0x%x\n", node_.name.c_str(), value, *out);
        return true;
    }
    bool string(const char* value, std::string* out) {
        std::uint32_t type = 0, size = 0;
        std::uint32_t rc = vyx::CfgQueryValue(key_, value, &type, nullptr, &size);
        if (rc == vyx::CfgNotFound) return false;
        if (rc != vyx::CfgOk) throw ReadError{rc};
        if (type != vyx::CfgTypeString && type != vyx::CfgTypeExpandString) throw ReadError{vyx::CfgWrongType};
        std::vector<char> buf(size + 1024, '\0');
        std::uint32_t n = std::uint32_t(buf.size() - 1);
        rc = vyx::CfgGetValue(key_, value, vyx::CfgTypeString, 0, buf.data(), &n);
        if (rc != vyx::CfgOk) throw ReadError{rc};
        *out = std::string(buf.data(), strnlen(buf.data(), buf.size()));
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: \"%s\\%s\" = \"%s\"\n", node_.name.c_str(), value,
                   out->c_str());
        return true;
    }
    bool binary(const char* value, std::vector<std::uint8_t>* out) {
        std::uint32_t type = 0, size = 0;
        std::uint32_t rc = vyx::CfgQueryValue(key_, value, &type, nullptr, &size);
        if (rc == vyx::CfgNotFound) return false;
        if (rc != vyx::CfgOk) throw ReadError{rc};
        if (type != vyx::CfgTypeBinary) throw ReadError{vyx::CfgWrongType};
        out->assign(size, 0);
        rc = vyx::CfgQueryValue(key_, value, &type, out->data(), &size);
        if (rc != vyx::CfgOk) throw ReadError{rc};
        out->resize(size);
        return true;
    }

private:
    vyx::CfgKey key_;
    CConfigObject& node_;
};

std::string utf8_of_ansi(const std::string& s) {
    auto u = vyx::AnsiToUtf8(s);
    return u ? *u : std::string();
}

void read_node(vyx::CfgKey key, CConfigObject& node) {
    NodeReader r(key, node);
    std::uint32_t v = 0;
    if (r.dword("flags", &v)) node.flags = v;
    else VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Missing \"%s\\flags\"\n", node.name.c_str());
    if (r.binary("AuthOid", &node.auth_oid)) {
        node.has_auth_oid = true;
        node.auth_kind = auth_kind_of(node.auth_oid);
    } else {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Missing \"%s\\AuthOid\"\n", node.name.c_str());
    }
    if (r.dword("ProxyPort", &v)) node.proxy_port = std::uint16_t(v & 0xFFFF);
    (void)r.string("ProxyIP", &node.proxy_ip);
    std::string s;
    if (r.string("ConnectAlertMessage", &s)) node.connect_alert_message = utf8_of_ansi(s);
    if (r.string("ConnectAlertTitle", &s)) node.connect_alert_title = utf8_of_ansi(s);
    if (r.dword("IdMeth", &v)) {
        node.has_id_meth = true;
        node.id_meth = std::uint16_t(v);
    }
    if (r.dword("ReqCard", &v)) node.req_card = v != 0;
    if (r.string("ApplicationCredential", &s)) node.application_credential = utf8_of_ansi(s);
    node.compute_selection_bits();
}

} // namespace

std::uint32_t auth_kind_of(const std::vector<std::uint8_t>& oid) {
    // An empty value would match the first row on zero bytes: it names no
    // mechanism.
    if (!oid.empty() && oid.size() <= 8)
        for (const OidRow& row : kOidRows)
            if (std::memcmp(row.bytes, oid.data(), oid.size()) == 0) return row.kind;
    VESK_TRACE(TRC_WARNING, "QOTDIHLP:CConfigObject::oid: Unknown AuthOid value\n");
    return 0;
}

CConfigObject::CConfigObject(const std::string& app, const std::string& addr, const std::string& prt)
    : name(app + "\\" + addr + "\\" + prt), application(app) {
    if (name.size() > 259) name.resize(259);
    if (!is_default(addr)) address = ntohl(::inet_addr(addr.c_str()));
    if (!is_default(prt)) port = std::uint32_t(std::atoi(prt.c_str()));
}

void CConfigObject::compute_selection_bits() {
    selection_bits = 0;
    if (has_id_meth) {
        switch (id_meth) {
        case 0: selection_bits = 0x2; break;
        case 1: selection_bits = 0x100; break;
        case 2: selection_bits = 0x200; break;
        default: break;
        }
    }
    if (req_card) selection_bits |= 0x1;
}

int CConfigObject::match(const std::string& n, std::uint32_t addr, std::uint16_t prt) const {
    const bool any_app = is_default(application);
    const bool same_app = ::strcasecmp(application.c_str(), n.c_str()) == 0;
    const bool any_addr = address == 0, same_addr = address == addr;
    const bool any_port = port == 0, same_port = std::uint16_t(port) == prt;
    if (any_app) {
        if (any_addr && any_port) return 1;
        if (any_addr && same_port) return 2;
        if (same_addr && any_port) return 3;
        if (same_addr && same_port) return 4;
    }
    if (same_app) {
        if (any_addr && any_port) return 5;
        if (any_addr && same_port) return 6;
        if (same_addr && any_port) return 7;
        if (same_addr && same_port) return 10;
    }
    return 0;
}

CConfig::CConfig() { (void)read_config(); }

int CConfig::read_config() {
    nodes_.clear();
    vyx::CfgKey raw = nullptr;
    std::uint32_t rc = vyx::CfgOpenKey(&raw, "Qorvel", "Qorvel Client", "Remote Logon\\Config", 0);
    if (rc != vyx::CfgOk) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Error while reading registry settings - %s (%d)\n",
                   vyx::CfgResultText(rc), int(rc));
        return 0;
    }
    vyx::CfgKeyPtr root(raw);
    try {
        auto children = [](vyx::CfgKey key) {
            std::vector<std::string> names;
            if (std::uint32_t e = vyx::CfgListSubKeys(key, &names)) throw ReadError{e};
            return names;
        };
        auto open = [](vyx::CfgKey key, const std::string& sub) {
            vyx::CfgKey k = nullptr;
            if (std::uint32_t e = vyx::CfgOpenSubKey(key, sub.c_str(), 0, &k)) throw ReadError{e};
            return vyx::CfgKeyPtr(k);
        };
        for (const std::string& app : children(root.get())) {
            VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: Processing \"%s\"\n", app.c_str());
            vyx::CfgKeyPtr app_key = open(root.get(), app);
            for (const std::string& addr : children(app_key.get())) {
                VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: Processing \"%s\\%s\"\n", app.c_str(),
                           addr.c_str());
                vyx::CfgKeyPtr addr_key = open(app_key.get(), addr);
                for (const std::string& prt : children(addr_key.get())) {
                    VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: Processing \"%s\\%s\\%s\"\n",
                               app.c_str(), addr.c_str(), prt.c_str());
                    vyx::CfgKeyPtr port_key = open(addr_key.get(), prt);
                    auto node = std::make_shared<CConfigObject>(app, addr, prt);
                    read_node(port_key.get(), *node);
                    nodes_.push_back(std::move(node));
                }
            }
        }
    } catch (const ReadError& e) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Error while reading registry settings - %s (%d)\n",
                   vyx::CfgResultText(e.code), int(e.code));
        return 0;
    }
    return 1;
}

ConfigNode CConfig::find(const std::string& n, std::uint32_t address, std::uint16_t port) const {
    ConfigNode choice;
    int best = 0;
    for (const ConfigNode& node : nodes_) {
        const int score = node->match(n, address, port);
        if (score > 0 && score >= best) {
            choice = node;
            best = score;
        }
        if (score == 10) break;
    }
    return choice;
}

} // namespace vesk::tdi
