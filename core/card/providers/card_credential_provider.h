#pragma once
// CardCredentialProvider: makes the objects of the card in the reader appear
// inside a logon provider's own credentials. It registers itself in those
// logon credentials under a name of its own, forwards lookups, removals and
// listings to the card's credentials while a card is present, answers them
// with errors while none is, and selects the card's authentication
// certificate by the user principal name it carries.
//
// The logon credentials and the provider hold each other until `unregister`.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/export.h"
#include "core/runtime/base/object_model.h"

namespace vesk {

class VESK_EXPORT CardCredentialProvider final : public ISecCredentialProvider, public sComBase {
public:
    // Count 1; registers itself with `logon` (the result is not checked).
    // `card` may be null.
    CardCredentialProvider(ISecCredentials* logon, IBase* card);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // "clogon:ccp" (any case) is the provider itself; anything else goes to
    // the card credentials (102 "Object not found" without them).
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    // 102 "Card credentials removed" without card credentials.
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t process_pacs() override { return 0; }

    // Takes the provider out of the logon credentials.
    [[nodiscard]] std::uint32_t unregister();
    // Replaces the card credentials (a reference is taken); 0.
    std::uint32_t set_credential(IBase* card);
    // Drops the card credentials and the selected identity; 0.
    std::uint32_t clear_credential();
    // Selects the authentication certificate ("auth..." of type 3) whose UPN
    // equals `upn` ignoring case: 0, 5501 without a card, 102 without a match.
    [[nodiscard]] std::uint32_t select_identity(const char* upn);

    // The object name of the last selected certificate ("" at first).
    std::string selected_identity();
    // The name under which the provider registered itself.
    const std::string& registration_name() const { return name_; }

private:
    ~CardCredentialProvider() override = default;
    // The card credentials, taken under the lock; a null result when there
    // are none, an error when they are not credentials.
    [[nodiscard]] std::uint32_t take_card(Ref<ISecCredentials>& out);

    const Ref<ISecCredentials> logon_;
    const std::string name_;
    std::recursive_mutex lock_; // guards card_ and selected_
    Ref<IBase> card_;
    std::string selected_;
};

} // namespace vesk
