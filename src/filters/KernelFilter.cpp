/*
 * Explicit instantiations of KernelFilter for each listed kernel and pixel type, matching the
 * extern template declarations in KernelFilter.h, so user code does not compile these classes
 * again.
 */
#include "filters/KernelFilter.h"

// A new kernel or pixel type needs its line here and its extern line in the header together. An
// extern declaration without a definition here fails at link time.
template class KernelFilter<tpx::kernels::SharpenKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::SharpenKernel3x3<float>>;
template class KernelFilter<tpx::kernels::LeftSobelKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::LeftSobelKernel3x3<float>>;
template class KernelFilter<tpx::kernels::RightSobelKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::RightSobelKernel3x3<float>>;
template class KernelFilter<tpx::kernels::UpSobelKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::UpSobelKernel3x3<float>>;
template class KernelFilter<tpx::kernels::DownSobelKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::DownSobelKernel3x3<float>>;
template class KernelFilter<tpx::kernels::Edge1Kernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::Edge1Kernel3x3<float>>;
template class KernelFilter<tpx::kernels::Edge2Kernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::Edge2Kernel3x3<float>>;
template class KernelFilter<tpx::kernels::BoxBlurKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::BoxBlurKernel3x3<float>>;
template class KernelFilter<tpx::kernels::GaussianKernel3x3<unsigned short>>;
template class KernelFilter<tpx::kernels::GaussianKernel3x3<float>>;
// The 5 variants have N = 5, so filter() treats two rows and columns on each side as border
// instead of one.
template class KernelFilter<tpx::kernels::AverageKernel<unsigned short, 3>>;
template class KernelFilter<tpx::kernels::AverageKernel<unsigned short, 5>>;
template class KernelFilter<tpx::kernels::AverageKernel<float, 3>>;
template class KernelFilter<tpx::kernels::AverageKernel<float, 5>>;
template class KernelFilter<tpx::kernels::MedianKernel<unsigned short, 3>>;
template class KernelFilter<tpx::kernels::MedianKernel<unsigned short, 5>>;
template class KernelFilter<tpx::kernels::MedianKernel<float, 3>>;
template class KernelFilter<tpx::kernels::MedianKernel<float, 5>>;
// EdgeFilterKernel has no pixel-type parameter; its PixelType comes from the kernel itself.
// EdgeFilter derives from this instance.
template class KernelFilter<tpx::kernels::EdgeFilterKernel>;
