#pragma once
// The .NET card object and its keys (inside the family only).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cardserver/card_device.h"
#include "cardserver/drivers/common/pin_caches.h"
#include "cardserver/minidriver/card_module.h"
#include "cardserver/minidriver/smart_card_provider.h"
#include "cardserver/pcsc/winscard.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"
#include "core/runtime/os/secure_buffer.h"

namespace vesk {

class DotnetCardOps;

// What the credentials object and the keys hold instead of the card: the
// card cuts it when it goes, after which every call answers 5501, and no
// reference cycle keeps the card (and its cached PINs) alive.
class DotnetLink final : public ISecCredentialProvider, public sComBase {
public:
    explicit DotnetLink(DotnetCardOps* card) : card(card) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ISecCredentialProvider>(this, id, out);
    }
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override;

    std::atomic<DotnetCardOps*> card;

private:
    ~DotnetLink() override = default;
};

// A key of the card: 1 the authentication key, 2 the signature key.
class DotnetPrivateKey final : public IAlgPrivateKey, public sComBase {
public:
    DotnetPrivateKey(std::uint32_t number, DotnetLink* link, std::uint32_t bits)
        : number_(number), link_(link), bits_(bits) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPrivateKey, IAlgKey>(this, id, out);
    }
    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;
    std::uint32_t get_keysize(std::uint32_t& bits) override;
    std::uint32_t get_data(Buffer& encoded) override;
    std::uint32_t get_public_key(IAlgPublicKey** out) override;
    std::uint32_t sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override;
    std::uint32_t unwrap(const Buffer& wrapped, Buffer& value) override;
    std::uint32_t encrypt(const Buffer& block, Buffer& result) override;
    std::uint32_t get_info(const char* name, Buffer& value) override;
    std::uint32_t set_info(const char* name, const Buffer& value) override;

private:
    ~DotnetPrivateKey() override = default;
    std::uint32_t number_;
    sComMember<DotnetLink> link_;
    // The size of the container's key once read from the card; till then
    // the size the card family generates.
    std::atomic<std::uint32_t> bits_;
    std::atomic<bool> bits_read_{false};
};

class DotnetPublicKey final : public IAlgPublicKey, public sComBase {
public:
    DotnetPublicKey(std::uint32_t number, DotnetLink* link, std::uint32_t bits)
        : number_(number), link_(link), bits_(bits) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<IAlgPublicKey, IAlgKey>(this, id, out);
    }
    std::uint32_t get_alg(IAlgAlgorithm** out) override;
    std::uint32_t clone(IAlgKey** out) override;
    std::uint32_t get_keysize(std::uint32_t& bits) override;
    std::uint32_t get_data(Buffer& encoded) override;
    std::uint32_t verify(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) override;
    std::uint32_t wrap(const Buffer& value, Buffer& wrapped) override;
    std::uint32_t decrypt(const Buffer& block, Buffer& result) override;
    std::uint32_t get_info(const char* name, Buffer& value) override;
    std::uint32_t set_info(const char* name, const Buffer& value) override;

private:
    ~DotnetPublicKey() override = default;
    std::uint32_t number_;
    sComMember<DotnetLink> link_;
    std::atomic<std::uint32_t> bits_;
    std::atomic<bool> bits_read_{false};
};

// The card operations the keys and the link call.
class DotnetCardOps {
public:
    // Raw RSA through CardRSADecrypt, through CardSignData, the container's
    // public key (made when it has none), and the provider's lookup.
    virtual std::uint32_t transform(std::uint32_t key, const Buffer& in, Buffer& out) = 0;
    virtual std::uint32_t do_sign(std::uint32_t key, const Buffer& in, Buffer& out) = 0;
    virtual std::uint32_t container_public_key(std::uint32_t key, Buffer& out) = 0;
    virtual std::uint32_t find(const char* name, std::uint32_t type, IBase** out) = 0;
    virtual std::uint32_t list(IBase** iterator, char** name, std::uint32_t& type) = 0;
    virtual bool classic() const noexcept = 0;

protected:
    ~DotnetCardOps() = default;
};

} // namespace vesk
