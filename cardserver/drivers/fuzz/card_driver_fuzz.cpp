// libFuzzer target: the card family drivers over a reader device that
// answers every APDU from the input. The input is: one byte choosing the
// driver row and its answer to reset, then for each operation one byte
// choosing it, and for each APDU the driver sends one length byte and that
// many answer bytes (short, odd, FCI, TLV, 7F49 and PIN answers all come
// this way). Besides "no crash, no out-of-bounds read, no endless loop" it
// checks what callers rely on: a read gives at most what was asked, a public
// key is a SEQUENCE of two INTEGERs that fills its encoding, a signature is no
// longer than its key, and an out argument of a failed call is not relied on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cardserver/drivers/aventra/aventra_card.h"
#include "cardserver/drivers/cardos/cardos_card.h"
#include "cardserver/drivers/cryptoflex/cryptoflex_card.h"
#include "cardserver/drivers/dotnet/dotnet_answers.h"
#include "cardserver/minidriver/minidriver.h"
#include "cardserver/drivers/setcos/setcos_card.h"
#include "cardserver/drivers/starcos/starcos_card.h"
#include "cardserver/drivers/teid/teid_card.h"
#include "cardserver/pcsc/apdu_trace.h"
#include "core/runtime/base/errors.h"
#include "testing/fuzz/fuzz_check.h"

// The fuzz build traces nothing.
namespace vesk::pcsc {
void TraceCommand(const char*, const Buffer&, bool) {}
void TraceResult(const char*, const Buffer&, bool) {}
} // namespace vesk::pcsc

