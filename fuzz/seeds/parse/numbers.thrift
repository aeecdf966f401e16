const i32 H = 0x1F
const i64 N = -0x10
const i32 P = +5
const double D = 1.5
const double E = -2e10
const double F = .5e3
const double G = +1E-2
const i64 M = -9223372036854775808
