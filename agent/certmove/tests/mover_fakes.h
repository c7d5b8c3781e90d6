/*
 * Supplies what a mover test needs around the code under test: configuration values, certificates,
 * readers with cards, and a desktop state. A test makes a certificate with Openssl and puts it on
 * a card through FakeCards::insert; the mover then reaches it by open_reader, open_card and
 * identify. The fake manager, each reader and the desktop guard their changing state with a mutex
 * of their own, so a test may change them while another thread reads. Interface methods answer
 * with status codes, 0 for success, while the set-up helpers report failure as gtest failures.
 */
#pragma once
// What the mover's tests share: a root whose library finds the algorithm
// module, certificates made by openssl, and a fake card manager whose
// readers hold cards with real credentials objects.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/certmove/cert_mover.h"
#include "core/card/credentials/credentials.h"
#include "core/cert/x509obj/certificate.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/registry_config.h"
#include "core/runtime/startup/startup.h"
#include "platform/capi/sysstore/system_store.h"
#include "testing/command.h"
#include "testing/temp_root.h"

namespace vesk::agent::certmove::testing {

namespace fs = std::filesystem;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

// A failing ASSERT leaves only this function, which has to be void for it; the caller goes on,
// with the test already marked as failed.
inline void set_string(const char* company, const char* product, const char* name, const std::string& value) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, company, product, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    // The owner is set up before the next ASSERT, so the key is also released when that one
    // returns early.
    vyx::CfgKeyPtr key(raw);
    // The size counts the terminating NUL, so a value of "abc" is written as 4 bytes.
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeString, 0, 0, value.c_str(), std::uint32_t(value.size() + 1)),
              vyx::CfgOk);
}
inline void set_dword(const char* company, const char* product, const char* name, std::uint32_t value) {
    vyx::CfgKey raw = nullptr;
    ASSERT_EQ(vyx::CfgOpenKey(&raw, company, product, nullptr, vyx::CfgFlagWrite | vyx::CfgFlagCreate), vyx::CfgOk);
    vyx::CfgKeyPtr key(raw);
    // The value goes in by address with its own 4 bytes as the size; there is no terminator to
    // count, unlike in set_string.
    ASSERT_EQ(vyx::CfgSetValue(raw, name, vyx::CfgTypeDword, 0, 0, &value, sizeof value), vyx::CfgOk);
}

// A certificate made by openssl: its DER, openssl's SHA-1 fingerprint
// without colons, and the library's object.
struct TestCert {
    std::vector<std::uint8_t> der;
    std::string fingerprint;
    Ref<ICertCertificate> object;
};

// The openssl CLI in a scratch folder: keys and certificates by name.
class Openssl {
public:
    // A self-signed certificate (a CA when `ca`), its key kept as <stem>.key.
    TestCert self_signed(const std::string& stem, const std::string& subject, bool ca = false) {
        // -nodes leaves the key unencrypted, so openssl asks for no passphrase. basicConstraints
        // is written in both cases, so that the result does not hang on the default extensions of
        // the machine's openssl configuration.
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " + shell_quote(subject) +
            " -days 30 -keyout " + path(stem + ".key") + " -out " + path(stem + ".pem") +
            (ca ? " -addext basicConstraints=critical,CA:TRUE" : " -addext basicConstraints=CA:FALSE"));
        return load(stem);
    }
    // A certificate of a new key, issued by the certificate `issuer` made here.
    TestCert issued(const std::string& stem, const std::string& subject, const std::string& issuer) {
        // Issuing takes two steps: a request with a new key, then its signature with the issuer's
        // key. <issuer>.pem and <issuer>.key must already lie in the folder, so the issuer has to
        // be made first, by the same Openssl object.
        run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj " + shell_quote(subject) +
            " -keyout " + path(stem + ".key") + " -out " + path(stem + ".csr"));
        // The counter is raised before use: the first issued certificate gets serial 101, the next
        // 102, so no two issued by one object share a number.
        run("openssl x509 -req -in " + path(stem + ".csr") + " -CA " + path(issuer + ".pem") + " -CAkey " +
            path(issuer + ".key") + " -set_serial " + std::to_string(++serial_) + " -days 30 -out " +
            path(stem + ".pem"));
        return load(stem);
    }
    TestCert load(const std::string& stem) {
        run("openssl x509 -in " + path(stem + ".pem") + " -outform DER -out " + path(stem + ".der"));
        TestCert c;
        c.der = vesk::testing::read_file(dir_.path() / (stem + ".der"));
        // openssl prints a label, '=', then pairs such as AB:CD and a newline. Only what follows
        // '=' is kept, less colons and newline, which gives ABCD, the form the tests compare with
        // store thumbprints.
        std::string fp = run("openssl x509 -in " + path(stem + ".pem") + " -noout -fingerprint -sha1");
        for (char ch : fp.substr(fp.find('=') + 1))
            if (ch != ':' && ch != '\n') c.fingerprint += ch;
        Buffer b;
        EXPECT_EQ(b.assign(c.der.data(), c.der.size()), 0u);
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. The error
        // text is fetched only when the check fails.
        EXPECT_EQ(VeskLoadCertificate(&b, c.object.put()), 0u) << VeskGetErrorDesc();
        return c;
    }
    std::string run(const std::string& cmd) {
        int status = -1;
        // openssl writes progress and notices to stderr, which is dropped to keep test output
        // readable. The status starts at -1, so a command that never reports one counts as failed.
        const std::string out = run_command(cmd + " 2>/dev/null", &status);
        EXPECT_EQ(status, 0) << cmd;
        return out;
    }
    // The result is already quoted for the shell and fits command lines only; load() builds the
    // plain path itself to read the DER file.
    std::string path(const std::string& leaf) const { return shell_quote((dir_.path() / leaf).string()); }

