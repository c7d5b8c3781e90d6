/*
 * Declares the objects that stand between clients and card readers: a server that holds readers
 * and event sinks, a reader that wraps one device, and proxies for a card, its credentials and its
 * private keys. A client goes from server to reader to card, then through identify to credentials
 * and through lookup to a key. The proxies of one reader share its transaction mutex, so the calls
 * they forward run one at a time. Invalidation takes the same path downwards: the card proxy stops
 * its credentials proxy, which stops the key proxies it made.
 */
#pragma once
// Private to the in-process card server: the server, its reader object and
// the three proxies.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/card/card_interfaces.h"
#include "core/card/credentials/credentials.h"
#include "core/card/local/local_card_server.h"
#include "core/runtime/alg/alg_interfaces.h"

namespace vesk::local_detail {

// Declared ahead because the classes refer to each other: the reader points to its server and
// caches a card proxy, while each proxy holds the reader.
class LocalCardServer;
class LocalCardProxy;
class LocalCredentialsProxy;
class LocalKeyProxy;

// One reader as clients see it. It has two mutexes so that state such as the present flag can be
// guarded apart from device calls, which may hold the transaction mutex for long.
class LocalReaderDevice final : public ICardReader, public sComBase {
public:
    LocalReaderDevice(LocalCardServer* server, std::string name, ICardReaderDevice* device);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t reader_type(std::uint32_t& type) override;
    std::uint32_t get_name(char** name) override;
    std::uint32_t card_present(std::uint32_t& present) override;
    std::uint32_t open_card(ICardCard** out) override;
    std::uint32_t get_server(ICardCardServer** out) override;
    std::uint32_t driver_name(char** name) override;
    std::uint32_t locked(std::uint32_t& locked) override;
    std::uint32_t get_info(std::uint32_t code, Buffer& out) override;

    // Holds the reader's transaction mutex for a scope.
    class Transaction {
    public:
        // Keeps only a plain reference to the reader, so the caller must hold a counted reference
        // for the whole scope. It is not copyable because each destructor gives up one hold on the
        // mutex.
        explicit Transaction(LocalReaderDevice& r);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

    private:
        LocalReaderDevice& r_;
    };

    // Needs no lock, since name_ is const and set once in the constructor.
    const std::string& name() const noexcept { return name_; }
    bool present();
    bool hidden();
    // Stores the flag; true when it changed.
    bool store_hidden(bool hidden);
    // Under the state mutex: the cached card proxy is invalidated (with its
    // credentials and keys) and released.
    void drop_card();
    // Out of service for good: not present, card dropped, server forgotten.
    void detach();
    // The existing device's stop, then the new device in its place.
    void replace_device(ICardReaderDevice* device);
    void stop_step();
    void start_step();
    // Reads the reader's own const copy of the options, so it takes no lock and its answer stays
    // the same for the reader's whole life.
    bool program() const noexcept { return options_.outer != nullptr; }

private:
    // Private, so a reader ends through its reference count and cannot be deleted directly or
    // placed on the stack.
    ~LocalReaderDevice() override;
    template <class F>
    std::uint32_t with_device(F&& f);

    // Both mutexes are recursive, so a thread that is already inside a transaction can start a
    // nested one without blocking itself.
    std::recursive_mutex state_;
    std::recursive_mutex transaction_;
    int held_ = 0; // depth of the transaction mutex (guarded by it)
    const std::string name_;
    // The server's list holds counted references to its readers; a counted pointer back would form
    // a cycle that keeps both alive.
    LocalCardServer* server_; // not counted; null once detached (guarded by state_)
    sComMember<ICardReaderDevice> device_; // guarded by transaction_
    // The cached proxy holds a counted reference back to this reader. That cycle lasts until the
    // proxy is invalidated, which is when it gives up its reader.
    sComMember<LocalCardProxy> card_;      // guarded by state_
    bool present_ = true;
    bool hidden_ = false;
    const LocalServerOptions options_; // the server's, fixed before any reader exists
};

// The list of readers and the place where their events arrive. Drivers report through add_reader,
// remove_reader, reader_event, card_in and card_out, and clients come in through the methods above
// those.
class LocalCardServer final : public ICardCardServerEx, public sComBase {
public:
    LocalCardServer() = default;

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t connect_manager(ICardCallback* sink) override;
    std::uint32_t disconnect_manager(ICardCallback* sink) override;
    std::uint32_t get_reader_count(std::uint16_t& count) override;
    std::uint32_t list_readers(IBase** iterator, std::uint32_t& type, char** name) override;
    std::uint32_t open_reader(const char* name, std::uint32_t quiet, ICardReader** out) override;
    std::uint32_t open_reader_excl(const char* name, ICardReader** out) override;
    std::uint32_t open_reader_with_card(const char* card_number, std::uint32_t quiet, ICardReader** out) override;
    std::uint32_t refresh_readers(std::uint32_t flags) override;
    std::uint32_t stop_readers() override;
    std::uint32_t start_readers() override;

