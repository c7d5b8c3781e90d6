/*
 * Prepares certificates whose properties lead programs to a card key, and finds, adds and deletes
 * them in one system store. A certificate starts as its DER encoding; key provider, usages and
 * names are set on it afterwards and must be complete before it is added, because encoding and
 * properties are handed to the store together. The provider name and container written then are
 * what the bulk removal later goes by to tell the product's entries from others.
 */
#include "agent/certmove/ms_store.h"

#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::agent::certmove {

// When there is no certificate or it cannot be encoded, context_ stays empty. The other members
// then return false or do nothing, so a caller may go on without checking.
MS_Certificate::MS_Certificate(ICertCertificate* cert, std::uint32_t key_spec) : key_spec_(key_spec) {
    Buffer der;
    if (!cert || cert->encode(der) != 0) {
        VESK_TRACE(TRC_ERROR, "MS_Certificate::MS_Certificate:: cert->encode FAIL\n");
        return;
    }
    sysstore::StoredCertificate c;
    c.der.assign(der.data, der.data + der.size);
    c.thumbprint = sysstore::thumbprint(c.der);
    context_ = std::move(c);
}

// A certificate without key provider information answers false, which is what keeps remove() away
// from it.
bool MS_Certificate::has_product_csp() const {
    if (!context_ || !context_->properties.key_provider) {
        VESK_TRACE(TRC_MINOR_ERROR, "%s: Failed to get context properties for certificate: 1 - %x\n", "certmv", 0u);
        return false;
    }
    return context_->properties.key_provider->provider == kProductCsp;
}

bool MS_Certificate::belongs_to_reader(std::u16string_view name) const {
    if (!context_ || !context_->properties.key_provider) {
        VESK_TRACE(TRC_MINOR_ERROR, "%s: Failed to get context properties for certificate - %x\n", "certmv", 0u);
        return false;
    }
    std::u16string_view container = context_->properties.key_provider->container;
    if (container.empty()) {
        VESK_TRACE(TRC_MINOR_ERROR, "%s: Failed to get container LUN (reader name)\n", "certmv");
        return false;
    }
    // Container "\\.\R1" loses 4 units and equals the name "R1". Only the container is shortened,
    // so the name has to be passed without the prefix.
    if (container.starts_with(u"\\\\.\\")) container.remove_prefix(4);
    return container == name;
}

void MS_Certificate::bind_reader(std::u16string_view container) {
    if (!context_) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to set certificate property - %x\n", "certmv", E_INVALID_PARAMETER);
        return;
    }
    // Replaces the whole provider information. key_spec_ comes from the constructor and is 0 for a
    // stored certificate wrapped without one.
    context_->properties.key_provider =
        sysstore::KeyProviderInfo{std::u16string(container), kProductCsp, kProvRsaFull, 0, key_spec_};
}

void MS_Certificate::set_usage(std::uint32_t key_spec) {
    if (!context_) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to set enhanced key usage - %x\n", "certmv", E_INVALID_PARAMETER);
        return;
    }
    // The argument decides, not key_spec_: 1 gives three usages, 2 gives secure e-mail alone.
    // Either way an earlier list is replaced.
    if (key_spec == kAtKeyExchange)
        context_->properties.usages = std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.7"};
    else
        context_->properties.usages = std::vector<std::string>{"1.3.6.1.5.5.7.3.4"};
}

void MS_Certificate::set_names(std::u16string_view description, std::u16string_view friendly_name) {
    if (!context_) return;
    context_->properties.friendly_name = std::u16string(friendly_name);
    context_->properties.description = std::u16string(description);
}

void MS_Store::open(std::string_view name) {
    name_ = std::string(name);
    if (std::uint32_t rc = store_.open(name))
        VESK_TRACE(TRC_ERROR, "%s: Failed to open system store %s - %x (%s)\n", "certmv", name_.c_str(), rc,
                   VeskGetErrorDesc());
}

bool MS_Store::find(const MS_Certificate& cert) const {
    // False also when the store is not open, so it does not prove that the certificate is absent.
    // Only the DER is looked up; properties play no part.
    if (!store_.is_open() || !cert.context()) return false;
    return store_.find(cert.context()->der) == 0;
}

void MS_Store::add(const MS_Certificate& cert) {
    if (!store_.is_open() || !cert.context()) return;
    if (std::uint32_t rc = store_.add(cert.context()->der, cert.context()->properties))
        VESK_TRACE(TRC_ERROR, "%s: Failed to add certificate to store %s - %x (%s)\n", "certmv", name_.c_str(), rc,
                   VeskGetErrorDesc());
}

void MS_Store::remove_certificate(const MS_Certificate& cert) {
    if (!store_.is_open() || !cert.context()) return;
    sysstore::StoredCertificate own;
    // The store's own copy supplies the thumbprint to delete by. Unlike remove(), this does not
    // look at the key provider.
    if (store_.find(cert.context()->der, &own) != 0) return;
    if (std::uint32_t rc = store_.remove(own.thumbprint))
        VESK_TRACE(TRC_ERROR, "%s: Failed to delete certificate from store %s - %x (%s)\n", "certmv", name_.c_str(),
                   rc, VeskGetErrorDesc());
}

void MS_Store::remove(std::u16string_view container) {
    {
        // Narrowed unit by unit for the trace only; the matching below uses the UTF-16 name.
        const std::string narrow(container.begin(), container.end());
        VESK_TRACE(TRC_ERROR, "MS_Store::remove:: NAME: %s\n", narrow.c_str());
    }
    if (!store_.is_open()) return;
    std::vector<sysstore::StoredCertificate> all;
    if (std::uint32_t rc = store_.enumerate(all)) {
        VESK_TRACE(TRC_ERROR, "%s: Failed to list store %s - %x (%s)\n", "certmv", name_.c_str(), rc,
                   VeskGetErrorDesc());
        return;
    }
    // The loop runs over a list taken beforehand, so deleting from the store does not disturb it.
    for (sysstore::StoredCertificate& c : all) {
        const MS_Certificate held(std::move(c));
        // Tested before the container, so another provider's certificate stays even if its
        // container has the same name.
        if (!held.has_product_csp()) continue;
        if (!container.empty() && !held.belongs_to_reader(container)) continue;
        // E_NOT_FOUND is no failure: the entry went between the listing and this call, which is
        // the result wanted.
        if (std::uint32_t rc = store_.remove(held.context()->thumbprint); rc && rc != E_NOT_FOUND)
            VESK_TRACE(TRC_ERROR, "%s: Failed to delete certificate from store %s - %x (%s)\n", "certmv",
                       name_.c_str(), rc, VeskGetErrorDesc());
    }
    VESK_TRACE(TRC_ERROR, "MS_Store::remove:: DONE!\n");
}

} // namespace vesk::agent::certmove
