#pragma once
// What the card server's load test and bench share (test code only): the
// simulated cards they load, and the calls of `qocard-client sign` as a load
// client makes them (open the reader, open its card, verify the PIN once,
// identify, look the private key up, then one raw operation per digest on a
// PKCS#1 type 1 block of the key's size), made by the load helper processes
// and by threads of the test or bench itself.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/card/manager/card_manager.h"
#include "core/runtime/alg/alg_interfaces.h"
#include "core/runtime/base/errors.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/cardsim/etoken_model.h"
#include "testing/cardsim/minidriver_card_model.h"
#include "testing/cardsim/pkcs15_personaliser.h"

namespace vesk::testing::qocard_test {

using Bytes = std::vector<std::uint8_t>;

// SHA-256 of "<tag> <i>": a different digest for every client and round.
inline Bytes load_digest(const std::string& tag, int i) {
    const std::string text = tag + " " + std::to_string(i);
    Bytes out(32);
    unsigned int n = 0;
    if (!EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr) || n != 32) return {};
    return out;
}

// A card family as the load clients use it.
struct LoadCard {
    const char* name;
    std::shared_ptr<cardsim::KeyCardModel> (*make)();
    const char* key;     // the credential name of the signing key
    std::uint8_t pin_ref; // the PIN it needs
    const char* pin;
    int key_number; // the model's key behind it
};

// A minidriver card (an eToken or a .NET card) whose two containers hold
// certificates over its keys.
template <class Model>
std::shared_ptr<cardsim::KeyCardModel> with_certificates(std::shared_ptr<Model> model) {
    if (!model) return nullptr;
    model->card_files()["mscp/kxc00"] = {cardsim::issue_certificate(*model->key(1), "Token Holder", nullptr, "", false, 1),
                                         1};
    model->card_files()["mscp/ksc01"] = {
        cardsim::issue_certificate(*model->key(2), "Token Holder Sign", nullptr, "", false, 2), 1};
    return model;
}
inline std::shared_ptr<cardsim::KeyCardModel> etoken_with_certificates() {
    return with_certificates(cardsim::make_etoken_model(cardsim::model_options(1024)));
}
inline std::shared_ptr<cardsim::KeyCardModel> dotnet_with_certificates() {
    return with_certificates(cardsim::make_dotnet_model(cardsim::model_options(1024)));
}

inline void PrintTo(const LoadCard& card, std::ostream* os) { *os << card.name; }

inline const LoadCard kLoadCards[] = {
    {"myeid", [] { return cardsim::personalised_myeid(); }, "auth", 1, "1234", 1},
    // Key 1 signs by its raw operation; key 2 signs SHA-1 only.
    {"etoken", &etoken_with_certificates, "auth", 1, "1234", 1},
    {"dotnet", &dotnet_with_certificates, "auth", 1, "1234", 1},
};

struct SignFailure {
    std::uint32_t rc = 0;
    std::string what; // the step and the error record's text
};

// Signs every digest with the key `key` of the card in `reader`, the PIN of
// `pin_ref` verified first; the signatures in the digests' order.
inline SignFailure sign_digests(const std::string& reader, const char* key, std::uint8_t pin_ref, const char* pin,
                                const std::vector<Bytes>& digests, std::vector<Bytes>& signatures) {
    auto fail = [](std::uint32_t rc, const char* step) { return SignFailure{rc, std::string(step) + ": " + VeskGetErrorDesc()}; };
    sComMember<ICardReader> r;
    if (std::uint32_t rc = VeskOpenReader(reader.c_str(), r.put())) return fail(rc, "VeskOpenReader");
    sComMember<ICardCard> card;
    if (std::uint32_t rc = r->open_card(card.put())) return fail(rc, "open_card");
    if (std::uint32_t rc = card->verify_pin(pin, pin_ref)) return fail(rc, "verify_pin");
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = card->identify(creds.put())) return fail(rc, "identify");
    sComMember<IBase> object;
    if (std::uint32_t rc = creds->lookup(key, 2, object.put())) return fail(rc, "lookup");
    sComMember<IAlgPrivateKey> private_key;
    if (!object || object->query_interface(IAlgPrivateKey::iid, private_key.put_void()) != 0)
        return fail(E_NOT_SUPPORTED, "query_interface");
    std::uint32_t bits = 0;
    if (std::uint32_t rc = private_key->get_keysize(bits)) return fail(rc, "get_keysize");
    for (const Bytes& digest : digests) {
        const Bytes block = cardsim::type1_block((bits + 7) / 8, digest);
        Buffer in, out;
        if (in.assign(block.data(), block.size()) != 0) return fail(E_NO_MEMORY, "assign");
        if (std::uint32_t rc = private_key->encrypt(in, out)) return fail(rc, "encrypt");
        signatures.emplace_back(out.begin(), out.end());
    }
    return {};
}

} // namespace vesk::testing::qocard_test
