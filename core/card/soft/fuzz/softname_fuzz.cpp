// libFuzzer target: arbitrary bytes as a soft EID folder name. Besides "no
// out-of-bounds read", it checks what the scan relies on: a name the decoder
// accepts encodes to a folder name that decodes to the same name, and the
// encoder's output holds only the characters it may write.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/card/soft/soft_name.h"
#include "testing/fuzz/fuzz_check.h"

thread_local char g_fuzz_last_error[2048];

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk::soft;
    // An exact-size copy, so that any read past the name is caught.
    char* copy = new char[size ? size : 1];
    if (size) std::memcpy(copy, data, size);
    const std::string_view folder(copy, size);
    std::string name;
    if (soft_name_decode(folder, name)) {
        const std::string encoded = soft_name_encode(name);
        for (char c : encoded)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!'()*-._~+%", c)))
                vesk::fuzz::broken("encoder wrote a character it must escape");
        std::string again;
        if (!soft_name_decode(encoded, again) || again != name) vesk::fuzz::broken("re-encoding changed the name");
        (void)soft_name_usable(name);
    }
    (void)soft_name_is_encoded(folder);
    delete[] copy;
    return 0;
}
