#pragma once
// The registration records of the plug-in: one static factory per
// algorithm, which the core registry keeps as a plain pointer for the life of
// the process.
#include <atomic>
#include <cstdint>
#include <new>

#include "algorithms/plugin/alg_util.h"
#include "core/asn1/oid.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"

namespace vesk {

// What every record shares: kind, OID and name, the reference count, the
// IBase face and get_info. A record is static and never freed, whatever its
// count says.
class AlgRegistration : public IAlgFactory {
public:
    constexpr AlgRegistration(AlgType kind, const ObjectIdentifierConst* oid, const char* name) noexcept
        : oid_(oid), name_(name), kind_(kind) {}
    AlgRegistration(const AlgRegistration&) = delete;
    AlgRegistration& operator=(const AlgRegistration&) = delete;

    std::uint32_t query_interface(const IID& id, void** out) override {
        if (!out || !(id == IBase::iid)) return kSComNoInterface;
        add_ref();
        *out = static_cast<IBase*>(this);
        return 0;
    }
    std::uint32_t add_ref() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t release() override { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    std::uint32_t get_info(AlgType& kind, char** name, Buffer& oid) override {
        kind = kind_;
        if (std::uint32_t rc = alg::set_output(oid, oid_->data, static_cast<std::size_t>(oid_->size))) return rc;
        return alg::set_output(name, name_);
    }

    AlgType kind() const noexcept { return kind_; }
    const ObjectIdentifierConst& oid() const noexcept { return *oid_; }
    const char* name() const noexcept { return name_; }

protected:
    ~AlgRegistration() = default;

private:
    std::atomic<std::uint32_t> count_{1};
    const ObjectIdentifierConst* oid_;
    const char* name_;
    AlgType kind_;
};

// The record of variant N of Class. Class is constructed from its variant
// index, derives from an IAlg* interface of the IAlgAlgorithm family and
// counts its references through sComBase.
template <class Class, std::uint32_t N>
class VeskBuiltinAlg final : public AlgRegistration {
public:
    using AlgRegistration::AlgRegistration;

    std::uint32_t create(const Buffer& parameters, IAlgAlgorithm** out) override {
        if (!out) return VeskReportError(E_INVALID_PARAMETER, "%s", "No place for the algorithm object");
        *out = nullptr;
        auto* object = new (std::nothrow) Class(N);
        if (!object) return alg::report_no_memory();
        IAlgAlgorithm* alg = object;
        if (std::uint32_t rc = alg->create(parameters)) {
            alg->release();
            return rc;
        }
        *out = alg;
        return 0;
    }
};

} // namespace vesk
