// One process of the counter test:
//   soft_counter_helper <reader> <count> <go file>
// waits until <go file> exists, then submits <count> wrong PINs to the
// authentication key of the soft EID <reader> through an in-process card
// server. Exits 0 when every submission gave "wrong PIN".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/card/local/local_card_server.h"
#include "core/runtime/base/errors.h"

using namespace vesk;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    void* module = dlopen(VESK_ALG_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    auto init = module ? reinterpret_cast<std::uint32_t (*)()>(dlsym(module, "VeskInitModule")) : nullptr;
    if (!init || init()) return 3;
    for (int i = 0; i < 600 && !std::filesystem::exists(argv[3]); ++i) ::usleep(50 * 1000);
    int failures = 0;
    {
        Ref<ICardCardServerEx> server;
        if (VeskCreateLocalCardServer(server.put()) || local_card_server_start(server.get(), nullptr, {})) return 4;
        Ref<ICardReader> reader;
        Ref<ICardCard> card;
        if (server->open_reader(argv[1], 0, reader.put()) || reader->open_card(card.put())) return 5;
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i)
            if (card->verify_pin("wrong", kPinAuth) != E_CARD_WRONG_AUTHPIN) ++failures;
    }
    return failures ? 6 : 0;
}