private:
    // Files are named by stem alone, so a second certificate under the same stem overwrites the
    // first one's files. A TestCert loaded earlier keeps its own copy of the DER.
    vesk::testing::TempDir dir_;
    int serial_ = 100;
};

// Makes the fakes concrete without writing out each unused method: an unplanned call gets an error
// code and its out-parameters stay untouched. Commas inside the signature's parentheses do not
// split the macro argument.
#define FAKE_NOT_IMPLEMENTED(sig) \
    std::uint32_t sig override { return E_NOT_IMPLEMENTED; }

// A card: its credentials, and a hook that runs when it is read.
class FakeCard final : public ICardCard, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCard>(this, id, out);
    }
    std::uint32_t identify(ISecCredentials** out) override {
        // The hook runs before the credentials are looked at and with no reader lock held, as
        // open_card has released it by then. It can therefore change the credentials for this very
        // read, or pull the card with remove_card.
        if (on_identify) on_identify();
        if (!credentials) return E_CARD_UNKNOWN;
        credentials.copy_to(out);
        return 0;
    }
    FAKE_NOT_IMPLEMENTED(get_in_reader(char**))
    FAKE_NOT_IMPLEMENTED(get_card_name(char**))
    FAKE_NOT_IMPLEMENTED(get_card_life_cycle(std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(get_card_status(std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(present(std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(get_reader(ICardReader**))
    FAKE_NOT_IMPLEMENTED(get_card_number(char**))
    FAKE_NOT_IMPLEMENTED(pin_remain(std::uint8_t, std::uint16_t&))
    FAKE_NOT_IMPLEMENTED(pin_unblock_remain(std::uint8_t, std::uint16_t&))
    FAKE_NOT_IMPLEMENTED(pin_needed(std::uint8_t, std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(pin_needed_ex(std::uint32_t, std::uint32_t&, std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(pin_length(std::uint8_t, std::uint16_t&, std::uint16_t&))
    FAKE_NOT_IMPLEMENTED(pin_files(std::uint16_t&))
    FAKE_NOT_IMPLEMENTED(pin_change_status(std::uint8_t, std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(pin_change_date(std::uint8_t, TTime&))
    FAKE_NOT_IMPLEMENTED(verify_pin(const char*, std::uint8_t))
    FAKE_NOT_IMPLEMENTED(change_pin(const char*, const char*, std::uint8_t))
    FAKE_NOT_IMPLEMENTED(unblock_pin(const char*, const char*, std::uint8_t))
    FAKE_NOT_IMPLEMENTED(create_object(std::uint32_t, IBase**))
    FAKE_NOT_IMPLEMENTED(add_object(const char*, std::uint32_t, IBase*))
    FAKE_NOT_IMPLEMENTED(delete_object(const char*, std::uint32_t))
    FAKE_NOT_IMPLEMENTED(write())
    FAKE_NOT_IMPLEMENTED(get_card_issuer(IBase**))
    FAKE_NOT_IMPLEMENTED(get_card_device(ICardCardDevice**))
    FAKE_NOT_IMPLEMENTED(read_nadrix_file(Buffer&))
    FAKE_NOT_IMPLEMENTED(read_encrypted_pin(std::uint8_t, Buffer&))
    FAKE_NOT_IMPLEMENTED(read_mothercard_publickey(Buffer&))
    FAKE_NOT_IMPLEMENTED(set_pin_change_status(std::uint8_t, std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(verify_pin_pinpad(std::uint8_t))

    Ref<ISecCredentials> credentials; // null: the card cannot be read
    std::function<void()> on_identify;
};

// Holds one card at most. A card that was opened lives on through the reference open_card gave
// out, even after it is replaced or removed here.
class FakeReader final : public ICardReader, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReader>(this, id, out);
    }
    std::uint32_t reader_type(std::uint32_t& type) override {
        type = 0;
        return 0;
    }
    std::uint32_t card_present(std::uint32_t& present) override {
        std::lock_guard g(lock);
        // Presence means only that a card is set: one with null credentials still counts as
        // present and fails later, in identify.
        present = card ? 1 : 0;
        return 0;
    }
    std::uint32_t open_card(ICardCard** out) override {
        std::lock_guard g(lock);
        if (!card) return E_CARD_NO_CARD;
        // The caller's reference is taken under the lock. Otherwise remove_card on another thread
        // could drop the last one between the check and the hand-over.
        card->add_ref();
        *out = card.get();
        return 0;
    }
    FAKE_NOT_IMPLEMENTED(get_name(char**))
    FAKE_NOT_IMPLEMENTED(get_server(ICardCardServer**))
    FAKE_NOT_IMPLEMENTED(driver_name(char**))
    FAKE_NOT_IMPLEMENTED(locked(std::uint32_t&))
    FAKE_NOT_IMPLEMENTED(get_info(std::uint32_t, Buffer&))

    std::mutex lock; // guards card
    sComMember<FakeCard> card;
};

#undef FAKE_NOT_IMPLEMENTED

// The readers of the fake card manager, by name, in insertion order.
class FakeCards final : public CardAccess {
public:
    std::uint32_t register_callback(const char*, ICardCallback* callback) override {
        std::lock_guard g(lock_);
        // There is room for one callback: a later registration replaces it, whatever the name. No
        // reference is taken, so the object must stay alive until it is unregistered.
        callback_ = callback;
        return 0;
    }
    std::uint32_t unregister_callback(const char*) override {
        std::lock_guard g(lock_);
        callback_ = nullptr;
        return 0;
    }
    std::uint32_t reader_count(std::uint16_t& count) override {
        std::lock_guard g(lock_);
        count = std::uint16_t(readers_.size());
        return 0;
    }
    std::uint32_t list_readers(std::vector<std::string>& names) override {
        std::lock_guard g(lock_);
        names.clear();
        for (auto& [n, r] : readers_) names.push_back(n);
        return 0;
    }
    std::uint32_t open_reader(const char* name, ICardReader** out) override {
        std::lock_guard g(lock_);
        // The first match wins. add_reader does not check for duplicates: of two readers with one
        // name both are listed, but only the first can be opened.
        for (auto& [n, r] : readers_)
            if (n == name) {
                r->add_ref();
                *out = r.get();
                return 0;
            }
        return VeskReportError(E_READER_NOT_FOUND, "%s", name);
    }

    // The returned reference survives growth of the vector, which holds pointers to the readers,
    // and ends with drop_reader unless someone else holds the reader. No event is sent; a test
    // fires it through callback().
    FakeReader& add_reader(const std::string& name) {
        std::lock_guard g(lock_);
        readers_.emplace_back(name, sComMember<FakeReader>::adopt(new FakeReader));
        return *readers_.back().second;
    }
    void drop_reader(const std::string& name) {
        std::lock_guard g(lock_);
        // Removes every reader of that name, and does nothing for an unknown one. A reader opened
        // before stays alive through its caller's reference.
        std::erase_if(readers_, [&](auto& e) { return e.first == name; });
    }
    // A card of these objects (name, type, certificate) in the reader.
    FakeCard& insert(FakeReader& reader, const std::vector<std::tuple<std::string, std::uint32_t, ICertCertificate*>>& objects) {
        // The card is filled completely before it goes into the reader, so no other thread can
        // open it with half of its objects.
        auto card = sComMember<FakeCard>::adopt(new FakeCard);
        EXPECT_EQ(VeskCreateCredentials("card", 0, 0, card->credentials.put()), 0u);
        for (auto& [name, type, cert] : objects)
            EXPECT_EQ(card->credentials->register_object(name.c_str(), type, cert), 0u) << name;
        std::lock_guard g(reader.lock);
        reader.card = card;
        // The local pointer ends here, so the reference is good only while the reader, or someone
        // who opened the card, still holds it.
        return *card;
    }
    void remove_card(FakeReader& reader) {
        std::lock_guard g(reader.lock);
        reader.card = nullptr;
    }
    // Null when nothing is registered. The lock is free again on return, so the callback can call
    // back into this object without a deadlock.
    ICardCallback* callback() {
        std::lock_guard g(lock_);
        return callback_;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, sComMember<FakeReader>>> readers_;
    ICardCallback* callback_ = nullptr;
};

// A desktop whose state the test sets; a watch hears every change.
class FakeDesktop final : public WorkstationProbe {
public:
    WorkstationState state() override {
        std::lock_guard g(lock_);
        return state_;
    }
    // The listeners are copied under the lock and called after it is released: one that asks for
    // state() or drops its watch would otherwise block on the same mutex. They run on the caller's
    // thread before set() returns, even when the state is the same as before.
    void set(WorkstationState s) {
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard g(lock_);
            state_ = s;
            for (auto& [id, f] : listeners_) listeners.push_back(f);
        }
        for (auto& f : listeners) f();
    }
    // The listener stays registered as long as the returned watch lives. The watch keeps a plain
    // reference to the desktop, which must outlive it.
    std::unique_ptr<Watch> watch(std::function<void()> changed) override {
        std::lock_guard g(lock_);
        // Numbers only go up, so a watch can erase no entry but its own, and the map calls
        // listeners in the order they registered.
        const int id = ++next_;
        listeners_[id] = std::move(changed);
        return std::make_unique<Listening>(*this, id);
    }

private:
    struct Listening final : Watch {
        Listening(FakeDesktop& d, int id) : d(d), id(id) {}
        ~Listening() override {
            std::lock_guard g(d.lock_);
            d.listeners_.erase(id);
        }
        FakeDesktop& d;
        int id;
    };
    std::mutex lock_;
    WorkstationState state_ = WS_UNLOCKED;
    std::map<int, std::function<void()>> listeners_;
    int next_ = 0;
};

// Each test: its own root, the library started with the algorithm module.
class MoverTest : public vesk::testing::RootedTest {
protected:
    void SetUp() override {
        const fs::path plugin(VESK_ALG_MODULE_PATH);
        // Both values must be written before VeskInitialize runs. The module path is split for
        // them: /opt/m/alg.so would give the folder /opt/m and the bare name alg.
        set_string("Qorvel", "Vesk", "InstallDir", plugin.parent_path().string());
        set_string("Qorvel", "Vesk", "Modules", plugin.stem().string());
        ASSERT_EQ(VeskInitialize(0), 0u) << VeskGetErrorDesc();
        // gtest calls TearDown even after a failed ASSERT in SetUp, so this flag keeps
        // VeskShutdown paired with a start that succeeded.
        started_ = true;
        ASSERT_EQ(my_.open("MY"), 0u);
    }
    void TearDown() override {
        if (started_) VeskShutdown();
    }
    std::vector<sysstore::StoredCertificate> store(const char* name) {
        // A new SystemStore is opened on each call, apart from my_ and from the store object under
        // test.
        sysstore::SystemStore s;
        EXPECT_EQ(s.open(name), 0u);
        std::vector<sysstore::StoredCertificate> all;
        EXPECT_EQ(s.enumerate(all), 0u);
        return all;
    }
    // Waits (bounded) until the condition holds.
    static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // The steady clock keeps the limit right when the wall clock is changed during the test.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One more check after the deadline catches a condition that came true during the last
        // sleep; with a limit of zero it is the only check.
        return f();
    }

    bool started_ = false;
    sysstore::SystemStore my_;
    Openssl openssl_;
};

} // namespace vesk::agent::certmove::testing
