// Feeds the input to the Assuan answer parser in pieces whose sizes the first
// byte picks, with and without data expected, and checks what a caller
// relies on: a final status stays final, an ERR or a refusal leaves no data, and
// the decoded data never exceeds the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/ui/assuan.h"

using vesk::ui::assuan::Response;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = std::size_t(data[0] % 17) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    for (bool expected : {false, true}) {
        Response r(expected);
        for (std::size_t i = 0; i < n; i += step) {
            std::size_t len = n - i < step ? n - i : step;
            Response::Status before = r.status();
            Response::Status s = r.feed(bytes + i, len);
            if (before == Response::Status::bad && s != Response::Status::bad) std::abort();
        }
        if ((r.status() == Response::Status::err || r.status() == Response::Status::bad) && !r.data().empty())
            std::abort();
        if (!expected && !r.data().empty()) std::abort();
        if (r.data().size() > vesk::ui::assuan::kMaxData) std::abort();
    }
    return 0;
}
