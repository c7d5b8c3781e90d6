// kvsigner.so: the class objects of SignerCtl and SignInternal (one object
// class behind both) and the unload question.
#include <atomic>

#include "webcontrol/broker.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/signer_ctl.h"

using namespace vesk::webcontrol;
namespace ax = vesk::ax;

namespace {

std::atomic<long> g_locks{0};

class SignerFactory final : public ax::IClassFactory {
public:
    explicit SignerFactory(const IID& clsid) : clsid_(clsid) {}

    // Class objects live as long as the module.
    std::uint32_t add_ref() override { return 1; }
    std::uint32_t release() override { return 1; }
    ax::HRESULT query_interface(const IID& id, void** out) override {
        if (!out) return ax::E_POINTER;
        if (id == ax::IUnknown::iid || id == ax::IClassFactory::iid) {
            *out = static_cast<ax::IClassFactory*>(this);
            return ax::S_OK;
        }
        *out = nullptr;
        return ax::E_NOINTERFACE;
    }
    ax::HRESULT create_instance(ax::IUnknown* outer, const IID& id, void** out) override {
        if (!out) return ax::E_POINTER;
        *out = nullptr;
        if (outer) return ax::CLASS_E_NOAGGREGATION;
        CSignerCtl* object = new (std::nothrow) CSignerCtl(clsid_);
        if (!object) return ax::E_OUTOFMEMORY;
        ax::HRESULT hr = object->query_interface(id, out);
        object->release();
        return hr;
    }
    ax::HRESULT lock_server(bool lock) override {
        lock ? ++g_locks : --g_locks;
        return ax::S_OK;
    }

private:
    IID clsid_;
};

SignerFactory g_signer_factory(CLSID_SignerCtl);
SignerFactory g_internal_factory(CLSID_SignInternal);

// The version text is read once, when the module is loaded.
const bool g_version_read = (Pennarist::ModuleVersion(), true);

} // namespace

extern "C" {

__attribute__((visibility("default"))) ax::HRESULT DllGetClassObject(const IID& clsid, const IID& id, void** out) {
    if (!out) return ax::E_POINTER;
    *out = nullptr;
    if (clsid == CLSID_SignerCtl) return g_signer_factory.query_interface(id, out);
    if (clsid == CLSID_SignInternal) return g_internal_factory.query_interface(id, out);
    return ax::CLASS_E_CLASSNOTAVAILABLE;
}

__attribute__((visibility("default"))) ax::HRESULT DllCanUnloadNow() {
    return live_signer_objects() == 0 && g_locks.load() == 0 ? ax::S_OK : ax::S_FALSE;
}

// The broker's entry, with the arguments of a rundll32 entry: the command
// line is the event's folder; the others are not used.
__attribute__((visibility("default"))) std::uint32_t ExeCall(void*, void*, const char* command_line, int) {
    return serve_broker_object(command_line);
}

} // extern "C"
