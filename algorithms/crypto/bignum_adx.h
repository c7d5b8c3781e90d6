#pragma once
// Montgomery kernels for the common modulus lengths (16, 24, 32 and 48
// words: RSA-2048/3072 CRT halves and moduli) on mulx with the two carry
// chains of adcx (CF) and adox (OF), private to algorithms/crypto. Each row
// is straight-line code with fixed offsets; the loop over rows runs in the
// same assembler block, so nothing of a row goes through the compiler's
// registers or memory. No branch or address depends on the values. The
// caller checks ADX and BMI2 (MontgomeryContext::adx) and the length.
#include <cstring>

#include "algorithms/crypto/bignum_words.h"

namespace vesk::crypto::adx {

using words::limb;

// Word indexes for the assembler's .irp lists (12 words: the halves of a
// 24-word square).
#define VESK_ADX_IDX12 "0,1,2,3,4,5,6,7,8,9,10,11"
#define VESK_ADX_IDX16 VESK_ADX_IDX12 ",12,13,14,15"
#define VESK_ADX_IDX24 VESK_ADX_IDX16 ",16,17,18,19,20,21,22,23"
#define VESK_ADX_IDX32 VESK_ADX_IDX24 ",24,25,26,27,28,29,30,31"
#define VESK_ADX_IDX48 VESK_ADX_IDX32 ",32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47"

// Picks the assembler block of one length.
#define VESK_ADX_BY_LENGTH(BLOCK)               \
    if constexpr (N == 12) BLOCK(VESK_ADX_IDX12); \
    else if constexpr (N == 16) BLOCK(VESK_ADX_IDX16); \
    else if constexpr (N == 24) BLOCK(VESK_ADX_IDX24); \
    else if constexpr (N == 32) BLOCK(VESK_ADX_IDX32); \
    else BLOCK(VESK_ADX_IDX48)

// One element of a row: t[j] += lo(x[j] * rdx) + the high word of the
// element before, the carries of both additions going on in CF and OF. The
// high words take turns in r9 and hi, so the row starts with hi and ends
// with it (N is even).
#define VESK_ADX_STEP(X, T, J)                    \
    ".if (" J " & 1) == 0\n\t"                     \
    "mulx 8*" J "(%[" X "]), %%rax, %%r9\n\t"     \
    "adcx 8*" J "(%[" T "]), %%rax\n\t"           \
    "adox %[hi], %%rax\n\t"                        \
    ".else\n\t"                                    \
    "mulx 8*" J "(%[" X "]), %%rax, %[hi]\n\t"    \
    "adcx 8*" J "(%[" T "]), %%rax\n\t"           \
    "adox %%r9, %%rax\n\t"                         \
    ".endif\n\t"                                   \
    "movq %%rax, 8*" J "(%[" T "])\n\t"

// The same for a first row, which writes t[j] instead of adding to it.
#define VESK_ADX_STEP_FIRST(X, T, J)              \
    ".if (" J " & 1) == 0\n\t"                     \
    "mulx 8*" J "(%[" X "]), %%rax, %%r9\n\t"     \
    "adcx %[hi], %%rax\n\t"                        \
    ".else\n\t"                                    \
    "mulx 8*" J "(%[" X "]), %%rax, %[hi]\n\t"    \
    "adcx %%r9, %%rax\n\t"                         \
    ".endif\n\t"                                   \
    "movq %%rax, 8*" J "(%[" T "])\n\t"

// Ends a row: both pending carries into hi (the row's carry word, which
// cannot overflow).
#define VESK_ADX_CLOSE                             \
    "movl $0, %%eax\n\t"                           \
    "adcx %%rax, %[hi]\n\t"                        \
    "adox %%rax, %[hi]\n\t"

// t[0..2N) = a * b: the first row writes, the others add.
#define VESK_ADX_PRODUCT(LIST)                                                          \
    asm volatile("movq (%[b]), %%rdx\n\t"                                               \
                 "xorl %k[hi], %k[hi]\n\t"                                              \
                 ".irp j, " LIST "\n\t" VESK_ADX_STEP_FIRST("a", "t", "\\j") ".endr\n\t" \
                 VESK_ADX_CLOSE                                                         \
                 "movq %[hi], %c[n8](%[t])\n\t"                                         \
                 "1:\n\t"                                                               \
                 "leaq 8(%[t]), %[t]\n\t"                                               \
                 "leaq 8(%[b]), %[b]\n\t"                                               \
                 "movq (%[b]), %%rdx\n\t"                                               \
                 "xorl %k[hi], %k[hi]\n\t"                                              \
                 ".irp j, " LIST "\n\t" VESK_ADX_STEP("a", "t", "\\j") ".endr\n\t"       \
                 VESK_ADX_CLOSE                                                         \
                 "movq %[hi], %c[n8](%[t])\n\t"                                         \
                 "decl %k[cnt]\n\t"                                                     \
                 "jnz 1b\n\t"                                                           \
                 : [t] "+&r"(t), [b] "+&r"(b), [cnt] "+&r"(cnt), [hi] "=&r"(hi)         \
                 : [a] "r"(a), [n8] "i"(8 * N)                                          \
                 : "rax", "rdx", "r9", "cc", "memory")

template <int N>
inline void product(limb* t, const limb* a, const limb* b) noexcept {
    int cnt = N - 1;
    limb hi;
    VESK_ADX_BY_LENGTH(VESK_ADX_PRODUCT);
}

// The off-diagonal half of a^2: t[i + k] += a[i] a[k] for i < k, as rows
// of falling length, all unrolled; the first row writes t[1..N], and each
// row writes its carry word, so t needs no clearing but t[0] and t[2N-1].
#define VESK_ADX_TRIANGLE(LIST)                                                          \
    asm volatile(".irp i, " LIST "\n\t"                                                  \
                 ".if \\i + 1 < %c[n]\n\t"                                               \
                 "movq 8*\\i(%[a]), %%rdx\n\t"                                           \
                 "xorl %k[hi], %k[hi]\n\t"                                               \
                 ".irp k, " LIST "\n\t"                                                  \
                 ".if \\k > \\i\n\t"                                                     \
                 "mulx 8*\\k(%[a]), %%rax, %%r9\n\t"                                     \
                 ".if \\i\n\t"                                                            \
                 "adcx 8*\\i+8*\\k(%[t]), %%rax\n\t"                                     \
                 ".endif\n\t"                                                             \
                 "adox %[hi], %%rax\n\t"                                                 \
                 "movq %%rax, 8*\\i+8*\\k(%[t])\n\t"                                     \
                 "movq %%r9, %[hi]\n\t"                                                  \
                 ".endif\n\t"                                                            \
                 ".endr\n\t" VESK_ADX_CLOSE "movq %[hi], 8*\\i+%c[n8](%[t])\n\t"         \
                 ".endif\n\t"                                                            \
                 ".endr\n\t"                                                             \
                 : [hi] "=&r"(hi)                                                        \
                 : [a] "r"(a), [t] "r"(t), [n] "i"(N), [n8] "i"(8 * N)                   \
                 : "rax", "rdx", "r9", "cc", "memory")

// t = 2 t + the squares a[i]^2 at t[2i], one pass: the doubling on CF, the
// squares on OF. t < a^2 / 2, so nothing carries out.
#define VESK_ADX_DIAGONAL(LIST)                                  \
    asm volatile("xorl %%eax, %%eax\n\t"                         \
                 ".irp i, " LIST "\n\t"                          \
                 "movq 8*\\i(%[a]), %%rdx\n\t"                   \
                 "mulx %%rdx, %%rax, %%r9\n\t"                   \
                 "movq 16*\\i(%[t]), %%rdx\n\t"                  \
                 "adcx %%rdx, %%rdx\n\t"                         \
                 "adox %%rax, %%rdx\n\t"                         \
                 "movq %%rdx, 16*\\i(%[t])\n\t"                  \
                 "movq 16*\\i+8(%[t]), %%rdx\n\t"                \
                 "adcx %%rdx, %%rdx\n\t"                         \
                 "adox %%r9, %%rdx\n\t"                          \
                 "movq %%rdx, 16*\\i+8(%[t])\n\t"                \
                 ".endr\n\t"                                     \
                 :                                               \
                 : [a] "r"(a), [t] "r"(t)                        \
                 : "rax", "rdx", "r9", "cc", "memory")

// t[N/2..2N) += 2 p for p of N words: the doubling on CF, the addition on
// OF, then both carries up to the top.
#define VESK_ADX_ADD_DOUBLED(LIST, HALF)                      \
    asm volatile("xorl %%eax, %%eax\n\t"                      \
                 ".irp j, " LIST "\n\t"                       \
                 "movq 8*\\j(%[p]), %%rax\n\t"                \
                 "adcx %%rax, %%rax\n\t"                       \
                 "movq 8*\\j(%[t]), %%rdx\n\t"                \
                 "adox %%rax, %%rdx\n\t"                       \
                 "movq %%rdx, 8*\\j(%[t])\n\t"                \
                 ".endr\n\t"                                  \
                 "movl $0, %%eax\n\t"                          \
                 ".irp j, " HALF "\n\t"                       \
                 "movq %c[n8]+8*\\j(%[t]), %%rdx\n\t"         \
                 "adcx %%rax, %%rdx\n\t"                       \
                 "adox %%rax, %%rdx\n\t"                       \
                 "movq %%rdx, %c[n8]+8*\\j(%[t])\n\t"         \
                 ".endr\n\t"                                  \
                 :                                              \
                 : [p] "r"(p), [t] "r"(t + N / 2), [n8] "i"(8 * N) \
                 : "rax", "rdx", "cc", "memory")

// t[0..2N) = a^2; p: N words of scratch. Up to 16 words the rows of the
// half product are unrolled; longer squares are put together from the
// squares of the halves and their product (the same products, all on the
// faster kernels of half the length).
template <int N>
inline void square(limb* t, const limb* a, limb* p) noexcept {
    if constexpr (N <= 16) {
        t[0] = 0;
        t[2 * N - 1] = 0;
        limb hi;
        VESK_ADX_BY_LENGTH(VESK_ADX_TRIANGLE);
        VESK_ADX_BY_LENGTH(VESK_ADX_DIAGONAL);
    } else {
        constexpr int H = N / 2;
        square<H>(t, a, p);
        square<H>(t + N, a + H, p);
        product<H>(p, a, a + H);
        if constexpr (N == 24) VESK_ADX_ADD_DOUBLED(VESK_ADX_IDX24, VESK_ADX_IDX12);
        else if constexpr (N == 32) VESK_ADX_ADD_DOUBLED(VESK_ADX_IDX32, VESK_ADX_IDX16);
        else VESK_ADX_ADD_DOUBLED(VESK_ADX_IDX48, VESK_ADX_IDX24);
    }
}

// Word-serial Montgomery reduction of t (2N words, t < N R): t[N..2N) plus
// the returned carry word (0 or 1) is t R^-1, below 2N. The next row's
// multiplier comes from the register that wrote its low word.
#define VESK_ADX_REDUCE(LIST)                                                                  \
    asm volatile("xorl %k[c2], %k[c2]\n\t"                                                     \
                 "movq (%[t]), %[nx]\n\t"                                                      \
                 "1:\n\t"                                                                      \
                 "movq %[nx], %%rdx\n\t"                                                       \
                 "imulq %[minv], %%rdx\n\t"                                                    \
                 "xorl %k[hi], %k[hi]\n\t"                                                     \
                 ".irp j, " LIST "\n\t"                                                        \
                 "mulx 8*\\j(%[m]), %%rax, %%r9\n\t"                                           \
                 "adcx 8*\\j(%[t]), %%rax\n\t"                                                 \
                 "adox %[hi], %%rax\n\t"                                                       \
                 ".if \\j == 1\n\t"                                                            \
                 "movq %%rax, %[nx]\n\t"                                                       \
                 ".endif\n\t"                                                                  \
                 ".if \\j > 0\n\t"                                                             \
                 "movq %%rax, 8*\\j(%[t])\n\t"                                                 \
                 ".endif\n\t"                                                                  \
                 "movq %%r9, %[hi]\n\t"                                                        \
                 ".endr\n\t" VESK_ADX_CLOSE                                                    \
                 "negq %[c2]\n\t" /* CF = the carry left by the row before */                  \
                 "adcq %[hi], %c[n8](%[t])\n\t"                                                \
                 "sbbq %[c2], %[c2]\n\t"                                                       \
                 "leaq 8(%[t]), %[t]\n\t"                                                      \
                 "decl %k[cnt]\n\t"                                                            \
                 "jnz 1b\n\t"                                                                  \
                 "negq %[c2]\n\t"                                                              \
                 : [t] "+&r"(t), [cnt] "+&r"(cnt), [hi] "=&r"(hi), [nx] "=&r"(nx), [c2] "=&r"(c2) \
                 : [m] "r"(m), [minv] "r"(minv), [n8] "i"(8 * N)                              \
                 : "rax", "rdx", "r9", "cc", "memory")

template <int N>
[[nodiscard]] inline limb reduce(limb* t, const limb* m, limb minv) noexcept {
    int cnt = N;
    limb hi, nx, c2;
    VESK_ADX_BY_LENGTH(VESK_ADX_REDUCE);
    return c2;
}

// r = t - m when t (N words and the carry word hi, 0 or 1) is m or more,
// else t: the difference goes to r, then a conditional move (always loading
// both) puts t back where the difference went below zero.
#define VESK_ADX_SUBTRACT(LIST)                                                   \
    asm volatile("xorl %%eax, %%eax\n\t"                                          \
                 ".irp j, " LIST "\n\t"                                           \
                 "movq 8*\\j(%[t]), %%rax\n\t"                                    \
                 "sbbq 8*\\j(%[m]), %%rax\n\t"                                    \
                 "movq %%rax, 8*\\j(%[r])\n\t"                                    \
                 ".endr\n\t"                                                      \
                 "sbbq %%rax, %%rax\n\t"                                          \
                 "addq %[hi], %%rax\n\t" /* hi - borrow: -1 when t < m, else 0 */ \
                 ".irp j, " LIST "\n\t"                                           \
                 "movq 8*\\j(%[r]), %%rdx\n\t"                                    \
                 "cmovnzq 8*\\j(%[t]), %%rdx\n\t"                                 \
                 "movq %%rdx, 8*\\j(%[r])\n\t"                                    \
                 ".endr\n\t"                                                      \
                 :                                                                \
                 : [r] "r"(r), [t] "r"(t), [m] "r"(m), [hi] "r"(hi)               \
                 : "rax", "rdx", "cc", "memory")

template <int N>
inline void subtract_if_above(limb* r, const limb* t, limb hi, const limb* m) noexcept {
    VESK_ADX_BY_LENGTH(VESK_ADX_SUBTRACT);
}

#undef VESK_ADX_SUBTRACT
#undef VESK_ADX_REDUCE
#undef VESK_ADX_ADD_DOUBLED
#undef VESK_ADX_DIAGONAL
#undef VESK_ADX_TRIANGLE
#undef VESK_ADX_PRODUCT
#undef VESK_ADX_CLOSE
#undef VESK_ADX_STEP_FIRST
#undef VESK_ADX_STEP
#undef VESK_ADX_BY_LENGTH
#undef VESK_ADX_IDX48
#undef VESK_ADX_IDX32
#undef VESK_ADX_IDX24
#undef VESK_ADX_IDX16
#undef VESK_ADX_IDX12

} // namespace vesk::crypto::adx
