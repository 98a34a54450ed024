#include <cstring>

#include "xwd/xwd.h"

void xwd_write_header(pm_out& out, const xwd_plan& plan) {
    // The record holds the 25 fields in file order and nothing else.
    std::uint32_t fields[xwd_header_bytes / 4];
    static_assert(sizeof fields == sizeof plan.header);
    std::memcpy(fields, &plan.header, sizeof fields);
    for (std::uint32_t v : fields) pm_writebiglong(out, v);
    pm_writebytes(out, plan.window_name.c_str(), plan.window_name.size() + 1);
}
