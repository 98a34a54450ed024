#include "xwd/xwd.h"

void xwd_write_colormap(pm_out& out, const xwd_plan& plan) {
    for (const xwd_color& c : plan.colormap) {
        pm_writebiglong(out, c.pixel);
        pm_writebigshort(out, c.red);
        pm_writebigshort(out, c.green);
        pm_writebigshort(out, c.blue);
        pm_putc(out, c.flags);
        pm_putc(out, c.pad);
    }
}
