// libFuzzer target: the PKCS#15 profile opening a card whose files and
// answers come from the input. The input begins with four bytes of answers
// (features, life cycle, PIN tries, which presentations the card accepts),
// then its files: a two-byte identifier, a two-byte length and the content,
// until the input ends. The fake card selects a file by the last two bytes
// of a path and reads it as a card would; the profile opens it, asks for its
// PINs, presents one and lists and looks up its credentials.
// Invariants: no read asks past 16-bit file offsets; the lock's power-ups
// and power-downs balance; what list_objects names can be looked up; a
// failed open leaves the profile closed to its callers without a crash.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cardserver/pkcs15/pkcs15_card.h"
#include "core/runtime/base/errors.h"
#include "testing/fuzz/fuzz_check.h"

using namespace vesk;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One run's card: card_of fills it, then FuzzCardDevice holds a reference to it and a pointer into
// files, so it must stay unchanged and outlive the device.
struct Card {
    std::uint32_t features = 0;
    std::uint32_t life_cycle = 3;
    std::uint16_t tries = 3;
    // Bit n decides presentations whose reference has n in its low three bits: 0x02 accepts
    // reference 1 and refuses reference 2.
    std::uint8_t accepts = 0;
    std::map<std::uint16_t, Bytes> files;
};

// The only state here is the powered counter. LLVMFuzzerTestOneInput reads it directly to check
// the balance, which is why the field is public.
class FuzzReader final : public ICardReaderDevice, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReaderDevice>(this, id, out);
    }
    std::uint32_t reader_type(std::uint32_t& type) override {
        type = 1;
        return 0;
    }
    std::uint32_t name(char** name) override {
        *name = VeskStringDup("fuzz reader");
        return 0;
    }
    std::uint32_t driver_name(char** name) override {
        *name = VeskStringDup("fuzz");
        return 0;
    }
    std::uint32_t card_present(std::uint32_t& present) override {
        present = 1;
        return 0;
    }
    // The length is passed explicitly because the answer contains a zero byte, where a length
    // taken from the string would stop after one byte.
    std::uint32_t get_atr(Buffer& atr) override { return atr.assign("\x3B\x00", 2) ? E_NO_MEMORY : 0; }
    std::uint32_t get_historical_bytes(Buffer& bytes) override {
        bytes.clear();
        return 0;
    }
    std::uint32_t power_up() override {
        ++powered;
        return 0;
    }
    std::uint32_t power_down() override {
        // Tested before the decrement, so an unmatched power-down is caught at once. A counter
        // allowed to reach -1 could be brought back to 0 by a later power-up and hide the
        // imbalance.
        if (powered == 0) fuzz::broken("a power-down without its power-up");
        --powered;
        return 0;
    }
    std::uint32_t command(std::uint32_t, const Buffer&, Buffer&) override {
        return VeskReportError(E_NOT_SUPPORTED, "no commands");
    }
    std::uint32_t stop() override { return 0; }
    std::uint32_t start() override { return 0; }
    // Hands out no card: the harness gives the profile its card device directly in open.
    std::uint32_t open_card(ICardCard** out) override {
        *out = nullptr;
        return 102;
    }
    std::uint32_t get_info(std::uint32_t, Buffer&) override { return E_NOT_SUPPORTED; }

    int powered = 0;

private:
    // Private, so the object cannot live on the stack or be deleted from outside. It is created
    // with new and ends through its reference count.
    ~FuzzReader() override = default;
};

