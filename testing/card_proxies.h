#pragma once
// What a helper process that reaches the session's card server binds: the
// card and credentials interfaces, and the key interfaces the card's keys
// and their algorithms come as (sCom proxies, see bind_card_proxy_types).
#include "core/card/credentials/credentials.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/scom/rpc.h"

namespace vesk::testing {

inline void bind_card_and_key_proxy_types() {
    bind_card_proxy_types();
    scom_bind_interface<IAlgAlgorithm>();
    scom_bind_interface<IAlgKey>();
    scom_bind_interface<IAlgPrivateKey>();
    scom_bind_interface<IAlgPublicKey>();
    scom_bind_interface<IAlgSign>();
}

} // namespace vesk::testing
