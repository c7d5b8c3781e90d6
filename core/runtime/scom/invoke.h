#pragma once
// Calling a virtual slot with argument words, and the argument frame that the
// stub dispatcher and in-process calls build from a marshal stream.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

#include "core/runtime/scom/scom.h"
#include "core/runtime/scom/stream.h"

namespace vesk {

// Calls virtual slot `slot` of object with the words as arguments after the
// object. Bit i of float_mask marks word i as a floating-point argument (it
// then goes in the next vector register, as the System V convention wants).
std::uint32_t sComInvokeSlot(void* object, unsigned slot, const std::uint64_t* words, unsigned count,
                             std::uint64_t float_mask = 0);

// The arguments of one call on the serving side: read from a stream, handed
// to the method, written back and released.
class sComCallFrame {
public:
    explicit sComCallFrame(const sComMethodDesc* method) : method_(method) {}
    ~sComCallFrame();
    sComCallFrame(const sComCallFrame&) = delete;
    sComCallFrame& operator=(const sComCallFrame&) = delete;

    // Reads in and in/out values and points out words at their cells. On a
    // failure only what was prepared is released later. `iid_override`
    // gives the out interface of the built-in query its identifier. With the
    // stream lending, large in blobs are read in place (see sComStream::lend);
    // the stream must then be the one given to release_all.
    [[nodiscard]] std::uint32_t prepare(sComStream* stream);
    std::uint32_t call(void* object, unsigned slot);
    // Out and in/out values, in order.
    [[nodiscard]] std::uint32_t write_out(sComStream* stream);
    // Releases every prepared value; structures with the descriptor's free
    // routine when use_free and it has one.
    void release_all(sComStream* stream, bool use_free);
    // The slot-0 query: the identifier read for the first parameter.
    const IID* read_iid() const noexcept;
    void set_extra(std::size_t i, const void* extra) noexcept;

private:
    struct Param {
        std::uint32_t code = 0;
        const void* extra = nullptr;
        unsigned word = 0; // first argument word
        void* thing = nullptr; // structure or vector that was made
        bool prepared = false;
    };
    void* location(Param& p, std::size_t i, void** second);
    const sComMethodDesc* method_;
    // The lists of a call with up to about ten parameters fit here, so that
    // serving it takes nothing from the heap; longer ones spill over to it.
    alignas(std::max_align_t) unsigned char room_[1024];
    std::pmr::monotonic_buffer_resource arena_{room_, sizeof room_};
    std::pmr::vector<std::uint64_t> words_{&arena_};
    std::pmr::vector<std::uint64_t> cells_{&arena_};
    std::pmr::vector<Param> params_{&arena_};
    std::uint64_t float_mask_ = 0;
    bool released_ = false;
    sComStream* stream_ = nullptr;
};

} // namespace vesk