class FuzzCardDevice final : public ICardCardDevice, public sComBase {
public:
    explicit FuzzCardDevice(const Card& card) : card_(card) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardCardDevice>(this, id, out);
    }
    std::uint32_t card_features(std::uint32_t& f) override {
        f = card_.features;
        return 0;
    }
    std::uint32_t card_name(char** name) override {
        *name = VeskStringDup("fuzz card");
        return 0;
    }
    std::uint32_t card_number(char** number) override {
        *number = VeskStringDup("0012345678");
        return 0;
    }
    std::uint32_t card_life_cycle(std::uint32_t& state) override {
        state = card_.life_cycle;
        return 0;
    }
    std::uint32_t card_status(std::uint32_t& status) override {
        status = 1;
        return 0;
    }
    // Drops the old selection before looking at the path, so after a failed select a stat or read
    // reports an error instead of answering from the previous file.
    std::uint32_t select_file_cmd(const Buffer& path, std::uint16_t) override {
        selected_ = nullptr;
        if (path.size < 2) return VeskReportError(102, "no such file");
        // Only the last two bytes count, high byte first: a path 3F 00 50 15 44 01 selects file
        // 0x4401, whatever directories come before it.
        const std::uint16_t fid = std::uint16_t(path.data[path.size - 2] << 8 | path.data[path.size - 1]);
        // These two identifiers succeed but leave nothing selected, so stat and read_cmd then
        // fail. Input files stored under them are never reached, because this test comes before
        // the lookup.
        if (fid == 0x3F00 || fid == 0x5015) return 0;
        auto it = card_.files.find(fid);
        if (it == card_.files.end()) return VeskReportError(102, "no such file");
        selected_ = &it->second;
        return 0;
    }
    std::uint32_t stat(CardFileInfo& info) override {
        if (!selected_) return VeskReportError(E_CARD_ERROR, "no file selected");
        info.type = 4;
        // card_of limits a file to a two-byte length, so the size fits the signed field.
        info.size = info.size2 = static_cast<std::int32_t>(selected_->size());
        return 0;
    }
    std::uint32_t select_aid_cmd(const Buffer&) override {
        selected_ = nullptr;
        return 0;
    }
    std::uint32_t create_file_cmd(std::uint32_t, const CardFileCreateInfo&) override { return refused(); }
    std::uint32_t delete_file_cmd(const Buffer&) override { return refused(); }
    std::uint32_t read_cmd(std::uint32_t offset, std::uint32_t length, Buffer& out) override {
        // The range check comes before the selection check, so an out-of-range request is reported
        // even when no file is selected.
        if (offset > kPkcs15MaxOffset || length > kPkcs15MaxOffset + 1) fuzz::broken("a read past 16-bit offsets");
        if (!selected_) return VeskReportError(E_CARD_ERROR, "no file selected");
        // An offset equal to the size passes and gives an empty read. For a 10-byte file, offset 8
        // with length 16 returns 2 bytes, offset 10 returns none and offset 11 is an error.
        if (offset > selected_->size()) return VeskReportError(E_CARD_ERROR, "wrong offset");
        // The subtraction cannot wrap, since larger offsets were refused just above.
        const std::size_t n = std::min<std::size_t>(length, selected_->size() - offset);
        return out.assign(selected_->data() + offset, n) ? E_NO_MEMORY : 0;
    }
    std::uint32_t write_cmd(std::uint32_t, const Buffer&) override { return refused(); }
    std::uint32_t secure_write_cmd(std::uint32_t, const Buffer&) override { return refused(); }
    std::uint32_t erase_cmd(std::uint32_t, std::uint32_t) override { return refused(); }
    std::uint32_t secure_erase_cmd(std::uint32_t, std::uint32_t) override { return refused(); }
    std::uint32_t verify_pin_cmd(std::uint32_t reference, const Buffer&) override {
        // The shift binds first, then the mask by 1, then the choice. The reference is reduced to
        // 0..7 to stay within the byte, and the PIN text itself plays no part.
        return card_.accepts >> (reference & 7) & 1 ? 0 : VeskReportError(E_CARD_ERROR, "wrong PIN");
    }
    std::uint32_t change_pin_cmd(std::uint32_t, const Buffer&, const Buffer&) override { return refused(); }
    std::uint32_t unblock_cmd(std::uint32_t, const Buffer&, const Buffer&) override { return refused(); }
    // The same count answers for whatever reference is asked, and a wrong presentation does not
    // lower it.
    std::uint32_t get_pin_status_cmd(std::uint32_t, std::uint16_t& tries) override {
        tries = card_.tries;
        return 0;
    }
    std::uint32_t pin_unblock_attempt_cmd(std::uint32_t, std::uint16_t& tries) override {
        tries = card_.tries;
        return 0;
    }
    std::uint32_t get_public_key(std::uint32_t, const Buffer&, Buffer&) override { return refused(); }
    std::uint32_t rsa_sign_cmd(const Buffer&, Buffer&) override { return refused(); }
    std::uint32_t rsa_unwrap_cmd(const Buffer&, Buffer&) override { return refused(); }
    std::uint32_t sym_encrypt_cmd(const Buffer&, Buffer&) override { return refused(); }
    std::uint32_t write_options(std::uint32_t& options) override {
        options = 0;
        return 0;
    }
    std::uint32_t read_nadrix_file(Buffer&) override { return 3; }
    std::uint32_t issue_card() override { return refused(); }

