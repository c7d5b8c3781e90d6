#pragma once
// Private to core/runtime/load: the three groups of descriptors, each
// registered at its own step of the load.
namespace vesk::load_detail {

// The card server, callback, reader and card, IAlgKey, the external
// authentication, the key and algorithm interfaces.
void register_card_and_algorithm_descriptors();
// Credentials, session, session control, logon manager, identity.
void register_credential_descriptors();
// The credential callback, the logon helper, the dialog service.
void register_logon_helper_descriptors();

} // namespace vesk::load_detail
