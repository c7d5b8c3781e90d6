// The two processes of the PIN test:
//   card_peer_helper serve <file>
//       serves a card whose PIN methods remember where each PIN they got
//       lives; its reference text goes to <file>. Its get_card_name answers
//       what became of each of those copies when sCom freed it: "wiped"
//       when every byte was zero by then, else "clear".
//   card_peer_helper call <ior file> <result file>
//       verifies, changes and unblocks PINs on that card and writes the
//       codes and the card's answer to <result file>.
// Both trace at every level when the registry says so.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card/credentials/credentials.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/scom/rpc.h"
#include "core/runtime/startup/startup.h"

using namespace vesk;

namespace {

std::mutex g_lock;
struct Pending {
    const char* where;
    std::size_t length;
    std::string* note;
};
std::vector<Pending> g_pending;
std::string g_report;

} // namespace

// Every library string the process frees passes here first: a PIN copy that
// the card remembered is checked before it goes.
extern "C" void VeskStringFree(char* text) {
    static auto* real = reinterpret_cast<void (*)(char*)>(dlsym(RTLD_NEXT, "VeskStringFree"));
    if (text) {
        std::lock_guard g(g_lock);
        for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
            if (it->where != text) continue;
            bool zero = true;
            for (std::size_t i = 0; i < it->length; ++i) zero = zero && text[i] == 0;
            *it->note += zero ? "wiped" : "clear";
            g_pending.erase(it);
            break;
        }
    }
    real(text);
}

namespace {

class PinCard final : public ICardCard, public sComBase {
public:
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override { return query_interfaces<ICardCard>(this, id, out); }

    std::uint32_t verify_pin(const char* pin, std::uint8_t) override {
        begin("verify_pin:", {pin});
        return std::strcmp(pin, "pin-314159") == 0 ? 0 : VeskReportError(E_CARD_WRONG_AUTHPIN, "wrong PIN");
    }
    std::uint32_t change_pin(const char* old_pin, const char* new_pin, std::uint8_t) override {
        begin("change_pin:", {old_pin, new_pin});
        return std::strcmp(old_pin, "pin-314159") == 0 && std::strcmp(new_pin, "new-271828") == 0 ? 0 : 5510;
    }
    std::uint32_t unblock_pin(const char* code, const char* new_pin, std::uint8_t) override {
        begin("unblock_pin:", {code, new_pin});
        return std::strcmp(code, "puk-161803") == 0 && std::strcmp(new_pin, "new-271828") == 0 ? 0 : 5512;
    }
    std::uint32_t get_card_name(char** name) override {
        *name = VeskStringDup(resolved().c_str());
        return 0;
    }

