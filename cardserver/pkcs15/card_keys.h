#pragma once
// The private keys of a PKCS#15 card and its symmetric key container, as the
// card's credentials hand them to clients, and the link through which they
// and the credentials object reach the profile.
//
// Keys and credentials are counted objects that clients may keep after the
// card has gone. They hold the link, not the profile: the profile's teardown
// cuts the link, after which every call fails with 5501 instead of reaching
// freed memory, and no reference cycle keeps the profile (and its cached
// PINs) alive.
#include <atomic>
#include <cstdint>
#include <string>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class Pkcs15Card;

class Pkcs15CardLink final : public ISecCredentialProvider, public sComBase {
public:
    explicit Pkcs15CardLink(Pkcs15Card* card) : card(card) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override;

    // The profile, or null once it has been destroyed.
    Pkcs15Card* card;

private:
    ~Pkcs15CardLink() override = default;
};

class Pkcs15PrivateKey final : public IAlgPrivateKey, public ISecCredentialExternalAuth {
public:
    Pkcs15PrivateKey(std::string name, std::uint32_t modulus_bits, Pkcs15CardLink* link, std::uint32_t pin,
                     std::uint32_t key_reference, const Buffer& path);

    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override { return static_cast<std::uint32_t>(++m_count); }
    std::uint32_t release() override;
    // IAlgKey, IAlgPrivateKey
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
    // ISecCredentialExternalAuth
    std::uint32_t query(const char* name, std::uint32_t kind, std::uint32_t& flag) override;
    std::uint32_t external_auth(const char* name, std::uint32_t kind, ISComAny** value) override;

    const std::string& name() const noexcept { return m_name; }
    std::uint32_t pin() const noexcept { return m_pin; }
    std::uint32_t key_reference() const noexcept { return m_keyReference; }

private:
    ~Pkcs15PrivateKey() = default;
    // The PIN check before a key operation; *auth_again set when PIN 1 must
    // be presented too (a signature key guarded by access rules).
    [[nodiscard]] std::uint32_t guard(Pkcs15Card& card, const char* op, bool* auth_again);
    [[nodiscard]] std::uint32_t card(Pkcs15Card** out);
    [[nodiscard]] std::uint32_t select_key_reference(Pkcs15Card& card);

    std::atomic<std::int32_t> m_count{1};
    std::string m_name;
    std::uint32_t m_modulusBits;
    sComMember<Pkcs15CardLink> m_link;
    std::uint32_t m_pin;
    std::uint32_t m_keyReference;
    Buffer m_path;
};

class Pkcs15KeyContainer final : public ISecKeyContainer {
public:
    explicit Pkcs15KeyContainer(Pkcs15CardLink* link) : m_link(link) {}
    std::uint32_t query_interface(const IID& id, void** out) override;
    std::uint32_t add_ref() override { return static_cast<std::uint32_t>(++m_count); }
    std::uint32_t release() override;
    std::uint32_t load_keys() override;

private:
    ~Pkcs15KeyContainer() = default;
    std::atomic<std::int32_t> m_count{1};
    sComMember<Pkcs15CardLink> m_link;
    std::int32_t m_loaded = 0;
};

// The result of a raw private-key operation on a PKCS#1 v1.5 type 1 block,
// left-padded with zeros to k bytes when the card dropped leading zeros.
void pad_type1_result(const Buffer& block, std::size_t k, Buffer& result);

} // namespace vesk
