/*
 * Parses XML bytes into a libxml2 tree under fixed bounds and looks up children in it. parse_xml
 * checks the size, parses with a SAX hook that stops at a DOCTYPE, then measures the nesting, and
 * hands the tree over only when all of this has passed. The lookups then work on the nodes of such
 * a tree.
 */
#include "agent/net/xml_input.h"

#include <libxml/parser.h>

#include <cstring>


namespace vesk::agent::net {
namespace {

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

struct SeenDoctype {
    bool seen = false;
};

// Called at "<!DOCTYPE": stop before any subset or entity is read.
void refuse_subset(void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(user);
    if (auto* seen = static_cast<SeenDoctype*>(ctxt->_private)) seen->seen = true;
    xmlStopParser(ctxt);
}

// Goes down through children and back up by parent links, with root at depth 1. Text counts as a
// level: a root holding an element that holds text reaches 3.
bool too_deep(xmlNodePtr root) {
    // Without recursion: the tree may be as deep as libxml2 let it be.
    int depth = 1;
    for (xmlNodePtr n = root; n;) {
        if (depth > kMaxXmlDepth) return true;
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            ++depth;
            continue;
        }
        while (n != root && !n->next) {
            n = n->parent;
            --depth;
        }
        if (n == root) return false;
        n = n->next;
    }
    return false;
}

} // namespace

std::uint32_t parse_xml(const void* data, std::size_t size, XmlDocPtr& out) {
    out.reset();
    if (size > kMaxXmlInput) return kXmlTooLarge;
    if (!data || size == 0) return kXmlMalformed;
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return kXmlMalformed;
    SeenDoctype seen;
    ctxt->_private = &seen;
    ctxt->sax->internalSubset = refuse_subset;
    ctxt->sax->externalSubset = refuse_subset;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The size bound above keeps the cast to int in range.
    XmlDocPtr doc(xmlCtxtReadMemory(ctxt.get(), static_cast<const char*>(data), int(size), nullptr, nullptr,
                                    options));
    // Tested before doc, since a parse stopped by the hook would otherwise be reported as
    // malformed.
    if (seen.seen) return kXmlDoctype;
    if (doc && (doc->intSubset || doc->extSubset)) return kXmlDoctype;
    if (!doc || !ctxt->wellFormed) return kXmlMalformed;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) return kXmlMalformed;
    if (too_deep(root)) return kXmlTooDeep;
    out = std::move(doc);
    return 0;
}

// Looks at direct children only. A null node gives null, so lookups can be chained without a test
// between them.
xmlNodePtr XmlFindChildElement(xmlNodePtr node, const char* name, const char* ns) {
    if (!node || !name || ns) return nullptr;
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || child->ns) continue;
        // libxml2 binds an element to a default namespace in scope, so no ns
        // also means none inherited; name compared byte for byte.
        if (std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0) return child;
    }
    return nullptr;
}

std::string XmlGetChildText(xmlNodePtr node, const char* name) {
    xmlNodePtr child = XmlFindChildElement(node, name);
    if (!child) return "";
    // libxml2 allocates this copy, so it has to go back through xmlFree.
    xmlChar* content = xmlNodeGetContent(child);
    if (!content) return "";
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

} // namespace vesk::agent::net
