#pragma once
// A family model behind a real pcscd (test code only): a private pcscd whose
// vpcd reader holds the model, served from this process; the PC/SC driver
// over it; card detection with the built-in tables; and the key operation in
// the order the PKCS#15 profile uses (key directory, PIN, key file, key
// number, RSA). Stops everything when it goes, also on failure.
#include <thread>

#include "cardserver/pcsc/tests/pcsc_test_util.h"
#include "cardserver/server/card_detect.h"
#include "testing/cardsim/driver_rig.h"
#include "testing/cardsim/vicc.h"

namespace vesk::cardsim {

class PcscdRig {
public:
    explicit PcscdRig(const std::filesystem::path& folder) : pcscd_(folder / "pcscd") {}
    ~PcscdRig() {
        device_.reset();
        profile_.reset();
        driver_.reset();
        if (server_) server_->drop_devices();
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        pcscd_.stop();
    }
    PcscdRig(const PcscdRig&) = delete;
    PcscdRig& operator=(const PcscdRig&) = delete;

    // Starts pcscd and the driver, inserts the model and opens the card by
    // detection; "" or what went wrong.
    std::string open(std::shared_ptr<CardModel> model) {
        if (std::string why = pcscd_.start(); !why.empty()) return why;
        server_.attach(new pcsc_test::RecordingServer);
        if (pcsc::PcscDriverCreate(server_.get(), driver_.put())) return "no PC/SC driver";
        model_ = std::move(model);
        thread_ = std::thread([this] { (void)serve_vicc(*model_, pcscd_.port(), 20000, &stop_); });
        const std::string reader = PrivatePcscd::reader_name(0);
        if (!server_->wait_for("card_in " + reader)) return "no card_in";
        auto reader_device = server_->device(reader);
        if (!reader_device) return "no reader device";
        const auto devices = make_card_device_list(card_device_table());
        const auto profiles = make_card_profile_list(card_profile_table());
        if (detect_card(devices, profiles, reader_device.get(), server_.get(), profile_.put()))
            return std::string("detection: ") + VeskGetErrorDesc();
        if (profile_->get_card_device(device_.put())) return std::string("get_card_device: ") + VeskGetErrorDesc();
        reader_ = reader_device;
        return "";
    }

    ICardCardDevice* device() const { return device_.get(); }
    ICardCardProfile* profile() const { return profile_.get(); }
    ICardReaderDevice* reader() const { return reader_.get(); }
    CardModel& model() const { return *model_; }

    // The profile's order: select the key directory, verify the PIN, select
    // the key file, give the key number (when there is one), then sign or
    // decipher; inside one power-up.
    std::uint32_t key_operation(const Bytes& dir, std::uint32_t pin_ref, const std::string& pin, const Bytes& file,
                                int key_number, bool sign, const Bytes& input, Buffer& out) {
        if (std::uint32_t rc = reader_->power_up()) return rc;
        std::uint32_t rc = device_->select_file_cmd(buffer(dir), kSelectPath);
        if (!rc) rc = device_->verify_pin_cmd(pin_ref, text_buffer(pin));
        if (!rc) rc = device_->select_file_cmd(buffer(file), kSelectPath);
        if (!rc && key_number >= 0)
            rc = device_->select_file_cmd(buffer({static_cast<std::uint8_t>(key_number)}), kSelectKeyNumber);
        if (!rc) rc = sign ? device_->rsa_sign_cmd(buffer(input), out) : device_->rsa_unwrap_cmd(buffer(input), out);
        (void)reader_->power_down();
        return rc;
    }

private:
    PrivatePcscd pcscd_;
    sComMember<pcsc_test::RecordingServer> server_;
    sComMember<ICardReaderDriver> driver_;
    sComMember<ICardReaderDevice> reader_;
    sComMember<ICardCardProfile> profile_;
    sComMember<ICardCardDevice> device_;
    std::shared_ptr<CardModel> model_;
    volatile bool stop_ = false;
    std::thread thread_;
};

// openssl pkeyutl -verify of a SHA-256 signature padded to k bytes; "" or
// openssl's complaint.
inline std::string openssl_verify(const RsaKeySlot& key, const Bytes& digest, const Buffer& signature,
                                  const std::filesystem::path& folder) {
    const auto pub = folder / "pub.pem", dig = folder / "digest.bin", sig = folder / "sig.bin";
    if (!key.write_public_pem(pub.string())) return "no public key";
    Bytes padded(key.bytes() - std::min<std::size_t>(key.bytes(), signature.size), 0);
    padded.insert(padded.end(), signature.begin(), signature.end());
    for (const auto& [path, bytes] : {std::pair{dig, digest}, std::pair{sig, padded}}) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return "cannot write " + path.string();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    using vesk::testing::shell_quote;
    int status = -1;
    const std::string out = vesk::testing::run_command(
        "openssl pkeyutl -verify -pubin -inkey " + shell_quote(pub.string()) + " -in " + shell_quote(dig.string()) +
            " -sigfile " + shell_quote(sig.string()) + " -pkeyopt digest:sha256 2>&1",
        &status);
    return status == 0 && out.find("Signature Verified Successfully") != std::string::npos ? "" : out;
}

// openssl pkeyutl -encrypt of `message` to the key (PKCS#1 v1.5).
inline Bytes openssl_encrypt(const RsaKeySlot& key, const Bytes& message, const std::filesystem::path& folder) {
    const auto pub = folder / "enc-pub.pem", in = folder / "message.bin", out = folder / "cryptogram.bin";
    if (!key.write_public_pem(pub.string())) return {};
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return {};
    std::fwrite(message.data(), 1, message.size(), f);
    std::fclose(f);
    using vesk::testing::shell_quote;
    int status = -1;
    (void)vesk::testing::run_command("openssl pkeyutl -encrypt -pubin -inkey " + shell_quote(pub.string()) + " -in " +
                                         shell_quote(in.string()) + " -out " + shell_quote(out.string()) + " 2>&1",
                                     &status);
    return status == 0 ? vesk::testing::read_file(out) : Bytes{};
}

// The message of a PKCS#1 type 2 block without its leading zero, as the
// PKCS#15 profile takes it: after the first 00 of a block that begins 02.
inline Bytes type2_message(const Buffer& block) {
    if (block.size == 0 || block.data[0] != 0x02) return {};
    const std::uint8_t* zero = std::find(block.begin() + 1, block.end(), 0x00);
    if (zero == block.end()) return {};
    return Bytes(zero + 1, block.end());
}

} // namespace vesk::cardsim
