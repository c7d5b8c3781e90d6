// The second process of the cross-process local directory tests.
//
//   local_directory_helper read <dn> <attribute>
//       open local:///<dn> and print each value of the attribute on a line
//       of its own; exit with the result of the failing call
//   local_directory_helper serve <dn> <file>
//       open local:///<dn> and serve it as IDsContainer; its reference text
//       goes to <file>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/runtime/scom/rpc.h"
#include "core/store/directory/directory.h"

using namespace vesk;

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    std::string mode = argv[1];
    std::string url = std::string("local:///") + argv[2];
    Ref<IDsObject> object;
    if (std::uint32_t rc = VeskDsOpenObject(url.c_str(), nullptr, object.put())) return int(rc % 256);
    if (mode == "read") {
        DsValueList values;
        if (std::uint32_t rc = object->get_attribute_value(argv[3], values.get())) return int(rc % 256);
        for (std::size_t i = 0; i < values.size(); ++i) std::printf("%s\n", values.text(i).c_str());
        return 0;
    }
    if (mode == "serve") {
        (void)sComInitialize();
        register_directory_descriptors();
        if (sComListen(1)) return 5;
        Ref<IDsContainer> container = object.query<IDsContainer>();
        char* text = nullptr;
        if (!container || sComObjectToString(container.get(), &IDsContainer::iid, &text)) return 4;
        std::string tmp = std::string(argv[3]) + ".tmp";
        {
            std::ofstream o(tmp);
            o << text;
        }
        VeskStringFree(text);
        std::rename(tmp.c_str(), argv[3]);
        for (;;) pause();
    }
    return 64;
}
