#pragma once
// The mover's two small wrappers over the user's system stores
// (platform/capi/sysstore): MS_Certificate, a certificate with the
// properties that make programs reach the card key through the product's
// CSP, and MS_Store, one opened store. Both only trace their failures; the
// mover goes on with the next certificate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/capi/sysstore/system_store.h"

namespace vesk {
class ICertCertificate;
}

namespace vesk::agent::certmove {

// The name under which the product's CSP is registered.
inline constexpr char16_t kProductCsp[] = u"Kelvaro CSP";
inline constexpr std::uint32_t kProvRsaFull = 1;
inline constexpr std::uint32_t kAtKeyExchange = 1;
inline constexpr std::uint32_t kAtSignature = 2;

class MS_Certificate {
public:
    MS_Certificate() = default;
    // The certificate's encoding as a context; none when it cannot be encoded.
    MS_Certificate(ICertCertificate* cert, std::uint32_t key_spec);
    // A copy of a store's certificate with its properties.
    explicit MS_Certificate(sysstore::StoredCertificate stored, std::uint32_t key_spec = 0)
        : context_(std::move(stored)), key_spec_(key_spec) {}

    bool has_context() const { return context_.has_value(); }
    const sysstore::StoredCertificate* context() const { return context_ ? &*context_ : nullptr; }
    std::uint32_t key_spec() const { return key_spec_; }

    // Key provider information naming "Kelvaro CSP" exactly.
    bool has_product_csp() const;
    // The container, with a leading "\\.\" left out, equals the name exactly.
    bool belongs_to_reader(std::u16string_view name) const;
    // Key provider information: the container, "Kelvaro CSP", type 1, flags 0
    // and this certificate's key spec.
    void bind_reader(std::u16string_view container);
    // Key spec 1: client authentication, secure e-mail, IPsec user; any
    // other: secure e-mail.
    void set_usage(std::uint32_t key_spec);
    void set_names(std::u16string_view description, std::u16string_view friendly_name);

private:
    std::optional<sysstore::StoredCertificate> context_;
    std::uint32_t key_spec_ = 0;
};

class MS_Store {
public:
    MS_Store() = default;
    explicit MS_Store(std::string_view name) { open(name); }
    void open(std::string_view name);
    bool is_open() const { return store_.is_open(); }

    bool find(const MS_Certificate& cert) const;
    // Replaces a copy the store holds, with the context's properties.
    void add(const MS_Certificate& cert);
    void remove_certificate(const MS_Certificate& cert);
    // Deletes the certificates bound to the product's CSP under the
    // container; an empty container: every one bound to it.
    void remove(std::u16string_view container);

private:
    sysstore::SystemStore store_;
    std::string name_;
};

} // namespace vesk::agent::certmove
