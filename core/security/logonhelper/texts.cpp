#include "core/security/logonhelper/texts.h"

#include <iterator>

namespace vesk::logonhelper {
namespace {

struct Entry {
    std::uint32_t id;
    const char* text;
};

constexpr Entry kTable[] = {
    {6, "Enter signing PIN for the smart card."},
    {7, "Enter authentication PIN for the smart card."},
    {8, "Enter PIN for smart card"},
    {9, "Qorvel"},
    {10, "Card was not found in the reader."},
    {11, "Submit PIN"},
    {12, "Wrong PIN!"},
    {13, "Your card is blocked."},
    {14, "Unhandled error. %1: %2"},
    {17, "The card is full"},
    {18, "Login"},
    {19, "Sign"},
    {20, "PIN needed for authentication"},
    {21, "OK"},
    {22, "Cancel"},
    {23, "Enter your authentication PIN for the EID."},
    {24, "PIN:"},
    {25, "Remaining PIN attempts:"},
    {26, "Error"},
    {27, "The card is blocked"},
    {28, "Enter your authentication PIN for the EID on the card reader PIN-pad."},
    {29, "Enter your signing PIN"},
    {30, "Enter your signing PIN for the EID."},
    {31, "Enter your signing PIN for the EID on the card reader PIN-pad."},
};

// get_text id -> string id.
constexpr std::uint32_t kGetText[] = {20, 21, 22, 23, 24, 25, 17, 26, 27, 10, 12, 13, 28, 29, 30, 31};

} // namespace

const char* text(std::uint32_t id) noexcept {
    for (const Entry& e : kTable)
        if (e.id == id) return e.text;
    return "";
}

std::uint32_t get_text_string(std::uint32_t id) noexcept { return id < std::size(kGetText) ? kGetText[id] : 0; }

} // namespace vesk::logonhelper
