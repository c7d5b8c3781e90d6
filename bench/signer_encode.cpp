// The signing control's text path on a 10 MiB document: EncodeToBeSigned
// (iso-8859-1), the base64 text of the bytes and its url-encoding, as a
// page's form post needs them; beside `base64 -w0` of coreutils over the
// same bytes in a file (one process per run).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_util.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/signer_ctl.h"

using namespace vesk::webcontrol;

int main() {
    constexpr std::size_t kSize = 10u * 1024 * 1024;
    std::u16string text(kSize, u' ');
    std::uint32_t x = 12345;
    for (auto& c : text) {
        x = x * 1103515245u + 12345u;
        c = char16_t(32 + (x >> 16) % 224); // printable Latin-1, blanks and symbols included
    }
    char tmpl[] = "/tmp/bench-signer-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir(tmpl);
    ::setenv("VESK_ROOT", tmpl, 1);
    int status = 0;
    {
        auto ctl = vesk::Ref<CSignerCtl>::adopt(new CSignerCtl());
        if (ctl->put_DataToBeSigned(text) != vesk::ax::S_OK) return 1;
        ctl->EncodeToBeSigned();
        const auto file = dir / "doc.bin";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(ctl->data().data()), std::streamsize(ctl->data().size()));
        const std::string anchor_cmd = "base64 -w0 " + file.string() + " > /dev/null";

        std::size_t sink = 0;
        auto ours = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            ctl->EncodeToBeSigned();
            const vesk::ax::Bstr b64 = Pennarist::ToBase64Bstr(ctl->data());
            std::vector<std::uint8_t> bytes(b64->begin(), b64->end());
            std::string encoded;
            sink += Pennarist::UrlEncode(bytes, encoded);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        bool failed = false;
        auto anchor = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            if (std::system(anchor_cmd.c_str()) != 0) failed = true;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        ours();
        anchor();
        const auto [a, b] = vesk::bench::paired_medians(ours, anchor, 9);
        if (failed || sink == 0) {
            status = 1;
        } else {
            vesk::bench::report("signer encode+base64+urlencode 10 MiB", a * 1e3, "ms", "base64-coreutils", b * 1e3,
                                true);
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
