// The card, credentials and key proxies of the in-process card server. Each
// call that reaches a wrapped object holds its reader's transaction mutex;
// once the card or its reader goes, the card proxy answers 5501 and every
// credentials and key proxy made from it stops at once.
#include <strings.h>

#include <cstring>

#include "core/card/local/local_impl.h"
#include "core/runtime/alg/registry.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::local_detail {
namespace {

// Used by the card proxy and the credentials proxy alike, so a client sees the same code whichever
// of the two it calls after removal.
std::uint32_t card_removed() { return VeskReportError(E_CARD_NO_CARD, "Card has been removed"); }
// Both texts go with the same code, E_INVALID_KEY_SIZE; only the wording depends on whether the
// server runs behind an outer object.
std::uint32_t key_invalidated(bool program) {
    return VeskReportError(E_INVALID_KEY_SIZE, program ? "Keyproxy has been invalidated." : "LocalKeyProxy has been invalidated.");
}
// Shared by query and external_auth, so both refuse an unsuitable key in the same way.
std::uint32_t no_external_auth() {
    return VeskReportError(E_NOT_IMPLEMENTED, "External authentication is only implemented on pkcs15 keys.");
}

} // namespace

// --- LocalCardProxy ----------------------------------------------------------

LocalCardProxy::LocalCardProxy(LocalReaderDevice* reader, ICardCard* card) : reader_(reader), card_(card) {}

// A client may still hold the credentials proxy after this object goes. That proxy has an
// uncounted pointer to this one, and invalidating it clears the pointer.
LocalCardProxy::~LocalCardProxy() {
    if (credentials_) credentials_->invalidate();
}

std::uint32_t LocalCardProxy::query_interface(const IID& id, void** out) {
    return query_interfaces<ICardCard>(this, id, out);
}

// Takes the lock for the read, so it sees the flag either before or after a concurrent invalidate.
// The answer may be out of date as soon as it is returned.
bool LocalCardProxy::valid() {
    std::lock_guard g(mutex_);
    return valid_;
}

// Does not take the transaction mutex, so removal need not wait for a call forwarded to the card.
// Such a call runs to its end, and the next one is refused. A second invalidate finds both members
// empty and changes nothing.
void LocalCardProxy::invalidate() {
    sComMember<LocalReaderDevice> reader;
    sComMember<LocalCredentialsProxy> credentials;
    {
        std::lock_guard g(mutex_);
        valid_ = false;
        // Moved into locals declared outside the block, so the references are released after the
        // mutex is. Dropping the last one can run a destructor, which should not happen under this
        // lock. The move also breaks the cycle between the reader and its cached card.
        reader = std::move(reader_);
        credentials = std::move(credentials_);
    }
    if (credentials) credentials->invalidate();
}

// The card's method under the reader's transaction mutex, or 5501 once the
// card is gone (also when it went while this call waited for the mutex).
template <class F>
std::uint32_t LocalCardProxy::forward(F&& f) {
    // A counted copy keeps the reader, and with it the transaction mutex, alive even if invalidate
    // empties reader_ in the meantime. It is declared before the Transaction, so it is destroyed
    // after it.
    sComMember<LocalReaderDevice> reader;
    {
        std::lock_guard g(mutex_);
        if (!valid_) return card_removed();
        reader = reader_;
    }
    // Taken with mutex_ released. Waiting here with it held would block invalidate and present for
    // as long as another call uses the device.
    LocalReaderDevice::Transaction t(*reader);
    // The wait may have been long. If thread A holds the transaction and the card is pulled while
    // thread B waits here, B passed the first check but is turned away by this one.
    if (!valid()) return card_removed();
    return f(card_.get());
}

