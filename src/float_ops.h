// Float arithmetic rounded exactly as the interpreter's own float operations
// round it, on every compiler and processor.
//
// Each float operation of Python code (`a - b`, `a * b`, `a // b`) is a C
// function in the interpreter that evaluates one C expression and stores the
// result in a double. The fast path of display_time repeats those operations
// in C++, so it must round where they round and nowhere else. Two compiler
// habits would round differently:
//
// - Contraction. `r - v * u` may become one fused multiply-add, rounded once
//   where the interpreter rounds the product and then the difference. GCC
//   contracts by default in C++ wherever the processor has the instruction
//   (arm64, s390x, x86-64 with -march=haswell and later), and so does Apple
//   clang. The build turns it off (-ffp-contract=off, setup.py); since GCC
//   ignores the standard pragma below, the flag is what holds it there.
//   Clang and MSVC honour their pragmas, so for them the code holds it too.
//
// - Excess precision. On 32-bit x86 without SSE2 math (FLT_EVAL_METHOD 2)
//   every double expression is evaluated on the x87 unit in 80-bit registers.
//   The interpreter is compiled as ISO C, where the compiler rounds a value
//   to double when it is assigned or stored; so a Python float operation is
//   evaluated with the x87's 64-bit significand and then rounded again to
//   double when it is stored in the float object. Switching this module
//   alone to SSE2 would round only once and differ in the last bit. Instead
//   the code here evaluates in `Eval` (std::double_t: long double there,
//   double everywhere else) and rounds through a store exactly where the
//   interpreter's code assigns to a double. GCC in C++ mode may otherwise keep
//   a double in a register across an assignment; the build adds
//   -ffloat-store for it as well.
#ifndef VELTRANE_FLOAT_OPS_H
#define VELTRANE_FLOAT_OPS_H

#include <cfloat>
#include <cmath>

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace veltrane {
namespace float_ops {

// The type in which the processor evaluates a double expression.
using Eval = std::double_t;

// `value` rounded to double as an assignment to a double variable rounds it
// in the interpreter's C code.
inline double stored(Eval value) noexcept {
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
    // A store to memory is the one rounding that every compiler performs.
    volatile double rounded = static_cast<double>(value);
    return rounded;
#else
    return value;
#endif
}

// The operations of Python's float type, each rounded once as the
// interpreter rounds its result.
inline double subtract(double a, double b) noexcept { return stored(Eval(a) - b); }
inline double multiply(double a, double b) noexcept { return stored(Eval(a) * b); }

// a // b for doubles (b not zero), in the interpreter's steps: fmod, then
// the quotient of the exact multiple, corrected to the remainder's sign and
// snapped to the nearest integral value, with the sign rules for a zero
// quotient.
inline double floor_divide(double a, double b) noexcept {
    double mod = std::fmod(a, b);
    double div = stored((Eval(a) - mod) / b);
    if (mod != 0.0) {
        if ((b < 0) != (mod < 0)) div = subtract(div, 1.0);
    }
    if (div != 0.0) {
        double floordiv = std::floor(div);
        if (Eval(div) - floordiv > 0.5) floordiv = stored(Eval(floordiv) + 1.0);
        return floordiv;
    }
    return std::copysign(0.0, a / b);
}

}  // namespace float_ops
}  // namespace veltrane

#endif  // VELTRANE_FLOAT_OPS_H
