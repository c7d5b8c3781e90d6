#pragma once
// The PKITS directory on a private slapd: pkits.ldif below the fixture's
// suffix and the schema files its entries need.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vesk::x509obj_test {

namespace fs = std::filesystem;

inline const fs::path kPkits = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data";

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the directory holds of the PKITS entries.
enum class Directory { none, full, pairs_only };

// pkits.ldif below the fixture's suffix, its file references pointed at the
// copy in `copy`; without the cACertificate values for pairs_only. slapadd
// keeps only the last run of an attribute's lines, so the lines of each
// attribute of an entry (objectClass, cACertificate, ...), which pkits.ldif
// spreads out, are brought together, in the order the attributes first
// appear.
inline std::string pkits_ldif(const fs::path& copy, Directory d) {
    std::istringstream in(read_text(kPkits / "pkits.ldif") + "\n");
    std::string out = "dn: c=US,dc=example,dc=org\nobjectClass: country\nc: US\n\n";
    std::string dn;
    std::vector<std::pair<std::string, std::string>> attributes; // type, its lines
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!dn.empty()) {
                out += dn;
                for (const auto& a : attributes) out += a.second;
                out += "\n";
            }
            dn.clear();
            attributes.clear();
            continue;
        }
        if (d == Directory::pairs_only && line.rfind("cACertificate", 0) == 0) continue;
        if (const std::size_t at = line.find("file:///tmp/"); at != std::string::npos)
            line = line.substr(0, at) + "file://" + copy.string() + "/" + line.substr(at + 12);
        if (line.rfind("dn: ", 0) == 0) {
            dn = line + ",dc=example,dc=org\n";
            continue;
        }
        const std::string type = line.substr(0, line.find(':'));
        auto it = std::find_if(attributes.begin(), attributes.end(), [&](const auto& a) { return a.first == type; });
        if (it == attributes.end()) it = attributes.insert(attributes.end(), {type, ""});
        it->second += line + "\n";
    }
    return out;
}

// The schema files the entries need, written into `folder`: pkits.schema as
// shipped separates some names with "&" where slapd wants "$", and its
// naturalPerson class names attribute types of RFC 2985 and RFC 3039 that
// slapd's own schema files do not define.
inline std::vector<fs::path> pkits_schemas(const fs::path& folder) {
    std::string shipped = read_text(kPkits / "pkits.schema");
    for (char& c : shipped)
        if (c == '&') c = '$';
    std::ofstream(folder / "pkits.schema") << shipped;
    std::ofstream(folder / "person.schema")
        << "attributetype ( 1.2.840.113549.1.9.2 NAME 'unstructuredName' EQUALITY caseIgnoreMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
           "attributetype ( 1.2.840.113549.1.9.8 NAME 'unstructuredAddress' EQUALITY caseIgnoreMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
           "attributetype ( 1.3.6.1.5.5.7.9.1 NAME 'dateOfBirth' EQUALITY generalizedTimeMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )\n"
           "attributetype ( 1.3.6.1.5.5.7.9.2 NAME 'placeOfBirth' EQUALITY caseIgnoreMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
           "attributetype ( 1.3.6.1.5.5.7.9.3 NAME 'gender' EQUALITY caseIgnoreMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.44 )\n"
           "attributetype ( 1.3.6.1.5.5.7.9.4 NAME 'countryOfCitizenship' EQUALITY caseIgnoreMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.44 )\n"
           "attributetype ( 1.3.6.1.5.5.7.9.5 NAME 'countryOfResidence' EQUALITY caseIgnoreMatch"
           " SYNTAX 1.3.6.1.4.1.1466.115.121.1.44 )\n";
    return {folder / "person.schema", folder / "pkits.schema"};
}

} // namespace vesk::x509obj_test
