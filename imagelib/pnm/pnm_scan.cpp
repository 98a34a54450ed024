/*
 * Keeps one program-wide choice of scan kernel, made at its first use from those the processor
 * supports and replaced by pnm_scan_use for later queries.
 */
#include "imagelib/pnm/pnm_scan.h"

namespace {

pnm_scan_kernel& chosen() {
    static pnm_scan_kernel kernel = pnm_scan_kernels_available().back();
    return kernel;
}

}  // namespace

std::vector<pnm_scan_kernel> pnm_scan_kernels_available() {
    // Order matters: chosen() starts with the last entry, so ssse3 where supported, otherwise
    // blocks.
    std::vector<pnm_scan_kernel> kernels{pnm_scan_kernel::bytes, pnm_scan_kernel::blocks};
    if (pnm_ssse3_supported()) kernels.push_back(pnm_scan_kernel::ssse3);
    return kernels;
}

pnm_scan_kernel pnm_scan_kernel_in_use() { return chosen(); }

void pnm_scan_use(pnm_scan_kernel kernel) { chosen() = kernel; }

const char* pnm_scan_kernel_name(pnm_scan_kernel kernel) {
    switch (kernel) {
        case pnm_scan_kernel::bytes: return "bytes";
        case pnm_scan_kernel::blocks: return "blocks";
        case pnm_scan_kernel::ssse3: return "ssse3";
    }
    return "?";
}