// The lambda captures by reference, which works because forward runs it before returning. On a
// removed card it does not run at all, so the out parameter keeps the caller's value and the
// result code must be checked first. The other plain forwards behave alike.
std::uint32_t LocalCardProxy::get_in_reader(char** reader) {
    return forward([&](ICardCard* c) { return c->get_in_reader(reader); });
}
std::uint32_t LocalCardProxy::get_card_name(char** name) {
    return forward([&](ICardCard* c) { return c->get_card_name(name); });
}
std::uint32_t LocalCardProxy::get_card_life_cycle(std::uint32_t& state) {
    return forward([&](ICardCard* c) { return c->get_card_life_cycle(state); });
}
std::uint32_t LocalCardProxy::get_card_status(std::uint32_t& status) {
    return forward([&](ICardCard* c) { return c->get_card_status(status); });
}
// Succeeds after removal as well, giving 0 instead of an error. It does not wait for the
// transaction mutex, so it can be polled while a long card operation is running.
std::uint32_t LocalCardProxy::present(std::uint32_t& present) {
    present = valid() ? 1 : 0;
    return 0;
}
std::uint32_t LocalCardProxy::get_reader(ICardReader** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "get_reader: no out parameter");
    *out = nullptr;
    // Held across the query, so invalidate cannot empty reader_ between the check and its use.
    std::lock_guard g(mutex_);
    if (!valid_) return card_removed();
    return reader_->query_interface(ICardReader::iid, reinterpret_cast<void**>(out));
}
std::uint32_t LocalCardProxy::get_card_number(char** number) {
    return forward([&](ICardCard* c) { return c->get_card_number(number); });
}
// Makes the credentials proxy once and returns the same one until the card goes. It cannot use
// forward, because the check, the card's identify and the filling of the cache must happen under
// one hold of mutex_.
std::uint32_t LocalCardProxy::identify(ISecCredentials** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "identify: no out parameter");
    *out = nullptr;
    sComMember<LocalReaderDevice> reader;
    {
        std::lock_guard g(mutex_);
        if (!valid_) return card_removed();
        reader = reader_;
    }
    // The transaction mutex before the proxy's own.
    LocalReaderDevice::Transaction t(*reader);
    // This order matters: forward calls valid(), which takes mutex_, while it holds the
    // transaction. Taking the two the other way round here could leave both threads waiting for
    // each other. Holding mutex_ to the end also keeps invalidate out until credentials_ is set,
    // so it cannot miss a new credentials proxy.
    std::lock_guard g(mutex_);
    if (!valid_) return card_removed();
    if (credentials_) {
        VESK_TRACE(TRC_VERBOSE, "VESK: identify returning cached credential.\n");
        return credentials_->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
    }
    sComMember<ISecCredentials> inner;
    // On failure nothing is cached, so the next identify asks the card again.
    if (std::uint32_t rc = card_->identify(inner.put())) return rc;
    // Guards against a card that reports success without giving an object; a proxy around null
    // would fail at its first call.
    if (!inner) return VeskReportError(E_INTERNAL, "The card gave no credentials");
    // Passes this uncounted. The credentials proxy is owned from here, so a counted pointer back
    // would keep both alive for good.
    auto* p = new (std::nothrow) LocalCredentialsProxy(reader.get(), this, inner.get());
    if (!p) return VeskReportError(E_NO_MEMORY, "identify");
    credentials_.attach(p);
    return credentials_->query_interface(ISecCredentials::iid, reinterpret_cast<void**>(out));
}
std::uint32_t LocalCardProxy::pin_remain(std::uint8_t pin, std::uint16_t& remain) {
    return forward([&](ICardCard* c) { return c->pin_remain(pin, remain); });
}
std::uint32_t LocalCardProxy::pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) {
    return forward([&](ICardCard* c) { return c->pin_unblock_remain(pin, remain); });
}
std::uint32_t LocalCardProxy::pin_needed(std::uint8_t pin, std::uint32_t& needed) {
    return forward([&](ICardCard* c) { return c->pin_needed(pin, needed); });
}
std::uint32_t LocalCardProxy::pin_needed_ex(std::uint32_t kind, std::uint32_t& auth_needed, std::uint32_t& sign_needed) {
    return forward([&](ICardCard* c) { return c->pin_needed_ex(kind, auth_needed, sign_needed); });
}
std::uint32_t LocalCardProxy::pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) {
    return forward([&](ICardCard* c) { return c->pin_length(pin, min, max); });
}
std::uint32_t LocalCardProxy::pin_files(std::uint16_t& count) {
    return forward([&](ICardCard* c) { return c->pin_files(count); });
}
std::uint32_t LocalCardProxy::pin_change_status(std::uint8_t pin, std::uint32_t& status) {
    return forward([&](ICardCard* c) { return c->pin_change_status(pin, status); });
}
std::uint32_t LocalCardProxy::pin_change_date(std::uint8_t pin, TTime& when) {
    return forward([&](ICardCard* c) { return c->pin_change_date(pin, when); });
}
// The PIN is handed straight to the card; the proxy keeps no copy of it.
std::uint32_t LocalCardProxy::verify_pin(const char* pin, std::uint8_t reference) {
    return forward([&](ICardCard* c) { return c->verify_pin(pin, reference); });
}
std::uint32_t LocalCardProxy::change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) {
    return forward([&](ICardCard* c) { return c->change_pin(old_pin, new_pin, reference); });
}
std::uint32_t LocalCardProxy::unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) {
    return forward([&](ICardCard* c) { return c->unblock_pin(unblock_code, new_pin, reference); });
}
std::uint32_t LocalCardProxy::create_object(std::uint32_t type, IBase** out) {
    return forward([&](ICardCard* c) { return c->create_object(type, out); });
}
std::uint32_t LocalCardProxy::add_object(const char* name, std::uint32_t type, IBase* object) {
    return forward([&](ICardCard* c) { return c->add_object(name, type, object); });
}
std::uint32_t LocalCardProxy::delete_object(const char* name, std::uint32_t type) {
    return forward([&](ICardCard* c) { return c->delete_object(name, type); });
}
std::uint32_t LocalCardProxy::write() {
    return forward([&](ICardCard* c) { return c->write(); });
}
// No client ever obtains the issuer object; the card is not asked.
std::uint32_t LocalCardProxy::get_card_issuer(IBase** out) {
    if (out) *out = nullptr;
    // Still goes through forward, so a removed card answers card_removed and only a valid one
    // gives the refusal.
    return forward([&](ICardCard*) { return VeskReportError(kCardIssuerRefused, "%s", ""); });
}
std::uint32_t LocalCardProxy::get_card_device(ICardCardDevice** out) {
    return forward([&](ICardCard* c) { return c->get_card_device(out); });
}
std::uint32_t LocalCardProxy::read_nadrix_file(Buffer& out) {
    return forward([&](ICardCard* c) { return c->read_nadrix_file(out); });
}
std::uint32_t LocalCardProxy::read_encrypted_pin(std::uint8_t pin, Buffer& out) {
    return forward([&](ICardCard* c) { return c->read_encrypted_pin(pin, out); });
}
std::uint32_t LocalCardProxy::read_mothercard_publickey(Buffer& out) {
    return forward([&](ICardCard* c) { return c->read_mothercard_publickey(out); });
}
std::uint32_t LocalCardProxy::set_pin_change_status(std::uint8_t pin, std::uint32_t& status) {
    return forward([&](ICardCard* c) { return c->set_pin_change_status(pin, status); });
}
std::uint32_t LocalCardProxy::verify_pin_pinpad(std::uint8_t pin) {
    return forward([&](ICardCard* c) { return c->verify_pin_pinpad(pin); });
}

