#pragma once
// The one way the agent parses XML that comes from a server or a document:
// no network, no entity substitution, no DTD loading or defaulted
// attributes; a document with a DOCTYPE is refused before its subset is
// read; bounds on size and nesting. The global libxml2 defaults are never
// touched.
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk::agent::net {

inline constexpr std::size_t kMaxXmlInput = 16u * 1024 * 1024;
inline constexpr int kMaxXmlDepth = 128;

// The codes of a refused input.
inline constexpr std::uint32_t kXmlMalformed = 13;   // not well-formed, or empty
inline constexpr std::uint32_t kXmlDoctype = 1;      // carries a DOCTYPE
inline constexpr std::uint32_t kXmlTooLarge = 8;     // past kMaxXmlInput
inline constexpr std::uint32_t kXmlTooDeep = 1450;   // nesting past kMaxXmlDepth

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// 0 with the document in `out`, else one of the codes above (out empty).
[[nodiscard]] std::uint32_t parse_xml(const void* data, std::size_t size, XmlDocPtr& out);

// The first element child of `node` named `name` in no namespace (neither
// its own nor a default one in scope); null when there is none. Only a null
// namespace is looked for.
xmlNodePtr XmlFindChildElement(xmlNodePtr node, const char* name, const char* ns = nullptr);
// All text below that child; "" when there is none.
std::string XmlGetChildText(xmlNodePtr node, const char* name);

} // namespace vesk::agent::net
