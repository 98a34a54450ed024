/*
 * Takes digits by peeking before consuming, so the first non-digit stays unread for the caller.
 */
#include "imagelib/pnm/pnm_number.h"

pnm_number pnm_read_number(pnm_input& in, std::uint32_t stop_above) {
    pnm_number n;
    n.offset = pnm_offset(in);
    std::size_t count = 0;
    for (int c = pnm_peekc(in); c >= '0' && c <= '9'; c = pnm_peekc(in)) {
        ++in.pos;
        n.value = pnm_number_append(n.value, static_cast<unsigned>(c - '0'));
        // Leading zeros count towards the shown digits too.
        if (++count <= pnm_number_shown_digits) n.digits += static_cast<char>(c);
        if (n.value > stop_above) break;
    }
    if (count > pnm_number_shown_digits) n.digits += "...";
    return n;
}
