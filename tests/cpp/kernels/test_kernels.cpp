// Test labels: unit kernels
// Every kernel variant this CPU runs gives the portable loops' bits, on lengths that
// leave every vector width a tail and on inputs at the ends of each range. (The stage
// tests check the kernels against scalar statements; CTest runs them once per variant.)
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernels/PixelKernels.h"

namespace {

using kova::kernels::s16;
using kova::kernels::Table;
using kova::kernels::u16;
using Bytes = std::vector<uint8_t>;

// Copies the raw object bytes of v in host byte order onto out, so two results compare equal only
// when every bit matches: a NaN matches only a NaN with the same bits, and -0.0f differs from
// 0.0f, the reverse of what == on floats gives.
template <typename T>
void append(Bytes& out, const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// Inputs of one length: values drawn from the interesting ones and at random.
struct Inputs {
    // Pixel count: each plane below has n entries, except topByte, which has 256, and rays, which
    // has 3n.
    size_t n = 0;
    std::vector<u16> u[5];
    std::vector<s16> s[2];
    std::vector<float> f[2];
    std::vector<u16> selection;  // 0 to 3
    std::vector<u16> topByte;    // 256 entries
    std::vector<s16> rays;       // 3 per pixel

    // The planes are drawn in a fixed order (u, s, f, selection, topByte, rays), so an rng in the
    // same state always yields identical inputs.
    Inputs(size_t length, std::mt19937& rng) : n(length) {
        static constexpr u16 kSpecial[] = {0, 1, 2, 4095, 4096, 32767, 32768, 63999, 64000, 64001, 64005, 65535};
        // One draw in four comes from kSpecial, one in four is below 4200, and two in four are any
        // 16-bit value (rng() truncated).
        auto u16At = [&] {
            switch (rng() % 4) {
                case 0: return kSpecial[rng() % std::size(kSpecial)];
                case 1: return static_cast<u16>(rng() % 4200);
                default: return static_cast<u16>(rng());
            }
        };
        // Signed zeros, halves, values near the ends of the 16-bit signed range, values far
        // outside it (±3e9), infinity and NaN.
        static constexpr float kFloats[] = {0.0f,
                                            -0.0f,
                                            0.5f,
                                            -1.5f,
                                            32767.9f,
                                            -32768.5f,
                                            3e9f,
                                            -3e9f,
                                            std::numeric_limits<float>::infinity(),
                                            std::numeric_limits<float>::quiet_NaN()};
        for (auto& v : u) {
            v.resize(n);
            for (auto& x : v) x = u16At();
        }
        // The signed planes reuse u16At and reinterpret the bits, so 32768 becomes -32768 and
        // 65535 becomes -1.
        for (auto& v : s) {
            v.resize(n);
            for (auto& x : v) x = static_cast<s16>(u16At());
        }
        // One draw in three comes from kFloats; the others are (rng() % 80000 - 40000) * 0.75, a
        // multiple of 0.75 in [-30000, 29999.25].
        auto floatAt = [&] {
            if (rng() % 3 == 0) return kFloats[rng() % std::size(kFloats)];
            return static_cast<float>(static_cast<int32_t>(rng() % 80000) - 40000) * 0.75f;
        };
        for (auto& v : f) {
            v.resize(n);
            for (auto& x : v) x = floatAt();
        }
        selection.resize(n);
        // Each selection value picks one of up to four inputs in the stitch and latch cases.
        for (auto& x : selection) x = static_cast<u16>(rng() % 4);
        // 256 entries, one for every high byte, because the fallback lookup indexes this table
        // with u >> 8.
        topByte.resize(256);
        for (auto& x : topByte) x = static_cast<u16>(rng());
        rays.resize(3 * n);
        for (auto& x : rays) x = static_cast<s16>(rng());
    }
};

// One call of a kernel on the inputs; the bytes of everything it wrote.
struct Case {
    // Printed with the table name and length when two runs differ.
    const char* name;
    // Runs the kernel call on the given table and returns the concatenated bytes of everything it
    // wrote, so one comparison covers several outputs.
    std::function<Bytes(const Table&, const Inputs&)> run;
};

// Output buffers start as 0x5A in every element, so a slot that a kernel leaves unwritten matches
// only if the other table also leaves it unwritten.
template <typename T = u16>
std::vector<T> outputs(const Inputs& in) {
    return std::vector<T>(in.n, T{0x5A});
}

// Wraps a call that writes n u16 values through o into a Case whose bytes are just that buffer.
template <typename F>
Case unary(const char* name, F f) {
    return {name, [f](const Table& t, const Inputs& in) {
                auto out = outputs(in);
                f(t, in, out.data());
                Bytes b;
                append(b, out);
                return b;
            }};
}

// Each lambda reads only in and its own captures, and writes into fresh buffers or copies, so the
// same Case can run against any number of tables on the same Inputs.
std::vector<Case> cases() {
    std::vector<Case> c;
    // The shift amounts cover both ends, 0 and 15; a shift of 4 goes to the dedicated By4 entries
    // rather than the general ones.
    for (unsigned s : {0u, 1u, 4u, 12u, 15u}) {
        c.push_back(unary("shiftU16", [s](const Table& t, const Inputs& in, u16* o) {
            s == 4 ? t.shiftU16By4(in.u[0].data(), o, in.n) : t.shiftU16(in.u[0].data(), o, in.n, s);
        }));
        // Returns four results in one byte string: the out-of-place s16 shift, then in-place u16
        // and s16 shifts on copies of u[0] and s[1], so the Inputs stay unchanged for the
        // reference run.
        c.push_back({"shiftS16", [s](const Table& t, const Inputs& in) {
                         std::vector<s16> out(in.n);
                         s == 4 ? t.shiftS16By4(in.s[0].data(), out.data(), in.n)
                                : t.shiftS16(in.s[0].data(), out.data(), in.n, s);
                         std::vector<u16> a = in.u[0];
                         std::vector<s16> b = in.s[1];
                         s == 4 ? t.shiftU16InPlaceBy4(a.data(), in.n) : t.shiftU16InPlace(a.data(), in.n, s);
                         s == 4 ? t.shiftS16InPlaceBy4(b.data(), in.n) : t.shiftS16InPlace(b.data(), in.n, s);
                         Bytes bytes;
                         append(bytes, out);
                         append(bytes, a);
                         append(bytes, b);
                         return bytes;
                     }});
    }
    c.push_back(unary("subtractClamped", [](const Table& t, const Inputs& in, u16* o) {
        t.subtractClamped(in.u[0].data(), in.u[1].data(), o, in.n);
    }));
    c.push_back(unary("applyGain", [](const Table& t, const Inputs& in, u16* o) {
        t.applyGain(in.u[0].data(), in.u[1].data(), o, in.n);
    }));
    c.push_back(unary("subtractPhase", [](const Table& t, const Inputs& in, u16* o) {
        t.subtractPhase(in.u[0].data(), in.u[1].data(), o, in.n);
    }));
    c.push_back(unary("subtractConstant", [](const Table& t, const Inputs& in, u16* o) {
        t.subtractConstant(in.u[0].data(), 40000, o, in.n);
    }));
    // The permute path against the lookup done pixel by pixel.
    c.push_back(unary("correctByTopByte", [](const Table& t, const Inputs& in, u16* o) {
        // When a table has no correctByTopByte entry, the lambda does the lookup itself; comparing
        // such a table with one that has the entry still checks that entry against the plain loop.
        if (t.correctByTopByte) {
            t.correctByTopByte(in.u[0].data(), in.topByte.data(), o, in.n);
        } else {
            // For example, u = 0x1234 subtracts topByte[0x12]; the cast makes the difference wrap
            // modulo 65536.
            for (size_t i = 0; i < in.n; ++i) o[i] = static_cast<u16>(in.u[0][i] - in.topByte[in.u[0][i] >> 8]);
        }
    }));
    // subtract writes s16, so it cannot use unary, which wraps only u16 output.
    c.push_back({"subtract", [](const Table& t, const Inputs& in) {
                     std::vector<s16> out(in.n);
                     t.subtract(in.u[0].data(), in.u[1].data(), out.data(), in.n);
                     Bytes b;
                     append(b, out);
                     return b;
                 }});
    c.push_back(unary("amplitude", [](const Table& t, const Inputs& in, u16* o) {
        t.amplitude(in.s[0].data(), in.s[1].data(), o, in.n);
    }));
    c.push_back(unary("atan2S16", [](const Table& t, const Inputs& in, u16* o) {
        t.atan2S16(in.s[0].data(), in.s[1].data(), o, in.n);
    }));
    c.push_back(unary("atan2F32", [](const Table& t, const Inputs& in, u16* o) {
        t.atan2F32(in.f[0].data(), in.f[1].data(), o, in.n);
    }));
    // Each scale is a separate case with the same name, from below one up to 1e6.
    for (float scale : {0.5f, 1.0f, 3.75f, 1e6f}) {
        c.push_back(unary("phaseToDistance", [scale](const Table& t, const Inputs& in, u16* o) {
            t.phaseToDistance(in.u[0].data(), scale, o, in.n);
        }));
    }
    // The float results are compared as bytes, so NaNs and signed zeros must agree bit for bit as
    // well.
    c.push_back({"countsToRadians", [](const Table& t, const Inputs& in) {
                     std::vector<float> out(in.n);
                     t.countsToRadians(in.u[0].data(), out.data(), in.n);
                     Bytes b;
                     append(b, out);
                     return b;
                 }});
    // saturation is indexed by input count: k = 1 passes only u[0] and nulls; k = 4 passes u[0] to
    // u[3].
    for (size_t k : {1, 4}) {
        c.push_back(unary("saturation", [k](const Table& t, const Inputs& in, u16* o) {
            const u16* b = k > 1 ? in.u[1].data() : nullptr;
            const u16* cc = k > 1 ? in.u[2].data() : nullptr;
            const u16* d = k > 1 ? in.u[3].data() : nullptr;
            t.saturation[k](in.u[0].data(), b, cc, d, o, in.n);
        }));
    }
    for (size_t k : {2, 3, 4}) {
        // Returns u[j] for j below k and null otherwise; for k = 3 the kernel gets u[0], u[1],
        // u[2] and nullptr.
        auto inputs = [k](const Inputs& in, size_t j) { return j < k ? in.u[j].data() : nullptr; };
        c.push_back(unary("mergeMax", [k, inputs](const Table& t, const Inputs& in, u16* o) {
            t.mergeMax[k](inputs(in, 0), inputs(in, 1), inputs(in, 2), inputs(in, 3), o, in.n);
        }));
        c.push_back(unary("hdrSelect", [k, inputs](const Table& t, const Inputs& in, u16* o) {
            t.hdrSelect[k](inputs(in, 0), inputs(in, 1), inputs(in, 2), inputs(in, 3), o, in.n);
        }));
        c.push_back(unary("stitchU16", [k, inputs](const Table& t, const Inputs& in, u16* o) {
            t.stitchU16[k](in.selection.data(), inputs(in, 0), inputs(in, 1), inputs(in, 2), inputs(in, 3), o, in.n);
        }));
        c.push_back({"stitchS16", [k](const Table& t, const Inputs& in) {
                         // Builds s16 copies of the first four unsigned planes by a plain cast, so
                         // values of 32768 and above reach stitchS16 as negatives.
                         std::vector<std::vector<s16>> v(4, std::vector<s16>(in.n));
                         for (size_t j = 0; j < 4; ++j)
                             for (size_t i = 0; i < in.n; ++i) v[j][i] = static_cast<s16>(in.u[j][i]);
                         auto p = [&](size_t j) { return j < k ? v[j].data() : nullptr; };
                         std::vector<s16> out(in.n);
                         t.stitchS16[k](in.selection.data(), p(0), p(1), p(2), p(3), out.data(), in.n);
                         Bytes b;
                         append(b, out);
                         return b;
                     }});
    }
    c.push_back(unary("applyMask", [](const Table& t, const Inputs& in, u16* o) {
        t.applyMask(in.u[0].data(), in.u[1].data(), o, in.n);
    }));
    c.push_back(
        unary("errorToZero", [](const Table& t, const Inputs& in, u16* o) { t.errorToZero(in.u[0].data(), o, in.n); }));
    // The row kernels read two values past the output length.
    c.push_back({"rows3", [](const Table& t, const Inputs& in) {
                     // The row kernels read two values past the output length, so the output is
                     // two shorter than the rows: 10 input pixels give 8 outputs and reads up to
                     // index 9. Fewer than 2 pixels give no output.
                     const size_t n = in.n < 2 ? 0 : in.n - 2;
                     std::vector<u16> median(n), average(n), edge(n);
                     t.median3Rows(in.u[0].data(), in.u[1].data(), in.u[2].data(), median.data(), n);
                     t.average3Rows(in.u[0].data(), in.u[1].data(), in.u[2].data(), average.data(), n);
                     t.edge3Rows(in.u[0].data(), in.u[1].data(), in.u[2].data(), edge.data(), n, 200);
                     Bytes b;
                     append(b, median);
                     append(b, average);
                     append(b, edge);
                     return b;
                 }});
    c.push_back(unary("temporalBlend", [](const Table& t, const Inputs& in, u16* o) {
        t.temporalBlend(in.u[0].data(), in.u[1].data(), o, in.n, 1024, 3072, 3000);
    }));
    c.push_back({"kalmanUpdate", [](const Table& t, const Inputs& in) {
                     // est and var are copies because kalmanUpdate writes them in place; their
                     // bytes are compared along with out.
                     std::vector<u16> est = in.u[2], var = in.u[3], out(in.n);
                     t.kalmanUpdate(in.u[0].data(), in.u[1].data(), est.data(), var.data(), out.data(), in.n, 25,
                                    400 * 400);
                     Bytes b;
                     append(b, est);
                     append(b, var);
                     append(b, out);
                     return b;
                 }});
    c.push_back(unary("interferenceMask", [](const Table& t, const Inputs& in, u16* o) {
        t.interferenceMask(in.u[0].data(), in.u[1].data(), in.u[2].data(), in.u[3].data(), in.u[4].data(), 300, o,
                           in.n);
    }));
    // All four combinations of an optional offset plane and latching on or off.
    for (bool withOffset : {false, true}) {
        for (bool latching : {false, true}) {
            c.push_back({"interferenceDetect", [withOffset, latching](const Table& t, const Inputs& in) {
                             // last starts as a copy of u[1] and is written by the kernel, so its
                             // final bytes are compared along with out.
                             std::vector<u16> last = in.u[1], out(in.n);
                             const u16* offset = withOffset ? in.u[4].data() : nullptr;
                             t.interferenceDetect(in.u[0].data(), in.u[1].data(), in.u[2].data(), in.u[3].data(),
                                                  offset, 300, latching, in.u[2].data(), last.data(), out.data(), in.n);
                             Bytes b;
                             append(b, last);
                             append(b, out);
                             return b;
                         }});
        }
    }
    // selection values 0 to 3 drive the latch against the two input planes.
    c.push_back(unary("latchU16", [](const Table& t, const Inputs& in, u16* o) {
        t.latchU16(in.u[0].data(), in.selection.data(), in.u[1].data(), o, in.n);
    }));
    c.push_back({"latchS16", [](const Table& t, const Inputs& in) {
                     std::vector<s16> out(in.n);
                     t.latchS16(in.s[0].data(), in.selection.data(), in.s[1].data(), out.data(), in.n);
                     Bytes b;
                     append(b, out);
                     return b;
                 }});
    c.push_back(unary("lowAmplitudeMask", [](const Table& t, const Inputs& in, u16* o) {
        t.lowAmplitudeMask(in.u[0].data(), 1000, o, in.n);
    }));
    c.push_back(unary("lowAmplitudeValues", [](const Table& t, const Inputs& in, u16* o) {
        t.lowAmplitudeValues(in.u[0].data(), in.u[1].data(), 1000, o, in.n);
    }));
    c.push_back({"distAmpFront", [](const Table& t, const Inputs& in) {
                     std::vector<u16> amp(in.n), phase(in.n), sat(in.n);
                     t.distAmpFront(in.u[0].data(), in.u[1].data(), in.u[2].data(), in.u[3].data(), amp.data(),
                                    phase.data(), sat.data(), in.n);
                     Bytes b;
                     append(b, amp);
                     append(b, phase);
                     append(b, sat);
                     return b;
                 }});
    for (bool withOffset : {false, true}) {
        for (bool masked : {false, true}) {
            for (float scale : {0.5f, 3.75f, 1e6f}) {
                c.push_back({"distAmpBack", [=](const Table& t, const Inputs& in) {
                                 std::vector<u16> phase(in.n), dist(in.n), amp(in.n);
                                 // Twelve cases in all, two offset choices times two mask choices
                                 // times three scales. The offset and mask pointers are null when
                                 // those options are off, and 40000 and 1000 fill the correction
                                 // and minimum fields.
                                 const kova::kernels::DistAmpBack back{
                                     in.u[0].data(), withOffset ? in.u[1].data() : nullptr,
                                     in.u[2].data(), masked ? in.u[3].data() : nullptr,
                                     phase.data(),   dist.data(),
                                     amp.data(),     scale,
                                     40000,          1000};
                                 t.distAmpBack(back, in.n);
                                 Bytes b;
                                 append(b, phase);
                                 append(b, dist);
                                 append(b, amp);
                                 return b;
                             }});
            }
        }
    }
    c.push_back({"rayPoints", [](const Table& t, const Inputs& in) {
                     // Three floats per pixel, one for each ray component in rays.
                     std::vector<float> xyz(3 * in.n);
                     t.rayPoints(in.u[0].data(), in.rays.data(), 1.0f / (1000.0f * 32767.0f), xyz.data(), in.n);
                     Bytes b;
                     append(b, xyz);
                     return b;
                 }});
    return c;
}

// Finds the table named "portable" among the available ones.
const Table& portable() {
    for (const Table* t : kova::kernels::available())
        if (std::strcmp(t->name, "portable") == 0) return *t;
    // ADD_FAILURE records the failure but lets the test continue, so the caller still gets a table
    // (the active one) to run against.
    ADD_FAILURE() << "no portable kernels";
    return kova::kernels::active();
}

TEST(KernelVariants, PortableIsAlwaysAvailableAndTheBestTableIsUsedUnlessChosen) {
    const auto tables = kova::kernels::available();
    ASSERT_FALSE(tables.empty());
    EXPECT_STREQ(portable().name, "portable");
    // use returns false for a name no table carries.
    EXPECT_FALSE(kova::kernels::use("no such kernels"));
    // A run under KOVA_KERNELS must really use that variant, or its tests prove nothing.
    const char* wanted = std::getenv("KOVA_KERNELS");
    if (!wanted || !*wanted) {
        EXPECT_EQ(tables.front(), &kova::kernels::active());
        return;
    }
    // A variant this CPU cannot run is missing from available(), so the run is skipped instead of
    // failed.
    bool runnable = false;
    for (const Table* t : tables) runnable = runnable || std::strcmp(t->name, wanted) == 0;
    if (!runnable) GTEST_SKIP() << "this CPU cannot run the " << wanted << " kernels";
    EXPECT_STREQ(kova::kernels::active().name, wanted);
}

TEST(KernelVariants, EveryVariantMatchesThePortableLoopsBitForBit) {
    std::vector<size_t> lengths;
    // Lengths 0 to 100 leave every remainder for any lane count up to 101; 127 to 129, 1025 and
    // 4133 put a tail after a long main loop.
    for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {127, 128, 129, 1000, 1025, 4133});
    const std::vector<Case> all = cases();
    const Table& reference = portable();
    for (const Table* table : kova::kernels::available()) {
        // The portable table is the reference, so it is not compared with itself.
        if (table == &reference) continue;
        // Reseeding for each table gives every variant the same sequence of inputs, so a failure
        // reproduces under the same seed whichever variant shows it.
        std::mt19937 rng(2024);
        for (size_t n : lengths) {
            const Inputs in(n, rng);
            for (const Case& c : all) {
                // The reference runs again on the same Inputs for every case. ASSERT stops at the
                // first mismatching case and reports which table, kernel and length.
                ASSERT_EQ(c.run(*table, in), c.run(reference, in))
                    << table->name << " " << c.name << " on " << n << " pixels";
            }
        }
    }
}

// The one-pass loops against the stage loops they stand for, run one after another as
// the stage graph runs them, in every variant (including the portable one).
TEST(KernelVariants, OnePassLoopsGiveTheStageLoopsBits) {
    // Seeded once, so each table and length draws fresh inputs.
    std::mt19937 rng(77);
    for (const Table* t : kova::kernels::available()) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{31}, size_t{1000}, size_t{4133}}) {
            const Inputs in(n, rng);
            // Four planes stand for d0 to d3; the stage order below computes y = d3 - d1 and x =
            // d2 - d0, then amplitude and phase from (y, x), and saturation from all four.
            const u16 *d0 = in.u[0].data(), *d1 = in.u[1].data(), *d2 = in.u[2].data(), *d3 = in.u[3].data();
            std::vector<s16> y(n), x(n);
            std::vector<u16> amp(n), phase(n), sat(n);
            t->subtract(d3, d1, y.data(), n);
            t->subtract(d2, d0, x.data(), n);
            t->amplitude(y.data(), x.data(), amp.data(), n);
            t->atan2S16(y.data(), x.data(), phase.data(), n);
            t->saturation[4](d0, d1, d2, d3, sat.data(), n);
            std::vector<u16> fAmp(n), fPhase(n), fSat(n);
            // The one-pass front must give exactly the amplitude, phase and saturation of the
            // separate stage calls.
            t->distAmpFront(d0, d1, d2, d3, fAmp.data(), fPhase.data(), fSat.data(), n);
            ASSERT_EQ(fAmp, amp) << t->name << " amplitude, " << n << " pixels";
            ASSERT_EQ(fPhase, phase) << t->name << " phase, " << n << " pixels";
            ASSERT_EQ(fSat, sat) << t->name << " saturation, " << n << " pixels";

            // One configuration of the back half: optional offset plane, optional mask, constant
            // correction, amplitude minimum and distance scale.
            struct Setting {
                bool offset;
                bool masked;
                u16 correction;
                u16 minimum;
                float scale;
            };
            // Corrections of 0, 1, 12345 and 65535 and minimums of 0 to 65535 reach both ends of
            // the u16 range; scales run from 0.001 to 1e6.
            const Setting settings[] = {
                {false, false, 0, 0, 1.0f},       {true, true, 0, 100, 2385.6f},  {true, false, 65535, 0, 4770.8f},
                {false, true, 12345, 4095, 1e6f}, {true, true, 1, 65535, 0.001f},
            };
            for (const Setting& s : settings) {
                const u16* offset = in.u[4].data();
                // Fresh buffers for each setting, so nothing from one setting leaks into the next.
                std::vector<u16> afterOffset(n), corrected(n), dist(n), low(n), mask(n), wantDist(n), wantAmp(n);
                if (s.offset) {
                    t->subtractPhase(phase.data(), offset, afterOffset.data(), n);
                } else {
                    // Without an offset plane, the phase passes to the correction unchanged.
                    afterOffset = phase;
                }
                // The constant correction comes after the offset subtraction, and the distance is
                // computed from the corrected phase.
                t->subtractConstant(afterOffset.data(), s.correction, corrected.data(), n);
                t->phaseToDistance(corrected.data(), s.scale, dist.data(), n);
                // Masking merges the low-amplitude mask with saturation by taking the maximum.
                // Distance is masked with the merged mask, amplitude with saturation alone.
                if (s.masked) {
                    t->lowAmplitudeMask(amp.data(), s.minimum, low.data(), n);
                    t->mergeMax[2](sat.data(), low.data(), nullptr, nullptr, mask.data(), n);
                    t->applyMask(dist.data(), mask.data(), wantDist.data(), n);
                    t->applyMask(amp.data(), sat.data(), wantAmp.data(), n);
                } else {
                    wantDist = dist;
                    wantAmp = amp;
                }
                std::vector<u16> gotPhase(n), gotDist(n), gotAmp(n);
                // Fields go in the order phase, offset, amplitude, mask, the three outputs, scale,
                // correction and minimum; null offset or mask turns that step off.
                const kova::kernels::DistAmpBack back{phase.data(),    s.offset ? offset : nullptr,
                                                      amp.data(),      s.masked ? sat.data() : nullptr,
                                                      gotPhase.data(), gotDist.data(),
                                                      gotAmp.data(),   s.scale,
                                                      s.correction,    s.minimum};
                t->distAmpBack(back, n);
                // The phase output is the phase after the offset but before the constant
                // correction.
                ASSERT_EQ(gotPhase, afterOffset) << t->name << " phase after offset, " << n << " pixels";
                ASSERT_EQ(gotDist, wantDist) << t->name << " distance, scale " << s.scale << ", " << n << " pixels";
                ASSERT_EQ(gotAmp, wantAmp) << t->name << " amplitude, " << n << " pixels";
            }
        }
    }
}

}  // namespace
