#pragma once
// CryptoAPI constants by name, for the CSP's trace lines, and the zeroing
// buffer that holds key material.
#include <cstddef>
#include <string>

#include "platform/capi/host/capi.h"

namespace vesk::csp {

using namespace vesk::capi;

// Constant texts, or a per-thread buffer for values without a name.
const char* ProvParamName(DWORD param);
const char* KeySpecName(DWORD spec);
const char* KeyParamName(DWORD param);
const char* HashParamName(DWORD param);
const char* AlgIdName(ALG_ID alg);
const char* BlobTypeName(DWORD type);
std::string KeyFlagsText(DWORD flags);

// Memory that is zeroed before it is freed, on Alloc and on destruction.
class CAutoBuff {
public:
    CAutoBuff() = default;
    ~CAutoBuff() { Free(); }
    CAutoBuff(const CAutoBuff&) = delete;
    CAutoBuff& operator=(const CAutoBuff&) = delete;
    // Frees what it holds, then takes `size` zero-filled bytes.
    [[nodiscard]] bool Alloc(std::size_t size);
    void Free();
    BYTE* Data() const { return data_; }
    std::size_t Size() const { return size_; }

private:
    BYTE* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace vesk::csp