// --- LocalCredentialsProxy ---------------------------------------------------

LocalCredentialsProxy::LocalCredentialsProxy(LocalReaderDevice* reader, LocalCardProxy* card,
                                             ISecCredentials* credentials)
    : reader_(reader), card_(card), credentials_(credentials) {}

// Key proxies that clients still hold stop working here, because after this nothing would be left
// to invalidate them when the card goes.
LocalCredentialsProxy::~LocalCredentialsProxy() {
    for (auto& k : keys_) k->invalidate();
}

std::uint32_t LocalCredentialsProxy::query_interface(const IID& id, void** out) {
    return query_interfaces<ISecCredentials>(this, id, out);
}

// Reached from the card proxy's invalidate or its destructor. It leaves reader_ and credentials_
// in place, since a forwarded call may still be using them.
void LocalCredentialsProxy::invalidate() {
    std::lock_guard g(mutex_);
    valid_ = false;
    card_ = nullptr;
    for (auto& k : keys_) k->invalidate();
}

// The credentials' method under the reader's transaction mutex; once the
// card is gone the credentials are too.
template <class F>
std::uint32_t LocalCredentialsProxy::forward(F&& f) {
    {
        // The lock covers only the check. Holding it during the device call would make invalidate
        // wait for the card.
        std::lock_guard g(mutex_);
        if (!valid_) return card_removed();
    }
    // Uses reader_ without a copy, unlike the card proxy, because this class does not clear the
    // member before it is destroyed.
    LocalReaderDevice::Transaction t(*reader_);
    {
        std::lock_guard g(mutex_);
        if (!valid_) return card_removed();
    }
    return f(credentials_.get());
}

