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

// Reads the values of one node key. Each reader answers CfgOk with the
// value, CfgNotFound when it is absent, or the failure that ends the
// reading of the tree.
class NodeReader {
public:
    NodeReader(vyx::CfgKey key, CConfigObject& node) : key_(key), node_(node) {}

    std::uint32_t dword(const char* value, std::uint32_t* out) {
        std::uint32_t size = 4;
        const std::uint32_t rc = vyx::CfgGetValue(key_, value, vyx::CfgTypeDword, 0, out, &size);
        if (rc == vyx::CfgOk)
            VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: \"%s\\%s\" = 0x%x\n", node_.name.c_str(), value,
                       *out);
        return rc;
    }
    std::uint32_t string(const char* value, std::string* out) {
        std::uint32_t type = 0, size = 0;
        if (std::uint32_t rc = vyx::CfgQueryValue(key_, value, &type, nullptr, &size)) return rc;
        if (type != vyx::CfgTypeString && type != vyx::CfgTypeExpandString) return vyx::CfgWrongType;
        // Room for what expanding the environment adds.
        std::vector<char> buf(std::size_t(size) + 1024, '\0');
        std::uint32_t n = std::uint32_t(buf.size() - 1);
        if (std::uint32_t rc = vyx::CfgGetValue(key_, value, vyx::CfgTypeString, 0, buf.data(), &n)) return rc;
        *out = std::string(buf.data(), strnlen(buf.data(), buf.size()));
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: \"%s\\%s\" = \"%s\"\n", node_.name.c_str(), value,
                   out->c_str());
        return vyx::CfgOk;
    }
    std::uint32_t binary(const char* value, std::vector<std::uint8_t>* out) {
        std::uint32_t type = 0, size = 0;
        if (std::uint32_t rc = vyx::CfgQueryValue(key_, value, &type, nullptr, &size)) return rc;
        if (type != vyx::CfgTypeBinary) return vyx::CfgWrongType;
        out->assign(size, 0);
        if (std::uint32_t rc = vyx::CfgQueryValue(key_, value, &type, out->data(), &size)) return rc;
        out->resize(size);
        return vyx::CfgOk;
    }

private:
    vyx::CfgKey key_;
    CConfigObject& node_;
};

// CfgOk and CfgNotFound let the reading go on.
bool failed(std::uint32_t rc) { return rc != vyx::CfgOk && rc != vyx::CfgNotFound; }

std::string utf8_of_ansi(const std::string& s) {
    auto u = vyx::AnsiToUtf8(s);
    return u ? *u : std::string();
}

// CfgOk, or the failure that ends the reading.
std::uint32_t read_node(vyx::CfgKey key, CConfigObject& node) {
    NodeReader r(key, node);
    std::uint32_t v = 0, rc;
    if ((rc = r.dword("flags", &v)) == vyx::CfgOk) node.flags = v;
    else if (rc == vyx::CfgNotFound)
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Missing \"%s\\flags\"\n", node.name.c_str());
    else return rc;
    if ((rc = r.binary("AuthOid", &node.auth_oid)) == vyx::CfgOk) {
        node.has_auth_oid = true;
        node.auth_kind = auth_kind_of(node.auth_oid);
    } else if (rc == vyx::CfgNotFound) {
        VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Missing \"%s\\AuthOid\"\n", node.name.c_str());
    } else {
        return rc;
    }
    if ((rc = r.dword("ProxyPort", &v)) == vyx::CfgOk) node.proxy_port = std::uint16_t(v & 0xFFFF);
    if (failed(rc)) return rc;
    if (failed(rc = r.string("ProxyIP", &node.proxy_ip))) return rc;
    std::string s;
    if ((rc = r.string("ConnectAlertMessage", &s)) == vyx::CfgOk) node.connect_alert_message = utf8_of_ansi(s);
    if (failed(rc)) return rc;
    if ((rc = r.string("ConnectAlertTitle", &s)) == vyx::CfgOk) node.connect_alert_title = utf8_of_ansi(s);
    if (failed(rc)) return rc;
    if ((rc = r.dword("IdMeth", &v)) == vyx::CfgOk) {
        node.has_id_meth = true;
        node.id_meth = std::uint16_t(v);
    }
    if (failed(rc)) return rc;
    if ((rc = r.dword("ReqCard", &v)) == vyx::CfgOk) node.req_card = v != 0;
    if (failed(rc)) return rc;
    if ((rc = r.string("ApplicationCredential", &s)) == vyx::CfgOk) node.application_credential = utf8_of_ansi(s);
    if (failed(rc)) return rc;
    node.compute_selection_bits();
    return vyx::CfgOk;
}

std::uint32_t open_sub(vyx::CfgKey key, const std::string& sub, vyx::CfgKeyPtr* out) {
    vyx::CfgKey k = nullptr;
    const std::uint32_t rc = vyx::CfgOpenSubKey(key, sub.c_str(), 0, &k);
    out->reset(k);
    return rc;
}

void trace_failure(std::uint32_t rc) {
    VESK_TRACE(TRC_ERROR, "QOTDIHLP:CConfig::read_config: Error while reading registry settings - %s (%d)\n",
               vyx::CfgResultText(rc), int(rc));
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
        trace_failure(rc);
        return 0;
    }
    vyx::CfgKeyPtr root(raw);
    std::vector<std::string> apps, addrs, ports;
    if ((rc = vyx::CfgListSubKeys(root.get(), &apps))) {
        trace_failure(rc);
        return 0;
    }
    for (const std::string& app : apps) {
        VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: Processing \"%s\"\n", app.c_str());
        vyx::CfgKeyPtr app_key;
        if ((rc = open_sub(root.get(), app, &app_key)) || (rc = vyx::CfgListSubKeys(app_key.get(), &addrs))) {
            trace_failure(rc);
            return 0;
        }
        for (const std::string& addr : addrs) {
            VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: Processing \"%s\\%s\"\n", app.c_str(),
                       addr.c_str());
            vyx::CfgKeyPtr addr_key;
            if ((rc = open_sub(app_key.get(), addr, &addr_key)) ||
                (rc = vyx::CfgListSubKeys(addr_key.get(), &ports))) {
                trace_failure(rc);
                return 0;
            }
            for (const std::string& prt : ports) {
                VESK_TRACE(TRC_VERBOSE, "QOTDIHLP:CConfig::read_config: Processing \"%s\\%s\\%s\"\n", app.c_str(),
                           addr.c_str(), prt.c_str());
                vyx::CfgKeyPtr port_key;
                auto node = std::make_shared<CConfigObject>(app, addr, prt);
                if ((rc = open_sub(addr_key.get(), prt, &port_key)) || (rc = read_node(port_key.get(), *node))) {
                    trace_failure(rc);
                    return 0;
                }
                nodes_.push_back(std::move(node));
            }
        }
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
