// libFuzzer target: what the index reads back from a store file that any
// local user can write. The input is split at its first two NUL bytes into
// a stored text, a query text and a number; the stored text is read as an id
// list, compared as a time and matched as the stored value of every valued
// kind. Besides "no crash, no out-of-bounds read" it checks:
//   - an id list that parses prints a text that parses to the same ids;
//   - TimeComp is antisymmetric and a text equals itself;
//   - ValueMatch of a validity and its complement never agree.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/store/certdb/index.h"
#include "testing/fuzz/fuzz_check.h"

namespace {
using namespace vesk;
using vesk::fuzz::broken;

std::string_view next_part(std::string_view& rest) {
    std::size_t z = rest.find('\0');
    std::string_view part = rest.substr(0, z);
    rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
    return part;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view stored = next_part(rest);
    const std::string_view query = next_part(rest);
    std::uint32_t number = 0;
    if (!rest.empty()) std::memcpy(&number, rest.data(), std::min<std::size_t>(rest.size(), 4));

    CIdList list;
    if (list.from_string(stored) == 0) {
        CIdList again;
        if (again.from_string(list.text()) != 0 || again.ids() != list.ids()) broken("id list text round trip");
    }

    CIndex idx("Fuzz");
    if (idx.TimeComp(stored, query) != -idx.TimeComp(query, stored)) broken("TimeComp antisymmetric");
    if (idx.TimeComp(stored, stored) != 0) broken("TimeComp reflexive");

    IndexKey text_query = index_key_text(kIndexValidity, query);
    if (!text_query.value) return 0;
    bool in = false, out = false;
    if (idx.ValueMatch(kIndexValidity, text_query.value.get(), stored, &in) ||
        idx.ValueMatch(kIndexNotValid, text_query.value.get(), stored, &out))
        broken("validity query refused");
    if (in == out) broken("validity and its complement agree");

    IndexKey n = index_key_ulong(kIndexKeyUsage, number);
    if (!n.value) return 0;
    const std::uint32_t kinds[] = {kIndexKeyUsage, kIndexCrlNumber, kIndexDeltaCrlNumber, kIndexCrlNumberLess,
                                   kIndexBaseLess, kIndexKeyExtUsage, 99u};
    for (std::uint32_t kind : kinds) {
        bool m = false;
        if (idx.ValueMatch(kind, n.value.get(), stored, &m)) broken("number query refused");
    }
    std::string t;
    (void)CIndex::ValueToText(text_query.value.get(), &t);
    if (t != query.substr(0, query.find('\0'))) broken("text value");
    return 0;
}