std::uint32_t LocalCredentialsProxy::get_id(char** id) {
    return forward([&](ISecCredentials* c) { return c->get_id(id); });
}
std::uint32_t LocalCredentialsProxy::get_type(std::uint32_t& principal_type, std::int32_t& credential_type) {
    return forward([&](ISecCredentials* c) { return c->get_type(principal_type, credential_type); });
}
std::uint32_t LocalCredentialsProxy::list_objects_old(IBase** iterator, char** name, std::uint32_t& type) {
    std::uint32_t flags = 0;
    // Calls the newer list_objects and drops the flags, so both listing methods walk the same
    // entries.
    return forward([&](ISecCredentials* c) { return c->list_objects(iterator, name, type, flags); });
}
std::uint32_t LocalCredentialsProxy::export_(const char* unused, Buffer& out) {
    return forward([&](ISecCredentials* c) { return c->export_(unused, out); });
}
std::uint32_t LocalCredentialsProxy::import_(const Buffer& file) {
    return forward([&](ISecCredentials* c) { return c->import_(file); });
}
std::uint32_t LocalCredentialsProxy::register_object(const char* name, std::uint32_t type, IBase* object) {
    return forward([&](ISecCredentials* c) { return c->register_object(name, type, object); });
}
std::uint32_t LocalCredentialsProxy::unregister_object(const char* name, std::uint32_t type) {
    return forward([&](ISecCredentials* c) { return c->unregister_object(name, type); });
}
std::uint32_t LocalCredentialsProxy::register_provider(const char* name, ISecCredentialProvider* provider) {
    return forward([&](ISecCredentials* c) { return c->register_provider(name, provider); });
}
std::uint32_t LocalCredentialsProxy::unregister_provider(const char* name) {
    return forward([&](ISecCredentials* c) { return c->unregister_provider(name); });
}
std::uint32_t LocalCredentialsProxy::load_provider(const char* name, const char* class_name) {
    return forward([&](ISecCredentials* c) { return c->load_provider(name, class_name); });
}
std::uint32_t LocalCredentialsProxy::list_providers(IBase** iterator, char** name) {
    return forward([&](ISecCredentials* c) { return c->list_providers(iterator, name); });
}
std::uint32_t LocalCredentialsProxy::lookup_provider(const char* name, ISecCredentialProvider** out) {
    return forward([&](ISecCredentials* c) { return c->lookup_provider(name, out); });
}
std::uint32_t LocalCredentialsProxy::list_objects(IBase** iterator, char** name, std::uint32_t& type,
                                                  std::uint32_t& flags) {
    return forward([&](ISecCredentials* c) { return c->list_objects(iterator, name, type, flags); });
}

