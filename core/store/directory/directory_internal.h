#pragma once
// Private to core/store/directory: the two process-wide providers, the
// finder list and the helpers the directory classes share.
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "core/runtime/base/errors.h"
#include "core/store/directory/directory.h"

namespace vesk::ds {

// The providers behind the schemes (static objects; counting does nothing).
IDsProvider* ldap_provider() noexcept;
IDsProvider* local_provider() noexcept;

// What a URL resolves to: the provider and the URL it is called with.
struct Resolved {
    IDsProvider* provider = nullptr;
    std::string url;
};
[[nodiscard]] std::uint32_t resolve(const char* url, Resolved& out);

// The parts of an LDAP URL scheme://host[:port]/dn: "ldaps" (any case) is
// TLS on 636 by default, anything else 389. False when it is malformed.
struct LdapUrl {
    std::string host;
    int port = -1;
    bool tls = false;
    std::string dn;
};
bool parse_ldap_url(std::string_view url, LdapUrl& out);

// Adds a finder class beside the two built-in ones (tests only).
using FinderFactory = IDsDirectoryFinder* (*)();
void add_finder_class(const std::string& class_id, FinderFactory factory);

// How often this process has read the finder list from the registry.
std::uint32_t finder_list_loads() noexcept;
// Forgets the loaded list so that the next call reads it again (tests only;
// not safe while other threads resolve URLs).
void reset_finder_list() noexcept;

// Records the code with its table text alone.
inline std::uint32_t report(std::uint32_t code) { return VeskReportError(code, "%s", ""); }

// Attribute-name comparison without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b) noexcept;
// A library copy of text into *out; 511 when memory runs out.
[[nodiscard]] std::uint32_t hand_out(std::string_view text, char** out);
// The distinguished name up to, not including, its first ",".
std::string_view rel_name_of(std::string_view dn) noexcept;
// The child's name: rel, then "," and the parent's name when that is not empty.
std::string child_name(std::string_view rel, std::string_view parent);

// One step of a list_* enumeration over `count` elements: makes the
// iterator at the first element when *iterator is null, calls emit(index)
// for the current one and moves on; at the end releases the iterator,
// stores null and returns 2. A failing emit ends nothing: its code is
// returned and the position stays.
template <class Emit>
std::uint32_t iterate(IBase** iterator, std::size_t count, Emit&& emit) {
    if (!iterator) return E_INVALID_PARAMETER;
    using Wrap = IteratorWrap<std::size_t>;
    Wrap* it = Wrap::from(*iterator);
    if (!it) {
        if (count == 0) return kIteratorEnd;
        it = new (std::nothrow) Wrap(0);
        if (!it) return E_NO_MEMORY;
        *iterator = it;
    }
    if (it->position >= count) {
        it->release();
        *iterator = nullptr;
        return kIteratorEnd;
    }
    if (std::uint32_t rc = emit(it->position)) return rc;
    ++it->position;
    return 0;
}

} // namespace vesk::ds