private:
    ~FuzzCardDevice() override = default;
    // Shared answer of the commands that this card does not carry out, so the profile's error
    // paths run without the card's files changing.
    static std::uint32_t refused() { return VeskReportError(E_NOT_SUPPORTED, "not on this card"); }
    // A reference, not a copy: in LLVMFuzzerTestOneInput the card is declared before the device
    // and is therefore destroyed after it.
    const Card& card_;
    const Bytes* selected_ = nullptr;
};

// Needs at least four bytes, which the caller checks. After them, every input is a valid
// description of a card, so nothing is rejected here.
Card card_of(const std::uint8_t* data, std::size_t size) {
    Card c;
    c.features = data[0] & 0x0F;
    // Maps the low three bits of the second byte to a state. Value 3 stands at indexes 0, 2 and 6,
    // so it is picked by three of the eight patterns.
    static const std::uint32_t kCycles[] = {3, 2, 3, 1, 4, 0, 3, 7};
    c.life_cycle = kCycles[data[1] & 7];
    c.tries = data[2] & 0x0F;
    c.accepts = data[3];
    std::size_t at = 4;
    // A tail too short for a four-byte header is ignored. Each round moves on by at least four
    // bytes, so the loop ends.
    while (at + 4 <= size) {
        const std::uint16_t fid = std::uint16_t(data[at] << 8 | data[at + 1]);
        // A length larger than what is left is cut: a header that claims 0x0100 with 10 bytes
        // remaining stores those 10 and ends the list.
        const std::size_t len = std::min<std::size_t>(std::size_t(data[at + 2]) << 8 | data[at + 3], size - at - 4);
        // A repeated identifier replaces the earlier content, so the last one in the input wins.
        c.files[fid].assign(data + at + 4, data + at + 4 + len);
        at += 4 + len;
    }
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const Card card = card_of(data, size);
    sComMember<FuzzReader> reader;
    reader.attach(new FuzzReader);
    sComMember<FuzzCardDevice> device;
    device.attach(new FuzzCardDevice(card));
    {
        ICardCardProfile* p = nullptr;
        if (CreatePkcs15Profile(nullptr, &p) || !p) fuzz::broken("CreatePkcs15Profile");
        // The profile lives in this inner block so that it is released before the final check of
        // the counter, while the reader still exists.
        sComMember<ICardCardProfile> profile;
        profile.attach(p);
        const std::uint32_t opened = profile->open(reader.get(), device.get());
        // Checked before looking at the result, because a failed open must balance its power-ups
        // too.
        if (reader->powered != 0) fuzz::broken("open left the reader powered");
        if (opened == 0) {
            std::uint16_t count = 0, remain = 0, min = 0, max = 0;
            std::uint32_t needed = 0, auth = 0, sign = 0;
            (void)profile->pin_files(count);
            for (std::uint8_t pin = 1; pin <= 2; ++pin) {
                (void)profile->pin_remain(pin, remain);
                (void)profile->pin_unblock_remain(pin, remain);
                (void)profile->pin_needed(pin, needed);
                (void)profile->pin_length(pin, min, max);
            }
            (void)profile->pin_needed_ex(0, auth, sign);
            (void)profile->verify_pin("12345678", 1);
            (void)profile->verify_pin("1234", 2);

            sComMember<ISecCredentialProvider> provider;
            if (profile->query_interface(ISecCredentialProvider::iid, reinterpret_cast<void**>(provider.put())) == 0) {
                std::vector<std::pair<std::string, std::uint32_t>> listed;
                IBase* iterator = nullptr;
                // One iterator, null at first, is carried through the calls. The cap of 256 ends
                // the run even if a listing would go on.
                for (int i = 0; i < 256; ++i) {
                    char* name = nullptr;
                    std::uint32_t type = 0;
                    if (provider->list_objects(&iterator, &name, type)) break;
                    // The name is copied before it is freed, and a null name is kept as an empty
                    // string.
                    listed.emplace_back(name ? name : "", type);
                    VeskStringFree(name);
                }
                if (iterator) iterator->release();
                // Look-ups start only after the listing has ended and its iterator is released.
                for (const auto& [name, type] : listed) {
                    IBase* object = nullptr;
                    const std::uint32_t rc = provider->lookup(name.c_str(), type, &object);
                    // Only E_NOT_FOUND contradicts the listing. Other errors are accepted, since a
                    // listed entry may point at content that cannot be used.
                    if (rc == E_NOT_FOUND) fuzz::broken("a listed credential was not found");
                    if (object) object->release();
                }
            }
        }
        if (reader->powered != 0) fuzz::broken("the lock left the reader powered");
    }
    return 0;
}