    // Nothing else is asked of this card.
    std::uint32_t get_in_reader(char**) override { return no(); }
    std::uint32_t get_card_life_cycle(std::uint32_t&) override { return no(); }
    std::uint32_t get_card_status(std::uint32_t&) override { return no(); }
    std::uint32_t present(std::uint32_t&) override { return no(); }
    std::uint32_t get_reader(ICardReader**) override { return no(); }
    std::uint32_t get_card_number(char**) override { return no(); }
    std::uint32_t identify(ISecCredentials**) override { return no(); }
    std::uint32_t pin_remain(std::uint8_t, std::uint16_t&) override { return no(); }
    std::uint32_t pin_unblock_remain(std::uint8_t, std::uint16_t&) override { return no(); }
    std::uint32_t pin_needed(std::uint8_t, std::uint32_t&) override { return no(); }
    std::uint32_t pin_needed_ex(std::uint32_t, std::uint32_t&, std::uint32_t&) override { return no(); }
    std::uint32_t pin_length(std::uint8_t, std::uint16_t&, std::uint16_t&) override { return no(); }
    std::uint32_t pin_files(std::uint16_t&) override { return no(); }
    std::uint32_t pin_change_status(std::uint8_t, std::uint32_t&) override { return no(); }
    std::uint32_t pin_change_date(std::uint8_t, TTime&) override { return no(); }
    std::uint32_t create_object(std::uint32_t, IBase**) override { return no(); }
    std::uint32_t add_object(const char*, std::uint32_t, IBase*) override { return no(); }
    std::uint32_t delete_object(const char*, std::uint32_t) override { return no(); }
    std::uint32_t write() override { return no(); }
    std::uint32_t get_card_issuer(IBase**) override { return no(); }
    std::uint32_t get_card_device(ICardCardDevice**) override { return no(); }
    std::uint32_t read_nadrix_file(Buffer&) override { return no(); }
    std::uint32_t read_encrypted_pin(std::uint8_t, Buffer&) override { return no(); }
    std::uint32_t read_mothercard_publickey(Buffer&) override { return no(); }
    std::uint32_t set_pin_change_status(std::uint8_t, std::uint32_t&) override { return no(); }
    std::uint32_t verify_pin_pinpad(std::uint8_t) override { return no(); }

private:
    ~PinCard() override = default;
    static std::uint32_t no() { return VeskReportError(E_NOT_SUPPORTED, "test card"); }
    void begin(const char* what, std::initializer_list<const char*> copies) {
        std::lock_guard g(g_lock);
        if (!g_report.empty()) g_report += " ";
        g_report += what;
        bool first = true;
        for (const char* c : copies) {
            if (!first) g_report += ",";
            first = false;
            // The note is written when sCom frees the copy, after this call.
            notes_.emplace_back();
            g_pending.push_back({c, std::strlen(c), &notes_.back()});
            g_report += "@" + std::to_string(notes_.size() - 1);
        }
    }
    std::deque<std::string> notes_; // stays in place while copies are pending

    // The report with every "@n" replaced by what became of copy n.
    std::string resolved() {
        std::lock_guard g(g_lock);
        std::string out;
        for (std::size_t i = 0; i < g_report.size(); ++i) {
            if (g_report[i] != '@') {
                out += g_report[i];
                continue;
            }
            std::size_t n = 0;
            while (i + 1 < g_report.size() && std::isdigit(static_cast<unsigned char>(g_report[i + 1])))
                n = n * 10 + std::size_t(g_report[++i] - '0');
            out += n < notes_.size() && !notes_[n].empty() ? notes_[n] : "unfreed";
        }
        return out;
    }
};

int serve(const std::string& file) {
    auto* card = new PinCard;
    char* text = nullptr;
    if (sComObjectToString(card, &ICardCard::iid, &text)) return 5;
    {
        std::ofstream o(file + ".tmp");
        o << text << "\n";
    }
    VeskStringFree(text);
    std::rename((file + ".tmp").c_str(), file.c_str());
    for (;;) pause();
}

int call(const std::string& ior_file, const std::string& result_file) {
    bind_card_proxy_types();
    std::string ior;
    for (int i = 0; i < 2000 && ior.empty(); ++i) {
        std::ifstream in(ior_file);
        if (in) std::getline(in, ior);
        if (ior.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sComMember<ICardCard> card;
    if (ior.empty() || sComConnect(ior.c_str(), &ICardCard::iid, card.put_void())) return 6;
    std::string out;
    out += std::to_string(card->verify_pin("pin-314159", kPinAuth)) + " ";
    out += std::to_string(card->change_pin("pin-314159", "new-271828", kPinAuth)) + " ";
    out += std::to_string(card->unblock_pin("puk-161803", "new-271828", kPinAuth)) + " ";
    out += std::to_string(card->verify_pin("pin-000000", kPinAuth)) + "\n";
    LibString name;
    if (card->get_card_name(name.put())) return 7;
    out += name.c_str();
    std::ofstream(result_file) << out << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (VeskInitialize(0)) return 3;
    const std::string mode = argv[1];
    if (mode == "serve") return serve(argv[2]);
    if (mode == "call" && argc >= 4) {
        int rc = call(argv[2], argv[3]);
        VeskShutdown();
        return rc;
    }
    return 64;
}