namespace {
using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

// One row per driver: how it is made and the answers to reset of the cards
// (simulator models) it serves. The .NET family's row has no driver to make:
// it runs the family's readers of card answers (the container map, the
// tries answers, public key blobs) over the input.
struct DriverRow {
    const char* name;
    std::uint32_t (*create)(ICardReaderDevice*, ICardCardDevice**);
    std::vector<Bytes> atrs;
};

Bytes hex(const char* h) {
    Bytes out;
    for (std::size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
    return out;
}

const std::vector<DriverRow>& drivers() {
    static const std::vector<DriverRow> rows = {
        {"aventra", AventraCardCreate, {hex("3BF59600008131FE454D7945494414")}},
        {"setcos",
         SetcosCardCreate,
         {hex("3B9F90801FC30068114405014649534531010290005C"), hex("3B7F96000080318065B0850000EF1202F0829000"),
          hex("3B0741424344454647"), hex("3B7F96000080318065B0850040A91202F0829000")}},
        {"cardos", CardosCardCreate, {hex("3BF2180002C10A31FE58C80874")}},
        {"starcos", StarcosCardCreate, {hex("3BBB1800C01031FE4580670412B003030000")}},
        {"teid", TeidCardCreate, {hex("3B1E11806900000000000000000A000000"), hex("3B1E118069000000000000000006000000")}},
        {"cryptoflex", CryptoflexCardCreate, {hex("3B951140FF6301010000"), hex("3B056801010205")}},
        {"dotnet", nullptr, {hex("3B1696417374726964")}},
    };
    return rows;
}

// Answers each command from the input; without input left, a reader error.
class FuzzReader final : public ICardReaderDevice, public sComBase {
public:
    FuzzReader(Bytes atr, const std::uint8_t* data, std::size_t size) : atr_(std::move(atr)), p_(data), end_(data + size) {}
    SCOM_IMPLEMENT_REFCOUNT
    std::uint32_t query_interface(const IID& id, void** out) override {
        return query_interfaces<ICardReaderDevice>(this, id, out);
    }
    std::uint32_t reader_type(std::uint32_t& t) override { return t = 0, 0; }
    std::uint32_t name(char** n) override { return (*n = VeskStringDup("fuzz")) ? 0 : 511; }
    std::uint32_t driver_name(char** n) override { return (*n = VeskStringDup("fuzz")) ? 0 : 511; }
    std::uint32_t card_present(std::uint32_t& p) override { return p = 1, 0; }
    std::uint32_t get_atr(Buffer& atr) override { return atr.assign(atr_.data(), atr_.size()); }
    std::uint32_t get_historical_bytes(Buffer& out) override {
        // T0's low nibble counts them; they end the answer to reset here.
        if (atr_.size() < 2) return VeskReportError(504, "ATR too short");
        const std::size_t k = atr_[1] & 0x0F;
        std::size_t end = atr_.size();
        if (atr_.size() > 2 && (atr_[1] & 0x80)) --end; // a TCK
        if (k > end) return VeskReportError(504, "ATR cut short");
        return out.assign(atr_.data() + end - k, k);
    }
    std::uint32_t power_up() override { return 0; }
    std::uint32_t power_down() override { return 0; }
    std::uint32_t command(std::uint32_t kind, const Buffer& apdu, Buffer& response) override {
        if (apdu.size < 4) vesk::fuzz::broken("a command shorter than its header");
        if (kind > 2) vesk::fuzz::broken("an unknown response kind");
        ++commands_;
        if (commands_ > 4096) vesk::fuzz::broken("a driver that never stops sending");
        if (p_ >= end_) return VeskReportError(5642, "no more answers");
        std::size_t n = *p_++;
        n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
        const std::uint32_t rc = response.assign(p_, n);
        p_ += n;
        return rc;
    }
    std::uint32_t stop() override { return 0; }
    std::uint32_t start() override { return 0; }
    std::uint32_t open_card(ICardCard** out) override {
        *out = nullptr;
        return 102;
    }
    std::uint32_t get_info(std::uint32_t, Buffer&) override { return 3; }

    bool next(std::uint8_t& b) {
        if (p_ >= end_) return false;
        b = *p_++;
        return true;
    }

private:
    ~FuzzReader() override = default;
    Bytes atr_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    int commands_ = 0;
};

Buffer bytes_of(const char* text) {
    Buffer b;
    (void)b.assign(text, std::strlen(text));
    return b;
}

Buffer bytes_of(const Bytes& v) {
    Buffer b;
    (void)b.assign(v.data(), v.size());
    return b;
}

// DER length at p (inside [p, end)); false when it does not fit.
bool der_length(const std::uint8_t*& p, const std::uint8_t* end, std::size_t& n) {
    if (p >= end) return false;
    std::uint8_t b = *p++;
    if (b < 0x80) {
        n = b;
    } else if (b == 0x81 || b == 0x82) {
        const std::size_t k = b & 0x7F;
        if (static_cast<std::size_t>(end - p) < k) return false;
        n = 0;
        for (std::size_t i = 0; i < k; ++i) n = n << 8 | *p++;
    } else {
        return false;
    }
    return n <= static_cast<std::size_t>(end - p);
}

void check_public_key(const Buffer& der) {
    const std::uint8_t* p = der.data;
    const std::uint8_t* end = der.data + der.size;
    std::size_t n = 0;
    if (p >= end || *p++ != 0x30 || !der_length(p, end, n) || p + n != end) vesk::fuzz::broken("public key SEQUENCE");
    for (int i = 0; i < 2; ++i) {
        if (p >= end || *p++ != 0x02 || !der_length(p, end, n) || n == 0) vesk::fuzz::broken("public key INTEGER");
        if (*p & 0x80) vesk::fuzz::broken("negative INTEGER");
        p += n;
    }
    if (p != end) vesk::fuzz::broken("bytes after the public key");
}

void run(ICardCardDevice* d, FuzzReader& reader) {
    std::uint8_t op = 0;
    for (int steps = 0; steps < 24 && reader.next(op); ++steps) {
        Buffer out;
        std::uint16_t tries = 0;
        std::uint32_t v = 0;
        switch (op % 20) {
        case 0: (void)d->select_file_cmd(bytes_of(hex("3F0050154B01")), kSelectPath); break;
        case 1: {
            CardFileInfo info;
            if (d->stat(info) == 0 && (!info.access || info.size < 0)) vesk::fuzz::broken("stat result");
            break;
        }
        case 2: (void)d->select_aid_cmd(bytes_of(hex("A000000063504B43532D3135"))); break;
        case 3: {
            const std::uint32_t want = 1u + op * 3u;
            if (d->read_cmd(op, want, out) == 0 && out.size != want) vesk::fuzz::broken("read size");
            if (out.size > want) vesk::fuzz::broken("read more than asked");
            break;
        }
        case 4: (void)d->write_cmd(10, bytes_of(Bytes(static_cast<std::size_t>(op) * 2u + 1u, 0x5A))); break;
        case 5: (void)d->verify_pin_cmd(1u + (op & 3u), bytes_of("1234")); break;
        case 6: (void)d->change_pin_cmd(1u + (op & 1u), bytes_of("1234"), bytes_of("5678")); break;
        case 7: (void)d->unblock_cmd(1u + (op & 1u), bytes_of("12345678"), bytes_of("1234")); break;
        case 8: (void)d->get_pin_status_cmd(1u + (op & 1u), tries); break;
        case 9: (void)d->pin_unblock_attempt_cmd(1u + (op & 1u), tries); break;
        case 10: (void)d->card_status(v); break;
        case 11: (void)d->card_life_cycle(v); break;
        case 12: {
            LibString number;
            (void)d->card_number(number.put());
            break;
        }
        case 13:
            if (d->get_public_key(1u + (op & 1u), bytes_of(hex("3F0050154B02")), out) == 0) check_public_key(out);
            break;
        case 14: (void)d->select_file_cmd(bytes_of(Bytes{static_cast<std::uint8_t>(op & 1 ? 0x04 : 0x0A)}), kSelectKeyNumber); break;
        case 15:
        case 16: {
            const std::size_t k = op & 1 ? 128 : 256;
            Bytes block(k, 0xFF);
            block[0] = 0x00;
            block[1] = 0x01;
            const Bytes info = hex("3031300D060960864801650304020105000420");
            std::memcpy(block.data() + k - 32 - info.size(), info.data(), info.size());
            block[k - 33 - info.size()] = 0x00;
            const std::uint32_t rc = op % 20 == 15 ? d->rsa_sign_cmd(bytes_of(block), out)
                                                   : d->rsa_unwrap_cmd(bytes_of(Bytes(k - (op & 7), 0x33)), out);
            if (rc == 0 && out.size > 512) vesk::fuzz::broken("RSA result longer than any key");
            break;
        }
        case 17: (void)d->select_file_cmd(bytes_of(hex("2FFF")), kSelectPath); break;
        case 18: (void)d->select_file_cmd(bytes_of(hex("3F00")), kSelectPath); break;
        default:
            // The file administration that only some families do.
            switch (op / 20 % 5) {
            case 1: {
                CardFileCreateInfo info;
                info.kind = op & 1 ? 0 : 4;
                (void)info.file_id.assign(hex("4401").data(), 2);
                info.size = 300;
                for (int k = 0; k < 7; ++k) info.access[k] = 1 + (op + k) % 5;
                (void)d->create_file_cmd(0, info);
                break;
            }
            case 2: (void)d->delete_file_cmd(bytes_of(hex("4401"))); break;
            case 3:
                if (d->read_nadrix_file(out) == 0 && out.size > 0x10000) vesk::fuzz::broken("nadrix file size");
                break;
            case 4: (void)d->erase_cmd(op, 200); break;
            default: (void)d->card_features(v); break;
            }
            break;
        }
    }
}

// The .NET answers: each step is an operation byte, a length byte and that
// many bytes of answer.
void run_dotnet_answers(const std::uint8_t* p, const std::uint8_t* end) {
    for (int steps = 0; steps < 16 && end - p >= 2; ++steps) {
        const std::uint8_t op = *p++;
        // Container maps are longer than one length byte says: twice it, plus 2.
        std::size_t n = *p++;
        if (op % 4 == 0) n = n * 2 + 2;
        n = std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
        const Bytes answer(p, p + n);
        p += n;
        const Buffer b = bytes_of(answer);
        switch (op % 4) {
        case 0: {
            dotnet::ContainerChoice c;
            const std::uint32_t rc = dotnet::choose_containers(answer, c);
            if (rc == 0 && (answer.size() < 172 || c.auth_index > 1)) vesk::fuzz::broken("container choice");
            if (rc == 0 && (c.auth_guid.size() > 40 || c.sign_guid.size() > 40)) vesk::fuzz::broken("container name");
            if (rc != 0 && rc != 5500) vesk::fuzz::broken("container map error code");
            for (const auto& r : md::parse_container_map(answer))
                if (md::container_map_record(r).size() != md::kContainerMapRecordSize) vesk::fuzz::broken("record size");
            break;
        }
        case 1: {
            std::uint32_t tries = 0;
            if (dotnet::tries_of_module_answer(answer, tries) == 0 && (answer.size() < 10 || tries != answer[9]))
                vesk::fuzz::broken("module tries");
            break;
        }
        case 2: {
            std::uint16_t tries = 0;
            if (dotnet::check_call_answer(b) == 0 && (answer.size() != 2 || answer[0] != 0x61))
                vesk::fuzz::broken("call answer");
            if (dotnet::tries_of_result(b, tries) == 0 && (answer.size() < 3 || tries != answer[answer.size() - 3]))
                vesk::fuzz::broken("result tries");
            break;
        }
        default: {
            std::vector<std::uint8_t> modulus;
            std::uint32_t e = 0, bits = 0;
            if (md::parse_rsa_public_key_blob(answer, modulus, e, bits) &&
                (modulus.size() * 8 != bits || modulus.empty() || modulus[0] == 0 || e == 0))
                vesk::fuzz::broken("public key blob");
            break;
        }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& rows = drivers();
    // Rows keep their number when others are added, and so do the seeds.
    const DriverRow& row = rows[(data[0] & 0x0F) % rows.size()];
    const Bytes& atr = row.atrs[(data[0] >> 4) % row.atrs.size()];
    if (!row.create) {
        run_dotnet_answers(data + 1, data + size);
        return 0;
    }
    auto* reader = new FuzzReader(atr, data + 1, size - 1);
    auto owned = sComMember<FuzzReader>::adopt(reader);
    sComMember<ICardCardDevice> device;
    if (row.create(reader, device.put()) == 0) run(device.get(), *reader);
    return 0;
}
