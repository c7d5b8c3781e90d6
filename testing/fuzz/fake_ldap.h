#pragma once
// A stand-in for the suite's LDAP client calls (platform/ldap/qoldap.h) whose
// answers come from a fuzz input: every handle replays one script of search
// entries, attributes, values, references and results, or a connection that
// fails. Targets that link fake_ldap.cpp set g_fake_ldap before each run.
//
// Script, one op byte at a time:
//   0 entry: length byte, DN (mapped to printable ASCII)
//   1 attribute: name byte (below 0xC0: one of kFakeLdapNames), or 0xFF,
//     length byte and a name mapped to printable ASCII
//   2 value: two length bytes (big-endian, at most what is left), bytes
//   3 end of a search: result code byte
//   4 the connection fails: code byte (0x0B: the answer passed the bound)
//   5 a search reference
#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FakeLdapValue {
    std::string name;
    std::vector<std::vector<std::uint8_t>> values;
};

struct FakeLdapEntry {
    std::string dn;
    std::vector<FakeLdapValue> attributes;
};

// The handle and message types of libldap, completed here for the fake. A
// synchronous search's answer is a chain of messages.
struct ldapmsg {
    int type = 0; // 0x64 entry, 0x65 done, 0x73 reference
    int code = 0;
    FakeLdapEntry entry;
    ldapmsg* next = nullptr;
};
struct ldap {
    std::vector<ldapmsg> script;
    std::size_t next = 0;
    bool fail_at_end = false;
    int fail_code = 0;
    int last = 0;
    int searches = 0;
};
struct berelement {
    std::size_t at = 0;
};

namespace vesk::fuzz {

extern const char* const kFakeLdapNames[9];

struct FakeLdap {
    const std::uint8_t* script = nullptr;
    std::size_t size = 0;
    // Nonzero: the bound every ldap_open must be given.
    std::size_t bound = 0;
    // At most one search per handle (the URL moniker makes one).
    bool one_search = false;
    // Called with every entry handed out.
    void (*served)(const ldapmsg& entry) = nullptr;
};
extern FakeLdap g_fake_ldap;

// DNs, attribute names and object classes are printable: a server's names
// are text.
std::string fake_ldap_printable(const std::uint8_t* p, std::size_t n);

} // namespace vesk::fuzz
