// Calling a virtual slot with argument words (a System V x86-64 trampoline),
// the serving side's argument frame and the exported in-process calls.
#include "core/runtime/scom/invoke.h"

#include <cstdlib>
#include <new>

#include "core/runtime/base/export.h"
#include "core/runtime/scom/context.h"
#include "core/runtime/scom/rpc.h"

#if !defined(__x86_64__)
#error "the slot trampoline is written for x86-64 (System V)"
#endif

// scom_invoke_raw(fn, object, gpr[5], xmm[8], stack, stack_count): loads the
// five integer argument registers after the object and the eight vector
// registers, pushes the stack words in order (one zero word above them when
// their number is odd, so the call sees a 16-byte aligned stack) and calls
// fn. Returns eax.
asm(R"(
    .text
    .p2align 4
    .globl scom_invoke_raw
    .hidden scom_invoke_raw
    .type scom_invoke_raw, @function
scom_invoke_raw:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    .cfi_offset %rbx, -24
    .cfi_offset %r12, -32
    movq %rdi, %r11
    movq %rsi, %r12
    movq %rdx, %r10
    movq %rcx, %rbx
    testq $1, %r9
    jz 1f
    pushq $0
1:  movq %r9, %rcx
2:  testq %rcx, %rcx
    jz 3f
    decq %rcx
    pushq (%r8,%rcx,8)
    jmp 2b
3:  movq 0(%rbx), %xmm0
    movq 8(%rbx), %xmm1
    movq 16(%rbx), %xmm2
    movq 24(%rbx), %xmm3
    movq 32(%rbx), %xmm4
    movq 40(%rbx), %xmm5
    movq 48(%rbx), %xmm6
    movq 56(%rbx), %xmm7
    movq %r12, %rdi
    movq 0(%r10), %rsi
    movq 8(%r10), %rdx
    movq 16(%r10), %rcx
    movq 24(%r10), %r8
    movq 32(%r10), %r9
    movl $8, %eax
    call *%r11
    leaq -16(%rbp), %rsp
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size scom_invoke_raw, .-scom_invoke_raw
)");

// Implemented by the assembly above. gpr must point at five words and xmm at eight, since the
// trampoline loads them all regardless of how many the method takes; stack is not read when
// stack_count is 0.
extern "C" std::uint32_t scom_invoke_raw(void* fn, void* object, const std::uint64_t* gpr, const std::uint64_t* xmm,
                                         const std::uint64_t* stack, std::uint64_t stack_count);

