#pragma once
// What the card server's load test and bench share (test code only): the
// simulated cards they load, and the calls of `qocard-client sign` as a load
// client makes them (open the reader, open its card, verify the PIN once,
// identify, look the private key up, then one raw operation per digest on a
// PKCS#1 type 1 block of the key's size), made by the load helper processes
// and by threads of the test or bench itself.
#include <openssl/evp.h>

#include <chrono>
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

// A private key of a card as `qocard-client sign` opens it: the reader and
// the card opened, the PIN of `pin_ref` verified, the key looked up.
struct SigningKey {
    sComMember<ICardReader> reader;
    sComMember<ICardCard> card;
    sComMember<IAlgPrivateKey> key;
    std::uint32_t bits = 0;
};

inline SignFailure failure_of(std::uint32_t rc, const char* step) {
    return SignFailure{rc, std::string(step) + ": " + VeskGetErrorDesc()};
}

// With `steps`, the steady clock's time in ms after each of the calls of
// the opening, for a profile: the card server got first (VeskGetCardServer,
// which the reader's opening does too), then reader, card, PIN, identify,
// lookup.
inline SignFailure open_signing_key(const std::string& reader, const char* key, std::uint8_t pin_ref, const char* pin,
                                    SigningKey& out, std::vector<long long>* steps = nullptr) {
    auto step = [&] {
        if (steps)
            steps->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
    };
    if (steps) {
        sComMember<ICardCardServer> server;
        if (std::uint32_t rc = VeskGetCardServer(server.put())) return failure_of(rc, "VeskGetCardServer");
        step();
    }
    if (std::uint32_t rc = VeskOpenReader(reader.c_str(), out.reader.put())) return failure_of(rc, "VeskOpenReader");
    step();
    if (std::uint32_t rc = out.reader->open_card(out.card.put())) return failure_of(rc, "open_card");
    step();
    if (std::uint32_t rc = out.card->verify_pin(pin, pin_ref)) return failure_of(rc, "verify_pin");
    step();
    sComMember<ISecCredentials> creds;
    if (std::uint32_t rc = out.card->identify(creds.put())) return failure_of(rc, "identify");
    step();
    sComMember<IBase> object;
    if (std::uint32_t rc = creds->lookup(key, 2, object.put())) return failure_of(rc, "lookup");
    step();
    if (!object) return failure_of(E_NOT_FOUND, "lookup");
    if (std::uint32_t rc = object->query_interface(IAlgPrivateKey::iid, out.key.put_void()))
        return failure_of(rc, "query_interface");
    if (std::uint32_t rc = out.key->get_keysize(out.bits)) return failure_of(rc, "get_keysize");
    return {};
}

// One raw operation on a PKCS#1 type 1 block of the key's size.
inline SignFailure sign_digest(SigningKey& key, const Bytes& digest, Bytes& signature) {
    const Bytes block = cardsim::type1_block((key.bits + 7) / 8, digest);
    Buffer in, out;
    if (in.assign(block.data(), block.size()) != 0) return failure_of(E_NO_MEMORY, "assign");
    if (std::uint32_t rc = key.key->encrypt(in, out)) return failure_of(rc, "encrypt");
    signature.assign(out.begin(), out.end());
    return {};
}

// Signs every digest with the key `key` of the card in `reader`, the PIN of
// `pin_ref` verified first; the signatures in the digests' order.
inline SignFailure sign_digests(const std::string& reader, const char* key, std::uint8_t pin_ref, const char* pin,
                                const std::vector<Bytes>& digests, std::vector<Bytes>& signatures) {
    SigningKey opened;
    if (SignFailure f = open_signing_key(reader, key, pin_ref, pin, opened); f.rc) return f;
    for (const Bytes& digest : digests) {
        Bytes signature;
        if (SignFailure f = sign_digest(opened, digest, signature); f.rc) return f;
        signatures.push_back(std::move(signature));
    }
    return {};
}

} // namespace vesk::testing::qocard_test
