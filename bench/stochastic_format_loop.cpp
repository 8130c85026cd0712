// The floor for the explorer's emulated stochastic rounding: the runs of one format of p <= 53 bits
// with an unbounded exponent range, under `stochastic` (the farther neighbour with probability
// proportional to closeness), as a bare loop with no tables: the neighbours of each exact result on
// the bit pattern, the draws as the explorer takes them (32 bits a decision, 53 more in the rare case
// they do not decide), from xoshiro256** seeded as the explorer seeds run R of "pP stochastic", and
// the exact tolerance test a run needs after every term. Compare its instructions and time with the
// runs of `explore stochastic`, whose target and tolerance here no sum comes near (so every run walks
// every term):
//
//   g++ -O2 -std=c++20 bench/stochastic_format_loop.cpp -o /tmp/stochastic_format_loop
//   valgrind --tool=callgrind /tmp/stochastic_format_loop 24 1 2 10000000
//   valgrind --tool=callgrind explore stochastic 2 --seed 1 --precision 24 --threads 1 --target 0.25
//       --tolerance 1e-9 --max-terms 10000000  (one line)
//
// It prints each run's sum after the last term, which `explore stochastic 1 --seed S --runs-from R
// --precision P --target 0.25 --tolerance 1e-9 --max-terms N --at N` shows as the mean, and the number of
// hits (none), so that the loop is not optimised away. The sums stay within [0.5, 1] and the terms in
// binary64's normal range, so that no exponent limit, zero or infinity arises.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::uint64_t mix(std::uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

std::uint64_t fnv1a(std::string_view name)
{
    std::uint64_t h = 0xcbf29ce484222325;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
    return h;
}

struct xoshiro {
    std::uint64_t s[4];
    std::uint64_t spare = 0;
    bool has_spare = false;
    xoshiro(std::uint64_t seed, std::uint64_t key, std::uint64_t run)
    {
        std::uint64_t z = mix(mix(mix(seed) ^ key) ^ run);
        for (auto& word : s) word = mix(z += 0x9e3779b97f4a7c15);
    }
    std::uint64_t next64()
    {
        const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = std::rotl(s[3], 45);
        return result;
    }
    std::uint32_t next32()
    {
        if (has_spare) {
            has_spare = false;
            return static_cast<std::uint32_t>(spare >> 32);
        }
        spare = next64();
        has_spare = true;
        return static_cast<std::uint32_t>(spare);
    }
};

// The neighbours of hi + lo (exact, hi its double to nearest) in p bits: the nearer, the other, and
// t = 2^32 |v - nearer| / gap.
struct neighbours {
    double nearest, other, t;
};

// The format's constants, computed once: one unit of its last bit on the binary64 pattern, half of
// it, and the exponent field of 2^(32 - gap) less that of the value.
struct format {
    std::uint64_t unit, half;
    int scale_base;
    explicit format(int p) : unit(std::uint64_t{1} << (53 - p)), half(unit >> 1), scale_base(2077 + p) {}
};

[[gnu::always_inline]] inline neighbours neighbours_of(double hi, double lo, const format& f)
{
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(hi);
    const std::uint64_t magnitude = bits & ~sign;
    const std::uint64_t unit = f.unit;
    const std::uint64_t rest = magnitude & (unit - 1);
    std::uint64_t kept = magnitude - rest;
    if (rest > f.half || (rest == f.half && rest != 0 && (kept & unit) != 0)) kept += unit;
    const double nearest = std::bit_cast<double>(kept | (bits & sign));
    const double d = (hi - nearest) + lo;
    const bool outward = (nearest > 0) == (d > 0);
    // kept -+ unit is the neighbour on the pattern, into the binade below from a power of two too; the
    // gap to it is then half the quantum.
    const double other = std::bit_cast<double>((outward ? kept + unit : kept - unit) | (bits & sign));
    const bool halves = !outward && (kept & ((std::uint64_t{1} << 52) - 1)) == 0;
    const int field = static_cast<int>(kept >> 52);
    const int scale = f.scale_base - field + (halves ? 1 : 0);
    return {nearest, other, std::fabs(d) * std::bit_cast<double>(static_cast<std::uint64_t>(scale) << 52)};
}

// The other neighbour with probability t / 2^32, the nearer one else.
[[gnu::always_inline]] inline double choose(const neighbours& v, xoshiro& random)
{
    const double u = random.next32();
    bool away = u + 1 <= v.t;
    if ((u < v.t) != away) away = static_cast<double>(random.next64() >> 11) * 0x1p-53 < v.t - u;
    return away ? v.other : v.nearest;
}

// |x - target| <= tolerance, exactly: x - target as hi + lo.
bool is_hit(double x, double target, double tolerance)
{
    const double hi = x - target;
    const double virtual_target = x - hi;
    const double lo = (x - virtual_target) - (target + (hi - x));
    const double a = std::fabs(hi);
    return a < tolerance || (a == tolerance && (hi > 0 ? lo <= 0 : lo >= 0));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PRECISION SEED RUNS TERMS\n", argv[0]);
        return 2;
    }
    const int p = std::atoi(argv[1]);
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const long runs = std::strtol(argv[3], nullptr, 10);
    const long terms = std::strtol(argv[4], nullptr, 10);
    const std::uint64_t key = fnv1a("p" + std::to_string(p) + " stochastic");
    const format f(p);
    const double exact_below = std::ldexp(1.0, p);  // n is a value of the format below 2^p
    const double target = 0.25, tolerance = 1e-9;
    for (long run = 0; run < runs; ++run) {
        xoshiro random(seed, key, static_cast<std::uint64_t>(run));
        double x = 0;
        long hits = 0;
        for (long k = 1; k <= terms; ++k) {
            const auto n = static_cast<double>(k);
            double denominator = n;
            if (n >= exact_below) {  // an n of the format draws nothing
                const neighbours of_n = neighbours_of(n, 0, f);
                denominator = of_n.t != 0 ? choose(of_n, random) : of_n.nearest;
            }
            const double sign = k % 2 == 1 ? 1.0 : -1.0;
            const double q = sign / denominator;
            const double r = std::fma(-q, denominator, sign);
            const double term = choose(neighbours_of(q, r / denominator, f), random);
            const double s = term + x;
            const double x_virtual = s - term;
            const double term_virtual = s - x_virtual;
            x = choose(neighbours_of(s, (term - term_virtual) + (x - x_virtual), f), random);
            hits += is_hit(x, target, tolerance) ? 1 : 0;
        }
        std::printf("run %ld: %.17g, %ld hits\n", run, x, hits);
    }
}
