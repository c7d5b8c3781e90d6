#pragma once
// A profile opened over the simulator's MyEID card through the real family
// driver, in-process: the card personalised with the standard layout (PINs
// padded with 00 as the MyEID takes them), the algorithm plug-in loaded for
// the key and certificate objects. Every test gets its own VESK_ROOT.
#include <dlfcn.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardserver/drivers/aventra/aventra_card.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::pkcs15_test {

using cardsim::Bytes;

// The model's PINs (ModelOptions' defaults).
inline const char* const kPin1 = "1234";
inline const char* const kPin2 = "123456";

inline void load_algorithm_plugin() {
    static const bool loaded = [] {
        void* module = dlopen(VESK_ALG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        auto init = module ? reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule")) : nullptr;
        return init && init() == 0;
    }();
    ASSERT_TRUE(loaded) << "the algorithm plug-in did not load";
}

// The test clock of the profiles (seconds since 1970).
inline std::int64_t g_now = 1'800'000'000;
inline std::int64_t test_clock() { return g_now; }

// A DWORD under the profile's settings key of the test's machine hive.
inline void set_profile_setting(const char* name, std::uint32_t value) {
    vyx::CfgKey k = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&k, "Qorvel", "CardProfiles", "PKCS15", vyx::CfgFlagCreate | vyx::CfgFlagWrite), vyx::CfgOk);
    vyx::CfgKeyPtr key(k);
    ASSERT_EQ(vyx::CfgSetValue(k, name, vyx::CfgTypeDword, 0, 0, &value, sizeof value), vyx::CfgOk);
}
inline std::int64_t profile_setting(const char* name) {
    vyx::CfgKey k = nullptr;
    if (vyx::CfgOpenKey(&k, "Qorvel", "CardProfiles", "PKCS15", 0) != vyx::CfgOk) return -1;
    vyx::CfgKeyPtr key(k);
    std::uint32_t v = 0, size = sizeof v;
    if (vyx::CfgGetValue(k, name, vyx::CfgTypeDword, 0, &v, &size) != vyx::CfgOk) return -1;
    return v;
}

// The standard layout over a model's keys, made once per program (its CA
// keys take a while); PINs padded with 00.
inline const cardsim::Pkcs15Layout& myeid_layout(cardsim::KeyCardModel& model) {
    static const cardsim::Pkcs15Layout layout = [&] {
        cardsim::Pkcs15Layout l = cardsim::pkcs15_standard_layout(*model.key(1), *model.key(2));
        for (auto& p : l.pins) p.pad = 0x00;
        return l;
    }();
    return layout;
}

class Pkcs15MyEidFixture : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        load_algorithm_plugin();
        g_now = 1'800'000'000;
    }
    // A fresh model personalised with the layout, the driver over it and a
    // profile opened on it; the model's log is empty afterwards.
    void open(const cardsim::Pkcs15Layout& layout) {
        model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
        ASSERT_TRUE(model_);
        cardsim::pkcs15_write_files(model_->files(), df5015(), layout);
        attach_driver();
    }
    // The driver over model_ as it stands (it reads the life cycle now) and
    // a profile opened on it.
    void attach_driver() {
        reader_ = cardsim::sim_reader(model_);
        ASSERT_EQ(AventraCardCreate(reader_.get(), device_.put()), 0u) << VeskGetErrorDesc();
        reopen();
    }
    void open() {
        model_ = cardsim::make_myeid_model(cardsim::model_options(1024));
        ASSERT_TRUE(model_);
        layout_ = myeid_layout(*model_);
        open(layout_);
    }
    // A new profile over the same card, as at the next insertion.
    void reopen() {
        ASSERT_EQ(device_->select_aid_cmd(cardsim::buffer(Bytes(std::begin(cardsim::kPkcs15Aid), std::end(cardsim::kPkcs15Aid)))), 0u);
        ICardCardProfile* p = nullptr;
        ASSERT_EQ(CreatePkcs15Profile(nullptr, &p), 0u);
        profile_.attach(p);
        ASSERT_EQ(profile_->open(reader_.get(), device_.get()), 0u) << VeskGetErrorDesc();
        card().m_clock = &test_clock;
        model_->log().clear();
    }
    Pkcs15Card& card() { return *static_cast<Pkcs15Card*>(profile_.get()); }
    cardsim::FileNode& df5015() {
        for (auto& c : model_->files().mf().children)
            if (c->fid == 0x5015) return *c;
        ADD_FAILURE() << "no DF 5015";
        return model_->files().mf();
    }
    Bytes find_ef(std::uint16_t fid) {
        for (auto& c : df5015().children)
            if (c->fid == fid) return c->content;
        return {};
    }
    std::size_t apdus() { return model_->log().entries().size(); }
    // A credential's object queried for T.
    template <class T>
    Ref<T> credential(const char* name, std::uint32_t type) {
        Ref<T> out;
        Ref<IBase> object;
        if (card().lookup(name, type, object.put()) == 0) (void)object->query_interface(T::iid, out.put_void());
        return out;
    }
    Ref<IAlgPrivateKey> key(const char* name) {
        Ref<ISecCredentials> creds;
        EXPECT_EQ(card().identify(creds.put()), 0u) << VeskGetErrorDesc();
        return credential<IAlgPrivateKey>(name, 2);
    }

    std::shared_ptr<cardsim::KeyCardModel> model_;
    cardsim::Pkcs15Layout layout_;
    sComMember<cardsim::SimReaderDevice> reader_;
    sComMember<ICardCardDevice> device_;
    sComMember<ICardCardProfile> profile_;
};

} // namespace vesk::pkcs15_test