namespace vesk {

// Sorts the words into registers and stack as a compiled caller would. The words are copied, so a
// callee that changes its own parameters does not alter the caller's array, which sComCallFrame
// later releases from.
std::uint32_t sComInvokeSlot(void* object, unsigned slot, const std::uint64_t* words, unsigned count,
                             std::uint64_t float_mask) {
    std::uint64_t gpr[5] = {}, xmm[8] = {};
    std::vector<std::uint64_t> stack;
    unsigned ng = 0, nx = 0;
    for (unsigned i = 0; i < count; ++i) {
        // The mask has 64 bits, and the test on i keeps the shift within its width; words from 64
        // on count as integers.
        bool fp = i < 64 && ((float_mask >> i) & 1);
        // Each class runs out on its own, and what no longer fits goes to the stack in declaration
        // order. With seven integers and one float, integers 0 to 4 take gpr, 5 and 6 the stack,
        // and the float xmm[0].
        if (fp && nx < 8) xmm[nx++] = words[i];
        else if (!fp && ng < 5) gpr[ng++] = words[i];
        else stack.push_back(words[i]);
    }
    // The first word of the object is its table pointer, and slot counts from the start of that
    // table.
    void* const* vtable = *static_cast<void* const* const*>(object);
    return scom_invoke_raw(vtable[slot], object, gpr, xmm, stack.data(), stack.size());
}

// --- The serving side's frame

sComCallFrame::~sComCallFrame() {
    // Covers callers that leave before release_all, for instance after a failed prepare. The
    // stream given to prepare must therefore outlive the frame unless release_all has run.
    if (!released_ && stream_) release_all(stream_, false);
}

// Gives null before prepare, and also when the first parameter is not a structure or vector. After
// release_all the pointer is null again, so the identifier must be used before that.
const IID* sComCallFrame::read_iid() const noexcept {
    return params_.empty() ? nullptr : static_cast<const IID*>(params_[0].thing);
}

// Takes effect between prepare, which fills extra from the method description, and write_out or
// release_all, which use it. An index out of range is ignored.
void sComCallFrame::set_extra(std::size_t i, const void* extra) noexcept {
    if (i < params_.size()) params_[i].extra = extra;
}

// Builds two arrays: words_ holds what the method receives, cells_ what its pointer arguments
// point at. Parameter i owns cells 2i and 2i+1, while its words follow on from those of the
// parameters before it.
std::uint32_t sComCallFrame::prepare(sComStream* s) {
    stream_ = s;
    // Only in values may be read in place: the callee neither frees nor
    // keeps them.
    const bool in_place = s->lending();
    // Lending is switched off at once and then on again around single reads, so an early return
    // leaves it off.
    s->lend(false);
    std::size_t np = method_ ? std::size_t(std::uint32_t(method_->param_count)) : 0;
    try {
        params_.resize(np);
        // Two entries per parameter and a spare pair: three parameters give eight. The arrays do
        // not grow in the loop below, which matters because words hold addresses of cells.
        words_.assign((np + 1) * 2, 0);
        cells_.assign((np + 1) * 2, 0);
    } catch (...) {
        return kSComNoMemory;
    }
    unsigned w = 0;
    for (std::size_t i = 0; i < np; ++i) {
        Param& p = params_[i];
        p.code = method_->params[i].code;
        p.extra = method_->params[i].extra;
        p.word = w;
        std::uint32_t t = scom_param_type(p.code), d = scom_param_dir(p.code);
        unsigned nw = scom_param_words(p.code);
        if (nw == 0) continue;
        w += nw;
        if (t >= kSComTypeCount) return kSComBadType;
        std::uint64_t* cell = &cells_[2 * i];
        std::uint64_t* word = &words_[p.word];
        if (t == kSComStruct) {
            auto* sd = static_cast<const sComStructDesc*>(p.extra);
            if (!sd) return kSComBadType;
            p.thing = std::calloc(1, sd->size ? std::size_t(sd->size) : 1);
            if (!p.thing) return kSComNoMemory;
            // An initialiser may put values in the zeroed structure, so it runs before the read
            // fills or replaces them.
            if (sd->init) sd->init(p.thing);
            *word = reinterpret_cast<std::uintptr_t>(p.thing);
        } else if (t == kSComWordVector) {
            p.thing = new (std::nothrow) sComWordArray();
            if (!p.thing) return kSComNoMemory;
            *word = reinterpret_cast<std::uintptr_t>(p.thing);
        } else if (t == kSComStructVector) {
            p.thing = new (std::nothrow) sComStructArray();
            if (!p.thing) return kSComNoMemory;
            *word = reinterpret_cast<std::uintptr_t>(p.thing);
        }
        // Set before the read, so that a value whose read fails half way is still released.
        p.prepared = true;
        std::uint32_t rc = 0;
        s->lend(in_place && d == kSComIn);
        if (p.thing) {
            // An out structure or vector is not read; the method gets it freshly made.
            if (d != kSComOut) rc = s->read_value(t, p.extra, p.thing, nullptr);
        } else if (d == kSComIn) {
            if (t == kSComAnyValue) {
                rc = s->read_value(t, p.extra, cell, nullptr);
                *word = reinterpret_cast<std::uintptr_t>(cell);
            } else if (nw == 2) {
                // A two-word value such as a blob with its length fills two neighbouring argument
                // words directly.
                rc = s->read_value(t, p.extra, word, word + 1);
            } else {
                rc = s->read_value(t, p.extra, word, nullptr);
                // The word holds the number itself and must travel in a vector register. An out
                // float is passed as a pointer and so stays unmarked.
                if (t == kSComFloat || t == kSComDouble) float_mask_ |= std::uint64_t(1) << (p.word & 63);
            }
        } else {
            *word = reinterpret_cast<std::uintptr_t>(cell);
            if (nw == 2) word[1] = reinterpret_cast<std::uintptr_t>(cell + 1);
            if (d == kSComInOut) rc = s->read_value(t, p.extra, cell, nw == 2 ? cell + 1 : nullptr);
        }
        s->lend(false);
        if (rc) return rc;
    }
    // Drops the unused tail, since call passes words_.size() as the argument count.
    words_.resize(w);
    return 0;
}

std::uint32_t sComCallFrame::call(void* object, unsigned slot) {
    return sComInvokeSlot(object, slot, words_.data(), unsigned(words_.size()), float_mask_);
}

// Writes in declaration order, the order in which the proxy reads the reply. Meant for after a
// call that returned 0.
std::uint32_t sComCallFrame::write_out(sComStream* s) {
    for (std::size_t i = 0; i < params_.size(); ++i) {
        Param& p = params_[i];
        std::uint32_t t = scom_param_type(p.code), d = scom_param_dir(p.code);
        if (!p.prepared || (d != kSComOut && d != kSComInOut)) continue;
        std::uint64_t* cell = &cells_[2 * i];
        std::uint32_t rc;
        if (p.thing) {
            rc = s->write_value(t, p.extra, p.thing, nullptr);
        } else if (t == kSComAnyValue) {
            // write_value wants the address of a word that points at the typed value's pointer, so
            // a local supplies the extra level.
            void* holder = cell;
            rc = s->write_value(t, p.extra, &holder, nullptr);
        } else {
            rc = s->write_value(t, p.extra, cell, scom_param_words(p.code) == 2 ? cell + 1 : nullptr);
        }
        if (rc) return rc;
    }
    return 0;
}

// Clears the prepared mark of each parameter as it goes, so a second call finds nothing to
// release, and sets released_ so that the destructor does nothing.
void sComCallFrame::release_all(sComStream* s, bool use_free) {
    released_ = true;
    for (std::size_t i = 0; i < params_.size(); ++i) {
        Param& p = params_[i];
        if (!p.prepared) continue;
        std::uint32_t t = scom_param_type(p.code), d = scom_param_dir(p.code);
        std::uint64_t* cell = &cells_[2 * i];
        bool two = scom_param_words(p.code) == 2;
        if (t == kSComStruct) {
            auto* sd = static_cast<const sComStructDesc*>(p.extra);
            if (use_free && sd->free) sd->free(p.thing);
            else (void)s->release_value(t, p.extra, p.thing, nullptr, nullptr);
            // The lines before release what the members own; the block itself came from calloc in
            // prepare.
            std::free(p.thing);
        } else if (t == kSComWordVector) {
            delete static_cast<sComWordArray*>(p.thing);
        } else if (t == kSComStructVector) {
            (void)s->release_value(t, p.extra, p.thing, nullptr, nullptr);
            delete static_cast<sComStructArray*>(p.thing);
        } else if (d == kSComIn && t != kSComAnyValue) {
            // Plain in values were read straight into their argument words, whereas the others
            // live in cells with the word holding just an address.
            std::uint64_t* word = &words_[p.word];
            (void)s->release_value(t, p.extra, word, two ? word + 1 : nullptr, nullptr);
        } else {
            (void)s->release_value(t, p.extra, cell, two ? cell + 1 : nullptr, nullptr);
        }
        p.thing = nullptr;
        p.prepared = false;
    }
}

} // namespace vesk

