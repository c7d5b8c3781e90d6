/*
 * Presents the process-wide random pool as an algorithm object. The object has no state of its
 * own: seed and get_bytes go straight to the pool, so seeding through one object affects what all
 * others draw, and no call to create is needed first.
 */
#include "algorithms/plugin/random_alg.h"

#include "algorithms/plugin/alg_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/base/random.h"

namespace vesk {

std::uint32_t CRandomAlgInternal::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgRandom, IAlgAlgorithm>(this, id, out);
}

// There is nothing to configure, so parameters of any content are accepted and ignored.
std::uint32_t CRandomAlgInternal::create(const Buffer&) { return 0; }

std::uint32_t CRandomAlgInternal::get_id(Buffer& id) {
    return alg::set_output(id, oidRandom.data, static_cast<std::size_t>(oidRandom.size));
}

std::uint32_t CRandomAlgInternal::get_parameters(Buffer& parameters) {
    parameters.clear();
    return 0;
}

std::uint32_t CRandomAlgInternal::get_name(char** name) { return alg::set_output(name, "random"); }

std::uint32_t CRandomAlgInternal::get_type(std::uint32_t& kind) {
    kind = static_cast<std::uint32_t>(AlgType::random);
    return 0;
}

std::uint32_t CRandomAlgInternal::seed(const Buffer& data) {
    if (alg::broken(data)) return VeskReportError(E_INVALID_PARAMETER, "%s", "Seed without bytes");
    // An empty seed still moves the pool on (the state is hashed once more).
    return vyx::RndAddSeed(data.data, static_cast<std::size_t>(data.size));
}

std::uint32_t CRandomAlgInternal::get_bytes(std::uint32_t count, Buffer& out) {
    // The buffer gets its full size before the pool writes into it; a count of 0 leaves it empty
    // and does not touch the pool.
    if (out.resize(count)) return alg::report_no_memory();
    if (count) return vyx::RndGetBytes(out.data, count);
    return 0;
}

} // namespace vesk
