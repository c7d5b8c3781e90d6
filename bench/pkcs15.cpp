// The PKCS#15 profile's open beside OpenSC on one simulated card: a MyEID
// model that the simulator's personaliser filled (two keys, their
// certificates, two CA certificates, two PINs) in a private pcscd's vpcd
// reader. Cold: the card's registry cache emptied before each open; warm:
// the cache left from the open before. The anchor is `pkcs15-tool
// --list-certificates` on the same card (a whole run of the program, its
// own PKCS#15 binding without file caching). Each line also gives the APDUs
// one open sent, ours and OpenSC's. "pkcs15 signature" times one signature
// of the authentication key through the profile (its PIN verified once)
// beside `pkcs15-crypt --sign` on the same card, with the APDUs of one
// signature (both must make the same bytes); "ratio -" when OpenSC's driver
// does not sign on the model.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "bench/bench_card_server.h"
#include "bench/bench_util.h"
#include "cardserver/pcsc/pcsc.h"
#include "cardserver/pkcs15/pkcs15_card.h"
#include "cardserver/server/card_detect.h"
#include "core/runtime/os/registry_config.h"
#include "testing/cardsim/key_card_model.h"
#include "testing/cardsim/pkcs15_personaliser.h"
#include "testing/cardsim/vicc.h"
#include "testing/command.h"

namespace {

// Keeps the reader device the driver reports.
class DeviceServer final : public vesk::bench::NullCardServer {
public:
    std::uint32_t add_reader(const char* name, vesk::ICardReaderDevice* d) override {
        std::lock_guard<std::mutex> g(lock);
        // Only the first reader is kept; others are accepted with 0 and ignored.
        if (name == vesk::cardsim::PrivatePcscd::reader_name(0)) device = d;
        return 0;
    }
    std::uint32_t card_in(const char* name) override {
        std::lock_guard<std::mutex> g(lock);
        // Set once and not cleared by card_out, so the waiting loop in main cannot miss the card.
        if (name == vesk::cardsim::PrivatePcscd::reader_name(0)) present = true;
        return 0;
    }
    std::uint32_t card_out(const char*) override { return 0; }

    // Guards device and present, which the driver's calls set while main waits for them.
    std::mutex lock;
    sComMember<vesk::ICardReaderDevice> device;
    bool present = false;

private:
    ~DeviceServer() override = default;
};

void clear_registry_cache() {
    vyx::CfgKey k = nullptr;
    // A key that cannot be opened ends the call quietly: before the first open there may be no
    // cache to clear.
    if (vyx::CfgOpenKey(&k, "Qorvel", "Vesk", nullptr, vyx::CfgFlagWrite) != vyx::CfgOk) return;
    vyx::CfgKeyPtr key(k);
    (void)vyx::CfgDeleteTree(k, "Pkcs15Cache");
}

} // namespace

