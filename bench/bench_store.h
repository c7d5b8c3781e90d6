#pragma once
// Stores of the benchmark's private VESK_ROOT.
#include "core/runtime/os/registry_config.h"
#include "core/store/certdb/store.h"

namespace vesk::bench {

// Adds the object (certificate or CRL) to the named store, whose key is
// made when missing; false when a step fails.
inline bool add_to_store(const char* store, IBase* object) {
    vyx::CfgKey key = nullptr;
    if (vyx::CfgOpenKey(&key, "Qorvel", "Vesk", store, vyx::CfgFlagWrite | vyx::CfgFlagCreate) != vyx::CfgOk)
        return false;
    vyx::CfgCloseKey(key, 0);
    Ref<ICertCertificateStore> s;
    return VeskOpenCertificateStore(store, s.put()) == 0 && s->add(object, InfoAttrList{}) == 0;
}

} // namespace vesk::bench