    std::uint32_t add_reader(const char* name, ICardReaderDevice* device) override;
    std::uint32_t remove_reader(const char* name) override;
    std::uint32_t reader_event(const char* name, std::uint32_t code) override;
    std::uint32_t card_in(const char* name) override;
    std::uint32_t card_out(const char* name) override;

    // The span does not own the factories, so the caller's array must stay alive until this
    // returns.
    std::uint32_t start(ICardCallback* callback, std::span<const ReaderDriverFactory> drivers);
    void configure(const LocalServerOptions& options);
    // Returns a copy, so the caller can go on using it without the server lock.
    LocalServerOptions options();

private:
    ~LocalCardServer() override;

    // The result is a counted reference, so the reader stays alive even if it is taken off the
    // list after the lock is released.
    sComMember<LocalReaderDevice> find_locked(const char* name);
    // A counted copy of the list, which a caller can walk without the server lock while readers
    // come and go.
    std::vector<sComMember<LocalReaderDevice>> readers_snapshot();
    // Sends an event to every sink, with no lock held; a failing sink is
    // disconnected.
    void dispatch(std::uint32_t kind, const std::string& name, std::uint32_t code = 0);
    void set_hidden(LocalReaderDevice* reader, bool hidden);

    std::recursive_mutex lock_;
    std::uint16_t count_ = 0;
    std::vector<sComMember<ICardReaderDriver>> drivers_;
    std::vector<sComMember<LocalReaderDevice>> readers_;
    std::vector<sComMember<ICardCallback>> sinks_;
    LocalServerOptions options_;
};

// Stands in for one inserted card. Once invalidated it stays so, because nothing sets valid_ back
// to true; a card put in later needs a new proxy.
class LocalCardProxy final : public ICardCard, public sComBase {
public:
    LocalCardProxy(LocalReaderDevice* reader, ICardCard* card);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    // Nearly all of these go through forward. The exceptions are present and get_reader, which do
    // not touch the card, and identify, which has its own locking to fill the cache.
    std::uint32_t get_in_reader(char** reader) override;
    std::uint32_t get_card_name(char** name) override;
    std::uint32_t get_card_life_cycle(std::uint32_t& state) override;
    std::uint32_t get_card_status(std::uint32_t& status) override;
    std::uint32_t present(std::uint32_t& present) override;
    std::uint32_t get_reader(ICardReader** out) override;
    std::uint32_t get_card_number(char** number) override;
    std::uint32_t identify(ISecCredentials** out) override;
    std::uint32_t pin_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_unblock_remain(std::uint8_t pin, std::uint16_t& remain) override;
    std::uint32_t pin_needed(std::uint8_t pin, std::uint32_t& needed) override;
    std::uint32_t pin_needed_ex(std::uint32_t kind, std::uint32_t& auth_needed, std::uint32_t& sign_needed) override;
    std::uint32_t pin_length(std::uint8_t pin, std::uint16_t& min, std::uint16_t& max) override;
    std::uint32_t pin_files(std::uint16_t& count) override;
    std::uint32_t pin_change_status(std::uint8_t pin, std::uint32_t& status) override;
    std::uint32_t pin_change_date(std::uint8_t pin, TTime& when) override;
    std::uint32_t verify_pin(const char* pin, std::uint8_t reference) override;
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t reference) override;
    std::uint32_t unblock_pin(const char* unblock_code, const char* new_pin, std::uint8_t reference) override;
    std::uint32_t create_object(std::uint32_t type, IBase** out) override;
    std::uint32_t add_object(const char* name, std::uint32_t type, IBase* object) override;
    std::uint32_t delete_object(const char* name, std::uint32_t type) override;
    std::uint32_t write() override;
    std::uint32_t get_card_issuer(IBase** out) override;
    std::uint32_t get_card_device(ICardCardDevice** out) override;
    std::uint32_t read_nadrix_file(Buffer& out) override;
    std::uint32_t read_encrypted_pin(std::uint8_t pin, Buffer& out) override;
    std::uint32_t read_mothercard_publickey(Buffer& out) override;
    std::uint32_t set_pin_change_status(std::uint8_t pin, std::uint32_t& status) override;
    std::uint32_t verify_pin_pinpad(std::uint8_t pin) override;

