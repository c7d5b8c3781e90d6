#pragma once
// What the .NET family reads from the card's answers, apart from the card
// object so that the fuzz target reaches it: the two containers of the
// container map and the remaining tries of the card-module service.
#include <cstdint>
#include <span>
#include <string>

#include "core/runtime/base/strings.h"

namespace vesk::dotnet {

struct ContainerChoice {
    std::uint8_t auth_index = 0; // the other of records 0 and 1 is the signature container
    std::string auth_guid, sign_guid;
};

// open's reading of "cmapfile": two records at least (else 5500 "cmapfile to
// small"); the authentication container is the first of records 0 and 1
// with a key-exchange key (else 5500 "No default container").
[[nodiscard]] std::uint32_t choose_containers(std::span<const std::uint8_t> map, ContainerChoice& out);

// The tries in the answer to the service's GET RESPONSE on the card handle:
// byte 9 (5500 ".NET card get_pin_status_cmd not OK" when it has none).
[[nodiscard]] std::uint32_t tries_of_module_answer(std::span<const std::uint8_t> answer, std::uint32_t& tries);

// Through the reader device: the call's answer must be exactly 61 xx
// (5500 ".NET card get_pin_status_cmd got wrong return"); the GET RESPONSE
// answer passes the status-word check and its last data byte is the tries
// (5500 ".NET card get_pin_status_cmd not OK").
[[nodiscard]] std::uint32_t check_call_answer(const Buffer& answer);
[[nodiscard]] std::uint32_t tries_of_result(const Buffer& answer, std::uint16_t& tries);

// 90 00, 61 xx and 64 xx (a warning) pass; shorter answers and other status
// words are 5500.
[[nodiscard]] std::uint32_t check_status_words(const Buffer& answer);

} // namespace vesk::dotnet
