/*
 * Turns raw bytes that a .NET card returned into a container choice, a PIN try count or an error
 * code. The functions keep no state and do no card exchange; the caller runs the exchange and
 * passes the answer in. Results are reset before the checks, so a failed call leaves default
 * values behind. tries_of_result relies on check_status_words, which must accept the status words
 * before the count is taken.
 */
#include "cardserver/drivers/dotnet/dotnet_answers.h"

#include "cardserver/minidriver/minidriver.h"
#include "core/runtime/base/errors.h"
#include "core/runtime/os/trace.h"

namespace vesk::dotnet {

std::uint32_t choose_containers(std::span<const std::uint8_t> map, ContainerChoice& out) {
    out = ContainerChoice{};
    if (map.size() < 2 * md::kContainerMapRecordSize) return VeskReportError(E_CARD_ERROR, "cmapfile to small");
    const auto records = md::parse_container_map(map.first(2 * md::kContainerMapRecordSize));
    for (int i : {0, 1})
        VESK_TRACE(TRC_INFO, "DOTNET: container %d key sizes: signature %u, key exchange %u\n", i,
                   static_cast<unsigned>(records[i].signature_bits), static_cast<unsigned>(records[i].key_exchange_bits));
    if (records[0].key_exchange_bits != 0) {
        out.auth_index = 0;
    } else if (records[1].key_exchange_bits != 0) {
        out.auth_index = 1;
    } else {
        return VeskReportError(E_CARD_ERROR, "No default container");
    }
    // With a key-exchange key in record 1 only, auth_index is 1 and the signature guid comes from
    // record 1 - 1 = 0. Signature sizes are traced but do not affect the choice.
    out.auth_guid = records[out.auth_index].guid;
    out.sign_guid = records[1 - out.auth_index].guid;
    return 0;
}

std::uint32_t tries_of_module_answer(std::span<const std::uint8_t> answer, std::uint32_t& tries) {
    tries = 0;
    if (answer.size() < 10) return VeskReportError(E_CARD_ERROR, ".NET card get_pin_status_cmd not OK");
    tries = answer[9];
    return 0;
}

std::uint32_t check_call_answer(const Buffer& answer) {
    if (answer.size != 2 || answer.data[0] != 0x61)
        return VeskReportError(E_CARD_ERROR, ".NET card get_pin_status_cmd got wrong return");
    return 0;
}

std::uint32_t check_status_words(const Buffer& r) {
    if (r.size < 2)
        return VeskReportError(E_CARD_ERROR, "The card reponse is %d bytes. It should be at least 2", int(r.size));
    const std::uint8_t s1 = r.data[r.size - 2], s2 = r.data[r.size - 1];
    if ((s1 == 0x90 && s2 == 0x00) || s1 == 0x61) return 0;
    if (s1 == 0x64) {
        VESK_TRACE(TRC_WARNING,
                   "SETCOS:SetcosCard:check_statusWords: Command %d has resulted in a warning and Statusword was %d%d.\n", 17,
                   s1, s2);
        return 0;
    }
    return VeskReportError(E_CARD_ERROR, "Unknown response from card: SW1=%02x,SW2=%02x", s1, s2);
}

std::uint32_t tries_of_result(const Buffer& r, std::uint16_t& tries) {
    tries = 0;
    // Three bytes are the minimum, one data byte and two status bytes. For 05 90 00 the index is 3
    // - 3 = 0, which gives 5 tries.
    if (check_status_words(r) || r.size < 3) return VeskChainError(E_CARD_ERROR, ".NET card get_pin_status_cmd not OK");
    tries = r.data[r.size - 3];
    return 0;
}

} // namespace vesk::dotnet