std::uint32_t LocalCredentialsProxy::lookup(const char* name, std::uint32_t type, IBase** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "lookup: no out parameter");
    *out = nullptr;
    // A null name is treated as an empty one, so strcasecmp below gets a valid string.
    const char* n = name ? name : "";
    return forward([&](ISecCredentials* c) -> std::uint32_t {
        // Answered here without asking the wrapped credentials, so the client gets the card proxy
        // and not the bare card. The comparison ignores case: "card" and "CARD" both match, but
        // only with this type.
        if (type == kCredSessionObject && strcasecmp(n, "card") == 0) {
            std::lock_guard g(mutex_);
            // The card proxy may have gone after forward made its check; invalidate clears card_
            // under this same mutex.
            if (!card_) return card_removed();
            return card_->query_interface(IBase::iid, reinterpret_cast<void**>(out));
        }
        sComMember<IBase> object;
        if (std::uint32_t rc = c->lookup(n, type, object.put())) return rc;
        // Only private keys get a proxy. An object of another type is returned as the credentials
        // gave it.
        if (type != kCredPrivateKey) return object->query_interface(IBase::iid, reinterpret_cast<void**>(out));
        std::lock_guard g(mutex_);
        // A key that was wrapped before gets its existing proxy. If two lookups give the same key
        // object, the first adds an entry and the second returns it, so keys_ still has one entry.
        // The mutex is held from this search to the insertion, so two threads cannot both add a
        // proxy for one key.
        for (const auto& k : keys_)
            if (k->wraps(object.get())) return k->query_interface(IBase::iid, reinterpret_cast<void**>(out));
        // An object that is listed as a private key but lacks this interface is refused, because
        // the proxy could not forward to it.
        sComMember<IAlgPrivateKey> key = object.query<IAlgPrivateKey>();
        if (!key) return VeskReportError(kSComNoInterface, "IAlgPrivateKey");
        auto* p = new (std::nothrow) LocalKeyProxy(reader_.get(), key.get());
        if (!p) return VeskReportError(E_NO_MEMORY, "lookup");
        sComMember<LocalKeyProxy> proxy;
        proxy.attach(p);
        try {
            // Stored before it is handed out, so a client does not get a key proxy that invalidate
            // cannot find. If the vector cannot grow, the exception becomes a result code and the
            // local member releases the proxy.
            keys_.push_back(proxy);
        } catch (...) {
            return VeskReportError(E_NO_MEMORY, "lookup");
        }
        return proxy->query_interface(IBase::iid, reinterpret_cast<void**>(out));
    });
}

// --- LocalKeyProxy -----------------------------------------------------------

LocalKeyProxy::LocalKeyProxy(LocalReaderDevice* reader, IAlgPrivateKey* key)
    : reader_(reader), key_(key), wrapped_(nullptr) {
    sComMember<IBase> base;
    // Only the address is kept. The temporary reference is released at the end of the constructor,
    // while key_ goes on holding the object. If the query fails, wrapped_ stays null and the key
    // is not recognised in later lookups.
    if (key->query_interface(IBase::iid, base.put_void()) == 0) wrapped_ = base.get();
}

// Offers the external authentication interface for every key, whether or not the wrapped key has
// it. A client learns that only from the result of query or external_auth.
std::uint32_t LocalKeyProxy::query_interface(const IID& id, void** out) {
    return query_interfaces<IAlgPrivateKey, IAlgKey, ISecCredentialExternalAuth>(this, id, out);
}

template <class F>
std::uint32_t LocalKeyProxy::forward(F&& f) {
    // The first check refuses a stopped key at once, without waiting for the device. The second,
    // made with the transaction held, catches a key that was stopped during the wait.
    if (!valid_) return key_invalidated(program());
    LocalReaderDevice::Transaction t(*reader_);
    if (!valid_) return key_invalidated(program());
    return f(key_.get());
}