using namespace vesk;

extern "C" {

std::uint32_t sComCreateLocalMarshalStream(sComStream** out) {
    if (!scom_context()) return kSComNotInitialized;
    if (!out) return kSComNoMemory;
    return sComStream::create(nullptr, out);
}

// Runs a method on an object in this process: in values come from the stream, and out values go
// back into the same stream. The method's own result is returned, and when it is not 0 no out
// values are written.
std::uint32_t sComCallLocal(IBase* object, const sComInterfaceDesc* desc, unsigned slot,
                                        ISComMarshalStream* stream) {
    if (!object || !desc || !stream) return kSComNoObject;
    // Slots 0 to 2 belong to IBase and are refused. With two methods, slots 3 and 4 pass and map
    // to methods[0] and methods[1].
    if (slot < 3 || slot >= desc->method_count + 3) return kSComBadMethod;
    // Only streams of sComCreateLocalMarshalStream are accepted here.
    auto* s = static_cast<sComStream*>(stream);
    sComCallFrame frame(&desc->methods[slot - 3]);
    std::uint32_t rc = frame.prepare(s);
    if (rc == 0) rc = frame.call(object, slot);
    (void)s->reset(0);
    // Done after a failed call too, and before write_out, because the stream has carried the in
    // values until now.
    if (rc == 0) rc = frame.write_out(s);
    frame.release_all(s, true);
    return rc;
}

} // extern "C"
