// libFuzzer target over the key blobs the software provider imports
// (PUBLICKEYBLOB, PRIVATEKEYBLOB, PLAINTEXTKEYBLOB, SIMPLEBLOB): any input
// gives a code or a key, never a crash, and an RSA or plain blob that
// imports exports again byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/capi/host/provider.h"

using namespace vesk::capi;

VESK_CP_ENTRIES(VESK_CP_DECLARE)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static HCRYPTPROV prov = [] {
        char name[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
        VTableProvStruc vt{3, nullptr, nullptr, PROV_RSA_AES, nullptr, 0, name};
        HCRYPTPROV p = 0;
        if (!CPAcquireContext(&p, nullptr, CRYPT_VERIFYCONTEXT, &vt)) std::abort();
        return p;
    }();
    if (size > 0xFFFF) return 0;
    HCRYPTKEY key = 0;
    if (!CPImportKey(prov, data, DWORD(size), 0, CRYPT_EXPORTABLE, &key)) return 0;
    BLOBHEADER h;
    std::memcpy(&h, data, sizeof h);
    if (h.reserved == 0 && (h.bType == PUBLICKEYBLOB || h.bType == PRIVATEKEYBLOB || h.bType == PLAINTEXTKEYBLOB)) {
        DWORD n = 0;
        if (!CPExportKey(prov, key, 0, h.bType, 0, nullptr, &n)) std::abort();
        std::vector<BYTE> out(n);
        if (!CPExportKey(prov, key, 0, h.bType, 0, out.data(), &n)) std::abort();
        if (n != size || std::memcmp(out.data(), data, size) != 0) {
            std::fprintf(stderr, "blob of type %u did not export as it was imported\n", unsigned(h.bType));
            std::abort();
        }
    }
    if (!CPDestroyKey(prov, key)) std::abort();
    return 0;
}
