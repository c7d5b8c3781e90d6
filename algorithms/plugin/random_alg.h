#pragma once
// "random": the registry's random generator, a thin front to the core
// library's process pool (vyx::RndGetBytes), which mixes fresh kernel bytes
// in before every draw and takes its own lock, so any number of objects may
// draw at once.
#include <cstdint>

#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class CRandomAlgInternal final : public IAlgRandom, public sComBase {
public:
    // One algorithm only: the variant index is not kept.
    explicit CRandomAlgInternal(std::uint32_t) noexcept {}

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // IAlgAlgorithm
    std::uint32_t create(const Buffer& parameters) override;
    std::uint32_t get_id(Buffer& id) override;
    std::uint32_t get_parameters(Buffer& parameters) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t get_type(std::uint32_t& kind) override;

    // IAlgRandom
    std::uint32_t seed(const Buffer& data) override;
    std::uint32_t get_bytes(std::uint32_t count, Buffer& out) override;

private:
    ~CRandomAlgInternal() override = default;
};

} // namespace vesk
