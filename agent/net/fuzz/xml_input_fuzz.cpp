// Any bytes through the guarded parse; what it accepts is read the way the
// sessions read replies.
#include <cstddef>
#include <cstdint>

#include "agent/net/xml_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk::agent::net;
    XmlDocPtr doc;
    if (parse_xml(data, size, doc) != 0) return 0;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    (void)XmlGetChildText(root, "status");
    (void)XmlGetChildText(root, "url");
    return 0;
}