    // The card or its reader went: this proxy, its credentials proxy and
    // every key proxy made from it stop working at once.
    void invalidate();
    // Called by the credentials proxy for lookup("card", 7).
    bool valid();

private:
    ~LocalCardProxy() override;
    // A template defined in local_proxies.cpp, so it can be used from that source file only.
    template <class F>
    std::uint32_t forward(F&& f);

    // forward holds this just long enough to check validity and copy the reader, but identify
    // keeps it during the card's own identify call.
    std::recursive_mutex mutex_;
    bool valid_ = true;
    // Null after invalidate, so it must be read under mutex_ and only after valid_ was found true.
    sComMember<LocalReaderDevice> reader_;
    // Kept after invalidate, so a call already running on the card still has its object.
    sComMember<ICardCard> card_;
    // Filled by the first successful identify and emptied by invalidate.
    sComMember<LocalCredentialsProxy> credentials_;
};

// Wraps a card's credentials and remembers each key proxy it hands out, so that all of them can be
// stopped together.
class LocalCredentialsProxy final : public ISecCredentials, public sComBase {
public:
    LocalCredentialsProxy(LocalReaderDevice* reader, LocalCardProxy* card, ISecCredentials* credentials);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

    std::uint32_t get_id(char** id) override;
    std::uint32_t get_type(std::uint32_t& principal_type, std::int32_t& credential_type) override;
    std::uint32_t lookup(const char* name, std::uint32_t type, IBase** out) override;
    std::uint32_t list_objects_old(IBase** iterator, char** name, std::uint32_t& type) override;
    std::uint32_t export_(const char* unused, Buffer& out) override;
    std::uint32_t import_(const Buffer& file) override;
    std::uint32_t register_object(const char* name, std::uint32_t type, IBase* object) override;
    std::uint32_t unregister_object(const char* name, std::uint32_t type) override;
    std::uint32_t register_provider(const char* name, ISecCredentialProvider* provider) override;
    std::uint32_t unregister_provider(const char* name) override;
    std::uint32_t load_provider(const char* name, const char* class_name) override;
    std::uint32_t list_providers(IBase** iterator, char** name) override;
    std::uint32_t lookup_provider(const char* name, ISecCredentialProvider** out) override;
    std::uint32_t list_objects(IBase** iterator, char** name, std::uint32_t& type, std::uint32_t& flags) override;

    // Marks every key proxy invalid and forgets the card proxy.
    void invalidate();

private:
    ~LocalCredentialsProxy() override;
    template <class F>
    std::uint32_t forward(F&& f);

    std::recursive_mutex mutex_;
    bool valid_ = true;
    sComMember<LocalReaderDevice> reader_;
    LocalCardProxy* card_; // not counted (the card proxy holds this one); null once invalidated
    sComMember<ISecCredentials> credentials_;
    // Entries stay until this proxy is destroyed, even when the client has released its key, so
    // that a later lookup of the same key finds the same proxy.
    std::vector<sComMember<LocalKeyProxy>> keys_;
};

// Wraps one private key. Its valid flag is atomic rather than guarded by a mutex, so the
// credentials proxy can stop it without waiting for a running key operation.
class LocalKeyProxy final : public IAlgPrivateKey, public ISecCredentialExternalAuth, public sComBase {
public:
    LocalKeyProxy(LocalReaderDevice* reader, IAlgPrivateKey* key);

    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override;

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

    std::uint32_t query(const char* name, std::uint32_t kind, std::uint32_t& flag) override;
    std::uint32_t external_auth(const char* name, std::uint32_t kind, ISComAny** value) override;

    // Compares addresses only; it neither calls the key nor takes a lock.
    bool wraps(IBase* object) const noexcept { return wrapped_ == object; }
    // Works after invalidation too, because a key proxy keeps its reader until it is destroyed.
    bool program() const noexcept { return reader_->program(); }
    void invalidate() noexcept { valid_ = false; }

private:
    ~LocalKeyProxy() override = default;
    template <class F>
    std::uint32_t forward(F&& f);

    std::atomic<bool> valid_{true};
    sComMember<LocalReaderDevice> reader_;
    sComMember<IAlgPrivateKey> key_;
    // Not counted. key_ keeps the object alive, so its address cannot be reused by another object
    // while this proxy exists.
    const IBase* wrapped_; // the key's IBase, to recognise it again
};

} // namespace vesk::local_detail