int main() {
    char tmpl[] = "/tmp/bench-pkcs15-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path folder = tmpl;
    ::setenv("VESK_ROOT", tmpl, 1);
    const std::string conf = (folder / "opensc.conf").string();
    // Without file caching each pkcs15-tool run has to read the card again. The commands below
    // find this file through OPENSC_CONF.
    std::ofstream(conf) << "app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n";
    int status = 0;
    {
        // The inner block ends the daemon and everything that uses it before the folder, which
        // also holds the daemon's files, is removed.
        vesk::cardsim::PrivatePcscd pcscd(folder / "pcscd");
        if (std::string why = pcscd.start(); !why.empty()) {
            std::fprintf(stderr, "bench_pkcs15: %s\n", why.c_str());
            return 1;
        }
        // Kept beyond the making of the card, because the signature part needs its pin1 for the
        // profile and for pkcs15-crypt.
        const vesk::cardsim::ModelOptions options = vesk::cardsim::pkcs15_card_options();
        auto model = vesk::cardsim::personalised_myeid(options);
        if (!model) return 1;
        // Tells the card's thread to end. The thread refers to this flag, the model and pcscd, so
        // all three must live until the join.
        volatile bool stop = false;
        std::thread vicc([&] { (void)vesk::cardsim::serve_vicc(*model, pcscd.port(), 20000, &stop); });

        sComMember<DeviceServer> server;
        server.attach(new DeviceServer);
        sComMember<vesk::ICardReaderDriver> driver;
        (void)vesk::pcsc::PcscDriverCreate(server.get(), driver.put());
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard<std::mutex> g(server->lock);
                // Both are needed, since a reader can be reported before its card.
                if (server->present && server->device) break;
            }
            // Sleeps after the lock is released, so the driver's calls can get in. 300 rounds of
            // 50 ms make about 15 seconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sComMember<vesk::ICardReaderDevice> reader = server->device;
        sComMember<vesk::ICardCardDevice> device;
        if (!reader || vesk::make_card_device(vesk::kDeviceAventra, reader.get(), server.get(), device.put())) return 1;

        const std::uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
        vesk::Buffer aid_buffer;
        (void)aid_buffer.assign(aid, sizeof aid);
        // One open as the card server makes it: the application found by
        // detection, a new profile opened over the devices.
        std::uint64_t apdus = 0;
        auto open_once = [&] {
            // Comes before the APDU count is read, so the selection costs time in the figure but
            // its APDUs are not in the count.
            if (reader->power_up() || device->select_aid_cmd(aid_buffer)) status = 1;
            (void)reader->power_down();
            const std::uint64_t before = model->log().count();
            vesk::ICardCardProfile* p = nullptr;
            (void)vesk::CreatePkcs15Profile(server.get(), &p);
            // A failure only sets the exit status; the remaining figures are still measured and
            // printed.
            if (p->open(reader.get(), device.get())) status = 1;
            // Released before the count is taken, so whatever APDUs the release may send belong to
            // this open, and the next open starts with a new profile.
            p->release();
            apdus = model->log().count() - before;
        };
        const double cold = vesk::bench::seconds_per_call(
            [&] {
                // Emptied inside the timed function, because each open fills the cache again; the
                // clearing is therefore part of the cold time.
                clear_registry_cache();
                open_once();
            },
            1, 9);
        // open_once overwrites apdus each time, so the count of the last cold open is saved before
        // the warm ones run.
        const std::uint64_t cold_apdus = apdus;
        // The last cold open left the cache filled, so even the first of these opens is warm.
        const double warm = vesk::bench::seconds_per_call(open_once, 1, 9);
        const std::uint64_t warm_apdus = apdus;

        std::uint64_t opensc_apdus = 0;
        const double opensc = vesk::bench::seconds_per_call(
            [&] {
                // Read around the whole run of the program, so every APDU between its start and
                // its exit counts.
                const std::uint64_t before = model->log().count();
                int rc = 0;
                (void)vesk::testing::run_command(
                    "OPENSC_CONF=" + vesk::testing::shell_quote(conf) +
                        " pkcs15-tool --reader 0 --list-certificates >/dev/null 2>&1",
                    &rc);
                if (rc) status = 1;
                opensc_apdus = model->log().count() - before;
            },
            1, 5);
        // The ratio is our time over OpenSC's, so below 1 means ours is faster: 20 ms beside 80 ms
        // gives 0.250. The casts match %llu, as std::uint64_t can be another type of the same
        // size.
        auto line = [&](const char* figure, double ours, std::uint64_t our_apdus) {
            std::printf("%s  ours %.6g ms  pkcs15-tool --list-certificates %.6g ms  ratio %.3f  apdus %llu %llu\n",
                        figure, ours * 1e3, opensc * 1e3, ours / opensc, static_cast<unsigned long long>(our_apdus),
                        static_cast<unsigned long long>(opensc_apdus));
        };
        line("pkcs15 cold open", cold, cold_apdus);
        line("pkcs15 warm open", warm, warm_apdus);

        {
            if (reader->power_up() || device->select_aid_cmd(aid_buffer)) status = 1;
            (void)reader->power_down();
            vesk::ICardCardProfile* p = nullptr;
            (void)vesk::CreatePkcs15Profile(server.get(), &p);
            sComMember<vesk::ICardCardProfile> profile;
            // Takes over the reference that CreatePkcs15Profile gave, so the block's end releases
            // it and no release call is needed as in open_once.
            profile.attach(p);
            // The cast is unchecked, so it holds only as long as CreatePkcs15Profile makes a
            // Pkcs15Card.
            auto& card = *static_cast<vesk::Pkcs15Card*>(p);
            sComMember<vesk::ISecCredentials> creds;
            sComMember<IBase> object;
            sComMember<vesk::IAlgPrivateKey> key;
            // Each step needs the one before it: the open profile, the verified PIN, the
            // credentials, the object found in them and its private key interface. The first
            // failure skips the signature figures; those of the opens are already printed.
            if (p->open(reader.get(), device.get()) || card.verify_pin(options.pin1.c_str(), 1) ||
                card.identify(creds.put()) || card.lookup("auth", 2, object.put()) ||
                object->query_interface(vesk::IAlgPrivateKey::iid, reinterpret_cast<void**>(key.put()))) {
                status = 1;
            } else {
                // A PKCS#1 type 1 block over a SHA-256 digest.
                vesk::Buffer block;
                (void)block.resize(128);
                static const std::uint8_t info[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
                // 19 bytes of info and 32 of digest make t 51. In the 128-byte block the 0xFF
                // padding then takes 74 bytes, at 2 to 75, the zero stands at 76, info at 77 to 95
                // and the digest at 96 to 127. The block's length must equal the key's modulus
                // length.
                const std::size_t t = sizeof info + 32;
                block.data[0] = 0x00;
                block.data[1] = 0x01;
                std::memset(block.data + 2, 0xFF, 128 - 3 - t);
                block.data[128 - t - 1] = 0x00;
                std::memcpy(block.data + 128 - t, info, sizeof info);
                std::memset(block.data + 128 - 32, 0x5A, 32);
                std::uint64_t sign_apdus = 0;
                std::string our_sig;
                const double ours = vesk::bench::seconds_per_call(
                    [&] {
                        const std::uint64_t before = model->log().count();
                        vesk::Buffer sig;
                        // The block is already padded, so this is the bare private key operation
                        // on it. The PIN was verified above and is in neither the time nor the
                        // count.
                        if (key->encrypt(block, sig)) status = 1;
                        // Keeps the last signature for the comparison with OpenSC's below.
                        our_sig.assign(reinterpret_cast<const char*>(sig.data), sig.size);
                        sign_apdus = model->log().count() - before;
                    },
                    3, 9);
                const std::string digest = (folder / "digest.bin").string(), sig = (folder / "sig.bin").string();
                // The same 32 bytes as the digest in the block, or the two signatures could not
                // match. The unnamed stream closes with the statement, before pkcs15-crypt reads
                // the file.
                std::ofstream(digest, std::ios::binary) << std::string(32, '\x5A');
                std::uint64_t opensc_sign_apdus = 0;
                // Holds the exit code of the last run. Unlike a failed listing, a failure here
                // does not fail the bench: it only changes the printed line.
                int opensc_rc = 0;
                // pkcs15-crypt gets the bare digest and adds the header and padding itself. Each
                // run is a whole process that is handed the PIN anew.
                const double theirs = vesk::bench::seconds_per_call(
                    [&] {
                        const std::uint64_t before = model->log().count();
                        (void)vesk::testing::run_command(
                            "OPENSC_CONF=" + vesk::testing::shell_quote(conf) +
                                " pkcs15-crypt --reader 0 --sign --pkcs1 --sha-256 --key 45 --pin " + options.pin1 +
                                " --input " + vesk::testing::shell_quote(digest) + " --output " +
                                vesk::testing::shell_quote(sig) + " >/dev/null 2>&1",
                            &opensc_rc);
                        opensc_sign_apdus = model->log().count() - before;
                    },
                    1, 5);
                // PKCS#1 v1.5 is deterministic: both must give the same bytes.
                std::ifstream sig_file(sig, std::ios::binary);
                // The extra parentheses around the first iterator keep this from being parsed as a
                // function declaration.
                const std::string their_sig((std::istreambuf_iterator<char>(sig_file)), std::istreambuf_iterator<char>());
                // Compared only after a successful run, as otherwise there may be no signature
                // file and their_sig would be empty.
                if (opensc_rc == 0 && their_sig != our_sig) {
                    std::fprintf(stderr, "bench_pkcs15: pkcs15-crypt --sign made another signature than the profile\n");
                    status = 1;
                }
                if (opensc_rc == 0) {
                    std::printf("pkcs15 signature  ours %.6g ms  pkcs15-crypt --sign %.6g ms  ratio %.3f  apdus %llu %llu\n",
                                ours * 1e3, theirs * 1e3, ours / theirs, static_cast<unsigned long long>(sign_apdus),
                                static_cast<unsigned long long>(opensc_sign_apdus));
                } else {
                    std::printf("pkcs15 signature  ours %.6g ms  pkcs15-crypt --sign -  ratio -  apdus %llu -\n",
                                ours * 1e3, static_cast<unsigned long long>(sign_apdus));
                }
            }
        }

        // Taken down from the top: the card device, its reader and the driver go while the
        // simulated card and the daemon still answer them.
        device.reset();
        reader.reset();
        driver.reset();
        // Must come before the join, which waits for serve_vicc to return.
        stop = true;
        vicc.join();
        pcscd.stop();
    }
    std::filesystem::remove_all(folder);
    return status;
}
