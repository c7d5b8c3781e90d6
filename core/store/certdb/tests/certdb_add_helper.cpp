// Adds entries to a store in a loop, as fast as it can, each filed under
// several keys: <store> <count> <prefix>. A test kills it part-way.
#include <cstdlib>
#include <string>

#include "core/store/certdb/database.h"

int main(int argc, char** argv) {
    using namespace vesk;
    if (argc != 4) return 2;
    CStore db;
    if (db.Open(argv[1])) return 3;
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(argv[3]) + std::to_string(i);
        Buffer der;
        std::string body(3000 + i % 50000, char('a' + i % 26)); // some of them in pieces
        if (der.assign(body.data(), body.size())) return 4;
        IndexKeyList keys{index_key_extnum(kIndexSearchType, kSearchCert), index_key_text(kIndexSubjectName, name),
                          index_key_text(kIndexTag, argv[3]),
                          index_key_text(kIndexValidity, "20240101000000-20260101000000")};
        if (db.AddEntry(der, "cert", keys)) return 5;
    }
    return 0;
}
