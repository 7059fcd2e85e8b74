#pragma once
// The memory floors: the least work that reads a stage's inputs and writes its output,
// compiled per vector unit like the library's kernels, and run with the variant the
// library itself runs.
#include <cstddef>

namespace bench::floors {

struct Table {
    const char* name;
    // out = a | b | ... over the first `inputs` (2 to 5) images.
    void (*combine)(const unsigned short* a, const unsigned short* b, const unsigned short* c, const unsigned short* d,
                    const unsigned short* e, unsigned short* out, size_t n, int inputs);
    // One 16-bit image read, three float images written.
    void (*readOneWriteThree)(const unsigned short* in, float* x, float* y, float* z, size_t n);
    // Four 16-bit images read, three written: the images a distance frame cannot avoid.
    void (*readFourWriteThree)(const unsigned short* a, const unsigned short* b, const unsigned short* c,
                               const unsigned short* d, unsigned short* x, unsigned short* y, unsigned short* z,
                               size_t n);
};

const Table& active();

}  // namespace bench::floors