std::uint32_t LocalKeyProxy::get_alg(IAlgAlgorithm** out) {
    return forward([&](IAlgPrivateKey* k) { return k->get_alg(out); });
}
std::uint32_t LocalKeyProxy::clone(IAlgKey** out) {
    return forward([&](IAlgPrivateKey* k) { return k->clone(out); });
}
std::uint32_t LocalKeyProxy::get_keysize(std::uint32_t& bits) {
    return forward([&](IAlgPrivateKey* k) { return k->get_keysize(bits); });
}
std::uint32_t LocalKeyProxy::get_data(Buffer& encoded) {
    return forward([&](IAlgPrivateKey* k) { return k->get_data(encoded); });
}
std::uint32_t LocalKeyProxy::get_public_key(IAlgPublicKey** out) {
    return forward([&](IAlgPrivateKey* k) { return k->get_public_key(out); });
}
// The signature object is bound to this proxy, so that its private-key step
// comes back through the reader's transaction mutex and the validity check.
std::uint32_t LocalKeyProxy::sign(const Buffer& algorithm, const Buffer& parameters, IAlgSign** out) {
    if (!out) return VeskReportError(E_INVALID_PARAMETER, "sign: no out parameter");
    *out = nullptr;
    // Not run through forward, because preparing the signature object does not call the wrapped
    // key here. This early check only saves the work for a key that is already stopped.
    if (!valid_) return key_invalidated(program());
    sComMember<IAlgSign> signer;
    // The algorithm is looked up by its encoded identifier and must be a signature algorithm.
    if (std::uint32_t rc = alg_from_id(algorithm, AlgType::signature, parameters, signer)) return rc;
    if (!signer) return VeskReportError(E_ALG_NOT_FOUND, "No signature algorithm");
    // Passing this and not key_ is what keeps later steps under the proxy's checks. On failure the
    // signer is released by its local holder and the caller's pointer stays null.
    if (std::uint32_t rc = signer->init_sign(this)) return rc;
    *out = signer.detach();
    return 0;
}
std::uint32_t LocalKeyProxy::unwrap(const Buffer& wrapped, Buffer& value) {
    return forward([&](IAlgPrivateKey* k) { return k->unwrap(wrapped, value); });
}
std::uint32_t LocalKeyProxy::encrypt(const Buffer& block, Buffer& result) {
    return forward([&](IAlgPrivateKey* k) { return k->encrypt(block, result); });
}
std::uint32_t LocalKeyProxy::get_info(const char* name, Buffer& value) {
    return forward([&](IAlgPrivateKey* k) { return k->get_info(name, value); });
}
std::uint32_t LocalKeyProxy::set_info(const char* name, const Buffer& value) {
    return forward([&](IAlgPrivateKey* k) { return k->set_info(name, value); });
}

// These reach the key like every other call, so they hold the mutex too.
std::uint32_t LocalKeyProxy::query(const char* name, std::uint32_t kind, std::uint32_t& flag) {
    return forward([&](IAlgPrivateKey* k) -> std::uint32_t {
        sComMember<ISecCredentialExternalAuth> ext;
        // The interface is asked of the wrapped key on each call, inside the transaction, and
        // released before the call ends. A failed query and a null result are both treated as not
        // supported.
        if (k->query_interface(ISecCredentialExternalAuth::iid, ext.put_void()) != 0 || !ext)
            return no_external_auth();
        return ext->query(name, kind, flag);
    });
}
std::uint32_t LocalKeyProxy::external_auth(const char* name, std::uint32_t kind, ISComAny** value) {
    return forward([&](IAlgPrivateKey* k) -> std::uint32_t {
        // Declared inside the lambda, so the interface is released while the transaction mutex is
        // still held.
        sComMember<ISecCredentialExternalAuth> ext;
        if (k->query_interface(ISecCredentialExternalAuth::iid, ext.put_void()) != 0 || !ext)
            return no_external_auth();
        return ext->external_auth(name, kind, value);
    });
}

} // namespace vesk::local_detail
